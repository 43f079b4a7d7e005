// The output pin's copies of the agent's settings: what a run takes when it starts and what each
// frame takes (see KVSourceOutputPin.h, Threads). Streaming thread only, each copy in one hold of
// the settings lock.

#include "filter/KVSourceOutputPin.h"

#include <cstring>

void CKVSourceOutputPin::ApplyRunStartSettings(const PinSettings& settings)
{
    m_DXVersion = settings.m_DXVersion;
    m_codecFourCC = settings.m_codecFourCC;
    m_codecProfile = settings.m_codecProfile;
    m_codecLevel = settings.m_codecLevel;
    m_gopSize = settings.m_gopSize;
    m_rateControl = settings.m_rateControl;
    m_decodeBufferDelay = settings.m_decodeBufferDelay;
    m_bufferSizeKB = settings.m_bufferSizeKB;
    m_maxFrameSize = settings.m_maxFrameSize;
    m_bRollingIntra = settings.m_bRollingIntra;
    m_bLowDelay = settings.m_bLowDelay;
    m_cabacMode = settings.m_cabacMode;
    m_targetUsage = settings.m_targetUsage;
    m_targetKbps = settings.m_targetKbps;
    m_maxKbps = settings.m_maxKbps;
    m_bAdaptiveBitrate = settings.m_bAdaptiveBitrate;
    std::memcpy(m_abrBytes6, settings.m_abrBytes6, sizeof(m_abrBytes6));
    m_abrValue25 = settings.m_abrValue25;
    m_abrValue29 = settings.m_abrValue29;
    m_abrValue33 = settings.m_abrValue33;
}

void CKVSourceOutputPin::ApplyFrameSettings(const PinSettings& settings)
{
    m_pAbrPullInterface = settings.m_pAbrPullInterface;
    m_bDisplayActive = settings.m_bDisplayActive;
    m_bDisplayVisible = settings.m_bDisplayVisible;
    m_bDisplayPower = settings.m_bDisplayPower;
    m_dFrameRate = settings.m_dFrameRate;
    m_dFramePeriod = settings.m_dFramePeriod;
    m_AvgTimePerFrame = settings.m_AvgTimePerFrame;
    PsuedoFrameDur = settings.PsuedoFrameDur;
    m_dCurrentFrameRate = settings.m_dCurrentFrameRate;
    m_bSplashScreen = settings.m_bSplashScreen;
    m_bDisconnectedScreen = settings.m_bDisconnectedScreen;
    m_nSkipFrames = settings.m_nSkipFrames;
    m_bPSRAllowed = settings.m_bPSRAllowed;
    m_dPSRMaxSkipTime = settings.m_dPSRMaxSkipTime;
    m_dCapturePoint = settings.m_dCapturePoint;
    m_bPeriodic = settings.m_bPeriodic;
    m_bOpenLoop = settings.m_bOpenLoop;
}

void CKVSourceOutputPin::TakeRunSettings()
{
    SettingsLock lock;
    ApplyRunStartSettings(m_settings);
    m_runConfig = g_VideoSourceConfig;
    // The run's surfaces and bitmap frames take the aligned size from its exact size, which
    // PrepareRun holds to the size composition was set up for.
    DeriveAlignedSize(&m_runConfig);
    // A graphics restart the agent reported before this run does not concern its shutdown.
    m_tdrRequestsTaken = m_settings.m_tdrRequests;
    m_bTDRRestart = 0;
}

void CKVSourceOutputPin::TakeFrameSettings()
{
    SettingsLock lock;
    const PinSettings& settings = m_settings;
    ApplyFrameSettings(settings);
    m_pacingChangesTaken = settings.m_pacingChanges;
    if (settings.m_blackFrameRequests != m_blackFrameRequestsTaken) {
        // A black-frame run starts; its end (or its count) is the run's, not the agent's.
        m_blackFrameRequestsTaken = settings.m_blackFrameRequests;
        m_nBlackFrameMode = settings.m_nBlackFrameMode;
        m_blackFrameType = settings.m_blackFrameType;
        m_nBlackFramePSRHold = settings.m_nBlackFramePSRHold;
    }
    if (settings.m_cinematicRequests != m_cinematicRequestsTaken) {
        m_cinematicRequestsTaken = settings.m_cinematicRequests;
        m_bCinematicSync = settings.m_bCinematicSync;
        m_bAnchorUpdate = 0;
        m_dAnchorFrameTime = settings.m_dAnchorFrameTime;
        m_dNextFrameTime = settings.m_dNextFrameTime;
        m_dNewAnchorFrameTime = 0.0;
    }
    if (settings.m_anchorUpdateRequests != m_anchorUpdateRequestsTaken) {
        m_anchorUpdateRequestsTaken = settings.m_anchorUpdateRequests;
        // An update that a later switch of the mode cancelled is not taken.
        if (settings.m_bAnchorUpdate != 0) {
            m_dNewAnchorFrameTime = settings.m_dNewAnchorFrameTime;
            m_bAnchorUpdate = 1;
        }
    }
}

bool CKVSourceOutputPin::PacingSettingsChanged() const
{
    SettingsLock lock;
    return m_settings.m_pacingChanges != m_pacingChangesTaken;
}

bool CKVSourceOutputPin::GraphicsRestartReported() const
{
    SettingsLock lock;
    return m_settings.m_tdrRequests != m_tdrRequestsTaken;
}
