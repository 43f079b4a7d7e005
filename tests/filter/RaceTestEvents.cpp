// Race scenarios of the filter's events and of its process-wide composition: an agent's sink that
// calls back into the graph from inside the events of a start (asks its state, stops it, stops and
// runs it again), a sink that waits for another of its threads' calls into the filter from inside
// every event, and two filters that connect at the same moment on two threads.
#include "RaceFixture.h"

#include "KavuFilterInterface.h"
#include "standins/gfx/GfxControl.h"

#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <atomic>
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

// IMediaControl::Run from a thread of its own, as ReturnsWithin runs it; *thread: that thread.
HRESULT RunGraph(kvtest::AgentGraph& t, const char* what, DWORD* thread)
{
    HRESULT hr = E_PENDING;
    ReturnsWithin(15000, what, [&] {
        *thread = GetCurrentThreadId();
        hr = t.m_control->Run();
    });
    return hr;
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
            DWORD runThread = 0;
            const HRESULT hr = RunGraph(t, "IMediaControl::Run with a failing start", &runThread);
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
        DWORD runThread = 0;
        const HRESULT hr = RunGraph(t, "IMediaControl::Run with a start event", &runThread);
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

// What a sink does from inside the encryption event of a successful start: through the graph as an
// agent does, or through the filter's own IBaseFilter.
enum class StartEventAction { Stop, StopThenRun, FilterStopThenRun };

// A sink that acts on the graph once, from inside the first encryption event it sees, and keeps
// what it found there: the thread, the samples delivered before, the filter's own state.
class ActingSink : public IKavuFilterEventSink {
public:
    ActingSink(kvtest::AgentGraph& t, StartEventAction action) : m_t(t), m_action(action) {}

    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        if (event != VIDEO_FILTER_STREAM_EVENT || value != VIDEO_FILTER_STREAM_ENCRYPTED || acted) {
            return S_OK;
        }
        acted = true;
        thread = GetCurrentThreadId();
        samplesBefore = m_t.m_recorder.Count();
        stateResult = m_t.m_source->GetState(0, &filterState);
        if (m_action == StartEventAction::FilterStopThenRun) {
            stopResult = m_t.m_source->Stop();
            runResult = m_t.m_source->Run(0);
        } else {
            stopResult = m_t.m_control->Stop();
            if (m_action == StartEventAction::StopThenRun) {
                runResult = m_t.m_control->Run();
            }
        }
        return S_OK;
    }

    bool acted = false;
    DWORD thread = 0;
    size_t samplesBefore = 0;
    HRESULT stateResult = E_PENDING;
    FILTER_STATE filterState = State_Running;
    HRESULT stopResult = E_PENDING;
    HRESULT runResult = E_PENDING;

private:
    kvtest::AgentGraph& m_t;
    StartEventAction m_action;
};

