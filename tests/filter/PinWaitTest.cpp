// The output pin's frame-slot waits on a pin outside a graph (the waits run on the test's thread):
// the vsync-aligned wait's slot search and the vsync times the agent hands in, the panel
// self-refresh (PSR) ending at the maximum skip time, the black-frame hold that keeps PSR off, and
// the order and layout of the frame-skipped notifications.
//
// Times are performance-counter seconds as the pin reads them. Each case places its grid relative
// to "now" with a few hundred milliseconds of margin, so that the slot the wait must find does not
// depend on how fast the test thread runs. PSR entry and exit are watched through the trace
// events the pin writes (captured at the platform's write call).
#include "PinTestSupport.h"

#include "core/TraceProvider.h"
#include "stats/Notify.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace {

const wchar_t kProductKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";

// The ids of the events written while a case runs.
std::vector<USHORT> g_events;

ULONG WINAPI RecordEvent(REGHANDLE, PCEVENT_DESCRIPTOR descriptor, ULONG, PEVENT_DATA_DESCRIPTOR)
{
    g_events.push_back(descriptor->Id);
    return 0;
}

std::vector<NotifyRecord> g_notified;

void RecordNotify(void*, const NotifyRecord* record)
{
    g_notified.push_back(*record);
}

class PinWait : public kvtest::PinOutsideGraph {
protected:
    void SetUp() override
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
        PinOutsideGraph::SetUp();
        if (HasFatalFailure()) {
            return;
        }

        // Only the PSR events (enable bit 19) are on; the platform's write is recorded.
        m_savedPlatform = g_TracePlatform;
        g_TracePlatform.Write = &RecordEvent;
        g_events.clear();
        TraceControlCallback(&TraceProviderGuid, 1, 0, 0x40000, 0, nullptr, &g_TraceContext);
        ASSERT_TRUE(TraceEnableBitSet(kTraceBitPanelSelfRefresh));
        g_notified.clear();
        SetNotifyCallback(&RecordNotify, nullptr);
    }
    void TearDown() override
    {
        SetNotifyCallback(nullptr, nullptr);
        TraceControlCallback(&TraceProviderGuid, 0, 0, 0, 0, nullptr, &g_TraceContext);
        g_TracePlatform = m_savedPlatform;
        PinOutsideGraph::TearDown();
        RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
    }

    // Normal state (no PSR, no hold-off, no exit frames), open loop on a grid of `period` whose
    // last produced frame lies at `last`.
    void OpenLoopAt(double last, double period)
    {
        m_pin->m_dFramePeriod = period;
        m_pin->m_bInPSR = 0;
        m_pin->m_nPSRHoldOff = 0;
        m_pin->m_nPSRExitFrames = 0;
        m_pin->m_dAnchorFrameTime = last;
        m_pin->m_dNextFrameTime = last;
        m_pin->m_dLastFrameTime = last;
    }

    // The frame of the last wait is made after its slot, as composing and encoding take time
    // (a wait woken a little early would otherwise find that slot again).
    void FrameMadeAfterItsSlot()
    {
        while (m_pin->NowSeconds() <= m_pin->m_dLastFrameTime) {
            Sleep(1);
        }
    }

    TracePlatform m_savedPlatform = {};
};

