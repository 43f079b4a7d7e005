// The output pin's frame pacing: the open-loop and vsync-aligned waits with their panel
// self-refresh (PSR) logic (see KVSourceOutputPin.h). Runs on the streaming thread only.

#include "filter/KVSourceOutputPin.h"

#include "filter/FramePacingGrid.h"
#include "filter/KVSource.h"

#include "core/Log.h"
#include "core/TraceProvider.h"
#include "stats/Notify.h"

#include <cmath>

namespace {
const wchar_t kProductKeyPath[] = L"SOFTWARE\\Veloq Corporation\\Veloq Kavu";

// Milliseconds to sleep for a wait of `seconds`; waits below 2 ms are not slept.
DWORD SleepMs(double seconds)
{
    const double ms = seconds * 1000.0;
    if (ms < 2.0) {
        return 0;
    }
    // The fraction is cut off, so the requested sleep does not reach past the slot: 0.01667 s
    // gives 16 ms. A negative wait has already returned 0 above, which keeps the cast to an
    // unsigned type in range.
    return static_cast<DWORD>(ms);
}
}  // namespace

double CKVSourceOutputPin::NowSeconds() const
{
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / m_dQpcFrequency;
}

// Turns the gap between two slots into skipped-frame notices and moves m_nFrameNumber on by the
// same count. With a period of 0.02 s, a gap from 1.00 to 1.07 holds 3 whole periods, so numbers
// 100, 101 and 102 are posted and m_nFrameNumber becomes 103.
void CKVSourceOutputPin::CountSkippedFrames(double from, double to, uint32_t inPsr)
{
    if (to <= from || m_dFramePeriod <= 0.0) {
        return;
    }
    const uint32_t n = static_cast<uint32_t>((to - from) / m_dFramePeriod);
    // Slots passed over in settled self-refresh are intended, so with inPsr set they are neither
    // posted nor added to the frame number.
    if (inPsr != 0 && m_bInPSR != 0 && m_nPSRExitFrames == 0) {
        return;
    }
    // One period is the ordinary step from a frame to the next, not a skip.
    if (n <= 1) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        PostNotifyFrameSkipped(static_cast<uint64_t>(m_nFrameNumber) + i);
    }
    m_nFrameNumber += n;
}

// Sizes the burst of frames that PsrPass produces during self-refresh: from the entry frame to the
// next due refresh, plus one full interval. Entry at frame 100, next refresh at 120 and an
// interval of 30 give 50.
void CKVSourceOutputPin::GetPsrRefreshFrames(int32_t* out) const
{
    if (out == nullptr) {
        return;
    }
    *out = static_cast<int32_t>(m_keyFrames.m_nextRefreshFrame - m_psrEntryFrame + m_keyFrames.m_refreshInterval);
}

// Tells whether more than one second of system time has passed since the pin entered self-refresh.
// FILETIME counts 100 ns units, so the limit of 10000000 is one second. If a time does not
// convert, the second counts as elapsed.
bool CKVSourceOutputPin::PsrSecondElapsed() const
{
    SYSTEMTIME now = {};
    GetSystemTime(&now);
    FILETIME entryFile = {};
    FILETIME nowFile = {};
    if (!SystemTimeToFileTime(&m_psrEntryTime, &entryFile) || !SystemTimeToFileTime(&now, &nowFile)) {
        return true;
    }
    ULARGE_INTEGER entry = {};
    entry.LowPart = entryFile.dwLowDateTime;
    entry.HighPart = entryFile.dwHighDateTime;
    ULARGE_INTEGER current = {};
    current.LowPart = nowFile.dwLowDateTime;
    current.HighPart = nowFile.dwHighDateTime;
    // The first comparison keeps the unsigned subtraction from wrapping when the system clock was
    // set back after the entry.
    return current.QuadPart > entry.QuadPart && current.QuadPart - entry.QuadPart > 10000000ull;
}

