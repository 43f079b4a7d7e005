// The Direct3D 11 objects of the graphics stand-in: device (with its video device), immediate
// context (with its video context and multithread switch), textures, buffers, the compose
// video decoder and its output views. Resources live in CPU memory (PixelStore).
//
// Threads: reference counts are atomic. The context serialises its methods with the
// ID3D10Multithread lock when protection is on (as the runtime does); resources carry no lock.
// Failures are the documented Direct3D results (E_INVALIDARG for a call the runtime would
// refuse, E_OUTOFMEMORY, DXGI_ERROR_WAS_STILL_DRAWING) or an injected fault's result.
#pragma once
#include "ComObject.h"
#include "EntryTimer.h"
#include "ComStubs.h"
#include "ComposeDriver.h"
#include "PixelStore.h"

namespace kvgfx {

class Adapter;
class Context;

class Device final : public ComObject<Stub_ID3D11Device, Stub_ID3D11VideoDevice, Stub_IDXGIDevice> {
public:
    Device(Adapter* adapter, D3D_FEATURE_LEVEL level, UINT flags);
    ~Device() override;
    Context* context() const { return m_context; }
    bool isMaker() const { return m_maker; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    // ID3D11Device, in declaration order.
    HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                                           ID3D11Buffer** out) override;
    HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                                              ID3D11Texture2D** out) override;
    HRESULT STDMETHODCALLTYPE CheckFormatSupport(DXGI_FORMAT format, UINT* support) override;
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* size, void* data) override;
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT size, const void* data) override;
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* data) override;
    D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override { const EntryTimer timer; return m_level; }
    UINT STDMETHODCALLTYPE GetCreationFlags() override { const EntryTimer timer; return m_flags; }
    HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override { const EntryTimer timer; return S_OK; }
    void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** out) override;
    HRESULT STDMETHODCALLTYPE SetExceptionMode(UINT) override { const EntryTimer timer; return S_OK; }
    UINT STDMETHODCALLTYPE GetExceptionMode() override { const EntryTimer timer; return 0; }
    // ID3D11VideoDevice, in declaration order.
    HRESULT STDMETHODCALLTYPE CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc,
                                                 const D3D11_VIDEO_DECODER_CONFIG* config,
                                                 ID3D11VideoDecoder** out) override;
    HRESULT STDMETHODCALLTYPE CreateVideoDecoderOutputView(ID3D11Resource* resource,
                                                           const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                                           ID3D11VideoDecoderOutputView** out) override;
    UINT STDMETHODCALLTYPE GetVideoDecoderProfileCount() override;
    HRESULT STDMETHODCALLTYPE GetVideoDecoderProfile(UINT index, GUID* profile) override;
    HRESULT STDMETHODCALLTYPE CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format,
                                                      WINBOOL* supported) override;
    HRESULT STDMETHODCALLTYPE GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc,
                                                         UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc, UINT index,
                                                    D3D11_VIDEO_DECODER_CONFIG* config) override;
    // IDXGIObject, IDXGIDevice (private data as above).
    HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) override;
    HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** adapter) override;

private:
    Com<Adapter> m_adapter;
    bool m_maker;
    D3D_FEATURE_LEVEL m_level;
    UINT m_flags;
    Context* m_context;  // owned; its references are the device's
};

// What textures and buffers share: their memory and how the CPU may reach it.
struct ResourceData {
    PixelStore store;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    D3D11_USAGE usage = D3D11_USAGE_DEFAULT;
    UINT bindFlags = 0;
    UINT cpuFlags = 0;
};

// The stand-in's data behind an ID3D11Resource it created, or null.
ResourceData* ResourceOf(ID3D11Resource* resource);

class Texture2D final : public ComObject<Stub_ID3D11Texture2D> {
public:
    Texture2D(Device* device, const D3D11_TEXTURE2D_DESC& desc);
    ResourceData& data() { return m_data; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override;
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT* size, void*) override;
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { const EntryTimer timer; return S_OK; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { const EntryTimer timer; return S_OK; }
    void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* dim) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) override;

private:
    Com<Device> m_device;
    D3D11_TEXTURE2D_DESC m_desc;
    ResourceData m_data;
};

