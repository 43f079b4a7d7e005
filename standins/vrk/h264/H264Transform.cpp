// H264Transform: see H264Transform.h.
#include "H264Transform.h"

#include <cstdlib>
#include <cstring>

#include "H264SampleOps.h"
#include "H264Cavlc.h"

namespace vrk {

const uint8_t kH264Zigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

namespace {

// Position class of a raster index: 0 for (even, even), 1 for (odd, odd), 2 otherwise.
constexpr int PosClass(int r) {
    return ((r >> 2) & 1) == 0 && (r & 1) == 0 ? 0 : (((r >> 2) & 1) == 1 && (r & 1) == 1 ? 1 : 2);
}

const int kQuantMul[6][3] = {
    {13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
    {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559},
};
const int kDequantMul[6][3] = {
    {10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23},
};

const uint8_t kChromaQp[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};

// The quantiser and scaling multipliers of each scan position, per QP % 6.
struct ScanTables {
    int quantMul[6][16];
    int dequantMul[6][16];
    alignas(16) int16_t quantMulRaster[6][16];   // by raster position, for the 16-bit quantiser
    ScanTables() {
        for (int q = 0; q < 6; ++q)
            for (int k = 0; k < 16; ++k) {
                quantMul[q][k] = kQuantMul[q][PosClass(kH264Zigzag4x4[k])];
                dequantMul[q][k] = kDequantMul[q][PosClass(kH264Zigzag4x4[k])];
                quantMulRaster[q][k] = static_cast<int16_t>(kQuantMul[q][PosClass(k)]);
            }
    }
};
const ScanTables kScanTables;

#ifdef VRK_H264_SSSE3
// Byte shuffles that reorder 16 int16 values held in two registers (values 0-7, 8-15): [out
// half][source half], lanes the source half does not supply zeroed. toScan gives scan order from
// raster order, toRaster the reverse.
struct ZigzagShuffles {
    alignas(16) uint8_t toScan[2][2][16] = {};
    alignas(16) uint8_t toRaster[2][2][16] = {};
    alignas(16) int16_t dequantMulRaster[6][16] = {};
    ZigzagShuffles() {
        for (int out = 0; out < 16; ++out) {
            int rasterOfScan = kH264Zigzag4x4[out], scanOfRaster = 0;
            for (int k = 0; k < 16; ++k)
                if (kH264Zigzag4x4[k] == out) scanOfRaster = k;
            for (int half = 0; half < 2; ++half)
                for (int b = 0; b < 2; ++b) {
                    const int lane = 2 * (out % 8) + b;
                    toScan[out / 8][half][lane] = static_cast<uint8_t>(rasterOfScan / 8 == half ? 2 * (rasterOfScan % 8) + b : 0x80);
                    toRaster[out / 8][half][lane] = static_cast<uint8_t>(scanOfRaster / 8 == half ? 2 * (scanOfRaster % 8) + b : 0x80);
                }
        }
        for (int q = 0; q < 6; ++q)
            for (int r = 0; r < 16; ++r) dequantMulRaster[q][r] = static_cast<int16_t>(kDequantMul[q][PosClass(r)]);
    }
};
const ZigzagShuffles kZigzag;

inline void Reorder16(const uint8_t (&masks)[2][2][16], __m128i& lo, __m128i& hi) {
    auto m = [&](int out, int half) { return _mm_load_si128(reinterpret_cast<const __m128i*>(masks[out][half])); };
    const __m128i newLo = _mm_or_si128(_mm_shuffle_epi8(lo, m(0, 0)), _mm_shuffle_epi8(hi, m(0, 1)));
    const __m128i newHi = _mm_or_si128(_mm_shuffle_epi8(lo, m(1, 0)), _mm_shuffle_epi8(hi, m(1, 1)));
    lo = newLo;
    hi = newHi;
}
#endif

// The largest sum of absolute residual values for which every quantised level of a 4x4 block
// is zero, per QP and intra/inter rounding. A coefficient is at most its position's largest
// basis weight (1, 2 or 4) times that sum, so sum x max(weight x multiplier) + offset below
// 2^shift leaves every level at zero.
struct ZeroBlockSad {
    int sad[52][2];
    ZeroBlockSad() {
        for (int qp = 0; qp < 52; ++qp)
            for (int intra = 0; intra < 2; ++intra) {
                const int shift = 15 + qp / 6;
                const int offset = (1 << shift) / (intra ? 3 : 6);
                const int* mul = kQuantMul[qp % 6];
                int largest = mul[0];
                if (4 * mul[1] > largest) largest = 4 * mul[1];
                if (2 * mul[2] > largest) largest = 2 * mul[2];
                sad[qp][intra] = ((1 << shift) - 1 - offset) / largest;
            }
    }
};
const ZeroBlockSad kZeroBlockSad;

inline int16_t ClampLevel(int v) {
    if (v > kH264MaxCavlcLevel) v = kH264MaxCavlcLevel;
    if (v < -kH264MaxCavlcLevel) v = -kH264MaxCavlcLevel;
    return static_cast<int16_t>(v);
}

inline int QuantOne(int c, int mul, int offset, int shift) {
    int q = static_cast<int>((static_cast<int64_t>(std::abs(c)) * mul + offset) >> shift);
    return c < 0 ? -q : q;
}

inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

#ifdef VRK_H264_SSE2
// Transposes four rows of four int32 values.
inline void Transpose4x4Epi32(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// The 4-point Hadamard transform of the DC transforms, lane by lane: (x0 + x1 + x2 + x3,
// x0 + x1 - x2 - x3, x0 - x1 - x2 + x3, x0 - x1 + x2 - x3).
inline void Hadamard4Epi32(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
    const __m128i s01 = _mm_add_epi32(x0, x1), d01 = _mm_sub_epi32(x0, x1);
    const __m128i s23 = _mm_add_epi32(x2, x3), d23 = _mm_sub_epi32(x2, x3);
    x0 = _mm_add_epi32(s01, s23);
    x1 = _mm_sub_epi32(s01, s23);
    x2 = _mm_sub_epi32(d01, d23);
    x3 = _mm_add_epi32(d01, d23);
}

// Low 32 bits of the lane products (SSE2 multiplies only two lanes at a time).
inline __m128i MulLo32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b), odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)), _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
#endif

}  // namespace