// Takes over a requested mode between two frames, so a wait does not change its kind halfway;
// PsrPass ends a self-refresh wait early when a switch is pending. Both new values and the flag
// are handled under the lock so that they stay one consistent set.
void CKVSourceOutputPin::ApplyCaptureModeSwitch()
{
    if (m_bModeSwitchPending == 0) {
        return;
    }
    EnterCriticalSection(&m_csCaptureMode);
    m_bOpenLoop = m_newOpenLoop;
    m_bPSRAllowed = m_newPSRAllowed;
    m_bModeSwitchPending = 0;
    // Zero means "no anchor yet" to both waits, so the new mode starts its own grid instead of
    // continuing the old one's.
    m_dAnchorFrameTime = 0.0;
    m_dLastWakeTime = 0.0;
    m_dVsyncAnchor = 0.0;
    LogPrintf(__FILE__, __LINE__, KV_LOG_MODULE, "Entering New Capture Mode: OpenLoop: %ld, PSR: %ld",
              static_cast<long>(m_bOpenLoop), static_cast<long>(m_bPSRAllowed));
    LeaveCriticalSection(&m_csCaptureMode);
}

void CKVSourceOutputPin::PaceFrame()
{
    // Must come first: the choice between the two waits below depends on the mode it sets.
    ApplyCaptureModeSwitch();
    // Zero marks the first frame of a run; StartStreaming and ApplyRunStart both reset it.
    if (m_qpcPacingStart == 0) {
        LARGE_INTEGER counter = {};
        QueryPerformanceCounter(&counter);
        m_qpcPacingStart = counter.QuadPart;
    } else if (m_pClock == nullptr && m_pKVFilter != nullptr) {
        // A clock given to this pin's own filter after the run started.
        m_pKVFilter->GetSyncSource(&m_pClock);
    }
    // A live source: without a reference clock the frames are still paced, by the performance
    // counter that both waits use anyway.
    if (m_bCinematicSync != 0 || m_bOpenLoop != 0) {
        (void)WaitOpenLoop(nullptr);
    } else {
        (void)WaitForVsync(nullptr);
    }
}

// Common end of both waits, except when a refresh frame is produced inside self-refresh. It drops
// the refresh burst and leaves self-refresh once no exit frames remain. The hold-off set here
// makes PsrPass produce at the next slot too, so the pin does not re-enter at once.
HRESULT CKVSourceOutputPin::FinishWait()
{
    m_bPsrRefreshArmed = 0;
    m_nPsrRefreshFrames = 0;
    m_psrEntryFrame = 0;
    if (m_bInPSR != 0 && m_nPSRExitFrames == 0) {
        if (TraceEnableBitSet(kTraceBitPanelSelfRefresh)) {
            TraceEventWrite_NoData(g_TraceRegHandle, TraceDescriptor(kTraceEvtPsrLeave));
        }
        m_bInPSR = 0;
        m_nPSRHoldOff = 1;
    }
    // The planned slot is stored, not the time of waking, so sleep jitter does not build up in
    // later slots or skip counts.
    m_dLastFrameTime = m_dNextFrameTime;
    return S_OK;
}

// "ForceBlackFramePSRtime" as it stands now. Read only while a black-frame hold is counted, the one
// thing it decides, rather than at every wait: a registry read is several kernel calls per frame.
void CKVSourceOutputPin::ReadForceBlackFramePsrTime()
{
    ptk::RegKey product;
    // Without a registry value the hold lasts eight GOPs, counted in frames: a GOP of 30 gives
    // 240.
    DWORD value = static_cast<DWORD>(m_gopSize) * 8u;
    if (product.Open(HKEY_CURRENT_USER, kProductKeyPath, false, KEY_READ) != ERROR_SUCCESS ||
        product.QueryValue(L"ForceBlackFramePSRtime", &value) != ERROR_SUCCESS) {
        value = static_cast<DWORD>(m_gopSize) * 8u;
    }
    m_ForceBlackFramePSRtime = value;
}

