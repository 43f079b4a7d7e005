// Textures, buffers, the compose video decoder and its output views of the Direct3D 11
// stand-in (declared in D3D11.h).
#include <cstring>

#include "D3D11.h"
#include "EntryTimer.h"
#include "D3D11Formats.h"
#include "GfxState.h"

namespace kvgfx {

// ------------------------------------------------------------------------------ Texture, Buffer

ResourceData* ResourceOf(ID3D11Resource* resource) {
    if (!resource) return nullptr;
    D3D11_RESOURCE_DIMENSION dim;
    resource->GetType(&dim);
    if (dim == D3D11_RESOURCE_DIMENSION_TEXTURE2D)
        return &static_cast<Texture2D*>(static_cast<ID3D11Texture2D*>(resource))->data();
    if (dim == D3D11_RESOURCE_DIMENSION_BUFFER)
        return &static_cast<Buffer*>(static_cast<ID3D11Buffer*>(resource))->data();
    return nullptr;
}

Texture2D::Texture2D(Device* device, const D3D11_TEXTURE2D_DESC& desc) : m_device(device), m_desc(desc) {
    m_desc.MipLevels = 1;
    PixelKind kind = PixelKind::Packed;
    uint32_t bpp = 1;
    FormatInfo(desc.Format, &kind, &bpp);
    m_data.store.Create(kind, bpp, desc.Width, desc.Height);
    m_data.format = desc.Format;
    m_data.usage = desc.Usage;
    m_data.bindFlags = desc.BindFlags;
    m_data.cpuFlags = desc.CPUAccessFlags;
}

HRESULT STDMETHODCALLTYPE Texture2D::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || riid == __uuidof(ID3D11Resource) ||
        riid == __uuidof(ID3D11Texture2D)) {
        AddRef();
        *out = static_cast<ID3D11Texture2D*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

void STDMETHODCALLTYPE Texture2D::GetDevice(ID3D11Device** out) {
    const EntryTimer timer;
    if (!out) return;
    m_device->AddRef();
    *out = m_device.get();
}

HRESULT STDMETHODCALLTYPE Texture2D::GetPrivateData(REFGUID, UINT* size, void*) { const EntryTimer timer; return NoPrivateData(size); }

void STDMETHODCALLTYPE Texture2D::GetType(D3D11_RESOURCE_DIMENSION* dim) {
    const EntryTimer timer;
    if (dim) *dim = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
}

void STDMETHODCALLTYPE Texture2D::GetDesc(D3D11_TEXTURE2D_DESC* desc) {
    const EntryTimer timer;
    if (desc) *desc = m_desc;
}

Buffer::Buffer(Device* device, const D3D11_BUFFER_DESC& desc) : m_device(device), m_desc(desc) {
    m_data.store.Create(PixelKind::Linear, 1, desc.ByteWidth, 1);
    m_data.usage = desc.Usage;
    m_data.bindFlags = desc.BindFlags;
    m_data.cpuFlags = desc.CPUAccessFlags;
}

HRESULT STDMETHODCALLTYPE Buffer::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || riid == __uuidof(ID3D11Resource) ||
        riid == __uuidof(ID3D11Buffer)) {
        AddRef();
        *out = static_cast<ID3D11Buffer*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

void STDMETHODCALLTYPE Buffer::GetDevice(ID3D11Device** out) {
    const EntryTimer timer;
    if (!out) return;
    m_device->AddRef();
    *out = m_device.get();
}

HRESULT STDMETHODCALLTYPE Buffer::GetPrivateData(REFGUID, UINT* size, void*) { const EntryTimer timer; return NoPrivateData(size); }

void STDMETHODCALLTYPE Buffer::GetType(D3D11_RESOURCE_DIMENSION* dim) {
    const EntryTimer timer;
    if (dim) *dim = D3D11_RESOURCE_DIMENSION_BUFFER;
}

void STDMETHODCALLTYPE Buffer::GetDesc(D3D11_BUFFER_DESC* desc) {
    const EntryTimer timer;
    if (desc) *desc = m_desc;
}

// ------------------------------------------------------------------------- Decoder, output view

DecoderOutputView::DecoderOutputView(Device* device, Texture2D* texture,
                                     const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc)
    : m_device(device), m_texture(texture), m_desc(desc) {}

HRESULT STDMETHODCALLTYPE DecoderOutputView::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || riid == __uuidof(ID3D11View) ||
        riid == __uuidof(ID3D11VideoDecoderOutputView)) {
        AddRef();
        *out = static_cast<ID3D11VideoDecoderOutputView*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

void STDMETHODCALLTYPE DecoderOutputView::GetDevice(ID3D11Device** out) {
    const EntryTimer timer;
    if (!out) return;
    m_device->AddRef();
    *out = m_device.get();
}

void STDMETHODCALLTYPE DecoderOutputView::GetResource(ID3D11Resource** out) {
    const EntryTimer timer;
    if (!out) return;
    m_texture->AddRef();
    *out = m_texture.get();
}

void STDMETHODCALLTYPE DecoderOutputView::GetDesc(D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc) {
    const EntryTimer timer;
    if (desc) *desc = m_desc;
}

VideoDecoder::VideoDecoder(Device* device, const D3D11_VIDEO_DECODER_DESC& desc,
                           const D3D11_VIDEO_DECODER_CONFIG& config)
    : m_device(device), m_desc(desc), m_config(config), m_driver(false) {}

HRESULT STDMETHODCALLTYPE VideoDecoder::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) ||
        riid == __uuidof(ID3D11VideoDecoder)) {
        AddRef();
        *out = static_cast<ID3D11VideoDecoder*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

void STDMETHODCALLTYPE VideoDecoder::GetDevice(ID3D11Device** out) {
    const EntryTimer timer;
    if (!out) return;
    m_device->AddRef();
    *out = m_device.get();
}

HRESULT STDMETHODCALLTYPE VideoDecoder::GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc,
                                                              D3D11_VIDEO_DECODER_CONFIG* config) {
    const EntryTimer timer;
    if (!desc || !config) return E_INVALIDARG;
    *desc = m_desc;
    *config = m_config;
    int64_t byte = 0;
    if (FaultHit(KVGFX_FAULT_CREATION_DESC_BYTE, &byte) && byte >= 0 && size_t(byte) < sizeof(*desc))
        reinterpret_cast<uint8_t*>(desc)[byte] ^= 0x01;
    if (FaultHit(KVGFX_FAULT_CREATION_CONFIG_BYTE, &byte) && byte >= 0 && size_t(byte) < sizeof(*config))
        reinterpret_cast<uint8_t*>(config)[byte] ^= 0x01;
    return S_OK;
}

} // namespace kvgfx
