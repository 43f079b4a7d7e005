// Fuzz harness: the agent's threads steer one filter at the wrong moments while the graph's thread
// starts, pauses, stops and reconnects it, through a real Wine graph (filter -> Sample Grabber).
//
// Agent threads (RaceFuzzAgent.cpp) issue valid and invalid control calls: the encoded-stream
// setting, frame sizes, the notification callback (fast, slow, null), Direct3D versions, the
// event sink (plain, slow, null), codec settings and queries. The driver's thread (here) makes the
// state changes, one case each: Run, Pause, Stop, reconnection at a new frame size and media-type
// enumeration, chosen by the seed. Every run ends in one of two ways:
//   - it streams: the samples of the run are well formed (a key frame first, each within its
//     buffer, stamps increasing, all in the run's one mode, raw frames of the connected size, an
//     encoded stream whose sequence parameter set gives the connected size); some of the encoded
//     runs are kept for the native decoder check (race_manifest.txt);
//   - or it is refused clearly: the state change fails with an HRESULT, or the start-failure event
//     arrives. A run that succeeds and then delivers nothing for over half a second without that
//     event is a failure.
// Enumerating media types while connected must leave the connection as it was. After the last
// case the agents stop, and the filter, set sanely and reconnected, must stream. Handles and
// committed memory must stay flat.
//
// The seed fixes the driver's sequence and each agent thread's; the interleavings vary from run to
// run, so a failure names the case and the seed. --without <group,...> leaves groups of agent
// calls out (RaceFuzz.h).
#include "FuzzGraph.h"
#include "FuzzSupport.h"
#include "RaceFuzz.h"

#include "KavuFilterInterface.h"

#include <dvdmedia.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kvfuzz::FuzzGraph;
using kvfuzz::FuzzRun;
using kvfuzz::Rng;
using kvfuzz::Watched;
using racefuzz::Connection;

namespace {

constexpr double kFps = 30.0;
constexpr int kAgentThreads = 3;
// A run that streamed nothing for this long, without a start-failure event, was not refused
// clearly.
constexpr DWORD kSilentRunMs = 600;
// Sizes the driver reconnects at.
const uint32_t kDriverSizes[][2] = {{320, 240}, {176, 144}, {240, 136}, {320, 180}};
// Encoded runs kept for the native decoder check: the first ones, then one in kKeepEvery.
constexpr uint32_t kKeepFirst = 24;
constexpr uint32_t kKeepEvery = 40;
constexpr uint32_t kKeepMax = 200;

enum class State { kStopped, kPaused, kRunning };

struct Options {
    uint32_t groups = 0xFFFFFFFFu;
    std::vector<char*> args;  // the rest, for FuzzRun
};

Options ParseOptions(int argc, char** argv)
{
    Options o;
    o.args.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without") == 0 && i + 1 < argc) {
            std::string list = argv[++i];
            size_t from = 0;
            while (from <= list.size()) {
                const size_t comma = list.find(',', from);
                const size_t length = comma == std::string::npos ? std::string::npos : comma - from;
                const std::string name = list.substr(from, length);
                const uint32_t group = racefuzz::GroupByName(name);
                if (group == 0) {
                    std::fprintf(stderr, "race_fuzz: unknown group '%s' (groups: %s)\n", name.c_str(),
                                 racefuzz::GroupNames());
                    std::exit(2);
                }
                o.groups &= ~group;
                if (comma == std::string::npos) {
                    break;
                }
                from = comma + 1;
            }
        } else {
            o.args.push_back(argv[i]);
        }
    }
    return o;
}

// One run: from the state change that left Stopped to the Stop that ends it.
struct RunRecord {
    bool active = false;
    uint64_t firstCase = 0;
    Connection connection;
    uint64_t restartEvents = 0;
    uint64_t sinkGaps = 0;
    bool succeeded = false;  // a Run of it succeeded
    DWORD runningMs = 0;     // time spent running
    bool keep = false;
};

class Driver {
public:
    Driver(FuzzRun& run, FuzzGraph& graph, racefuzz::Recorder& recorder, racefuzz::Agents& agents)
        : m_run(run), m_rng(run.Random()), m_graph(graph), m_recorder(recorder), m_agents(agents)
    {
    }

