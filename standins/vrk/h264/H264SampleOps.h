// H264SampleOps: the encoder's inner loops over sample blocks (sums of absolute differences for
// its mode decisions and zero-block test, adding a constant, plane prediction), with SSE2 where
// the compiler targets it (every x86-64 processor has it) and plain loops elsewhere; both give
// the same samples and sums.
//
// Inline functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VRK_H264_SSE2 1
#endif
#if defined(__SSSE3__)   // byte shuffles: the build asks for them (every x86-64 processor of this decade has them)
#include <tmmintrin.h>
#define VRK_H264_SSSE3 1
#endif

namespace vrk {

// SAD of `rows` rows of 16 samples.
inline int H264Sad16(const uint8_t* a, ptrdiff_t aPitch, const uint8_t* b, ptrdiff_t bPitch, int rows) {
#ifdef VRK_H264_SSE2
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < rows; ++y)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * aPitch)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * bPitch))));
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
#else
    int s = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 16; ++x) {
            const int d = a[y * aPitch + x] - b[y * bPitch + x];
            s += d < 0 ? -d : d;
        }
    return s;
#endif
}

// SAD of `rows` rows of 8 samples.
inline int H264Sad8(const uint8_t* a, ptrdiff_t aPitch, const uint8_t* b, ptrdiff_t bPitch, int rows) {
#ifdef VRK_H264_SSE2
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < rows; ++y)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * aPitch)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * bPitch))));
    return _mm_cvtsi128_si32(acc);
#else
    int s = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 8; ++x) {
            const int d = a[y * aPitch + x] - b[y * bPitch + x];
            s += d < 0 ? -d : d;
        }
    return s;
#endif
}

namespace detail {
#ifdef VRK_H264_SSE2
// Four 4-byte rows gathered in registers (storing them and loading 16 bytes would stall).
inline __m128i Rows4x4(const uint8_t* p, ptrdiff_t pitch) {
    auto row = [&](int y) {
        int32_t v;
        std::memcpy(&v, p + y * pitch, 4);
        return _mm_cvtsi32_si128(v);
    };
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(row(0), row(1)), _mm_unpacklo_epi32(row(2), row(3)));
}
inline int Total(__m128i v) { return _mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_srli_si128(v, 8)); }
#endif
}  // namespace detail

// SAD of a 4x4 block against another, and the sum of the differences a - b.
inline void H264Sad4x4(const uint8_t* a, ptrdiff_t aPitch, const uint8_t* b, ptrdiff_t bPitch, int* sad, int* sum) {
#ifdef VRK_H264_SSE2
    const __m128i va = detail::Rows4x4(a, aPitch), vb = detail::Rows4x4(b, bPitch), zero = _mm_setzero_si128();
    *sad = detail::Total(_mm_sad_epu8(va, vb));
    *sum = detail::Total(_mm_sad_epu8(va, zero)) - detail::Total(_mm_sad_epu8(vb, zero));
#else
    int s = 0, d = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int r = a[y * aPitch + x] - b[y * bPitch + x];
            s += r < 0 ? -r : r;
            d += r;
        }
    *sad = s;
    *sum = d;
#endif
}

// SAD of a 4x4 block against four row words (four samples each, in memory order).
inline int H264Sad4x4Rows(const uint8_t* a, ptrdiff_t aPitch, const uint32_t* rows) {
#ifdef VRK_H264_SSE2
    return detail::Total(_mm_sad_epu8(detail::Rows4x4(a, aPitch), detail::Rows4x4(reinterpret_cast<const uint8_t*>(rows), 4)));
#else
    int s = 0, d = 0;
    H264Sad4x4(a, aPitch, reinterpret_cast<const uint8_t*>(rows), 4, &s, &d);
    return s;
#endif
}

