#pragma once
// KeyFrameState: the output pin's key-frame bookkeeping, with the decision whether the next frame
// must be a key (IDR) frame and the updates after each encode.
//
// The agent asks for a key frame by setting m_bIDRRequest (a plain store from its thread). With
// screening on, a request within 0.5 s of the last key frame is postponed and counted, and the
// first frame at least 0.5 s after that key frame is forced instead. During the first seconds of
// a stream key frames are forced at a fixed interval of encoded frames. The process clock in
// milliseconds (the runtime library's clock()) is passed in, so the decision is a pure function
// of the state and that clock.
//
// Threads: everything except the agent's store to m_bIDRRequest runs on the pin's streaming
// thread; there is no lock. With screening on, the decision takes the request with one
// interlocked exchange, so a request stored while a frame is decided waits for the next frame.
// Nothing here fails.

#include <cstdint>

struct KeyFrameState {
    uint32_t m_bIDRRequest = 0;          // the agent's pending IDR request (32-bit aligned: interlocked)
    uint32_t m_bEnableIDRScreening = 0;  // 1: requests within 0.5 s of the last key frame wait
    int32_t m_lastKeyFrameClock = 0;     // clock() when the last key frame was produced
    uint8_t m_bFirstKeyFrameSent = 0;    // a key frame was produced with screening on
    uint32_t m_nPostponedIDRs = 0;       // requests postponed since the last key frame
    uint32_t m_initialIDRInterval = 0;   // encoded frames between forced key frames at stream start
    uint32_t m_initialIDRLastFrame = 0;  // last encoded-frame number of the initial forcing
    uint32_t m_nextRefreshFrame = 0;     // frame number at which the next refresh period starts
    uint32_t m_refreshInterval = 0;      // length of the refresh period in frames

    // Per-run resets of the streaming start.
    void ResetForRun();
};

// What the decision found besides its answer, for the caller's log lines.
enum KeyFrameNote : uint32_t {
    kKeyFrameNoteNone = 0,
    kKeyFrameNoteBeforeFirstKey = 1,  // a request before any key frame with screening on (honoured)
    kKeyFrameNoteInitial = 2,         // forced by the initial interval
};

// The key-frame decision before a frame is encoded: 1 to force a key frame. framesEncoded is the
// count of frames produced by the encode path in this run; clockMs the process clock now.
uint32_t DecideKeyFrame(KeyFrameState& state, uint32_t framesEncoded, int32_t clockMs, uint32_t* note);

// Bookkeeping after the encode: isKey as the encoder reported it, frameNumber the number of the
// frame just produced.
void NoteEncodedFrame(KeyFrameState& state, uint32_t isKey, uint32_t frameNumber, int32_t clockMs);

// The GOP position after a produced frame: +1, back to 0 at a multiple of the GOP size or after a
// forced key frame. A GOP size of 0 counts only the forced restarts.
uint32_t NextGopFrame(uint32_t gopFrame, uint16_t gopSize, uint32_t forceKey);