    bool Connected() const { return m_connection.connected; }
    uint64_t Runs() const { return m_runs; }
    uint64_t Refused() const { return m_refused; }
    uint64_t Streamed() const { return m_streamed; }
    uint64_t Kept() const { return m_kept; }
    uint64_t Replaced() const { return m_replaced; }

    void Case(uint64_t index);
    // Stops the graph and checks the open run, if any.
    void StopAndCheck();
    // After the agents stopped: sane settings, a reconnection and one run of a second that must
    // stream.
    void FinalStream();

private:
    void Fail(const char* format, ...);
    void BeginRun(uint64_t index);
    void EndRun();
    // What the agent does when the pin waits for a restart: a new filter and graph, set sanely;
    // the agents steer the new one (the next case connects it).
    void ReplaceFilter();
    void Reconnect();
    void Enumerate();
    void Dwell(uint32_t fromMs, uint32_t spanMs);

    FuzzRun& m_run;
    Rng& m_rng;
    FuzzGraph& m_graph;
    racefuzz::Recorder& m_recorder;
    racefuzz::Agents& m_agents;
    State m_state = State::kStopped;
    Connection m_connection;
    RunRecord m_record;
    uint64_t m_case = 0;
    uint64_t m_runs = 0, m_refused = 0, m_streamed = 0, m_kept = 0, m_encodedRuns = 0, m_replaced = 0;
    bool m_waitsForRestart = false;  // the last run ended in empty samples and a restart request
};

void Driver::Fail(const char* format, ...)
{
    char text[768];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_run.Fail("%s (seed %llu)", text, static_cast<unsigned long long>(m_run.Opts().seed));
}

void Driver::Dwell(uint32_t fromMs, uint32_t spanMs)
{
    const DWORD ms = fromMs + m_rng.Below(spanMs);
    Sleep(ms);
    if (m_state == State::kRunning) {
        m_record.runningMs += ms;
    }
}

void Driver::BeginRun(uint64_t index)
{
    m_recorder.Take();
    m_record = RunRecord();
    m_record.active = true;
    m_record.firstCase = index;
    m_record.connection = m_connection;
    m_record.restartEvents = m_agents.Counts().restartEvents;
    m_record.sinkGaps = m_agents.Counts().sinkGaps;
    m_record.keep = m_kept < kKeepMax && (m_kept < kKeepFirst || m_runs % kKeepEvery == 0);
    m_recorder.KeepWhole(m_record.keep);
    ++m_runs;
}

void Driver::EndRun()
{
    if (!m_record.active) {
        return;
    }
    m_record.active = false;
    std::vector<racefuzz::Sample> samples = m_recorder.Take();
    m_recorder.KeepWhole(false);
    const bool failedEvent = m_agents.Counts().restartEvents != m_record.restartEvents;
    const bool sinkGap = m_agents.Counts().sinkGaps != m_record.sinkGaps;
    // One empty sample ends a stop before the run; more come from failed frames or the wait for a
    // restart, which the agent is asked for.
    const size_t empty = racefuzz::TakeOutEmpty(&samples);
    m_waitsForRestart = empty > 1 && failedEvent;
    if (empty > 1 && !failedEvent && !sinkGap) {
        Fail("the run from case %llu delivered %zu empty samples without asking for a restart",
             static_cast<unsigned long long>(m_record.firstCase), empty);
    }
    const std::string problem = racefuzz::CheckRunSamples(samples, m_record.connection);
    if (!problem.empty()) {
        Fail("the run from case %llu (%ux%u %s): %s", static_cast<unsigned long long>(m_record.firstCase),
             m_record.connection.width, m_record.connection.height, m_record.connection.encoded ? "H.264" : "NV12",
             problem.c_str());
    }
    if (samples.empty()) {
        ++m_refused;
        if (m_record.succeeded && m_record.runningMs >= kSilentRunMs && !failedEvent && !sinkGap) {
            Fail("the run from case %llu ran %lu ms without a frame, a failed state change or the start-failure event",
                 static_cast<unsigned long long>(m_record.firstCase), static_cast<unsigned long>(m_record.runningMs));
        }
        return;
    }
    ++m_streamed;
    // Frames come no faster than the rate asked for (half as many again, and a few at the ends,
    // allowed: the dwell is measured around the calls, not the frames).
    const double allowed = kFps * (m_record.runningMs + 200) / 1000.0 * 1.5 + 3.0;
    if (static_cast<double>(samples.size()) > allowed) {
        Fail("the run from case %llu delivered %zu frames in %lu ms running, at %.0f frames per second",
             static_cast<unsigned long long>(m_record.firstCase), samples.size(),
             static_cast<unsigned long>(m_record.runningMs), kFps);
    }
    const bool encoded = racefuzz::LooksEncoded(samples[0].data) && samples[0].encrypted == 0;
    if (encoded) {
        ++m_encodedRuns;
    }
    if (m_record.keep && encoded && problem.empty()) {
        racefuzz::SaveRun("race_" + std::to_string(m_record.firstCase), samples, m_record.connection);
        ++m_kept;
    }
}