// A clear run, then a start on a protected surface, whose encryption event the sink acts on. The
// event comes on the thread that ran the graph, before the first sample, once the filter has
// paused; when Run has returned, what the graph and the filter report and what arrives agree:
// running at the rate with decodable frames from a key frame on, or stopped with nothing coming.
void SinkActsInStartEvent(kvtest::AgentGraph& t, StartEventAction action)
{
    t.CheckRun(t.RunFor(8), false);
    ActingSink sink(t, action);
    t.m_kv->SetEventSink(&sink);
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
    t.m_recorder.Take();
    DWORD runThread = 0;
    const HRESULT hr = RunGraph(t, "IMediaControl::Run with a sink acting in its start event", &runThread);
    EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    ASSERT_TRUE(sink.acted);
    EXPECT_EQ(sink.thread, runThread);
    EXPECT_EQ(sink.samplesBefore, 0u);
    EXPECT_EQ(sink.stateResult, S_OK);
    EXPECT_EQ(sink.filterState, State_Paused);
    EXPECT_TRUE(SUCCEEDED(sink.stopResult)) << std::hex << sink.stopResult;
    const bool ranAgain = action != StartEventAction::Stop;
    if (ranAgain) {
        EXPECT_TRUE(SUCCEEDED(sink.runResult)) << std::hex << sink.runResult;
    }

    OAFilterState graphState = State_Paused;
    FILTER_STATE filterState = State_Paused;
    EXPECT_EQ(t.m_control->GetState(1000, &graphState), S_OK);
    EXPECT_EQ(t.m_source->GetState(0, &filterState), S_OK);
    EXPECT_EQ(graphState, OAFilterState(filterState));
    if (ranAgain) {
        EXPECT_EQ(filterState, State_Running);
    }
    if (filterState == State_Running) {
        const bool came = t.WaitForSamples(30);
        EXPECT_LT(t.TimedStop(), 1.0);
        EXPECT_TRUE(came) << "samples " << t.m_recorder.Count();
        const std::vector<kvtest::Delivered> samples = t.m_recorder.Take();
        t.CheckRun(samples, true);
        t.SaveForDecode(ranAgain ? "restarted_in_event" : "stopped_in_event", samples);
    } else {
        EXPECT_EQ(filterState, State_Stopped);
        Sleep(1000);
        EXPECT_EQ(t.m_recorder.Count(), 0u);
    }
    t.m_kv->SetEventSink(&t.m_events);
    KvGfx_ClearFault(KVGFX_FAULT_PROTECTED_BYTE);
}

void SinkStopsInStartEvent(kvtest::AgentGraph& t)
{
    SinkActsInStartEvent(t, StartEventAction::Stop);
}

void SinkStopsAndRunsInStartEvent(kvtest::AgentGraph& t)
{
    SinkActsInStartEvent(t, StartEventAction::StopThenRun);
}

void SinkStopsAndRunsFilterInStartEvent(kvtest::AgentGraph& t)
{
    SinkActsInStartEvent(t, StartEventAction::FilterStopThenRun);
}

// A sink that, for every event, hands two calls into the filter to another of its threads and
// waits for both: the filter's state (IBaseFilter::GetState) and a query of its control
// interface. Each event is kept with the thread it came on and whether the answers came while the
// sink waited (a generous bound: the calls do no waiting of their own).
class HandingSink : public IKavuFilterEventSink {
public:
    struct Seen {
        UINT32 event;
        UINT32 value;
        DWORD thread;
        bool answered;
    };

    HandingSink(IBaseFilter* filter, IKavuFilterInterface* ctl)
        : m_filter(filter), m_ctl(ctl), m_worker([this] { Serve(); })
    {
    }
    ~HandingSink()
    {
        m_quit = true;
        m_request.Open();
        m_worker.join();
    }

    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        m_answered.Reset();
        m_request.Open();
        const bool answered = m_answered.Wait(10000);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back({event, value, GetCurrentThreadId(), answered});
        return S_OK;
    }

    std::vector<Seen> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    size_t CountOf(UINT32 value)
    {
        size_t n = 0;
        for (const Seen& s : Events()) {
            n += s.value == value ? 1 : 0;
        }
        return n;
    }

private:
    void Serve()
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (;;) {
            m_request.Wait(INFINITE);
            m_request.Reset();
            if (m_quit) {
                break;
            }
            FILTER_STATE state = State_Stopped;
            m_filter->GetState(0, &state);
            UINT32 visible = 0;
            m_ctl->GetParam(VIDEO_FILTER_QUERY_ISCURSORVISIBLE, &visible, nullptr);
            m_answered.Open();
        }
        CoUninitialize();
    }

    IBaseFilter* m_filter;
    IKavuFilterInterface* m_ctl;
    kvtest::Gate m_request;
    kvtest::Gate m_answered;
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::thread m_worker;
};

