// The output pin's per-frame road: FillBuffer and its steps in the order it takes them (the
// encoded road's own steps are in KVSourceOutputPinEncode.cpp; see KVSourceOutputPin.h).

#include "filter/KVSourceOutputPin.h"

#include "filter/FrameTimestamp.h"
#include "filter/KVSource.h"
#include "filter/VideoSourceConfig.h"
#include "KavuFilterInterface.h"

#include "IKavuMediaSample.h"
#include "encoder/AbrPlugin.h"
#include "compose/ComposeInterface.h"
#include "core/Log.h"
#include "core/TraceProvider.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {
// The frame-skip sleep never exceeds this, whatever rate the agent reported.
const double kMaxSkipSleepMs = 1000.0;

// Milliseconds of the frame-skip sleep: skipFrames - 0.2 frames at the current rate, with the
// stream's own rate standing in for a current rate that is not a positive number.
int SkipSleepMs(int32_t skipFrames, double currentRate, double streamRate)
{
    const double rate = (std::isfinite(currentRate) && currentRate > 0.0) ? currentRate : streamRate;
    if (!(std::isfinite(rate) && rate > 0.0)) {
        return 0;
    }
    const double ms = 1000.0 * (skipFrames - 0.2) / rate;
    return static_cast<int>(ms < kMaxSkipSleepMs ? ms : kMaxSkipSleepMs);
}

// 100-ns units of the performance counter: the stream time of a graph run without a clock.
int64_t CounterTime()
{
    LARGE_INTEGER counter = {};
    LARGE_INTEGER frequency = {};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart <= 0) {
        return 0;
    }
    const int64_t seconds = counter.QuadPart / frequency.QuadPart;
    const int64_t rest = counter.QuadPart % frequency.QuadPart;
    return seconds * 10000000 + rest * 10000000 / frequency.QuadPart;
}

}  // namespace

int32_t CKVSourceOutputPin::ClockMs()
{
    return static_cast<int32_t>(clock());
}

void CKVSourceOutputPin::GetStreamTime(REFERENCE_TIME* out)
{
    if (out == nullptr) {
        return;
    }
    if (m_pClock != nullptr) {
        REFERENCE_TIME t = 0;
        (void)m_pClock->GetTime(&t);
        *out = t - m_rtGraphStartTime;
    } else {
        // No reference clock: the performance counter keeps the stamps increasing on the grid.
        *out = CounterTime() - m_rtGraphStartTime;
    }
}

HRESULT CKVSourceOutputPin::EncodeBitmapFrame(uint8_t* out, const wchar_t* fileName, uint32_t* encodedLength,
                                              uint32_t forceKey, uint32_t* isKey)
{
    uint32_t composeTime = 0;
    uint32_t encodeTime = 0;
    uint32_t copyTime = 0;
    return GetFrameEncodedDataFromBitmap(out, fileName, m_runConfig.alignedWidth,
                                         m_runConfig.alignedHeight, encodedLength, &m_Encoder, &composeTime,
                                         &encodeTime, &copyTime, &m_cipherCounter, forceKey, isKey, m_nFrameNumber);
}

HRESULT CKVSourceOutputPin::EncodeBlackFrame(uint8_t* out, uint32_t* encodedLength, uint32_t forceKey, uint32_t* isKey)
{
    uint32_t encodeTime = 0;
    uint32_t copyTime = 0;
    return GetFrameEncodedBlackData(out, encodedLength, &m_BlackEncoder, &encodeTime, &copyTime, &m_cipherCounter,
                                    forceKey, isKey, m_nFrameNumber);
}

