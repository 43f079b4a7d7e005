// The output pin's streaming start and stop: Run, OnThreadCreate, OnThreadDestroy and the
// set-up they share (see KVSourceOutputPin.h).

#include "filter/KVSourceOutputPin.h"

#include "filter/KVSource.h"
#include "filter/StreamCopyFile.h"
#include "filter/VideoSourceConfig.h"

#include "compose/ComposeInterface.h"
#include "core/Log.h"
#include "KavuFilterInterface.h"

#include <avrt.h>

#include <cstring>

namespace {
const wchar_t kProductKeyPath[] = L"SOFTWARE\\Veloq Corporation\\Veloq Kavu";
const wchar_t kTimeCodeClass[] = L"TimeCode_Window_Class";
// Switching CAVLC off selects CABAC, as the log line in ConfigureEncoders reports it.
const uint16_t kCavlcOff = 32;
const uint16_t kRecoveryPointSeiOn = 16;
const uint32_t kSurfaceCount = 8;
// Run polls a clock that does not answer for at most this many 2-ms sleeps.
const int kClockPollTries = 500;

// Records that the window is gone, however it was closed, so that DrawTimeCode stops drawing into
// it.
LRESULT CALLBACK TimeCodeWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        g_bTimeCodeWindowClosed = 1;
    }
    return CallWindowProcW(DefWindowProcW, window, message, wParam, lParam);
}

// Reads a DWORD setting or returns the fallback. The fallback is assigned again on failure, so the
// result does not depend on what a failed query left in the variable.
DWORD ReadDword(ptk::RegKey& key, const wchar_t* name, DWORD fallback)
{
    DWORD value = fallback;
    if (key.QueryValue(name, &value) != ERROR_SUCCESS) {
        value = fallback;
    }
    return value;
}
}  // namespace

// The flag is cleared by ApplyRunStart when the next Run is taken over.
void CKVSourceOutputPin::WaitForRestart()
{
    m_bWaitForRestart = 1;
    m_waitForRestartTicks = GetTickCount();
}

// Hands a new run to the streaming thread instead of touching that thread's counters: the clock is
// parked in m_pRunClock, m_bRunPending is set, and ApplyRunStart collects both. A missing or
// failing clock does not fail the call.
HRESULT CKVSourceOutputPin::Run(REFERENCE_TIME)
{
    // The graph's clock of this run, from this pin's own filter.
    IReferenceClock* clock = nullptr;
    if (m_pKVFilter != nullptr) {
        m_pKVFilter->GetSyncSource(&clock);
    }
    if (clock != nullptr) {
        // A clock that keeps failing is polled for a bounded time only: the graph's Run must end.
        REFERENCE_TIME now = 0;
        HRESULT hr = clock->GetTime(&now);
        // 500 tries with 2 ms sleeps bound this to roughly a second, or longer where Sleep is
        // coarser. The clock is handed over even if it still does not answer.
        for (int tries = 0; hr != S_OK && tries < kClockPollTries; ++tries) {
            KV_LOG(5, "CKVSourceOutputPin::Run - m_pClock->GetTime return value = %d", static_cast<int>(hr));
            Sleep(2);
            hr = clock->GetTime(&now);
        }
    }
    // The streaming thread may be producing a frame: it takes the clock and resets its counters
    // itself before the next one.
    EnterCriticalSection(&m_csRunHandOver);
    // The reference from GetSyncSource passes to m_pRunClock. A clock still parked there belongs
    // to an earlier Run that was not taken over, so it is released here, outside the lock.
    IReferenceClock* previous = m_pRunClock;
    m_pRunClock = clock;
    m_bRunPending = 1;
    LeaveCriticalSection(&m_csRunHandOver);
    if (previous != nullptr) {
        previous->Release();
    }
    KV_LOG(5, "CKVSourceOutputPin::Run - m_rtGraphStartTime %lld", static_cast<long long>(0));
    // Set after the hand-over, so a thread woken by the event finds the pending run.
    SetEvent(m_hRunEvent);
    return S_OK;
}

// The streaming thread's half of the hand-over from Run. It returns at once when no run is
// pending; otherwise it takes the clock and restarts the per-run counters.
void CKVSourceOutputPin::ApplyRunStart()
{
    EnterCriticalSection(&m_csRunHandOver);
    if (m_bRunPending == 0) {
        LeaveCriticalSection(&m_csRunHandOver);
        return;
    }
    m_bRunPending = 0;
    IReferenceClock* clock = m_pRunClock;
    // Ownership moves to this thread; clearing the pointer keeps the next Run from releasing a
    // clock that is in use.
    m_pRunClock = nullptr;
    LeaveCriticalSection(&m_csRunHandOver);

    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
    // May be null; PaceFrame then keeps asking the filter for a clock on later frames.
    m_pClock = clock;
    m_qpcPacingStart = 0;
    m_nFrameNumber = 0;
    m_nFramesEncoded = 0;
    m_nGopFrame = 0;
    m_bWaitForRestart = 0;
    m_rtGraphStartTime = 0;
}

