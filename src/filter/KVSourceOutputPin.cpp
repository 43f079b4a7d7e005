// The filter's output pin: object, interfaces and negotiation (see KVSourceOutputPin.h). The
// streaming start and stop, the per-frame production and the pacing live in
// KVSourceOutputPinStream.cpp, KVSourceOutputPinFrame.cpp and KVSourceOutputPinPacing.cpp.

#include "filter/KVSourceOutputPin.h"

#include "filter/KVSource.h"
#include "filter/KavuMemAllocator.h"
#include "filter/VideoSourceConfig.h"
#include "KavuFilterInterface.h"

#include "compose/ComposeInterface.h"
#include "compose/ComposeOwnership.h"
#include "core/Log.h"
#include "display/FrameLayout.h"
#include "display/ModeData.h"
#include "stats/NamedObjectSecurity.h"

#include <dvdmedia.h>

#include <cstring>
#include <new>

int64_t g_rtLastDeliveredPTS = 0;
uint32_t g_bTimeCodeWindowClosed = 0;

namespace {
// H.264 video {8D2D71CB-243F-45E3-B2D8-5FD7967EC09B}.
const GUID kSubtypeH264 = {0x8d2d71cb, 0x243f, 0x45e3, {0xb2, 0xd8, 0x5f, 0xd7, 0x96, 0x7e, 0xc0, 0x9b}};

const UINT32 kCodecAvc = MAKEFOURCC('A', 'V', 'C', ' ');
const UINT32 kCodecMpeg2 = MAKEFOURCC('M', 'P', 'G', '2');

const LONG kBufferCount = 8;
const LONG kBufferAlignment = 16;
const DWORD kEncodedBitRate = 9000000;
const LONG kPelsPerMeter = 3335;
const int kEncryptionQueryTries = 20;

// Appends `tail` to the terminated text in `buffer` (capacity `size`), cutting it to fit.
void AppendBounded(wchar_t* buffer, size_t size, const wchar_t* tail)
{
    size_t used = wcsnlen(buffer, size);
    if (used >= size) {
        buffer[size - 1] = L'\0';
        return;
    }
    while (*tail != L'\0' && used + 1 < size) {
        buffer[used++] = *tail++;
    }
    buffer[used] = L'\0';
}

uint32_t AlignUp16(uint32_t value)
{
    return (value + 15u) & ~15u;
}
}  // namespace