bool CKVSourceOutputPin::PsrPass(bool openLoop, double* lastPsrSlot, bool* finish, bool* produce)
{
    *finish = false;
    *produce = false;
    const bool maxSkip = m_dLastFrameTime != 0.0 && m_dPSRMaxSkipTime != 0.0 &&
                         m_dNextFrameTime >= m_dLastFrameTime + m_dPSRMaxSkipTime;
    // A pacing setting the agent changed meanwhile ends the wait too: the next frame takes it.
    if (m_bPSRAllowed == 0 || m_nFrameRequests != 0 || m_nPSRHoldOff != 0 || m_nPSRExitFrames != 0 || maxSkip ||
        (openLoop && m_nBlackFramePSRHold != 0) || PacingSettingsChanged()) {
        return true;
    }
    if (m_bModeSwitchPending != 0) {
        m_nPSRHoldOff = 0;
        m_nPSRExitFrames = 0;
        *finish = true;
        return false;
    }
    if (m_bInPSR != 0) {
        CountSkippedFrames(*lastPsrSlot, m_dNextFrameTime, 1);
        *lastPsrSlot = m_dNextFrameTime;
        if (m_bPsrRefreshArmed == 0 && PsrSecondElapsed()) {
            GetPsrRefreshFrames(&m_nPsrRefreshFrames);
            m_bPsrRefreshArmed = 1;
        }
        if (m_nPsrRefreshFrames > 0) {
            m_nPsrRefreshFrames -= 1;
            *produce = true;
        }
        return false;
    }
    if (TraceEnableBitSet(kTraceBitPanelSelfRefresh)) {
        TraceEventWrite_NoData(g_TraceRegHandle, TraceDescriptor(kTraceEvtPsrEnter));
    }
    m_bInPSR = 1;
    *lastPsrSlot = m_dNextFrameTime;
    m_psrEntryFrame = m_nFrameNumber;
    GetSystemTime(&m_psrEntryTime);
    return false;
}

// Bookkeeping for a normally produced frame: it advances the black-frame hold, the exit frames or
// the hold-off, then consumes requests.
void CKVSourceOutputPin::PsrClosing(bool openLoop, double lastPsrSlot, uint32_t* produced)
{
    if (openLoop && m_nBlackFramePSRHold != 0) {
        ReadForceBlackFramePsrTime();
        m_nBlackFramePSRHold += 1;
        // Clearing the hold lets PsrPass consider self-refresh again. A hold that starts at 1 with
        // a limit of 240 is cleared on the 240th frame.
        if (m_nBlackFramePSRHold > m_ForceBlackFramePSRtime) {
            m_nBlackFramePSRHold = 0;
        }
    }
    if (m_bPSRAllowed != 0 && m_bInPSR != 0) {
        if (m_nPSRExitFrames > 0) {
            m_nPSRExitFrames -= 1;
        } else {
            CountSkippedFrames(lastPsrSlot, m_dNextFrameTime, 1);
            if (produced != nullptr) {
                *produced = 1;
            }
        }
    } else if (m_bPSRAllowed != 0) {
        // Requests keep the hold-off at 1, so one more frame follows the last request. Three
        // requests give a frame that leaves 1, a frame that leaves 0, and a third that uses up the
        // hold-off.
        if (m_nFrameRequests != 0) {
            m_nPSRHoldOff = 1;
        } else if (m_nPSRHoldOff > 0) {
            m_nPSRHoldOff -= 1;
        }
    }
    // Each produced frame consumes pending requests down to at most one more frame.
    LONG pending;
    // The count may change between the read and the exchange; the loop then retries, so a request
    // added meanwhile is not overwritten.
    do {
        pending = m_nFrameRequests;
    } while (InterlockedCompareExchange(&m_nFrameRequests, pending > 1 ? 1 : 0, pending) != pending);
}

