// Helpers of the graphics stand-in's tests: the call chains the product makes on the platform
// (adapter search and Direct3D 11 compose decoder; Direct3D 9Ex device, DXVA2 device manager,
// decoder service and auxiliary decoder), each step's result kept so a test can see where a
// chain stopped. Tests run on one thread.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ComposeRecords.h"
#include "Desktop.h"
#include "GfxControl.h"
#include "GfxHeaders.h"

namespace gfxtest {

template <typename T>
struct Ptr {
    T* p = nullptr;
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    ~Ptr() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T** put() {
        reset();
        return &p;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

inline bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The NV12 frame the stand-in composes into a width x height surface on compose n, laid out
// with `pitch`; only the first `width` bytes of each row are meaningful.
inline std::vector<uint8_t> ExpectedNV12(uint32_t seed, uint32_t width, uint32_t height, uint32_t n,
                                         uint32_t pitch) {
    std::vector<uint8_t> out(size_t(pitch) * (height + height / 2), 0);
    kvgfx::RenderDesktopNV12(seed, width, height, n, out.data(), pitch);
    return out;
}

// Number of rows (luma and chroma) whose first `width` bytes differ.
inline int DifferingRows(const uint8_t* a, uint32_t pitchA, const uint8_t* b, uint32_t pitchB, uint32_t width,
                         uint32_t height) {
    int bad = 0;
    for (uint32_t r = 0; r < height + height / 2; ++r)
        if (std::memcmp(a + size_t(r) * pitchA, b + size_t(r) * pitchB, width) != 0) ++bad;
    return bad;
}

// Direct3D 11 as the compose device uses it: the maker's adapter, a device on it, the compose
// decoder, decoder targets and staging copies.
struct D3D11Chain {
    Ptr<IDXGIAdapter> adapter;
    Ptr<ID3D11Device> device;
    Ptr<ID3D11DeviceContext> context;
    Ptr<ID3D10Multithread> multithread;
    Ptr<ID3D11VideoDevice> videoDevice;
    Ptr<ID3D11VideoContext> videoContext;
    Ptr<ID3D11VideoDecoder> decoder;
    D3D11_VIDEO_DECODER_DESC desc{};
    D3D11_VIDEO_DECODER_CONFIG config{};
    uint32_t width = 0, height = 0;

    // Each step's result, in order; the first failing one ends the chain.
    HRESULT FindAdapter(uint32_t vendor = KVGFX_MAKER_VENDOR_ID) {
        Ptr<IDXGIFactory> factory;
        HRESULT hr = CreateDXGIFactory(__uuidof(IDXGIFactory), factory.putVoid());
        if (FAILED(hr)) return hr;
        for (UINT i = 0;; ++i) {
            Ptr<IDXGIAdapter> a;
            if (FAILED(factory->EnumAdapters(i, a.put()))) return E_FAIL;
            DXGI_ADAPTER_DESC d;
            if (SUCCEEDED(a->GetDesc(&d)) && d.VendorId == vendor) {
                adapter.p = a.p;
                a.p = nullptr;
                return S_OK;
            }
        }
    }
    HRESULT CreateDevice() {
        static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
        D3D_FEATURE_LEVEL got;
        HRESULT hr = D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 2, 7, device.put(), &got,
                                       context.put());
        if (FAILED(hr)) return hr;
        if (!device) return E_UNEXPECTED;
        hr = context->QueryInterface(__uuidof(ID3D10Multithread), multithread.putVoid());
        if (FAILED(hr)) return hr;
        multithread->SetMultithreadProtected(TRUE);
        return device->QueryInterface(__uuidof(ID3D11VideoDevice), videoDevice.putVoid());
    }
    HRESULT FindProfile(uint32_t w, uint32_t h) {
        width = w;
        height = h;
        UINT n = videoDevice->GetVideoDecoderProfileCount();
        if (n == 0) return E_FAIL;
        for (UINT i = 0; i < n; ++i) {
            GUID g;
            HRESULT hr = videoDevice->GetVideoDecoderProfile(i, &g);
            if (FAILED(hr)) return hr;
            if (!SameGuid(g, kvgfx::kComposeServiceGuid)) continue;
            desc = D3D11_VIDEO_DECODER_DESC{g, w, h, DXGI_FORMAT_NV12};
            UINT count = 0;
            hr = videoDevice->GetVideoDecoderConfigCount(&desc, &count);
            if (FAILED(hr)) return hr;
            if (count < 1) return HRESULT(2);  // no configuration
            return videoDevice->GetVideoDecoderConfig(&desc, 0, &config);
        }
        return S_FALSE;  // no compose profile
    }
    HRESULT CheckFormat() {
        WINBOOL ok = FALSE;
        HRESULT hr = videoDevice->CheckVideoDecoderFormat(&desc.Guid, desc.OutputFormat, &ok);
        if (FAILED(hr)) return hr;
        return ok ? S_OK : S_FALSE;
    }
    HRESULT CreateDecoder() {
        HRESULT hr = videoDevice->CreateVideoDecoder(&desc, &config, decoder.put());
        if (FAILED(hr)) return hr;
        D3D11_VIDEO_DECODER_DESC d2;
        D3D11_VIDEO_DECODER_CONFIG c2;
        hr = decoder->GetCreationParameters(&d2, &c2);
        if (FAILED(hr)) return hr;
        if (std::memcmp(&d2, &desc, sizeof(d2)) != 0 || std::memcmp(&c2, &config, sizeof(c2)) != 0) return S_FALSE;
        return context->QueryInterface(__uuidof(ID3D11VideoContext), videoContext.putVoid());
    }
    // Every step up to a decoder on the compose profile.
    HRESULT Open(uint32_t w, uint32_t h) {
        HRESULT hr;
        if ((hr = FindAdapter()) != S_OK) return hr;
        if ((hr = CreateDevice()) != S_OK) return hr;
        if ((hr = FindProfile(w, h)) != S_OK) return hr;
        if ((hr = CheckFormat()) != S_OK) return hr;
        return CreateDecoder();
    }
    HRESULT CreateTexture(DXGI_FORMAT format, D3D11_USAGE usage, UINT bind, UINT cpu, ID3D11Texture2D** out,
                          uint32_t w = 0, uint32_t h = 0) {
        D3D11_TEXTURE2D_DESC d{};
        d.Width = w ? w : width;
        d.Height = h ? h : height;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = format;
        d.SampleDesc.Count = 1;
        d.Usage = usage;
        d.BindFlags = bind;
        d.CPUAccessFlags = cpu;
        return device->CreateTexture2D(&d, nullptr, out);
    }
    HRESULT Extension(UINT function, void* in, UINT inSize, void* out, UINT outSize) {
        D3D11_VIDEO_DECODER_EXTENSION x{function, in, inSize, out, outSize, 0, nullptr};
        return videoContext->DecoderExtension(decoder.p, &x);
    }
    // 0x100 to 0x103 as the compose device's initialisation makes them: output buffers only,
    // not cleared beforehand. Returns the 0x103 result word in *resultWord.
    HRESULT InitService(uint32_t* resultWord) {
        uint8_t counts[8];
        std::memset(counts, 0xCD, sizeof(counts));
        HRESULT hr = Extension(0x100, nullptr, 0, counts, 8);
        if (FAILED(hr)) return hr;
        kvgfx::ComposeFormatCounts c;
        std::memcpy(&c, counts, 8);
        std::vector<uint8_t> a0(c.n0 * 4), a1(c.n1 * 12);
        kvgfx::ComposeFormatsRecord f{c.n0 * 4, c.n1 * 12, uint64_t(uintptr_t(a0.data())), uint64_t(uintptr_t(a1.data()))};
        hr = Extension(0x101, nullptr, 0, &f, sizeof(f));
        if (FAILED(hr)) return hr;
        uint8_t rec[20];
        std::memset(rec, 0xCD, sizeof(rec));
        hr = Extension(0x102, nullptr, 0, rec, 20);
        if (FAILED(hr)) return hr;
        for (int i = 0; i < 4; ++i) {
            uint32_t v;
            std::memcpy(&v, rec + 4 * i, 4);
            ++v;
            std::memcpy(rec + 4 * i, &v, 4);
        }
        hr = Extension(0x103, nullptr, 0, rec, 20);
        std::memcpy(resultWord, rec + 16, 4);
        return hr;
    }
    // One compose pass into `target`: output view, begin, 0x104, end.
    HRESULT Compose(ID3D11Texture2D* target, uint8_t* protectedByte = nullptr) {
        D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC vd{};
        vd.DecodeProfile = kvgfx::kComposeServiceGuid;
        vd.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
        Ptr<ID3D11VideoDecoderOutputView> view;
        HRESULT hr = videoDevice->CreateVideoDecoderOutputView(target, &vd, view.put());
        if (FAILED(hr)) return hr;
        videoContext->DecoderBeginFrame(decoder.p, view.p, 0, nullptr);
        kvgfx::ComposeExecuteRecord rec{};
        rec.one = 1;
        D3D11_VIDEO_DECODER_EXTENSION x{0x104, &rec, sizeof(rec), nullptr, 0, 0, nullptr};
        hr = videoContext->DecoderExtension(decoder.p, &x);
        videoContext->DecoderEndFrame(decoder.p);
        if (protectedByte) *protectedByte = rec.protectedByte;
        return hr;
    }
};

// Direct3D 9Ex and DXVA2 as the Direct3D 9 manager and the auxiliary device use them.
struct D3D9Chain {
    // The Direct3D 9 manager's windowed 640 x 480 video device.
    static D3DPRESENT_PARAMETERS PresentParameters() {
        D3DPRESENT_PARAMETERS pp{};
        pp.BackBufferWidth = 640;
        pp.BackBufferHeight = 480;
        pp.BackBufferFormat = D3DFMT_X8R8G8B8;
        pp.BackBufferCount = 1;
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.Windowed = TRUE;
        pp.Flags = D3DPRESENTFLAG_VIDEO;
        pp.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
        return pp;
    }
    // The auxiliary device's description: 64 x 64, sample format 0x288CA502, 60000/1001.
    static DXVA2_VideoDesc AuxDescription() {
        DXVA2_VideoDesc vd{};
        vd.SampleWidth = 64;
        vd.SampleHeight = 64;
        UINT fmtBits = 0x288CA502;
        std::memcpy(&vd.SampleFormat, &fmtBits, 4);
        vd.InputSampleFreq = DXVA2_Frequency{60000, 1001};
        vd.OutputFrameFreq = vd.InputSampleFreq;
        return vd;
    }

