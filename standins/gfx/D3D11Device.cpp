// The Direct3D 11 device of the stand-in with its video device, and D3D11CreateDevice.
#include "D3D11.h"
#include "EntryTimer.h"

#include <cstring>

#include "ComposeRecords.h"
#include "D3D11Formats.h"
#include "Dxgi.h"
#include "GfxState.h"

namespace kvgfx {
namespace {

// Upper limit for width and height separately, inclusive.
const UINT kMaxDecodeSize = 4096;

// The decoder configuration the compose profile offers (one).
D3D11_VIDEO_DECODER_CONFIG ComposeConfig() {
    // Fields not set below stay zero. They matter as much as the set ones, since
    // CreateVideoDecoder compares the whole structure byte by byte.
    D3D11_VIDEO_DECODER_CONFIG c{};
    c.ConfigBitstreamRaw = 1;
    c.ConfigMinRenderTargetBuffCount = 1;
    c.ConfigDecoderSpecific = 0x0104;
    return c;
}

// The usage / bind / CPU-access combinations the runtime accepts.
bool UsageValid(D3D11_USAGE usage, UINT bind, UINT cpu) {
    switch (usage) {
    case D3D11_USAGE_DEFAULT: return cpu == 0;
    case D3D11_USAGE_IMMUTABLE: return cpu == 0;
    // Dynamic needs exactly the write flag, so read combined with write is refused, and at least
    // one bind flag.
    case D3D11_USAGE_DYNAMIC: return cpu == D3D11_CPU_ACCESS_WRITE && bind != 0;
    case D3D11_USAGE_STAGING:
        // Staging cannot be bound to the pipeline and needs read, write or both; the mask rejects
        // any other CPU flag.
        return bind == 0 && cpu != 0 && (cpu & ~(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) == 0;
    default: return false;
    }
}

bool DecoderDescValid(const D3D11_VIDEO_DECODER_DESC* d) {
    // The null test comes first, so callers may pass a missing description and simply get false.
    // Sizes from 1 to 4096 pass in each direction.
    return d && d->Guid == kComposeServiceGuid && d->OutputFormat == DXGI_FORMAT_NV12 &&
           d->SampleWidth > 0 && d->SampleHeight > 0 && d->SampleWidth <= kMaxDecodeSize &&
           d->SampleHeight <= kMaxDecodeSize;
}

} // namespace

// ---------------------------------------------------------------------------------------- Device

Device::Device(Adapter* adapter, D3D_FEATURE_LEVEL level, UINT flags)
    : m_adapter(adapter), m_maker(adapter && adapter->isMaker()), m_level(level), m_flags(flags),
      m_context(new Context(this)) {
    // The initialiser list has already built the context with a pointer to this half-constructed
    // device, so the Context constructor must not call back into it.
    AddCount(KVGFX_COUNT_D3D11_DEVICES);
}

// The device owns its one context and deletes it directly, not through Release, so the context
// cannot outlive it.
Device::~Device() { delete m_context; }

HRESULT STDMETHODCALLTYPE Device::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11Device)) {
        AddRef();
        *out = static_cast<ID3D11Device*>(this);
        return S_OK;
    }
    if (riid == __uuidof(ID3D11VideoDevice)) {
        // The fault imitates a device without video support; it is tested before AddRef so that no
        // reference leaks.
        if (FaultHit(KVGFX_FAULT_NO_VIDEO_DEVICE)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<ID3D11VideoDevice*>(this);
        return S_OK;
    }
    if (riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIDevice)) {
        AddRef();
        *out = static_cast<IDXGIDevice*>(this);
        return S_OK;
    }
    // The lock and its switch belong to the context, so the request is forwarded. The context adds
    // the reference and applies its own missing-interface fault.
    if (riid == __uuidof(ID3D10Multithread)) return m_context->QueryInterface(riid, out);
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE Device::GetParent(REFIID riid, void** parent) {
    const EntryTimer timer;
    if (!parent) return E_INVALIDARG;
    // A device's DXGI parent is its adapter; QueryInterface picks the requested interface and adds
    // the caller's reference.
    return m_adapter->QueryInterface(riid, parent);
}

