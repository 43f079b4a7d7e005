// Race scenarios of the agent's settings: the agent changes them from its own threads while runs
// start, stream and stop. A run keeps the settings it started with (encoded or raw, Direct3D
// version, frame size, codec), shuts down what it set up, and the next run takes the change.
#include "RaceFixture.h"

#include "KavuFilterInterface.h"
#include "support/ProcessMemory.h"
#include "support/VrkRecords.h"

#include <dvdmedia.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvtest;

// The frame size of the pin's connection (its media type), or false when it is not connected.
bool ConnectedSize(AgentGraph& t, uint32_t* width, uint32_t* height)
{
    IPin* out = FirstPin(t.m_source, PINDIR_OUTPUT);
    AM_MEDIA_TYPE type = {};
    const bool connected = out != nullptr && out->ConnectionMediaType(&type) == S_OK;
    if (out != nullptr) {
        out->Release();
    }
    if (!connected) {
        return false;
    }
    bool known = false;
    if (type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2) && type.pbFormat != nullptr) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
        *width = static_cast<uint32_t>(info->bmiHeader.biWidth);
        *height = static_cast<uint32_t>(info->bmiHeader.biHeight);
        known = true;
    }
    CoTaskMemFree(type.pbFormat);
    if (type.pUnk != nullptr) {
        type.pUnk->Release();
    }
    return known;
}

// An access unit of the encoded stream opens with a start code; a raw NV12 frame of the
// desktop does not.
bool IsAccessUnit(const Delivered& d)
{
    const std::vector<uint8_t>& b = d.data;
    return (b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) ||
           (b.size() > 3 && b[0] == 0 && b[1] == 0 && b[2] == 1);
}

// The agent's event sink that also steers: `onStreamState` runs inside the event that tells the
// stream's protected state, which a start raises while it sets composition up.
class SteeringSink : public EventLog {
public:
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        EventLog::NotifyEvent(event, value);
        if (event == VIDEO_FILTER_STREAM_EVENT &&
            (value == VIDEO_FILTER_STREAM_CLEAR || value == VIDEO_FILTER_STREAM_ENCRYPTED) && onStreamState) {
            onStreamState();
        }
        return S_OK;
    }
    std::function<void()> onStreamState;
};

// A thread of the agent that repeats `step` every few milliseconds until it is stopped.
class Churn {
public:
    explicit Churn(std::function<void(int)> step)
        : m_thread([this, step]() {
              for (int i = 0; !m_stop.load(); ++i) {
                  step(i);
                  Sleep(1 + i % 4);
              }
          })
    {
    }
    ~Churn() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Every encoder session the library opened since the records were reset and whose encoder was
// initialised has been closed (the library keeps the newest 64 records, enough for 30 runs of
// two encoders each).
void ExpectSessionsClosed(const VrkRecords& sessions)
{
    if (!sessions.Ok()) {
        return;
    }
    const uint32_t opened = sessions.Sessions();
    for (uint32_t i = 0; i < opened; ++i) {
        VrkStandinReceived record = {};
        if (sessions.Get(static_cast<int32_t>(i), record) && record.init.calls > 0) {
            EXPECT_GT(record.encodeCloses, 0u) << "encoder session " << i << " of " << opened << " left open";
        }
    }
}

// The encoded-stream setting flipped from another thread while each of 30 runs streams. Each
// run keeps the mode it started with (the flip takes effect at the next run): the encoded runs
// deliver access units at the requested rate, the raw runs raw frames paced at that rate, and
// what the runs set up is all given back: every encoder session a run opened is closed by its
// end, and handles and heap bytes in use stay flat after the second run. Committed memory is
// bounded loosely only: the heaps keep pages of freed frame buffers for reuse, and what they keep
// at the moment of a reading swings by about 10 MB from run to run (more on a loaded machine)
// while the bytes in use stay flat. Raw frames are composed on the Direct3D 9 path only: on the
// Direct3D 11 path every run is an encoded one that ends with the raw setting, which the agent
// undoes before the next run.
void EncodedStreamFlippedDuringRuns(AgentGraph& t)
{
    const bool rawPath = !t.Dx11();
    bool encoded = true;  // the setting as the next run starts with it
    Resources afterSecond;
    HeapCensus heapAfterSecond;
    std::vector<Delivered> lastEncoded;
    const VrkRecords& sessions = VrkRecords::Instance();
    sessions.Reset();
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE(run);
        Gate streaming;
        Gate flipped;
        const bool runEncoded = encoded;
        std::thread agent([&]() {
            if (streaming.Wait()) {
                t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, runEncoded ? 0 : 1);
            }
            flipped.Open();
        });
        t.m_recorder.Take();
        const double start = NowSeconds();
        EXPECT_TRUE(SUCCEEDED(t.m_control->Run()));
        EXPECT_TRUE(t.WaitForSamples(5, 5000)) << "before the flip: " << t.m_recorder.Count();
        streaming.Open();
        EXPECT_TRUE(flipped.Wait());
        agent.join();
        // The run goes on after the flip for as long again.
        const size_t atFlip = t.m_recorder.Count();
        EXPECT_TRUE(t.WaitForSamples(atFlip + 5, 5000)) << "after the flip: " << t.m_recorder.Count();
        while (NowSeconds() - start < 0.3) {
            Sleep(10);
        }
        EXPECT_LT(t.TimedStop(), 1.0);
        std::vector<Delivered> samples = t.m_recorder.Take();
        encoded = !runEncoded;
        if (!rawPath) {
            EXPECT_EQ(t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, 1), S_OK);
            encoded = true;
        }
        if (::testing::Test::HasFailure()) {
            return;
        }

        ASSERT_GE(samples.size(), 10u);
        for (size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_GT(samples[i].length, 0);
            ASSERT_EQ(IsAccessUnit(samples[i]), runEncoded) << "the run left the mode it started with";
        }
        if (runEncoded) {
            t.CheckRun(samples, false);
            lastEncoded = samples;
        } else {
            t.CheckRate(samples);
        }
        ExpectSessionsClosed(sessions);
        if (run == 1) {
            afterSecond = MeasureProcessResources();
            heapAfterSecond = TakeHeapCensus();
        }
    }
    const Resources end = MeasureProcessResources();
    const HeapCensus heapEnd = TakeHeapCensus();
    EXPECT_LE(end.handles, afterSecond.handles + 4) << "handles " << afterSecond.handles << " -> " << end.handles;
    // The library's records of these runs' sessions and key-stream ranges grow by under 1 MB.
    EXPECT_LE(heapEnd.busyBytes, heapAfterSecond.busyBytes + 3u * 1024u * 1024u)
        << "heap bytes in use " << heapAfterSecond.busyBytes << " -> " << heapEnd.busyBytes;
    EXPECT_LE(heapEnd.busyBlocks, heapAfterSecond.busyBlocks + 200u)
        << "heap blocks in use " << heapAfterSecond.busyBlocks << " -> " << heapEnd.busyBlocks;
    // Encoders left running by one run in five would pass 100 MB here.
    EXPECT_LE(end.privateBytes, afterSecond.privateBytes + 40u * 1024u * 1024u)
        << "private bytes " << afterSecond.privateBytes << " -> " << end.privateBytes;
    t.SaveForDecode("flipped", lastEncoded);
}