// SADs and sums of differences a - b of the 4x4 blocks of a `width` (8 or 16) x `rows` block
// (rows a multiple of 4), in raster order of the blocks: block (bx, by) at by x width / 4 + bx.
inline void H264BlockSads(const uint8_t* a, ptrdiff_t aPitch, const uint8_t* b, ptrdiff_t bPitch, int width, int rows,
                          int* sad, int* sum) {
    const int across = width / 4;
#ifdef VRK_H264_SSE2
    const __m128i zero = _mm_setzero_si128();
    const __m128i even = _mm_set_epi32(0, -1, 0, -1), odd = _mm_set_epi32(-1, 0, -1, 0);   // columns 0-3, 8-11 / 4-7, 12-15
    for (int by = 0; by < rows / 4; ++by) {
        __m128i sadEven = zero, sadOdd = zero, aEven = zero, aOdd = zero, bEven = zero, bOdd = zero;
        for (int y = 4 * by; y < 4 * by + 4; ++y) {
            const __m128i va = width == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * aPitch))
                                           : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * aPitch));
            const __m128i vb = width == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * bPitch))
                                           : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * bPitch));
            const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
            sadEven = _mm_add_epi64(sadEven, _mm_sad_epu8(_mm_and_si128(d, even), zero));
            sadOdd = _mm_add_epi64(sadOdd, _mm_sad_epu8(_mm_and_si128(d, odd), zero));
            aEven = _mm_add_epi64(aEven, _mm_sad_epu8(_mm_and_si128(va, even), zero));
            aOdd = _mm_add_epi64(aOdd, _mm_sad_epu8(_mm_and_si128(va, odd), zero));
            bEven = _mm_add_epi64(bEven, _mm_sad_epu8(_mm_and_si128(vb, even), zero));
            bOdd = _mm_add_epi64(bOdd, _mm_sad_epu8(_mm_and_si128(vb, odd), zero));
        }
        const __m128i sumEven = _mm_sub_epi64(aEven, bEven), sumOdd = _mm_sub_epi64(aOdd, bOdd);
        int* s = sad + by * across;
        int* d = sum + by * across;
        s[0] = _mm_cvtsi128_si32(sadEven);
        s[1] = _mm_cvtsi128_si32(sadOdd);
        d[0] = _mm_cvtsi128_si32(sumEven);
        d[1] = _mm_cvtsi128_si32(sumOdd);
        if (width == 16) {
            s[2] = _mm_cvtsi128_si32(_mm_srli_si128(sadEven, 8));
            s[3] = _mm_cvtsi128_si32(_mm_srli_si128(sadOdd, 8));
            d[2] = _mm_cvtsi128_si32(_mm_srli_si128(sumEven, 8));
            d[3] = _mm_cvtsi128_si32(_mm_srli_si128(sumOdd, 8));
        }
    }
#else
    for (int by = 0; by < rows / 4; ++by)
        for (int bx = 0; bx < across; ++bx)
            H264Sad4x4(a + 4 * by * aPitch + 4 * bx, aPitch, b + 4 * by * bPitch + 4 * bx, bPitch, &sad[by * across + bx],
                       &sum[by * across + bx]);
#endif
}

// dst = pred + add[block], clipped to 0..255, for every 4x4 block of a `width` (8 or 16) x
// `rows` block; add[] in raster order of the blocks as H264BlockSads gives them.
inline void H264AddBlockConstants(const uint8_t* pred, ptrdiff_t predPitch, const int* add, int width, int rows,
                                  uint8_t* dst, ptrdiff_t dstPitch) {
    const int across = width / 4;
    auto clamp = [](int v) { return static_cast<short>(v < -512 ? -512 : (v > 512 ? 512 : v)); };   // beyond +-255 all clip alike
#ifdef VRK_H264_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (int by = 0; by < rows / 4; ++by) {
        const int* k = add + by * across;
        const short k0 = clamp(k[0]), k1 = clamp(k[1]);
        const short k2 = width == 16 ? clamp(k[2]) : 0, k3 = width == 16 ? clamp(k[3]) : 0;
        const __m128i lo = _mm_setr_epi16(k0, k0, k0, k0, k1, k1, k1, k1), hi = _mm_setr_epi16(k2, k2, k2, k2, k3, k3, k3, k3);
        for (int y = 4 * by; y < 4 * by + 4; ++y) {
            if (width == 16) {
                const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * predPitch));
                const __m128i r = _mm_packus_epi16(_mm_add_epi16(_mm_unpacklo_epi8(p, zero), lo), _mm_add_epi16(_mm_unpackhi_epi8(p, zero), hi));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstPitch), r);
            } else {
                const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + y * predPitch));
                const __m128i r = _mm_add_epi16(_mm_unpacklo_epi8(p, zero), lo);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstPitch), _mm_packus_epi16(r, r));
            }
        }
    }