int H264ChromaQp(int qp) { return kChromaQp[qp < 0 ? 0 : (qp > 51 ? 51 : qp)]; }

void H264Forward4x4(const int* x, int* w) {
    int t[16];
    for (int i = 0; i < 4; ++i) {
        const int* r = x + 4 * i;
        int s03 = r[0] + r[3], d03 = r[0] - r[3], s12 = r[1] + r[2], d12 = r[1] - r[2];
        t[4 * i + 0] = s03 + s12;
        t[4 * i + 1] = 2 * d03 + d12;
        t[4 * i + 2] = s03 - s12;
        t[4 * i + 3] = d03 - 2 * d12;
    }
    for (int j = 0; j < 4; ++j) {
        int s03 = t[j] + t[12 + j], d03 = t[j] - t[12 + j], s12 = t[4 + j] + t[8 + j], d12 = t[4 + j] - t[8 + j];
        w[j] = s03 + s12;
        w[4 + j] = 2 * d03 + d12;
        w[8 + j] = s03 - s12;
        w[12 + j] = d03 - 2 * d12;
    }
}

int H264Quant4x4(const int* coeff, int qp, bool intra, int first, int16_t* levels) {
    const int shift = 15 + qp / 6;
    const int offset = (1 << shift) / (intra ? 3 : 6);
    const int* mul = kScanTables.quantMul[qp % 6];
    int nonZero = 0;
    for (int k = first; k < 16; ++k) {
        // |coefficient| x multiplier stays below 2^28 for 8-bit residuals: 32 bits suffice.
        const int c = coeff[kH264Zigzag4x4[k]];
        const int q = static_cast<int>((static_cast<uint32_t>(c < 0 ? -c : c) * static_cast<uint32_t>(mul[k]) +
                                        static_cast<uint32_t>(offset)) >> shift);
        const int16_t l = ClampLevel(c < 0 ? -q : q);
        levels[k] = l;
        nonZero += (l != 0);
    }
    return nonZero;
}

int H264ZeroBlockSad(int qp, bool intra) { return kZeroBlockSad.sad[qp < 0 ? 0 : (qp > 51 ? 51 : qp)][intra ? 1 : 0]; }

