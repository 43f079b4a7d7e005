// The output pin in a real filter graph (Wine's filter graph manager and Sample Grabber) over the graphics stand-in's Direct3D 11 compose service and the stand-in encoding
// library: negotiation and buffers, streaming with its time stamps, media times, key frames and
// sample extension, the copy of the stream, IDR requests, pause/stop/restart, and the bound on an
// access unit against the sample buffer.
//
// The streams it leaves beside the executable (pin_samples.h264, the sample payloads, and
// pin_copy.h264, the filter's own copy) are checked natively by PinStreamCheck.sh.
#include "filter/KVSource.h"
#include "filter/KVSourceOutputPin.h"
#include "filter/VideoSourceConfig.h"

#include "IKavuMediaSample.h"
#include "GraphTestSupport.h"
#include "compose/ComposeInterface.h"
#include "encoder/Vrek_Encode.h"
#include "standins/agent/AbrStandinControl.h"
#include "standins/gfx/GfxControl.h"
#include "stats/Notify.h"
#include "core/TraceProvider.h"
#include "support/GfxFrames.h"
#include "support/PlayedTrust.h"
#include "support/ScopedEnv.h"
#include "support/VrkRecords.h"

#include <windows.h>
#include <dshow.h>
#include <dvdmedia.h>
#include <qedit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace kvtest;  // the graph tests' recorder, event log and helpers

const wchar_t kProductKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";
const GUID kSubtypeH264 = {0x8d2d71cb, 0x243f, 0x45e3, {0xb2, 0xd8, 0x5f, 0xd7, 0x96, 0x7e, 0xc0, 0x9b}};

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 3 / 2;
constexpr int64_t kGridDuration = 333334;
constexpr int64_t kFrameDuration = 333333;
// A GOP longer than any run here: every key frame in these streams is one the pin asked for.
constexpr uint16_t kLongGop = 600;
constexpr uint32_t kDesktopSeed = 0x5EED1234u;

bool EventSignalled(const wchar_t* name)
{
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (event == nullptr) {
        return false;
    }
    const bool signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    CloseHandle(event);
    return signalled;
}

class PinGraph : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

    void SetUp() override
    {
        KvGfx_Reset();
        KvGfx_SetDesktopSeed(kDesktopSeed);
        RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
        const std::wstring copy = Wide(ExeDir() + "pin_copy.h264");
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kProductKey, L"VideoSourceOutToFile", REG_SZ, copy.c_str(),
                                  static_cast<DWORD>((copy.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);

        HRESULT hr = E_FAIL;
        CUnknown* object = CKVSource::CreateInstance(nullptr, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&m_source)), S_OK);
        m_kv = static_cast<CKVSource*>(static_cast<CSource*>(m_source));
        m_pin = m_kv->OutputPin();
        ASSERT_NE(m_pin, nullptr);
        // What the agent's resolution and Direct3D-version commands set before connecting.
        g_VideoSourceConfig.width = kWidth;
        g_VideoSourceConfig.height = kHeight;
        m_pin->m_settings.m_DXVersion = 11;
        m_kv->SetEventSink(&m_events);

        ASSERT_EQ(m_g.Build(m_source, &m_recorder), S_OK);
        SetNotifyCallback(&Recorder::Notified, &m_recorder);
    }

    void TearDown() override
    {
        m_g.Close();
        SetNotifyCallback(nullptr, nullptr);
        if (m_kv != nullptr) {
            m_kv->SetEventSink(nullptr);
        }
        KvGfx_Reset();
        if (m_source != nullptr) {
            m_source->Release();
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
    }

    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

    // Source -> Sample Grabber, directly. The time stamps are the reference clock's own times
    // while the graph's stream time starts at the run, so a clocked renderer downstream would
    // hold every sample for the clock's whole uptime: the grabber stays the end of the graph.
    HRESULT Connect() { return m_g.Connect(m_source); }

    // Runs until `count` more samples arrived (a generous guard, not a speed target), then
    // leaves the graph running.
    bool WaitForSamples(size_t count)
    {
        for (int i = 0; i < 6000 && m_recorder.Count() < count; ++i) {
            Sleep(10);
        }
        if (m_recorder.Count() < count && m_pin != nullptr) {
            std::printf("pin state: encoded %u frame %u runSeen %u waitRestart %u blackScreen %u samples %u\n",
                        m_pin->m_nFramesEncoded, m_pin->m_nFrameNumber, m_pin->m_bRunSeen, m_pin->m_bWaitForRestart,
                        m_pin->m_bBlackScreenMode, static_cast<unsigned>(m_recorder.Count()));
        }
        return m_recorder.Count() >= count;
    }

    // The copy file is named under HKCU, which only a user's own process takes it from.
    kvtest::ScopedProcessTrust m_trust{kvtest::kUsersProcess};
    IBaseFilter* m_source = nullptr;
    CKVSource* m_kv = nullptr;
    CKVSourceOutputPin* m_pin = nullptr;
    kvtest::GrabberGraph m_g;
    IBaseFilter*& m_grabberFilter = m_g.grabberFilter;
    IMediaControl*& m_control = m_g.control;
    Recorder m_recorder;
    EventLog m_events;
};