CKVSourceOutputPin::CKVSourceOutputPin(HRESULT* phr, CKVSource* filter)
    : CSourceStream(nullptr, phr, filter, L"KV Out"),
      m_qpcPacingStart(0),
      m_hMmcss(nullptr),
      m_cbImage(0),
      m_cbImageNonPadded(0),
      m_qpcFrequency(0),
      m_bEncrypted(0),
      m_hOutFile(nullptr),
      m_hTimeCodeWnd(nullptr),
      m_hTimeCodeDC(nullptr),
      m_hTimeCodeFont(nullptr),
      m_hTimeCodeOldFont(nullptr),
      m_rcTimeCode(),
      m_StatsKey(),
      m_bFirstFrame(0),
      m_rtLastPTS(0),
      m_keyFrames(),
      m_psrEntryFrame(0),
      m_nPsrRefreshFrames(0),
      m_bPsrRefreshArmed(0),
      m_psrEntryTime(),
      m_bStatsEnabled(0),
      m_rtGraphStartTime(0),
      m_nFrameNumber(0),
      m_nFramesEncoded(0),
      m_nGopFrame(0),
      m_cipherCounter(0),
      m_dQpcFrequency(0.0),
      m_pClock(nullptr),
      m_bBlackScreenMode(0),
      m_bWaitForRestart(0),
      m_waitForRestartTicks(0),
      m_hRunEvent(nullptr),
      m_bRunSeen(0),
      m_hDebugActiveEvent(nullptr),
      m_hDebugChangedEvent(nullptr),
      m_hDebugEncryptedEvent(nullptr),
      m_pKVFilter(filter),
      m_bPreRunInitDone(0),
      m_bTDRRestart(0),
      m_szTempFolder(),
      m_nDisconnectedFrames(0),
      m_nBlackFrameMode(0),
      m_BlackEncoderInit(0),
      m_blackFrameType(0),
      m_nNumBlackFramesEncoded(0),
      m_ForceBlackFramePSRtime(0),
      m_nBlackFramePSRHold(0),
      m_bInPSR(1),
      m_nPSRExitFrames(0),
      m_nPSRHoldOff(1),
      m_bCinematicSync(0),
      m_bAnchorUpdate(0),
      m_dNewAnchorFrameTime(0.0),
      m_dNextFrameTime(0.0),
      m_dAnchorFrameTime(0.0),
      m_nFrameRequests(0),
      m_dLastFrameTime(0.0),
      m_dLastWakeTime(0.0),
      m_dVsyncTime(0.0),
      m_dVsyncAnchor(0.0),
      m_hVsyncEvent(nullptr),
      m_csCaptureMode(),
      m_bModeSwitchPending(0),
      m_newOpenLoop(0),
      m_newPSRAllowed(0),
      m_Abr(),
      m_AbrStartRecord(),
      m_AdaptiveBitrateThreshold(1000),
      m_bWfdTestMode(0),
      m_composeDXVersion(0),
      m_composeWidth(0),
      m_composeHeight(0),
      m_bEncryptionFresh(0),
      m_bKeyFrameAfterDrop(0),
      m_bRawSurfaceProtected(0),
      m_startEvents(),
      m_nStartEvents(0),
      m_bHoldStartEvents(0),
      m_runConfig(),
      m_bEncodersStarted(0),
      m_blackFrameRequestsTaken(0),
      m_cinematicRequestsTaken(0),
      m_anchorUpdateRequestsTaken(0),
      m_tdrRequestsTaken(0),
      m_pacingChangesTaken(0),
      m_csRunHandOver(),
      m_pRunClock(nullptr),
      m_bRunPending(0)
{
    // The run's copies start as the agent's defaults.
    ApplyRunStartSettings(m_settings);
    ApplyFrameSettings(m_settings);
    m_StatsKey = ptk::RegKey(HKEY_CURRENT_USER, L"Veloq Corporation", L"Veloq Kavu", L"Stats", KEY_READ);
    AbrPlugin::Init(m_Abr);

    // Folder of the splash and disconnected-screen bitmaps, read wide so that a profile path
    // outside the ANSI code page is found. A missing or over-long variable leaves only the
    // "\Temp\" part.
    DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", m_szTempFolder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        m_szTempFolder[0] = L'\0';
    }
    AppendBounded(m_szTempFolder, MAX_PATH, L"\\Temp\\");

    // The process-wide configuration is loaded afresh only by the first filter alive: a second
    // filter (a probe, a second graph) leaves the settings of a streaming one alone.
    if (CKVSource::LiveFilters() <= 1) {
        VideoSourceConfig loaded = {};
        (void)CheckFileSource(&loaded);
        loaded.timeInterval = m_AvgTimePerFrame;
        SettingsLock lock;
        g_VideoSourceConfig = loaded;
    }

    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    m_qpcFrequency = frequency.QuadPart;
    m_dQpcFrequency = static_cast<double>(m_qpcFrequency);

    m_hRunEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&m_csCaptureMode);
    InitializeCriticalSection(&m_csRunHandOver);
    m_hVsyncEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    // The debug events other processes watch. A failed creation leaves a null handle, and every
    // later use of it is skipped.
    NamedObjectSecurity security;
    m_hDebugActiveEvent = CreateEventW(security.Get(), TRUE, FALSE, L"Global\\Kavu_DebugActiveEvent");
    m_hDebugEncryptedEvent = CreateEventW(security.Get(), TRUE, FALSE, L"Global\\Kavu_DebugEncryptedEvent");
    m_hDebugChangedEvent = CreateEventW(security.Get(), FALSE, FALSE, L"Global\\Kavu_DebugChangedEvent");
}

CKVSourceOutputPin::~CKVSourceOutputPin()
{
    if (m_hRunEvent != nullptr) {
        CloseHandle(m_hRunEvent);
    }
    if (m_hVsyncEvent != nullptr) {
        CloseHandle(m_hVsyncEvent);
    }
    HANDLE debugEvents[] = {m_hDebugActiveEvent, m_hDebugChangedEvent, m_hDebugEncryptedEvent};
    for (HANDLE event : debugEvents) {
        if (event != nullptr) {
            ResetEvent(event);
            CloseHandle(event);
        }
    }
    DeleteCriticalSection(&m_csCaptureMode);
    DeleteCriticalSection(&m_csRunHandOver);
    // Only the pin that set composition up tears it down; another filter's stream keeps it.
    ComposeOwnership::Release(this);
    KV_LOG(6, "No modechange flag detected...clearing up the modeData");
    StoreModeData(0);
    for (IReferenceClock** clock : {&m_pClock, &m_pRunClock}) {
        if (*clock != nullptr) {
            (*clock)->Release();
            *clock = nullptr;
        }
    }
    AbrPlugin::Release(m_Abr);
    m_StatsKey.Close();
}

