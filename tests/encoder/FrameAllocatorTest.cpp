// The frame allocators as the encoding library calls them: the Direct3D 11 allocator over the
// compose device's surface set (limits, external and cached answers, P8 buffers, locks with
// still-drawing retries, GetHDL pairs) and the Direct3D 9 allocator over the DXVA2 decoder service,
// on the graphics stand-in.

#include "EncoderTestSupport.h"

#include "encoder/FrameAllocatorD3D9.h"
#include "encoder/FrameAllocatorDX11.h"

#include <d3d9.h>
#include <dxva2api.h>

#include <cstring>

using namespace enctest;

namespace {

constexpr uint16_t kInternal = VRK_MEMTYPE_INTERNAL_FRAME | VRK_MEMTYPE_FROM_ENCODE | VRK_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
constexpr uint16_t kExternal = VRK_MEMTYPE_EXTERNAL_FRAME | VRK_MEMTYPE_FROM_ENCODE;
constexpr uint16_t kExternalDecoder = VRK_MEMTYPE_EXTERNAL_FRAME | VRK_MEMTYPE_FROM_DECODE;  // 0x0202

vrkFrameAllocRequest Request(uint16_t type, uint16_t count, uint32_t fourcc = VRK_FOURCC_NV12, uint16_t w = 64,
                             uint16_t h = 64)
{
    vrkFrameAllocRequest r = {};
    r.Info.FourCC = fourcc;
    r.Info.Width = w;
    r.Info.Height = h;
    r.Type = type;
    r.NumFrameMin = count;
    r.NumFrameSuggested = count;
    return r;
}

KVFrameMidDX11* Mid(const vrkFrameAllocResponse& r, int i)
{
    return static_cast<KVFrameMidDX11*>(r.mids[i]);
}

class FrameAllocatorDX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(LogPipe::Instance().Ok()); }
    void SetUp() override
    {
        KvGfx_Reset();
        ASSERT_TRUE(s.Create(64, 64));
        a.Init(s.context, s.device);
        a.SetSurfaces(s.targets, s.staging, Dx11Surfaces::kCount, s.p8, Dx11Surfaces::kCount);
    }
    VRKStatus Alloc(vrkFrameAllocRequest r, vrkFrameAllocResponse& out)
    {
        out = {};
        vrkFrameAllocator* rec = a.Record();
        return rec->Alloc(rec->pthis, &r, &out);
    }
    Dx11Surfaces s;
    KVFrameAllocatorDX11 a;
};