int H264ResidualQuant4x4(const uint8_t* src, int srcPitch, const uint8_t* pred, int predPitch, int qp, bool intra,
                         int first, int16_t* levels, int* dc) {
#ifdef VRK_H264_SSE2
    // The same transform and quantiser on 16-bit lanes: residuals are within +-255, so every
    // coefficient is within +-9180 and |coefficient| x multiplier below 2^28.
    const __m128i zero = _mm_setzero_si128();
    auto residualRow = [&](int y) {
        int32_t a, b;
        std::memcpy(&a, src + y * srcPitch, 4);
        std::memcpy(&b, pred + y * predPitch, 4);
        return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(a), zero), _mm_unpacklo_epi8(_mm_cvtsi32_si128(b), zero));
    };
    // Rows in the low four lanes; transposing makes register x hold column x (lane = row).
    auto transpose = [](__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
        const __m128i ab = _mm_unpacklo_epi16(a, b), cd = _mm_unpacklo_epi16(c, d);
        const __m128i lo = _mm_unpacklo_epi32(ab, cd), hi = _mm_unpackhi_epi32(ab, cd);
        a = lo;
        b = _mm_srli_si128(lo, 8);
        c = hi;
        d = _mm_srli_si128(hi, 8);
    };
    auto butterfly = [](__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {   // forward core transform
        const __m128i s03 = _mm_add_epi16(x0, x3), d03 = _mm_sub_epi16(x0, x3);
        const __m128i s12 = _mm_add_epi16(x1, x2), d12 = _mm_sub_epi16(x1, x2);
        x0 = _mm_add_epi16(s03, s12);
        x1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
        x2 = _mm_sub_epi16(s03, s12);
        x3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
    };
    __m128i r0 = residualRow(0), r1 = residualRow(1), r2 = residualRow(2), r3 = residualRow(3);
    transpose(r0, r1, r2, r3);   // r_x lane y = residual (x, y)
    butterfly(r0, r1, r2, r3);   // r_k lane y = row transform t[y][k]
    transpose(r0, r1, r2, r3);   // r_y lane k = t[y][k]
    butterfly(r0, r1, r2, r3);   // r_j lane k = coefficient (row j, column k)
    alignas(16) int16_t coeff[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(coeff), _mm_unpacklo_epi64(r0, r1));
    _mm_store_si128(reinterpret_cast<__m128i*>(coeff + 8), _mm_unpacklo_epi64(r2, r3));
    *dc = coeff[0];
    const int shift = 15 + qp / 6;
    const __m128i offset = _mm_set1_epi32((1 << shift) / (intra ? 3 : 6)), count = _mm_cvtsi32_si128(shift);
    const __m128i limit = _mm_set1_epi16(kH264MaxCavlcLevel);
    alignas(16) int16_t quantised[16];
    for (int half = 0; half < 2; ++half) {
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(coeff + 8 * half));
        const __m128i mul = _mm_load_si128(reinterpret_cast<const __m128i*>(kScanTables.quantMulRaster[qp % 6] + 8 * half));
        const __m128i sign = _mm_srai_epi16(c, 15);
        const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
        const __m128i lo = _mm_mullo_epi16(magnitude, mul), hi = _mm_mulhi_epi16(magnitude, mul);
        const __m128i q0 = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), offset), count);
        const __m128i q1 = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), offset), count);
        const __m128i q = _mm_min_epi16(_mm_packs_epi32(q0, q1), limit);   // ClampLevel of a magnitude
        _mm_store_si128(reinterpret_cast<__m128i*>(quantised + 8 * half), _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
    }
#ifdef VRK_H264_SSSE3
    __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(quantised));
    __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(quantised + 8));
    Reorder16(kZigzag.toScan, lo, hi);
    const int16_t keep = levels[0];   // position 0 is not ours when first == 1
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + 8), hi);
    if (first > 0) levels[0] = keep;
    const unsigned zeroLanes = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero))));
    return __builtin_popcount(~zeroLanes & (0xFFFFu << first) & 0xFFFFu);
#else
    int nonZero = 0;
    for (int k = first; k < 16; ++k) {
        const int16_t l = quantised[kH264Zigzag4x4[k]];
        levels[k] = l;
        nonZero += (l != 0);
    }
    return nonZero;
#endif
#else
    int res[16], coeff[16];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) res[4 * y + x] = src[y * srcPitch + x] - pred[y * predPitch + x];
    H264Forward4x4(res, coeff);
    *dc = coeff[0];
    return H264Quant4x4(coeff, qp, intra, first, levels);
