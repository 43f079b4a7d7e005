#include "compose/NV12ChromaInterleave.h"

#include <cstddef>
#include <emmintrin.h>

namespace {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// One row: 32 samples per step (SSE2 is part of every x64 processor), then 16 and 8, then bytes.
void InterleaveRow(const uint8_t* u, const uint8_t* v, uint8_t* out, int32_t n)
{
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i u0 = Load16(u + i), v0 = Load16(v + i);
        const __m128i u1 = Load16(u + i + 16), v1 = Load16(v + i + 16);
        Store16(out + 2 * i, _mm_unpacklo_epi8(u0, v0));
        Store16(out + 2 * i + 16, _mm_unpackhi_epi8(u0, v0));
        Store16(out + 2 * i + 32, _mm_unpacklo_epi8(u1, v1));
        Store16(out + 2 * i + 48, _mm_unpackhi_epi8(u1, v1));
    }
    if (i + 16 <= n) {
        const __m128i u0 = Load16(u + i), v0 = Load16(v + i);
        Store16(out + 2 * i, _mm_unpacklo_epi8(u0, v0));
        Store16(out + 2 * i + 16, _mm_unpackhi_epi8(u0, v0));
        i += 16;
    }
    if (i + 8 <= n) {
        Store16(out + 2 * i, _mm_unpacklo_epi8(Load8(u + i), Load8(v + i)));
        i += 8;
    }
    for (; i < n; ++i) {
        out[2 * i] = u[i];
        out[2 * i + 1] = v[i];
    }
}

} // namespace

void InterleaveNV12Chroma(const uint8_t* cb, const uint8_t* cr, int32_t planeStep, uint8_t* chroma,
                          int32_t chromaStep, int32_t samples, int32_t rows)
{
    for (int32_t j = 0; j < rows; ++j) {
        InterleaveRow(cb + static_cast<ptrdiff_t>(j) * planeStep, cr + static_cast<ptrdiff_t>(j) * planeStep,
                      chroma + static_cast<ptrdiff_t>(j) * chromaStep, samples);
    }
}
