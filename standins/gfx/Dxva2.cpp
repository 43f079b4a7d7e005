// DXVA2 of the graphics stand-in: the device manager, the decoder and processor services, and
// the auxiliary decoder whose Execute carries the driver's compose service.
#include <cstring>
#include <map>

#include "ComposeRecords.h"
#include "EntryTimer.h"
#include "D3D9.h"
#include "GfxState.h"

namespace kvgfx {
namespace {

const D3DFORMAT kNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));

// The one description the auxiliary device is opened with: 64 x 64, progressive, MPEG-2 chroma
// siting, studio range, BT.709, dim lighting, no format, 60000/1001 in and out.
bool IsAuxDescription(const DXVA2_VideoDesc& d) {
    DXVA2_VideoDesc want{};
    want.SampleWidth = 64;
    want.SampleHeight = 64;
    const UINT sampleFormat = 0x288CA502;
    std::memcpy(&want.SampleFormat, &sampleFormat, sizeof(sampleFormat));
    want.Format = D3DFMT_UNKNOWN;
    want.InputSampleFreq = DXVA2_Frequency{60000, 1001};
    want.OutputFrameFreq = DXVA2_Frequency{60000, 1001};
    return std::memcmp(&d, &want, sizeof(want)) == 0;
}

DXVA2_ConfigPictureDecode AuxConfig() {
    DXVA2_ConfigPictureDecode c{};
    c.ConfigBitstreamRaw = 1;
    c.ConfigMinRenderTargetBuffCount = 1;
    c.ConfigDecoderSpecific = 0x0104;
    return c;
}

// GetDecoderConfigurations serves AuxConfig() with ConfigDecoderSpecific numbered from 0x0104.
bool IsServedAuxConfig(const DXVA2_ConfigPictureDecode& c) {
    DXVA2_ConfigPictureDecode want = AuxConfig();
    want.ConfigDecoderSpecific = c.ConfigDecoderSpecific;
    return std::memcmp(&c, &want, sizeof(want)) == 0 && c.ConfigDecoderSpecific >= 0x0104 &&
           c.ConfigDecoderSpecific < 0x0104 + 16;
}

bool IsAuxRenderTarget(IDirect3DSurface9* target, const DXVA2_VideoDesc& desc) {
    if (!target) return false;
    Surface9* s = Surface9::From(target);
    const D3DSURFACE_DESC& d = s->desc();
    return s->videoType() == DXVA2_VideoDecoderRenderTarget && d.Format == kNV12 && d.Pool == D3DPOOL_DEFAULT &&
           d.Width == desc.SampleWidth && d.Height == desc.SampleHeight;
}

// IDirectXVideoAccelerationService::CreateSurface, shared by both services.
HRESULT CreateServiceSurfaces(Device9* device, UINT width, UINT height, UINT backBuffers, D3DFORMAT format,
                              D3DPOOL pool, DWORD usage, DWORD dxvaType, IDirect3DSurface9** out, HANDLE* shared) {
    if (!out) return E_POINTER;
    for (UINT i = 0; i <= backBuffers && i < 64; ++i) out[i] = nullptr;
    if (shared || backBuffers >= 64 || dxvaType > DXVA2_VideoSoftwareRenderTarget ||
        (pool != D3DPOOL_DEFAULT && pool != D3DPOOL_SYSTEMMEM))
        return E_INVALIDARG;
    HRESULT hr = FaultResult(KVGFX_FAULT_DXVA2_CREATE_SURFACE);
    if (FAILED(hr)) return hr;
    for (UINT i = 0; i <= backBuffers; ++i) {
        hr = device->MakeSurface(width, height, format, pool, usage, true, &out[i]);
        if (FAILED(hr)) {
            for (UINT j = 0; j < i; ++j) {
                out[j]->Release();
                out[j] = nullptr;
            }
            return hr == D3DERR_INVALIDCALL ? E_INVALIDARG : hr;
        }
        Surface9::From(out[i])->SetVideoType(dxvaType);
    }
    return S_OK;
}

class DecoderService;

