// Surface format conversion: the plane layout record, BGRX to NV12 (with and without a larger row
// pitch) and to I420, checked against the planar output of the image primitive, with guard bytes
// after every destination.
#include "compose/SurfaceFormatConversion.h"

#include "compose/NV12ChromaInterleave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xC3;

std::vector<uint8_t> RandomBgrx(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> src(4u * w * h);
    std::mt19937 rng(w * 31 + h);
    for (auto& b : src)
        b = static_cast<uint8_t>(rng());
    return src;
}

// The primitive's own planar result: Y (w x h), Cb and Cr (w/2 x h/2), pattern where not converted.
struct Planar {
    std::vector<uint8_t> y, cb, cr;
    ImgStatus status;
    Planar(const std::vector<uint8_t>& src, uint32_t w, uint32_t h)
        : y(w * h, kFill), cb((w / 2) * (h / 2), kFill), cr((w / 2) * (h / 2), kFill)
    {
        uint8_t* planes[3] = {y.data(), cb.data(), cr.data()};
        const int32_t steps[3] = {static_cast<int32_t>(w), static_cast<int32_t>(w / 2), static_cast<int32_t>(w / 2)};
        status = ImgBgraToYuv420Bt709(src.data(), 4 * w, planes, steps,
                                      ImgSize{static_cast<int32_t>(w), static_cast<int32_t>(h)});
    }
};

TEST(PlaneLayout, FieldsForAPitchedFullHdSurface)
{
    PlaneLayout l;
    std::memset(&l, 0xFF, sizeof l);
    ASSERT_EQ(FillPlaneLayoutWithPitch(&l, 1080, 1920, 2048), 0);
    const uint32_t expected[15] = {1920, 1080, 2048, 2073600, 100, 0, 2073600, 2592000,
                                   2048u * 1080u, 518400, 0, 32, 1920, 1080, 0};
    static_assert(sizeof(PlaneLayout) == sizeof expected, "fifteen u32 fields");
    EXPECT_EQ(std::memcmp(&l, expected, sizeof expected), 0);

    ASSERT_EQ(FillPlaneLayout(&l, 2, 4), 0);
    EXPECT_EQ(l.pitch, 4u);
    EXPECT_EQ(l.nv12ChromaOffset, 8u);
    EXPECT_EQ(l.chromaPlaneSize, 2u);
    ASSERT_EQ(FillPlaneLayout(&l, 3, 5), 0);
    EXPECT_EQ(l.i420VOffset, 18u) << "15 * 5 / 4, multiplied first";
    EXPECT_EQ(l.chromaPlaneSize, 3u);
}

TEST(ConvertBgraToNV12, EqualsThePlanarConversionInterleaved)
{
    struct Case {
        uint32_t w, h, pitch;
        ImgStatus status;
    };
    const Case cases[] = {
        {4, 2, 0, ImgStsNoErr},       {4, 2, 4, ImgStsNoErr},        {5, 3, 0, ImgStsOddSize},
        {5, 4, 8, ImgStsOddSize},     {16, 16, 32, ImgStsNoErr},     {30, 6, 30, ImgStsNoErr},
        {1366, 768, 1408, ImgStsNoErr}, {1920, 1080, 2048, ImgStsNoErr}, {1280, 720, 0, ImgStsNoErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch);
        const std::vector<uint8_t> src = RandomBgrx(c.w, c.h);
        const Planar ref(src, c.w, c.h);
        PlaneLayout l;
        FillPlaneLayoutWithPitch(&l, c.h, c.w, c.pitch);
        const uint32_t pitch = c.pitch ? c.pitch : c.w;
        const size_t surfaceSize = static_cast<size_t>(pitch) * c.h + static_cast<size_t>(pitch) * (c.h / 2);

        std::vector<uint8_t> expected(surfaceSize + kGuard, kFill);
        for (uint32_t y = 0; y < c.h; ++y)
            std::memcpy(&expected[static_cast<size_t>(y) * pitch], &ref.y[static_cast<size_t>(y) * c.w], c.w);
        for (uint32_t j = 0; j < c.h / 2; ++j)
            for (uint32_t i = 0; i < c.w / 2; ++i) {
                expected[l.nv12ChromaOffset + j * pitch + 2 * i] = ref.cb[j * (c.w / 2) + i];
                expected[l.nv12ChromaOffset + j * pitch + 2 * i + 1] = ref.cr[j * (c.w / 2) + i];
            }

        std::vector<uint8_t> scratch(c.w * c.h / 2 + 32, 0);
        std::vector<uint8_t> surface(surfaceSize + kGuard, kFill);
        EXPECT_EQ(ConvertBgraToNV12(src.data(), scratch.data(), surface.data(), &l), c.status);
        EXPECT_EQ(ref.status, c.status);
        EXPECT_TRUE(surface == expected);
    }
}

