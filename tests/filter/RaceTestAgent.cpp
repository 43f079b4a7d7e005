// The agent's own pieces against the filter's threads: its notification callback and its event
// sink unregistered while a call to them runs (then it frees their context) or from inside such a
// call, and its log pipe reader stopping while the graph stops.
#include "RaceFixture.h"

#include "core/Log.h"
#include "stats/Notify.h"
#include "support/LogPipeServer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {
namespace {

// The agent's log pipe, served from before this process logs its first record (logging that finds
// no pipe at its first record stays off for good).
LogPipeServer& AgentLog()
{
    static LogPipeServer* server = new LogPipeServer();
    return *server;
}
[[maybe_unused]] const bool kAgentLogServed = (AgentLog(), true);

// The time each call of the agent's code was entered and left, in counter seconds.
struct CallSpan {
    double enter = 0.0;
    double leave = 0.0;
};

// What the agent registers for one cycle: a notification context or an event sink, which the agent
// frees as soon as its unregistration returned. Every call records its span; the cycle's first call
// waits until the agent thread is about to unregister and then takes 15 ms, so the unregistration
// starts while that call runs. With `unregisterInside` the first call unregisters from inside.
class Probe : public IKavuFilterEventSink {
public:
    explicit Probe(IKavuFilterInterface* ctl, bool unregisterInside = false)
        : m_ctl(ctl), m_unregisterInside(unregisterInside)
    {
    }

    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32, UINT32) override
    {
        Called([this] { m_ctl->SetEventSink(nullptr); });
        return S_OK;
    }
    static void Notified(void* context, const NotifyRecord*)
    {
        Probe* self = static_cast<Probe*>(context);
        self->Called([self] { self->m_ctl->SetParam(VIDEO_FILTER_SET_CHUNK_CALLBACK, nullptr, nullptr); });
    }

    // The agent thread: waits for the first call and lets it go on.
    bool WaitEntered() { return m_entered.Wait(); }
    void LetGo() { m_unregistering.Open(); }
    // Whether the first call was still running at `when` (0 while it runs).
    bool FirstCallRanAt(double when) const { return m_firstLeave.load() == 0.0 || m_firstLeave.load() > when; }
    // From inside the first call: whether its unregistration returned, and when.
    bool WaitUnregisteredInside() { return m_unregisteredInside.Wait(); }
    double UnregisteredInsideAt() const { return m_unregisteredInsideAt; }

    // Checks every call against the moment an unregistration from another thread returned: none
    // was still running then or started later. `label` names the cycle.
    void CheckEndedBy(double returned, const std::string& label)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_FALSE(m_spans.empty()) << label;
        for (const CallSpan& span : m_spans) {
            EXPECT_LE(span.leave, returned) << label << ": a call ran " << (span.leave - returned) * 1000.0
                                            << " ms past the unregistration's return";
        }
    }
    // Checks that the call which unregistered from inside was the last one.
    void CheckOnlyCallUnregisteredInside(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_spans.size(), 1u) << label;
        for (const CallSpan& span : m_spans) {
            EXPECT_LE(span.enter, m_unregisteredInsideAt) << label << ": a call after the unregistration";
        }
    }

private:
    template <typename Unregister>
    void Called(Unregister unregister)
    {
        CallSpan span;
        span.enter = NowSeconds();
        const bool first = m_calls++ == 0;
        if (first) {
            m_entered.Open();
            m_unregistering.Wait();
        }
        Sleep(15);
        if (first && m_unregisterInside) {
            unregister();
            m_unregisteredInsideAt = NowSeconds();
            m_unregisteredInside.Open();
        }
        span.leave = NowSeconds();
        if (first) {
            m_firstLeave = span.leave;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spans.push_back(span);
    }

    IKavuFilterInterface* const m_ctl;
    const bool m_unregisterInside;
    Gate m_entered;
    Gate m_unregistering;
    Gate m_unregisteredInside;
    double m_unregisteredInsideAt = 0.0;
    std::atomic<double> m_firstLeave{0.0};
    std::atomic<int> m_calls{0};
    std::mutex m_mutex;
    std::vector<CallSpan> m_spans;  // guarded by m_mutex; a span is kept when its call ends
};

// A notification callback and a sink that do nothing: the replacements of a probe.
void QuietCallback(void*, const NotifyRecord*) {}
class QuietSink : public IKavuFilterEventSink {
public:
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32, UINT32) override { return S_OK; }
};
QuietSink g_quietSink;

// Downstream that takes 100 ms with each sample, for the Direct3D 9 path, whose frames post no
// notifications of their own: after every late frame the pacing reports the frames it skipped.
// Lives for the process, so that no late sample can reach a gone object.
class SlowDownstream : public graphplumbing::StackGrabberCallback {
public:
    STDMETHODIMP SampleCB(double time, IMediaSample* sample) override
    {
        Sleep(100);
        Recorder* recorder = m_recorder;
        return recorder != nullptr ? recorder->SampleCB(time, sample) : S_OK;
    }
    std::atomic<Recorder*> m_recorder{nullptr};
};
SlowDownstream g_slowDownstream;

