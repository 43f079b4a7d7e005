#include "DesktopCache.h"
#include "Desktop.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace kvgfx {
namespace {

struct Cache {
    std::mutex lock;
    bool valid = false;
    uint32_t seed = 0, width = 0, height = 0, count = 0;
    uint32_t pitch = 0;             // width rounded up to even: whole chroma pairs
    std::vector<uint8_t> frame;     // NV12, luma rows then chroma rows, `pitch` bytes each
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

// Draws the rectangle again (widened to even edges) into the cached frame.
void Redraw(Cache& c, uint32_t n, const DesktopRect& r) {
    if (r.width == 0 || r.height == 0) return;
    const uint32_t x0 = r.x & ~1u, y0 = r.y & ~1u;
    const uint32_t x1 = std::min(c.width, (r.x + r.width + 1) & ~1u), y1 = std::min(c.height, (r.y + r.height + 1) & ~1u);
    const uint32_t w = x1 - x0, h = y1 - y0;
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const Bgra p = DesktopPixel(c.seed, c.width, c.height, n, x0 + x, y0 + y);
            uint8_t* q = &bgra[(size_t(y) * w + x) * 4];
            q[0] = p.b;
            q[1] = p.g;
            q[2] = p.r;
            q[3] = p.a;
        }
    // Converted on its own, the rectangle's chroma cells are the frame's: the edges are even, and
    // where the rectangle ends at the frame's last column or row both repeat that edge alike.
    const uint32_t partPitch = (w + 1) & ~1u;
    std::vector<uint8_t> part(size_t(partPitch) * (h + (h + 1) / 2));
    BgraToNV12(bgra.data(), w * 4, w, h, part.data(), partPitch);
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(&c.frame[size_t(y0 + y) * c.pitch + x0], &part[size_t(y) * partPitch], w);
    const size_t chroma = size_t(c.height) * c.pitch, partChroma = size_t(h) * partPitch;
    const uint32_t chromaBytes = 2 * ((w + 1) / 2);
    for (uint32_t y = 0; y < (h + 1) / 2; ++y)
        std::memcpy(&c.frame[chroma + size_t(y0 / 2 + y) * c.pitch + x0], &part[partChroma + size_t(y) * partPitch],
                    chromaBytes);
}

} // namespace

void RenderDesktopNV12Cached(uint32_t seed, uint32_t width, uint32_t height, uint32_t n, uint8_t* dst,
                             uint32_t pitch) {
    if (width == 0 || height == 0) return;
    Cache& c = TheCache();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.valid || c.seed != seed || c.width != width || c.height != height) {
        c.seed = seed;
        c.width = width;
        c.height = height;
        c.pitch = (width + 1) & ~1u;
        c.frame.assign(size_t(c.pitch) * (height + (height + 1) / 2), 0);
        RenderDesktopNV12(seed, width, height, n, c.frame.data(), c.pitch);
        c.count = n;
        c.valid = true;
    } else if (c.count != n) {
        DesktopRect was, is, counter;
        DesktopChangingRects(seed, width, height, c.count, &was, &counter);
        DesktopChangingRects(seed, width, height, n, &is, &counter);
        Redraw(c, n, was);
        Redraw(c, n, is);
        Redraw(c, n, counter);
        c.count = n;
    }
    const uint32_t chromaBytes = 2 * ((width + 1) / 2);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(dst + size_t(y) * pitch, &c.frame[size_t(y) * c.pitch], width);
    for (uint32_t y = 0; y < (height + 1) / 2; ++y)
        std::memcpy(dst + size_t(height + y) * pitch, &c.frame[size_t(height + y) * c.pitch], chromaBytes);
}

} // namespace kvgfx