TEST(ConvertBgraToNV12, FourByTwoGivesTwoInterleavedPairs)
{
    std::vector<uint8_t> src(4 * 4 * 2);
    for (int px = 0; px < 8; ++px) {
        const int col = px % 4;
        src[4 * px + 0] = col < 2 ? 255 : 0; // left block blue, right block red
        src[4 * px + 2] = col < 2 ? 0 : 255;
    }
    PlaneLayout l;
    FillPlaneLayout(&l, 2, 4);
    std::vector<uint8_t> scratch(4 * 2 / 2 + 32), surface(12 + kGuard, kFill);
    ASSERT_EQ(ConvertBgraToNV12(src.data(), scratch.data(), surface.data(), &l), ImgStsNoErr);
    const Planar ref(src, 4, 2);
    EXPECT_EQ(surface[8], ref.cb[0]);
    EXPECT_EQ(surface[9], ref.cr[0]);
    EXPECT_EQ(surface[10], ref.cb[1]);
    EXPECT_EQ(surface[11], ref.cr[1]);
    EXPECT_EQ(surface[8], 240) << "blue block";
    EXPECT_EQ(surface[11], 240) << "red block";
    EXPECT_EQ(surface[12], kFill);
}

TEST(ConvertBgraToNV12, ErrorsLeaveTheSurfaceAlone)
{
    const std::vector<uint8_t> src = RandomBgrx(8, 4);
    std::vector<uint8_t> scratch(8 * 4 / 2 + 32, 0x11);
    struct Case {
        const char* name;
        const uint8_t* src;
        bool scratch;
        uint32_t w, h, pitch;
        ImgStatus status;
    };
    const Case cases[] = {
        {"null source", nullptr, true, 8, 4, 0, ImgStsNullPtrErr},
        {"null scratch", src.data(), false, 8, 4, 0, ImgStsNullPtrErr},
        {"width 1", src.data(), true, 1, 4, 0, ImgStsSizeErr},
        {"height 0", src.data(), true, 8, 0, 0, ImgStsSizeErr},
        {"pitch below the width", src.data(), true, 8, 4, 6, ImgStsSizeErr},
        {"width beyond the signed range", src.data(), true, 0x80000000u, 2, 0, ImgStsSizeErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaneLayout l;
        FillPlaneLayoutWithPitch(&l, c.h, c.w, c.pitch);
        std::vector<uint8_t> surface(8 * 6 + kGuard, kFill);
        EXPECT_EQ(ConvertBgraToNV12(c.src, c.scratch ? scratch.data() : nullptr, surface.data(), &l), c.status);
        EXPECT_TRUE(std::all_of(surface.begin(), surface.end(), [](uint8_t b) { return b == kFill; }));
    }
    std::vector<uint8_t> surface(8 * 6, kFill);
    EXPECT_EQ(ConvertBgraToNV12(src.data(), scratch.data(), surface.data(), nullptr), ImgStsNullPtrErr);
    PlaneLayout l;
    FillPlaneLayout(&l, 4, 8);
    EXPECT_EQ(ConvertBgraToNV12(src.data(), scratch.data(), nullptr, &l), ImgStsNullPtrErr);
}

// The vector interleave gives the bytes of a plain byte loop, over sample counts around each step
// width and padded, odd steps, and writes nothing between or after the chroma rows.
TEST(InterleaveNV12Chroma, EqualsTheByteLoop)
{
    const int32_t counts[] = {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 48, 57, 63, 64, 65, 683, 960};
    struct Pad {
        int32_t plane, chroma;
    };
    const Pad pads[] = {{0, 0}, {0, 1}, {5, 13}, {3, 64}};
    const int32_t rows = 3;
    std::mt19937 rng(7);
    for (int32_t n : counts) {
        for (const Pad& pad : pads) {
            SCOPED_TRACE(::testing::Message() << n << " samples, pads " << pad.plane << "/" << pad.chroma);
            const int32_t planeStep = n + pad.plane, chromaStep = 2 * n + pad.chroma;
            std::vector<uint8_t> cb(planeStep * rows), cr(planeStep * rows);
            for (auto& b : cb)
                b = static_cast<uint8_t>(rng());
            for (auto& b : cr)
                b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> expected(chromaStep * rows + kGuard, kFill);
            for (int32_t j = 0; j < rows; ++j)
                for (int32_t i = 0; i < n; ++i) {
                    expected[j * chromaStep + 2 * i] = cb[j * planeStep + i];
                    expected[j * chromaStep + 2 * i + 1] = cr[j * planeStep + i];
                }
            // Odd start addresses for all three buffers.
            std::vector<uint8_t> cbOdd(cb.size() + 1), crOdd(cr.size() + 3), out(expected.size() + 1, kFill);
            std::memcpy(cbOdd.data() + 1, cb.data(), cb.size());
            std::memcpy(crOdd.data() + 3, cr.data(), cr.size());
            InterleaveNV12Chroma(cbOdd.data() + 1, crOdd.data() + 3, planeStep, out.data() + 1, chromaStep, n, rows);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 1));
            EXPECT_EQ(out[0], kFill);
        }
    }
}