// Ends what a scenario set going, also when it fails half-way: the graph stopped, the callback and
// the sink unregistered, the recorder downstream again; made before and so ended before the probes.
class Cleanup {
public:
    explicit Cleanup(AgentGraph& t) : m_t(t) {}
    ~Cleanup()
    {
        m_t.m_control->Stop();
        m_t.m_ctl->SetParam(VIDEO_FILTER_SET_CHUNK_CALLBACK, nullptr, nullptr);
        m_t.m_ctl->SetEventSink(&m_t.m_events);
        m_t.m_g.grabber->SetCallback(&m_t.m_recorder, 0);
        g_slowDownstream.m_recorder = nullptr;
    }

private:
    AgentGraph& m_t;
};

// Frames are notified on both paths: the Direct3D 11 path posts four records a frame; on the
// Direct3D 9 path a slow downstream makes every frame late, and the pacing posts the skipped ones.
void NotifyFrames(AgentGraph& t)
{
    if (!t.Dx11()) {
        g_slowDownstream.m_recorder = &t.m_recorder;
        ASSERT_EQ(t.m_g.grabber->SetCallback(&g_slowDownstream, 0), S_OK);
    }
    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    ASSERT_TRUE(t.WaitForSamples(1));
}

// 60 times: a slow callback registered, and unregistered (or replaced by another one) while a
// call to it runs on the streaming thread.
void CallbackUnregisteredWhileCalled(AgentGraph& t)
{
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<double> returned;
    Cleanup cleanup(t);
    NotifyFrames(t);
    int overlapped = 0;  // cycles whose unregistration started while the first call ran
    for (int cycle = 0; cycle < 60; ++cycle) {
        probes.push_back(std::make_unique<Probe>(t.m_ctl));
        Probe& probe = *probes.back();
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_CHUNK_CALLBACK, reinterpret_cast<uintptr_t>(&Probe::Notified),
                        reinterpret_cast<uintptr_t>(&probe)),
                  S_OK);
        ASSERT_TRUE(probe.WaitEntered()) << "cycle " << cycle << ": no notification";
        probe.LetGo();
        const bool replace = cycle % 2 == 1;
        const double started = NowSeconds();
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_CHUNK_CALLBACK, replace ? reinterpret_cast<uintptr_t>(&QuietCallback) : 0),
                  S_OK);
        returned.push_back(NowSeconds());
        overlapped += probe.FirstCallRanAt(started) ? 1 : 0;
    }
    EXPECT_GE(overlapped, 10) << "the unregistrations seldom met a running call: the race was not provoked";
    // Frames go on for a while: any late call to a probe would be recorded now.
    ASSERT_TRUE(t.WaitForSamples(t.m_recorder.Count() + 3));
    for (size_t i = 0; i < probes.size(); ++i) {
        probes[i]->CheckEndedBy(returned[i], "cycle " + std::to_string(i));
    }
}

// A callback that unregisters itself from inside a call, on the streaming thread: that returns,
// the stream goes on, and the callback is not called again.
void CallbackUnregistersItself(AgentGraph& t)
{
    std::vector<std::unique_ptr<Probe>> probes;
    Cleanup cleanup(t);
    NotifyFrames(t);
    for (int cycle = 0; cycle < 5; ++cycle) {
        probes.push_back(std::make_unique<Probe>(t.m_ctl, true));
        Probe& probe = *probes.back();
        probe.LetGo();
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_CHUNK_CALLBACK, reinterpret_cast<uintptr_t>(&Probe::Notified),
                        reinterpret_cast<uintptr_t>(&probe)),
                  S_OK);
        ASSERT_TRUE(probe.WaitEntered()) << "cycle " << cycle << ": no notification";
        ASSERT_TRUE(probe.WaitUnregisteredInside()) << "cycle " << cycle << ": the unregistration did not return";
        ASSERT_TRUE(t.WaitForSamples(t.m_recorder.Count() + 2)) << "cycle " << cycle << ": the stream stopped";
    }
    for (size_t i = 0; i < probes.size(); ++i) {
        probes[i]->CheckOnlyCallUnregisteredInside("cycle " + std::to_string(i));
    }
}

// One event on the streaming thread while the stream runs: a requested run of black frames
// ended at once (type 5), which also ends the stream.
void RaiseStreamingEvent(AgentGraph& t)
{
    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    ASSERT_TRUE(t.WaitForSamples(1));
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_BLACK_FRAME, 1, 5), S_OK);
}

