// The BGRA to 4:2:0 conversion: every variant equals the scalar reference bit for bit, over sizes,
// row steps (padded, negative) and misalignments, without touching anything outside the image.
#include "ImgReference.h"
#include "ImgTestBuffers.h"
#include "ImgTestVariants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

using imgtest::GuardedImage;
using imgtest::Variant;

namespace {

struct Layout {
    const char* name;
    int pad;        // bytes added to every row step
    bool negative;  // steps negative (bottom-up)
    int misalign;   // added to every buffer's 16-byte aligned start
};

const Layout kLayouts[] = {
    {"tight", 0, false, 0},
    {"padded-odd", 13, false, 1},
    {"negative", 0, true, 3},
    {"negative-padded", 7, true, 8},
    {"misaligned", 0, false, 15},
};

const ImgSize kSizes[] = {
    {2, 2},   {3, 2},   {2, 3},  {3, 3},  {4, 2},   {5, 5},   {6, 4},   {7, 3},    {8, 2},
    {12, 4},  {15, 7},  {16, 2}, {17, 5}, {20, 4},  {23, 3},  {24, 6},  {28, 4},   {31, 9},
    {33, 3},  {44, 2},  {64, 8}, {75, 5}, {1366, 768}, {1920, 1080},
    // Every run of the 512-, 256- and 128-bit steps and the tails after them.
    {48, 2},  {96, 4},  {112, 2}, {127, 3}, {180, 2},
};

// Source, three planes and their steps, laid out per Layout; the same seed gives the same bytes.
struct Frame {
    GuardedImage src, y, cb, cr;
    int32_t steps[3];

    Frame(ImgSize s, const Layout& l)
        : src(4 * s.width, s.height, Step(4 * s.width, l), l.misalign),
          y(s.width, s.height, Step(s.width, l), l.misalign),
          cb(s.width / 2, s.height / 2, Step(s.width / 2, l), l.misalign),
          cr(s.width / 2, s.height / 2, Step(s.width / 2, l), l.misalign),
          steps{y.step(), cb.step(), cr.step()}
    {
        src.FillRandom(static_cast<uint32_t>(s.width * 7919 + s.height));
    }

    static int Step(int rowBytes, const Layout& l) { return (l.negative ? -1 : 1) * (rowBytes + l.pad); }

    std::array<uint8_t*, 3> planes() { return {y.base(), cb.base(), cr.base()}; }

