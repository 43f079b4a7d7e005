// The platform called the way the product's compose paths call it, from the adapter search to
// the composed NV12 frame, on both transports; and the plumbing that puts the stand-in there.
#include <cstdlib>

#include "GfxTestChains.h"

using namespace gfxtest;

TEST(GfxPlumbing, WineLoadsTheStandInThroughTheOverride) {
    const char* o = std::getenv("WINEDLLOVERRIDES");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o, "d3d11,dxgi,d3d9,dxva2=n;mscoree,mshtml=");
    KvGfx_Reset();
    // Entry points reached through the system import libraries land in kvgfx.dll.
    Ptr<ID3D11Device> d;
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, d.put(),
                                nullptr, nullptr),
              S_OK);
    Ptr<IDirect3D9Ex> d3d9;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, d3d9.put()), S_OK);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D11_DEVICES), 1);
    // The system modules are ours, in the system folder where a real machine has them: every
    // entry point forwards into kvgfx.dll, which lies beside the executable.
    wchar_t system[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    HMODULE core = GetModuleHandleW(L"kvgfx.dll");
    ASSERT_NE(core, nullptr);
    struct Module {
        const wchar_t* name;
        const char* entry;
    };
    for (const Module& m : {Module{L"d3d11.dll", "D3D11CreateDevice"}, Module{L"dxgi.dll", "CreateDXGIFactory1"},
                            Module{L"d3d9.dll", "Direct3DCreate9Ex"},
                            Module{L"dxva2.dll", "DXVA2CreateDirect3DDeviceManager9"}}) {
        HMODULE h = GetModuleHandleW(m.name);
        if (!h) h = LoadLibraryW(m.name);
        ASSERT_NE(h, nullptr) << m.entry;
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(h, path, MAX_PATH);
        *wcsrchr(path, L'\\') = 0;
        EXPECT_EQ(_wcsicmp(path, system), 0) << "module loaded from elsewhere: " << m.entry;
        HMODULE owner = nullptr;
        ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       reinterpret_cast<LPCWSTR>(GetProcAddress(h, m.entry)), &owner))
            << m.entry;
        EXPECT_EQ(owner, core) << m.entry << " is not the stand-in's";
    }
}

class GfxPlatformPath : public GfxTest {};

TEST_F(GfxPlatformPath, Direct3D11ComposeGivesTheDocumentedDesktop) {
    KvGfx_SetAdapters(KVGFX_ADAPTERS_FOREIGN_FIRST);  // the search must skip the foreign adapter
    KvGfx_SetDesktopSeed(5);
    const uint32_t W = 1376, H = 768;
    D3D11Chain c;
    ASSERT_EQ(c.Open(W, H), S_OK);
    EXPECT_EQ(c.device->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_1);

    Ptr<ID3D11Texture2D> target[8], staging[8];
    Ptr<ID3D11Buffer> p8[8];
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(c.CreateTexture(DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, target[i].put()), S_OK);
        ASSERT_EQ(c.CreateTexture(DXGI_FORMAT_NV12, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, staging[i].put()),
                  S_OK);
        D3D11_BUFFER_DESC bd{W * H, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
        ASSERT_EQ(c.device->CreateBuffer(&bd, nullptr, p8[i].put()), S_OK);
    }
    uint32_t resultWord = 0xFFFF;
    ASSERT_EQ(c.InitService(&resultWord), S_OK);
    EXPECT_EQ(resultWord, 0u);

    for (uint32_t n = 0; n < 3; ++n) {
        uint8_t prot = 0xEE;
        ASSERT_EQ(c.Compose(target[0].p, &prot), S_OK);
        EXPECT_EQ(prot, 0);
        c.context->CopySubresourceRegion(staging[0].p, 0, 0, 0, 0, target[0].p, 0, nullptr);
        D3D11_MAPPED_SUBRESOURCE m;
        ASSERT_EQ(c.context->Map(staging[0].p, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &m), S_OK);
        EXPECT_EQ(m.RowPitch, 1536u);
        std::vector<uint8_t> expect = ExpectedNV12(5, W, H, n, m.RowPitch);
        EXPECT_EQ(DifferingRows(static_cast<uint8_t*>(m.pData), m.RowPitch, expect.data(), m.RowPitch, W, H), 0)
            << "compose " << n;
        c.context->Unmap(staging[0].p, 0);
    }
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 3);
    EXPECT_EQ(KvGfx_GetFunctionCalls(0x104), 3);
}