void CKVSourceOutputPin::AdaptBitrate(uint32_t forceKey)
{
    const uint32_t gopStart = ((m_gopSize != 0 && m_nGopFrame % m_gopSize == 0) || forceKey != 0) ? 1 : 0;
    AbrBitrateQuery query = {};
    query.Size = kAbrBitrateQuerySize;
    query.Version = kAbrRecordVersion;
    if (FAILED(AbrPlugin::GetNewBitrate(m_Abr, &query, gopStart)) || query.HasNewBitrate == 0) {
        return;
    }
    uint32_t thresholdChanged = 0;
    ReadAdaptiveBitrateThreshold(&m_AdaptiveBitrateThreshold, &thresholdChanged);
    if (thresholdChanged != 0) {
        KV_LOG(6, "Adaptive bitrate threshold has changed, it is now %ld", static_cast<long>(m_AdaptiveBitrateThreshold));
    }
    KV_LOG(6, "Adaptive bitrate has given an updated bitrate (%ld, %ld)", static_cast<long>(query.NewTargetKbps),
           static_cast<long>(query.NewMaxKbps));
    const uint32_t current = m_AbrStartRecord.TargetKbps;
    const uint32_t difference =
        query.NewTargetKbps >= current ? query.NewTargetKbps - current : current - query.NewTargetKbps;
    if (difference >= m_AdaptiveBitrateThreshold) {
        KV_LOG(6, "Adaptive bitrate change met minimal change threshold, changing bitrate");
        AbrPlugin::NewEncodeInitBeginDbg(m_Abr);
        if (SUCCEEDED(m_Encoder.ChangeBitrate(query.NewMaxKbps, query.NewTargetKbps))) {
            m_AbrStartRecord.TargetKbps = query.NewTargetKbps;
            m_AbrStartRecord.MaxKbps = query.NewMaxKbps;
            AbrPlugin::NewEncodeValueSet(m_Abr, &m_AbrStartRecord);
        }
    } else {
        KV_LOG(6, "Adaptive bitrate change did not meet minimal change threashold, no change in bitrate");
    }
}

void CKVSourceOutputPin::StampSample(IMediaSample* sample, int64_t pts)
{
    REFERENCE_TIME start = pts;
    REFERENCE_TIME stop = pts + m_AvgTimePerFrame;
    sample->SetTime(&start, &stop);
    LONGLONG mediaStart = m_nFrameNumber;
    m_nFrameNumber += 1;
    LONGLONG mediaStop = m_nFrameNumber;
    sample->SetMediaTime(&mediaStart, &mediaStop);
    if (g_rtLastDeliveredPTS >= pts) {
        KV_LOG(3,
               "CKVSourceOutputPin::FillBuffer - PTS value error (prev = %I64d, new = %I64d, diff = %I64d) (in 100 "
               "nanoseconds unit)",
               static_cast<long long>(g_rtLastDeliveredPTS), static_cast<long long>(pts),
               static_cast<long long>(g_rtLastDeliveredPTS - pts));
    }
    g_rtLastDeliveredPTS = pts;
    sample->SetSyncPoint(TRUE);
}

CKVSourceOutputPin::PinFrame::PinFrame(IMediaSample* s)
    : sample(s), extension(nullptr), data(nullptr), size(s->GetSize()), forceKey(0), encodedLength(0), isKey(0),
      pts(0), encrypted(false), cipherCounter(0)
{
    if (FAILED(sample->QueryInterface(IID_IKavuMediaSample, reinterpret_cast<void**>(&extension)))) {
        extension = nullptr;
    }
}

CKVSourceOutputPin::PinFrame::~PinFrame()
{
    if (extension != nullptr) {
        extension->Release();
    }
}

// The per-frame road: every step below is a function of its own, taken in this order.
HRESULT CKVSourceOutputPin::FillBuffer(IMediaSample* sample)
{
    if (sample == nullptr) {
        return E_POINTER;
    }
    BeginFrame(sample);
    PinFrame frame(sample);
    HRESULT early = S_OK;
    if (StreamEndsHere(&early)) {
        return early;
    }
    SleepForSkippedFrames();
    if (!WaitForFirstRun(&early)) {
        return early == S_OK ? ReturnEmpty(frame) : early;
    }
    if (HoldForRestart()) {
        return ReturnEmpty(frame);
    }
    RefreshStatsSwitch();

    frame.forceKey = DecideFrameKey();
    if (!OpenSampleBuffer(frame, &early)) {
        return early;
    }
    // The mode the run started with: its encoders and its connection were made for it.
    const bool produced = m_runConfig.sendNonEncodedStream != 0 ? ProduceRawFrame(frame) : ProduceEncodedFrame(frame);
    if (!produced) {
        return ReturnEmpty(frame);
    }
    MarkSampleExtension(frame);
    CopyToOutFile(frame);
    FinishSample(frame);
    return S_OK;
}

