// Race scenarios of the filter's events and of its process-wide composition: an agent's sink that
// calls back into the graph from inside the events of a start, and two filters that connect at
// the same moment on two threads.
#include "RaceFixture.h"

#include "KavuFilterInterface.h"
#include "standins/gfx/GfxControl.h"

#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using kvtest::AgentScenario;
using kvtest::Race;
using kvtest::ScopedVariable;

// The driver function that reads the compose counters: every set-up of composition calls it
// once, on both Direct3D paths, and nothing else does.
const uint32_t kReadComposeCounters = 0x102;

// Runs `call` on a thread of its own and waits up to `ms` for it. A call that never returns holds
// the graph's locks for good, so nothing after it could run: the process reports the hang and
// ends with a failure.
void ReturnsWithin(DWORD ms, const char* what, const std::function<void()>& call)
{
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&call, done] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        call();
        CoUninitialize();
        SetEvent(done);
    });
    if (WaitForSingleObject(done, ms) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "FAILED: %s did not return within %lu ms (deadlock)\n", what,
                     static_cast<unsigned long>(ms));
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    worker.join();
    CloseHandle(done);
}

// An agent's sink that calls back into the graph as an agent does: from inside every stream
// event it asks the graph for its state, and from inside the start-failure event it also stops
// the graph. It records each event with the thread it came on and the samples delivered before it.
class GraphCallingSink : public IKavuFilterEventSink {
public:
    struct Seen {
        UINT32 event;
        UINT32 value;
        DWORD thread;
        size_t samplesBefore;
        HRESULT stateResult;
        HRESULT stopResult;
    };

    GraphCallingSink(IMediaControl* control, kvtest::Recorder* recorder) : m_control(control), m_recorder(recorder) {}

    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        Seen seen = {event, value, GetCurrentThreadId(), m_recorder->Count(), S_FALSE, S_FALSE};
        if (event == VIDEO_FILTER_STREAM_EVENT) {
            OAFilterState state = State_Stopped;
            seen.stateResult = m_control->GetState(100, &state);
            if (value == VIDEO_FILTER_ENCODE_ERROR) {
                seen.stopResult = m_control->Stop();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(seen);
        return S_OK;
    }

    std::vector<Seen> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Seen> out;
        out.swap(m_seen);
        return out;
    }

private:
    IMediaControl* m_control;
    kvtest::Recorder* m_recorder;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// A stream that cannot start (the library refuses to open): the sink stops the graph from
// inside the start-failure event. Run returns with the failure, the event came on the thread
// that ran the graph, and the filter streams once the cause is gone.
void StartFailureSinkStopsGraph(kvtest::AgentGraph& t)
{
    GraphCallingSink sink(t.m_control, &t.m_recorder);
    t.m_kv->SetEventSink(&sink);
    {
        ScopedVariable refuse("VRK_STANDIN_INIT_STATUS", "-3");
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            HRESULT hr = S_OK;
            DWORD runThread = 0;
            ReturnsWithin(15000, "IMediaControl::Run with a failing start", [&] {
                runThread = GetCurrentThreadId();
                hr = t.m_control->Run();
            });
            OAFilterState state = State_Running;
            t.m_control->GetState(1000, &state);
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
            EXPECT_NE(state, State_Running);
            const std::vector<GraphCallingSink::Seen> seen = sink.Take();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].event, UINT32(VIDEO_FILTER_STREAM_EVENT));
            EXPECT_EQ(seen[0].value, UINT32(VIDEO_FILTER_ENCODE_ERROR));
            EXPECT_EQ(seen[0].thread, runThread);
            EXPECT_TRUE(SUCCEEDED(seen[0].stateResult)) << std::hex << seen[0].stateResult;
            EXPECT_TRUE(SUCCEEDED(seen[0].stopResult)) << std::hex << seen[0].stopResult;
            EXPECT_LT(t.TimedStop(), 1.0);
        }
    }
    t.CheckRun(t.RunFor(8), false);
    EXPECT_TRUE(sink.Take().empty());
    t.m_kv->SetEventSink(&t.m_events);
}

// The encryption state a run starts with reaches the agent as before (the values, at most one
// event per start, before the run's first sample), now on the thread that ran the graph, where
// the sink's question to the graph returns: the first run uses the state its connection reported,
// then a protected surface, a clear one, and a clear one on the other Direct3D path (a new
// composition always reports its state).
void StartEventsOnGraphThread(kvtest::AgentGraph& t)
{
    GraphCallingSink sink(t.m_control, &t.m_recorder);
    t.m_kv->SetEventSink(&sink);
    const struct Row {
        const char* name;
        bool protectedSurface;
        bool otherPath;
        UINT32 expected;  // the value of the start's event, or 0 for none
    } rows[] = {
        {"first run after the connection", false, false, 0},
        {"protected surface", true, false, VIDEO_FILTER_STREAM_ENCRYPTED},
        {"clear again", false, false, VIDEO_FILTER_STREAM_CLEAR},
        {"other Direct3D path", false, true, VIDEO_FILTER_STREAM_CLEAR},
    };
    uint32_t dx = t.GetParam().dxVersion;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.protectedSurface) {
            KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
        } else {
            KvGfx_ClearFault(KVGFX_FAULT_PROTECTED_BYTE);
        }
        if (row.otherPath) {
            dx = dx == 11 ? 9 : 11;
            ASSERT_EQ(t.Set(VIDEO_FILTER_SET_DX_VERSION, dx), S_OK);
        }
        t.m_recorder.Take();
        HRESULT hr = E_FAIL;
        DWORD runThread = 0;
        ReturnsWithin(15000, "IMediaControl::Run with a start event", [&] {
            runThread = GetCurrentThreadId();
            hr = t.m_control->Run();
        });
        ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        ASSERT_TRUE(t.WaitForSamples(8));
        EXPECT_LT(t.TimedStop(), 1.0);
        t.CheckRun(t.m_recorder.Take(), row.protectedSurface);
        const std::vector<GraphCallingSink::Seen> seen = sink.Take();
        if (row.expected == 0) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].event, UINT32(VIDEO_FILTER_STREAM_EVENT));
        EXPECT_EQ(seen[0].value, row.expected);
        EXPECT_EQ(seen[0].thread, runThread);
        EXPECT_EQ(seen[0].samplesBefore, 0u);
        EXPECT_TRUE(SUCCEEDED(seen[0].stateResult)) << std::hex << seen[0].stateResult;
    }
    t.m_kv->SetEventSink(&t.m_events);
}