TEST_F(PinGraph, NegotiatesOneTypeAndItsOwnAllocator)
{
    ASSERT_EQ(Connect(), S_OK);
    EXPECT_EQ(m_pin->PreRunInitDone(), 1u);
    EXPECT_EQ(m_pin->ImageBytes(), kFrameBytes);

    IPin* out = FirstPin(m_source, PINDIR_OUTPUT);
    ASSERT_NE(out, nullptr);
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(out->ConnectionMediaType(&mt), S_OK);
    EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_Video));
    EXPECT_TRUE(IsEqualGUID(mt.subtype, kSubtypeH264));
    EXPECT_TRUE(IsEqualGUID(mt.formattype, FORMAT_VideoInfo2));
    EXPECT_FALSE(mt.bFixedSizeSamples);
    EXPECT_TRUE(mt.bTemporalCompression);
    ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER2));
    const VIDEOINFOHEADER2* info = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, static_cast<LONG>(kWidth));
    EXPECT_EQ(info->bmiHeader.biHeight, static_cast<LONG>(kHeight));
    EXPECT_EQ(info->bmiHeader.biCompression, MAKEFOURCC('H', '2', '6', '4'));
    EXPECT_EQ(info->bmiHeader.biSizeImage, 0u);
    EXPECT_EQ(info->bmiHeader.biBitCount, 12);
    EXPECT_EQ(info->dwBitRate, 9000000u);
    EXPECT_EQ(info->AvgTimePerFrame, kFrameDuration);
    EXPECT_EQ(info->rcSource.right, static_cast<LONG>(kWidth));
    EXPECT_EQ(info->bmiHeader.biXPelsPerMeter, 3335);
    CoTaskMemFree(mt.pbFormat);

    // One type only: position 1 answers no more items.
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(out->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* got[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(types->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    for (ULONG i = 0; i < fetched; ++i) {
        CoTaskMemFree(got[i]->pbFormat);
        CoTaskMemFree(got[i]);
    }
    types->Release();

    // The allocator the grabber was handed is the pin's: eight 16-byte aligned frame buffers
    // whose samples carry the extension.
    IPin* grabIn = FirstPin(m_grabberFilter, PINDIR_INPUT);
    IMemInputPin* input = nullptr;
    ASSERT_EQ(grabIn->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
    IMemAllocator* allocator = nullptr;
    ASSERT_EQ(input->GetAllocator(&allocator), S_OK);
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 8);
    EXPECT_EQ(props.cbAlign, 16);
    EXPECT_EQ(props.cbBuffer, static_cast<LONG>(kFrameBytes));
    allocator->Release();
    input->Release();
    grabIn->Release();

    // IAMPushSource on the pin.
    IAMPushSource* push = nullptr;
    ASSERT_EQ(out->QueryInterface(IID_IAMPushSource, reinterpret_cast<void**>(&push)), S_OK);
    REFERENCE_TIME latency = 0;
    EXPECT_EQ(push->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, kFrameDuration);
    ULONG flags = 0;
    EXPECT_EQ(push->GetPushSourceFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0x10000u);
    REFERENCE_TIME offset = 12345;
    EXPECT_EQ(push->GetStreamOffset(&offset), S_OK);
    EXPECT_EQ(offset, 12345);
    push->Release();
    IAMLatency* latencyOnly = nullptr;
    EXPECT_EQ(out->QueryInterface(IID_IAMLatency, reinterpret_cast<void**>(&latencyOnly)), E_NOINTERFACE);
    out->Release();
}

TEST_F(PinGraph, RunDeliversStampedFramesWithInitialKeyFrames)
{
    m_pin->m_settings.m_gopSize = kLongGop;  // what the agent's GOP setting stores
    ASSERT_TRUE(kvtest::VrkRecords::Instance().Ok());
    kvtest::VrkRecords::Instance().Reset();
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(70));
    EXPECT_TRUE(EventSignalled(L"Global\\Kavu_DebugActiveEvent"));
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));
    EXPECT_FALSE(EventSignalled(L"Global\\Kavu_DebugActiveEvent"));

    std::vector<Delivered> samples = m_recorder.Take();
    ASSERT_GE(samples.size(), 70u);
    std::string payloads;
    for (size_t i = 0; i < samples.size(); ++i) {
        const Delivered& d = samples[i];
        SCOPED_TRACE(i);
        ASSERT_GT(d.length, 0);
        ASSERT_TRUE(d.hasExtension);
        EXPECT_TRUE(d.sync);
        EXPECT_EQ(d.encrypted, 0u);
        ASSERT_EQ(d.timeResult, S_OK);
        EXPECT_EQ(d.stop - d.start, kFrameDuration);
        ASSERT_EQ(d.mediaTimeResult, S_OK);
        EXPECT_EQ(d.mediaStop, d.mediaStart + 1);
        EXPECT_EQ(static_cast<LONGLONG>(d.frameNumber), d.mediaStart);
        if (i == 0) {
            EXPECT_EQ(d.mediaStart, 0);
        } else {
            // Later frames sit on the grid of the first one; skipped slots leave gaps in the
            // media times, never overlaps.
            EXPECT_GT(d.start, samples[i - 1].start);
            EXPECT_EQ((d.start - samples[0].start) % kGridDuration, 0);
            EXPECT_GT(d.mediaStart, samples[i - 1].mediaStart);
        }
        // The initial interval at 30 frames per second forces key frames at 0, 30 and 60, and
        // within a GOP longer than the run no frame else is one.
        EXPECT_EQ(d.keyFrame, (i == 0 || i == 30 || i == 60) ? 1u : 0u);
        payloads.append(reinterpret_cast<const char*>(d.data.data()), d.data.size());
    }

    // The main encoder (the first session of the run) was asked for exactly those key frames,
    // with the GOP the agent set, and wrote no IDR of its own.
    VrkStandinReceived main = {};
    ASSERT_TRUE(kvtest::VrkRecords::Instance().Get(0, main));
    EXPECT_EQ(main.init.param.vrk.GopPicSize, kLongGop);
    EXPECT_EQ(main.ctrlCalls, 3u);
    EXPECT_EQ(main.lastCtrl.FrameType, 0xC1);
    EXPECT_EQ(main.idrPictures, 3u);
    EXPECT_EQ(main.lastSyncWait, 5000u);

    // The filter's copy of the stream holds exactly the delivered payloads.
    FILE* f = std::fopen((ExeDir() + "pin_copy.h264").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string copy;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        copy.append(buffer, n);
    }
    std::fclose(f);
    // (A frame filled while the graph stopped may follow the delivered ones.)
    ASSERT_GE(copy.size(), payloads.size());
    EXPECT_TRUE(copy.compare(0, payloads.size(), payloads) == 0);

    // Left for the native decoder check.
    f = std::fopen((ExeDir() + "pin_samples.h264").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(payloads.data(), 1, payloads.size(), f);
    std::fclose(f);
    f = std::fopen((ExeDir() + "pin_samples_count.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%u\n", static_cast<unsigned>(samples.size()));
    std::fclose(f);
}

TEST_F(PinGraph, IdrRequestIsConsumedAndAnsweredWithAKeyFrame)
{
    m_pin->m_settings.m_gopSize = kLongGop;
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(70));
    const size_t requestedAt = m_recorder.Count();
    m_pin->m_keyFrames.m_bIDRRequest = 1;  // what the agent's IDR request stores
    ASSERT_TRUE(WaitForSamples(requestedAt + 40));
    m_control->Stop();
    EXPECT_EQ(m_pin->KeyFrames().m_bIDRRequest, 0u);
    EXPECT_EQ(m_pin->KeyFrames().m_bFirstKeyFrameSent, 1);

    // After the initial key frames (0, 30, 60) exactly one more: the answer to the request, at
    // the latest half a second after the key frame at 60 (screening), so within 40 frames.
    std::vector<Delivered> samples = m_recorder.Take();
    size_t keysAfterRequest = 0;
    for (size_t i = 0; i < samples.size() && i <= requestedAt + 40; ++i) {
        if (i <= 60 || i < requestedAt) {
            EXPECT_EQ(samples[i].keyFrame, (i == 0 || i == 30 || i == 60) ? 1u : 0u) << i;
        } else {
            keysAfterRequest += samples[i].keyFrame;
        }
    }
    EXPECT_EQ(keysAfterRequest, 1u);
    EXPECT_EQ(m_pin->KeyFrames().m_nPostponedIDRs, 0u);
}

