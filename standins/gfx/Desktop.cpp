#include "Desktop.h"

#include <algorithm>

namespace kvgfx {
namespace {

const uint32_t kCounterBits = 16;
const uint32_t kCounterBox = 16;     // each bit is a 16 x 16 box
const uint32_t kCounterStep = 20;    // boxes start every 20 columns
const uint32_t kCounterOrigin = 8;   // first box at (8, 8)

uint32_t BlockSize(uint32_t width, uint32_t height) {
    return std::max<uint32_t>(16, std::min(width, height) / 8);
}

} // namespace

Bgra DesktopPixel(uint32_t seed, uint32_t width, uint32_t height, uint32_t n, uint32_t x,
                  uint32_t y) {
    // Background: smooth ramps, red across, green down, blue along the diagonal.
    Bgra p;
    p.r = static_cast<uint8_t>(32 + (uint64_t(x) * 192) / width + (seed % 16));
    p.g = static_cast<uint8_t>(32 + (uint64_t(y) * 192) / height + ((seed / 16) % 16));
    p.b = static_cast<uint8_t>(64 + (uint64_t(x + y) * 128) / (uint64_t(width) + height) + (seed % 64));
    p.a = 255;

    // Moving block: 8 columns right and 4 rows down per compose, wrapping.
    uint32_t bs = BlockSize(width, height);
    if (bs <= width && bs <= height) {
        uint32_t bx = uint32_t((uint64_t(n) * 8 + uint64_t(seed) * 13) % (width - bs + 1));
        uint32_t by = uint32_t((uint64_t(n) * 4 + uint64_t(seed) * 7) % (height - bs + 1));
        if (x >= bx && x < bx + bs && y >= by && y < by + bs) {
            p.r = 240; p.g = 200; p.b = 40;
        }
    }

    // Frame counter: 16 boxes, most significant bit left; white when the bit of n is set,
    // black when clear. Drawn only where the whole row of boxes fits.
    uint32_t counterRight = kCounterOrigin + (kCounterBits - 1) * kCounterStep + kCounterBox;
    if (counterRight <= width && kCounterOrigin + kCounterBox <= height &&
        y >= kCounterOrigin && y < kCounterOrigin + kCounterBox && x >= kCounterOrigin) {
        uint32_t dx = x - kCounterOrigin;
        uint32_t box = dx / kCounterStep;
        if (box < kCounterBits && dx % kCounterStep < kCounterBox) {
            bool set = ((n >> (kCounterBits - 1 - box)) & 1) != 0;
            uint8_t v = set ? 255 : 0;
            p.r = p.g = p.b = v;
        }
    }
    return p;
}

std::vector<uint8_t> RenderDesktopBgra(uint32_t seed, uint32_t width, uint32_t height,
                                       uint32_t n) {
    // The same values as DesktopPixel, computed per row and column instead of per pixel.
    std::vector<uint8_t> out(size_t(width) * height * 4);
    if (width == 0 || height == 0) return out;
    std::vector<uint8_t> red(width), blue(size_t(width) + height);
    for (uint32_t x = 0; x < width; ++x)
        red[x] = static_cast<uint8_t>(32 + (uint64_t(x) * 192) / width + (seed % 16));
    for (uint32_t d = 0; d < width + height - 1; ++d)
        blue[d] = static_cast<uint8_t>(64 + (uint64_t(d) * 128) / (uint64_t(width) + height) + (seed % 64));
    uint32_t bs = BlockSize(width, height);
    bool hasBlock = bs <= width && bs <= height;
    uint32_t bx = 0, by = 0;
    if (hasBlock) {
        bx = uint32_t((uint64_t(n) * 8 + uint64_t(seed) * 13) % (width - bs + 1));
        by = uint32_t((uint64_t(n) * 4 + uint64_t(seed) * 7) % (height - bs + 1));
    }
    uint32_t counterRight = kCounterOrigin + (kCounterBits - 1) * kCounterStep + kCounterBox;
    bool hasCounter = counterRight <= width && kCounterOrigin + kCounterBox <= height;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t green = static_cast<uint8_t>(32 + (uint64_t(y) * 192) / height + ((seed / 16) % 16));
        uint8_t* row = &out[size_t(y) * width * 4];
        for (uint32_t x = 0; x < width; ++x) {
            row[x * 4] = blue[x + y];
            row[x * 4 + 1] = green;
            row[x * 4 + 2] = red[x];
            row[x * 4 + 3] = 255;
        }
        if (hasBlock && y >= by && y < by + bs)
            for (uint32_t x = bx; x < bx + bs; ++x) {
                row[x * 4] = 40; row[x * 4 + 1] = 200; row[x * 4 + 2] = 240;
            }
        if (hasCounter && y >= kCounterOrigin && y < kCounterOrigin + kCounterBox)
            for (uint32_t box = 0; box < kCounterBits; ++box) {
                uint8_t v = ((n >> (kCounterBits - 1 - box)) & 1) ? 255 : 0;
                uint32_t x0 = kCounterOrigin + box * kCounterStep;
                for (uint32_t x = x0; x < x0 + kCounterBox; ++x) row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = v;
            }
    }
    return out;
}

