// DesktopCache: composes the static and moving stand-in desktop without rendering every pixel of
// every frame. It keeps the last NV12 frame it made; for the next compose count of the same seed
// and size it draws again only the rectangles that change with the count (where the moving block
// was and is, and the frame counter) and copies the frame out. The result is exactly
// RenderDesktopNV12's: every redrawn rectangle is widened to whole 2x2 chroma cells, and outside
// the rectangles the desktop does not depend on the count.
//
// Any thread: one process-wide cache under its own lock.
#pragma once
#include <cstdint>

namespace kvgfx {

void RenderDesktopNV12Cached(uint32_t seed, uint32_t width, uint32_t height, uint32_t composeCount,
                             uint8_t* dst, uint32_t pitch);

} // namespace kvgfx
