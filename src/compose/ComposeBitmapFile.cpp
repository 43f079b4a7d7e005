#include "compose/ComposeBitmapFile.h"

#include <windows.h>

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr uint16_t kBitsPerPixel = 32;
constexpr uint32_t kCompressionRgb = 0;       // uncompressed
constexpr uint32_t kCompressionBitfields = 3; // uncompressed with colour masks

uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool ReadExactly(HANDLE file, uint8_t* destination, size_t count)
{
    while (count > 0) {
        const DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD read = 0;
        if (!ReadFile(file, destination, chunk, &read, nullptr) || read == 0) {
            return false;
        }
        destination += read;
        count -= read;
    }
    return true;
}

// The headers' promises against the requested frame and the file's real length.
bool HeadersFit(const uint8_t* headers, uint32_t width, uint32_t height, uint64_t need, uint64_t fileLength)
{
    const uint8_t* info = headers + kFileHeaderSize;
    const uint32_t declaredFileSize = ReadU32(headers + 2);
    const uint32_t pixelOffset = ReadU32(headers + 10);
    const uint32_t infoSize = ReadU32(info + 0);
    const int32_t fileWidth = static_cast<int32_t>(ReadU32(info + 4));
    const int32_t fileHeight = static_cast<int32_t>(ReadU32(info + 8));
    const uint16_t bitCount = ReadU16(info + 14);
    const uint32_t compression = ReadU32(info + 16);

    // A negative height (top-down rows) never equals the requested height.
    if (fileWidth <= 0 || fileHeight <= 0 || uint32_t(fileWidth) != width || uint32_t(fileHeight) != height) {
        return false;
    }
    if (bitCount != kBitsPerPixel || (compression != kCompressionRgb && compression != kCompressionBitfields)) {
        return false;
    }
    // The pixel data starts behind both headers, inside the declared size, and the whole frame
    // lies inside both the declared size and the real file.
    if (infoSize < kInfoHeaderSize || uint64_t(pixelOffset) < kFileHeaderSize + uint64_t(infoSize)) {
        return false;
    }
    if (declaredFileSize < pixelOffset || uint64_t(declaredFileSize - pixelOffset) < need) {
        return false;
    }
    return uint64_t(pixelOffset) + need <= fileLength;
}

} // namespace

bool ReadBitmapFilePixels(const wchar_t* path, uint32_t width, uint32_t height, uint8_t* pixels, size_t capacity)
{
    const uint64_t need = uint64_t(width) * height * 4;
    if (path == nullptr || pixels == nullptr || need == 0 || need > capacity) {
        return false;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = false;
    uint8_t headers[kFileHeaderSize + kInfoHeaderSize];
    LARGE_INTEGER length = {};
    if (GetFileSizeEx(file, &length) && length.QuadPart >= 0 && ReadExactly(file, headers, sizeof(headers)) &&
        HeadersFit(headers, width, height, need, static_cast<uint64_t>(length.QuadPart))) {
        LARGE_INTEGER offset = {};
        offset.QuadPart = ReadU32(headers + 10);
        ok = SetFilePointerEx(file, offset, nullptr, FILE_BEGIN) && ReadExactly(file, pixels, static_cast<size_t>(need));
    }
    CloseHandle(file);
    return ok;
}