// Sleeps for the given time and returns true if a thread request is pending at the end. At 60
// frames per second a 16 ms wait is a plain Sleep; at 10 frames per second a 100 ms wait uses the
// request handle. A zero wait returns false without looking for a request.
bool CKVSourceOutputPin::WaitUnlessStopped(DWORD ms)
{
    // A wait of one slot at an ordinary frame rate is a plain Sleep, as the pacing rules have it:
    // a stop waits for it at most this long, and the thread does not pay for a wait on a kernel
    // object every frame. Longer waits (a low frame rate, a long skip) end at once on a stop.
    const DWORD kPlainSleepMaxMs = 50;
    if (ms == 0) {
        return false;
    }
    if (ms <= kPlainSleepMaxMs) {
        Sleep(ms);
        return CheckRequest(nullptr) != FALSE;
    }
    return WaitForSingleObject(GetRequestHandle(), ms) == WAIT_OBJECT_0;
}

void CKVSourceOutputPin::ResetPacingForRun()
{
    // Every run starts in the initial-exit state of the panel self-refresh and on a new grid, as
    // the first did: nothing of the previous run's slots is counted as skipped.
    m_bInPSR = 1;
    // Keeps PsrPass producing frames until a closing pass or FinishWait has settled the state.
    m_nPSRHoldOff = 1;
    // Zero means "no previous frame": the waits then count no skips and PsrPass applies no maximum
    // skip time.
    m_dLastFrameTime = 0.0;
    m_dLastWakeTime = 0.0;
    m_dVsyncAnchor = 0.0;
    if (m_bCinematicSync == 0) {
        // An anchor the agent set for cinematic sync stays; otherwise the first wait anchors anew.
        m_dAnchorFrameTime = 0.0;
        m_dNextFrameTime = 0.0;
    }
}