STDMETHODIMP CKVSourceOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IAMPushSource)) {
        return GetInterface(static_cast<IAMPushSource*>(this), ppv);
    }
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CKVSourceOutputPin::GetLatency(REFERENCE_TIME* latency)
{
    CheckPointer(latency, E_POINTER);
    SettingsLock lock;
    *latency = m_settings.m_AvgTimePerFrame;
    return S_OK;
}

STDMETHODIMP CKVSourceOutputPin::GetPushSourceFlags(ULONG* flags)
{
    CheckPointer(flags, E_POINTER);
    *flags = AM_PUSHSOURCEREQS_USE_STREAM_CLOCK;
    return S_OK;
}

STDMETHODIMP CKVSourceOutputPin::SetPushSourceFlags(ULONG)
{
    return S_OK;
}

STDMETHODIMP CKVSourceOutputPin::SetStreamOffset(REFERENCE_TIME)
{
    return S_OK;
}

STDMETHODIMP CKVSourceOutputPin::GetStreamOffset(REFERENCE_TIME*)
{
    return S_OK;
}

STDMETHODIMP CKVSourceOutputPin::GetMaxStreamOffset(REFERENCE_TIME*)
{
    return S_OK;
}

STDMETHODIMP CKVSourceOutputPin::SetMaxStreamOffset(REFERENCE_TIME)
{
    return S_OK;
}

