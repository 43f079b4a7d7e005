// BGRA to planar 4:2:0, AVX2 kernel of path 5 (256-bit steps), run where the processor has AVX2.
#define IMG_VARIANT_LEVEL 5
#define IMG_VARIANT_SUFFIX Avx2
#include "imgprim/BgraToYuv420Variant.inl"