class Buffer final : public ComObject<Stub_ID3D11Buffer> {
public:
    Buffer(Device* device, const D3D11_BUFFER_DESC& desc);
    ResourceData& data() { return m_data; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override;
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT* size, void*) override;
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { const EntryTimer timer; return S_OK; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { const EntryTimer timer; return S_OK; }
    void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* dim) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* desc) override;

private:
    Com<Device> m_device;
    D3D11_BUFFER_DESC m_desc;
    ResourceData m_data;
};

class DecoderOutputView final : public ComObject<Stub_ID3D11VideoDecoderOutputView> {
public:
    DecoderOutputView(Device* device, Texture2D* texture, const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc);
    Texture2D* texture() const { return m_texture.get(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override;
    void STDMETHODCALLTYPE GetResource(ID3D11Resource** out) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc) override;

private:
    Com<Device> m_device;
    Com<Texture2D> m_texture;
    D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC m_desc;
};

class VideoDecoder final : public ComObject<Stub_ID3D11VideoDecoder> {
public:
    VideoDecoder(Device* device, const D3D11_VIDEO_DECODER_DESC& desc, const D3D11_VIDEO_DECODER_CONFIG& config);
    ComposeDriver& driver() { return m_driver; }
    // The texture of the frame begun last (DecoderBeginFrame), or null.
    Com<Texture2D> m_frameTarget;
    bool m_inFrame = false;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override;
    HRESULT STDMETHODCALLTYPE GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc,
                                                    D3D11_VIDEO_DECODER_CONFIG* config) override;

private:
    Com<Device> m_device;
    D3D11_VIDEO_DECODER_DESC m_desc;
    D3D11_VIDEO_DECODER_CONFIG m_config;
    ComposeDriver m_driver;
};

class Context final : public ChildObject<Stub_ID3D11DeviceContext, Stub_ID3D11VideoContext, Stub_ID3D10Multithread> {
public:
    explicit Context(Device* device);
    ~Context() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    // ID3D11DeviceChild
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override;
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT* size, void*) override;
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { const EntryTimer timer; return S_OK; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { const EntryTimer timer; return S_OK; }
    // ID3D11DeviceContext, in declaration order.
    HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                                  D3D11_MAPPED_SUBRESOURCE* mapped) override;
    void STDMETHODCALLTYPE Unmap(ID3D11Resource* resource, UINT subresource) override;
    void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* dst, UINT dstSub, UINT x, UINT y, UINT z,
                                                 ID3D11Resource* src, UINT srcSub, const D3D11_BOX* box) override;
    void STDMETHODCALLTYPE CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override;
    void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* dst, UINT dstSub, const D3D11_BOX* box,
                                             const void* data, UINT rowPitch, UINT depthPitch) override;
    void STDMETHODCALLTYPE Flush() override;
    D3D11_DEVICE_CONTEXT_TYPE STDMETHODCALLTYPE GetType() override { const EntryTimer timer; return D3D11_DEVICE_CONTEXT_IMMEDIATE; }
    UINT STDMETHODCALLTYPE GetContextFlags() override { const EntryTimer timer; return 0; }
    // ID3D11VideoContext, in declaration order.
    HRESULT STDMETHODCALLTYPE DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view,
                                                UINT keySize, const void* key) override;
    HRESULT STDMETHODCALLTYPE DecoderEndFrame(ID3D11VideoDecoder* decoder) override;
    HRESULT STDMETHODCALLTYPE DecoderExtension(ID3D11VideoDecoder* decoder,
                                               const D3D11_VIDEO_DECODER_EXTENSION* extension) override;
    // ID3D10Multithread
    void STDMETHODCALLTYPE Enter() override;
    void STDMETHODCALLTYPE Leave() override;
    WINBOOL STDMETHODCALLTYPE SetMultithreadProtected(WINBOOL protect) override;
    WINBOOL STDMETHODCALLTYPE GetMultithreadProtected() override;

private:
    class Guard;
    Device* m_device;  // the owner
    CRITICAL_SECTION m_lock;
    volatile LONG m_protected = 0;
};

} // namespace kvgfx
