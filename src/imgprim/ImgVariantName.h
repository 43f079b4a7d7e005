// Naming helper for the code-variant files: each variant file defines IMG_VARIANT_LEVEL
// (1 SSE2, 2 SSSE3, 3 SSE4.1, 4 AVX, 5 AVX2, 6 AVX-512BW, 7 AVX-512VBMI) and IMG_VARIANT_SUFFIX
// (Sse2, Ssse3, Sse41, Avx, Avx2, Avx512bw, Avx512vbmi) and then includes a variant implementation (*.inl), whose external
// names get the suffix through IMG_VARIANT_NAME. Everything else in an implementation lives in an unnamed namespace, so that no
// code compiled for a newer processor can be merged into an older variant by the linker.
#pragma once

#define IMG_VARIANT_PASTE2(a, b) a##_##b
#define IMG_VARIANT_PASTE(a, b) IMG_VARIANT_PASTE2(a, b)
#define IMG_VARIANT_NAME(name) IMG_VARIANT_PASTE(name, IMG_VARIANT_SUFFIX)