    void ConvertReference(ImgSize s)
    {
        imgref::BgraToYuv420(src.base(), src.step(), y.base(), y.step(), cb.base(), cb.step(), cr.base(),
                             cr.step(), s.width, s.height);
    }
};

class BgraToYuv420Variants : public ::testing::TestWithParam<Variant> {};

TEST_P(BgraToYuv420Variants, EqualsReferenceOverSizesStepsAndAlignments)
{
    const Variant& v = GetParam();
    IMG_SKIP_UNLESS_RUNNABLE(v);
    for (const ImgSize& s : kSizes) {
        for (const Layout& l : kLayouts) {
            SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " " << l.name);
            Frame expected(s, l), actual(s, l);
            expected.ConvertReference(s);
            const auto planes = actual.planes();
            const ImgStatus st = v.convert(actual.src.base(), actual.src.step(), planes.data(), actual.steps, s);
            EXPECT_EQ(st, ((s.width | s.height) & 1) ? ImgStsOddSize : ImgStsNoErr);
            // Whole allocations: covered samples equal, guards, gaps and the untouched odd
            // column/row keep their pattern.
            EXPECT_TRUE(actual.y.storage() == expected.y.storage()) << "Y plane";
            EXPECT_TRUE(actual.cb.storage() == expected.cb.storage()) << "Cb plane";
            EXPECT_TRUE(actual.cr.storage() == expected.cr.storage()) << "Cr plane";
            EXPECT_TRUE(actual.src.storage() == expected.src.storage()) << "source changed";
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// The source placed against a no-access page before or after it: no read past the covered pixels.
TEST_P(BgraToYuv420Variants, ReadsNothingOutsideTheCoveredSource)
{
    const Variant& v = GetParam();
    IMG_SKIP_UNLESS_RUNNABLE(v);
    const ImgSize sizes[] = {{2, 2}, {3, 3}, {4, 2}, {13, 5}, {28, 2}, {31, 3}, {64, 4}, {112, 2}, {116, 3}, {127, 2}};
    for (const ImgSize& s : sizes) {
        for (int sign : {1, -1}) {
            for (bool after : {true, false}) {
                SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " sign " << sign << " after " << after);
                const int even = s.width & ~1, rows = s.height & ~1;
                imgtest::FencedImage src(4 * even, rows, sign * 4 * s.width, after);
                for (int r = 0; r < rows; ++r)
                    std::memset(src.row(r), 0x40 + r, 4 * even);
                imgtest::FencedImage y(even, rows, sign * s.width, after);
                imgtest::FencedImage cb(s.width / 2, s.height / 2, sign * (s.width / 2), after);
                imgtest::FencedImage cr(s.width / 2, s.height / 2, sign * (s.width / 2), after);
                uint8_t* planes[3] = {y.base(), cb.base(), cr.base()};
                const int32_t steps[3] = {sign * s.width, sign * (s.width / 2), sign * (s.width / 2)};
                EXPECT_GE(v.convert(src.base(), sign * 4 * s.width, planes, steps, s), 0);
            }
        }
    }
}

TEST_P(BgraToYuv420Variants, StatusCodesAndNothingWrittenOnError)
{
    const Variant& v = GetParam();
    IMG_SKIP_UNLESS_RUNNABLE(v);
    std::vector<uint8_t> src(4 * 4 * 4, 0x80);
    std::vector<uint8_t> out(64, 0xEE);
    uint8_t* planes[3] = {out.data(), out.data() + 16, out.data() + 32};
    const int32_t steps[3] = {4, 2, 2};
    struct Case {
        const char* name;
        const uint8_t* src;
        int nullPlane; // index of the plane set to null, -1 none, 3 the plane array itself
        ImgSize size;
        ImgStatus expected;
    };
    const Case cases[] = {
        {"null source", nullptr, -1, {4, 4}, ImgStsNullPtrErr},
        {"null plane array", src.data(), 3, {4, 4}, ImgStsNullPtrErr},
        {"null Y", src.data(), 0, {4, 4}, ImgStsNullPtrErr},
        {"null Cb", src.data(), 1, {4, 4}, ImgStsNullPtrErr},
        {"null Cr", src.data(), 2, {4, 4}, ImgStsNullPtrErr},
        {"null beats size", nullptr, -1, {1, 1}, ImgStsNullPtrErr},
        {"width 1", src.data(), -1, {1, 4}, ImgStsSizeErr},
        {"height 1", src.data(), -1, {4, 1}, ImgStsSizeErr},
        {"negative width", src.data(), -1, {-4, 4}, ImgStsSizeErr},
        {"zero height", src.data(), -1, {4, 0}, ImgStsSizeErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* p[3] = {planes[0], planes[1], planes[2]};
        if (c.nullPlane >= 0 && c.nullPlane < 3)
            p[c.nullPlane] = nullptr;
        EXPECT_EQ(v.convert(c.src, 16, c.nullPlane == 3 ? nullptr : p, steps, c.size), c.expected);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    }
    // A missing step array is refused instead of being read.
    EXPECT_EQ(v.convert(src.data(), 16, planes, nullptr, ImgSize{4, 4}), ImgStsNullPtrErr);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
}

// Solid colours over a width with both arithmetic forms (24: 16 narrow columns, 8 wide).
TEST_P(BgraToYuv420Variants, KnownColoursInBothForms)
{
    const Variant& v = GetParam();
    IMG_SKIP_UNLESS_RUNNABLE(v);
    struct Case {
        uint8_t b, g, r;
        uint8_t y, cb, cr;
    };
    const Case cases[] = {
        {255, 255, 255, 235, 128, 128},
        {0, 0, 0, 16, 128, 128},
        {128, 128, 128, 126, 128, 128},
    };
    const int w = 24, h = 2;
    for (const Case& c : cases) {
        std::vector<uint8_t> src(4 * w * h);
        for (int i = 0; i < w * h; ++i) {
            src[4 * i] = c.b;
            src[4 * i + 1] = c.g;
            src[4 * i + 2] = c.r;
            src[4 * i + 3] = static_cast<uint8_t>(i * 37); // the fourth byte must not matter
        }
        std::vector<uint8_t> y(w * h), cb(w / 2), cr(w / 2);
        uint8_t* planes[3] = {y.data(), cb.data(), cr.data()};
        const int32_t steps[3] = {w, w / 2, w / 2};
        ASSERT_EQ(v.convert(src.data(), 4 * w, planes, steps, ImgSize{w, h}), ImgStsNoErr);
        for (uint8_t s : y)
            EXPECT_EQ(s, c.y);
        for (int i = 0; i < w / 2; ++i) {
            EXPECT_EQ(cb[i], c.cb) << i;
            EXPECT_EQ(cr[i], c.cr) << i;
        }
    }
    // Pure blue gives Cb 240 in both forms.
    std::vector<uint8_t> src(4 * w * h, 0);
    for (int i = 0; i < w * h; ++i)
        src[4 * i] = 255;
    std::vector<uint8_t> y(w * h), cb(w / 2), cr(w / 2);
    uint8_t* planes[3] = {y.data(), cb.data(), cr.data()};
    const int32_t steps[3] = {w, w / 2, w / 2};
    ASSERT_EQ(v.convert(src.data(), 4 * w, planes, steps, ImgSize{w, h}), ImgStsNoErr);
    for (int i = 0; i < w / 2; ++i)
        EXPECT_EQ(cb[i], 240) << i;
}

// Where the narrow form ends: a colour whose narrow and wide luma differ shows the boundary.
TEST_P(BgraToYuv420Variants, NarrowFormEndsWhereTheWidthSays)
{
    const Variant& v = GetParam();
    IMG_SKIP_UNLESS_RUNNABLE(v);
    int colour[3] = {-1, -1, -1};
    for (int b = 0; b < 256 && colour[0] < 0; ++b)
        for (int g = 0; g < 256 && colour[0] < 0; g += 3)
            for (int r = 0; r < 256; r += 5)
                if (imgref::NarrowY(b, g, r) != imgref::WideY(b, g, r)) {
                    colour[0] = b, colour[1] = g, colour[2] = r;
                    break;
                }
    ASSERT_GE(colour[0], 0);
    const uint8_t narrow = imgref::NarrowY(colour[0], colour[1], colour[2]);
    const uint8_t wide = imgref::WideY(colour[0], colour[1], colour[2]);
    struct Case {
        int w, narrowEnd;
    };
    const Case cases[] = {{24, 16}, {28, 20}, {12, 4}, {2, 0}, {3, 0}, {16, 16}, {20, 20}, {31, 20}, {35, 32},
                          {70, 68}, {124, 116}, {140, 132}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        std::vector<uint8_t> src(4 * c.w * 2);
        for (int i = 0; i < c.w * 2; ++i) {
            src[4 * i] = static_cast<uint8_t>(colour[0]);
            src[4 * i + 1] = static_cast<uint8_t>(colour[1]);
            src[4 * i + 2] = static_cast<uint8_t>(colour[2]);
        }
        std::vector<uint8_t> y(c.w * 2, 0), cb(c.w / 2), cr(c.w / 2);
        uint8_t* planes[3] = {y.data(), cb.data(), cr.data()};
        const int32_t steps[3] = {c.w, c.w / 2, c.w / 2};
        v.convert(src.data(), 4 * c.w, planes, steps, ImgSize{c.w, 2});
        for (int x = 0; x < (c.w & ~1); ++x) {
            EXPECT_EQ(y[x], x < c.narrowEnd ? narrow : wide) << "column " << x;
            EXPECT_EQ(y[c.w + x], x < c.narrowEnd ? narrow : wide) << "column " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, BgraToYuv420Variants, ::testing::ValuesIn(imgtest::kConvertVariants),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

} // namespace
