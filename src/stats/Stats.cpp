#include "stats/Stats.h"

#include <cstring>

namespace {

StatDescriptor Describe(const wchar_t* name, uint32_t type = kStatPlain, int32_t a = 0, int32_t b = 0,
                        uint32_t scaleMode = kStatScaleNone, uint32_t scale = 0)
{
    StatDescriptor d = {};
    std::size_t i = 0;
    for (; name[i] != L'\0' && i + 1 < kStatsNameChars; ++i)
        d.name[i] = name[i];
    d.type = type;
    d.operandA = a;
    d.operandB = b;
    d.scaleMode = scaleMode;
    d.scale = scale;
    return d;
}

struct VideoSourceTable {
    StatDescriptor d[kVideoSourceStatCount];
    VideoSourceTable()
        : d{
              Describe(L""),
              Describe(L"Screen Width"),
              Describe(L"Screen Height"),
              Describe(L"Frames encoded"),
              Describe(L"FPS (100x)", kStatRate, 3, 0, kStatScaleMultiply, 100000),
              Describe(L"CaptureDriver::Delay"),
              Describe(L"Avg Compose Time (10xms)", kStatRatio, 0, 3),
              Describe(L"Max Compose Time (10xms)", kStatMaximum),
              Describe(L"Period max Compose Time (10xms)", kStatPeriodMaximum),
              Describe(L"Avg Encode Time (10xms)", kStatRatio, 0, 3),
              Describe(L"Max Encode Time (10xms)", kStatMaximum),
              Describe(L"Period max Encode Time (10xms)", kStatPeriodMaximum),
              Describe(L"Avg Copy Time (us)", kStatRatio, 0, 3),
              Describe(L"Max Copy Time (us)", kStatMaximum),
              Describe(L"Period max Copy Time (us)", kStatPeriodMaximum),
              Describe(L"Total Frames Captured"),
              Describe(L"State"),
              Describe(L"Error::FillBuffer_Stalled"),
              Describe(L"Missed Frames"),
              Describe(L"Sample Time (ms)"),
              Describe(L"Clock Time (ms)"),
              Describe(L"Clock Delta (ms)"),
              Describe(L"Blank Frames count"),
              Describe(L"Flips per sec", kStatRate, 0, 0, kStatScaleMultiply, 1000),
              Describe(L"Overlay Flips per sec", kStatRate, 0, 0, kStatScaleMultiply, 1000),
              Describe(L"Cinematic Sync"),
              Describe(L"Low Delay Mode"),
              Describe(L"PSR Allowed"),
              Describe(L"PSR Skipped Frames"),
              Describe(L""), // reserved
              Describe(L"Encrypted"),
              Describe(L"Input Counter"),
              Describe(L"Inter frame samples)"),
              Describe(L"Inter frame time (10xmsec)", kStatRatio, 0, 32),
              Describe(L"Inter frame time min (10xmsec)", kStatMinimum),
              Describe(L"Inter frame time max (10xmsec)", kStatMaximum),
              Describe(L"Inter frame time period min (10xmsec)", kStatPeriodMinimum),
              Describe(L"Inter frame time period max (10xmsec)", kStatPeriodMaximum),
              Describe(L"Frame size avg", kStatRatio, 0, 3),
              Describe(L"Frame size min", kStatMinimum),
              Describe(L"Frame size max", kStatMaximum),
              Describe(L"Frame size period min", kStatPeriodMinimum),
              Describe(L"Frame size period max", kStatPeriodMaximum),
              Describe(L"IDR requested"),
          }
    {
    }
};

// Built when the module is loaded rather than in a function-local static: the compiler's guard
// for one goes through the static thread runtime's pthread_once, which keeps a record (a thread
// handle and an event) of the calling thread that an unload of this module would lose.
const VideoSourceTable g_videoSourceTable;

} // namespace

const StatDescriptor* VideoSourceStatDescriptors()
{
    return g_videoSourceTable.d;
}

void StatsLog(int /*level*/, const wchar_t* /*text*/)
{
}

CStats::CStats()
    : CVBaseStats(kVideoSourceStatsName, kVideoSourceStatCount, kVideoSourceStatsDescription,
                  VideoSourceStatDescriptors())
    , m_thread(nullptr)
    , m_threadId(0)
    , m_handle1(nullptr)
    , m_handle2(nullptr)
{
}