TEST(ConvertBgraToI420, PlanesAtTheLayoutOffsets)
{
    struct Case {
        uint32_t w, h;
        ImgStatus status;
    };
    for (const Case& c : {Case{4, 2, ImgStsNoErr}, Case{7, 5, ImgStsOddSize}, Case{64, 32, ImgStsNoErr},
                          Case{1920, 1080, ImgStsNoErr}, Case{1, 8, ImgStsSizeErr}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        const std::vector<uint8_t> src = RandomBgrx(c.w, c.h);
        const Planar ref(src, c.w, c.h);
        PlaneLayout l;
        FillPlaneLayout(&l, c.h, c.w);
        const size_t size = l.i420VOffset + l.chromaPlaneSize;
        std::vector<uint8_t> expected(size + kGuard, kFill);
        if (c.status >= 0) {
            std::memcpy(&expected[0], ref.y.data(), ref.y.size());
            std::memcpy(&expected[l.i420UOffset], ref.cb.data(), ref.cb.size());
            std::memcpy(&expected[l.i420VOffset], ref.cr.data(), ref.cr.size());
        }
        std::vector<uint8_t> out(size + kGuard, kFill);
        EXPECT_EQ(ConvertBgraToI420(src.data(), out.data(), &l), c.status);
        EXPECT_TRUE(out == expected);
    }
    PlaneLayout l;
    FillPlaneLayout(&l, 2, 4);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(ConvertBgraToI420(nullptr, out.data(), &l), ImgStsNullPtrErr);
    EXPECT_EQ(ConvertBgraToI420(out.data(), out.data(), nullptr), ImgStsNullPtrErr);
}

} // namespace
