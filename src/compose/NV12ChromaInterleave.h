#pragma once
// The chroma half of an NV12 surface from planar Cb and Cr rows: byte 2i of chroma row j is Cb[j][i]
// and byte 2i + 1 is Cr[j][i]. Reads `samples` bytes of each plane row and writes 2 x `samples` bytes
// of each chroma row, nothing else (the bytes between rows stay as they are). No alignment needed.
// No state; calls on distinct buffers may run in parallel.

#include <cstdint>

void InterleaveNV12Chroma(const uint8_t* cb, const uint8_t* cr, int32_t planeStep, uint8_t* chroma,
                          int32_t chromaStep, int32_t samples, int32_t rows);
