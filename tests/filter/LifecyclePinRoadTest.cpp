// The per-frame road's refusals and empty samples, through a real Wine graph (the agent graph
// fixture): a run that asks for raw frames the filter cannot serve (on Direct3D 11, of a protected
// surface) is refused at its start and leaves the filter able to stream; a surface that turns
// protected during a raw run gets no more raw frames out; the empty samples of an encrypted run
// carry no counter.
#include "AgentGraphFixture.h"
#include "KavuFilterInterface.h"
#include "standins/gfx/GfxControl.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace kvtest;

class PinRoad : public AgentGraph {};

// The agent's event sink that also notes the thread each event came on.
class ThreadNotingSink : public EventLog {
public:
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            m_threads.push_back(GetCurrentThreadId());
        }
        return EventLog::NotifyEvent(event, value);
    }
    // The thread of the first (event, value), or 0 when it did not come.
    DWORD ThreadOf(UINT32 event, UINT32 value)
    {
        const std::vector<std::pair<UINT32, UINT32>> events = Events();
        std::lock_guard<std::mutex> lock(m_threadMutex);
        for (size_t i = 0; i < events.size() && i < m_threads.size(); ++i) {
            if (events[i].first == event && events[i].second == value) {
                return m_threads[i];
            }
        }
        return 0;
    }
    void ClearAll()
    {
        Clear();
        std::lock_guard<std::mutex> lock(m_threadMutex);
        m_threads.clear();
    }

private:
    std::mutex m_threadMutex;
    std::vector<DWORD> m_threads;
};

// One padded NV12 frame at the fixture's size: what a raw sample holds.
long RawFrameBytes(const AgentGraph& t)
{
    return long(((t.m_width + 15) & ~15u) * ((t.m_height + 15) & ~15u) * 3 / 2);
}

// A Run that must be refused at its start: it fails, the agent hears the start's failure on the
// thread that ran the graph, no sample is delivered and black-screen mode is not entered.
void ExpectRunRefused(AgentGraph& t, ThreadNotingSink& sink)
{
    t.m_recorder.Take();
    sink.ClearAll();
    const HRESULT hr = t.m_control->Run();
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(sink.ThreadOf(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR), GetCurrentThreadId());
    Sleep(300);  // ten frame slots at 30 fps: a run that streamed would have delivered by now
    EXPECT_TRUE(SUCCEEDED(graphplumbing::StopGraphAndItsFilters(t.m_control, t.m_graph)));
    EXPECT_EQ(t.m_recorder.Take().size(), 0u);
    EXPECT_EQ(t.m_pin->m_bBlackScreenMode, 0u);
}

// Raw frames on Direct3D 11, asked before connecting or between runs of an encoded connection:
// the run is refused and the same filter then streams encoded frames (decoded natively). On the
// Direct3D 9 path a raw run delivers full NV12 frames.
void RawOnDirect3D11Refused(AgentGraph& t)
{
    ThreadNotingSink sink;
    t.m_kv->SetEventSink(&sink);
    const struct Case {
        const char* name;
        bool beforeConnecting;
    } cases[] = {
        {"before connecting", true},
        {"between runs", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.beforeConnecting) {
            t.Disconnect();
        } else {
            t.CheckRun(t.RunFor(5), false);
        }
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_DX_VERSION, 11), S_OK);
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, 0), S_OK);
        if (c.beforeConnecting) {
            // The media type is still offered: the refusal is the Run's.
            ASSERT_EQ(t.Connect(), S_OK);
        }
        ExpectRunRefused(t, sink);

        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, 1), S_OK);
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_DX_VERSION, t.GetParam().dxVersion), S_OK);
        const std::vector<Delivered> after = t.RunFor(10);
        t.CheckRun(after, false);
        t.SaveForDecode(c.beforeConnecting ? "refusedbefore" : "refusedbetween", after);
    }
    if (!t.Dx11()) {
        ASSERT_EQ(t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, 0), S_OK);
        const std::vector<Delivered> raw = t.RunFor(8);
        t.CheckRate(raw);
        ASSERT_GE(raw.size(), 8u);
        for (size_t i = 0; i < raw.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(raw[i].length, RawFrameBytes(t));
            EXPECT_EQ(raw[i].encrypted, 0u);
        }
    }
    t.m_kv->SetEventSink(&t.m_events);
}