// The vsync wait after a frame: the slot is the capture point behind the grid point after now
// when no grid point passed since the last wake, behind the one before now when one passed, and a
// slot already passed is moved to the next grid point and taken without sleeping.
TEST_F(PinWait, VsyncWaitFindsTheSlotFromTheGridPointsPassedSinceTheLastWake)
{
    struct Case {
        const char* name;
        double anchorAgo;    // grid anchor, seconds before now
        double lastWakeAgo;  // last wake, seconds before now
        double capturePoint;
        double slotAfterAnchor;  // expected slot, seconds after the anchor
        bool sleeps;
    } cases[] = {
        {"no grid point passed", 0.8, 0.7, 0.004, 1.004, true},
        {"one grid point passed", 1.1, 0.9, 0.3, 1.3, true},
        {"two passed: late, slot already gone, moved on", 2.2, 2.1, 0.0, 3.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_pin->m_dFramePeriod = 1.0;
        m_pin->m_bInPSR = 0;
        m_pin->m_bPeriodic = 0;
        m_pin->m_dCapturePoint = c.capturePoint;
        const double now = m_pin->NowSeconds();
        const double anchor = now - c.anchorAgo;
        m_pin->m_dAnchorFrameTime = anchor;
        m_pin->m_dVsyncAnchor = anchor;
        m_pin->m_dLastWakeTime = now - c.lastWakeAgo;
        uint32_t produced = 0;
        EXPECT_EQ(m_pin->WaitForVsync(&produced), S_OK);
        EXPECT_NEAR(m_pin->m_dLastFrameTime, anchor + c.slotAfterAnchor, 1e-9);
        EXPECT_EQ(m_pin->m_dVsyncAnchor, anchor);
        if (c.sleeps) {
            // Slept until the slot (millisecond granularity).
            EXPECT_GE(m_pin->m_dLastWakeTime + 0.003, anchor + c.slotAfterAnchor);
        }
        EXPECT_GE(m_pin->m_dLastWakeTime, now);
    }
    EXPECT_TRUE(g_events.empty()) << "PSR not allowed: never entered";
}

// A vsync time handed in by the agent (stored, then the event signalled) becomes the grid anchor:
// at the first wait of a run it anchors the grid, later it ends the wait and moves the anchor.
TEST_F(PinWait, VsyncTimeHandedInAnchorsTheGrid)
{
    m_pin->m_dFramePeriod = 1.0;
    m_pin->m_bInPSR = 0;
    m_pin->m_bPeriodic = 0;
    m_pin->m_dCapturePoint = 0.05;

    // First wait of a run: the grid starts at the vsync time, the slot one capture point from now.
    const double before = m_pin->NowSeconds();
    m_pin->m_dAnchorFrameTime = 0.0;
    m_pin->m_dLastWakeTime = 0.0;
    m_pin->m_dVsyncTime = before - 0.25;
    SetEvent(m_pin->m_hVsyncEvent);
    EXPECT_EQ(m_pin->WaitForVsync(nullptr), S_OK);
    EXPECT_EQ(m_pin->m_dVsyncAnchor, before - 0.25);
    EXPECT_EQ(m_pin->m_dAnchorFrameTime, before - 0.25);
    EXPECT_GE(m_pin->m_dLastFrameTime, before + 0.05);
    EXPECT_LT(m_pin->m_dLastFrameTime, m_pin->m_dLastWakeTime + 0.003);

    // First wait without a vsync time: the grid starts now.
    m_pin->m_dAnchorFrameTime = 0.0;
    m_pin->m_dLastWakeTime = 0.0;
    const double start = m_pin->NowSeconds();
    EXPECT_EQ(m_pin->WaitForVsync(nullptr), S_OK);
    EXPECT_GE(m_pin->m_dVsyncAnchor, start);
    EXPECT_EQ(m_pin->m_dAnchorFrameTime, m_pin->m_dVsyncAnchor);
    EXPECT_NEAR(m_pin->m_dLastFrameTime, m_pin->m_dVsyncAnchor + 0.05, 1e-9);

    // Later waits, periodic or not: a vsync time waiting in the event becomes the anchor.
    for (uint32_t periodic : {0u, 1u}) {
        SCOPED_TRACE(periodic);
        m_pin->m_bPeriodic = periodic;
        const double now = m_pin->NowSeconds();
        m_pin->m_dAnchorFrameTime = now - 0.8;
        m_pin->m_dVsyncAnchor = now - 0.8;
        m_pin->m_dLastWakeTime = now - 0.7;
        m_pin->m_dVsyncTime = now - 0.1;
        SetEvent(m_pin->m_hVsyncEvent);
        EXPECT_EQ(m_pin->WaitForVsync(nullptr), S_OK);
        EXPECT_EQ(m_pin->m_dVsyncAnchor, now - 0.1);
        EXPECT_NEAR(m_pin->m_dLastFrameTime, now - 0.8 + 1.0 + 0.05, 1e-9);  // the slot found before
        EXPECT_EQ(WaitForSingleObject(m_pin->m_hVsyncEvent, 0), WAIT_TIMEOUT) << "the vsync time was taken";
    }
}

// In PSR with a maximum skip time, the wait gives a frame once the slot lies that long after the
// last produced frame, and leaves PSR. Slots skipped in PSR are not reported.
TEST_F(PinWait, PsrEndsAtTheMaximumSkipTime)
{
    m_pin->m_bPSRAllowed = 1;
    m_pin->m_dPSRMaxSkipTime = 1.0;
    const double last = m_pin->NowSeconds();
    OpenLoopAt(last, 0.25);
    uint32_t produced = 0;
    EXPECT_EQ(m_pin->WaitOpenLoop(&produced), S_OK);
    EXPECT_EQ(produced, 1u);
    EXPECT_NEAR(m_pin->m_dLastFrameTime, last + 1.0, 1e-9);
    EXPECT_EQ(m_pin->m_bInPSR, 0u);
    EXPECT_EQ(m_pin->m_nPSRHoldOff, 1u);
    EXPECT_EQ(m_pin->m_nFrameNumber, 0u);
    EXPECT_TRUE(g_notified.empty());
    const std::vector<USHORT> psr = {kTraceEvtPsrEnter, kTraceEvtPsrLeave};
    EXPECT_EQ(g_events, psr);
}

// A black-frame request keeps the open-loop wait out of PSR for "ForceBlackFramePSRtime" frames
// (default eight GOPs): each of those waits gives the next slot; the wait after them enters PSR.
// The value is read while a hold is counted, so a change made during a hold counts at once.
TEST_F(PinWait, BlackFrameHoldKeepsPsrOffForItsFrames)
{
    // Without the value the hold lasts eight GOPs.
    m_pin->m_bPSRAllowed = 0;
    OpenLoopAt(m_pin->NowSeconds(), 0.125);
    m_pin->m_nBlackFramePSRHold = 1;
    EXPECT_EQ(m_pin->WaitOpenLoop(nullptr), S_OK);
    EXPECT_EQ(m_pin->m_ForceBlackFramePSRtime, static_cast<uint32_t>(m_pin->m_gopSize) * 8u);
    EXPECT_EQ(m_pin->m_nBlackFramePSRHold, 2u);
    m_pin->m_nBlackFramePSRHold = 0;

    const DWORD frames = 3;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kProductKey, L"ForceBlackFramePSRtime", REG_DWORD, &frames,
                              sizeof(frames)),
              ERROR_SUCCESS);
    m_pin->m_bPSRAllowed = 1;
    m_pin->m_dPSRMaxSkipTime = 0.5;
    OpenLoopAt(m_pin->NowSeconds(), 0.125);
    m_pin->m_nBlackFramePSRHold = 1;  // what the black-frame request stores
    const uint32_t holdAfter[] = {2, 3, 0};
    for (uint32_t hold : holdAfter) {
        SCOPED_TRACE(hold);
        FrameMadeAfterItsSlot();
        const double before = m_pin->m_dLastFrameTime;
        EXPECT_EQ(m_pin->WaitOpenLoop(nullptr), S_OK);
        EXPECT_EQ(m_pin->m_ForceBlackFramePSRtime, frames);
        EXPECT_EQ(m_pin->m_nBlackFramePSRHold, hold);
        EXPECT_NEAR(m_pin->m_dLastFrameTime, before + 0.125, 1e-9) << "the next slot";
        EXPECT_TRUE(g_events.empty()) << "no PSR during the hold";
    }
    // The hold is over: PSR is entered and lasts until the maximum skip time.
    FrameMadeAfterItsSlot();
    const double before = m_pin->m_dLastFrameTime;
    EXPECT_EQ(m_pin->WaitOpenLoop(nullptr), S_OK);
    EXPECT_NEAR(m_pin->m_dLastFrameTime, before + 0.5, 1e-9);
    const std::vector<USHORT> psr = {kTraceEvtPsrEnter, kTraceEvtPsrLeave};
    EXPECT_EQ(g_events, psr);
}

// A late open-loop wait reports each slot passed as one frame-skipped notification, in frame
// order, numbered from the pin's frame number, before the frame number moves past them.
TEST_F(PinWait, SkippedFramesAreNotifiedInFrameOrder)
{
    const double last = m_pin->NowSeconds() - 3.5 * 0.25;
    OpenLoopAt(last, 0.25);
    m_pin->m_nFrameNumber = 40;
    EXPECT_EQ(m_pin->WaitOpenLoop(nullptr), S_OK);
    EXPECT_EQ(m_pin->m_nFrameNumber, 43u);
    ASSERT_EQ(g_notified.size(), 3u);
    for (size_t i = 0; i < g_notified.size(); ++i) {
        SCOPED_TRACE(i);
        const NotifyRecord& r = g_notified[i];
        EXPECT_EQ(r.kind, kNotifyKindFrame);
        EXPECT_EQ(r.code, kNotifyFrameSkipped);
        EXPECT_EQ(r.frameUnit, 40u + i);
        EXPECT_EQ(r.zero4, 0u);
        EXPECT_EQ(r.zero12, 0u);
        EXPECT_EQ(r.arg1, 0u);
        EXPECT_EQ(r.arg2, 0u);
    }
}

}  // namespace