void CKVSourceOutputPin::BeginFrame(IMediaSample* sample)
{
    if (TraceEnableBitSet(kTraceBitFrame)) {
        TraceEventWrite_NoData(g_TraceRegHandle, TraceDescriptor(kTraceEvtFrameStart));
    }
    sample->SetActualDataLength(0);
    ApplyRunStart();
    TakeFrameSettings();

    if (m_nFramesEncoded <= 15 || (m_nFramesEncoded <= 120 && m_nFramesEncoded % 15 == 0)) {
        if (m_nFramesEncoded == 0) {
            LogString(__FILE__, __LINE__, KV_LOG_MODULE, "MS: Begin video capture");
        }
        KV_LOG(7, "RozoveDurorUzirur: Video capture start trace, frame %d", static_cast<int>(m_nFramesEncoded));
    }
}

bool CKVSourceOutputPin::StreamEndsHere(HRESULT* result)
{
    *result = S_FALSE;
    if (m_bDisconnectedScreen != 0 && m_nDisconnectedFrames >= 15) {
        KV_LOG(3, "end of stream condition?");
        return true;
    }
    if (m_nBlackFrameMode == 0) {
        return false;
    }
    const uint64_t limit = m_gopSize < 600 ? m_gopSize : 30;
    if (m_blackFrameType != 5 && !(m_blackFrameType == 4 && m_nNumBlackFramesEncoded >= limit)) {
        return false;
    }
    if (m_blackFrameType == 5) {
        KV_LOG(6, "CKVSourceOutputPin::FillBuffer - [BLACKFRAME] Sending black frame is terminated by "
                  "RTSP_PLAY");
    }
    m_nBlackFrameMode = 0;
    if (m_pKVFilter != nullptr) {
        m_pKVFilter->FireEvent(VIDEO_BLACK_FRAMES_COMPLETED, 0);
    }
    KV_LOG(6, "CKVSourceOutputPin::FillBuffer - [BLACKFRAME] VIDEO_BLACK_FRAMES_COMPLETED");
    ReleaseBlackSurfaces();
    return true;
}

void CKVSourceOutputPin::SleepForSkippedFrames()
{
    if (m_nSkipFrames <= 0) {
        return;
    }
    const int ms = SkipSleepMs(m_nSkipFrames, m_dCurrentFrameRate, m_dFrameRate);
    KV_LOG(7, "CKVSourceOutputPin::FillBuffer - Sleep for %d msec to skip %d frames", ms,
           static_cast<int>(m_nSkipFrames));
    if (ms > 0) {
        (void)WaitUnlessStopped(static_cast<DWORD>(ms));
    }
}

bool CKVSourceOutputPin::WaitForFirstRun(HRESULT* result)
{
    *result = S_OK;
    if (m_bRunSeen != 0) {
        return true;
    }
    HANDLE waits[2] = {m_hRunEvent, GetRequestHandle()};
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, 5000);
    if (woken == WAIT_OBJECT_0 + 1) {
        // Stopped before the run: an empty sample, and the loop takes the command.
        return false;
    }
    if (woken != WAIT_OBJECT_0) {
        *result = E_FAIL;
        return false;
    }
    m_bRunSeen = 1;
    ApplyRunStart();
    return true;
}