// Raw frames of a protected surface: a run that starts on one is refused (and the filter streams
// raw frames once the surface is clear again); a surface that turns protected during a raw run
// gets that frame and every later one out empty, and the agent hears the encryption state. No
// raw frame is ever marked encrypted.
void RawOfProtectedSurface(AgentGraph& t)
{
    ThreadNotingSink sink;
    t.m_kv->SetEventSink(&sink);
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_ENCODED_STREAM, 0), S_OK);
    {
        SCOPED_TRACE("protected at the start");
        KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
        ExpectRunRefused(t, sink);
        EXPECT_TRUE(sink.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_STREAM_ENCRYPTED));
        KvGfx_ClearFault(KVGFX_FAULT_PROTECTED_BYTE);
        const std::vector<Delivered> clear = t.RunFor(5);
        ASSERT_GE(clear.size(), 5u);
        for (const Delivered& d : clear) {
            EXPECT_EQ(d.length, RawFrameBytes(t));
            EXPECT_EQ(d.encrypted, 0u);
        }
    }
    {
        SCOPED_TRACE("turning protected during the run");
        t.m_recorder.Take();
        sink.ClearAll();
        ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
        ASSERT_TRUE(t.WaitForSamples(5, 5000));
        KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
        const DWORD start = GetTickCount();
        while (!sink.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_STREAM_ENCRYPTED) && GetTickCount() - start < 5000) {
            Sleep(5);
        }
        EXPECT_TRUE(sink.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_STREAM_ENCRYPTED));
        const size_t atEvent = t.m_recorder.Count();
        EXPECT_TRUE(t.WaitForSamples(atEvent + 8, 5000));
        EXPECT_LT(t.TimedStop(), 1.0);
        KvGfx_ClearFault(KVGFX_FAULT_PROTECTED_BYTE);
        const std::vector<Delivered> samples = t.m_recorder.Take();
        // Frames read before the surface turned protected carry the picture; from the first
        // empty one on, nothing does.
        size_t firstEmpty = samples.size();
        for (size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(samples[i].encrypted, 0u);
            if (firstEmpty == samples.size() && samples[i].length == 0) {
                firstEmpty = i;
            }
            if (i >= firstEmpty) {
                EXPECT_EQ(samples[i].length, 0);
            } else {
                EXPECT_EQ(samples[i].length, RawFrameBytes(t));
            }
        }
        EXPECT_GE(firstEmpty, 5u);
        EXPECT_LE(firstEmpty, atEvent);
    }
    t.m_kv->SetEventSink(&t.m_events);
}

// An encrypted run whose compose fails after a few frames: the samples with data carry their
// units' counters (decrypted and decoded natively), every empty sample none (not encrypted,
// counter 0).
void EmptySamplesCarryNoCounter(AgentGraph& t)
{
    t.CheckRun(t.RunFor(3), false);
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    ASSERT_TRUE(t.WaitForSamples(5, 5000));
    KvGfx_SetFault(KVGFX_FAULT_BEGIN_FRAME, E_FAIL, 0, -1);
    EXPECT_TRUE(t.WaitForSamples(16, 10000));
    EXPECT_LT(t.TimedStop(), 1.0);
    KvGfx_ClearFault(KVGFX_FAULT_BEGIN_FRAME);
    const std::vector<Delivered> samples = t.m_recorder.Take();
    std::vector<Delivered> units;
    size_t empty = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        if (samples[i].length == 0) {
            ++empty;
            EXPECT_EQ(samples[i].encrypted, 0u);
            EXPECT_EQ(samples[i].cipherCounter, 0u);
            continue;
        }
        EXPECT_EQ(samples[i].encrypted, 1u);
        if (!units.empty()) {
            EXPECT_GT(samples[i].cipherCounter, units.back().cipherCounter);
        }
        units.push_back(samples[i]);
    }
    EXPECT_GE(units.size(), 5u);
    EXPECT_GE(empty, 2u);  // the failing frame (stamped) and the restart wait's (not stamped)
    t.SaveForDecode("emptycounters", units);
}

const AgentScenario kRows[] = {
    {"RawOnDirect3D11Refused", 11, RawOnDirect3D11Refused},
    {"RawOnDirect3D11Refused", 9, RawOnDirect3D11Refused},
    {"RawOfProtectedSurface", 9, RawOfProtectedSurface},
    {"EmptySamplesCarryNoCounter", 11, EmptySamplesCarryNoCounter},
    {"EmptySamplesCarryNoCounter", 9, EmptySamplesCarryNoCounter},
};

TEST_P(PinRoad, Scenario)
{
    GetParam().body(*this);
}

INSTANTIATE_TEST_SUITE_P(PinRoad, PinRoad, ::testing::ValuesIn(kRows), kvtest::AgentScenarioName);

}  // namespace
