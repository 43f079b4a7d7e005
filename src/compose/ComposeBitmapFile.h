#pragma once
// The reader of the bitmap files behind the still frames (splash and disconnected screens): one
// uncompressed 32-bit bottom-up Windows bitmap whose pixel data is read as it lies in the file
// (B, G, R, X; bottom row first; rows of width x 4 bytes without padding).
//
// Called by the bitmap frames of the compose interface on the streaming thread; no state and no
// lock. The file is outside input: its headers are checked against the requested size and against
// the file's real length before a pixel is read, so nothing it says can make the reader touch
// memory outside `pixels`.
//
// Failure: false (missing, unreadable, malformed or mismatching file); `pixels` may then hold a
// partly read frame, which the caller replaces.

#include <cstddef>
#include <cstdint>

// Reads width x height x 4 bytes of pixel data into `pixels` (capacity at least that many bytes).
// True only when the whole frame was read from a file whose headers give exactly this size. The
// path is wide all the way to the file system, so a profile folder outside the ANSI code page works.
bool ReadBitmapFilePixels(const wchar_t* path, uint32_t width, uint32_t height, uint8_t* pixels, size_t capacity);
