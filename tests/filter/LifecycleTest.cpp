// The filter's whole life as an agent lives it, through a real Wine filter graph (filter -> Sample
// Grabber) over the graphics stand-in and the stand-in encoding library: many runs of one filter
// with settings changed between them, a run steered from another thread, encoder restarts within a
// run, a second filter beside a streaming one, panel self-refresh in a second run, a graph without
// a reference clock, waits that only a stop can end, and streams that cannot start.
//
// One fixture (AgentGraphFixture.h), one table of scenarios, each on the Direct3D paths that have
// its feature; the streams the runs delivered are decoded natively by LifecycleStreamCheck.sh.
#include "AgentGraphFixture.h"
#include "KavuFilterInterface.h"
#include "standins/agent/AbrStandinControl.h"
#include "standins/gfx/GfxControl.h"
#include "support/ProcessMemory.h"

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvtest;  // the agent graph fixture, recorder, event log and helpers

using Lifecycle = kvtest::AgentGraph;
using Scenario = kvtest::AgentScenario;

// Twenty runs of one filter with the frame rate, the frame size (with a reconnection), the
// Direct3D version and the protected state changed between them.
void RunStopCycles(Lifecycle& t)
{
    const double rates[] = {30.0, 60.0, 24.0, 50.0};
    Resources afterSecond;
    uint32_t dx = t.GetParam().dxVersion;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        t.SetRate(rates[cycle % 4]);
        // The protected state as the desktop has it when the agent next connects and runs.
        const bool encrypted = cycle % 4 == 3;
        if (encrypted) {
            KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
        } else {
            KvGfx_ClearFault(KVGFX_FAULT_PROTECTED_BYTE);
        }
        if (cycle % 5 == 4) {
            if (t.m_width == 640) {
                t.SetSize(320, 240);
            } else {
                t.SetSize(640, 480);
            }
            ASSERT_EQ(t.Reconnect(), S_OK);
        }
        if (cycle % 3 == 2) {
            dx = dx == 11 ? 9 : 11;
            ASSERT_EQ(t.Set(VIDEO_FILTER_SET_DX_VERSION, dx), S_OK);
        }
        std::vector<Delivered> samples = t.RunFor(8, 0.35);
        t.CheckRun(samples, encrypted);
        if (::testing::Test::HasFailure()) {
            return;
        }
        t.SaveForDecode("run" + std::to_string(cycle), samples);
        if (cycle == 1) {
            afterSecond = MeasureProcessResources();
        }
    }
    const Resources end = MeasureProcessResources();
    EXPECT_LE(end.handles, afterSecond.handles + 4) << "handles " << afterSecond.handles << " -> " << end.handles;
    EXPECT_LE(end.privateBytes, afterSecond.privateBytes + 8u * 1024u * 1024u)
        << "private bytes " << afterSecond.privateBytes << " -> " << end.privateBytes;
}

// A run of `seconds` steered from another thread while it streams; answers what it delivered,
// checked.
std::vector<Delivered> SteerRun(Lifecycle& t, double seconds)
{
    std::atomic<bool> done(false);
    std::vector<size_t> idrAt;
    std::mutex idrMutex;
    std::thread agent([&]() {
        for (int step = 0; !done.load(); ++step) {
            switch (step % 6) {
            case 0:
                t.Set(VIDEO_FILTER_IDR_REQUEST);
                {
                    std::lock_guard<std::mutex> lock(idrMutex);
                    idrAt.push_back(t.m_recorder.Count());
                }
                break;
            case 1:
                t.Set(VIDEO_FILTER_SET_BITRATE, (step % 12 == 1) ? 3000000 : 6000000, 9000000);
                break;
            case 2: {
                double current = (step % 12 == 2) ? 25.0 : 30.0;
                t.m_ctl->SetParam(VIDEO_FILTER_SET_CURRENT_FRAME_RATE, &current, nullptr);
                break;
            }
            case 3:
                // Black frames for a moment (the Direct3D 11 black encoder), then the desktop again.
                if (t.Dx11()) {
                    t.Set(VIDEO_FILTER_SET_BLACK_FRAME, (step % 12 == 3) ? 1 : 0, (step % 12 == 3) ? 1 : 0);
                }
                break;
            case 4:
                t.Set(VIDEO_FILTER_SET_ADAPTIVE_BITRATE, step % 12 == 4 ? 1 : 0);
                break;
            default: {
                UINT64 counter = 0;
                t.m_ctl->GetParam(VIDEO_FILTER_QUERY_CIPHER_COUNTER, &counter, nullptr);
                break;
            }
            }
            Sleep(110);
        }
        t.Set(VIDEO_FILTER_SET_BLACK_FRAME, 0, 0);
    });
    std::vector<Delivered> samples = t.RunFor(size_t(seconds * 10), seconds);
    done = true;
    agent.join();
    t.CheckRun(samples, false);
    // Every IDR request is answered by a key frame within the screening window (0.5 s) and a
    // frame's slack.
    const size_t window = size_t(t.m_rate * 0.5) + 3;
    for (size_t at : idrAt) {
        if (at + window >= samples.size()) {
            continue;
        }
        bool key = false;
        for (size_t i = at; i <= at + window && !key; ++i) {
            key = samples[i].keyFrame != 0;
        }
        EXPECT_TRUE(key) << "IDR request at sample " << at;
    }
    return samples;
}