void Driver::StopAndCheck()
{
    m_graph.Stop();
    m_state = State::kStopped;
    EndRun();
}

void Driver::ReplaceFilter()
{
    if (m_run.Opts().verbose) {
        std::printf("  the pin waits for a restart: a new filter\n");
    }
    m_agents.Stop();
    m_connection = Connection();
    m_waitsForRestart = false;
    ++m_replaced;
    if (!m_graph.Create() || !m_graph.SetSanely(320, 240, kFps)) {
        Fail("a new filter cannot be made and set sanely");
    }
    m_graph.SetSampleCallback(&m_recorder);
    m_agents.Start(m_graph.Control());
}

void Driver::Reconnect()
{
    const auto& size = kDriverSizes[m_rng.Below(4)];
    IKavuFilterInterface* c = m_graph.Control();
    {
        Watched w(m_run, "driver SetParam(45)");
        c->SetParam(VIDEO_FILTER_SET_RESOLUTION, reinterpret_cast<void*>(static_cast<uintptr_t>(size[0])),
                    reinterpret_cast<void*>(static_cast<uintptr_t>(size[1])));
    }
    const HRESULT hr = m_graph.Reconnect();
    IPin* pin = m_graph.SourcePin();
    m_connection = racefuzz::ReadConnection(pin);
    graphplumbing::SafeRelease(pin);
    if (SUCCEEDED(hr) != m_connection.connected) {
        Fail("the reconnection answered %#lx, the pin is %s", static_cast<unsigned long>(hr),
             m_connection.connected ? "connected" : "not connected");
    }
    if (m_connection.connected && (m_connection.width == 0 || m_connection.height == 0 ||
                                   m_connection.width % 16 != 0 || m_connection.height % 16 != 0)) {
        Fail("the connection's media type gives the frame size %ux%u", m_connection.width, m_connection.height);
    }
    if (m_run.Opts().verbose) {
        std::printf("  reconnect at %ux%u: %#lx, %ux%u %s\n", size[0], size[1], static_cast<unsigned long>(hr),
                    m_connection.width, m_connection.height, m_connection.encoded ? "H.264" : "NV12");
    }
}

void Driver::Enumerate()
{
    IPin* pin = m_graph.SourcePin();
    IEnumMediaTypes* types = nullptr;
    if (pin == nullptr) {
        return;
    }
    {
        Watched w(m_run, "IPin::EnumMediaTypes");
        if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types != nullptr) {
            AM_MEDIA_TYPE* type = nullptr;
            for (int i = 0; i < 4 && types->Next(1, &type, nullptr) == S_OK; ++i) {
                const bool video = IsEqualGUID(type->majortype, MEDIATYPE_Video) != FALSE;
                uint32_t width = 0, height = 0;
                if (IsEqualGUID(type->formattype, FORMAT_VideoInfo2) && type->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
                    const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type->pbFormat);
                    width = static_cast<uint32_t>(info->bmiHeader.biWidth);
                    height = static_cast<uint32_t>(std::abs(info->bmiHeader.biHeight));
                }
                if (!video || width == 0 || height == 0 || width > 16384 || height > 16384) {
                    Fail("media type %d offered: %s, %ux%u", i, video ? "video" : "not video", width, height);
                }
                CoTaskMemFree(type->pbFormat);
                if (type->pUnk != nullptr) {
                    type->pUnk->Release();
                }
                CoTaskMemFree(type);
            }
            types->Release();
        }
    }
    const Connection after = racefuzz::ReadConnection(pin);
    pin->Release();
    if (after.connected != m_connection.connected || after.encoded != m_connection.encoded ||
        after.width != m_connection.width || after.height != m_connection.height) {
        Fail("enumerating media types changed the connection from %ux%u to %ux%u", m_connection.width,
             m_connection.height, after.width, after.height);
    }
}

