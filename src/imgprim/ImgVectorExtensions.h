// Vector extensions wider than 128 bits that the path-5 conversion may use: AVX2 (256-bit integer
// instructions), AVX-512BW (512-bit byte and word instructions) and AVX-512VBMI (byte permutations
// across two 512-bit registers). They are detected here, apart
// from the feature mask, so that the code-path table, the 13-bit feature mask and every public query
// stay as they are; only the path-5 entry of the conversion asks. No lock: the cached answer is
// written once (value before flag), and a second concurrent detection stores the same value.
#pragma once

#include "imgprim/CpuProbe.h"
#include "imgprim/ImgPrim.h"

#include <cstdint>

enum : uint32_t {
    ImgVecAvx2 = 0x1,     // CPUID leaf 7 EBX bit 5, with the AVX state enabled by the OS
    ImgVecAvx512bw = 0x2, // leaf 7 EBX bits 16 (AVX-512F), 30 (BW) and 31 (VL), XCR0 bits 5-7, and AVX2
    ImgVecAvx512vbmi = 0x4, // leaf 7 ECX bit 1, and AVX-512BW
};

// The extensions of the given processor. Reads leaf 7 only when leaf 0 reports it, and XCR0 only
// when leaf 1 reports OSXSAVE and AVX; every answer needs XCR0 bits 1 and 2 (SSE and AVX state).
// AVX-512BW is reported only together with AVX2 and AVX-512VL: its kernel also runs 256- and 128-bit
// steps, and the compiler gives those EVEX encodings (AVX-512VL) once AVX-512BW is enabled. Every
// processor with AVX-512BW has AVX-512VL. AVX-512VBMI is reported only together with AVX-512BW,
// whose steps its kernel runs after its own. Not cached.
uint32_t ImgDetectVectorExtensionsFrom(const CpuInfoSource& cpu);

// The extensions of the processor this process runs on, detected once per process.
uint32_t ImgVectorExtensions();

using ImgBgraToYuv420Fn = ImgStatus (*)(const uint8_t*, int32_t, uint8_t* const[3], const int32_t[3], ImgSize);

// The conversion variant path 5 runs for the given extensions: _Avx512vbmi, _Avx512bw, _Avx2, or
// _Avx without any of them (ImgVariants.h).
ImgBgraToYuv420Fn ImgWidestAvxBgraToYuv420(uint32_t extensions);