// A run's frames are numbered from 0 on: each sample's media time is its frame number, and the
// only gaps are the slots the pin reported skipped just before it (the open-loop grid goes on
// across runs, so a run's first wait reports the slots since the last run's last frame).
void ExpectFramesNumberedFromZero(const std::vector<Delivered>& samples)
{
    uint64_t frame = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        for (uint64_t skipped : samples[i].skippedBefore) {
            EXPECT_EQ(skipped, frame);
            ++frame;
        }
        EXPECT_EQ(samples[i].mediaTimeResult, S_OK);
        EXPECT_EQ(samples[i].mediaStart, static_cast<LONGLONG>(frame));
        EXPECT_EQ(samples[i].mediaStop, static_cast<LONGLONG>(frame + 1));
        EXPECT_EQ(samples[i].frameNumber, frame);
        EXPECT_GT(samples[i].length, 0);
        ++frame;
    }
}

TEST_F(PinGraph, PauseStopAndRestart)
{
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Pause()));
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(10));
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));
    std::vector<Delivered> first = m_recorder.Take();
    ASSERT_GE(first.size(), 10u);
    ExpectFramesNumberedFromZero(first);

    // A second run starts over: frame numbers from 0, a key frame first, the same grid rules. The
    // streaming thread starts with the graph's pause, before the pin's Run restarts the counters;
    // the agent's wait-for-restart command keeps it producing empty samples until that Run, so
    // every frame of the run is numbered by it.
    ASSERT_EQ(m_kv->SetParam(VIDEO_FILTER_WAIT_FOR_RESTART, nullptr, nullptr), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(20));
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));
    std::vector<Delivered> second = m_recorder.Take();
    size_t waited = 0;
    while (waited < second.size() && second[waited].length == 0) {
        EXPECT_NE(second[waited].timeResult, S_OK) << "an empty sample of the wait carries no time";
        EXPECT_TRUE(second[waited].skippedBefore.empty());
        ++waited;
    }
    second.erase(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(waited));
    ASSERT_GE(second.size(), 10u);
    ExpectFramesNumberedFromZero(second);
    EXPECT_EQ(second[0].keyFrame, 1u);
    for (size_t i = 1; i < second.size(); ++i) {
        EXPECT_EQ((second[i].start - second[0].start) % kGridDuration, 0) << i;
    }
}

TEST_F(PinGraph, FrameSizeIsRoundedUpTo16)
{
    g_VideoSourceConfig.width = 1366;
    g_VideoSourceConfig.height = 768;
    g_VideoSourceConfig.alignedWidth = 4000;  // a size loaded from the registry never counts
    ASSERT_EQ(Connect(), S_OK);
    EXPECT_EQ(m_pin->ImageBytes(), 1585152u);
    IPin* out = FirstPin(m_source, PINDIR_OUTPUT);
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(out->ConnectionMediaType(&mt), S_OK);
    const VIDEOINFOHEADER2* info = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 1376);
    EXPECT_EQ(info->bmiHeader.biHeight, 768);
    EXPECT_EQ(info->bmiHeader.biSizeImage, 0u);
    CoTaskMemFree(mt.pbFormat);
    out->Release();
}

// Raw NV12 frames: on the Direct3D 9 path each sample is one full frame read from the composed
// surface; a frame that cannot be read is delivered empty and the pin asks the agent for a
// restart. A raw run on the Direct3D 11 path, whose compose device has no raw copy, is refused
// at its start.
class PinGraphRaw : public PinGraph {
protected:
    // A raw run on `dxVersion`; with `failReads`, every compose after the start's own (which
    // learns the protected state) fails, so no frame can be read.
    std::vector<Delivered> RunRaw(uint32_t dxVersion, bool failReads = false)
    {
        m_pin->m_settings.m_DXVersion = dxVersion;
        g_VideoSourceConfig.sendNonEncodedStream = 1;
        EXPECT_EQ(Connect(), S_OK);
        IPin* out = FirstPin(m_source, PINDIR_OUTPUT);
        AM_MEDIA_TYPE mt = {};
        EXPECT_EQ(out->ConnectionMediaType(&mt), S_OK);
        EXPECT_TRUE(IsEqualGUID(mt.subtype, MEDIASUBTYPE_NV12));
        const VIDEOINFOHEADER2* info = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
        EXPECT_EQ(info->bmiHeader.biSizeImage, kFrameBytes);
        EXPECT_EQ(info->bmiHeader.biCompression, MAKEFOURCC('N', 'V', '1', '2'));
        EXPECT_EQ(info->dwBitRate, 0u);
        CoTaskMemFree(mt.pbFormat);
        out->Release();

        if (failReads) {
            KvGfx_SetFault(KVGFX_FAULT_FUNCTION(0x104), E_FAIL, 1, -1);
        }
        const HRESULT run = m_control->Run();
        if (SUCCEEDED(run)) {
            EXPECT_TRUE(WaitForSamples(5));
            m_control->Stop();
        }
        KvGfx_ClearFault(KVGFX_FAULT_FUNCTION(0x104));
        g_VideoSourceConfig.sendNonEncodedStream = 0;
        if (FAILED(run)) {
            ADD_FAILURE() << "Run failed: " << std::hex << run;
            return {};
        }
        return m_recorder.Take();
    }
};