void Driver::Case(uint64_t index)
{
    m_case = index;
    if (m_state == State::kStopped && m_waitsForRestart) {
        ReplaceFilter();
    }
    // The driver's choice for each state: Run, Pause, Stop, reconnection, enumeration.
    enum Action { kRun, kPause, kStop, kReconnect, kEnumerate };
    Action action;
    const uint32_t roll = m_rng.Below(100);
    if (m_state == State::kStopped) {
        action = !Connected() ? kReconnect
                 : roll < 50  ? kRun
                 : roll < 62  ? kPause
                 : roll < 82  ? kReconnect
                 : roll < 95  ? kEnumerate
                              : kStop;
    } else if (m_state == State::kRunning) {
        action = roll < 45 ? kStop : roll < 70 ? kPause : roll < 85 ? kEnumerate : roll < 92 ? kRun : kReconnect;
    } else {
        action = roll < 50 ? kRun : roll < 88 ? kStop : kEnumerate;
    }
    static const char* const kNames[] = {"Run", "Pause", "Stop", "reconnection", "media-type enumeration"};
    m_run.BeginCase(index, kNames[action]);

    switch (action) {
    case kRun: {
        if (m_state == State::kStopped) {
            BeginRun(index);
        } else if (m_state == State::kPaused) {
            m_recorder.MarkResumed();
        }
        const HRESULT hr = m_graph.Run();
        if (FAILED(hr)) {
            StopAndCheck();
            break;
        }
        m_record.succeeded = true;
        m_state = State::kRunning;
        Dwell(40, 260);
        break;
    }
    case kPause: {
        if (m_state == State::kStopped) {
            BeginRun(index);
        }
        const HRESULT hr = m_graph.Pause();
        if (FAILED(hr)) {
            StopAndCheck();
            break;
        }
        m_state = State::kPaused;
        Dwell(20, 130);
        break;
    }
    case kStop:
        StopAndCheck();
        break;
    case kReconnect:
        if (m_state != State::kStopped) {
            // The graph refuses to reconnect a running filter; the run goes on.
            IPin* pin = m_graph.SourcePin();
            HRESULT hr = E_FAIL;
            if (pin != nullptr) {
                Watched w(m_run, "IPin::Disconnect while active");
                hr = pin->Disconnect();
                pin->Release();
            }
            if (SUCCEEDED(hr)) {
                Fail("the output pin disconnected while the filter is active (%#lx)", static_cast<unsigned long>(hr));
            }
            break;
        }
        Reconnect();
        break;
    case kEnumerate:
        Enumerate();
        break;
    }
}