void SteeredRun(Lifecycle& t)
{
    std::vector<Delivered> samples = SteerRun(t, 4.0);
    // With black frames the stream interleaves the black encoder's reference chain with the
    // desktop encoder's, which a decoder follows only from the next key frame: the decoded count
    // is checked on the path without them.
    if (!t.Dx11()) {
        t.SaveForDecode("steered", samples);
    }
}

// A thousand encoder restarts in one run: a library that offers only API 1.1 restarts the
// encoder at each bitrate change of the plug-in (one per GOP start with a GOP of one frame),
// with frame-rate changes on top.
void ThousandRestarts(Lifecycle& t)
{
    ScopedVariable api("VRK_STANDIN_MAX_API", "1.1");
    const std::wstring folder = AbrStandinFolder(L"full");
    HMODULE agent = LoadLibraryExW((folder + L"KavuAgent.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(agent, nullptr);
    HMODULE plugin = LoadLibraryExW((folder + L"KavuAdaptiveBitrate.dll").c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(plugin, nullptr);
    auto getState = reinterpret_cast<PFN_AbrStandin_GetState>(GetProcAddress(plugin, "AbrStandin_GetState"));
    auto reset = reinterpret_cast<PFN_AbrStandin_Reset>(GetProcAddress(plugin, "AbrStandin_Reset"));
    ASSERT_NE(getState, nullptr);
    reset();

    t.SetSize(320, 240);
    ASSERT_EQ(t.Reconnect(), S_OK);
    uint16_t gop = 1;
    ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_GOP_SIZE, &gop, nullptr), S_OK);
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_BITRATE, 4000000, 6000000), S_OK);
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_ADAPTIVE_BITRATE, 1), S_OK);
    t.SetRate(120.0);

    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    AbrStandinState state = {};
    const DWORD start = GetTickCount();
    const double rates[] = {120.0, 100.0};
    for (int i = 0; GetTickCount() - start < 45000; ++i) {
        getState(&state);
        if (state.newEncodeValueSetCalls >= 1000) {
            break;
        }
        if (i % 50 == 49) {
            double fps = rates[(i / 50) % 2];
            t.m_ctl->SetParam(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr);
        }
        Sleep(20);
    }
    const size_t before = t.m_recorder.Count();
    EXPECT_TRUE(t.WaitForSamples(before + 20));
    EXPECT_LT(t.TimedStop(), 1.0);
    getState(&state);
    EXPECT_GE(state.newEncodeValueSetCalls, 1000u);
    std::vector<Delivered> samples = t.m_recorder.Take();
    ASSERT_GT(samples.size(), 1000u);
    EXPECT_FALSE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCRYPTION_ERROR));
    EXPECT_FALSE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR));
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_GT(samples[i].length, 0) << i;
    }
    t.SaveForDecode("restarts", samples);
    FreeLibrary(plugin);
    FreeLibrary(agent);
}

