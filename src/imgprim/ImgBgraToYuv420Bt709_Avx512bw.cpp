// BGRA to planar 4:2:0, AVX-512BW kernel of path 5 (512-bit steps), run where the processor has
// AVX-512F, AVX-512BW and AVX-512VL (for its narrower steps) with their state enabled by the
// operating system.
#define IMG_VARIANT_LEVEL 6
#define IMG_VARIANT_SUFFIX Avx512bw
#include "imgprim/BgraToYuv420Variant.inl"