void Driver::FinalStream()
{
    StopAndCheck();
    m_run.BeginCase(m_case + 1, "the filter streams after the churn");
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            // The pin waits for the agent's restart (black-screen mode stays for its life): the
            // agent makes a new filter, which must stream.
            ReplaceFilter();
            m_agents.Stop();
        }
        // What the agents churned, set back as an agent would (the rest they never touched).
        IKavuFilterInterface* c = m_graph.Control();
        const bool sane = m_graph.SetCodecSanely() &&
                          c->SetParam(VIDEO_FILTER_SET_ENCODED_STREAM, reinterpret_cast<void*>(1), nullptr) == S_OK &&
                          c->SetParam(VIDEO_FILTER_SET_DX_VERSION, reinterpret_cast<void*>(11), nullptr) == S_OK &&
                          c->SetParam(VIDEO_FILTER_SET_RESOLUTION, reinterpret_cast<void*>(320),
                                      reinterpret_cast<void*>(240)) == S_OK;
        if (!sane) {
            Fail("the filter refuses sane settings after the churn");
        }
        c->SetEventSink(&m_graph.Counter());
        const uint32_t restartsBefore = m_graph.Counter().restartRequests;
        const HRESULT connected = m_graph.Reconnect();
        IPin* pin = m_graph.SourcePin();
        m_connection = racefuzz::ReadConnection(pin);
        graphplumbing::SafeRelease(pin);
        if (FAILED(connected)) {
            Fail("the filter does not reconnect after the churn (%#lx)", static_cast<unsigned long>(connected));
            return;
        }
        m_recorder.Take();
        const HRESULT hr = m_graph.Run();
        Sleep(1000);
        m_graph.Stop();
        std::vector<racefuzz::Sample> samples = m_recorder.Take();
        const size_t empty = racefuzz::TakeOutEmpty(&samples);
        const bool restartAsked = m_graph.Counter().restartRequests != restartsBefore;
        const std::string problem = racefuzz::CheckRunSamples(samples, m_connection);
        if (SUCCEEDED(hr) && samples.size() >= kFps / 3 && problem.empty()) {
            return;
        }
        if (attempt == 0 && sane && empty > 1 && restartAsked) {
            continue;
        }
        Fail("after the churn a sanely set %s delivers %zu frames and %zu empty samples in a second (Run %#lx) %s",
             attempt == 0 ? "filter" : "new filter", samples.size(), empty, static_cast<unsigned long>(hr),
             problem.c_str());
        return;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = ParseOptions(argc, argv);
    FuzzRun run("race_fuzz", static_cast<int>(options.args.size()), options.args.data(), 300);
    if (options.groups != 0xFFFFFFFFu) {
        std::printf("race_fuzz: agent call groups left out:");
        static const char* const kAll[] = {"encoded", "size", "callback", "dx", "dx-invalid",
                                           "sink",    "codec", "query",   "inside"};
        for (const char* name : kAll) {
            if ((options.groups & racefuzz::GroupByName(name)) == 0) {
                std::printf(" %s", name);
            }
        }
        std::printf("\n");
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kvfuzz::KeepEncodingLibraryLoaded();
    std::remove((kvfuzz::ExeDir() + "race_manifest.txt").c_str());

    racefuzz::Recorder recorder;
    uint64_t agentCalls = 0, runs = 0, refused = 0, streamed = 0, kept = 0, replaced = 0;
    {
        FuzzGraph graph(run);
        if (!graph.Create()) {
            return run.Finish();
        }
        graph.SetSanely(320, 240, kFps);
        graph.SetSampleCallback(&recorder);
        racefuzz::Agents agents(run, options.groups, kAgentThreads);
        Driver driver(run, graph, recorder, agents);
        agents.Start(graph.Control());
        const uint64_t cases = run.Opts().cases;
        const uint64_t baselineAt = cases < 200 ? cases / 4 : 50;
        for (uint64_t i = 0; i < cases; ++i) {
            driver.Case(i);
            if (i == baselineAt) {
                run.MarkResources();
            } else if (i > baselineAt && i % 1000 == 0) {
                run.CheckResources(64, 64u << 20);
            }
        }
        driver.StopAndCheck();
        agents.Stop();
        agentCalls = agents.Counts().calls;
        driver.FinalStream();
        runs = driver.Runs();
        refused = driver.Refused();
        streamed = driver.Streamed();
        kept = driver.Kept();
        replaced = driver.Replaced();
        graph.Destroy();
    }
    run.SetCasesRun(run.Opts().cases);
    run.CheckResources(64, 64u << 20);
    std::printf("race_fuzz: %llu runs (%llu streamed, %llu refused), %llu agent calls, %llu filters replaced after "
                "a restart request, %llu encoded runs kept for decoding\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(streamed),
                static_cast<unsigned long long>(refused), static_cast<unsigned long long>(agentCalls),
                static_cast<unsigned long long>(replaced), static_cast<unsigned long long>(kept));
    CoUninitialize();
    return run.Finish();
}