// A second filter created and released while the first streams.
void SecondFilter(Lifecycle& t)
{
    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    ASSERT_TRUE(t.WaitForSamples(15));
    {
        CKVSource* kv = nullptr;
        IBaseFilter* second = Lifecycle::NewFilter(&kv);
        ASSERT_NE(second, nullptr);
        IKavuFilterInterface* ctl = nullptr;
        ASSERT_EQ(second->QueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&ctl)), S_OK);
        UINT32 visible = 0;
        ctl->GetParam(VIDEO_FILTER_QUERY_ISCURSORVISIBLE, &visible, nullptr);
        ctl->Release();
        EXPECT_EQ(second->Release(), 0u);
    }
    const size_t after = t.m_recorder.Count();
    EXPECT_TRUE(t.WaitForSamples(after + 30));
    EXPECT_LT(t.TimedStop(), 1.0);
    std::vector<Delivered> samples = t.m_recorder.Take();
    t.CheckRun(samples, false);
    t.SaveForDecode("second", samples);
    // The next run of the first filter still streams.
    t.CheckRun(t.RunFor(10), false);
}

// One run that lasts until the stream has gone quiet: at least `frames` samples, then no new one
// for `quiet` seconds (or `timeout` seconds in all), then a stop. How long the start and the
// frames take on a loaded machine does not decide what the run shows.
std::vector<Delivered> RunUntilQuiet(Lifecycle& t, size_t frames, double quiet, double timeout)
{
    t.m_recorder.Take();
    const double start = NowSeconds();
    const HRESULT run = t.m_control->Run();
    if (FAILED(run)) {
        ADD_FAILURE() << "Run failed: " << std::hex << run;
        return {};
    }
    size_t seen = 0;
    double lastNew = start;
    for (double now = start; now - start < timeout; now = NowSeconds()) {
        const size_t count = t.m_recorder.Count();
        if (count != seen) {
            seen = count;
            lastNew = now;
        } else if (count >= frames && now - lastNew > quiet) {
            break;
        }
        Sleep(10);
    }
    EXPECT_LT(t.TimedStop(), 1.0);
    return t.m_recorder.Take();
}

// Panel self-refresh engages in the second run exactly as in the first: a static desktop, PSR
// allowed, a one-second initial stream.
void PsrSecondRun(Lifecycle& t)
{
    KvGfx_SetDesktopMode(KVGFX_DESKTOP_STATIC);
    DWORD seconds = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kProductKey, L"VideoInitialStreamDurationInSeconds", REG_DWORD,
                              &seconds, sizeof(seconds)),
              ERROR_SUCCESS);
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_PSR_ALLOWED, 1), S_OK);
    size_t engagedAt[2] = {};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Until PSR has held the stream for 0.6 s (its periodic refresh comes a second after it
        // engaged), or 20 s when it never does.
        std::vector<Delivered> samples = RunUntilQuiet(t, 31, 0.6, 20.0);
        // Each run reads the initial stream's length as it starts: a change to the product key
        // from outside this test would show here, not as a PSR fault.
        DWORD read = 0;
        DWORD bytes = sizeof(read);
        EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kProductKey, L"VideoInitialStreamDurationInSeconds",
                               RRF_RT_REG_DWORD, nullptr, &read, &bytes),
                  ERROR_SUCCESS);
        EXPECT_EQ(read, seconds) << "the product key changed during the run";
        ASSERT_GE(samples.size(), 31u);
        // No slot of the pause between the runs is reported skipped: frame numbers from 0 on.
        for (size_t i = 0; i < 30; ++i) {
            EXPECT_EQ(samples[i].mediaStart, LONGLONG(i)) << i;
        }
        // The initial stream and a frame for the hold-off, then PSR: no frame for more than half
        // a second (until its periodic refresh, a second after it engaged).
        size_t gapAfter = 0;
        for (size_t i = 1; i < samples.size() && gapAfter == 0; ++i) {
            if (samples[i].arrival - samples[i - 1].arrival > 0.5) {
                gapAfter = i;
            }
        }
        if (gapAfter == 0 && NowSeconds() - samples.back().arrival > 0.5) {
            gapAfter = samples.size();
        }
        EXPECT_GE(gapAfter, 30u) << samples.size() << " samples";
        EXPECT_LE(gapAfter, 33u) << samples.size() << " samples";
        engagedAt[run] = gapAfter;
        Sleep(300);
    }
    EXPECT_EQ(engagedAt[0], engagedAt[1]);
}