TEST_F(FrameAllocatorDX11Test, InternalRequestsTakeEachFurtherTargetOnce)
{
    for (uint32_t i = 1; i < Dx11Surfaces::kCount; ++i) {
        vrkFrameAllocResponse r;
        ASSERT_EQ(Alloc(Request(kInternal, 1), r), VRK_ERR_NONE) << i;
        ASSERT_EQ(r.NumFrameActual, 1);
        EXPECT_EQ(Mid(r, 0)->pTexture, s.targets[i]) << i;
        EXPECT_EQ(Mid(r, 0)->pStaging, s.staging[i]) << i;
    }
    const size_t from = LogPipe::Instance().Size();
    vrkFrameAllocResponse r;
    EXPECT_EQ(Alloc(Request(kInternal, 1), r), VRK_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_TRUE(LogPipe::Instance().Contains(
        "Unexpected VREK target alloc request, check surface allocations (currently 8) (allocated 7) [L=3]", from));

    // A new surface set starts the hand-out again.
    a.SetSurfaces(s.targets, s.staging, Dx11Surfaces::kCount, s.p8, Dx11Surfaces::kCount);
    ASSERT_EQ(Alloc(Request(kInternal, 1), r), VRK_ERR_NONE);
    EXPECT_EQ(Mid(r, 0)->pTexture, s.targets[1]);
}

// An encoder re-initialised within a stream frees its internal frame and asks again: the freed
// target comes back, however often (the library's Close and Init of each restart).
TEST_F(FrameAllocatorDX11Test, FreedInternalFramesAreHandedOutAgain)
{
    vrkFrameAllocator* rec = a.Record();
    vrkFrameAllocResponse held;
    ASSERT_EQ(Alloc(Request(kInternal, 1), held), VRK_ERR_NONE);
    EXPECT_EQ(Mid(held, 0)->pTexture, s.targets[1]);
    for (int restart = 0; restart < 1000; ++restart) {
        vrkFrameAllocResponse r;
        ASSERT_EQ(Alloc(Request(kInternal, 1), r), VRK_ERR_NONE) << restart;
        ASSERT_EQ(Mid(r, 0)->pTexture, s.targets[2]) << "the lowest free target, " << restart;
        ASSERT_EQ(rec->Free(rec->pthis, &r), VRK_ERR_NONE);
        EXPECT_EQ(r.mids, nullptr);
        ASSERT_EQ(a.InternalHandedOut(), 1u);
    }
    // Freeing twice, or a response that is not the allocator's, changes nothing.
    vrkFrameAllocResponse copy = held;
    EXPECT_EQ(rec->Free(rec->pthis, &held), VRK_ERR_NONE);
    EXPECT_EQ(a.InternalHandedOut(), 0u);
    EXPECT_EQ(rec->Free(rec->pthis, &copy), VRK_ERR_NONE);
    EXPECT_EQ(a.InternalHandedOut(), 0u);
    EXPECT_EQ(rec->Free(rec->pthis, nullptr), VRK_ERR_NONE);
    // With every target free again, the seven internal targets are handed out once more.
    for (uint32_t i = 1; i < Dx11Surfaces::kCount; ++i) {
        vrkFrameAllocResponse r;
        ASSERT_EQ(Alloc(Request(kInternal, 1), r), VRK_ERR_NONE) << i;
        EXPECT_EQ(Mid(r, 0)->pTexture, s.targets[i]) << i;
    }
    vrkFrameAllocResponse r;
    EXPECT_EQ(Alloc(Request(kInternal, 1), r), VRK_ERR_UNDEFINED_BEHAVIOR);
}

TEST_F(FrameAllocatorDX11Test, ExternalRequestsAlwaysGetTheComposedFrame)
{
    for (int i = 0; i < 12; ++i) {
        vrkFrameAllocResponse r;
        ASSERT_EQ(Alloc(Request(kExternal, 1), r), VRK_ERR_NONE);
        EXPECT_EQ(Mid(r, 0)->pTexture, s.targets[0]);
        EXPECT_EQ(Mid(r, 0)->pStaging, s.staging[0]);
    }
    EXPECT_EQ(a.InternalHandedOut(), 0u);
}

TEST_F(FrameAllocatorDX11Test, P8RequestsTakeEachBufferOnce)
{
    for (uint32_t i = 0; i < Dx11Surfaces::kCount; ++i) {
        vrkFrameAllocResponse r;
        ASSERT_EQ(Alloc(Request(kInternal, 1, VRK_FOURCC_P8), r), VRK_ERR_NONE);
        EXPECT_EQ(Mid(r, 0)->pTexture, s.p8[i]);
        EXPECT_EQ(Mid(r, 0)->pStaging, nullptr);
    }
    const size_t from = LogPipe::Instance().Size();
    vrkFrameAllocResponse r;
    EXPECT_EQ(Alloc(Request(kInternal, 1, VRK_FOURCC_P8), r), VRK_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_TRUE(LogPipe::Instance().Contains(
        "Unexpected VREK P8 alloc request, check surface allocations (currently 8) (allocated 8) [L=3]", from));
    EXPECT_EQ(a.InternalHandedOut(), 0u) << "P8 requests do not use the targets";
}

TEST_F(FrameAllocatorDX11Test, MultiFrameRequestFillsOnlyTheFirstId)
{
    vrkFrameAllocRequest q = Request(kInternal | VRK_MEMTYPE_CPU_READ | VRK_MEMTYPE_CPU_WRITE, 3);
    vrkFrameAllocResponse r = {};
    vrkFrameAllocator* rec = a.Record();
    ASSERT_EQ(rec->Alloc(rec->pthis, &q, &r), VRK_ERR_NONE);
    ASSERT_EQ(r.NumFrameActual, 3);
    EXPECT_EQ(Mid(r, 0)->pTexture, s.targets[1]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Mid(r, i)->rwFlags, VRK_MEMTYPE_CPU_READ | VRK_MEMTYPE_CPU_WRITE) << i;
    }
    EXPECT_EQ(Mid(r, 1)->pTexture, nullptr);
    EXPECT_EQ(Mid(r, 2)->pTexture, nullptr);
    EXPECT_EQ(q.Type, kInternal) << "the CPU bits are cleared in the request";
}

TEST_F(FrameAllocatorDX11Test, ExternalDecoderRequestsReuseTheCachedResponse)
{
    vrkFrameAllocResponse first;
    ASSERT_EQ(Alloc(Request(kExternalDecoder, 2), first), VRK_ERR_NONE);
    vrkFrameAllocResponse again;
    ASSERT_EQ(Alloc(Request(kExternalDecoder, 2), again), VRK_ERR_NONE);
    EXPECT_EQ(again.mids, first.mids) << "no new ids for a request the cached answer covers";
    EXPECT_EQ(again.NumFrameActual, 2);
    vrkFrameAllocResponse larger;
    ASSERT_EQ(Alloc(Request(kExternalDecoder, 3), larger), VRK_ERR_NONE);
    EXPECT_NE(larger.mids, first.mids);
    vrkFrameAllocResponse other;
    ASSERT_EQ(Alloc(Request(kExternal, 1), other), VRK_ERR_NONE);
    EXPECT_NE(other.mids, larger.mids) << "only external decoder requests use the cache";
}

// A second external decoder request that the cache covers holds the same frames as the first: the
// first holder's Free leaves them to the second, which still finds every frame as it was (the
// composed frame behind the first id, the other ids empty), also after further requests took
// and gave back memory of the same size; only the last Free gives the frames back.
TEST_F(FrameAllocatorDX11Test, SharedDecoderResponseLivesUntilItsLastFree)
{
    std::vector<uint8_t> nv12(64 * 64 * 3 / 2);
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = uint8_t(i * 13 + 5);
    s.context->UpdateSubresource(s.targets[0], 0, nullptr, nv12.data(), 64, 0);
    vrkFrameAllocator* rec = a.Record();
    for (uint16_t count : {uint16_t(1), uint16_t(3)}) {
        SCOPED_TRACE(count);
        a.SetSurfaces(s.targets, s.staging, Dx11Surfaces::kCount, s.p8, Dx11Surfaces::kCount);
        vrkFrameAllocResponse first;
        vrkFrameAllocResponse second;
        ASSERT_EQ(Alloc(Request(kExternalDecoder | VRK_MEMTYPE_CPU_READ, count), first), VRK_ERR_NONE);
        ASSERT_EQ(Alloc(Request(kExternalDecoder, count), second), VRK_ERR_NONE);
        ASSERT_EQ(second.mids, first.mids) << "the cached response is shared";
        ASSERT_EQ(rec->Free(rec->pthis, &first), VRK_ERR_NONE);
        EXPECT_EQ(first.mids, nullptr);

        // Requests of the same size take memory and give it back meanwhile, so that freed ids
        // would be reused by frames of other surfaces.
        std::vector<vrkFrameAllocResponse> others;
        for (uint32_t i = 1; i < Dx11Surfaces::kCount; ++i) {
            others.emplace_back();
            ASSERT_EQ(Alloc(Request(kInternal, count), others.back()), VRK_ERR_NONE);
        }
        for (uint32_t i = 0; i < Dx11Surfaces::kCount; ++i) {
            others.emplace_back();
            ASSERT_EQ(Alloc(Request(kInternal, count, VRK_FOURCC_P8), others.back()), VRK_ERR_NONE);
        }

        for (uint16_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            vrkHDLPair pair = {nullptr, nullptr};
            ASSERT_EQ(rec->GetHDL(rec->pthis, second.mids[i], reinterpret_cast<vrkHDL*>(&pair)), VRK_ERR_NONE);
            vrkFrameData d = {};
            if (i == 0) {
                EXPECT_EQ(pair.first, static_cast<void*>(static_cast<ID3D11Resource*>(s.targets[0])));
                ASSERT_EQ(rec->Lock(rec->pthis, second.mids[i], &d), VRK_ERR_NONE);
                ASSERT_NE(d.Y, nullptr);
                EXPECT_EQ(std::memcmp(d.Y, nv12.data(), 64), 0) << "the composed frame, copied in for reading";
                EXPECT_EQ(rec->Unlock(rec->pthis, second.mids[i], &d), VRK_ERR_NONE);
            } else {
                EXPECT_EQ(pair.first, nullptr);
                EXPECT_EQ(rec->Lock(rec->pthis, second.mids[i], &d), VRK_ERR_INVALID_HANDLE) << "an empty id";
            }
        }
        ASSERT_EQ(rec->Free(rec->pthis, &second), VRK_ERR_NONE);
        EXPECT_EQ(second.mids, nullptr);
        for (vrkFrameAllocResponse& other : others) {
            ASSERT_EQ(rec->Free(rec->pthis, &other), VRK_ERR_NONE);
        }
        EXPECT_EQ(a.InternalHandedOut(), 0u);
    }
}

TEST_F(FrameAllocatorDX11Test, NoFramesRequested)
{
    vrkFrameAllocResponse r;
    EXPECT_EQ(Alloc(Request(kInternal, 0), r), VRK_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_EQ(a.InternalHandedOut(), 0u);
}

TEST_F(FrameAllocatorDX11Test, LockCopiesInRetriesStillDrawingAndWritesBack)
{
    std::vector<uint8_t> nv12(64 * 64 * 3 / 2);
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = uint8_t(i * 7);
    s.context->UpdateSubresource(s.targets[0], 0, nullptr, nv12.data(), 64, 0);
    KVFrameMidDX11 mid{s.targets[0], s.staging[0], VRK_MEMTYPE_CPU_READ | VRK_MEMTYPE_CPU_WRITE};
    vrkFrameAllocator* rec = a.Record();

    KvGfx_SetFault(KVGFX_FAULT_MAP_STILL_DRAWING, 0, 0, 2);
    vrkFrameData d = {};
    ASSERT_EQ(rec->Lock(rec->pthis, &mid, &d), VRK_ERR_NONE);
    ASSERT_NE(d.Y, nullptr);
    EXPECT_EQ(d.UV, d.Y + size_t(64) * d.Pitch);
    EXPECT_EQ(d.V, d.UV + 1);
    EXPECT_EQ(std::memcmp(d.Y, nv12.data(), 64), 0) << "the frame was copied to staging before the map";
    d.Y[0] = 0xEE;
    ASSERT_EQ(rec->Unlock(rec->pthis, &mid, &d), VRK_ERR_NONE);
    EXPECT_EQ(d.Y, nullptr);
    EXPECT_EQ(d.Pitch, 0);

    // The write flag copied the staging bytes back into the texture.
    D3D11_MAPPED_SUBRESOURCE m = {};
    s.context->CopyResource(s.staging[1], s.targets[0]);
    ASSERT_EQ(s.context->Map(s.staging[1], 0, D3D11_MAP_READ, 0, &m), S_OK);
    EXPECT_EQ(static_cast<uint8_t*>(m.pData)[0], 0xEE);
    s.context->Unmap(s.staging[1], 0);
}

TEST_F(FrameAllocatorDX11Test, LockFailuresAreLogged)
{
    vrkFrameAllocator* rec = a.Record();
    const struct {
        const char* name;
        KvGfxFault fault;
        bool p8;
        const char* line;
    } cases[] = {
        {"P8 map still drawing", KVGFX_FAULT_MAP_STILL_DRAWING, true, "DX11 lock failed (0x887A000A) [L=3]"},
        {"staging map fails", KVGFX_FAULT_MAP, false, "DX11 map failed (0x80004005) [L=3]"},
    };
    for (const auto& c : cases) {
        KVFrameMidDX11 mid = c.p8 ? KVFrameMidDX11{s.p8[0], nullptr, 0} : KVFrameMidDX11{s.targets[0], s.staging[0], 0};
        KvGfx_SetFault(c.fault, 0, 0, 1);
        const size_t from = LogPipe::Instance().Size();
        vrkFrameData d = {};
        EXPECT_EQ(rec->Lock(rec->pthis, &mid, &d), VRK_ERR_LOCK_MEMORY) << c.name;
        EXPECT_TRUE(LogPipe::Instance().Contains(c.line, from)) << c.line;
        // Once the fault is gone the frame locks.
        ASSERT_EQ(rec->Lock(rec->pthis, &mid, &d), VRK_ERR_NONE) << c.name;
        if (c.p8) {
            EXPECT_NE(d.Y, nullptr);
            EXPECT_EQ(d.UV, nullptr);
            EXPECT_EQ(d.V, nullptr);
        }
        EXPECT_EQ(rec->Unlock(rec->pthis, &mid, &d), VRK_ERR_NONE);
    }
}

TEST_F(FrameAllocatorDX11Test, PlanesByFormat)
{
    struct Case {
        const char* name;
        DXGI_FORMAT format;
        uint32_t w, h, pitchAlignment;
        VRKStatus status;
    };
    const Case cases[] = {
        {"NV12 1920x1088 at pitch 2048", DXGI_FORMAT_NV12, 1920, 1088, 2048, VRK_ERR_NONE},
        {"BGRA", DXGI_FORMAT_B8G8R8A8_UNORM, 64, 64, 256, VRK_ERR_NONE},
        {"RGBA is refused", DXGI_FORMAT_R8G8B8A8_UNORM, 64, 64, 256, VRK_ERR_LOCK_MEMORY},
    };
    vrkFrameAllocator* rec = a.Record();
    for (const Case& c : cases) {
        KvGfx_SetPitchAlignment(c.pitchAlignment);
        D3D11_TEXTURE2D_DESC desc = {};
        desc.Width = c.w;
        desc.Height = c.h;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = c.format;
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        ID3D11Texture2D* texture = nullptr;
        ID3D11Texture2D* staging = nullptr;
        ASSERT_EQ(s.device->CreateTexture2D(&desc, nullptr, &texture), S_OK) << c.name;
        desc.Usage = D3D11_USAGE_STAGING;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
        ASSERT_EQ(s.device->CreateTexture2D(&desc, nullptr, &staging), S_OK) << c.name;
        KVFrameMidDX11 mid{texture, staging, 0};
        const size_t from = LogPipe::Instance().Size();
        vrkFrameData d = {};
        EXPECT_EQ(rec->Lock(rec->pthis, &mid, &d), c.status) << c.name;
        if (c.status == VRK_ERR_NONE) {
            if (c.format == DXGI_FORMAT_NV12) {
                EXPECT_EQ(d.Pitch, 2048);
                EXPECT_EQ(d.UV, d.Y + 2228224);
                EXPECT_EQ(d.V, d.UV + 1);
            } else {
                EXPECT_EQ(d.UV, d.V + 1);
                EXPECT_EQ(d.Y, d.V + 2);
                EXPECT_EQ(d.A, d.V + 3);
            }
            rec->Unlock(rec->pthis, &mid, &d);
        } else {
            EXPECT_TRUE(LogPipe::Instance().Contains("DX11 format error (28) [L=3]", from));
            EXPECT_EQ(d.Y, nullptr) << "no planes for a refused format";
        }
        staging->Release();
        texture->Release();
    }
}

TEST_F(FrameAllocatorDX11Test, GetHdlGivesTheResourcePair)
{
    vrkFrameAllocator* rec = a.Record();
    KVFrameMidDX11 mid{s.targets[3], s.staging[3], 0};
    vrkHDLPair pair = {reinterpret_cast<void*>(1), reinterpret_cast<void*>(1)};
    ASSERT_EQ(rec->GetHDL(rec->pthis, &mid, reinterpret_cast<vrkHDL*>(&pair)), VRK_ERR_NONE);
    EXPECT_EQ(pair.first, static_cast<void*>(static_cast<ID3D11Resource*>(s.targets[3])));
    EXPECT_EQ(pair.second, nullptr);
    const size_t from = LogPipe::Instance().Size();
    EXPECT_EQ(rec->GetHDL(rec->pthis, &mid, nullptr), VRK_ERR_INVALID_HANDLE);
    EXPECT_TRUE(LogPipe::Instance().Contains("GetHDL frame handle was NULL [L=3]", from));
    vrkFrameAllocResponse r = {};
    EXPECT_EQ(rec->Free(rec->pthis, &r), VRK_ERR_NONE);
}

// ---------------------------------------------------------------------------------------------
// Direct3D 9
// ---------------------------------------------------------------------------------------------

TEST(FrameAllocatorD3D9Formats, FourccTable)
{
    const struct {
        uint32_t fourcc;
        uint32_t format;
    } cases[] = {{VRK_FOURCC_P8, 41},
                 {VRK_FOURCC_NV12, VRK_FOURCC_NV12},
                 {VRK_FOURCC_YV12, VRK_FOURCC_YV12},
                 {VRK_FOURCC_YUY2, VRK_FOURCC_YUY2},
                 {VRK_FOURCC_RGB3, 20},
                 {VRK_FOURCC_RGB4, 21},
                 {VRKMakeFourCC('A', 'Y', 'U', 'V'), 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertVrkFourccToD3DFormat(c.fourcc), c.format) << std::hex << c.fourcc;
    }
}

class FrameAllocatorD3D9Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        KvGfx_Reset();
        ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d), S_OK);
        D3DPRESENT_PARAMETERS pp = {};
        pp.BackBufferWidth = 640;
        pp.BackBufferHeight = 480;
        pp.BackBufferFormat = D3DFMT_X8R8G8B8;
        pp.BackBufferCount = 1;
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.Windowed = TRUE;
        ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0x26, &pp, &device), S_OK);
        UINT token = 0;
        ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
        ASSERT_EQ(manager->ResetDevice(device, token), S_OK);
        a.Init(manager, device);
    }
    void TearDown() override
    {
        a.Close();
        if (manager) manager->Release();
        if (device) device->Release();
        if (d3d) d3d->Release();
    }
    IDirect3D9Ex* d3d = nullptr;
    IDirect3DDevice9* device = nullptr;
    IDirect3DDeviceManager9* manager = nullptr;
    KVFrameAllocatorD3D9 a;
};