#endif
}

void H264Dequant4x4(const int16_t* levels, int qp, int first, int* coeff) {
#ifdef VRK_H264_SSSE3
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + 8));
    if (first > 0) lo = _mm_insert_epi16(lo, 0, 0);   // whatever position 0 holds is not a level
    Reorder16(kZigzag.toRaster, lo, hi);
    const __m128i count = _mm_cvtsi32_si128(qp / 6);
    alignas(16) int out[16];
    const int16_t* mul = kZigzag.dequantMulRaster[qp % 6];
    for (int half = 0; half < 2; ++half) {
        const __m128i v = half ? hi : lo;
        const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mul + 8 * half));
        const __m128i pl = _mm_mullo_epi16(v, m), ph = _mm_mulhi_epi16(v, m);
        _mm_store_si128(reinterpret_cast<__m128i*>(out + 8 * half), _mm_sll_epi32(_mm_unpacklo_epi16(pl, ph), count));
        _mm_store_si128(reinterpret_cast<__m128i*>(out + 8 * half + 4), _mm_sll_epi32(_mm_unpackhi_epi16(pl, ph), count));
    }
    std::memcpy(coeff + first, out + first, sizeof(int) * static_cast<size_t>(16 - first));   // raster 0 is scan 0
#else
    const int* mul = kScanTables.dequantMul[qp % 6];
    const int shift = qp / 6;
    for (int k = first; k < 16; ++k) coeff[kH264Zigzag4x4[k]] = (levels[k] * mul[k]) << shift;
#endif
}

void H264Inverse4x4Add(const int* d, const uint8_t* pred, int predStride, uint8_t* dst, int dstStride) {
#ifdef VRK_H264_SSE2
    auto load = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)); };
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_srli_si128(load(0), 4), load(4)), _mm_or_si128(load(8), load(12)));
    const bool ac = _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xFFFF;
#else
    int ac = 0;
    for (int i = 1; i < 16; ++i) ac |= d[i];
#endif
    if (!ac) {   // a DC-only block transforms to (DC + 32) >> 6 in every sample
        H264AddConstant4x4(pred, predStride, (d[0] + 32) >> 6, dst, dstStride);
        return;
    }
#ifdef VRK_H264_SSE2
    // The same butterflies on four rows at once: transpose, horizontal pass, transpose back,
    // vertical pass; saturating packs keep the clipping of the scalar form.
    auto transpose = Transpose4x4Epi32;
    auto butterfly = [](__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
        const __m128i e0 = _mm_add_epi32(x0, x2), e1 = _mm_sub_epi32(x0, x2);
        const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(x1, 1), x3), e3 = _mm_add_epi32(x1, _mm_srai_epi32(x3, 1));
        x0 = _mm_add_epi32(e0, e3);
        x1 = _mm_add_epi32(e1, e2);
        x2 = _mm_sub_epi32(e1, e2);
        x3 = _mm_sub_epi32(e0, e3);
    };
    __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)), r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4));
    __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 8)), r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 12));
    transpose(r0, r1, r2, r3);   // r_k lane i = d[4i + k]
    butterfly(r0, r1, r2, r3);   // r_k lane i = f[4i + k]
    transpose(r0, r1, r2, r3);   // r_i lane j = f[4i + j]
    butterfly(r0, r1, r2, r3);   // r_i lane j = h[i] of column j
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(32);
    __m128i rows[4] = {r0, r1, r2, r3};
    for (int i = 0; i < 4; ++i) {
        int32_t p;
        std::memcpy(&p, pred + i * predStride, 4);
        const __m128i p32 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(p), zero), zero);
        const __m128i v = _mm_add_epi32(p32, _mm_srai_epi32(_mm_add_epi32(rows[i], round), 6));
        const __m128i v16 = _mm_packs_epi32(v, v);
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(v16, v16));
        std::memcpy(dst + i * dstStride, &out, 4);
    }