// The Direct3D version, the frame size, the encoded-stream setting and the codec settings churned
// every few milliseconds from two agent threads (and once more from inside the start's own
// protected-state event) while 25 runs are connected, started and stopped. Every run either
// streams what its start took (access units that decode at the connection's size, or raw frames
// of that size) or is refused clearly (the start fails and the agent is asked for a restart);
// afterwards the filter streams as before.
// The runs of the churn that must have streamed, and the runs it makes at the most to get them.
constexpr int kChurnRunsStreamed = 5;
constexpr int kChurnRunsAtMost = 60;

void SettingsChurnedWhileRunsStart(AgentGraph& t)
{
    const uint32_t sizes[2][2] = {{640, 480}, {320, 240}};
    // The raw setting is churned on the Direct3D 9 row, together with the Direct3D version: a run
    // that starts raw on Direct3D 11 (raw frames are composed on the Direct3D 9 path only) is
    // refused at its start, like any other start the filter cannot serve. The sink, under one
    // lock of the agent's with the device thread, sets Direct3D 11 only while the encoded stream
    // is set.
    std::mutex agentLock;
    bool raw = false;
    SteeringSink sink;
    std::atomic<int> flips(0);
    sink.onStreamState = [&]() {
        std::lock_guard<std::mutex> lock(agentLock);
        const int i = flips.fetch_add(1);
        t.Set(VIDEO_FILTER_SET_DX_VERSION, (i % 2 == 0 && !raw) ? 11 : 9);
        t.Set(VIDEO_FILTER_SET_RESOLUTION, sizes[(i + 1) % 2][0], sizes[(i + 1) % 2][1]);
    };
    t.m_kv->SetEventSink(&sink);

    int streamed = 0;
    {
        Churn device([&](int i) {
            std::lock_guard<std::mutex> lock(agentLock);
            switch (i % 6) {
            case 0: t.Set(VIDEO_FILTER_SET_DX_VERSION, 11); break;
            case 1: t.Set(VIDEO_FILTER_SET_RESOLUTION, sizes[0][0], sizes[0][1]); break;
            case 2: t.Set(VIDEO_FILTER_SET_DX_VERSION, 9); break;
            case 3:
                raw = !t.Dx11() && i % 12 == 3;
                t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, raw ? 0 : 1);
                break;
            case 4: t.Set(VIDEO_FILTER_SET_RESOLUTION, sizes[1][0], sizes[1][1]); break;
            default:
                raw = false;
                t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, 1);
                break;
            }
        });
        Churn codec([&](int i) {
            uint16_t profiles[] = {100, 77, 66};
            uint16_t levels[] = {40, 31, 41};
            uint16_t gops[] = {15, 30};
            t.m_ctl->SetParam(VIDEO_FILTER_SET_PROFILE, &profiles[i % 3], nullptr);
            t.m_ctl->SetParam(VIDEO_FILTER_SET_LEVEL, &levels[i % 3], nullptr);
            t.m_ctl->SetParam(VIDEO_FILTER_SET_GOP_SIZE, &gops[i % 2], nullptr);
            t.Set(VIDEO_FILTER_SET_BITRATE, i % 2 == 0 ? 4000000 : 8000000, 12000000);
        });
        // How many starts the churn lets through is a matter of timing (a size changed since the
        // connection, raw frames asked for on Direct3D 11): the runs go on past the 25th until
        // enough of them streamed to be checked.
        for (int run = 0; run < 25 || (streamed < kChurnRunsStreamed && run < kChurnRunsAtMost); ++run) {
            SCOPED_TRACE(run);
            if (run % 2 == 0) {
                (void)t.Reconnect();  // at whatever size the agent's setting has now
            }
            uint32_t width = 0;
            uint32_t height = 0;
            const bool connected = ConnectedSize(t, &width, &height);
            t.m_recorder.Take();
            t.m_events.Clear();
            sink.Clear();
            const HRESULT hr = t.m_control->Run();
            OAFilterState state = State_Stopped;
            (void)t.m_control->GetState(2000, &state);
            const bool started = SUCCEEDED(hr) && state == State_Running;
            const bool samples = started && t.WaitForSamples(6, 3000);
            // A refused Run leaves the filters the graph manager had paused as they were.
            const double stopStart = NowSeconds();
            EXPECT_TRUE(SUCCEEDED(graphplumbing::StopGraphAndItsFilters(t.m_control, t.m_graph)));
            EXPECT_LT(NowSeconds() - stopStart, 1.0);
            std::vector<Delivered> delivered = t.m_recorder.Take();
            if (!samples) {
                // Refused clearly: the start failed, and the agent heard why.
                EXPECT_TRUE(!started || !connected) << std::hex << hr << " state " << state;
                if (connected) {
                    EXPECT_TRUE(sink.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR));
                }
                continue;
            }
            ASSERT_TRUE(connected);
            // An empty sample is a frame the pin could not deliver: a unit larger than its sample
            // (the stream goes on from a key frame), or a frame that could not be composed, read
            // or encoded (the agent is asked for a restart and the run sends nothing more). The
            // run's mode shows in its first sample with data.
            const auto firstData = std::find_if(delivered.begin(), delivered.end(),
                                                [](const Delivered& d) { return d.length > 0; });
            const bool restartAsked = sink.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR);
            if (firstData == delivered.end()) {
                EXPECT_TRUE(restartAsked) << "a run of empty samples only, and the agent heard nothing";
                continue;
            }
            ++streamed;
            const bool encoded = IsAccessUnit(*firstData);
            const long rawBytes = long(((width + 15) & ~15u) * ((height + 15) & ~15u) * 3 / 2);
            bool keyFrameDue = true;  // the first unit, and the first after one that went out empty
            for (size_t i = 0; i < delivered.size(); ++i) {
                SCOPED_TRACE(i);
                if (delivered[i].length == 0) {
                    if (encoded) {
                        keyFrameDue = true;
                    } else {
                        // A raw frame that could not be read: the agent is asked for a restart,
                        // and no frame of this run follows.
                        ASSERT_TRUE(restartAsked);
                        ASSERT_TRUE(std::all_of(delivered.begin() + long(i), delivered.end(),
                                                [](const Delivered& d) { return d.length == 0; }));
                        break;
                    }
                    continue;
                }
                ASSERT_EQ(IsAccessUnit(delivered[i]), encoded);
                if (!encoded) {
                    ASSERT_EQ(delivered[i].length, rawBytes);
                } else if (keyFrameDue) {
                    EXPECT_EQ(delivered[i].keyFrame, 1u);
                    keyFrameDue = false;
                }
            }
            if (encoded) {
                t.m_width = width;
                t.m_height = height;
                t.SaveForDecode("churn" + std::to_string(run), delivered);
            }
        }
    }
    EXPECT_GE(streamed, kChurnRunsStreamed) << "too few runs streamed to show anything";

    // Afterwards: the settings steady again, the filter streams.
    t.m_kv->SetEventSink(&t.m_events);
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, 1), S_OK);
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_DX_VERSION, t.GetParam().dxVersion), S_OK);
    t.SetSize(640, 480);
    ASSERT_EQ(t.Reconnect(), S_OK);
    std::vector<Delivered> after = t.RunFor(10);
    t.CheckRun(after, false);
    t.SaveForDecode("afterchurn", after);
}

const AgentScenario kRows[] = {
    {"EncodedStreamFlippedDuringRuns", 11, EncodedStreamFlippedDuringRuns},
    {"EncodedStreamFlippedDuringRuns", 9, EncodedStreamFlippedDuringRuns},
    {"SettingsChurnedWhileRunsStart", 11, SettingsChurnedWhileRunsStart},
    {"SettingsChurnedWhileRunsStart", 9, SettingsChurnedWhileRunsStart},
};

INSTANTIATE_TEST_SUITE_P(Settings, Race, ::testing::ValuesIn(kRows), kvtest::AgentScenarioName);

}  // namespace