// 100-ns units of a performance-counter reading.
int64_t CounterUnits(UINT64 counts)
{
    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    const UINT64 f = UINT64(frequency.QuadPart);
    return int64_t(counts / f * 10000000ull + counts % f * 10000000ull / f);
}

// A graph without a reference clock: still paced to the requested rate, stamped on its grid, and
// the stamps follow the performance counter: each within a frame of its own capture time, and the
// run's last minus its first the time that passed between their captures, within a frame.
void NoClock(Lifecycle& t)
{
    IMediaFilter* media = nullptr;
    ASSERT_EQ(t.m_graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&media)), S_OK);
    ASSERT_EQ(media->SetSyncSource(nullptr), S_OK);
    media->Release();
    std::vector<Delivered> samples = t.RunFor(20, 3.0);
    t.CheckRun(samples, false);
    ASSERT_GE(samples.size(), 2u);
    const int64_t frame = int64_t(std::ceil(10000000.0 / t.m_rate));
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(std::llabs(samples[i].start - CounterUnits(samples[i].captureTime)), frame);
    }
    const int64_t stamped = samples.back().start - samples.front().start;
    const int64_t elapsed = CounterUnits(samples.back().captureTime) - CounterUnits(samples.front().captureTime);
    EXPECT_GT(elapsed, 20000000);
    EXPECT_LE(std::llabs(stamped - elapsed), frame) << stamped << " stamped over " << elapsed;
    t.SaveForDecode("noclock", samples);
}

// The frame-skip sleep never lasts more than a second, whatever current rate the agent set: at the
// smallest rate it can set, a skipping stream delivers a frame about every second (a sleep of
// minutes at one frame skipped; at the largest count, a sleep whose milliseconds no integer holds).
void SkipSleepIsAtMostASecond(Lifecycle& t)
{
    // The smallest rate whose frame duration (in 100-ns units) still fits 32 bits.
    double smallest = 10000000.0 / 4294967295.0 * 1.0001;
    ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_CURRENT_FRAME_RATE, &smallest, nullptr), S_OK);
    for (const uint32_t skip : {1u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(skip);
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_SKIP_FRAMES, skip), S_OK);
        t.m_recorder.Take();
        ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
        Sleep(4500);
        const double stopAt = NowSeconds();
        EXPECT_LT(t.TimedStop(), 1.0);
        std::vector<Delivered> samples = t.m_recorder.Take();
        // The frame whose sleep the stop cut short may still arrive: it says nothing of the sleep.
        while (!samples.empty() && samples.back().arrival >= stopAt) {
            samples.pop_back();
        }
        EXPECT_GE(samples.size(), 3u);
        EXPECT_LE(samples.size(), 5u);
        double shortest = 1e9, longest = 0.0;
        for (size_t i = 1; i < samples.size(); ++i) {
            const double gap = samples[i].arrival - samples[i - 1].arrival;
            shortest = std::min(shortest, gap);
            longest = std::max(longest, gap);
        }
        if (samples.size() >= 2) {
            EXPECT_GE(shortest, 0.95);
            EXPECT_LE(longest, 1.5);
        }
    }
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_SKIP_FRAMES, 0), S_OK);
}