TEST_F(FrameAllocatorD3D9Test, AllocCreatesDecoderTargetsAndFreeReleasesThem)
{
    vrkFrameAllocator* rec = a.Record();
    vrkFrameAllocRequest q = Request(kExternal, 3, VRK_FOURCC_RGB4, 64, 32);
    vrkFrameAllocResponse r = {};
    ASSERT_EQ(rec->Alloc(rec->pthis, &q, &r), VRK_ERR_NONE);
    ASSERT_EQ(r.NumFrameActual, 3);
    for (int i = 0; i < 3; ++i) {
        auto* surface = static_cast<IDirect3DSurface9*>(r.mids[i]);
        ASSERT_NE(surface, nullptr) << i;
        D3DSURFACE_DESC desc = {};
        ASSERT_EQ(surface->GetDesc(&desc), S_OK);
        EXPECT_EQ(desc.Format, D3DFMT_A8R8G8B8);
        EXPECT_EQ(desc.Width, 64u);
        EXPECT_EQ(desc.Height, 32u);
        vrkHDL handle = nullptr;
        EXPECT_EQ(rec->GetHDL(rec->pthis, r.mids[i], &handle), VRK_ERR_NONE);
        EXPECT_EQ(handle, r.mids[i]) << "the handle is the surface";
    }
    // RGB32 planes: blue first.
    vrkFrameData d = {};
    ASSERT_EQ(rec->Lock(rec->pthis, r.mids[0], &d), VRK_ERR_NONE);
    EXPECT_EQ(d.UV, d.V + 1);
    EXPECT_EQ(d.Y, d.V + 2);
    EXPECT_EQ(rec->Unlock(rec->pthis, r.mids[0], &d), VRK_ERR_NONE);
    EXPECT_EQ(d.V, nullptr);
    EXPECT_EQ(rec->Free(rec->pthis, &r), VRK_ERR_NONE);
    EXPECT_EQ(r.mids, nullptr);
    EXPECT_EQ(rec->Free(rec->pthis, nullptr), VRK_ERR_NULL_PTR);

    vrkFrameAllocRequest unknown = Request(kExternal, 1, VRKMakeFourCC('A', 'Y', 'U', 'V'));
    EXPECT_EQ(rec->Alloc(rec->pthis, &unknown, &r), VRK_ERR_MEMORY_ALLOC);
    KvGfx_SetFault(KVGFX_FAULT_DXVA2_CREATE_SURFACE, 0, 0, 1);
    vrkFrameAllocRequest nv12 = Request(kExternal, 2, VRK_FOURCC_NV12);
    r = {};
    EXPECT_EQ(rec->Alloc(rec->pthis, &nv12, &r), VRK_ERR_MEMORY_ALLOC);
    EXPECT_EQ(r.mids, nullptr) << "nothing is handed out after a failed creation";
}