TEST_F(PinGraphRaw, NonEncodedStreamOffersNV12FullFrames)
{
    const std::vector<Delivered> samples = RunRaw(9);
    ASSERT_GE(samples.size(), 5u);
    EXPECT_FALSE(m_events.Has(29, 3));
    // Each sample is one compose of the stand-in desktop, in order: the first is the desktop after
    // some compose count (set-up may compose too), each next one the desktop one compose later.
    uint32_t first = 0;
    while (first < 16 && kvtest::ExpectedDesktop(kDesktopSeed, kWidth, kHeight, first) != samples[0].data) {
        ++first;
    }
    ASSERT_LT(first, 16u) << "the first sample is no desktop frame";
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].length, static_cast<long>(kFrameBytes));
        EXPECT_EQ(kvtest::FirstDifference(samples[i].data,
                                          kvtest::ExpectedDesktop(kDesktopSeed, kWidth, kHeight, first + uint32_t(i))),
                  -1);
        EXPECT_EQ(samples[i].keyFrame, 0u);
        // The composed desktop, not an empty buffer.
        EXPECT_NE(std::count(samples[i].data.begin(), samples[i].data.end(), 0),
                  static_cast<std::ptrdiff_t>(samples[i].data.size()));
        if (i > 0) {
            EXPECT_GT(samples[i].start, samples[i - 1].start);
        }
    }
}

TEST_F(PinGraphRaw, RawFrameThatCannotBeReadIsDeliveredEmpty)
{
    const std::vector<Delivered> samples = RunRaw(9, true);
    ASSERT_GE(samples.size(), 5u);
    for (const Delivered& d : samples) {
        EXPECT_EQ(d.length, 0);
    }
    EXPECT_TRUE(m_events.Has(29, 3));
    EXPECT_EQ(m_pin->m_bBlackScreenMode, 1u);
    EXPECT_EQ(m_pin->m_bWaitForRestart, 1u);
}

TEST_F(PinGraphRaw, RawRunOnDirect3D11IsRefusedAtItsStart)
{
    m_pin->m_settings.m_DXVersion = 11;
    g_VideoSourceConfig.sendNonEncodedStream = 1;
    ASSERT_EQ(Connect(), S_OK);
    EXPECT_TRUE(FAILED(m_control->Run()));
    EXPECT_TRUE(SUCCEEDED(graphplumbing::StopGraphAndItsFilters(m_control, m_g.graph)));
    g_VideoSourceConfig.sendNonEncodedStream = 0;
    EXPECT_EQ(m_recorder.Take().size(), 0u);
    EXPECT_TRUE(m_events.Has(29, 3));
    EXPECT_EQ(m_pin->m_bBlackScreenMode, 0u);
}

// The adaptive-bitrate plug-in driven by the pin over one run: loaded and started (with the
// agent's pull interface first) as the stream starts, asked for a bitrate every frame with the
// GOP-start flag, its bitrates applied as a Reset of the main encoder and handed back, stopped
// and unloaded as the stream ends. The stand-in plug-in gives half its start rates at the
// second GOP start and the full ones at the third, and so on by turns.
std::wstring AbrFolder()
{
    const std::string dir = ExeDir() + "abr\\full\\";
    return std::wstring(dir.begin(), dir.end());
}