// One filter of its own in a graph of its own, as a second agent session makes it.
struct OwnGraph {
    CKVSource* kv = nullptr;
    IBaseFilter* filter = nullptr;
    kvtest::GrabberGraph graph;
    kvtest::Recorder recorder;
    HRESULT connected = E_PENDING;

    void Make(kvtest::AgentGraph& t)
    {
        filter = kvtest::AgentGraph::NewFilter(&kv);
        ASSERT_NE(filter, nullptr);
        IKavuFilterInterface* ctl = nullptr;
        ASSERT_EQ(filter->QueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&ctl)), S_OK);
        double fps = t.m_rate;
        EXPECT_EQ(ctl->SetParam(VIDEO_FILTER_SET_DX_VERSION, reinterpret_cast<void*>(uintptr_t(t.GetParam().dxVersion)),
                                nullptr),
                  S_OK);
        EXPECT_EQ(ctl->SetParam(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr), S_OK);
        // The first filter alive loads the process-wide configuration afresh: the size again.
        EXPECT_EQ(ctl->SetParam(VIDEO_FILTER_SET_RESOLUTION, reinterpret_cast<void*>(uintptr_t(t.m_width)),
                                reinterpret_cast<void*>(uintptr_t(t.m_height))),
                  S_OK);
        ctl->Release();
        ASSERT_EQ(graph.Build(filter, &recorder), S_OK);
    }
    void Release()
    {
        graph.Close();
        if (filter != nullptr) {
            EXPECT_EQ(filter->Release(), 0u);
            filter = nullptr;
        }
    }
};

// Two filters in two graphs connect at the same moment from two threads: the first is held
// inside its set-up of composition while the second connects. Exactly one composes, the other is
// refused, and the first streams to the end, also after the refused one is gone.
void TwoFiltersConnectAtOnce(kvtest::AgentGraph& t)
{
    // The fixture's filter gives composition back: neither of the two starts as its owner.
    t.m_g.Close();
    t.m_kv->SetEventSink(nullptr);
    t.m_ctl->Release();
    t.m_ctl = nullptr;
    EXPECT_EQ(t.m_source->Release(), 0u);
    t.m_source = nullptr;
    t.m_kv = nullptr;
    t.m_pin = nullptr;

    OwnGraph first;
    OwnGraph second;
    first.Make(t);
    second.Make(t);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }

    const int64_t setUpsBefore = KvGfx_GetFunctionCalls(kReadComposeCounters);
    KvGfx_HoldFunction(kReadComposeCounters, 10000);
    std::thread firstThread([&first] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        first.connected = first.graph.Connect(first.filter);
        CoUninitialize();
    });
    const bool held = KvGfx_WaitHeld(10000) != 0;
    EXPECT_TRUE(held);
    // The second connects while the first is inside its set-up; it may wait for that set-up,
    // which ends once the hold is released (after the second's connection returned, or after a
    // time in which it would have returned had it not waited).
    HANDLE secondDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread secondThread([&second, secondDone] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        second.connected = second.graph.Connect(second.filter);
        CoUninitialize();
        SetEvent(secondDone);
    });
    WaitForSingleObject(secondDone, 1500);
    KvGfx_ReleaseHold();
    firstThread.join();
    secondThread.join();
    CloseHandle(secondDone);

    EXPECT_EQ(first.connected, S_OK);
    EXPECT_TRUE(FAILED(second.connected)) << std::hex << second.connected;
    EXPECT_EQ(KvGfx_GetFunctionCalls(kReadComposeCounters), setUpsBefore + 1);

    // The refused filter goes; what the first composes with stays.
    second.Release();
    first.recorder.Take();
    ASSERT_TRUE(SUCCEEDED(first.graph.control->Run()));
    const DWORD start = GetTickCount();
    while (first.recorder.Count() < 30 && GetTickCount() - start < 20000) {
        Sleep(5);
    }
    const double stopStart = kvtest::NowSeconds();
    EXPECT_TRUE(SUCCEEDED(first.graph.control->Stop()));
    EXPECT_LT(kvtest::NowSeconds() - stopStart, 1.0);
    const std::vector<kvtest::Delivered> samples = first.recorder.Take();
    EXPECT_GE(samples.size(), 30u);
    t.CheckRun(samples, false);
    first.Release();
}

const AgentScenario kRows[] = {
    {"StartFailureSinkStopsGraph", 11, StartFailureSinkStopsGraph},
    {"StartFailureSinkStopsGraph", 9, StartFailureSinkStopsGraph},
    {"StartEventsOnGraphThread", 11, StartEventsOnGraphThread},
    {"StartEventsOnGraphThread", 9, StartEventsOnGraphThread},
    {"TwoFiltersConnectAtOnce", 11, TwoFiltersConnectAtOnce},
    {"TwoFiltersConnectAtOnce", 9, TwoFiltersConnectAtOnce},
};

INSTANTIATE_TEST_SUITE_P(Events, Race, ::testing::ValuesIn(kRows), kvtest::AgentScenarioName);

}  // namespace