#else
    int f[16];
    for (int i = 0; i < 4; ++i) {   // horizontal first, then vertical
        const int* r = d + 4 * i;
        int e0 = r[0] + r[2], e1 = r[0] - r[2], e2 = (r[1] >> 1) - r[3], e3 = r[1] + (r[3] >> 1);
        f[4 * i + 0] = e0 + e3;
        f[4 * i + 1] = e1 + e2;
        f[4 * i + 2] = e1 - e2;
        f[4 * i + 3] = e0 - e3;
    }
    for (int j = 0; j < 4; ++j) {
        int g0 = f[j] + f[8 + j], g1 = f[j] - f[8 + j];
        int g2 = (f[4 + j] >> 1) - f[12 + j], g3 = f[4 + j] + (f[12 + j] >> 1);
        int h[4] = {g0 + g3, g1 + g2, g1 - g2, g0 - g3};
        for (int i = 0; i < 4; ++i)
            dst[i * dstStride + j] = Clip255(pred[i * predStride + j] + ((h[i] + 32) >> 6));
    }
#endif
}

int H264QuantLumaDc(const int* dc, int qp, bool intra, int16_t* levels) {
#ifdef VRK_H264_SSSE3
    // Block DCs are within +-4080, so every transformed value halved is within +-32640 and its
    // magnitude fits the 16-bit quantiser of the 4x4 blocks.
    auto load = [&](int row) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(dc + 4 * row)); };
    __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
    Transpose4x4Epi32(r0, r1, r2, r3);
    Hadamard4Epi32(r0, r1, r2, r3);   // r_m lane i = row i, output m
    Transpose4x4Epi32(r0, r1, r2, r3);
    Hadamard4Epi32(r0, r1, r2, r3);   // r_m lane j = y[4m + j], not yet halved
    auto halve = [](__m128i v) { return _mm_srai_epi32(_mm_add_epi32(v, _mm_srli_epi32(v, 31)), 1); };   // / 2, towards zero
    const int shift = 16 + qp / 6;
    const __m128i offset = _mm_set1_epi32(2 * ((1 << (shift - 1)) / (intra ? 3 : 6))), count = _mm_cvtsi32_si128(shift);
    const __m128i mul = _mm_set1_epi16(static_cast<short>(kQuantMul[qp % 6][0])), limit = _mm_set1_epi16(kH264MaxCavlcLevel);
    auto quantise = [&](__m128i a, __m128i b) {   // two rows of values into eight levels (raster)
        a = halve(a);
        b = halve(b);
        const __m128i sign = _mm_packs_epi32(_mm_srai_epi32(a, 31), _mm_srai_epi32(b, 31));
        const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(_mm_packs_epi32(a, b), sign), sign);
        const __m128i lo = _mm_mullo_epi16(magnitude, mul), hi = _mm_mulhi_epi16(magnitude, mul);
        const __m128i q0 = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), offset), count);
        const __m128i q1 = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), offset), count);
        const __m128i q = _mm_min_epi16(_mm_packs_epi32(q0, q1), limit);
        return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
    };
    __m128i lo = quantise(r0, r1), hi = quantise(r2, r3);
    Reorder16(kZigzag.toScan, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + 8), hi);
    const __m128i zero = _mm_setzero_si128();
    const unsigned zeroLanes = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero))));
    return __builtin_popcount(~zeroLanes & 0xFFFFu);
#else
    int t[16], y[16];
    for (int i = 0; i < 4; ++i) {
        const int* r = dc + 4 * i;
        int s01 = r[0] + r[1], d01 = r[0] - r[1], s23 = r[2] + r[3], d23 = r[2] - r[3];
        t[4 * i + 0] = s01 + s23;
        t[4 * i + 1] = s01 - s23;
        t[4 * i + 2] = d01 - d23;
        t[4 * i + 3] = d01 + d23;
    }
    for (int j = 0; j < 4; ++j) {
        int s01 = t[j] + t[4 + j], d01 = t[j] - t[4 + j], s23 = t[8 + j] + t[12 + j], d23 = t[8 + j] - t[12 + j];
        y[j] = (s01 + s23) / 2;
        y[4 + j] = (s01 - s23) / 2;
        y[8 + j] = (d01 - d23) / 2;
        y[12 + j] = (d01 + d23) / 2;
    }
    const int shift = 16 + qp / 6;
    const int offset = 2 * ((1 << (shift - 1)) / (intra ? 3 : 6));
    const int mul = kQuantMul[qp % 6][0];
    int nonZero = 0;
    for (int k = 0; k < 16; ++k) {
        int16_t l = ClampLevel(QuantOne(y[kH264Zigzag4x4[k]], mul, offset, shift));
        levels[k] = l;
        nonZero += (l != 0);
    }
    return nonZero;