HRESULT CKVSourceOutputPin::PrepareRun()
{
    const VideoSourceConfig& config = m_runConfig;
    if (ConnectionSizeDiffers(config.width, config.height) ||
        (m_bPreRunInitDone != 0 && (m_composeWidth != config.width || m_composeHeight != config.height))) {
        // The connected media type and sample buffers carry the old size.
        KV_LOG(3, "CKVSourceOutputPin::OnThreadCreate - Frame size changed to %ld x %ld since the connection (%ld x "
                  "%ld): the pin must be reconnected",
               static_cast<long>(config.width), static_cast<long>(config.height), static_cast<long>(m_composeWidth),
               static_cast<long>(m_composeHeight));
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT hr = S_OK;
    if (CompositionStale(m_DXVersion, config.width, config.height)) {
        // A Direct3D version changed between runs takes effect now: composition for the new
        // version, and the encoders below start on it.
        KV_LOG(6, "CKVSourceOutputPin::OnThreadCreate - Direct X version %ld, composition was set up for %ld",
               static_cast<long>(m_DXVersion), static_cast<long>(m_composeDXVersion));
        hr = SetUpComposition(m_DXVersion, config);
    } else if ((m_bEncryptionFresh == 0 || config.sendNonEncodedStream != 0) && m_nBlackFrameMode == 0) {
        // The protected state may have changed since the last run (or, for a raw run, whose
        // start is refused on a protected surface, since the connection): this run starts with
        // the surface's state as it is now.
        hr = LearnEncryptionState(false);
    }
    m_bEncryptionFresh = 0;
    return hr;
}

HRESULT CKVSourceOutputPin::OnThreadCreate()
{
    // The graph's thread waits for this start with the graph's locks held: an agent's sink that
    // asked the graph anything from here would never return. The start's events are kept back and
    // handed to the graph's thread once this answered (OnThreadStartAnswered).
    m_nStartEvents = 0;
    m_bHoldStartEvents = 1;
    const HRESULT hr = StartStreaming();
    if (FAILED(hr)) {
        KV_LOG(3, "CKVSourceOutputPin::OnThreadCreate - The stream could not start (0x%lX), asking for a restart",
               static_cast<unsigned long>(hr));
        RaiseStartEvent(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR);
    }
    m_bHoldStartEvents = 0;
    return hr;
}

void CKVSourceOutputPin::RaiseStartEvent(UINT32 event, UINT32 value)
{
    if (m_bHoldStartEvents == 0) {
        if (m_pKVFilter != nullptr) {
            m_pKVFilter->FireEvent(event, value);
        }
        return;
    }
    if (m_nStartEvents == kMaxStartEvents) {
        // A start raises at most an encryption state and a failure; more would be a fault here.
        KV_LOG(3, "CKVSourceOutputPin::OnThreadCreate - start event %u/%u dropped", static_cast<unsigned>(event),
               static_cast<unsigned>(value));
        return;
    }
    m_startEvents[m_nStartEvents++] = StartEvent{event, value};
}

void CKVSourceOutputPin::OnThreadStartAnswered(HRESULT)
{
    // This thread holds the state lock inside the pause: the filter keeps the events and passes
    // them to the agent once the pause has completed and the lock is free, so a sink may stop, run
    // or ask the graph and the filter anything from inside them. The list is emptied first all the
    // same: a start made from inside an event fills it anew.
    StartEvent events[kMaxStartEvents];
    const uint32_t count = m_nStartEvents;
    for (uint32_t i = 0; i < count; ++i) {
        events[i] = m_startEvents[i];
    }
    m_nStartEvents = 0;
    if (m_pKVFilter == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_pKVFilter->FireEvent(events[i].event, events[i].value);
    }
}

HRESULT CKVSourceOutputPin::RefuseRawRun(RawRunRefusal reason)
{
    if (reason == kRawOnDirect3D11) {
        KV_LOG(3, "CKVSourceOutputPin::OnThreadCreate - Raw frames are composed on the Direct3D 9 path only: the "
                  "run is refused");
        return VFW_E_UNSUPPORTED_VIDEO;
    }
    KV_LOG(3, "CKVSourceOutputPin::OnThreadCreate - Raw frames of a protected surface cannot be sent: the run is "
              "refused");
    return E_ACCESSDENIED;
}

HRESULT CKVSourceOutputPin::StartStreaming()
{
    KV_LOG(6, "RozoveDurorUzirur: Starting");

    // The settings this run starts with, taken once: the run uses these copies only.
    TakeRunSettings();
    TakeFrameSettings();
    m_bEncodersStarted = 0;

    // A new activation waits for its own Run before its first frame.
    ResetEvent(m_hRunEvent);
    m_bRunSeen = 0;
    ResetPacingForRun();
    m_bRawSurfaceProtected = 0;
    const bool raw = m_runConfig.sendNonEncodedStream != 0;
    if (raw && m_DXVersion == 11) {
        return RefuseRawRun(kRawOnDirect3D11);
    }
    {
        const HRESULT hr = PrepareRun();
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (raw && m_bEncrypted != 0) {
        return RefuseRawRun(kRawOfProtectedSurface);
    }

    m_keyFrames.ResetForRun();
    m_bFirstFrame = 1;
    m_rtLastPTS = 0;
    g_rtLastDeliveredPTS = 0;
    m_psrEntryFrame = 0;
    m_nPsrRefreshFrames = 0;
    m_bPsrRefreshArmed = 0;

    if (m_hDebugActiveEvent != nullptr) {
        SetEvent(m_hDebugActiveEvent);
    }
    if (m_hDebugEncryptedEvent != nullptr) {
        if (m_bEncrypted != 0) {
            SetEvent(m_hDebugEncryptedEvent);
        } else {
            ResetEvent(m_hDebugEncryptedEvent);
        }
    }
    if (m_hDebugChangedEvent != nullptr) {
        SetEvent(m_hDebugChangedEvent);
    }

    DWORD taskIndex = 0;
    m_hMmcss = AvSetMmThreadCharacteristicsW(L"Capture", &taskIndex);
    if (m_hMmcss != nullptr) {
        KV_LOG(6, "CKVSourceOutputPin::OnThreadCreate - Video capture thread set to MMCSS Capture priority");
    } else {
        KV_LOG(6, "CKVSourceOutputPin::OnThreadCreate - Video capture thread failed to enable MMCSS priority");
    }

    if (m_runConfig.sendNonEncodedStream == 0) {
        // From here on the encoders hold library sessions and surfaces: the end of this run
        // shuts them down, whatever the mode setting says by then.
        m_bEncodersStarted = 1;
        HRESULT failure = S_OK;
        ConfigureEncoders(&failure);
        if (FAILED(failure)) {
            return failure;
        }
    }

    ReadInitialStreamSettings();

    m_hOutFile = m_runConfig.outToFilePath[0] != L'\0' ? OpenStreamCopyFile(m_runConfig.outToFilePath) : nullptr;

    m_qpcPacingStart = 0;
    StartStats();

    ptk::RegKey product;
    DWORD showFrameCount = 0;
    if (product.Open(HKEY_CURRENT_USER, kProductKeyPath, false, KEY_READ) == ERROR_SUCCESS) {
        showFrameCount = ReadDword(product, L"Show Framecount", 0);
    }
    if (showFrameCount != 0) {
        CreateTimeCodeWindow();
    }
    return S_OK;
}

void CKVSourceOutputPin::ConfigureEncoders(HRESULT* failure)
{
    const VideoSourceConfig& config = m_runConfig;
    vrkVideoParam mainCopy;
    vrkVideoParam blackCopy;
    // Both encoders encrypt under the stream's key and vector: one counter source serves them.
    m_BlackEncoder.ShareCipherCounters(m_Encoder);
    m_Encoder.SetDefaultParams(m_bEncrypted, m_rateControl, config.streamIV);
    m_Encoder.GetVideoParams(&mainCopy);
    m_BlackEncoder.SetDefaultParams(m_bEncrypted, m_rateControl, config.streamIV);
    m_BlackEncoder.GetVideoParams(&blackCopy);
    vrkVideoParam* copies[2] = {&mainCopy, &blackCopy};
    CVrek_Encode* encoders[2] = {&m_Encoder, &m_BlackEncoder};

    for (vrkVideoParam* copy : copies) {
        if (m_targetUsage != 0) {
            copy->vrk.TargetUsage = static_cast<uint16_t>(m_targetUsage & 0xFFFFu);
        }
        if (m_targetKbps != 0) {
            copy->vrk.TargetKbps = static_cast<uint16_t>(m_targetKbps);
        }
        if (m_maxKbps != 0) {
            copy->vrk.MaxKbps = static_cast<uint16_t>(m_maxKbps);
        }
        copy->vrk.CodecFourCC = m_codecFourCC;
        copy->vrk.CodecProfile = m_codecProfile;
        copy->vrk.CodecLevel = m_codecLevel;
        copy->vrk.GopPicSize = m_gopSize;
        copy->vrk.RateControlMethod = m_rateControl;
        copy->vrk.BufferSizeInKB = m_bufferSizeKB;
        copy->vrk.FrameInfo.FrameRateExtN = static_cast<uint32_t>(m_dFrameRate);
        copy->vrk.InitialDelayInKB = m_decodeBufferDelay;
    }

    uint32_t version = 0;
    m_Encoder.GetVersion(&version);
    m_BlackEncoder.GetVersion(&version);

    m_bWfdTestMode = 0;
    if (version == 13 && config.width == 640 && config.height == 480 && m_dFrameRate == 60.0 &&
        m_codecProfile == 66) {
        KV_LOG(6, "Initializing encode in WFD test mode [640x480, 60 Hz, baseline] (Level 3.1)");
        m_codecLevel = 31;
        m_bufferSizeKB = 1200;
        for (vrkVideoParam* copy : copies) {
            copy->vrk.CodecLevel = 31;
            copy->vrk.BufferSizeInKB = 1200;
        }
        m_bWfdTestMode = 1;
    }
    if (version >= 13) {
        for (int i = 0; i < 2; ++i) {
            encoders[i]->AddVideoSignalInfo(copies[i]);
        }
    }
    if (m_bLowDelay != 0) {
        for (vrkVideoParam* copy : copies) {
            copy->vrk.TargetUsage = 7;
            copy->vrk.TargetKbps = 7000;
            copy->vrk.MaxKbps = 9000;
            copy->vrk.RateControlMethod = 2;
        }
        m_bWfdTestMode = 0;
    }
    if (m_cabacMode == 2) {
        for (vrkVideoParam* copy : copies) {
            copy->vrk.CodecProfile = 100;
            copy->vrk.CodecLevel = 40;
        }
    }
    if (m_cabacMode != 0) {
        m_Encoder.CodecOptions().CAVLC = kCavlcOff;
        m_BlackEncoder.CodecOptions().CAVLC = kCavlcOff;
    }

    ptk::RegKey product;
    ptk::RegKey rolling;
    product.Open(HKEY_CURRENT_USER, kProductKeyPath, false, KEY_READ);
    rolling.Open(HKEY_CURRENT_USER, L"SOFTWARE\\Veloq Corporation\\Veloq Kavu\\RollingIntra", false, KEY_READ);
    m_keyFrames.m_bEnableIDRScreening = ReadDword(product, L"EnableIDRScreening", 1);

    if (m_bRollingIntra != 0) {
        const uint32_t columns = config.width / 16 + ((config.width % 16) != 0 ? 1 : 0);
        DWORD slices = columns / 4;
        DWORD qpDelta = static_cast<DWORD>(-10);
        DWORD framesPerGop = 1800;
        framesPerGop = ReadDword(rolling, L"FramesPerGOP", framesPerGop);
        slices = ReadDword(rolling, L"Slices", slices);
        qpDelta = ReadDword(rolling, L"QPDelta", qpDelta);
        m_decodeBufferDelay =
            static_cast<uint16_t>(ReadDword(rolling, L"InitialDelayInKB_Rolling", m_decodeBufferDelay) & 0xFFFFu);
        m_keyFrames.m_refreshInterval = slices;
        m_gopSize = static_cast<uint16_t>(framesPerGop & 0xFFFFu);
        for (int i = 0; i < 2; ++i) {
            copies[i]->vrk.BufferSizeInKB = m_bufferSizeKB;
            copies[i]->vrk.InitialDelayInKB = m_decodeBufferDelay;
            copies[i]->vrk.GopPicSize = static_cast<uint16_t>(framesPerGop);
            encoders[i]->CodecOptions().RecoveryPointSEI = kRecoveryPointSeiOn;
            encoders[i]->SetIntraRefresh(copies[i], slices, qpDelta, m_maxFrameSize);
        }
        LogPrintf(__FILE__, __LINE__, KV_LOG_MODULE,
                  "Kavu Mode : LowDelay_Mode %d | RollingIntra - Enabled: %d, Slices: %d, QPDelta: %d, GOPSize %d, "
                  "MFS %d",
                  static_cast<int>(m_bLowDelay), static_cast<int>(m_bRollingIntra), static_cast<int>(slices),
                  static_cast<int>(qpDelta), static_cast<int>(framesPerGop), static_cast<int>(m_maxFrameSize));
    } else {
        m_keyFrames.m_refreshInterval = m_gopSize;
        for (int i = 0; i < 2; ++i) {
            encoders[i]->SetMaxFrameSize(copies[i], m_maxFrameSize);
        }
        LogPrintf(__FILE__, __LINE__, KV_LOG_MODULE, "Kavu Mode : LowDelayMode %d | No RollingIntra, MFS %d",
                  static_cast<int>(m_bLowDelay), static_cast<int>(m_maxFrameSize));
    }
    product.Close();
    rolling.Close();

    m_keyFrames.m_nextRefreshFrame = m_keyFrames.m_refreshInterval;
    SetTargetBitrate(mainCopy.vrk.TargetKbps);

    for (int i = 0; i < 2; ++i) {
        encoders[i]->InitBuffers(copies[i], config.width, config.height,
                                 static_cast<uint32_t>(copies[i]->vrk.BufferSizeInKB) * 1024u, m_bAdaptiveBitrate);
    }
    const uint16_t cavlc = m_Encoder.CodecOptions().CAVLC;
    KV_LOG(6, "CKVSourceOutputPin::OnThreadCreate - Codec Profile %d, Level %d, CAVLC %d, CABAC is %s",
           static_cast<int>(mainCopy.vrk.CodecProfile), static_cast<int>(mainCopy.vrk.CodecLevel),
           static_cast<int>(cavlc), cavlc == kCavlcOff ? "ON" : "OFF");

    void* context = GetComposeContext();
    void* device = GetComposeDevice();
    HRESULT hr;
    if (m_DXVersion == 11) {
        ID3D11Texture2D* targets[kSurfaceCount] = {};
        ID3D11Texture2D* staging[kSurfaceCount] = {};
        ID3D11Buffer* palette[kSurfaceCount] = {};
        const uint32_t count = kSurfaceCount;
        const uint32_t paletteCount = kSurfaceCount;
        (void)GetComposeSurfaces(targets, staging, &count, palette, &paletteCount);
        hr = m_Encoder.StartEncoder(&mainCopy, context, device, 11, targets, staging, count, palette, paletteCount);
    } else {
        hr = m_Encoder.StartEncoder(&mainCopy, context, device, 9, nullptr, nullptr, 0, nullptr, 0);
    }
    if (FAILED(hr)) {
        KV_LOG(3, "CKVSourceOutputPin::OnThreadCreate - Initializing encoder in video source filter failed...0x%lX",
               static_cast<unsigned long>(hr));
        *failure = hr;
        return;
    }

    // The black-frame encoder, always on Direct3D 11 surfaces of the compose device.
    {
        ID3D11Texture2D* targets[kSurfaceCount] = {};
        ID3D11Texture2D* staging[kSurfaceCount] = {};
        ID3D11Buffer* palette[kSurfaceCount] = {};
        const uint32_t count = kSurfaceCount;
        const uint32_t paletteCount = kSurfaceCount;
        (void)GetComposeSurfaces(targets, staging, &count, palette, &paletteCount);
        m_BlackEncoderInit = 0;
        hr = GetSurfacesBlack(targets, staging, palette, config.height, config.width);
        if (SUCCEEDED(hr)) {
            hr = m_BlackEncoder.StartEncoder(&blackCopy, context, device, 11, targets, staging, kSurfaceCount,
                                             palette, kSurfaceCount);
            if (SUCCEEDED(hr)) {
                m_BlackEncoderInit = 1;
            }
        } else {
            KV_LOG(3,
                   "CKVSourceOutputPin::OnThreadCreate - Initialiizing surfaces for Black encoder failed...0x%lX",
                   static_cast<unsigned long>(hr));
            ReleaseSurfacesBlack();
        }
        if (FAILED(hr)) {
            KV_LOG(3,
                   "CKVSourceOutputPin::OnThreadCreate - Initializing blackencoder in video source filter "
                   "failed...0x%lX",
                   static_cast<unsigned long>(hr));
            ReleaseSurfacesBlack();
            m_BlackEncoderInit = 0;
        }
    }

    if (m_bWfdTestMode != 0) {
        KV_LOG(6, "Setting WFD test mode (constrained and CAVLC)");
        hr = m_Encoder.SetConstrainedBaseline(static_cast<int16_t>(m_codecProfile));
        if (FAILED(hr)) {
            KV_LOG(3,
                   "CKVSourceOutputPin::OnThreadCreate - Reinitializing the encoder WFD test mode configuration "
                   "failed...0x%lX",
                   static_cast<unsigned long>(hr));
            *failure = hr;
            return;
        }
        hr = m_BlackEncoder.SetConstrainedBaseline(static_cast<int16_t>(m_codecProfile));
        if (FAILED(hr)) {
            KV_LOG(3,
                   "CKVSourceOutputPin::OnThreadCreate - Reinitializing the Black encoder WFD test mode configuration "
                   "failed...0x%lX",
                   static_cast<unsigned long>(hr));
        }
    }

    if (m_bAdaptiveBitrate != 0) {
        StartAdaptiveBitrate(mainCopy);
    }
}

void CKVSourceOutputPin::StartAdaptiveBitrate(const vrkVideoParam& mainCopy)
{
    if (FAILED(AbrPlugin::Load(m_Abr))) {
        KV_LOG(4, "CKVSourceOutputPin::OnThreadCreate - Loading the Adaptive Bitrate DLL failed...adaptive bitrate "
                  "is disabled");
        m_bAdaptiveBitrate = 0;
        return;
    }
    KV_LOG(6, "Adaptive Bitrate DLL loaded successfully...Adaptive bitrate is enabled");
    if (m_pAbrPullInterface != nullptr) {
        KV_LOG(6, "Setting pull interface for adaptive bitrate DLL");
        AbrPlugin::SetPullInterface(m_Abr, m_pAbrPullInterface);
    } else {
        KV_LOG(6, "NOT setting pull interface for adaptive bitrate DLL");
    }
    const VideoSourceConfig& config = m_runConfig;
    AbrEncodeValues& record = m_AbrStartRecord;
    std::memset(&record, 0, sizeof(record));
    record.Size = kAbrEncodeValuesSize;
    record.Version = kAbrRecordVersion;
    record.Width = config.width;
    record.Height = config.height;
    const uint32_t rateD = mainCopy.vrk.FrameInfo.FrameRateExtD;
    record.FrameRate = rateD != 0 ? mainCopy.vrk.FrameInfo.FrameRateExtN / rateD : 0;
    record.GopPicSize = mainCopy.vrk.GopPicSize;
    record.TargetKbps = mainCopy.vrk.TargetKbps;
    record.MaxKbps = mainCopy.vrk.MaxKbps;
    record.Constant2000 = kAbrEncodeValuesConstant;
    record.IsCbr = m_rateControl == 1 ? 1 : 0;
    record.Setting18First = m_abrValue25;
    record.Setting18Second = m_abrValue29;
    std::memcpy(record.Setting17Bytes, m_abrBytes6, sizeof(record.Setting17Bytes));
    record.Setting27 = m_abrValue33;
    if (FAILED(AbrPlugin::Start(m_Abr, &m_AbrStartRecord))) {
        KV_LOG(3, "CKVSourceOutputPin::OnThreadCreate - Adaptive Bitrate Start() failed...Adaptive bitrate is "
                  "disabled");
        AbrPlugin::Unload(m_Abr);
        m_bAdaptiveBitrate = 0;
    }
}

void CKVSourceOutputPin::ReleaseBlackSurfaces()
{
    (void)ReleaseSurfacesBlack();
}

// Sets up the opening phase of the stream, in frames. At 60 frames per second the defaults of 2 s
// and 1000 ms give 120 exit frames, an IDR interval of 60 and a last IDR frame of 60 * 2 = 120.
void CKVSourceOutputPin::ReadInitialStreamSettings()
{
    ptk::RegKey product;
    DWORD duration = 2;
    DWORD intervalMs = 1000;
    if (product.Open(HKEY_CURRENT_USER, kProductKeyPath, false, KEY_READ) == ERROR_SUCCESS) {
        duration = ReadDword(product, L"VideoInitialStreamDurationInSeconds", duration);
        intervalMs = ReadDword(product, L"VideoInitialStreamIDRIntervalInMs", intervalMs);
    }
    KV_LOG(6, "VideoInitialStreamDurationInSeconds = %ld", static_cast<long>(duration));
    KV_LOG(6, "VideoInitialStreamIDRIntervalInMs = %ld", static_cast<long>(intervalMs));
    // While this count is above zero PsrPass produces a frame at each slot. PsrClosing counts it
    // down, and when it reaches 0 FinishWait leaves the initial self-refresh state.
    m_nPSRExitFrames = static_cast<uint32_t>(m_dFrameRate * duration);
    m_keyFrames.m_initialIDRInterval = static_cast<uint32_t>(m_dFrameRate * intervalMs / 1000.0);
    m_keyFrames.m_initialIDRLastFrame = m_keyFrames.m_initialIDRInterval * duration;
    KV_LOG(6, "Initial PSR exit frame count is %ld", static_cast<long>(m_nPSRExitFrames));
    KV_LOG(6, "Initial IDR output frame interval is %ld", static_cast<long>(m_keyFrames.m_initialIDRInterval));
    KV_LOG(6, "Initial IDR last output frame is %ld", static_cast<long>(m_keyFrames.m_initialIDRLastFrame));
}

// Statistics stay off unless the value can be read and is not zero.
void CKVSourceOutputPin::StartStats()
{
    m_bStatsEnabled = 0;
    DWORD enabled = 0;
    if (m_StatsKey.QueryValue(L"Enabled", &enabled) == ERROR_SUCCESS) {
        m_bStatsEnabled = enabled;
    }
}

// Shows the frame number in a window of its own. Any failure just returns, and the stream runs
// without the display.
void CKVSourceOutputPin::CreateTimeCodeWindow()
{
    HINSTANCE module = GetModuleHandleW(nullptr);
    if (module == nullptr) {
        return;
    }
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = TimeCodeWndProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kTimeCodeClass;
    RegisterClassW(&windowClass);
    HWND desktop = GetDesktopWindow();
    RECT desktopRect = {};
    GetWindowRect(desktop, &desktopRect);
    // Places the 800-pixel window 80 pixels from the right edge of the desktop: on a width of 1920
    // it starts at 1040.
    m_hTimeCodeWnd = CreateWindowExW(0, kTimeCodeClass, L"Time code window", WS_OVERLAPPEDWINDOW,
                                     desktopRect.right - 800 - 80, 40, 800, 170, desktop, nullptr, module, nullptr);
    if (m_hTimeCodeWnd == nullptr) {
        return;
    }
    ShowWindow(m_hTimeCodeWnd, SW_SHOW);
    m_hTimeCodeDC = GetDC(m_hTimeCodeWnd);
    GetClientRect(m_hTimeCodeWnd, &m_rcTimeCode);
    LOGFONTW font = {};
    // The font is as tall as the client area, so the number fills the window.
    font.lfHeight = m_rcTimeCode.bottom - m_rcTimeCode.top;
    font.lfWeight = 700;
    wcscpy_s(font.lfFaceName, LF_FACESIZE, L"Courier New");
    m_hTimeCodeFont = CreateFontIndirectW(&font);
    // The previous font is kept so that it can be selected back before the new one is deleted.
    m_hTimeCodeOldFont = SelectObject(m_hTimeCodeDC, m_hTimeCodeFont);
    g_bTimeCodeWindowClosed = 0;
}

// Has to run on the thread that created the window, since DestroyWindow fails on another. It does
// nothing if no window was made.
void CKVSourceOutputPin::DestroyTimeCodeWindow()
{
    if (m_hTimeCodeWnd == nullptr) {
        return;
    }
    if (m_hTimeCodeDC != nullptr) {
        // A font must not be deleted while it is selected into a device context, so the old one
        // goes back first.
        SelectObject(m_hTimeCodeDC, m_hTimeCodeOldFont);
    }
    if (m_hTimeCodeFont != nullptr) {
        DeleteObject(m_hTimeCodeFont);
    }
    ReleaseDC(m_hTimeCodeWnd, m_hTimeCodeDC);
    DestroyWindow(m_hTimeCodeWnd);
    // A class can be unregistered only after its windows are gone.
    UnregisterClassW(kTimeCodeClass, GetModuleHandleW(nullptr));
    m_hTimeCodeWnd = nullptr;
    m_hTimeCodeDC = nullptr;
    m_hTimeCodeFont = nullptr;
    m_hTimeCodeOldFont = nullptr;
    g_bTimeCodeWindowClosed = 1;
}

// Draws the current frame number and then serves the window's messages. A close by the user is
// handled in that loop and ends in WM_DESTROY, which sets the flag that stops later drawing.
void CKVSourceOutputPin::DrawTimeCode()
{
    if (m_hTimeCodeWnd == nullptr || g_bTimeCodeWindowClosed != 0) {
        return;
    }
    // Sixteen characters hold any 32-bit decimal number: at most 11 with the sign, plus the
    // terminator.
    wchar_t text[16] = {};
    const int length = swprintf_s(text, 16, L"%d", static_cast<int>(m_nFrameNumber));
    DrawTextW(m_hTimeCodeDC, text, length, &m_rcTimeCode, DT_RIGHT);
    MSG message;
    while (PeekMessageW(&message, m_hTimeCodeWnd, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

HRESULT CKVSourceOutputPin::OnThreadDestroy()
{
    KV_LOG(7, "RozoveDurorUzirur: Stopping");
    if (m_hDebugActiveEvent != nullptr) {
        ResetEvent(m_hDebugActiveEvent);
    }
    if (m_hDebugEncryptedEvent != nullptr) {
        ResetEvent(m_hDebugEncryptedEvent);
    }
    if (m_hDebugChangedEvent != nullptr) {
        SetEvent(m_hDebugChangedEvent);
    }
    if (m_hMmcss != nullptr) {
        AvRevertMmThreadCharacteristics(m_hMmcss);
        m_hMmcss = nullptr;
    }
    if (m_bEncodersStarted != 0) {
        m_bEncodersStarted = 0;
        m_bTDRRestart = GraphicsRestartReported() ? 1u : 0u;
        if (m_bTDRRestart != 0) {
            KV_LOG(6, "Closing Vrek SDK, TDRShutdown = %ld", static_cast<long>(m_bTDRRestart));
        }
        m_Encoder.Shutdown(static_cast<int32_t>(m_bTDRRestart));
        ReleaseBlackSurfaces();
        m_BlackEncoder.Shutdown(static_cast<int32_t>(m_bTDRRestart));
    }
    if (m_hOutFile != nullptr) {
        CloseHandle(m_hOutFile);
        m_hOutFile = nullptr;
    }
    AbrPlugin::Stop(m_Abr);
    AbrPlugin::Unload(m_Abr);
    DestroyTimeCodeWindow();
    return S_OK;
}

// Refreshes the threshold from the registry and reports a change only when the value differs. With
// 1000 held and 1500 stored, the first call returns 1500 with changed set and a repeat clears it.
// If the value cannot be read, the threshold goes back to 1000.
void CKVSourceOutputPin::ReadAdaptiveBitrateThreshold(uint32_t* threshold, uint32_t* changed)
{
    if (threshold == nullptr || changed == nullptr) {
        return;
    }
    *changed = 0;
    ptk::RegKey product;
    DWORD value = 0;
    if (product.Open(HKEY_CURRENT_USER, kProductKeyPath, false, KEY_READ) == ERROR_SUCCESS &&
        product.QueryValue(L"AdaptiveBitrateThreshold", &value) == ERROR_SUCCESS) {
        if (value != *threshold) {
            *threshold = value;
            *changed = 1;
        }
    } else if (*threshold != 1000) {
        *threshold = 1000;
        *changed = 1;
    }
    product.Close();
}