// Paces against a fixed grid of anchor plus whole periods. Each pass finds a slot, sleeps up to it
// and asks PsrPass what to do; slots passed over in self-refresh simply loop.
HRESULT CKVSourceOutputPin::WaitOpenLoop(uint32_t* produced)
{
    double lastPsrSlot = 0.0;
    for (;;) {
        if (CheckRequest(nullptr)) {
            return FinishWait();
        }
        const double now = NowSeconds();
        if (m_dAnchorFrameTime == 0.0) {
            m_dAnchorFrameTime = now;
            m_dNextFrameTime = now;
        }
        if (m_bAnchorUpdate != 0) {
            m_dAnchorFrameTime = m_dNewAnchorFrameTime;
            m_dNextFrameTime = m_dAnchorFrameTime;
        }
        bool late = false;
        if (m_dFramePeriod > 0.0) {
            if (m_dLastFrameTime != 0.0 && m_dNextFrameTime <= m_dLastFrameTime && now <= m_dNextFrameTime) {
                // Woken a little before the last frame's slot and produced that frame at once
                // (a black frame, say): its slot is taken, the next one is this frame's.
                m_dNextFrameTime = m_dLastFrameTime + m_dFramePeriod;
            }
            if (now > m_dNextFrameTime) {
                // The slots passed since the next one, counted at once (an anchor far in the past
                // is no long walk): the first slot at or after now.
                const double passed = std::ceil((now - m_dNextFrameTime) / m_dFramePeriod);
                // This is also the normal step: after a frame at 10.00, now is 10.005 and one
                // period of 0.02 leads to 10.02. At 10.05 three periods lead to 10.06, which
                // counts as late.
                m_dNextFrameTime += passed * m_dFramePeriod;
                // Guards against rounding in the division that leaves the slot just before now.
                if (now > m_dNextFrameTime) {
                    m_dNextFrameTime += m_dFramePeriod;
                }
                late = m_bAnchorUpdate == 0 && passed >= 2.0;
            } else if (m_dNextFrameTime - now > 2 * m_dFramePeriod) {
                // An anchor far in the future keeps its phase, not its distance: the wait never
                // exceeds one period.
                KV_LOG(4, "Next frame time is much > current time: [%f - %f > %f]", m_dNextFrameTime, now,
                       2 * m_dFramePeriod);
                m_dNextFrameTime = GridPointAfter(m_dNextFrameTime, now, m_dFramePeriod);
            }
        }
        m_bAnchorUpdate = 0;
        if (late && m_dNextFrameTime != 0.0) {
            // A late frame takes the slot that has just passed and is not slept for: 10.06 goes
            // back to 10.04.
            m_dNextFrameTime -= m_dFramePeriod;
        }
        if (m_dLastFrameTime != 0.0 && !(m_bInPSR != 0 && m_nPSRExitFrames == 0)) {
            CountSkippedFrames(m_dLastFrameTime, m_dNextFrameTime, 0);
        }
        const DWORD ms = late ? 0 : SleepMs(m_dNextFrameTime - now);
        if (ms >= 2) {
            (void)WaitUnlessStopped(ms);
        }

        bool finish = false;
        bool produce = false;
        if (PsrPass(true, &lastPsrSlot, &finish, &produce)) {
            PsrClosing(true, lastPsrSlot, produced);
            return FinishWait();
        }
        if (finish) {
            return FinishWait();
        }
        if (produce) {
            // FinishWait is left out on purpose: it would end self-refresh and discard the rest of
            // the burst.
            return S_OK;
        }
    }
}