bool CKVSourceOutputPin::HoldForRestart()
{
    if (m_bWaitForRestart == 0) {
        return false;
    }
    if (GetTickCount() - m_waitForRestartTicks > 2000u) {
        m_waitForRestartTicks = GetTickCount();
        KV_LOG(5, "CKVSourceOutputPin::FillBuffer - Done waiting for restart, ask KavuAgent for stream restart");
        if (m_pKVFilter != nullptr) {
            m_pKVFilter->FireEvent(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_RESTART_REQUEST);
        }
    }
    Sleep(50);
    return true;
}

void CKVSourceOutputPin::RefreshStatsSwitch()
{
    if (m_bStatsEnabled == 0 && m_nFrameNumber % 300 == 0) {
        StartStats();
    }
}

uint32_t CKVSourceOutputPin::DecideFrameKey()
{
    uint32_t keyNote = kKeyFrameNoteNone;
    uint32_t forceKey = DecideKeyFrame(m_keyFrames, m_nFramesEncoded, ClockMs(), &keyNote);
    // A unit dropped for its size reached no receiver, yet the library refers to it.
    if (m_bKeyFrameAfterDrop != 0) {
        forceKey = 1;
    }
    if (keyNote == kKeyFrameNoteBeforeFirstKey) {
        KV_LOG(4, "CKVSourceOutputPin::FillBuffer - Sink request the IDR when host hasn't sent the first I frame");
    } else if (keyNote == kKeyFrameNoteInitial) {
        KV_LOG(7, "Forcing initial key frame on %ld", static_cast<long>(m_nFramesEncoded));
    }
    return forceKey;
}

bool CKVSourceOutputPin::OpenSampleBuffer(PinFrame& frame, HRESULT* result)
{
    *result = S_OK;
    if (FAILED(frame.sample->GetPointer(&frame.data)) || frame.data == nullptr) {
        KV_LOG(2, "CKVSourceOutputPin::FillBuffer - Fatal: Failed to retrieve the Sample Data Pointer");
        if (TraceEnableBitSet(kTraceBitFrame)) {
            TraceEventWrite_NoData(g_TraceRegHandle, TraceDescriptor(kTraceEvtFrameEnd));
        }
        *result = S_FALSE;
        return false;
    }
    if (frame.size <= 0) {
        KV_LOG(3, "CKVSourceOutputPin::FillBuffer - The sample has no room (%ld bytes)", frame.size);
        *result = ReturnEmpty(frame);
        return false;
    }
    return true;
}

HRESULT CKVSourceOutputPin::ReturnEmpty(PinFrame& frame)
{
    frame.sample->SetActualDataLength(0);
    // A recycled sample must not keep the counter of the unit it carried before.
    if (frame.extension != nullptr) {
        frame.extension->SetEncrypted(0);
        frame.extension->SetCipherCounter(0);
    }
    return S_OK;
}

bool CKVSourceOutputPin::ProduceRawFrame(PinFrame& frame)
{
    // A live source: raw frames come at the requested rate too, on the same waits.
    PaceFrame();
    // Raw frames are stamped on the frame-duration grid by their number, so that start times
    // increase from sample to sample.
    frame.pts = static_cast<int64_t>(m_nFrameNumber) * m_AvgTimePerFrame;
    frame.encodedLength = 0;
    if (m_bRawSurfaceProtected != 0) {
        // The surface turned protected in this run: no raw frame of it leaves the filter.
        return true;
    }
    uint32_t composeMs = 0;
    uint32_t copyMs = 0;
    uint32_t status = 0;
    uint32_t protectedSurface = 0;
    uint32_t written = 0;
    // The raw frame never exceeds the sample buffer: both are one padded NV12 frame.
    const uint32_t size = static_cast<uint32_t>(frame.size);
    const uint32_t bytes = m_cbImageNonPadded <= size ? m_cbImageNonPadded : size;
    const HRESULT read = GetFrameData(frame.data, bytes, &composeMs, &copyMs, &protectedSurface, &status, &written);
    // A frame that could not be read is delivered empty: the buffer holds no frame of this
    // moment, only zeros or an earlier one.
    if (FAILED(read)) {
        KV_LOG(3, "CKVSourceOutputPin::FillBuffer - raw frame could not be read (0x%lX)",
               static_cast<unsigned long>(read));
        EnterBlackScreenMode();
        RequestRestartFromBlackScreen();
        return true;
    }
    if (protectedSurface != 0) {
        // Raw frames are never encrypted: this frame and every later one of the run go out
        // empty, with the picture wiped from the buffer, and the agent hears the new state.
        SecureZeroMemory(frame.data, written);
        m_bRawSurfaceProtected = 1;
        KV_LOG(3, "CKVSourceOutputPin::FillBuffer - the surface turned protected during a raw run: empty frames "
                  "from now on");
        if (m_pKVFilter != nullptr) {
            m_pKVFilter->FireEvent(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_STREAM_ENCRYPTED);
        }
        return true;
    }
    frame.encodedLength = written;
    return true;
}