// Runs of a slow sink set, and cleared (or replaced by another one) while the streaming thread
// delivers an event to it.
void SinkClearedWhileCalled(AgentGraph& t)
{
    std::vector<std::unique_ptr<Probe>> probes;
    Cleanup cleanup(t);
    int overlapped = 0;  // cycles whose unregistration started while the first call ran
    for (int cycle = 0; cycle < 60; ++cycle) {
        probes.push_back(std::make_unique<Probe>(t.m_ctl));
        Probe& probe = *probes.back();
        ASSERT_EQ(t.m_ctl->SetEventSink(&probe), S_OK);
        RaiseStreamingEvent(t);
        ASSERT_TRUE(probe.WaitEntered()) << "cycle " << cycle << ": no event";
        probe.LetGo();
        const bool replace = cycle % 2 == 1;
        const double started = NowSeconds();
        ASSERT_EQ(t.m_ctl->SetEventSink(replace ? &g_quietSink : nullptr), S_OK);
        const double returned = NowSeconds();
        overlapped += probe.FirstCallRanAt(started) ? 1 : 0;
        EXPECT_LT(t.TimedStop(), 1.0);
        probe.CheckEndedBy(returned, "cycle " + std::to_string(cycle));
    }
    EXPECT_GE(overlapped, 10) << "the unregistrations seldom met a running call: the race was not provoked";
}

// A sink that clears itself from inside the event: that returns, the stream stops normally.
void SinkClearsItself(AgentGraph& t)
{
    std::vector<std::unique_ptr<Probe>> probes;
    Cleanup cleanup(t);
    for (int cycle = 0; cycle < 3; ++cycle) {
        probes.push_back(std::make_unique<Probe>(t.m_ctl, true));
        Probe& probe = *probes.back();
        probe.LetGo();
        ASSERT_EQ(t.m_ctl->SetEventSink(&probe), S_OK);
        RaiseStreamingEvent(t);
        ASSERT_TRUE(probe.WaitUnregisteredInside()) << "cycle " << cycle << ": the unregistration did not return";
        EXPECT_LT(t.TimedStop(), 1.0);
        IKavuFilterEventSink* sink = &probe;
        ASSERT_EQ(t.m_ctl->GetEventSink(&sink), S_OK);
        EXPECT_EQ(sink, nullptr);
    }
}

// Logs `count` records of about 1 KB from this thread.
void LogFiller(int count)
{
    const std::string filler(900, 'f');
    for (int i = 0; i < count; ++i) {
        KV_LOG(7, "kvtest-filler %d %s", i, filler.c_str());
    }
}

// Whether a record with `marker` logged now reaches the agent.
bool LogReachesAgent(const char* marker)
{
    const size_t from = AgentLog().Size();
    KV_LOG(6, "%s", marker);
    return AgentLog().Contains(marker, from);
}

// The agent stops reading its log pipe while the graph runs, and the pipe fills; then the graph is
// stopped: Stop returns within a second, and once the agent reads again, records arrive and the
// filter streams.
void LogReaderStopsWhileStopping(AgentGraph& t)
{
    ASSERT_TRUE(LogReachesAgent("kvtest-agent-reads")) << "the log pipe is served elsewhere";
    Cleanup cleanup(t);
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    ASSERT_TRUE(t.WaitForSamples(5));

    AgentLog().PauseReading();
    Gate filled;
    std::thread filler([&filled] {
        LogFiller(200);  // more than the pipe holds
        filled.Open();
    });
    const bool fillerReturned = filled.Wait(10000);
    Gate stopped;
    double stopSeconds = 0.0;
    std::thread stopper([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const double start = NowSeconds();
        t.m_control->Stop();
        stopSeconds = NowSeconds() - start;
        stopped.Open();
        CoUninitialize();
    });
    const bool stopReturned = stopped.Wait(10000);
    AgentLog().ResumeReading();  // also frees whatever still hangs in a write
    filler.join();
    stopper.join();
    EXPECT_TRUE(fillerReturned) << "a log write did not return while the agent was not reading";
    EXPECT_TRUE(stopReturned) << "Stop did not return while the agent was not reading";
    EXPECT_LT(stopSeconds, 1.0);

    EXPECT_TRUE(LogReachesAgent("kvtest-agent-reads-again"));
    t.CheckRun(t.RunFor(8), false);
}

const AgentScenario kRows[] = {
    {"CallbackUnregisteredWhileCalled", 11, CallbackUnregisteredWhileCalled},
    {"CallbackUnregisteredWhileCalled", 9, CallbackUnregisteredWhileCalled},
    {"CallbackUnregistersItself", 11, CallbackUnregistersItself},
    {"CallbackUnregistersItself", 9, CallbackUnregistersItself},
    {"SinkClearedWhileCalled", 11, SinkClearedWhileCalled},
    {"SinkClearedWhileCalled", 9, SinkClearedWhileCalled},
    {"SinkClearsItself", 11, SinkClearsItself},
    {"SinkClearsItself", 9, SinkClearsItself},
    {"LogReaderStopsWhileStopping", 11, LogReaderStopsWhileStopping},
    {"LogReaderStopsWhileStopping", 9, LogReaderStopsWhileStopping},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Agent, Race, ::testing::ValuesIn(kRows), AgentScenarioName);

}  // namespace kvtest