// The handing sink while the graph connects (at a new size, so the set-up is redone and reports
// the encryption state), runs clear, runs on a protected surface (the start's event), waits for
// the agent's restart while running (the streaming thread's restart requests), stops, fails to
// start (the start-failure event) and connects again at the first size. Every event gets both
// answers while its sink waits.
void EveryEventAnsweredFromAnotherThread(kvtest::AgentGraph& t)
{
    HandingSink sink(t.m_source, t.m_ctl);
    t.m_kv->SetEventSink(&sink);
    const uint32_t width = t.m_width;
    const uint32_t height = t.m_height;
    const auto graphCall = [](const char* what, const std::function<HRESULT()>& call) {
        HRESULT hr = E_PENDING;
        ReturnsWithin(30000, what, [&] { hr = call(); });
        return hr;
    };

    t.SetSize(800, 600);
    EXPECT_EQ(graphCall("reconnecting", [&] { return t.Reconnect(); }), S_OK);
    EXPECT_EQ(sink.CountOf(VIDEO_FILTER_STREAM_CLEAR), 1u);

    EXPECT_TRUE(SUCCEEDED(graphCall("IMediaControl::Run", [&] { return t.m_control->Run(); })));
    EXPECT_TRUE(t.WaitForSamples(8));
    EXPECT_TRUE(SUCCEEDED(graphCall("IMediaControl::Stop", [&] { return t.m_control->Stop(); })));

    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
    t.m_recorder.Take();
    EXPECT_TRUE(SUCCEEDED(graphCall("IMediaControl::Run", [&] { return t.m_control->Run(); })));
    EXPECT_EQ(sink.CountOf(VIDEO_FILTER_STREAM_ENCRYPTED), 1u);
    EXPECT_TRUE(t.WaitForSamples(8));
    EXPECT_EQ(t.Set(VIDEO_FILTER_WAIT_FOR_RESTART), S_OK);
    const DWORD start = GetTickCount();
    while (sink.CountOf(VIDEO_FILTER_RESTART_REQUEST) < 2 && GetTickCount() - start < 15000) {
        Sleep(10);
    }
    EXPECT_GE(sink.CountOf(VIDEO_FILTER_RESTART_REQUEST), 2u);
    EXPECT_TRUE(SUCCEEDED(graphCall("IMediaControl::Stop", [&] { return t.m_control->Stop(); })));
    KvGfx_ClearFault(KVGFX_FAULT_PROTECTED_BYTE);

    {
        ScopedVariable refuse("VRK_STANDIN_INIT_STATUS", "-3");
        EXPECT_TRUE(FAILED(graphCall("IMediaControl::Run with a failing start", [&] { return t.m_control->Run(); })));
        // The graph leaves the grabber paused after a failed Run.
        graphplumbing::StopGraphAndItsFilters(t.m_control, t.m_graph);
    }
    EXPECT_EQ(sink.CountOf(VIDEO_FILTER_ENCODE_ERROR), 1u);

    t.SetSize(width, height);
    EXPECT_EQ(graphCall("reconnecting", [&] { return t.Reconnect(); }), S_OK);
    t.m_kv->SetEventSink(&t.m_events);

    // The clear state came with both connections and with the start that failed.
    const std::vector<HandingSink::Seen> seen = sink.Events();
    EXPECT_EQ(sink.CountOf(VIDEO_FILTER_STREAM_CLEAR), 3u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].answered) << "event " << i << ": " << seen[i].event << "/" << seen[i].value
                                      << " on thread " << seen[i].thread;
    }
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
    {"SinkStopsInStartEvent", 11, SinkStopsInStartEvent},
    {"SinkStopsInStartEvent", 9, SinkStopsInStartEvent},
    {"SinkStopsAndRunsInStartEvent", 11, SinkStopsAndRunsInStartEvent},
    {"SinkStopsAndRunsInStartEvent", 9, SinkStopsAndRunsInStartEvent},
    {"SinkStopsAndRunsFilterInStartEvent", 11, SinkStopsAndRunsFilterInStartEvent},
    {"SinkStopsAndRunsFilterInStartEvent", 9, SinkStopsAndRunsFilterInStartEvent},
    {"EveryEventAnsweredFromAnotherThread", 11, EveryEventAnsweredFromAnotherThread},
    {"EveryEventAnsweredFromAnotherThread", 9, EveryEventAnsweredFromAnotherThread},
};

INSTANTIATE_TEST_SUITE_P(Events, Race, ::testing::ValuesIn(kRows), kvtest::AgentScenarioName);

}  // namespace