HRESULT STDMETHODCALLTYPE Device::GetAdapter(IDXGIAdapter** adapter) {
    const EntryTimer timer;
    if (!adapter) return E_INVALIDARG;
    m_adapter->AddRef();
    *adapter = m_adapter.get();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                                               ID3D11Buffer** out) {
    const EntryTimer timer;
    if (out) *out = nullptr;
    if (!desc || desc->ByteWidth == 0 || !UsageValid(desc->Usage, desc->BindFlags, desc->CPUAccessFlags))
        return E_INVALIDARG;
    // Immutable contents cannot be written after creation, so they must be supplied now.
    if (desc->Usage == D3D11_USAGE_IMMUTABLE && !init) return E_INVALIDARG;
    // A null output asks for validation only. It is answered before the fault hook, so such a call
    // neither fails by injection nor counts as a created buffer.
    if (!out) return S_FALSE;
    HRESULT hr = FaultResult(KVGFX_FAULT_CREATE_BUFFER);
    if (FAILED(hr)) return hr;
    Buffer* b = new Buffer(this, *desc);
    // Reads ByteWidth bytes from the caller's memory, so the source must be at least that long.
    // The pitch fields are ignored for buffers.
    if (init && init->pSysMem) std::memcpy(b->data().store.data(), init->pSysMem, desc->ByteWidth);
    AddCount(KVGFX_COUNT_BUFFERS);
    *out = b;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                                  const D3D11_SUBRESOURCE_DATA* init, ID3D11Texture2D** out) {
    const EntryTimer timer;
    if (out) *out = nullptr;
    PixelKind kind;
    uint32_t bpp;
    // One mip level, one array slice and no multisampling; a MipLevels of 0 passes as well as 1.
    // FormatInfo fills kind and bpp, and any failure in this condition returns, so neither is read
    // unset below.
    if (!desc || desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384 ||
        desc->MipLevels > 1 || desc->ArraySize != 1 || desc->SampleDesc.Count != 1 ||
        desc->SampleDesc.Quality != 0 || !FormatInfo(desc->Format, &kind, &bpp) ||
        !UsageValid(desc->Usage, desc->BindFlags, desc->CPUAccessFlags))
        return E_INVALIDARG;
    // NV12 shares chroma between pixel pairs in both directions, so both sizes must be even: 1280
    // | 721 is odd and is refused.
    if (kind == PixelKind::NV12 && ((desc->Width | desc->Height) & 1)) return E_INVALIDARG;
    if ((desc->BindFlags & D3D11_BIND_DECODER) && desc->Format != DXGI_FORMAT_NV12) return E_INVALIDARG;
    if (desc->Usage == D3D11_USAGE_IMMUTABLE && !init) return E_INVALIDARG;
    // As in CreateBuffer, a null output means validation only and skips the fault hook.
    if (!out) return S_FALSE;
    HRESULT hr = FaultResult(KVGFX_FAULT_CREATE_TEXTURE);
    if (FAILED(hr)) return hr;
    Texture2D* t = new Texture2D(this, *desc);
    if (init && init->pSysMem) {
        PixelStore& s = t->data().store;
        const uint8_t* src = static_cast<const uint8_t*>(init->pSysMem);
        // Only pixel bytes are copied, not row padding. At 64 pixels of 4 bytes, each row copies
        // 256 bytes, while the source advances by SysMemPitch, perhaps 512. The loop covers the
        // rows of all planes, so NV12 data must include its chroma rows at the same pitch.
        uint32_t rowBytes = s.width() * s.bytesPerPixel();
        for (uint32_t r = 0; r < s.totalRows(); ++r)
            std::memcpy(s.data() + size_t(r) * s.pitch(), src + size_t(r) * init->SysMemPitch, rowBytes);
    }
    AddCount(KVGFX_COUNT_TEXTURES);
    *out = t;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::CheckFormatSupport(DXGI_FORMAT format, UINT* support) {
    const EntryTimer timer;
    if (!support) return E_INVALIDARG;
    PixelKind kind;
    uint32_t bpp;
    *support = 0;
    // An unknown format fails with the support mask already zeroed.
    if (!FormatInfo(format, &kind, &bpp)) return E_FAIL;
    *support = D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_CPU_LOCKABLE;
    // NV12 is the one format CreateTexture2D accepts with the decoder bind flag, so it alone
    // reports decoder output.
    if (format == DXGI_FORMAT_NV12) *support |= D3D11_FORMAT_SUPPORT_DECODER_OUTPUT;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::GetPrivateData(REFGUID, UINT* size, void*) { const EntryTimer timer; return NoPrivateData(size); }
// Reports success but stores nothing.
HRESULT STDMETHODCALLTYPE Device::SetPrivateData(REFGUID, UINT, const void*) { const EntryTimer timer; return S_OK; }
HRESULT STDMETHODCALLTYPE Device::SetPrivateDataInterface(REFGUID, const IUnknown*) { const EntryTimer timer; return S_OK; }

void STDMETHODCALLTYPE Device::GetImmediateContext(ID3D11DeviceContext** out) {
    const EntryTimer timer;
    if (!out) return;
    // Every call returns the same context with a new reference, which the caller must release.
    m_context->AddRef();
    *out = m_context;
}

HRESULT STDMETHODCALLTYPE Device::CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc,
                                                     const D3D11_VIDEO_DECODER_CONFIG* config,
                                                     ID3D11VideoDecoder** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    // Decoders exist only on the maker's adapter; elsewhere even a valid description is refused.
    if (!m_maker || !DecoderDescValid(desc) || !config) return E_INVALIDARG;
    D3D11_VIDEO_DECODER_CONFIG offered = ComposeConfig();
    // Every byte must match the offered configuration, so callers should pass on what
    // GetVideoDecoderConfig returned. A change in a single field is refused.
    if (std::memcmp(config, &offered, sizeof(offered)) != 0) return E_INVALIDARG;
    HRESULT hr = FaultResult(KVGFX_FAULT_CREATE_DECODER);
    if (FAILED(hr)) return hr;
    *out = new VideoDecoder(this, *desc, *config);
    AddCount(KVGFX_COUNT_DECODERS);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::CreateVideoDecoderOutputView(ID3D11Resource* resource,
                                                               const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                                               ID3D11VideoDecoderOutputView** out) {
    const EntryTimer timer;
    if (out) *out = nullptr;
    if (!resource || !desc) return E_INVALIDARG;
    D3D11_RESOURCE_DIMENSION dim;
    // The type must be known before the casts below, since a downcast from ID3D11Resource is valid
    // only if the object really is a texture. The cast goes through the interface first and then
    // to the class.
    resource->GetType(&dim);
    if (dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D) return E_INVALIDARG;
    Texture2D* tex = static_cast<Texture2D*>(static_cast<ID3D11Texture2D*>(resource));
    // The view needs the first array slice, the compose profile, and an NV12 texture created with
    // the decoder bind flag.
    if (desc->ViewDimension != D3D11_VDOV_DIMENSION_TEXTURE2D || desc->Texture2D.ArraySlice != 0 ||
        desc->DecodeProfile != kComposeServiceGuid || tex->data().format != DXGI_FORMAT_NV12 ||
        !(tex->data().bindFlags & D3D11_BIND_DECODER))
        return E_INVALIDARG;
    if (!out) return S_FALSE;
    HRESULT hr = FaultResult(KVGFX_FAULT_CREATE_VIDEO_VIEW);
    if (FAILED(hr)) return hr;
    *out = new DecoderOutputView(this, tex, *desc);
    return S_OK;
}

UINT STDMETHODCALLTYPE Device::GetVideoDecoderProfileCount() {
    const EntryTimer timer;
    // This fault wins over the next one and hides both profiles. Otherwise the count is 1 for the
    // public profile alone, or 2 when the compose profile follows it at index 1.
    if (FaultHit(KVGFX_FAULT_NO_PROFILES)) return 0;
    if (!m_maker || FaultHit(KVGFX_FAULT_NO_COMPOSE_PROFILE)) return 1;
    return 2;
}

HRESULT STDMETHODCALLTYPE Device::GetVideoDecoderProfile(UINT index, GUID* profile) {
    const EntryTimer timer;
    if (!profile) return E_INVALIDARG;
    // A public decoding profile first, then (on the maker's adapter) the compose service.
    if (index == 0) {
        *profile = kPublicDecoderGuid;
        return S_OK;
    }
    if (index == 1 && m_maker) {
        *profile = kComposeServiceGuid;
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE Device::CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format,
                                                          WINBOOL* supported) {
    const EntryTimer timer;
    if (!profile || !supported) return E_INVALIDARG;
    *supported = FALSE;
    // Two different failures can be injected: this one fails the call itself, while the next lets
    // it succeed with the format reported as unsupported.
    HRESULT hr = FaultResult(KVGFX_FAULT_FORMAT_CHECK_FAIL);
    if (FAILED(hr)) return hr;
    if (FaultHit(KVGFX_FAULT_FORMAT_NOT_AVAILABLE)) return S_OK;
    *supported = (m_maker && *profile == kComposeServiceGuid && format == DXGI_FORMAT_NV12) ? TRUE : FALSE;
    // The public profile reports FALSE for every format, since only the compose profile with NV12
    // is supported.
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc, UINT* count) {
    const EntryTimer timer;
    if (!desc || !count) return E_INVALIDARG;
    *count = 0;
    if (!m_maker || !DecoderDescValid(desc)) return E_INVALIDARG;
    // Under the fault the call still succeeds, with a count of zero, so callers must check the
    // count as well as the result.
    if (!FaultHit(KVGFX_FAULT_NO_DECODER_CONFIG)) *count = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc, UINT index,
                                                        D3D11_VIDEO_DECODER_CONFIG* config) {
    const EntryTimer timer;
    // Only one configuration exists, so index 0 is the only valid one.
    if (!desc || !config || index != 0 || !m_maker || !DecoderDescValid(desc)) return E_INVALIDARG;
    *config = ComposeConfig();
    return S_OK;
}

} // namespace kvgfx

using namespace kvgfx;

extern "C" HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software,
                                            UINT flags, const D3D_FEATURE_LEVEL* levels, UINT levelCount,
                                            UINT sdkVersion, ID3D11Device** device, D3D_FEATURE_LEVEL* obtained,
                                            ID3D11DeviceContext** context) {
    const EntryTimer timer;
    // Outputs are cleared before any check, so each early return leaves null pointers and a zero
    // level.
    if (device) *device = nullptr;
    if (context) *context = nullptr;
    if (obtained) *obtained = D3D_FEATURE_LEVEL(0);
    if (sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
    Com<Adapter> chosen;
    if (adapter) {
        // An explicit adapter already determines the driver, so Direct3D requires the type to be
        // UNKNOWN.
        if (driverType != D3D_DRIVER_TYPE_UNKNOWN) return E_INVALIDARG;
        chosen = Adapter::From(adapter);
        if (!chosen) return E_INVALIDARG;
    } else {
        // Without an adapter, UNKNOWN names nothing and is an invalid argument, while software,
        // reference and similar drivers are reported as unsupported.
        if (driverType != D3D_DRIVER_TYPE_HARDWARE) return driverType == D3D_DRIVER_TYPE_UNKNOWN ? E_INVALIDARG
                                                                                                  : DXGI_ERROR_UNSUPPORTED;
        chosen = Com<Adapter>::Adopt(CreateDefaultAdapter());
        if (!chosen) return DXGI_ERROR_UNSUPPORTED;
    }
    static const D3D_FEATURE_LEVEL kDefault[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                 D3D_FEATURE_LEVEL_10_0};
    // The caller's count is ignored when no list is given; the default list then yields 11_0, its
    // first entry.
    if (!levels) {
        levels = kDefault;
        levelCount = 3;
    }
    D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL(0);
    // Takes the first usable entry in the caller's order, not the highest: {10_0, 11_0} gives
    // 10_0. Levels outside 9_1 to 11_1 are skipped, so {12_0, 11_1} gives 11_1. An empty list
    // leaves the level at zero and is refused below.
    for (UINT i = 0; i < levelCount && level == 0; ++i)
        if (levels[i] >= D3D_FEATURE_LEVEL_9_1 && levels[i] <= D3D_FEATURE_LEVEL_11_1) level = levels[i];
    if (level == 0) return E_INVALIDARG;
    HRESULT hr = FaultResult(KVGFX_FAULT_CREATE_DEVICE);
    if (FAILED(hr)) return hr;
    // Imitates a driver that reports success without a device: the outputs keep their cleared
    // values.
    if (FaultHit(KVGFX_FAULT_NULL_DEVICE)) return S_OK;
    if (obtained) *obtained = level;
    // With neither object requested, the call only reports the level and creates nothing.
    if (!device && !context) return S_FALSE;
    Device* d = new Device(chosen.get(), level, flags);
    // The context is fetched while the creation reference is still held. That reference then
    // passes to the caller or is released; releasing it first could destroy the device before its
    // context is asked for.
    if (context) d->GetImmediateContext(context);
    if (device) *device = d;
    else d->Release();
    return S_OK;
}

extern "C" HRESULT WINAPI D3D11CreateDeviceAndSwapChain(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT,
                                                        const D3D_FEATURE_LEVEL*, UINT, UINT,
                                                        const DXGI_SWAP_CHAIN_DESC*, IDXGISwapChain** swapChain,
                                                        ID3D11Device** device, D3D_FEATURE_LEVEL*,
                                                        ID3D11DeviceContext** context) {
    const EntryTimer timer;
    // The outputs are cleared even though the call always fails, so callers never see stale
    // pointers.
    if (swapChain) *swapChain = nullptr;
    if (device) *device = nullptr;
    if (context) *context = nullptr;
    return E_NOTIMPL;  // the stand-in has no swap chains
}