TEST_F(PinGraph, AdaptiveBitrateRunsThroughThePlugIn)
{
    // The agent's folder holds the plug-in; the test keeps the plug-in loaded to read its state.
    HMODULE host = LoadLibraryExW((AbrFolder() + L"KavuAgent.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(host, nullptr);
    HMODULE plugin =
        LoadLibraryExW((AbrFolder() + L"KavuAdaptiveBitrate.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(plugin, nullptr);
    auto getState = reinterpret_cast<PFN_AbrStandin_GetState>(GetProcAddress(plugin, "AbrStandin_GetState"));
    auto reset = reinterpret_cast<PFN_AbrStandin_Reset>(GetProcAddress(plugin, "AbrStandin_Reset"));
    ASSERT_NE(getState, nullptr);
    ASSERT_NE(reset, nullptr);
    reset();
    ASSERT_TRUE(kvtest::VrkRecords::Instance().Ok());
    kvtest::VrkRecords::Instance().Reset();

    m_pin->m_settings.m_bAdaptiveBitrate = 1;                                   // the agent's switch
    m_pin->m_settings.m_pAbrPullInterface = reinterpret_cast<void*>(0x5A5A0000ull);  // and pull interface
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(50));
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));
    const size_t delivered = m_recorder.Take().size();
    EXPECT_EQ(m_pin->m_bAdaptiveBitrate, 1u) << "the plug-in loaded and started";

    AbrStandinState state = {};
    getState(&state);
    const std::string order(state.order, state.orderLength);
    EXPECT_EQ(order.substr(0, 3), "PSG") << order;
    EXPECT_EQ(order.back(), 'T') << order;
    EXPECT_EQ(state.startCalls, 1u);
    EXPECT_EQ(state.stopCalls, 1u);
    EXPECT_GE(state.getNewBitrateCalls, delivered);
    EXPECT_EQ(state.lastPullInterface, 0x5A5A0000ull);
    // Every change is "D" (the optional debug call) then "V" right after the query that gave it.
    size_t changes = 0;
    for (size_t at = order.find("GDV"); at != std::string::npos; at = order.find("GDV", at + 1)) ++changes;
    EXPECT_GE(changes, 2u) << order;
    EXPECT_EQ(state.newEncodeValueSetCalls, changes);
    EXPECT_EQ(state.newEncodeInitBeginDbgCalls, changes);

    // The start record, byte for byte: 640 x 480, 30 frames per second, GOP 15, the main
    // encoder's target and maximum, 2000, not CBR, the agent's settings 17, 18 and 27 (unset).
    kvtest::ByteImage start(55);
    start.U32(0, 55).U32(4, 1).U32(8, kWidth).U32(12, kHeight).U32(16, 30).U32(20, 15).U32(24, 9000).U32(28, 12000);
    start.U32(32, 2000);
    EXPECT_EQ(kvtest::DiffImage(start, state.lastStart, 55), "");
    // The last record handed back carries the last rates applied; the main encoder was reset
    // with them (maximum at 128, target at 126 of the codec fields).
    const uint32_t target = uint32_t(state.lastValueSet[24]) | (uint32_t(state.lastValueSet[25]) << 8);
    const uint32_t maximum = uint32_t(state.lastValueSet[28]) | (uint32_t(state.lastValueSet[29]) << 8);
    EXPECT_TRUE((target == 4500 && maximum == 6000) || (target == 9000 && maximum == 12000)) << target << " " << maximum;
    kvtest::ByteImage valueSet = start;
    valueSet.U32(24, target).U32(28, maximum);
    EXPECT_EQ(kvtest::DiffImage(valueSet, state.lastValueSet, 55), "");
    VrkStandinReceived main = {};
    ASSERT_TRUE(kvtest::VrkRecords::Instance().Get(0, main));
    EXPECT_EQ(main.reset.calls, changes);
    EXPECT_EQ(main.reset.lastStatus, 0);
    EXPECT_EQ(main.reset.param.vrk.TargetKbps, target);
    EXPECT_EQ(main.reset.param.vrk.MaxKbps, maximum);
    EXPECT_EQ(main.init.param.vrk.TargetKbps, 9000);
    VrkStandinReceived black = {};
    ASSERT_TRUE(kvtest::VrkRecords::Instance().Get(1, black));
    EXPECT_EQ(black.reset.calls, 0u) << "only the main encoder follows the plug-in";

    m_pin->m_settings.m_bAdaptiveBitrate = 0;
    m_pin->m_settings.m_pAbrPullInterface = nullptr;
    EXPECT_EQ(GetModuleHandleW(L"KavuAdaptiveBitrate.dll"), plugin) << "only the test's reference is left";
    FreeLibrary(plugin);
    FreeLibrary(host);
}

TEST_F(PinGraph, StreamStartSettings)
{
    ASSERT_EQ(Connect(), S_OK);
    // Defaults at 30 frames per second.
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(2));
    m_control->Stop();
    EXPECT_EQ(m_pin->m_nPSRExitFrames, 60u);
    EXPECT_EQ(m_pin->KeyFrames().m_initialIDRInterval, 30u);
    EXPECT_EQ(m_pin->KeyFrames().m_initialIDRLastFrame, 60u);
    EXPECT_EQ(m_pin->KeyFrames().m_refreshInterval, 15u);
    EXPECT_EQ(m_pin->KeyFrames().m_bEnableIDRScreening, 1u);

    // A shorter initial interval from the registry, and rolling intra refresh at 640 pixels.
    DWORD interval = 500;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kProductKey, L"VideoInitialStreamIDRIntervalInMs", REG_DWORD,
                              &interval, sizeof(interval)),
              ERROR_SUCCESS);
    m_pin->m_settings.m_bRollingIntra = 1;
    m_pin->m_settings.m_cabacMode = 1;  // the agent's entropy setting: CABAC
    m_recorder.Take();
    ASSERT_TRUE(kvtest::VrkRecords::Instance().Ok());
    kvtest::VrkRecords::Instance().Reset();
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(2));
    m_control->Stop();
    EXPECT_EQ(m_pin->KeyFrames().m_initialIDRInterval, 15u);
    EXPECT_EQ(m_pin->KeyFrames().m_initialIDRLastFrame, 30u);
    EXPECT_EQ(m_pin->KeyFrames().m_refreshInterval, 10u);  // 40 macroblock columns / 4
    EXPECT_EQ(m_pin->m_gopSize, 1800u);
    EXPECT_EQ(m_pin->m_settings.m_gopSize, 15u) << "the run's GOP is derived; the agent's stays";

    // What both encoders handed the library: the long GOP, rolling intra refresh over 10 frames
    // with a QP offset of -10 and no size cap, the recovery-point SEI and CABAC asked for.
    for (int32_t session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        VrkStandinReceived r = {};
        ASSERT_TRUE(kvtest::VrkRecords::Instance().Get(session, r));
        EXPECT_EQ(r.init.param.vrk.GopPicSize, 1800);
        ASSERT_TRUE(r.init.present[kVrkExtCdo2]);
        ASSERT_TRUE(r.init.present[kVrkExtCdop]);
        kvtest::ByteImage cdo2(68);
        cdo2.Header("CDO2").U16(8, 1).U16(10, 10).U16(12, 0xFFF6).U32(16, 0);
        EXPECT_EQ(kvtest::DiffImage(cdo2, r.init.ext[kVrkExtCdo2], 68), "");
        kvtest::ByteImage cdop(64);
        cdop.Header("CDOP").U16(24, 32).U16(30, 16).U16(54, 1);
        EXPECT_EQ(kvtest::DiffImage(cdop, r.init.ext[kVrkExtCdop], 64), "");
        EXPECT_EQ(r.init.lastStatus, 0);
    }
    m_pin->m_settings.m_bRollingIntra = 0;
    m_pin->m_settings.m_cabacMode = 0;
}

TEST_F(PinGraph, CountedBlackFrameRunEndsTheStream)
{
    ASSERT_EQ(Connect(), S_OK);
    // What the agent's black-frame command stores: a counted run (type 4) of one GOP.
    ASSERT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_BLACK_FRAME, reinterpret_cast<void*>(1), reinterpret_cast<void*>(4)), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    for (int i = 0; i < 3000 && !m_events.Has(66, 0); ++i) {
        Sleep(10);
    }
    ASSERT_TRUE(m_events.Has(66, 0));
    EXPECT_EQ(m_pin->m_nBlackFrameMode, 0u);
    m_control->Stop();
    std::vector<Delivered> samples = m_recorder.Take();
    ASSERT_EQ(samples.size(), 15u);
    EXPECT_EQ(m_pin->m_BlackEncoderInit, 1u);
    for (const Delivered& d : samples) {
        EXPECT_GT(d.length, 0);
    }

    // The end of the black frames is the run's: the agent's setting stays as the agent set it.
    EXPECT_EQ(m_pin->m_settings.m_nBlackFrameMode, 1u);
    // The count is never reset: a second counted run ends at its first frame.
    ASSERT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_BLACK_FRAME, reinterpret_cast<void*>(1), reinterpret_cast<void*>(4)), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    for (int i = 0; i < 3000 && m_pin->m_nBlackFrameMode != 0; ++i) {
        Sleep(10);
    }
    m_control->Stop();
    EXPECT_EQ(m_pin->m_nBlackFrameMode, 0u);
    EXPECT_EQ(m_recorder.Take().size(), 0u);
}

