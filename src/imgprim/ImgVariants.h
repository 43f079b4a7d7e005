// The code variants of the dispatched image operations, one set per processor generation:
// _Sse2 (paths 0 and 1), _Ssse3 (paths 2 and 3), _Sse41 (path 4) and _Avx (path 5, VEX-encoded).
// The conversion has three more for path 5: _Avx2, _Avx512bw and _Avx512vbmi, which path 5 runs in
// place of _Avx where the processor has those extensions (ImgVectorExtensions.h).
// The dispatch entries in ImgPrim.h pick one by the code-path index; tests call them directly to
// compare the variants. A variant may only be called where the processor has its instructions.
// Entries check their arguments like the dispatched operation; kernels and helpers check nothing.
#pragma once

#include "imgprim/ImgPrim.h"

#include <cstddef>

#define IMG_DECLARE_CONVERT_VARIANT(S)                                                             \
    ImgStatus ImgBgraToYuv420Bt709_##S(const uint8_t* src, int32_t srcStep,                        \
                                       uint8_t* const planes[3], const int32_t steps[3],           \
                                       ImgSize size);                                              \
    void ImgBgraToYuv420Bt709Kernel_##S(const uint8_t* src, int32_t srcStep, uint8_t* y,           \
                                        int32_t yStep, uint8_t* cb, int32_t cbStep, uint8_t* cr,   \
                                        int32_t crStep, int32_t width, int32_t height);

#define IMG_DECLARE_VARIANT(S)                                                                     \
    IMG_DECLARE_CONVERT_VARIANT(S)                                                                 \
    ImgStatus ImgMirrorInPlace32_##S(uint8_t* image, int32_t step, ImgSize size, int32_t axis);    \
    ImgStatus ImgMirrorInPlace24_##S(uint8_t* image, int32_t step, ImgSize size, int32_t axis);    \
    void ImgSwapBytes_##S(uint8_t* a, uint8_t* b, size_t count);                                   \
    void ImgReverseSwap32_##S(uint8_t* first, uint8_t* secondEnd, size_t pixels);                  \
    void ImgReverseSwap24_##S(uint8_t* image, int32_t step, int32_t width, int32_t height,         \
                              int32_t pairRows);                                                   \
    void ImgSwapRowPairs_##S(uint8_t* image, int32_t step, size_t rowBytes, int32_t height);

IMG_DECLARE_VARIANT(Sse2)
IMG_DECLARE_VARIANT(Ssse3)
IMG_DECLARE_VARIANT(Sse41)
IMG_DECLARE_VARIANT(Avx)
IMG_DECLARE_CONVERT_VARIANT(Avx2)
IMG_DECLARE_CONVERT_VARIANT(Avx512bw)
IMG_DECLARE_CONVERT_VARIANT(Avx512vbmi)

#undef IMG_DECLARE_VARIANT
#undef IMG_DECLARE_CONVERT_VARIANT
