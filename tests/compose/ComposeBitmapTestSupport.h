#pragma once
// Helpers of the bitmap-frame tests: 32-bit Windows bitmap files made in memory (with header
// fields that a case may spoil), a test picture with a distinct colour per quadrant, and the
// BT.709 studio-range values that a pixel colour must become in NV12.
#include "support/TestFiles.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace composebitmaptest {

struct Bgrx {
    uint8_t b, g, r, x;
};

// Quadrant colours (R, G, B) of the test picture: top left, top right, bottom left, bottom right.
// Top and bottom differ, and left and right, so a missing or extra mirror shows.
constexpr uint8_t kQuadrantRgb[4][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 220}};

inline int QuadrantOf(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    return (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
}

// The picture as seen (top row first): quadrant colours, plus a small horizontal ramp in the blue
// channel so that rows and columns are not all alike.
inline std::vector<Bgrx> QuadrantPicture(uint32_t width, uint32_t height)
{
    std::vector<Bgrx> picture(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* rgb = kQuadrantRgb[QuadrantOf(x, y, width, height)];
            picture[size_t(y) * width + x] = {static_cast<uint8_t>(rgb[2] + (x * 16) / width), rgb[1], rgb[0], 0xFF};
        }
    }
    return picture;
}

// Header fields of a file; a case changes some of them before the file is written.
struct BitmapFields {
    uint32_t fileSize = 0;    // 0: the true size
    uint32_t pixelOffset = 54;
    uint32_t infoSize = 40;
    int32_t width = 0;
    int32_t height = 0;       // negative: top-down
    uint16_t bitCount = 32;
    uint32_t compression = 0;
};

inline void PutU32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A bottom-up file of `picture` (top row first); the pixel data is picture rows last to first,
// placed at fields.pixelOffset (bytes between the headers and the data are 0; an offset outside
// 54-4096 places it at 54).
inline std::vector<uint8_t> MakeBitmapFile(const std::vector<Bgrx>& picture, uint32_t width, uint32_t height,
                                           BitmapFields fields)
{
    const size_t dataBytes = picture.size() * 4;
    const size_t offset = fields.pixelOffset >= 54 && fields.pixelOffset <= 4096 ? fields.pixelOffset : 54;
    std::vector<uint8_t> f(offset + dataBytes, 0);
    f[0] = 'B';
    f[1] = 'M';
    PutU32(f, 2, fields.fileSize != 0 ? fields.fileSize : static_cast<uint32_t>(f.size()));
    PutU32(f, 10, fields.pixelOffset);
    PutU32(f, 14, fields.infoSize);
    PutU32(f, 18, static_cast<uint32_t>(fields.width != 0 ? fields.width : int32_t(width)));
    PutU32(f, 22, static_cast<uint32_t>(fields.height != 0 ? fields.height : int32_t(height)));
    f[26] = 1; // planes
    f[28] = static_cast<uint8_t>(fields.bitCount);
    f[29] = static_cast<uint8_t>(fields.bitCount >> 8);
    PutU32(f, 30, fields.compression);
    PutU32(f, 34, static_cast<uint32_t>(dataBytes));
    for (uint32_t row = 0; row < height; ++row) {
        std::memcpy(&f[offset + size_t(row) * width * 4], &picture[size_t(height - 1 - row) * width], size_t(width) * 4);
    }
    return f;
}

inline bool WriteWholeFile(const std::wstring& path, const std::vector<uint8_t>& bytes)
{
    return kvtest::WriteFileBytes(path, bytes.data(), bytes.size());
}

// This executable's folder, with a trailing separator.
inline std::string ExeDir()
{
    return kvtest::ExeDirA() + "\\";
}
inline std::wstring ExeDirWide()
{
    return kvtest::ExeDirW() + L"\\";
}

// BT.709 studio range, as the graphics stand-in documents it.
inline uint8_t LumaOf(int r, int g, int b)
{
    return static_cast<uint8_t>((47 * r + 157 * g + 16 * b + 4224) >> 8);
}
inline uint8_t CbOf(int r, int g, int b)
{
    return static_cast<uint8_t>((112 * b - 26 * r - 86 * g + 32896) >> 8);
}
inline uint8_t CrOf(int r, int g, int b)
{
    return static_cast<uint8_t>((112 * r - 102 * g - 10 * b + 32896) >> 8);
}

// The picture in NV12 (luma rows, then interleaved chroma rows, width bytes each; even sizes).
inline std::vector<uint8_t> PictureNV12(const std::vector<Bgrx>& picture, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> frame(size_t(width) * height * 3 / 2);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Bgrx& p = picture[size_t(y) * width + x];
            frame[size_t(y) * width + x] = LumaOf(p.r, p.g, p.b);
        }
    }
    for (uint32_t y = 0; y < height / 2; ++y) {
        for (uint32_t x = 0; x < width / 2; ++x) {
            int r = 0, g = 0, b = 0;
            for (uint32_t k = 0; k < 4; ++k) {
                const Bgrx& p = picture[size_t(2 * y + k / 2) * width + 2 * x + k % 2];
                r += p.r;
                g += p.g;
                b += p.b;
            }
            r = (r + 2) / 4;
            g = (g + 2) / 4;
            b = (b + 2) / 4;
            uint8_t* c = &frame[size_t(height + y) * width + 2 * x];
            c[0] = CbOf(r, g, b);
            c[1] = CrOf(r, g, b);
        }
    }
    return frame;
}

} // namespace composebitmaptest