// Paces against the vsync grid, aiming at m_dCapturePoint after a vsync. The anchor follows newly
// signalled vsync times; between signals the grid is extended by whole frame periods.
HRESULT CKVSourceOutputPin::WaitForVsync(uint32_t* produced)
{
    double lastPsrSlot = 0.0;
    for (;;) {
        if (CheckRequest(nullptr)) {
            return FinishWait();
        }
        double now = NowSeconds();
        if (m_dAnchorFrameTime == 0.0) {
            // A zero timeout only polls the event. Without a signalled vsync the current time
            // serves as a provisional anchor.
            if (WaitForSingleObject(m_hVsyncEvent, 0) != WAIT_OBJECT_0) {
                m_dVsyncAnchor = NowSeconds();
                m_dAnchorFrameTime = m_dVsyncAnchor;
                m_dNextFrameTime = m_dVsyncAnchor + m_dCapturePoint;
            } else {
                m_dVsyncAnchor = m_dVsyncTime;
                m_dAnchorFrameTime = m_dVsyncAnchor;
                m_dNextFrameTime = NowSeconds() + m_dCapturePoint;
            }
        }
        bool late = false;
        if (m_dLastWakeTime != 0.0 && m_dFramePeriod > 0.0) {
            if (m_dVsyncAnchor == 0.0) {
                m_dVsyncAnchor = NowSeconds();
            }
            uint32_t crossed = 0;
            if (FAILED(GridPointsCrossed(m_dVsyncAnchor, m_dLastWakeTime, now, m_dFramePeriod, &crossed))) {
                crossed = 0;
            }
            double t;
            // With no vsync since the last wake, the target belongs to the next one. Otherwise it
            // belongs to the one just passed, and two or more mean the thread is behind, so it
            // does not sleep.
            if (crossed == 0) {
                t = GridPointAfter(m_dVsyncAnchor, now, m_dFramePeriod);
            } else {
                t = GridPointBefore(m_dVsyncAnchor, now, m_dFramePeriod);
                late = crossed >= 2;
            }
            m_dNextFrameTime = t + m_dCapturePoint;
        }
        if (now > m_dNextFrameTime) {
            KV_LOG(4, "Next Vsync time < current time: [now %f > %f]", now, m_dNextFrameTime);
            // Without an anchor or a period there is no grid to step along, so the target becomes
            // now and the wait is zero.
            m_dNextFrameTime = m_dVsyncAnchor != 0.0 && m_dFramePeriod > 0.0
                                   ? GridPointAfter(m_dVsyncAnchor, now, m_dFramePeriod) + m_dCapturePoint
                                   : now;
        }
        if (m_dNextFrameTime - now > 2 * m_dFramePeriod) {
            KV_LOG(4, "Next Vsync time is much > current time: [%f - %f > %f]", m_dNextFrameTime, now,
                   2 * m_dFramePeriod);
            m_dNextFrameTime = m_dVsyncAnchor != 0.0 && m_dFramePeriod > 0.0
                                   ? GridPointAfter(m_dVsyncAnchor, now, m_dFramePeriod) + m_dCapturePoint
                                   : now;
        }
        const DWORD ms = late ? 0 : SleepMs(m_dNextFrameTime - now);
        if (m_bPeriodic != 0) {
            (void)WaitUnlessStopped(ms);
            if (WaitForSingleObject(m_hVsyncEvent, 0) == WAIT_OBJECT_0) {
                m_dVsyncAnchor = m_dVsyncTime;
            }
        } else {
            // A new vsync time ends the wait early, and so does a stop (the next pass leaves).
            HANDLE waits[2] = {m_hVsyncEvent, GetRequestHandle()};
            const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, ms);
            if (woken == WAIT_OBJECT_0) {
                m_dVsyncAnchor = m_dVsyncTime;
            } else if (woken == WAIT_TIMEOUT) {
                ResetEvent(m_hVsyncEvent);
            }
        }
        // The next pass, or the next call, counts the vsyncs crossed from this moment.
        m_dLastWakeTime = NowSeconds();

        bool finish = false;
        bool produce = false;
        if (PsrPass(false, &lastPsrSlot, &finish, &produce)) {
            PsrClosing(false, lastPsrSlot, produced);
            return FinishWait();
        }
        if (finish) {
            return FinishWait();
        }
        if (produce) {
            return S_OK;
        }
    }
}
