// The documented desktop formula and its modes as the stand-in composes them.
#include "GfxTestChains.h"
#include "DesktopCache.h"

using namespace gfxtest;
using kvgfx::DesktopPixel;

TEST(GfxDesktopFormula, ConversionIsBt709StudioRange) {
    struct { uint32_t r, g, b; uint8_t y, cb, cr; } cases[] = {
        {0, 0, 0, 16, 128, 128},      {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
        {255, 0, 0, 63, 102, 240},    {0, 255, 0, 172, 42, 26},       {0, 0, 255, 32, 240, 118},
    };
    for (auto& k : cases) {
        EXPECT_EQ(kvgfx::LumaOf(k.r, k.g, k.b), k.y) << k.r << "," << k.g << "," << k.b;
        EXPECT_EQ(kvgfx::CbOf(k.r, k.g, k.b), k.cb) << k.r << "," << k.g << "," << k.b;
        EXPECT_EQ(kvgfx::CrOf(k.r, k.g, k.b), k.cr) << k.r << "," << k.g << "," << k.b;
    }
}

TEST(GfxDesktopFormula, CounterShowsTheComposeCountAndTheBlockMoves) {
    const uint32_t W = 1280, H = 720;
    for (uint32_t n : {0u, 1u, 5u, 0x8001u}) {
        for (uint32_t box = 0; box < 16; ++box) {
            kvgfx::Bgra p = DesktopPixel(0, W, H, n, 8 + box * 20 + 3, 12);
            uint8_t want = ((n >> (15 - box)) & 1) ? 255 : 0;
            EXPECT_EQ(p.r, want) << "n " << n << " box " << box;
            EXPECT_EQ(p.g, want);
        }
    }
    // The block (side 90 at 1280 x 720) moves 8 right and 4 down per compose.
    EXPECT_EQ(DesktopPixel(0, W, H, 0, 0, 100).r, 32);  // below the block, which starts at (0, 0)
    kvgfx::Bgra at0 = DesktopPixel(0, W, H, 0, 45, 60);
    kvgfx::Bgra at10 = DesktopPixel(0, W, H, 10, 45 + 80, 60 + 40);
    EXPECT_EQ(at0.r, 240);
    EXPECT_EQ(at10.r, 240);
    EXPECT_NE(DesktopPixel(0, W, H, 10, 45, 60).r, 240);
    // The seed moves colours and the block.
    EXPECT_NE(DesktopPixel(0, W, H, 0, 600, 400).r, DesktopPixel(3, W, H, 0, 600, 400).r);
}

class GfxDesktopModes : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        ASSERT_EQ(c.Open(W, H), S_OK);
        ASSERT_EQ(c.CreateTexture(DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, target.put()), S_OK);
        ASSERT_EQ(c.CreateTexture(DXGI_FORMAT_NV12, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, staging.put()), S_OK);
    }
    std::vector<uint8_t> ComposeAndRead() {
        EXPECT_EQ(c.Compose(target.p), S_OK);
        c.context->CopyResource(staging.p, target.p);
        D3D11_MAPPED_SUBRESOURCE m;
        EXPECT_EQ(c.context->Map(staging.p, 0, D3D11_MAP_READ, 0, &m), S_OK);
        pitch = m.RowPitch;
        std::vector<uint8_t> out(static_cast<uint8_t*>(m.pData), static_cast<uint8_t*>(m.pData) + m.DepthPitch);
        c.context->Unmap(staging.p, 0);
        return out;
    }
    static const uint32_t W = 352, H = 288;
    D3D11Chain c;
    Ptr<ID3D11Texture2D> target, staging;
    uint32_t pitch = 0;
};

TEST_F(GfxDesktopModes, StaticModeRepeatsTheFirstFrame) {
    KvGfx_SetDesktopMode(KVGFX_DESKTOP_STATIC);
    std::vector<uint8_t> a = ComposeAndRead(), b = ComposeAndRead();
    EXPECT_EQ(a, b);
    std::vector<uint8_t> expect = ExpectedNV12(0, W, H, 0, pitch);
    EXPECT_EQ(DifferingRows(a.data(), pitch, expect.data(), pitch, W, H), 0);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 2);
    KvGfx_SetDesktopMode(KVGFX_DESKTOP_MOVING);
    EXPECT_NE(ComposeAndRead(), a);
}