// An open-loop anchor the agent sets just under a second ahead (the most it may) keeps its phase,
// not its distance: the next frame comes within about two periods, not a second later, and the
// stream keeps its rate. Set before the run with the mode, or moved during the run.
void AnchorAheadIsBroughtBack(Lifecycle& t)
{
    const double ahead = 0.95;
    const double period = 1.0 / t.m_rate;
    for (const bool duringRun : {false, true}) {
        SCOPED_TRACE(duringRun ? "moved during the run" : "set with the mode");
        double anchor = NowSeconds() + (duringRun ? 0.0 : ahead);
        ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, reinterpret_cast<void*>(1), &anchor), S_OK);
        t.m_recorder.Take();
        const double runAt = NowSeconds();
        ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
        ASSERT_TRUE(t.WaitForSamples(10));
        double movedAt = runAt;
        if (duringRun) {
            movedAt = NowSeconds();
            anchor = movedAt + ahead;
            ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE, &anchor, nullptr), S_OK);
        }
        Sleep(1500);
        EXPECT_LT(t.TimedStop(), 1.0);
        const std::vector<Delivered> samples = t.m_recorder.Take();
        ASSERT_GE(samples.size(), 10u);
        if (!duringRun) {
            // The run's own start (the encoders' set-up) comes before its first frame.
            EXPECT_LT(samples[0].arrival - runAt, 0.6);
        }
        double longest = 0.0;
        for (size_t i = 1; i < samples.size(); ++i) {
            if (samples[i].arrival > movedAt) {
                longest = std::max(longest, samples[i].arrival - samples[i - 1].arrival);
            }
        }
        EXPECT_LE(longest, 2 * period + 0.2);
        t.CheckRate(samples);
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, 0), S_OK);
    }
}

// Each wait that only a stop could end before: a library that keeps answering "more data", a
// tiny current frame rate under frame skipping, a cinematic-sync anchor an hour away (refused where
// it is set: the stream keeps its rate).
void StopEndsEveryWait(Lifecycle& t)
{
    struct Row {
        const char* name;
        double anchorOffset;  // seconds from now of a cinematic-sync anchor, or 0
        std::function<void()> provoke;
        std::function<void()> undo;
    } rows[] = {
        {"tiny current frame rate", 0.0,
         [&t] {
             double tiny = 0.0025;  // near the smallest the agent can set
             t.m_ctl->SetParam(VIDEO_FILTER_SET_CURRENT_FRAME_RATE, &tiny, nullptr);
             t.Set(VIDEO_FILTER_SET_SKIP_FRAMES, 3);
         },
         [&t] {
             double normal = 30.0;
             t.m_ctl->SetParam(VIDEO_FILTER_SET_CURRENT_FRAME_RATE, &normal, nullptr);
             t.Set(VIDEO_FILTER_SET_SKIP_FRAMES, 0);
         }},
        {"anchor an hour ahead", 3600.0, [] {}, [&t] { t.Set(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, 0); }},
        {"anchor an hour behind", -3600.0, [] {}, [&t] { t.Set(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, 0); }},
        // Last: the frame that the library never answers ends in the black-screen mode.
        {"more data forever", 0.0, [] { SetEnvironmentVariableA("VRK_STANDIN_MORE_DATA_FRAMES", "1000000"); },
         [] { SetEnvironmentVariableA("VRK_STANDIN_MORE_DATA_FRAMES", nullptr); }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.provoke();
        if (row.anchorOffset != 0.0) {
            double anchor = NowSeconds() + row.anchorOffset;
            t.m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, reinterpret_cast<void*>(1), &anchor);
        }
        t.m_recorder.Take();
        const double start = NowSeconds();
        ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
        Sleep(800);
        if (row.anchorOffset != 0.0) {
            // An anchor moved as far during the run changes the rate no more.
            double anchor = NowSeconds() + row.anchorOffset;
            t.m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE, &anchor, nullptr);
            Sleep(700);
        }
        EXPECT_LT(t.TimedStop(), 1.0);
        const double span = NowSeconds() - start;
        std::vector<Delivered> samples = t.m_recorder.Take();
        EXPECT_LE(double(samples.size()), span * t.m_rate + 3.0);
        if (row.anchorOffset != 0.0) {
            EXPECT_GE(double(samples.size()), span * t.m_rate * 0.5 - 3.0);
        }
        row.undo();
    }
    // A library that kept answering "more data" ends in the black-screen mode with the restart
    // event, after which the agent replaces the filter.
    EXPECT_TRUE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR));
}

