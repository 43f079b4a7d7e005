// The stand-in desktop: what the stand-in driver composes on code 0x104, as a pure function, so
// that a test computes the exact frame it expects. Linked into the stand-in (kvgfx.dll) and into
// tests (static library kvgfx_desktop). README.md gives the formula in words.
//
// Pure functions of their arguments; no state, no locks, callable from any thread. Nothing
// fails: sizes of 0 produce nothing.
#pragma once
#include <cstdint>
#include <vector>

namespace kvgfx {

struct Bgra {
    uint8_t b, g, r, a;
};

// The moving-mode pixel at (x, y) of a width x height desktop after `composeCount` earlier
// composes (the first compose has count 0).
Bgra DesktopPixel(uint32_t seed, uint32_t width, uint32_t height, uint32_t composeCount,
                  uint32_t x, uint32_t y);

// The whole desktop as BGRA rows of width x 4 bytes, top row first.
std::vector<uint8_t> RenderDesktopBgra(uint32_t seed, uint32_t width, uint32_t height,
                                       uint32_t composeCount);

// BT.709 studio-range conversion of one pixel (exact integer arithmetic, see README.md).
uint8_t LumaOf(uint32_t r, uint32_t g, uint32_t b);
uint8_t CbOf(uint32_t r, uint32_t g, uint32_t b);
uint8_t CrOf(uint32_t r, uint32_t g, uint32_t b);

// Converts a BGRA image (rows of srcStride bytes) of width x height into NV12 at `dst`: luma
// rows of `pitch` bytes, then the interleaved Cb/Cr rows (height / 2 rounded up) starting
// height x pitch after dst. Chroma of a 2x2 block comes from the rounded mean of its R, G and B
// (pixels beyond the right or bottom edge repeat the edge). Bytes beyond the width are untouched.
void BgraToNV12(const uint8_t* bgra, uint32_t srcStride, uint32_t width, uint32_t height,
                uint8_t* dst, uint32_t pitch);

// The NV12 frame the stand-in composes in moving mode, into dst as BgraToNV12 lays it out.
void RenderDesktopNV12(uint32_t seed, uint32_t width, uint32_t height, uint32_t composeCount,
                       uint8_t* dst, uint32_t pitch);

// The rectangles (x, y, width, height) of the moving-mode desktop that change with the compose
// count: the moving block of count n and the frame counter; a rectangle of width 0 is not drawn.
struct DesktopRect {
    uint32_t x, y, width, height;
};
void DesktopChangingRects(uint32_t seed, uint32_t width, uint32_t height, uint32_t composeCount,
                          DesktopRect* block, DesktopRect* counter);

} // namespace kvgfx