TEST_F(GfxPlatformPath, Direct3D9AuxiliaryComposeGivesTheDocumentedDesktop) {
    const uint32_t W = 1366, H = 768, W16 = 1376;
    D3D9Chain c;
    ASSERT_EQ(c.CreateDevice(), S_OK);
    EXPECT_EQ(c.device->TestCooperativeLevel(), D3D_OK);
    Ptr<IDirect3DSurface9> back;
    ASSERT_EQ(c.device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, back.put()), D3D_OK);

    // The video processor's service exists beside the auxiliary device.
    Ptr<IDirectXVideoProcessorService> processor;
    ASSERT_EQ(DXVA2CreateVideoService(c.device.p, __uuidof(IDirectXVideoProcessorService), processor.putVoid()), S_OK);

    ASSERT_EQ(c.OpenAuxiliary(), S_OK);
    uint32_t resultWord = 0xFFFF;
    ASSERT_EQ(c.StartService(W, H, &resultWord), S_OK);
    EXPECT_EQ(resultWord, 0u);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_CREATE_WIDTH), W);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_CREATE_HEIGHT), H);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_SERVICES_RUNNING), 1);

    // The output surface, made through the decoder service as the compose device makes it.
    Ptr<IDirect3DSurface9> out;
    ASSERT_EQ(c.service->CreateSurface(W16, H, 0, static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2')),
                                       D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget, out.put(), nullptr),
              S_OK);
    for (uint32_t n = 0; n < 2; ++n) {
        uint8_t prot = 0xEE;
        uint32_t status = 0xEE;
        ASSERT_EQ(c.Compose(out.p, &prot, &status), S_OK);
        EXPECT_EQ(prot, 0);
        EXPECT_EQ(status, 0u);
        D3DLOCKED_RECT lr;
        ASSERT_EQ(out->LockRect(&lr, nullptr, 0), D3D_OK);
        std::vector<uint8_t> expect = ExpectedNV12(0, W16, H, n, lr.Pitch);
        EXPECT_EQ(DifferingRows(static_cast<uint8_t*>(lr.pBits), lr.Pitch, expect.data(), lr.Pitch, W16, H), 0)
            << "compose " << n;
        out->UnlockRect();
    }
    GUID compose = kvgfx::kComposeServiceGuid;
    EXPECT_EQ(c.Execute(9, &compose, 16, nullptr, 0), S_OK);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_SERVICES_RUNNING), 0);
}

TEST_F(GfxPlatformPath, EveryObjectIsFreedWhenItsLastReferenceGoes) {
    int64_t before = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
    {
        D3D11Chain c;
        ASSERT_EQ(c.Open(640, 480), S_OK);
        Ptr<ID3D11Texture2D> t;
        ASSERT_EQ(c.CreateTexture(DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, t.put()), S_OK);
        uint32_t rw;
        ASSERT_EQ(c.InitService(&rw), S_OK);
        ASSERT_EQ(c.Compose(t.p), S_OK);
        D3D9Chain d;
        ASSERT_EQ(d.CreateDevice(), S_OK);
        ASSERT_EQ(d.OpenAuxiliary(), S_OK);
        EXPECT_GT(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), before);
    }
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), before);
}

TEST_F(GfxPlatformPath, DeviceKnowsItsAdapter) {
    KvGfx_SetAdapters(KVGFX_ADAPTERS_FOREIGN_FIRST);
    D3D11Chain c;
    ASSERT_EQ(c.FindAdapter(), S_OK);
    ASSERT_EQ(c.CreateDevice(), S_OK);
    Ptr<IDXGIDevice> dxgi;
    ASSERT_EQ(c.device->QueryInterface(__uuidof(IDXGIDevice), dxgi.putVoid()), S_OK);
    Ptr<IDXGIAdapter> a;
    ASSERT_EQ(dxgi->GetAdapter(a.put()), S_OK);
    DXGI_ADAPTER_DESC d;
    ASSERT_EQ(a->GetDesc(&d), S_OK);
    EXPECT_EQ(d.VendorId, KVGFX_MAKER_VENDOR_ID);
    EXPECT_EQ(d.DeviceId, KVGFX_MAKER_DEVICE_ID);
    EXPECT_EQ(d.AdapterLuid.LowPart, 0x1001u);
    // The dispatcher's probe: factory 1, EnumAdapters1 until it fails, GetDesc1.
    Ptr<IDXGIFactory1> f;
    ASSERT_EQ(CreateDXGIFactory1(__uuidof(IDXGIFactory1), f.putVoid()), S_OK);
    UINT n = 0;
    for (;; ++n) {
        Ptr<IDXGIAdapter1> a1;
        if (f->EnumAdapters1(n, a1.put()) == DXGI_ERROR_NOT_FOUND) break;
        DXGI_ADAPTER_DESC1 d1;
        ASSERT_EQ(a1->GetDesc1(&d1), S_OK);
        EXPECT_EQ(d1.VendorId, n == 0 ? KVGFX_FOREIGN_VENDOR_ID : KVGFX_MAKER_VENDOR_ID);
    }
    EXPECT_EQ(n, 2u);
}