#endif
}

void H264DequantLumaDc(const int16_t* levels, int qp, int* dc) {
#ifdef VRK_H264_SSSE3
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + 8));
    Reorder16(kZigzag.toRaster, lo, hi);
    auto widen = [](__m128i v, bool high) {   // four int16 lanes to int32
        return _mm_srai_epi32(high ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v), 16);
    };
    __m128i r0 = widen(lo, false), r1 = widen(lo, true), r2 = widen(hi, false), r3 = widen(hi, true);
    Transpose4x4Epi32(r0, r1, r2, r3);
    Hadamard4Epi32(r0, r1, r2, r3);
    Transpose4x4Epi32(r0, r1, r2, r3);
    Hadamard4Epi32(r0, r1, r2, r3);   // r_i lane j = f of row i, column j
    const __m128i scale = _mm_set1_epi32(16 * kDequantMul[qp % 6][0]);
    const int q6 = qp / 6;
    const __m128i up = _mm_cvtsi32_si128(q6 >= 6 ? q6 - 6 : 0), down = _mm_cvtsi32_si128(q6 >= 6 ? 0 : 6 - q6);
    const __m128i round = _mm_set1_epi32(q6 >= 6 ? 0 : 1 << (5 - q6));
    const __m128i rows[4] = {r0, r1, r2, r3};
    for (int i = 0; i < 4; ++i) {
        const __m128i v = MulLo32(rows[i], scale);
        const __m128i out = q6 >= 6 ? _mm_sll_epi32(v, up) : _mm_sra_epi32(_mm_add_epi32(v, round), down);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dc + 4 * i), out);
    }
#else
    int c[16];
    for (int k = 0; k < 16; ++k) c[kH264Zigzag4x4[k]] = levels[k];
    int t[16];
    for (int i = 0; i < 4; ++i) {
        const int* r = c + 4 * i;
        int s01 = r[0] + r[1], d01 = r[0] - r[1], s23 = r[2] + r[3], d23 = r[2] - r[3];
        t[4 * i + 0] = s01 + s23;
        t[4 * i + 1] = s01 - s23;
        t[4 * i + 2] = d01 - d23;
        t[4 * i + 3] = d01 + d23;
    }
    const int scale = 16 * kDequantMul[qp % 6][0];
    const int q6 = qp / 6;
    for (int j = 0; j < 4; ++j) {
        int s01 = t[j] + t[4 + j], d01 = t[j] - t[4 + j], s23 = t[8 + j] + t[12 + j], d23 = t[8 + j] - t[12 + j];
        int f[4] = {s01 + s23, s01 - s23, d01 - d23, d01 + d23};
        for (int i = 0; i < 4; ++i) {
            int v = f[i] * scale;
            dc[4 * i + j] = q6 >= 6 ? (v << (q6 - 6)) : ((v + (1 << (5 - q6))) >> (6 - q6));
        }
    }
#endif
}

int H264QuantChromaDc(const int* dc, int qpc, bool intra, int16_t* levels) {
    int y[4] = {dc[0] + dc[1] + dc[2] + dc[3], dc[0] - dc[1] + dc[2] - dc[3],
                dc[0] + dc[1] - dc[2] - dc[3], dc[0] - dc[1] - dc[2] + dc[3]};
    const int shift = 16 + qpc / 6;
    const int offset = 2 * ((1 << (shift - 1)) / (intra ? 3 : 6));
    const int mul = kQuantMul[qpc % 6][0];
    int nonZero = 0;
    for (int k = 0; k < 4; ++k) {
        int16_t l = ClampLevel(QuantOne(y[k], mul, offset, shift));
        levels[k] = l;
        nonZero += (l != 0);
    }
    return nonZero;
}

void H264DequantChromaDc(const int16_t* c, int qpc, int* dc) {
    int f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3],
                c[0] + c[1] - c[2] - c[3], c[0] - c[1] - c[2] + c[3]};
    const int scale = 16 * kDequantMul[qpc % 6][0];
    for (int k = 0; k < 4; ++k) dc[k] = ((f[k] * scale) << (qpc / 6)) >> 5;
}

}  // namespace vrk