TEST_F(PinGraph, FailedPreRunInitialisationFailsTheConnectionAndIsRetried)
{
    KvGfx_SetFault(KVGFX_FAULT_CREATE_DEVICE, E_FAIL, 0, -1);
    EXPECT_TRUE(FAILED(Connect()));
    EXPECT_EQ(m_pin->PreRunInitDone(), 0u);
    EXPECT_EQ(m_pin->ImageBytes(), 0u);
    KvGfx_ClearFault(KVGFX_FAULT_CREATE_DEVICE);
    EXPECT_EQ(Connect(), S_OK);
    EXPECT_EQ(m_pin->PreRunInitDone(), 1u);
    EXPECT_TRUE(m_events.Has(29, 6));  // the clear state told to the agent
}

TEST_F(PinGraph, ComposeFailureEntersBlackScreenModeAndAsksForARestart)
{
    ASSERT_EQ(Connect(), S_OK);
    KvGfx_SetFault(KVGFX_FAULT_BEGIN_FRAME, E_FAIL, 10, -1);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(16));
    m_control->Stop();
    std::vector<Delivered> samples = m_recorder.Take();
    EXPECT_EQ(m_pin->m_bBlackScreenMode, 1u);
    EXPECT_EQ(m_pin->m_bWaitForRestart, 1u);
    EXPECT_TRUE(m_events.Has(29, 3));
    // Frames before the fault carry data; the failing one is empty but time-stamped; the
    // frames of the restart wait are empty without time stamps.
    size_t firstEmpty = samples.size();
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].length == 0) {
            firstEmpty = i;
            break;
        }
    }
    ASSERT_LT(firstEmpty, samples.size());
    EXPECT_GE(firstEmpty, 1u);
    EXPECT_EQ(samples[firstEmpty].timeResult, S_OK);
    for (size_t i = firstEmpty + 1; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].length, 0) << i;
        EXPECT_NE(samples[i].timeResult, S_OK) << i;
    }
}

// The "Plugfest" setting patches the sequence parameter set of the plain stream the pin delivers:
// a Baseline SPS at level 3.1 (from a library that writes it with nal_ref_idc 1) carries
// constraint_set1 alone with the setting on, and the library's own flags (constraint_set0 for
// Baseline) with it off.
TEST_F(PinGraph, PlugfestPatchesTheDeliveredSequenceParameterSet)
{
    const struct {
        DWORD plugfest;
        uint8_t constraintFlags;
    } rows[] = {{1, 0x40}, {0, 0x80}};
    kvtest::ScopedEnv nalRefIdc("VRK_STANDIN_SPS_NAL_REF_IDC", "1");
    uint16_t baseline = 66;
    uint16_t level31 = 31;
    ASSERT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_PROFILE, &baseline, nullptr), S_OK);
    ASSERT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_LEVEL, &level31, nullptr), S_OK);
    ASSERT_EQ(Connect(), S_OK);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.plugfest);
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Veloq Corporation\\Veloq Kavu\\AVC_2.1", L"Plugfest",
                                  REG_DWORD, &row.plugfest, sizeof(row.plugfest)),
                  ERROR_SUCCESS);
        m_recorder.Take();
        ASSERT_TRUE(SUCCEEDED(m_control->Run()));
        ASSERT_TRUE(WaitForSamples(3));
        ASSERT_TRUE(SUCCEEDED(m_control->Stop()));
        const std::vector<Delivered> samples = m_recorder.Take();
        ASSERT_GE(samples.size(), 3u);
        ASSERT_EQ(samples[0].keyFrame, 1u);
        EXPECT_EQ(samples[0].encrypted, 0u);
        // The key frame's SPS: start code, NAL header, profile_idc, constraint byte, level_idc.
        const std::vector<uint8_t>& unit = samples[0].data;
        const uint8_t spsStart[6] = {0, 0, 0, 1, 0x27, 0x42};
        ASSERT_GE(unit.size(), 28u);
        const auto searchEnd = unit.begin() + 28;
        const auto at = std::search(unit.begin(), searchEnd, spsStart, spsStart + 6);
        ASSERT_TRUE(at + 8 <= searchEnd) << "no Baseline SPS with nal_ref_idc 1 at the start of the key frame";
        EXPECT_EQ(at[6], row.constraintFlags);
        EXPECT_EQ(at[7], 31);
    }
}

// An unsupported codec, profile or level from the agent is refused where it is set, so the run
// that follows streams with the settings it had.
TEST_F(PinGraph, RefusedCodecSettingsLeaveAStreamThatRuns)
{
    uint32_t codec = 0x12345678;
    uint16_t profile = 0x1234;
    uint16_t level = 0x1234;
    EXPECT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_CODEC, &codec, nullptr), E_INVALIDARG);
    EXPECT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_PROFILE, &profile, nullptr), E_INVALIDARG);
    EXPECT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_LEVEL, &level, nullptr), E_INVALIDARG);
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    EXPECT_TRUE(WaitForSamples(5));
    EXPECT_TRUE(SUCCEEDED(m_control->Stop()));
    for (const Delivered& d : m_recorder.Take()) {
        EXPECT_GT(d.length, 0);
    }
}

// A library that asks for a bigger bitstream block than the 1200 KB the pin starts with gets it,
// and every frame of the run comes through.
TEST_F(PinGraph, LibraryAskingForABiggerBlockKeepsTheStreamGoing)
{
    SetEnvironmentVariableA("VRK_STANDIN_NEED_BUFFER_KB", "1300");
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    const bool arrived = WaitForSamples(10);
    m_control->Stop();
    SetEnvironmentVariableA("VRK_STANDIN_NEED_BUFFER_KB", nullptr);
    ASSERT_TRUE(arrived);
    EXPECT_FALSE(m_events.Has(29, 4)) << "no encryption error";
    EXPECT_EQ(m_pin->m_bWaitForRestart, 0u);
    for (const Delivered& d : m_recorder.Take()) {
        EXPECT_GT(d.length, 0);
    }
}

TEST_F(PinGraph, EncryptionStateChangeTellsTheAgentAndWaitsForRestart)
{
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_EQ(m_pin->IsEncrypted(), 0u);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(5));
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
    const size_t before = m_recorder.Count();
    ASSERT_TRUE(WaitForSamples(before + 5));
    m_control->Stop();
    const auto events = m_events.Events();
    // 29/5 (now encrypted) directly followed by 29/3 (restart the graph).
    bool sequence = false;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        sequence = sequence || (events[i] == std::make_pair(29u, 5u) && events[i + 1] == std::make_pair(29u, 3u));
    }
    EXPECT_TRUE(sequence);
    EXPECT_EQ(m_pin->m_bWaitForRestart, 1u);
    EXPECT_EQ(m_pin->IsEncrypted(), 0u);  // keeps the state the stream started with
    std::vector<Delivered> samples = m_recorder.Take();
    EXPECT_EQ(samples.back().length, 0);
}