class AuxDecoder final : public ComObject<Stub_IDirectXVideoDecoder> {
public:
    AuxDecoder(IDirectXVideoDecoderService* service, const DXVA2_VideoDesc& desc,
               const DXVA2_ConfigPictureDecode& config, IDirect3DSurface9** targets, UINT count)
        : m_service(service), m_desc(desc), m_config(config), m_driver(true) {
        for (UINT i = 0; i < count; ++i) m_targets.push_back(Com<IDirect3DSurface9>(targets[i]));
        AddCount(KVGFX_COUNT_DECODERS);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        const EntryTimer timer;
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirectXVideoDecoder)) {
            AddRef();
            *out = static_cast<IDirectXVideoDecoder*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetVideoDecoderService(IDirectXVideoDecoderService** out) override {
        const EntryTimer timer;
        if (!out) return E_POINTER;
        m_service->AddRef();
        *out = m_service.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCreationParameters(GUID* guid, DXVA2_VideoDesc* desc, DXVA2_ConfigPictureDecode* config,
                                                    IDirect3DSurface9*** targets, UINT* count) override {
        const EntryTimer timer;
        if (guid) *guid = kAuxiliaryDeviceGuid;
        if (desc) *desc = m_desc;
        if (config) *config = m_config;
        if (targets) {
            if (!count) return E_INVALIDARG;
            auto* list = static_cast<IDirect3DSurface9**>(CoTaskMemAlloc(sizeof(IDirect3DSurface9*) * m_targets.size()));
            if (!list) return E_OUTOFMEMORY;
            for (size_t i = 0; i < m_targets.size(); ++i) {
                list[i] = m_targets[i].get();
                list[i]->AddRef();
            }
            *targets = list;
        }
        if (count) *count = UINT(m_targets.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT, void** buffer, UINT* size) override {
        const EntryTimer timer;
        if (buffer) *buffer = nullptr;
        if (size) *size = 0;
        return E_NOTIMPL;  // the auxiliary device takes no compressed buffers
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT) override { const EntryTimer timer; return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginFrame(IDirect3DSurface9* target, void*) override {
        const EntryTimer timer;
        // A decoder frame goes into a decoder render target only.
        if (!target || m_inFrame || Surface9::From(target)->videoType() != DXVA2_VideoDecoderRenderTarget)
            return E_INVALIDARG;
        HRESULT hr = FaultResult(KVGFX_FAULT_BEGIN_FRAME);
        if (FAILED(hr)) return hr;
        m_frameTarget = target;
        m_inFrame = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EndFrame(HANDLE* complete) override {
        const EntryTimer timer;
        if (complete) *complete = nullptr;
        if (!m_inFrame) return E_INVALIDARG;
        m_inFrame = false;
        return FaultResult(KVGFX_FAULT_END_FRAME);
    }
    HRESULT STDMETHODCALLTYPE Execute(const DXVA2_DecodeExecuteParams* params) override {
        const EntryTimer timer;
        int64_t code = 0;
        if (FaultHit(KVGFX_FAULT_EXECUTE_RAISES, &code))
            RaiseException(code ? DWORD(code) : DWORD(EXCEPTION_ACCESS_VIOLATION), 0, 0, nullptr);
        if (!params || !params->pExtensionData) return E_INVALIDARG;
        if (params->NumCompBuffers != 0) return E_NOTIMPL;
        const DXVA2_DecodeExtensionData* x = params->pExtensionData;
        PixelStore* target = m_inFrame && m_frameTarget ? &Surface9::From(m_frameTarget.get())->store() : nullptr;
        return m_driver.Call(x->Function, x->pPrivateInputData, x->PrivateInputDataSize, x->pPrivateOutputData,
                             x->PrivateOutputDataSize, target);
    }

private:
    Com<IDirectXVideoDecoderService> m_service;
    DXVA2_VideoDesc m_desc;
    DXVA2_ConfigPictureDecode m_config;
    std::vector<Com<IDirect3DSurface9>> m_targets;
    Com<IDirect3DSurface9> m_frameTarget;
    bool m_inFrame = false;
    ComposeDriver m_driver;
};

class DecoderService final : public ComObject<Stub_IDirectXVideoDecoderService> {
public:
    explicit DecoderService(Device9* device) : m_device(device) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        const EntryTimer timer;
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirectXVideoAccelerationService) ||
            riid == __uuidof(IDirectXVideoDecoderService)) {
            AddRef();
            *out = static_cast<IDirectXVideoDecoderService*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                            DWORD usage, DWORD dxvaType, IDirect3DSurface9** out,
                                            HANDLE* shared) override {
        const EntryTimer timer;
        return CreateServiceSurfaces(m_device.get(), width, height, backBuffers, format, pool, usage, dxvaType, out,
                                     shared);
    }
    HRESULT STDMETHODCALLTYPE GetDecoderDeviceGuids(UINT* count, GUID** guids) override {
        const EntryTimer timer;
        if (!count || !guids) return E_POINTER;
        *count = 0;
        *guids = nullptr;
        HRESULT hr = FaultResult(KVGFX_FAULT_DXVA2_GET_GUIDS);
        if (FAILED(hr)) return hr;
        bool aux = !FaultHit(KVGFX_FAULT_NO_AUX_GUID);
        UINT n = aux ? 2 : 1;
        GUID* list = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * n));
        if (!list) return E_OUTOFMEMORY;
        list[0] = kPublicDecoderGuid;
        if (aux) list[1] = kAuxiliaryDeviceGuid;
        *count = n;
        *guids = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDecoderRenderTargets(REFGUID guid, UINT* count, D3DFORMAT** formats) override {
        const EntryTimer timer;
        if (!count || !formats) return E_POINTER;
        *count = 0;
        *formats = nullptr;
        if (guid != kAuxiliaryDeviceGuid && guid != kPublicDecoderGuid) return E_INVALIDARG;
        HRESULT hr = FaultResult(KVGFX_FAULT_DXVA2_GET_RENDER_TARGETS);
        if (FAILED(hr)) return hr;
        D3DFORMAT* list = static_cast<D3DFORMAT*>(CoTaskMemAlloc(sizeof(D3DFORMAT)));
        if (!list) return E_OUTOFMEMORY;
        list[0] = kNV12;
        *count = 1;
        *formats = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDecoderConfigurations(REFGUID guid, const DXVA2_VideoDesc* desc, IUnknown* reserved,
                                                       UINT* count, DXVA2_ConfigPictureDecode** configs) override {
        const EntryTimer timer;
        if (!count || !configs) return E_POINTER;
        *count = 0;
        *configs = nullptr;
        if (!desc || reserved) return E_INVALIDARG;
        if (guid != kAuxiliaryDeviceGuid) return guid == kPublicDecoderGuid ? S_OK : E_INVALIDARG;
        if (!IsAuxDescription(*desc)) return E_INVALIDARG;
        HRESULT hr = FaultResult(KVGFX_FAULT_DXVA2_GET_CONFIGS);
        if (FAILED(hr)) return hr;
        int64_t n = 1;
        FaultHit(KVGFX_FAULT_AUX_CONFIG_COUNT, &n);
        if (n < 0 || n > 16) n = 0;
        if (n == 0) return S_OK;
        auto* list = static_cast<DXVA2_ConfigPictureDecode*>(CoTaskMemAlloc(sizeof(DXVA2_ConfigPictureDecode) * n));
        if (!list) return E_OUTOFMEMORY;
        for (int64_t i = 0; i < n; ++i) {
            list[i] = AuxConfig();
            list[i].ConfigDecoderSpecific = USHORT(0x0104 + i);
        }
        *count = UINT(n);
        *configs = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoDecoder(REFGUID guid, const DXVA2_VideoDesc* desc,
                                                 DXVA2_ConfigPictureDecode* config, IDirect3DSurface9** targets,
                                                 UINT count, IDirectXVideoDecoder** out) override {
        const EntryTimer timer;
        if (!out) return E_POINTER;
        *out = nullptr;
        if (guid != kAuxiliaryDeviceGuid) return guid == kPublicDecoderGuid ? E_NOTIMPL : E_INVALIDARG;
        // The auxiliary device takes only its own description, one of the configurations it
        // served, and its single NV12 decoder render target of the description's size.
        if (!desc || !config || !targets || count != 1 || !IsAuxDescription(*desc) || !IsServedAuxConfig(*config))
            return E_INVALIDARG;
        if (!IsAuxRenderTarget(targets[0], *desc)) return E_INVALIDARG;
        HRESULT hr = FaultResult(KVGFX_FAULT_DXVA2_CREATE_DECODER);
        if (FAILED(hr)) return hr;
        *out = new AuxDecoder(this, *desc, *config, targets, count);
        return S_OK;
    }

private:
    Com<Device9> m_device;
};

class ProcessorService final : public ComObject<Stub_IDirectXVideoProcessorService> {
public:
    explicit ProcessorService(Device9* device) : m_device(device) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        const EntryTimer timer;
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirectXVideoAccelerationService) ||
            riid == __uuidof(IDirectXVideoProcessorService)) {
            AddRef();
            *out = static_cast<IDirectXVideoProcessorService*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                            DWORD usage, DWORD dxvaType, IDirect3DSurface9** out,
                                            HANDLE* shared) override {
        const EntryTimer timer;
        return CreateServiceSurfaces(m_device.get(), width, height, backBuffers, format, pool, usage, dxvaType, out,
                                     shared);
    }
    // The stand-in offers no video processor devices: the list is empty and everything that
    // needs a processor device answers E_INVALIDARG for any GUID.
    HRESULT STDMETHODCALLTYPE GetVideoProcessorDeviceGuids(const DXVA2_VideoDesc* desc, UINT* count,
                                                           GUID** guids) override {
        const EntryTimer timer;
        if (!count || !guids) return E_POINTER;
        *count = 0;
        *guids = nullptr;
        return desc ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorRenderTargets(REFGUID, const DXVA2_VideoDesc*, UINT* count,
                                                             D3DFORMAT** formats) override {
        const EntryTimer timer;
        if (count) *count = 0;
        if (formats) *formats = nullptr;
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorSubStreamFormats(REFGUID, const DXVA2_VideoDesc*, D3DFORMAT, UINT* count,
                                                                D3DFORMAT** formats) override {
        const EntryTimer timer;
        if (count) *count = 0;
        if (formats) *formats = nullptr;
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorCaps(REFGUID, const DXVA2_VideoDesc*, D3DFORMAT,
                                                    DXVA2_VideoProcessorCaps*) override {
        const EntryTimer timer;
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetProcAmpRange(REFGUID, const DXVA2_VideoDesc*, D3DFORMAT, UINT,
                                              DXVA2_ValueRange*) override {
        const EntryTimer timer;
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetFilterPropertyRange(REFGUID, const DXVA2_VideoDesc*, D3DFORMAT, UINT,
                                                     DXVA2_ValueRange*) override {
        const EntryTimer timer;
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessor(REFGUID, const DXVA2_VideoDesc*, D3DFORMAT, UINT,
                                                   IDirectXVideoProcessor** out) override {
        const EntryTimer timer;
        if (out) *out = nullptr;
        return E_INVALIDARG;
    }

private:
    Com<Device9> m_device;
};

HRESULT CreateService(IDirect3DDevice9* device, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Device9* d = Device9::From(device);
    if (!d) return E_INVALIDARG;
    bool decoder = riid == __uuidof(IDirectXVideoDecoderService) || riid == __uuidof(IDirectXVideoAccelerationService);
    bool processor = riid == __uuidof(IDirectXVideoProcessorService);
    if (!decoder && !processor) return E_NOINTERFACE;
    HRESULT hr = FaultResult(KVGFX_FAULT_DXVA2_CREATE_SERVICE);
    if (FAILED(hr)) return hr;
    if (decoder) *out = static_cast<IDirectXVideoDecoderService*>(new DecoderService(d));
    else *out = static_cast<IDirectXVideoProcessorService*>(new ProcessorService(d));
    return S_OK;
}

// Handles are numbered; a ResetDevice starts a new generation and makes older handles stale.
class DeviceManager final : public ComObject<Stub_IDirect3DDeviceManager9> {
public:
    explicit DeviceManager(UINT token) : m_token(token) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        const EntryTimer timer;
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirect3DDeviceManager9)) {
            AddRef();
            *out = static_cast<IDirect3DDeviceManager9*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE ResetDevice(IDirect3DDevice9* device, UINT token) override {
        const EntryTimer timer;
        if (!device || token != m_token) return E_INVALIDARG;
        HRESULT hr = FaultResult(KVGFX_FAULT_DXVA2_RESET_DEVICE);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> g(m_lock);
        m_device = device;
        ++m_generation;
        m_lockedBy = 0;
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* handle) override {
        const EntryTimer timer;
        if (!handle) return E_POINTER;
        *handle = nullptr;
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_device) return DXVA2_E_NOT_INITIALIZED;
        uintptr_t h = ++m_nextHandle;
        m_handles[h] = m_generation;
        *handle = reinterpret_cast<HANDLE>(h);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE handle) override {
        const EntryTimer timer;
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == m_handles.end()) return E_HANDLE;
        if (m_lockedBy == it->first) {
            m_lockedBy = 0;
            m_changed.notify_all();
        }
        m_handles.erase(it);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TestDevice(HANDLE handle) override {
        const EntryTimer timer;
        std::lock_guard<std::mutex> g(m_lock);
        return CheckLocked(handle);
    }
    HRESULT STDMETHODCALLTYPE LockDevice(HANDLE handle, IDirect3DDevice9** device, WINBOOL block) override {
        const EntryTimer timer;
        if (device) *device = nullptr;
        std::unique_lock<std::mutex> g(m_lock);
        uintptr_t h = reinterpret_cast<uintptr_t>(handle);
        for (;;) {
            HRESULT hr = CheckLocked(handle);
            if (FAILED(hr)) return hr;
            if (m_lockedBy == 0 || m_lockedBy == h) break;
            if (!block) return DXVA2_E_VIDEO_DEVICE_LOCKED;
            m_changed.wait(g);
        }
        m_lockedBy = h;
        if (device) {
            m_device->AddRef();
            *device = m_device.get();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE handle, WINBOOL) override {
        const EntryTimer timer;
        std::lock_guard<std::mutex> g(m_lock);
        uintptr_t h = reinterpret_cast<uintptr_t>(handle);
        if (m_handles.find(h) == m_handles.end()) return E_HANDLE;
        if (m_lockedBy != h) return E_INVALIDARG;
        m_lockedBy = 0;
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE handle, REFIID riid, void** service) override {
        const EntryTimer timer;
        if (!service) return E_POINTER;
        *service = nullptr;
        Com<IDirect3DDevice9> device;
        {
            std::lock_guard<std::mutex> g(m_lock);
            HRESULT hr = CheckLocked(handle);
            if (FAILED(hr)) return hr;
            device = m_device;
        }
        return CreateService(device.get(), riid, service);
    }

private:
    // Under m_lock: E_HANDLE for an unknown handle, DXVA2_E_NEW_VIDEO_DEVICE for a stale one.
    HRESULT CheckLocked(HANDLE handle) {
        auto it = m_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == m_handles.end()) return E_HANDLE;
        if (it->second != m_generation) return DXVA2_E_NEW_VIDEO_DEVICE;
        return S_OK;
    }

    const UINT m_token;
    std::mutex m_lock;
    std::condition_variable m_changed;
    Com<IDirect3DDevice9> m_device;
    uint32_t m_generation = 0;
    uintptr_t m_nextHandle = 0x100;
    std::map<uintptr_t, uint32_t> m_handles;  // handle -> generation it was opened in
    uintptr_t m_lockedBy = 0;
};

} // namespace
} // namespace kvgfx

using namespace kvgfx;

extern "C" HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* token, IDirect3DDeviceManager9** out) {
    const EntryTimer timer;
    if (!token || !out) return E_POINTER;
    *out = nullptr;
    HRESULT hr = FaultResult(KVGFX_FAULT_DXVA2_CREATE_MANAGER);
    if (FAILED(hr)) return hr;
    static volatile LONG s_tokens = 0x5EED0000;
    *token = UINT(InterlockedIncrement(&s_tokens));
    *out = new DeviceManager(*token);
    return S_OK;
}

extern "C" HRESULT WINAPI DXVA2CreateVideoService(IDirect3DDevice9* device, REFIID riid, void** service) {
    const EntryTimer timer;
    return CreateService(device, riid, service);
}