// A stream that cannot start ends the run with a failure and the restart event, never a hang;
// the same filter streams once the cause is gone.
void StartFailures(Lifecycle& t)
{
    struct Row {
        const char* name;
        const char* variable;  // a stand-in library setting, or null
        uint32_t codec;        // the codec, profile and level that reach the run
        uint16_t profile;
    } rows[] = {
        {"library refuses to open", "VRK_STANDIN_INIT_STATUS", MAKEFOURCC('A', 'V', 'C', ' '), 100},
        {"encoder refuses to initialise", "VRK_STANDIN_ENCODE_INIT_STATUS", MAKEFOURCC('A', 'V', 'C', ' '), 100},
        {"unsupported codec", nullptr, MAKEFOURCC('H', 'E', 'V', 'C'), 100},
        {"unsupported profile", nullptr, MAKEFOURCC('A', 'V', 'C', ' '), 55},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.variable != nullptr) {
            SetEnvironmentVariableA(row.variable, "-3");
        }
        t.m_pin->m_settings.m_codecFourCC = row.codec;
        t.m_pin->m_settings.m_codecProfile = row.profile;
        t.m_events.Clear();
        const double start = NowSeconds();
        const HRESULT hr = t.m_control->Run();
        EXPECT_LT(NowSeconds() - start, 5.0);
        OAFilterState state = State_Running;
        t.m_control->GetState(1000, &state);
        EXPECT_TRUE(FAILED(hr) || state != State_Running) << std::hex << hr;
        EXPECT_TRUE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR));
        EXPECT_LT(t.TimedStop(), 1.0);
        if (row.variable != nullptr) {
            SetEnvironmentVariableA(row.variable, nullptr);
        }
        t.m_pin->m_settings.m_codecFourCC = MAKEFOURCC('A', 'V', 'C', ' ');
        t.m_pin->m_settings.m_codecProfile = 100;
        t.CheckRun(t.RunFor(8), false);
    }
}

const Scenario kScenarios[] = {
    {"RunStopCycles", 11, RunStopCycles},       {"RunStopCycles", 9, RunStopCycles},
    {"SteeredRun", 11, SteeredRun},             {"SteeredRun", 9, SteeredRun},
    {"ThousandRestarts", 11, ThousandRestarts}, {"SecondFilter", 11, SecondFilter},
    {"SecondFilter", 9, SecondFilter},          {"PsrSecondRun", 11, PsrSecondRun},
    {"PsrSecondRun", 9, PsrSecondRun},          {"NoClock", 11, NoClock},
    {"NoClock", 9, NoClock},                    {"SkipSleepIsAtMostASecond", 11, SkipSleepIsAtMostASecond},
    {"AnchorAheadIsBroughtBack", 11, AnchorAheadIsBroughtBack}, {"StopEndsEveryWait", 11, StopEndsEveryWait},
    {"StopEndsEveryWait", 9, StopEndsEveryWait}, {"StartFailures", 11, StartFailures},
    {"StartFailures", 9, StartFailures},
};

TEST_P(Lifecycle, Scenario)
{
    GetParam().body(*this);
}

// The long soak, run only by bench/soak/run.sh (never by ctest): steered runs with the frame
// rate changed between them for KV_SOAK_SECONDS (default an hour; KV_SOAK_RUN_SECONDS sets each
// run's length, default 10), a resource line a minute (KV_SOAK_EVERY_RUN=1: after every run), and
// at the end two checks: the total against the second minute (handles, private bytes), and the
// last half of the run, where a steady leak shows as a slope however short the run: private bytes
// and the bytes in use in the process's heaps flat from the half-way minute to the end. The heaps'
// bytes in use show a leak of blocks long before the heaps commit new pages.
using LifecycleSoak = Lifecycle;

struct SoakSample {
    int minute = 0;
    Resources resources;
    HeapCensus heaps;
};

SoakSample TakeSoakSample(int minute)
{
    SoakSample s;
    s.minute = minute;
    s.resources = MeasureProcessResources();
    s.heaps = TakeHeapCensus();
    return s;
}

void PrintSoakLine(const SoakSample& s, int runs, size_t frames)
{
    std::printf("soak: minute %d runs %d frames %zu handles %lu private_kb %lu heap_kb %llu heap_blocks %llu\n",
                s.minute, runs, frames, static_cast<unsigned long>(s.resources.handles),
                static_cast<unsigned long>(s.resources.privateBytes / 1024),
                static_cast<unsigned long long>(s.heaps.busyBytes / 1024),
                static_cast<unsigned long long>(s.heaps.busyBlocks));
    std::fflush(stdout);
}