HRESULT CKVSourceOutputPin::CheckMediaType(const CMediaType* type)
{
    if (type == nullptr || !type->IsValid() || !IsEqualGUID(*type->Type(), MEDIATYPE_Video)) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    uint32_t nonEncoded = 0;
    uint32_t codecFourCC = 0;
    {
        SettingsLock lock;
        nonEncoded = g_VideoSourceConfig.sendNonEncodedStream;
        codecFourCC = m_settings.m_codecFourCC;
    }
    if (nonEncoded != 0) {
        return IsEqualGUID(*type->Subtype(), MEDIASUBTYPE_NV12) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The encoded stream: H.264 whatever the codec setting, MPEG-2 video only when selected.
    if (IsEqualGUID(*type->Subtype(), MEDIASUBTYPE_MPEG2_VIDEO) && codecFourCC == kCodecMpeg2) {
        return S_OK;
    }
    if (IsEqualGUID(*type->Subtype(), kSubtypeH264)) {
        return S_OK;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CKVSourceOutputPin::GetMediaType(int position, CMediaType* type)
{
    CheckPointer(type, E_POINTER);
    CAutoLock lock(m_pFilter->pStateLock());

    // One copy of the settings the set-up and the media type are made from.
    uint32_t dxVersion = 0;
    uint32_t codecFourCC = 0;
    uint32_t avgTimePerFrame = 0;
    VideoSourceConfig config;
    {
        SettingsLock settings;
        dxVersion = m_settings.m_DXVersion;
        codecFourCC = m_settings.m_codecFourCC;
        avgTimePerFrame = m_settings.m_AvgTimePerFrame;
        config = g_VideoSourceConfig;
    }

    // The set-up belongs to a connection: a connection after a change of the frame size or
    // Direct3D version sets composition up again. While the pin is connected or the filter active
    // a query only describes the set-up in use: the connection's samples were sized by it and the
    // streaming thread composes with it (a new size needs a reconnection; a new Direct3D version
    // is taken up by the next run).
    if (!IsConnected() && !m_pFilter->IsActive() &&
        (m_bPreRunInitDone == 0 || CompositionStale(dxVersion, config.width, config.height))) {
        m_bPreRunInitDone = 0;
        if (FAILED(PreRunInit(dxVersion, &config))) {
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        m_bPreRunInitDone = 1;
    }
    if (m_bPreRunInitDone == 0) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The type describes the set-up in use, whatever the record's aligned fields say now (the
    // splash-screen command leaves its bitmap's size there).
    config.width = m_composeWidth;
    config.height = m_composeHeight;
    DeriveAlignedSize(&config);

    type->SetType(&MEDIATYPE_Video);
    type->SetFormatType(&FORMAT_VideoInfo2);
    if (position != 0) {
        return VFW_S_NO_MORE_ITEMS;
    }

    VIDEOINFOHEADER2 info;
    std::memset(&info, 0, sizeof(info));
    const LONG width = static_cast<LONG>(config.alignedWidth);
    const LONG height = static_cast<LONG>(config.alignedHeight);
    info.rcSource = {0, 0, width, height};
    info.rcTarget = {0, 0, width, height};
    info.AvgTimePerFrame = avgTimePerFrame;
    info.dwPictAspectRatioX = 1;
    info.dwPictAspectRatioY = 1;
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 12;

    if (config.sendNonEncodedStream != 0) {
        info.bmiHeader.biCompression = MAKEFOURCC('N', 'V', '1', '2');
        info.bmiHeader.biSizeImage = m_cbImage;
        type->SetSubtype(&MEDIASUBTYPE_NV12);
    } else {
        info.dwBitRate = kEncodedBitRate;
        info.bmiHeader.biXPelsPerMeter = kPelsPerMeter;
        info.bmiHeader.biYPelsPerMeter = kPelsPerMeter;
        type->SetTemporalCompression(TRUE);
        type->SetVariableSize();
        if (codecFourCC == kCodecMpeg2) {
            info.bmiHeader.biCompression = MAKEFOURCC('M', 'P', 'G', '2');
            type->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
        } else {
            info.bmiHeader.biCompression = MAKEFOURCC('H', '2', '6', '4');
            type->SetSubtype(&kSubtypeH264);
        }
    }
    type->lSampleSize = 0;
    if (!type->SetFormat(reinterpret_cast<BYTE*>(&info), sizeof(info))) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CKVSourceOutputPin::PreRunInit(uint32_t dxVersion, VideoSourceConfig* config)
{
    KV_LOG(6, "CKVSourceOutputPin::PreRunInit - Width x Height = %ld x %ld", static_cast<long>(config->width),
           static_cast<long>(config->height));
    DeriveAlignedSize(config);
    {
        SettingsLock lock;
        g_VideoSourceConfig.alignedWidth = config->alignedWidth;
        g_VideoSourceConfig.alignedHeight = config->alignedHeight;
    }
    return SetUpComposition(dxVersion, *config);
}

bool CKVSourceOutputPin::ConnectionSizeDiffers(uint32_t width, uint32_t height) const
{
    // The frame size the connection's format carries; a format without one leaves the check to
    // the size composition was set up for.
    const CMediaType& type = CurrentMediaType();
    const BITMAPINFOHEADER* header = nullptr;
    if (type.Format() == nullptr) {
        return false;
    }
    if (IsEqualGUID(*type.FormatType(), FORMAT_VideoInfo2) && type.FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
        header = &reinterpret_cast<const VIDEOINFOHEADER2*>(type.Format())->bmiHeader;
    } else if (IsEqualGUID(*type.FormatType(), FORMAT_VideoInfo) && type.FormatLength() >= sizeof(VIDEOINFOHEADER)) {
        header = &reinterpret_cast<const VIDEOINFOHEADER*>(type.Format())->bmiHeader;
    }
    if (header == nullptr) {
        return false;
    }
    // A top-down picture has a negative height.
    const int64_t connectedHeight = header->biHeight < 0 ? -int64_t(header->biHeight) : int64_t(header->biHeight);
    return int64_t(header->biWidth) != int64_t(AlignUp16(width)) ||
           connectedHeight != int64_t(AlignUp16(height));
}

bool CKVSourceOutputPin::CompositionStale(uint32_t dxVersion, uint32_t width, uint32_t height) const
{
    return !ComposeOwnership::IsOwner(this) || m_composeDXVersion != dxVersion || m_composeWidth != width ||
           m_composeHeight != height;
}

HRESULT CKVSourceOutputPin::SetUpComposition(uint32_t dxVersion, const VideoSourceConfig& config)
{
    KV_LOG(7, "Compose - Using Direct X version %ld", static_cast<long>(dxVersion));
    // The owner check, the tear-down of this pin's earlier set-up and the new one are one step
    // for the whole process: of two filters connecting at once exactly one composes.
    HRESULT hr = ComposeOwnership::SetUp(this, dxVersion, config.alignedWidth, config.alignedHeight);
    if (hr == kComposeInUse) {
        // Composition is process-wide and another filter's pin holds it.
        KV_LOG(3, "CKVSourceOutputPin::PreRunInit - Video Source Filter: composition is in use by another filter");
        return hr;
    }
    if (FAILED(hr)) {
        KV_LOG(3, "CKVSourceOutputPin::PreRunInit - Video Source Filter: InitCompose failed with 0x%0lX",
               static_cast<unsigned long>(hr));
        return hr;
    }
    m_composeDXVersion = dxVersion;
    m_composeWidth = config.width;
    m_composeHeight = config.height;
    KV_LOG(6, "Compose width: %ld, height: %ld", static_cast<long>(config.alignedWidth),
           static_cast<long>(config.alignedHeight));

    m_bEncrypted = 0;
    if (m_nBlackFrameMode == 0) {
        hr = LearnEncryptionState(true);
        if (FAILED(hr)) {
            return hr;
        }
    }
    m_bEncryptionFresh = 1;
    KV_LOG(6, "Encrypted stream? %ld", static_cast<long>(m_bEncrypted));

    {
        // The size query may reset the record's colour format code.
        VideoSourceConfig sizing = config;
        KV_LOG(6, "Video source filter: Image size = %ld", static_cast<long>(GetImageSize(&sizing)));
        SettingsLock lock;
        g_VideoSourceConfig.colourFormatCode = sizing.colourFormatCode;
    }

    m_cbImageNonPadded = config.alignedHeight * config.alignedWidth * 3u / 2u;
    m_cbImage = AlignUp16(config.alignedHeight) * AlignUp16(config.alignedWidth) * 3u / 2u;
    KV_LOG(6, "Video source filter: NonPadded buf len = %ld, Padded buf len = %ld",
           static_cast<long>(m_cbImageNonPadded), static_cast<long>(m_cbImage));
    KV_LOG(6, "Video source filter: Image size = %ld", static_cast<long>(m_cbImage));
    return S_OK;
}

HRESULT CKVSourceOutputPin::LearnEncryptionState(bool always)
{
    const uint32_t before = m_bEncrypted;
    uint32_t encrypted = 0;
    HRESULT hr = E_FAIL;
    bool known = false;
    for (int attempt = 0; attempt < kEncryptionQueryTries; ++attempt) {
        hr = SurfaceIsEncrypted(&encrypted);
        if (SUCCEEDED(hr)) {
            known = true;
            break;
        }
        KV_LOG(3, "CKVSourceOutputPin::PreRunInit - Video Source Filter: SurfaceIsEncrypted failed with 0x%0lX",
               static_cast<unsigned long>(hr));
        Sleep(100);
    }
    if (!known) {
        KV_LOG(3, "CKVSourceOutputPin::PreRunInit - Video Source Filter: SurfaceIsEncrypted failed with 0x%0lX",
               static_cast<unsigned long>(hr));
        return hr;
    }
    m_bEncrypted = encrypted;
    if (always || m_bEncrypted != before) {
        RaiseStartEvent(VIDEO_FILTER_STREAM_EVENT,
                        m_bEncrypted != 0 ? VIDEO_FILTER_STREAM_ENCRYPTED : VIDEO_FILTER_STREAM_CLEAR);
    }
    return S_OK;
}

HRESULT CKVSourceOutputPin::DecideAllocator(IMemInputPin* input, IMemAllocator** allocator)
{
    CheckPointer(input, E_POINTER);
    CheckPointer(allocator, E_POINTER);
    *allocator = nullptr;

    ALLOCATOR_PROPERTIES properties = {};
    input->GetAllocatorRequirements(&properties);  // only a hint; a failure leaves it zeroed
    if (properties.cbAlign == 0) {
        properties.cbAlign = 1;
    }

    HRESULT hr = InitAllocator(allocator);
    if (SUCCEEDED(hr)) {
        hr = DecideBufferSize(*allocator, &properties);
    }
    if (SUCCEEDED(hr)) {
        hr = input->NotifyAllocator(*allocator, FALSE);
    }
    if (FAILED(hr)) {
        if (*allocator != nullptr) {
            (*allocator)->Release();
            *allocator = nullptr;
        }
        return hr;
    }
    return S_OK;
}

HRESULT CKVSourceOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    CheckPointer(allocator, E_POINTER);
    CheckPointer(request, E_POINTER);
    CAutoLock lock(m_pFilter->pStateLock());

    if (m_cbImage == 0) {
        KV_LOG(3, "Fatal Missing media size");
        return E_FAIL;
    }
    request->cbAlign = kBufferAlignment;
    request->cBuffers = kBufferCount;
    request->cbBuffer = static_cast<LONG>(m_cbImage);

    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr)) {
        KV_LOG(3, "CKVSourceOutputPin::DecideBufferSize - SetProperties failed. errCode_hr = 0x%x",
               static_cast<unsigned>(hr));
        return hr;
    }
    return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CKVSourceOutputPin::InitAllocator(IMemAllocator** allocator)
{
    CheckPointer(allocator, E_POINTER);
    HRESULT hr = S_OK;
    CKavuMemAllocator* own = new (std::nothrow) CKavuMemAllocator(nullptr, nullptr, &hr);
    if (own == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        delete own;
        return hr;
    }
    if (FAILED(own->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(allocator)))) {
        delete own;
        return E_NOINTERFACE;
    }
    return S_OK;
}