    Ptr<IDirect3D9Ex> d3d;
    Ptr<IDirect3DDevice9> device;
    Ptr<IDirect3DDeviceManager9> manager;
    UINT token = 0;
    Ptr<IDirectXVideoDecoderService> service;
    Ptr<IDirect3DSurface9> auxTarget;
    Ptr<IDirectXVideoDecoder> decoder;

    HRESULT CreateDevice() {
        HRESULT hr = Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.put());
        if (FAILED(hr)) return hr;
        D3DPRESENT_PARAMETERS pp = PresentParameters();
        hr = d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0x26, &pp, device.put());
        if (FAILED(hr)) return hr;
        hr = DXVA2CreateDirect3DDeviceManager9(&token, manager.put());
        if (FAILED(hr)) return hr;
        return manager->ResetDevice(device.p, token);
    }
    // The auxiliary device on the device: service, GUID search, 64 x 64 target, one
    // configuration, decoder. S_FALSE when the GUID is not listed or the configuration count is
    // not 1 (no decoder made).
    HRESULT OpenAuxiliary() {
        HRESULT hr = DXVA2CreateVideoService(device.p, __uuidof(IDirectXVideoDecoderService), service.putVoid());
        if (FAILED(hr)) return hr;
        UINT n = 0;
        GUID* guids = nullptr;
        hr = service->GetDecoderDeviceGuids(&n, &guids);
        if (FAILED(hr)) return hr;
        bool found = false;
        for (UINT i = 0; i < n; ++i) found = found || SameGuid(guids[i], kvgfx::kAuxiliaryDeviceGuid);
        CoTaskMemFree(guids);
        if (!found) return S_FALSE;
        D3DFORMAT* formats = nullptr;
        hr = service->GetDecoderRenderTargets(kvgfx::kAuxiliaryDeviceGuid, &n, &formats);
        if (FAILED(hr)) return hr;
        CoTaskMemFree(formats);
        DXVA2_VideoDesc vd = AuxDescription();
        hr = service->CreateSurface(64, 64, 0, static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2')), D3DPOOL_DEFAULT,
                                    0, DXVA2_VideoDecoderRenderTarget, auxTarget.put(), nullptr);
        if (FAILED(hr)) return hr;
        DXVA2_ConfigPictureDecode* configs = nullptr;
        hr = service->GetDecoderConfigurations(kvgfx::kAuxiliaryDeviceGuid, &vd, nullptr, &n, &configs);
        if (FAILED(hr)) return hr;
        if (n != 1) {
            CoTaskMemFree(configs);
            return S_FALSE;
        }
        DXVA2_ConfigPictureDecode config = configs[0];
        CoTaskMemFree(configs);
        return service->CreateVideoDecoder(kvgfx::kAuxiliaryDeviceGuid, &vd, &config, &auxTarget.p, 1, decoder.put());
    }
    HRESULT Execute(UINT function, void* in, UINT inSize, void* out, UINT outSize) {
        DXVA2_DecodeExtensionData x{function, in, inSize, out, outSize};
        DXVA2_DecodeExecuteParams p{0, nullptr, &x};
        return decoder->Execute(&p);
    }
    // Codes 1, 2 (compose GUID among them), 7 (largest size), 8 (create), 0x100 to 0x103, the way
    // the compose device's Initialize makes them. *resultWord: the 0x103 result word.
    HRESULT StartService(uint32_t width, uint32_t height, uint32_t* resultWord) {
        uint32_t count = 0;
        HRESULT hr = Execute(1, nullptr, 0, &count, 4);
        if (FAILED(hr)) return hr;
        std::vector<GUID> guids(count);
        hr = Execute(2, nullptr, 0, guids.data(), count * 16);
        if (FAILED(hr)) return hr;
        bool found = false;
        for (const GUID& g : guids) found = found || SameGuid(g, kvgfx::kComposeServiceGuid);
        if (!found) return S_FALSE;
        GUID compose = kvgfx::kComposeServiceGuid;
        uint32_t caps = 0;
        hr = Execute(7, &compose, 16, &caps, 4);
        if (FAILED(hr)) return hr;
        if ((caps & 0xFFFF) < width || (caps >> 16) < height) return S_FALSE;
        kvgfx::ComposeCreateParams params{width, height, 0, MAKEFOURCC('N', 'V', '1', '2')};
        kvgfx::ComposeCreateBlock block{uint64_t(uintptr_t(&params)), 0};
        hr = Execute(8, &compose, 16, &block, 16);
        if (FAILED(hr)) return hr;
        kvgfx::ComposeFormatCounts counts{};
        hr = Execute(0x100, &counts, 8, &counts, 8);
        if (FAILED(hr)) return hr;
        std::vector<uint8_t> a0(counts.n0 * 4), a1(counts.n1 * 12);
        kvgfx::ComposeFormatsRecord f{counts.n0 * 4, counts.n1 * 12, uint64_t(uintptr_t(a0.data())),
                                      uint64_t(uintptr_t(a1.data()))};
        hr = Execute(0x101, &f, 24, &f, 24);
        if (FAILED(hr)) return hr;
        kvgfx::ComposeCountersRecord c{};
        hr = Execute(0x102, &c, 20, &c, 20);
        if (FAILED(hr)) return hr;
        for (uint32_t& v : c.counter) ++v;
        hr = Execute(0x103, &c, 20, &c, 20);
        *resultWord = c.result;
        return hr;
    }
    // One compose pass into `target`; *protectedByte and *status from the record.
    HRESULT Compose(IDirect3DSurface9* target, uint8_t* protectedByte = nullptr, uint32_t* status = nullptr) {
        decoder->BeginFrame(target, nullptr);
        kvgfx::ComposeExecuteRecord rec{};
        rec.one = 1;
        HRESULT hr = Execute(0x104, &rec, 24, nullptr, 0);
        HANDLE done = nullptr;
        decoder->EndFrame(&done);
        if (protectedByte) *protectedByte = rec.protectedByte;
        if (status) *status = rec.status;
        return hr;
    }
};

// Resets the stand-in before every test.
class GfxTest : public ::testing::Test {
protected:
    void SetUp() override { KvGfx_Reset(); }
    void TearDown() override { KvGfx_Reset(); }
};

} // namespace gfxtest