void CKVSourceOutputPin::MarkSampleExtension(PinFrame& frame)
{
    IKavuMediaSample* extension = frame.extension;
    if (extension == nullptr) {
        return;
    }
    extension->SetFrameNumber(m_nFrameNumber);
    extension->SetKeyFrame(frame.isKey);
    extension->SetEncrypted(frame.encrypted ? 1 : 0);
    extension->SetCipherCounter(frame.cipherCounter);
}

void CKVSourceOutputPin::CopyToOutFile(const PinFrame& frame)
{
    if (m_hOutFile == nullptr) {
        return;
    }
    DWORD written = 0;
    if (m_runConfig.sendNonEncodedStream == 0 && m_bEncrypted != 0) {
        // An encrypted stream's record: the unit's length and counter, little-endian, before it
        // (an empty sample's: 0 and 0).
        uint8_t header[12];
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<uint8_t>(frame.encodedLength >> (8 * i));
        }
        for (int i = 0; i < 8; ++i) {
            header[4 + i] = static_cast<uint8_t>(frame.cipherCounter >> (8 * i));
        }
        WriteFile(m_hOutFile, header, sizeof(header), &written, nullptr);
    }
    WriteFile(m_hOutFile, frame.data, frame.encodedLength, &written, nullptr);
}

void CKVSourceOutputPin::FinishSample(PinFrame& frame)
{
    m_nFramesEncoded += 1;
    m_nGopFrame = NextGopFrame(m_nGopFrame, m_gopSize, frame.forceKey);

    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    m_qpcFrequency = frequency.QuadPart;

    frame.sample->SetActualDataLength(static_cast<long>(frame.encodedLength));
    StampSample(frame.sample, frame.pts);

    if (TraceEnableBitSet(kTraceBitEncode)) {
        LARGE_INTEGER counter = {};
        QueryPerformanceCounter(&counter);
        const double seconds = static_cast<double>(counter.QuadPart) / static_cast<double>(m_qpcFrequency);
        TraceEventWrite_2U32_2U64(g_TraceRegHandle, TraceDescriptor(kTraceEvtSampleFilled), m_nFrameNumber - 1,
                                  frame.encodedLength, static_cast<ULONGLONG>(frame.pts), seconds);
    }
    if (TraceEnableBitSet(kTraceBitFrame)) {
        TraceEventWrite_NoData(g_TraceRegHandle, TraceDescriptor(kTraceEvtFrameEnd));
    }
}

void CKVSourceOutputPin::EnterBlackScreenMode()
{
    KV_LOG(3, "Error in compose...Entering black screen mode...");
    m_bBlackScreenMode = 1;
}

void CKVSourceOutputPin::RequestRestartFromBlackScreen()
{
    if (m_bBlackScreenMode == 0 || m_bDisplayVisible == 0) {
        return;
    }
    KV_LOG(5, "Was in black screen mode, but visibility is now on..restarting graph (with "
              "VIDEO_FILTER_ENCODE_ERROR message)");
    if (m_pKVFilter != nullptr) {
        m_pKVFilter->FireEvent(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR);
    }
    WaitForRestart();
}