uint8_t LumaOf(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint8_t>((47 * r + 157 * g + 16 * b + 4224) >> 8);
}
uint8_t CbOf(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint8_t>((112 * b + 32896 - 26 * r - 86 * g) >> 8);
}
uint8_t CrOf(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint8_t>((112 * r + 32896 - 102 * g - 10 * b) >> 8);
}

void BgraToNV12(const uint8_t* bgra, uint32_t srcStride, uint32_t width, uint32_t height,
                uint8_t* dst, uint32_t pitch) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = bgra + size_t(y) * srcStride;
        uint8_t* d = dst + size_t(y) * pitch;
        for (uint32_t x = 0; x < width; ++x) d[x] = LumaOf(s[x * 4 + 2], s[x * 4 + 1], s[x * 4]);
    }
    uint8_t* uv = dst + size_t(height) * pitch;
    for (uint32_t cy = 0; cy < (height + 1) / 2; ++cy) {
        uint32_t y0 = cy * 2, y1 = std::min(y0 + 1, height - 1);
        uint8_t* d = uv + size_t(cy) * pitch;
        for (uint32_t cx = 0; cx < (width + 1) / 2; ++cx) {
            uint32_t x0 = cx * 2, x1 = std::min(x0 + 1, width - 1);
            const uint8_t* q[4] = {bgra + size_t(y0) * srcStride + x0 * 4, bgra + size_t(y0) * srcStride + x1 * 4,
                                   bgra + size_t(y1) * srcStride + x0 * 4, bgra + size_t(y1) * srcStride + x1 * 4};
            uint32_t b = (q[0][0] + q[1][0] + q[2][0] + q[3][0] + 2) / 4;
            uint32_t g = (q[0][1] + q[1][1] + q[2][1] + q[3][1] + 2) / 4;
            uint32_t r = (q[0][2] + q[1][2] + q[2][2] + q[3][2] + 2) / 4;
            d[cx * 2] = CbOf(r, g, b);
            d[cx * 2 + 1] = CrOf(r, g, b);
        }
    }
}

void RenderDesktopNV12(uint32_t seed, uint32_t width, uint32_t height, uint32_t n, uint8_t* dst,
                       uint32_t pitch) {
    if (width == 0 || height == 0) return;
    std::vector<uint8_t> bgra = RenderDesktopBgra(seed, width, height, n);
    BgraToNV12(bgra.data(), width * 4, width, height, dst, pitch);
}

void DesktopChangingRects(uint32_t seed, uint32_t width, uint32_t height, uint32_t n, DesktopRect* block,
                          DesktopRect* counter) {
    *block = DesktopRect{0, 0, 0, 0};
    *counter = DesktopRect{0, 0, 0, 0};
    uint32_t bs = BlockSize(width, height);
    if (bs <= width && bs <= height) {
        block->x = uint32_t((uint64_t(n) * 8 + uint64_t(seed) * 13) % (width - bs + 1));
        block->y = uint32_t((uint64_t(n) * 4 + uint64_t(seed) * 7) % (height - bs + 1));
        block->width = block->height = bs;
    }
    uint32_t counterRight = kCounterOrigin + (kCounterBits - 1) * kCounterStep + kCounterBox;
    if (counterRight <= width && kCounterOrigin + kCounterBox <= height)
        *counter = DesktopRect{kCounterOrigin, kCounterOrigin, counterRight - kCounterOrigin, kCounterBox};
}

} // namespace kvgfx