#else
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x) {
            const int v = pred[y * predPitch + x] + clamp(add[(y / 4) * across + x / 4]);
            dst[y * dstPitch + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
#endif
}

// pred + value, clipped to 0..255, into dst (4x4 blocks with their own pitches).
inline void H264AddConstant4x4(const uint8_t* pred, ptrdiff_t predPitch, int value, uint8_t* dst, ptrdiff_t dstPitch) {
#ifdef VRK_H264_SSE2
    const __m128i zero = _mm_setzero_si128(), add = _mm_set1_epi16(static_cast<short>(value));
    for (int y = 0; y < 4; ++y) {
        uint32_t p;
        std::memcpy(&p, pred + y * predPitch, 4);
        __m128i v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(p)), zero);
        v = _mm_packus_epi16(_mm_add_epi16(v, add), zero);
        const uint32_t out = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
        std::memcpy(dst + y * dstPitch, &out, 4);
    }
#else
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int v = pred[y * predPitch + x] + value;
            dst[y * dstPitch + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
#endif
}

// Splits 8 interleaved pairs (Cb Cr Cb Cr ...) into 8 Cb and 8 Cr samples.
inline void H264Deinterleave8(const uint8_t* pairs, uint8_t* first, uint8_t* second) {
#ifdef VRK_H264_SSE2
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs));
    const __m128i low = _mm_and_si128(v, _mm_set1_epi16(0xFF)), high = _mm_srli_epi16(v, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first), _mm_packus_epi16(low, low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(second), _mm_packus_epi16(high, high));
#else
    for (int x = 0; x < 8; ++x) {
        first[x] = pairs[2 * x];
        second[x] = pairs[2 * x + 1];
    }
#endif
}

// Interleaves n samples of first and second into pairs (first second first second ...).
inline void H264Interleave(const uint8_t* first, const uint8_t* second, size_t n, uint8_t* pairs) {
    size_t i = 0;
#ifdef VRK_H264_SSE2
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * i), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * i + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; i < n; ++i) {
        pairs[2 * i] = first[i];
        pairs[2 * i + 1] = second[i];
    }
}

// Plane prediction of a size x size block (16 for luma, 8 for chroma): sample (x, y) is
// (a + b (x - centre) + c (y - centre) + 16) >> 5 clipped to 0..255, with centre = size / 2 - 1.
// For 8-bit neighbours every intermediate value fits in 16 bits.
inline void H264PlanePredict(int size, int a, int b, int c, uint8_t* out) {
    const int centre = size / 2 - 1;
#ifdef VRK_H264_SSE2
    const __m128i step = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i vb = _mm_set1_epi16(static_cast<short>(b));
    // Row 0 of columns 0..7 and 8..15, then c added per row.
    __m128i lo = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(a - b * centre - c * centre + 16)), _mm_mullo_epi16(step, vb));
    __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(vb, 3));
    const __m128i vc = _mm_set1_epi16(static_cast<short>(c));
    for (int y = 0; y < size; ++y) {
        const __m128i l = _mm_srai_epi16(lo, 5), h = _mm_srai_epi16(hi, 5);
        if (size == 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * y), _mm_packus_epi16(l, h));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size * y), _mm_packus_epi16(l, l));
        }
        lo = _mm_add_epi16(lo, vc);
        hi = _mm_add_epi16(hi, vc);
    }
#else
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const int v = (a + b * (x - centre) + c * (y - centre) + 16) >> 5;
            out[size * y + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
#endif
}

}  // namespace vrk