CStats::~CStats()
{
    if (m_thread != nullptr) {
        PostThreadMessageW(m_threadId, kStatsThreadStopMessage, 0, 0);
        if (WaitForSingleObject(m_thread, 5000) != WAIT_OBJECT_0) {
            StatsLog(2, L"~CStats()::Fatal - Couldn't stop the handler thread -- LEAK!!");
            TerminateThread(m_thread, 0);
        }
        CloseHandle(m_thread);
        m_thread = nullptr;
        m_threadId = 0;
    }
    if (m_handle1 != nullptr)
        CloseHandle(m_handle1);
    if (m_handle2 != nullptr)
        CloseHandle(m_handle2);
}

// Every accessor goes through these two; without a data mapping they do nothing.
void CStats::Set(uint32_t index, uint32_t value)
{
    uint32_t* d = PublishedValues();
    if (d != nullptr)
        d[index] = value;
}

void CStats::Add(uint32_t index, uint32_t value)
{
    uint32_t* d = PublishedValues();
    if (d != nullptr)
        d[index] += value;
}

void CStats::SetStats1And2(uint32_t width, uint32_t height)
{
    Set(1, width);
    Set(2, height);
}

void CStats::SetStat5(uint32_t value) { Set(5, value); }
void CStats::SetStat15(uint32_t value) { Set(15, value); }
void CStats::SetStat16(uint32_t value) { Set(16, value); }
void CStats::SetStat19(uint32_t value) { Set(19, value); }
void CStats::SetStat20(uint32_t value) { Set(20, value); }
void CStats::SetStat21(uint32_t value) { Set(21, value); }
void CStats::SetStat25(uint32_t value) { Set(25, value); }
void CStats::SetStat26(uint32_t value) { Set(26, value); }
void CStats::SetStat27(uint32_t value) { Set(27, value); }
void CStats::SetStat30(uint32_t value) { Set(30, value); }
void CStats::SetStat31(uint64_t value) { Set(31, static_cast<uint32_t>(value)); }
void CStats::IncrementStat17() { Add(17, 1); }
void CStats::IncrementStat22() { Add(22, 1); }
void CStats::IncrementStat43() { Add(43, 1); }
void CStats::AddToStat18(uint32_t value) { Add(18, value); }
void CStats::AddToStat23(uint32_t value) { Add(23, value); }
void CStats::AddToStat24(uint32_t value) { Add(24, value); }
void CStats::AddToStat28(uint32_t value) { Add(28, value); }

void CStats::AccumulateFrameStats(uint32_t composeTime, uint32_t copyTime, uint32_t encodeTime)
{
    uint32_t* d = PublishedValues();
    if (d == nullptr)
        return;
    d[3] += 1;
    const uint32_t times[3] = {composeTime, encodeTime, copyTime};
    // Sum at 6, 9, 12; maximum since start and period maximum right after each.
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t sum = 6 + 3 * k;
        const uint32_t t = times[k];
        d[sum] += t;
        if (t > d[sum + 1])
            d[sum + 1] = t;
        if (t > d[sum + 2])
            d[sum + 2] = t;
    }
}

void CStats::AccumulateExtremes(uint32_t minIndex, uint32_t value)
{
    uint32_t* d = PublishedValues();
    // Each extreme is kept on its own: a value can be a new minimum and a new maximum at once
    // (the first value of a stream or of a period is both).
    if (value < d[minIndex])
        d[minIndex] = value;
    if (value > d[minIndex + 1])
        d[minIndex + 1] = value;
    if (value < d[minIndex + 2])
        d[minIndex + 2] = value;
    if (value > d[minIndex + 3])
        d[minIndex + 3] = value;
}

void CStats::AccumulateStat32(uint32_t value)
{
    uint32_t* d = PublishedValues();
    if (d == nullptr)
        return;
    d[32] += 1;
    d[33] += value;
    AccumulateExtremes(34, value);
}

void CStats::AccumulateStat38(uint32_t value)
{
    uint32_t* d = PublishedValues();
    if (d == nullptr)
        return;
    d[38] += value;
    AccumulateExtremes(39, value);
}