TEST_F(PinGraph, EncryptedStreamCopyFileCarriesHeaders)
{
    // The stand-in library encrypts with the key the agent's platform would hold.
    SetEnvironmentVariableA("VRK_STANDIN_AES_KEY", "2b7e151628aed2a6abf7158809cf4f3c");
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_EQ(m_pin->IsEncrypted(), 1u);
    EXPECT_TRUE(m_events.Has(29, 5));
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(8));
    EXPECT_TRUE(EventSignalled(L"Global\\Kavu_DebugEncryptedEvent"));
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));
    std::vector<Delivered> samples = m_recorder.Take();

    FILE* f = std::fopen((ExeDir() + "pin_copy.h264").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const Delivered& d = samples[i];
        ASSERT_GT(d.length, 0);
        EXPECT_EQ(d.encrypted, 1u);
        uint8_t header[12];
        ASSERT_EQ(std::fread(header, 1, 12, f), 12u);
        uint32_t length = 0;
        uint64_t counter = 0;
        for (int b = 0; b < 4; ++b) {
            length |= uint32_t(header[b]) << (8 * b);
        }
        for (int b = 0; b < 8; ++b) {
            counter |= uint64_t(header[4 + b]) << (8 * b);
        }
        EXPECT_EQ(length, static_cast<uint32_t>(d.length));
        EXPECT_EQ(counter, d.cipherCounter);
        std::vector<uint8_t> payload(length);
        ASSERT_EQ(std::fread(payload.data(), 1, length, f), length);
        EXPECT_TRUE(payload == d.data);
    }
    std::fclose(f);
}

// While the pin waits for a restart it delivers empty samples and asks the agent again whenever
// more than 2000 ms (of the tick count) have passed since it last asked; an agent's display
// command that clears the wait lets frames flow again without another request.
TEST_F(PinGraph, RestartWaitAsksAgainEveryTwoSecondsUntilCleared)
{
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(5));
    const DWORD entered = GetTickCount();
    ASSERT_EQ(m_kv->SetParam(VIDEO_FILTER_WAIT_FOR_RESTART, nullptr, nullptr), S_OK);
    for (int i = 0; i < 3000 && m_events.CountOf(29, 8) < 2; ++i) {
        Sleep(10);
    }
    const DWORD cleared = GetTickCount();
    ASSERT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_DISPLAY_VISIBLE, reinterpret_cast<void*>(1), nullptr), S_OK);
    ASSERT_TRUE(WaitForSamples(m_recorder.Count() + 5));
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));

    const auto events = m_events.Events();
    const std::vector<DWORD> ticks = m_events.Ticks();
    std::vector<DWORD> requests;
    for (size_t i = 0; i < events.size(); ++i) {
        if (ticks[i] - entered < 0x80000000u) {
            EXPECT_EQ(events[i], std::make_pair(29u, 8u)) << "nothing but restart requests while waiting";
            requests.push_back(ticks[i]);
        }
    }
    ASSERT_EQ(requests.size(), 2u);
    // The pin reads the tick count just before it raises the event, so the sink's ticks trail the
    // pin's by at most a scheduling delay.
    EXPECT_GT(requests[0] - entered, 2000u);
    EXPECT_GT(requests[1] - requests[0], 1800u);

    const std::vector<Delivered> samples = m_recorder.Take();
    size_t waiting = 0;
    size_t flowing = 0;
    for (const Delivered& d : samples) {
        if (d.tick - requests[0] < 0x80000000u && d.tick - cleared >= 0x80000000u) {
            EXPECT_EQ(d.length, 0) << "an empty sample while waiting";
            EXPECT_NE(d.timeResult, S_OK);
            ++waiting;
        } else if (d.tick - cleared < 0x80000000u && d.length > 0) {
            ++flowing;
        }
    }
    // One empty sample at least per request, and each call of the wait sleeps 50 ms.
    EXPECT_GE(waiting, 2u);
    EXPECT_LE(waiting, (cleared - requests[0]) / 50 + 2);
    EXPECT_GE(flowing, 1u);
    EXPECT_EQ(m_pin->m_bWaitForRestart, 0u);
}

// The disconnected screen: fifteen frames of the disconnected-screen bitmap, then the next call
// ends the stream. Trace events 1 (each call) and 2 (each frame made) count the calls.
namespace tracecount {
std::atomic<int> g_frameStarts{0};
std::atomic<int> g_frameEnds{0};
ULONG WINAPI Count(REGHANDLE, PCEVENT_DESCRIPTOR descriptor, ULONG, PEVENT_DATA_DESCRIPTOR)
{
    if (descriptor->Id == kTraceEvtFrameStart) {
        ++g_frameStarts;
    } else if (descriptor->Id == kTraceEvtFrameEnd) {
        ++g_frameEnds;
    }
    return 0;
}
}  // namespace tracecount

TEST_F(PinGraph, DisconnectedScreenDeliversFifteenFramesThenEndsTheStream)
{
    m_pin->m_settings.m_DXVersion = 9;  // bitmap frames go through the Direct3D 9 video processor
    ASSERT_EQ(Connect(), S_OK);
    const TracePlatform saved = g_TracePlatform;
    g_TracePlatform.Write = &tracecount::Count;
    tracecount::g_frameStarts = 0;
    tracecount::g_frameEnds = 0;
    TraceControlCallback(&TraceProviderGuid, 1, 0, 0x0A, 0, nullptr, &g_TraceContext);  // bit 0 among others
    ASSERT_TRUE(TraceEnableBitSet(kTraceBitFrame));

    ASSERT_EQ(m_kv->SetParam(VIDEO_FILTER_SET_DISCONNECTED_SCREEN, reinterpret_cast<void*>(1), nullptr), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    for (int i = 0; i < 3000 && tracecount::g_frameStarts < 16; ++i) {
        Sleep(10);
    }
    m_control->Stop();
    TraceControlCallback(&TraceProviderGuid, 0, 0, 0, 0, nullptr, &g_TraceContext);
    g_TracePlatform = saved;

    const std::vector<Delivered> samples = m_recorder.Take();
    ASSERT_EQ(samples.size(), 15u);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(samples[i].length, 0);
        EXPECT_EQ(samples[i].frameNumber, i);
    }
    EXPECT_EQ(m_pin->m_nDisconnectedFrames, 15u);
    EXPECT_EQ(tracecount::g_frameStarts, 16) << "the sixteenth call ends the stream";
    EXPECT_EQ(tracecount::g_frameEnds, 15);
}