TEST_F(GfxDesktopModes, ImageModeComposesTheTestsImage) {
    // A 200 x 100 image: left half red, right half blue; beyond it the frame is black.
    std::vector<uint8_t> img(200 * 100 * 4);
    for (uint32_t y = 0; y < 100; ++y)
        for (uint32_t x = 0; x < 200; ++x) {
            uint8_t* p = &img[(y * 200 + x) * 4];
            p[0] = x < 100 ? 0 : 255;
            p[1] = 0;
            p[2] = x < 100 ? 255 : 0;
            p[3] = 0;
        }
    ASSERT_EQ(KvGfx_SetDesktopImage(img.data(), 200, 100, 800), 0);
    EXPECT_EQ(KvGfx_SetDesktopImage(img.data(), 200, 100, 799), -1);
    std::vector<uint8_t> f = ComposeAndRead();
    EXPECT_EQ(f[10 * pitch + 10], 63);    // red
    EXPECT_EQ(f[10 * pitch + 150], 32);   // blue
    EXPECT_EQ(f[10 * pitch + 250], 16);   // black beyond the image
    EXPECT_EQ(f[200 * pitch + 10], 16);
    const uint8_t* uv = &f[H * pitch];
    EXPECT_EQ(uv[5 * pitch + 10], 102);   // Cb of red
    EXPECT_EQ(uv[5 * pitch + 11], 240);   // Cr of red
}

TEST(GfxDesktopFormula, WholeFrameRenderingAgreesWithThePixelFormula) {
    struct { uint32_t seed, w, h, n; } cases[] = {
        {0, 1376, 768, 0}, {7, 1280, 720, 123}, {300, 320, 240, 70000}, {1, 100, 20, 3}, {2, 16, 16, 9},
    };
    for (auto& k : cases) {
        std::vector<uint8_t> f = kvgfx::RenderDesktopBgra(k.seed, k.w, k.h, k.n);
        int bad = 0;
        for (uint32_t y = 0; y < k.h; ++y)
            for (uint32_t x = 0; x < k.w; ++x) {
                kvgfx::Bgra p = DesktopPixel(k.seed, k.w, k.h, k.n, x, y);
                const uint8_t* q = &f[(size_t(y) * k.w + x) * 4];
                bad += q[0] != p.b || q[1] != p.g || q[2] != p.r || q[3] != p.a;
            }
        EXPECT_EQ(bad, 0) << k.w << "x" << k.h << " seed " << k.seed << " n " << k.n;
    }
}

// The compose path reuses the previous frame and draws only what changes with the count: every
// frame of a sequence (steps, repeats, jumps back, a wrap of the block, a new seed, a new size)
// must equal the whole-frame rendering, and bytes beyond the width stay untouched.
TEST(GfxDesktopFormula, CachedComposeEqualsWholeFrameRendering) {
    struct Step {
        uint32_t seed, width, height, count;
    };
    const Step steps[] = {
        {7, 1280, 720, 0},   {7, 1280, 720, 1},  {7, 1280, 720, 2},   {7, 1280, 720, 2},
        {7, 1280, 720, 150}, {7, 1280, 720, 3},  {7, 1280, 720, 1000}, {9, 1280, 720, 1001},
        {9, 646, 362, 5},    {9, 646, 362, 6},   {9, 646, 362, 80},   {3, 30, 18, 0},
        {3, 30, 18, 1},      {3, 30, 18, 2},      {4, 31, 17, 0},      {4, 31, 17, 1},
        {4, 31, 17, 2},
    };
    for (const Step& s : steps) {
        const uint32_t pitch = s.width + 64;
        const size_t bytes = size_t(pitch) * (s.height + (s.height + 1) / 2);
        std::vector<uint8_t> expected(bytes, 0xA5), got(bytes, 0xA5);
        kvgfx::RenderDesktopNV12(s.seed, s.width, s.height, s.count, expected.data(), pitch);
        kvgfx::RenderDesktopNV12Cached(s.seed, s.width, s.height, s.count, got.data(), pitch);
        ASSERT_EQ(got, expected) << "seed " << s.seed << ", " << s.width << "x" << s.height << ", count " << s.count;
    }
}
