#pragma once
// PinSettings: the output pin's settings as the agent set them through the control interface, one
// record per pin (CKVSourceOutputPin::m_settings). The fields carry the names of the pin's own
// fields that the streaming thread uses: a run copies them into those once, when it starts
// (the run-start group), and once per frame (the per-frame group); requests the agent posts
// (black frames, a cinematic-sync anchor and its updates, a graphics restart) are counted, and
// the streaming thread takes a request when the count differs from the one it took last.
//
// Threads: written only by the control commands (CKVSource::SetParam, the agent's threads) and
// read by the graph's and the streaming thread, always under the settings lock (SettingsLock,
// VideoSourceConfig.h), which also guards the process-wide VideoSourceConfig. No thread writes a
// value derived from the stream or the registry here; those stay in the pin's run state.
//
// Failure: none; a plain record.

#include <cstdint>

struct PinSettings {
    // Run-start group: taken once when a run starts; a change applies at the next run.
    uint32_t m_DXVersion = 9;  // 9 or 11: composition and encoding path
    uint32_t m_codecFourCC = 0x20435641u;  // "AVC "
    uint16_t m_codecProfile = 100;
    uint16_t m_codecLevel = 40;
    uint16_t m_gopSize = 15;
    uint16_t m_rateControl = 2;
    uint16_t m_decodeBufferDelay = 0;
    uint16_t m_bufferSizeKB = 1200;
    uint32_t m_maxFrameSize = 0;
    uint32_t m_bRollingIntra = 0;
    uint32_t m_bLowDelay = 0;
    uint32_t m_cabacMode = 0;
    uint32_t m_targetUsage = 0;
    uint32_t m_targetKbps = 0;
    uint32_t m_maxKbps = 0;
    uint32_t m_bAdaptiveBitrate = 0;
    uint8_t m_abrBytes6[6] = {};
    uint32_t m_abrValue25 = 0;
    uint32_t m_abrValue29 = 0;
    uint32_t m_abrValue33 = 0;

    // Per-frame group: taken at the start of every frame.
    void* m_pAbrPullInterface = nullptr;  // the agent's, kept without a reference
    uint32_t m_bDisplayActive = 1;
    uint32_t m_bDisplayVisible = 1;
    uint32_t m_bDisplayPower = 1;
    double m_dFrameRate = 30.0;
    double m_dFramePeriod = 1.0 / 30.0;
    uint32_t m_AvgTimePerFrame = 333333;  // 100-ns units, rounded
    int64_t PsuedoFrameDur = 333334;      // 100-ns units, the period's ceiling
    double m_dCurrentFrameRate = 30.0;
    uint32_t m_bSplashScreen = 0;
    uint32_t m_bDisconnectedScreen = 0;
    int32_t m_nSkipFrames = 0;
    uint32_t m_bPSRAllowed = 0;
    double m_dPSRMaxSkipTime = 0.0;
    double m_dCapturePoint = 0.0;
    uint32_t m_bPeriodic = 0;
    uint32_t m_bOpenLoop = 1;
    // Counts every change of a pacing setting above: a frame waiting in the panel self-refresh
    // leaves its wait when it changes, so that the next frame paces by the new value.
    uint32_t m_pacingChanges = 0;

    // Requests, each with its count.
    uint32_t m_nBlackFrameMode = 0;  // black frames: mode, frame type, PSR hold
    uint64_t m_blackFrameType = 0;
    uint32_t m_nBlackFramePSRHold = 0;
    uint32_t m_blackFrameRequests = 0;
    uint32_t m_bCinematicSync = 0;  // cinematic sync on or off, with its anchor
    double m_dAnchorFrameTime = 0.0;
    double m_dNextFrameTime = 0.0;
    uint32_t m_cinematicRequests = 0;
    uint32_t m_bAnchorUpdate = 0;  // a new anchor for a cinematic sync that is on
    double m_dNewAnchorFrameTime = 0.0;
    uint32_t m_anchorUpdateRequests = 0;
    uint32_t m_bTDRRestart = 0;  // the graphics device was reset: the run shuts the library down so
    uint32_t m_tdrRequests = 0;
};
