// Key-frame bookkeeping of the output pin (see KeyFrameDecision.h).

#include "filter/KeyFrameDecision.h"

#include <windows.h>

namespace {
// Seconds since the last key frame, from the signed 32-bit difference of two clock() readings.
float SecondsSinceKey(const KeyFrameState& state, int32_t clockMs)
{
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(clockMs) -
                                              static_cast<uint32_t>(state.m_lastKeyFrameClock));
    return static_cast<float>(static_cast<float>(diff) / 1000.0);
}
}  // namespace

void KeyFrameState::ResetForRun()
{
    m_bFirstKeyFrameSent = 0;
    m_nPostponedIDRs = 0;
}

uint32_t DecideKeyFrame(KeyFrameState& state, uint32_t framesEncoded, int32_t clockMs, uint32_t* note)
{
    if (note != nullptr) {
        *note = kKeyFrameNoteNone;
    }
    uint32_t forceKey = state.m_bIDRRequest;
    if (state.m_bEnableIDRScreening != 0) {
        // Read and cleared in one step: a request the agent stores meanwhile is never lost.
        forceKey = static_cast<uint32_t>(
            InterlockedExchange(reinterpret_cast<volatile LONG*>(&state.m_bIDRRequest), 0));
        if (forceKey != 0 && state.m_bFirstKeyFrameSent != 0) {
            if (SecondsSinceKey(state, clockMs) < 0.5) {
                forceKey = 0;
                state.m_nPostponedIDRs += 1;
            }
        } else if (forceKey != 0) {
            if (note != nullptr) {
                *note = kKeyFrameNoteBeforeFirstKey;
            }
        } else if (static_cast<int32_t>(state.m_nPostponedIDRs) > 0) {
            if (SecondsSinceKey(state, clockMs) >= 0.5) {
                forceKey = 1;
            }
        }
    }
    if (forceKey == 0 && state.m_initialIDRInterval != 0 && framesEncoded <= state.m_initialIDRLastFrame &&
        framesEncoded % state.m_initialIDRInterval == 0) {
        if (note != nullptr) {
            *note = kKeyFrameNoteInitial;
        }
        forceKey = 1;
    }
    return forceKey;
}

void NoteEncodedFrame(KeyFrameState& state, uint32_t isKey, uint32_t frameNumber, int32_t clockMs)
{
    if (isKey != 0 || frameNumber == state.m_nextRefreshFrame) {
        state.m_nextRefreshFrame = frameNumber + state.m_refreshInterval;
    }
    if (isKey != 0 && state.m_bEnableIDRScreening != 0) {
        state.m_bFirstKeyFrameSent = 1;
        state.m_nPostponedIDRs = 0;
        state.m_lastKeyFrameClock = clockMs;
    }
}

uint32_t NextGopFrame(uint32_t gopFrame, uint16_t gopSize, uint32_t forceKey)
{
    const uint32_t next = gopFrame + 1;
    if (forceKey != 0 || (gopSize != 0 && next % gopSize == 0)) {
        return 0;
    }
    return next;
}