TEST_F(FrameAllocatorD3D9Test, LockByFormat)
{
    vrkFrameAllocator* rec = a.Record();
    vrkFrameAllocRequest q = Request(kExternal, 1, VRK_FOURCC_NV12, 64, 32);
    vrkFrameAllocResponse r = {};
    ASSERT_EQ(rec->Alloc(rec->pthis, &q, &r), VRK_ERR_NONE);
    vrkFrameData d = {};
    ASSERT_EQ(rec->Lock(rec->pthis, r.mids[0], &d), VRK_ERR_NONE);
    EXPECT_EQ(d.UV, d.Y + size_t(32) * d.Pitch);
    EXPECT_EQ(d.V, d.UV + 1);
    rec->Unlock(rec->pthis, r.mids[0], &d);
    EXPECT_EQ(rec->Lock(rec->pthis, r.mids[0], nullptr), VRK_ERR_LOCK_MEMORY);
    EXPECT_EQ(rec->Lock(rec->pthis, nullptr, &d), VRK_ERR_INVALID_HANDLE);
    EXPECT_EQ(rec->Unlock(rec->pthis, nullptr, &d), VRK_ERR_INVALID_HANDLE);
    rec->Free(rec->pthis, &r);

    IDirect3DSurface9* x8 = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(64, 32, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &x8, nullptr), S_OK);
    EXPECT_EQ(rec->Lock(rec->pthis, x8, &d), VRK_ERR_LOCK_MEMORY) << "X8R8G8B8 is not a library format";
    x8->Release();
}