// The encoder failing a frame (E_ABORT, an encryption failure): the agent is told once (29/4),
// the frame is delivered empty without time stamps and not counted, black-screen mode is not
// entered, and the pin waits for a restart.
TEST_F(PinGraph, EncoderAbortTellsTheAgentAndWaitsForRestart)
{
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(5));
    {
        kvtest::ScopedEnv failSync("VRK_STANDIN_SYNC_STATUS", "-17");
        for (int i = 0; i < 3000 && !m_events.Has(29, 4); ++i) {
            Sleep(10);
        }
    }
    ASSERT_TRUE(m_events.Has(29, 4));
    ASSERT_TRUE(WaitForSamples(m_recorder.Count() + 3));
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));

    EXPECT_EQ(m_events.CountOf(29, 4), 1u);
    EXPECT_EQ(m_events.CountOf(29, 3), 0u) << "not the compose-failure path";
    EXPECT_EQ(m_pin->m_bBlackScreenMode, 0u);
    EXPECT_EQ(m_pin->m_bWaitForRestart, 1u);
    const std::vector<Delivered> samples = m_recorder.Take();
    size_t produced = 0;
    while (produced < samples.size() && samples[produced].length > 0) {
        ++produced;
    }
    ASSERT_GE(produced, 5u);
    ASSERT_LT(produced, samples.size());
    for (size_t i = produced; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].length, 0);
        EXPECT_NE(samples[i].timeResult, S_OK) << "the failed frame and the wait carry no time";
    }
    EXPECT_EQ(m_pin->m_nFramesEncoded, produced);
    EXPECT_EQ(m_pin->m_nFrameNumber, produced);
}

// A copy file that cannot be created is skipped: the run streams without a copy; with a path that
// can be created the next run writes one.
TEST_F(PinGraph, CopyFileThatCannotBeCreatedIsSkipped)
{
    ASSERT_EQ(Connect(), S_OK);
    const std::wstring good = g_VideoSourceConfig.outToFilePath;
    wcscpy_s(g_VideoSourceConfig.outToFilePath, L"C:\\no such folder\\pin_copy.h264");
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    EXPECT_TRUE(WaitForSamples(3));
    EXPECT_EQ(m_pin->m_hOutFile, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));
    EXPECT_GE(m_recorder.Take().size(), 3u);

    wcscpy_s(g_VideoSourceConfig.outToFilePath, good.c_str());
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitForSamples(3));
    EXPECT_NE(m_pin->m_hOutFile, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_control->Stop()));
}

// An access unit is copied into a sample buffer of one frame: the encoder refuses a unit larger
// than the room it was given and copies nothing, also after it grew its bitstream block for a
// library that asked for a bigger one.
TEST(PinEncoderCapacity, UnitLargerThanTheSampleBufferIsRefused)
{
    for (const char* needKB : {static_cast<const char*>(nullptr), "2000"}) {
        SCOPED_TRACE(needKB != nullptr ? needKB : "no growth");
        SetEnvironmentVariableA("VRK_STANDIN_NEED_BUFFER_KB", needKB);
        KvGfx_Reset();
        KvGfx_SetDesktopSeed(0x5EED1234u);
        ASSERT_EQ(InitCompose(11, kWidth, kHeight), S_OK);
        uint32_t encrypted = 0;
        ASSERT_EQ(SurfaceIsEncrypted(&encrypted), S_OK);
        {
            CVrek_Encode encoder;
            const uint8_t iv[8] = {};
            encoder.SetDefaultParams(0, 2, iv);
            vrkVideoParam copy;
            encoder.GetVideoParams(&copy);
            copy.vrk.GopPicSize = 15;
            copy.vrk.FrameInfo.FrameRateExtN = 30;
            encoder.SetMaxFrameSize(&copy, 0);
            ASSERT_EQ(encoder.InitBuffers(&copy, kWidth, kHeight, uint32_t(copy.vrk.BufferSizeInKB) * 1024, 0), S_OK);
            ID3D11Texture2D* targets[8] = {};
            ID3D11Texture2D* staging[8] = {};
            ID3D11Buffer* p8[8] = {};
            const uint32_t count = 8;
            ASSERT_EQ(GetComposeSurfaces(targets, staging, &count, p8, &count), S_OK);
            ASSERT_EQ(encoder.StartEncoder(&copy, GetComposeContext(), GetComposeDevice(), 11, targets, staging, 8, p8, 8),
                      S_OK);

            std::vector<uint8_t> out(kFrameBytes, 0xA5);
            struct Case {
                uint32_t capacity;
                HRESULT expected;
            } cases[] = {{64, kVrekUnitTooLarge}, {kFrameBytes, S_OK}, {0, S_OK}};
            for (uint32_t i = 0; i < 3; ++i) {
                const Case& c = cases[i];
                SCOPED_TRACE(c.capacity);
                encoder.SetOutputCapacity(c.capacity);
                std::fill(out.begin(), out.end(), 0xA5);
                uint32_t length = 0, t1 = 0, t2 = 0, t3 = 0, status = 0, isKey = 0;
                uint64_t counter = 0;
                double s1 = 0, s2 = 0;
                uint32_t enc = 0;
                HRESULT hr = GetFrameEncodedData(out.data(), i, 0, &length, &encoder, &t1, &t2, &t3, &counter, &enc,
                                                 &status, &s1, &s2, i == 0 ? 1 : 0, &isKey, i);
                EXPECT_EQ(hr, c.expected);
                if (c.expected == kVrekUnitTooLarge) {
                    EXPECT_EQ(out[0], 0xA5);
                    EXPECT_EQ(out[64], 0xA5);
                } else {
                    EXPECT_GT(length, 0u);
                    EXPECT_LE(length, kFrameBytes);
                }
            }
            EXPECT_EQ(encoder.Bitstream().MaxLength, needKB != nullptr ? 2048000u : 1500u * 1024);
            encoder.Shutdown(0);
        }
        EXPECT_EQ(UninitCompose(), S_OK);
    }
    SetEnvironmentVariableA("VRK_STANDIN_NEED_BUFFER_KB", nullptr);
}

}  // namespace