long long KbDelta(uint64_t from, uint64_t to)
{
    return (static_cast<long long>(to) - static_cast<long long>(from)) / 1024;
}

void SoakSteeredRuns(Lifecycle& t)
{
    const char* text = getenv("KV_SOAK_SECONDS");
    const double total = text != nullptr ? atof(text) : 3600.0;
    const char* runText = getenv("KV_SOAK_RUN_SECONDS");
    const double runSeconds = runText != nullptr && atof(runText) > 0.0 ? atof(runText) : 10.0;
    const bool everyRun = getenv("KV_SOAK_EVERY_RUN") != nullptr;
    const double rates[] = {30.0, 60.0, 24.0};
    const double start = NowSeconds();
    std::vector<SoakSample> minutes;  // one a minute, from minute 1
    int minute = 0;
    int runs = 0;
    size_t frames = 0;
    for (; NowSeconds() - start < total && !::testing::Test::HasFailure(); ++runs) {
        t.SetRate(rates[runs % 3]);
        frames += SteerRun(t, runSeconds).size();
        const int now = int((NowSeconds() - start) / 60.0);
        if (now > minute) {
            minute = now;
            minutes.push_back(TakeSoakSample(minute));
            PrintSoakLine(minutes.back(), runs + 1, frames);
        } else if (everyRun) {
            PrintSoakLine(TakeSoakSample(now), runs + 1, frames);
        }
    }
    if (minute < 3 || ::testing::Test::HasFailure()) {
        return;
    }
    const SoakSample end = TakeSoakSample(minute);
    // The first sample at or after minute 2, and the first at or after the run's half-way minute.
    auto firstFrom = [&](int from) -> const SoakSample& {
        for (const SoakSample& s : minutes) {
            if (s.minute >= from) {
                return s;
            }
        }
        return minutes.back();
    };
    const SoakSample& second = firstFrom(2);
    const SoakSample& half = firstFrom((minute + 1) / 2);
    std::printf("soak: end minute %d: since minute %d handles %+lld private_kb %+lld; last half since minute %d "
                "private_kb %+lld heap_kb %+lld heap_blocks %+lld\n",
                minute, second.minute,
                static_cast<long long>(end.resources.handles) - static_cast<long long>(second.resources.handles),
                KbDelta(second.resources.privateBytes, end.resources.privateBytes), half.minute,
                KbDelta(half.resources.privateBytes, end.resources.privateBytes),
                KbDelta(half.heaps.busyBytes, end.heaps.busyBytes),
                static_cast<long long>(end.heaps.busyBlocks) - static_cast<long long>(half.heaps.busyBlocks));
    std::fflush(stdout);
    EXPECT_LE(end.resources.handles, second.resources.handles + 4) << "handles since minute 2";
    EXPECT_LE(end.resources.privateBytes, second.resources.privateBytes + 8u * 1024u * 1024u)
        << "private bytes since minute 2";
    if (minute >= 4) {
        // A steady slope: over the last half nothing may grow beyond noise, whatever the total.
        EXPECT_LE(end.resources.privateBytes, half.resources.privateBytes + 1024u * 1024u)
            << "private bytes over the last half, from minute " << half.minute;
        EXPECT_LE(end.heaps.busyBytes, half.heaps.busyBytes + 256u * 1024u)
            << "heap bytes in use over the last half, from minute " << half.minute;
    }
}

TEST_P(LifecycleSoak, DISABLED_SteeredRuns)
{
    GetParam().body(*this);
}

INSTANTIATE_TEST_SUITE_P(Agent, LifecycleSoak,
                         ::testing::Values(Scenario{"Soak", 11, SoakSteeredRuns}, Scenario{"Soak", 9, SoakSteeredRuns}),
AgentScenarioName);

INSTANTIATE_TEST_SUITE_P(Agent, Lifecycle, ::testing::ValuesIn(kScenarios),
AgentScenarioName);

}  // namespace