// The planes a lock hands out read each format's samples where the runtime keeps them. The
// surface is written through its own lock in the runtime's layout (NV12: luma, then interleaved
// Cb Cr rows of the full pitch; YV12: luma, then the V plane, then the U plane, each H/2 rows of
// half the pitch; YUY2: Y0 U Y1 V per pixel pair), with luma, U and V values from three different
// formulas, and read back through the allocator's Y, UV (U) and V pointers.
TEST_F(FrameAllocatorD3D9Test, LockPlanesReadEachFormatsLayout)
{
    constexpr uint32_t kW = 64, kH = 32;
    struct Layout {
        const char* name;
        uint32_t fourcc;
        // Byte offsets, from the surface's start, of luma (x, y) and of the chroma sample (cx, cy).
        size_t (*luma)(size_t pitch, size_t x, size_t y);
        size_t (*u)(size_t pitch, size_t cx, size_t cy);
        size_t (*v)(size_t pitch, size_t cx, size_t cy);
        uint32_t chromaRows;  // rows of chroma samples
        size_t chromaPitch;   // bytes between chroma rows in the library's planes: pitch / this
        size_t lumaStep, chromaStep;
    };
    const Layout layouts[] = {
        {"NV12", VRK_FOURCC_NV12, [](size_t p, size_t x, size_t y) { return y * p + x; },
         [](size_t p, size_t cx, size_t cy) { return kH * p + cy * p + 2 * cx; },
         [](size_t p, size_t cx, size_t cy) { return kH * p + cy * p + 2 * cx + 1; }, kH / 2, 1, 1, 2},
        {"YV12", VRK_FOURCC_YV12, [](size_t p, size_t x, size_t y) { return y * p + x; },
         [](size_t p, size_t cx, size_t cy) { return kH * p + (kH / 2) * (p / 2) + cy * (p / 2) + cx; },
         [](size_t p, size_t cx, size_t cy) { return kH * p + cy * (p / 2) + cx; }, kH / 2, 2, 1, 1},
        {"YUY2", VRK_FOURCC_YUY2, [](size_t p, size_t x, size_t y) { return y * p + 2 * x; },
         [](size_t p, size_t cx, size_t cy) { return cy * p + 4 * cx + 1; },
         [](size_t p, size_t cx, size_t cy) { return cy * p + 4 * cx + 3; }, kH, 1, 2, 4},
    };
    auto lumaValue = [](size_t x, size_t y) { return uint8_t(16 + (x + 3 * y) % 200); };
    auto uValue = [](size_t cx, size_t cy) { return uint8_t(1 + (5 * cx + cy) % 251); };
    auto vValue = [](size_t cx, size_t cy) { return uint8_t(2 + (cx + 7 * cy) % 253); };

    vrkFrameAllocator* rec = a.Record();
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        vrkFrameAllocRequest q = Request(kExternal, 1, l.fourcc, kW, kH);
        vrkFrameAllocResponse r = {};
        ASSERT_EQ(rec->Alloc(rec->pthis, &q, &r), VRK_ERR_NONE);
        auto* surface = static_cast<IDirect3DSurface9*>(r.mids[0]);

        D3DLOCKED_RECT raw = {};
        ASSERT_EQ(surface->LockRect(&raw, nullptr, 0), S_OK);
        const size_t pitch = size_t(raw.Pitch);
        auto* bytes = static_cast<uint8_t*>(raw.pBits);
        for (size_t y = 0; y < kH; ++y)
            for (size_t x = 0; x < kW; ++x) bytes[l.luma(pitch, x, y)] = lumaValue(x, y);
        for (size_t cy = 0; cy < l.chromaRows; ++cy) {
            for (size_t cx = 0; cx < kW / 2; ++cx) {
                bytes[l.u(pitch, cx, cy)] = uValue(cx, cy);
                bytes[l.v(pitch, cx, cy)] = vValue(cx, cy);
            }
        }
        ASSERT_EQ(surface->UnlockRect(), S_OK);

        vrkFrameData d = {};
        ASSERT_EQ(rec->Lock(rec->pthis, r.mids[0], &d), VRK_ERR_NONE);
        ASSERT_EQ(d.Pitch, pitch);
        const size_t chromaPitch = pitch / l.chromaPitch;
        int wrong = 0;
        for (size_t y = 0; y < kH; ++y)
            for (size_t x = 0; x < kW; ++x) wrong += d.Y[y * pitch + x * l.lumaStep] != lumaValue(x, y);
        for (size_t cy = 0; cy < l.chromaRows; ++cy) {
            for (size_t cx = 0; cx < kW / 2; ++cx) {
                wrong += d.UV[cy * chromaPitch + cx * l.chromaStep] != uValue(cx, cy);
                wrong += d.V[cy * chromaPitch + cx * l.chromaStep] != vValue(cx, cy);
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(rec->Unlock(rec->pthis, r.mids[0], &d), VRK_ERR_NONE);
        EXPECT_EQ(rec->Free(rec->pthis, &r), VRK_ERR_NONE);
    }
}

} // namespace
