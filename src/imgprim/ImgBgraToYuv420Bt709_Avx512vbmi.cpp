// BGRA to planar 4:2:0, AVX-512VBMI kernel of path 5 (512-bit steps by byte permutation, then the
// AVX-512BW kernel's narrower steps), run where the processor has AVX-512VBMI besides everything
// the AVX-512BW kernel needs.
#define IMG_VARIANT_LEVEL 7
#define IMG_VARIANT_SUFFIX Avx512vbmi
#include "imgprim/BgraToYuv420Variant.inl"
