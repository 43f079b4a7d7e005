#include "compose/KavuComposeDevice.h"

#include "core/Log.h"

#include <cstdlib>

namespace {

// The source name this class's records carry.
const char kLogFile[] = "ComposeDevice";

template <typename T>
T* AllocZeroed()
{
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

} // namespace

CKavuComposeDevice g_kavuComposeDevice;

CKavuComposeDevice::CKavuComposeDevice()
    : m_opened(0),
      m_running(0),
      m_pDevice(nullptr),
      m_pDeviceManager(nullptr),
      m_composeGuid(KV_GUID_ComposeService),
      m_pCreateBlock(nullptr)
{
}

CKavuComposeDevice::~CKavuComposeDevice()
{
    Close();
    ReleaseDevice();
}

HRESULT CKavuComposeDevice::Initialize(IDirect3DDevice9* device, IDirect3DDeviceManager9* deviceManager,
                                       uint32_t format, uint32_t width, uint32_t height)
{
    SetComposeGuid();
    const HRESULT opened = device != nullptr ? OpenOnDevice(&m_composeGuid, device, deviceManager)
                                             : OpenOnCurrentDevice(&m_composeGuid);
    if (FAILED(opened)) {
        return E_FAIL;
    }
    if (FAILED(QueryComposeCaps(width, height))) {
        return E_FAIL;
    }
    if (FAILED(CreateComposeService(format, width, height))) {
        return E_FAIL;
    }
    if (FAILED(QueryComposeFormatCount())) {
        return E_FAIL;
    }
    if (FAILED(QueryComposeFormats())) {
        return E_FAIL;
    }
    if (InitComposeState() != S_OK) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::SetComposeGuid()
{
    m_composeGuid = KV_GUID_ComposeService;
    return S_OK;
}

HRESULT CKavuComposeDevice::OpenOnDevice(const GUID* guid, IDirect3DDevice9* device,
                                         IDirect3DDeviceManager9* deviceManager)
{
    if (device == nullptr) {
        return E_FAIL;
    }
    m_pDevice = device;
    m_pDeviceManager = deviceManager;
    return Open(guid);
}

HRESULT CKavuComposeDevice::OpenOnCurrentDevice(const GUID* guid)
{
    if (m_pDevice == nullptr) {
        return E_FAIL;
    }
    return Open(guid);
}

HRESULT CKavuComposeDevice::Open(const GUID* guid)
{
    if (guid == nullptr) {
        return E_FAIL;
    }
    if (FAILED(InitializeDevice(m_pDevice))) {
        return E_FAIL;
    }
    GUID* guids = nullptr;
    uint32_t count = 0;
    const HRESULT hr = GetAccelGuids(&guids, &count);
    if (SUCCEEDED(hr) && guids != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            if (IsEqualGUID(guids[i], *guid)) {
                m_opened = 1;
                break;
            }
        }
    }
    FreeList(guids);
    if (FAILED(hr) || m_opened == 0) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::QueryComposeCaps(uint32_t width, uint32_t height)
{
    if (m_opened == 0) {
        return E_FAIL;
    }
    uint32_t caps = 0;
    uint32_t size = sizeof(caps);
    if (QueryAccelCaps(&m_composeGuid, &caps, &size) != S_OK) {
        return E_FAIL;
    }
    if (ComposeCapsMaxWidth(caps) < width || ComposeCapsMaxHeight(caps) < height) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::CreateComposeService(uint32_t format, uint32_t width, uint32_t height)
{
    if (m_running != 0) {
        return S_OK;
    }
    if (m_pCreateBlock == nullptr) {
        m_pCreateBlock = AllocZeroed<ComposeCreateBlock>();
        if (m_pCreateBlock == nullptr) {
            return E_FAIL;
        }
    }
    // Valid for the duration of the call only.
    ComposeCreateParams params = {};
    params.width = width;
    params.height = height;
    params.reserved = 0;
    params.format = format;
    m_pCreateBlock->params = &params;
    m_pCreateBlock->reserved = 0;

    uint32_t size = sizeof(ComposeCreateBlock);
    const HRESULT hr = CreateAccelService(&m_composeGuid, m_pCreateBlock, &size);
    // The parameters are gone once this returns; keep no address of them.
    m_pCreateBlock->params = nullptr;
    if (FAILED(hr)) {
        return E_FAIL;
    }
    m_running = 1;
    return S_OK;
}

HRESULT CKavuComposeDevice::QueryComposeFormatCount()
{
    if (m_running == 0) {
        return E_FAIL;
    }
    if (FAILED(m_formatStore.PrepareCounts())) {
        return E_FAIL;
    }
    ComposeFormatCounts* counts = m_formatStore.Counts();
    if (Execute(kComposeFormatCount, counts, sizeof(ComposeFormatCounts), counts, sizeof(ComposeFormatCounts)) !=
        S_OK) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::QueryComposeFormats()
{
    // The array sizes come from code 0x100; without its answer there is nothing to size them by.
    if (m_opened == 0 || m_formatStore.Counts() == nullptr) {
        return E_FAIL;
    }
    if (FAILED(m_formatStore.PrepareFormats())) {
        return E_FAIL;
    }
    ComposeFormats* formats = m_formatStore.Formats();
    if (Execute(kComposeFormats, formats, sizeof(ComposeFormats), formats, sizeof(ComposeFormats)) != S_OK) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::InitComposeState()
{
    ComposeCounters record = {};
    if (m_running == 0) {
        return E_FAIL;
    }
    HRESULT hr = Execute(kComposeReadCounters, &record, sizeof(record), &record, sizeof(record));
    if (FAILED(hr)) {
        return hr;
    }
    for (uint32_t& counter : record.counter) {
        counter += 1;
    }
    hr = Execute(kComposeWriteCounters, &record, sizeof(record), &record, sizeof(record));
    if (FAILED(hr) || record.result != 0) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::KavuComposeBegin(IDirect3DSurface9* target)
{
    const HRESULT hr = m_pDecoder != nullptr ? m_pDecoder->BeginFrame(target, nullptr) : E_FAIL;
    if (hr != S_OK) {
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 3, "CKavuComposeDevice::KavuComposeBegin - ERROR: Compose begin failed");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::KavuComposeExecute(uint32_t function, ComposeExecuteParams* record)
{
    if (m_running == 0) {
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 3,
                       "CKavuComposeDevice::KavuComposeExecute - ERROR: ComposeExecute called while not running...expect failure soon");
        return E_FAIL;
    }
    const HRESULT hr = record != nullptr ? Execute(function, record, sizeof(ComposeExecuteParams), nullptr, 0)
                                         : E_INVALIDARG;
    if (hr != S_OK) {
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 3,
                       "CKavuComposeDevice::KavuComposeExecute - ERROR: ComposeExecute failed with 0x%0lX",
                       static_cast<unsigned long>(hr));
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::KavuComposeEnd()
{
    HANDLE complete = nullptr;
    const HRESULT hr = m_pDecoder != nullptr ? m_pDecoder->EndFrame(&complete) : E_FAIL;
    if (hr != S_OK) {
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 3, "CKavuComposeDevice::KavuComposeEnd - ERROR: Compose end failed");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKavuComposeDevice::CreateSurfaces(IDirect3DSurface9** surfaces, uint32_t format, uint32_t width,
                                           uint32_t height, uint32_t count)
{
    // count - 1 back buffers: a count of 0 would ask for 2^32 - 1 of them.
    if (surfaces == nullptr || count == 0 || m_pVideoService == nullptr) {
        return E_FAIL;
    }
    const HRESULT hr = m_pVideoService->CreateSurface(width, height, count - 1, static_cast<D3DFORMAT>(format),
                                                      D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget, surfaces,
                                                      nullptr);
    return hr != S_OK ? E_FAIL : S_OK;
}

HRESULT CKavuComposeDevice::CreateNV12Surfaces(IDirect3DSurface9** surfaces, uint32_t width, uint32_t height,
                                               uint32_t count)
{
    return CreateSurfaces(surfaces, kComposeFourccNV12, width, height, count);
}

void CKavuComposeDevice::Close()
{
    DestroyAccelService(&m_composeGuid);
    std::free(m_pCreateBlock);
    m_pCreateBlock = nullptr;
    m_formatStore.Free();
}
