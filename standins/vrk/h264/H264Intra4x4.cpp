// H264Intra4x4: see H264Intra4x4.h.
//
// Edge row e[0..12]: e[3 - y] = p[-1, y] (y = 0..3), e[4] = p[-1, -1], e[5 + x] = p[x, -1]
// (x = 0..7). value[] holds e at 0..12, the two-tap means (e[k] + e[k+1] + 1) >> 1 at 16 + k
// (k = 0..11; entries up to 15 are computed and unused), the three-tap filter
// (e[k-1] + 2 e[k] + e[k+1] + 2) >> 2 at 32 + k (k = 0..12, with e[-1] = e[0] and e[13] = e[12],
// which gives the (a + 3 b + 2) >> 2 corner cases of the diagonal-down-left and horizontal-up
// modes), and the DC prediction at 47. The tables are compile-time constants, so each mode's
// rows compile to loads at fixed offsets.
#include "H264Intra4x4.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "H264SampleOps.h"

namespace vrk {
namespace {

constexpr int kRaw = 0, kTwoTap = 16, kThreeTap = 32, kDc = 47;

enum RowKind : uint8_t { kRowWord, kRowBroadcast, kRowGather };

struct ModeTables {
    uint8_t index[9][16] = {};
    uint8_t rowKind[9][4] = {};   // how row y of a mode is read from the edge values
    constexpr ModeTables() {
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int i = 4 * y + x;
                index[0][i] = static_cast<uint8_t>(kRaw + 5 + x);                                   // vertical
                index[1][i] = static_cast<uint8_t>(kRaw + 3 - y);                                   // horizontal
                index[2][i] = kDc;                                                                  // DC
                index[3][i] = static_cast<uint8_t>(x == 3 && y == 3 ? kThreeTap + 12 : kThreeTap + 6 + x + y);   // diagonal down left
                index[4][i] = static_cast<uint8_t>(kThreeTap + 4 + x - y);                          // diagonal down right
                int zvr = 2 * x - y;                                                                // vertical right
                index[5][i] = static_cast<uint8_t>(zvr >= 0 ? ((zvr & 1) == 0 ? kTwoTap + 4 + x - (y >> 1) : kThreeTap + 4 + x - (y >> 1))
                                                            : (zvr == -1 ? kThreeTap + 4 : kThreeTap + 5 - y));
                int zhd = 2 * y - x;                                                                // horizontal down
                index[6][i] = static_cast<uint8_t>(zhd >= 0 ? ((zhd & 1) == 0 ? kTwoTap + 3 - y + (x >> 1) : kThreeTap + 4 - y + (x >> 1))
                                                            : (zhd == -1 ? kThreeTap + 4 : kThreeTap + 3 + x));
                index[7][i] = static_cast<uint8_t>((y & 1) == 0 ? kTwoTap + 5 + x + (y >> 1) : kThreeTap + 6 + x + (y >> 1));   // vertical left
                int zhu = x + 2 * y;                                                                // horizontal up
                index[8][i] = static_cast<uint8_t>(zhu > 5 ? kRaw + 0
                                                           : (zhu == 5 ? kThreeTap + 0
                                                                       : ((zhu & 1) == 0 ? kTwoTap + 2 - y - (x >> 1) : kThreeTap + 2 - y - (x >> 1))));
            }
        for (int mode = 0; mode < 9; ++mode)
            for (int y = 0; y < 4; ++y) {
                const uint8_t* r = &index[mode][4 * y];
                const bool same = r[1] == r[0] && r[2] == r[0] && r[3] == r[0];
                const bool consecutive = r[1] == r[0] + 1 && r[2] == r[0] + 2 && r[3] == r[0] + 3;
                rowKind[mode][y] = same ? kRowBroadcast : (consecutive ? kRowWord : kRowGather);
            }
    }
};
constexpr ModeTables kModes;

}  // namespace

void H264LoadIntra4x4Edges(const uint8_t* rec, ptrdiff_t pitch, bool hasTop, bool hasLeft, bool hasTopRight,
                           H264Intra4x4Edges& edges) {
    uint8_t* v = edges.value;
    edges.hasTop = hasTop;
    edges.hasLeft = hasLeft;
    const uint8_t* top = rec - pitch;
#ifdef VRK_H264_SSSE3
    // The eight samples above (the last four repeating top[3] without a top-right block) in the
    // high half of a register, the left column bottom to top and the corner in the low half;
    // one shuffle puts them in edge order and repeats e[12] into e[13].
    uint64_t above = 0;
    uint32_t left = 0, corner = 0;
    if (hasTop) {
        uint32_t first4;
        std::memcpy(&first4, top, 4);
        uint32_t last4 = top[3] * 0x01010101u;
        if (hasTopRight) std::memcpy(&last4, top + 4, 4);
        above = first4 | static_cast<uint64_t>(last4) << 32;
    }
    if (hasLeft)
        left = rec[3 * pitch - 1] | rec[2 * pitch - 1] << 8 | rec[pitch - 1] << 16 | static_cast<uint32_t>(rec[-1]) << 24;
    if (hasTop && hasLeft) corner = top[-1];
    const __m128i packed = _mm_set_epi64x(static_cast<int64_t>(above), static_cast<int64_t>(left | static_cast<uint64_t>(corner) << 32));
    const __m128i raw = _mm_shuffle_epi8(packed, _mm_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15, 15));
    // The four samples on the left into the low half, the first four above into the high half: one
    // SAD against zero sums both.
    const __m128i sums = _mm_sad_epu8(
        _mm_shuffle_epi8(raw, _mm_setr_epi8(0, 1, 2, 3, -1, -1, -1, -1, 5, 6, 7, 8, -1, -1, -1, -1)), _mm_setzero_si128());
    const int sumLeft = _mm_cvtsi128_si32(sums), sumTop = _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
#else
    alignas(16) uint8_t e[16] = {0};
    if (hasTop) {
        for (int x = 0; x < 4; ++x) e[5 + x] = top[x];
        for (int x = 4; x < 8; ++x) e[5 + x] = hasTopRight ? top[x] : top[3];
    }
    if (hasLeft)
        for (int y = 0; y < 4; ++y) e[3 - y] = rec[y * pitch - 1];
    if (hasTop && hasLeft) e[4] = top[-1];
    e[13] = e[12];   // the three-tap filter's right end repeats the last sample
    const int sumTop = e[5] + e[6] + e[7] + e[8], sumLeft = e[0] + e[1] + e[2] + e[3];
#endif
#ifdef VRK_H264_SSE2
#ifndef VRK_H264_SSSE3
    const __m128i raw = _mm_load_si128(reinterpret_cast<const __m128i*>(e));
#endif
    const __m128i next = _mm_srli_si128(raw, 1);
    // e[-1] = e[0]: shift up by one and put e[0] back into byte 0.
    const __m128i prev = _mm_or_si128(_mm_slli_si128(raw, 1), _mm_and_si128(raw, _mm_cvtsi32_si128(0xFF)));
    // (a + 2b + c + 2) >> 2 = avg(b, (a + c) >> 1), and (a + c) >> 1 = avg(a, c) - ((a ^ c) & 1).
    const __m128i half = _mm_sub_epi8(_mm_avg_epu8(prev, next), _mm_and_si128(_mm_xor_si128(prev, next), _mm_set1_epi8(1)));
    _mm_store_si128(reinterpret_cast<__m128i*>(v + kRaw), raw);
    _mm_store_si128(reinterpret_cast<__m128i*>(v + kTwoTap), _mm_avg_epu8(raw, next));
    _mm_store_si128(reinterpret_cast<__m128i*>(v + kThreeTap), _mm_avg_epu8(raw, half));
#else
    for (int k = 0; k < 16; ++k) v[kRaw + k] = e[k];
    for (int k = 0; k < 12; ++k) v[kTwoTap + k] = static_cast<uint8_t>((e[k] + e[k + 1] + 1) >> 1);
    for (int k = 0; k < 13; ++k) v[kThreeTap + k] = static_cast<uint8_t>((e[k > 0 ? k - 1 : 0] + 2 * e[k] + e[k + 1] + 2) >> 2);
#endif
    int dc = 128;
    if (hasTop && hasLeft) dc = (sumTop + sumLeft + 4) >> 3;
    else if (hasLeft) dc = (sumLeft + 2) >> 2;
    else if (hasTop) dc = (sumTop + 2) >> 2;
    v[kDc] = static_cast<uint8_t>(dc);
}

bool H264Intra4x4ModeUsable(int mode, const H264Intra4x4Edges& e) {
    switch (mode) {
    case 0: case 3: case 7: return e.hasTop;                // vertical, diagonal down left, vertical left
    case 1: case 8: return e.hasLeft;                       // horizontal, horizontal up
    case 4: case 5: case 6: return e.hasTop && e.hasLeft;   // diagonal down right, vertical right, horizontal down
    default: return true;                                   // DC
    }
}

namespace {

template <int Mode, int Y>
inline uint32_t ModeRow(const uint8_t* v) {
    constexpr int kind = kModes.rowKind[Mode][Y];
    constexpr int i0 = kModes.index[Mode][4 * Y], i1 = kModes.index[Mode][4 * Y + 1];
    constexpr int i2 = kModes.index[Mode][4 * Y + 2], i3 = kModes.index[Mode][4 * Y + 3];
    if constexpr (kind == kRowWord) {
        uint32_t word;
        std::memcpy(&word, v + i0, 4);   // byte x of the word is sample x (little-endian)
        return word;
    } else if constexpr (kind == kRowBroadcast) {
        return v[i0] * 0x01010101u;
    } else {
        return v[i0] | (v[i1] << 8) | (v[i2] << 16) | (static_cast<uint32_t>(v[i3]) << 24);
    }
}

template <int Mode>
inline void ModeRows(const uint8_t* v, uint32_t* rows) {
    rows[0] = ModeRow<Mode, 0>(v);
    rows[1] = ModeRow<Mode, 1>(v);
    rows[2] = ModeRow<Mode, 2>(v);
    rows[3] = ModeRow<Mode, 3>(v);
}

#ifndef VRK_H264_SSSE3
template <int Mode>
inline void ModeSad(const H264Intra4x4Edges& edges, const uint8_t* src, ptrdiff_t pitch, int* sads) {
    if (!H264Intra4x4ModeUsable(Mode, edges)) return;
    uint32_t rows[4];
    ModeRows<Mode>(edges.value, rows);
    sads[Mode] = H264Sad4x4Rows(src, pitch, rows);
}
#endif

#ifdef VRK_H264_SSSE3
// Every mode's 16 samples as one shuffle of each of the three 16-byte parts of the edge values
// (raw, two-tap, three-tap with the DC value in its last byte); a lane a part does not supply
// has the high bit set, which pshufb turns into zero, so the three shuffles OR together.
struct ShuffleTables {
    alignas(16) uint8_t mask[9][3][16] = {};
    constexpr ShuffleTables() {
        for (int mode = 0; mode < 9; ++mode)
            for (int i = 0; i < 16; ++i) {
                const int index = kModes.index[mode][i];
                for (int part = 0; part < 3; ++part)
                    mask[mode][part][i] = static_cast<uint8_t>(index / 16 == part ? index % 16 : 0x80);
            }
    }
};
constexpr ShuffleTables kShuffles;

// Whether a mode takes any sample from a part; parts it does not use need no shuffle.
constexpr bool UsesPart(int mode, int part) {
    for (int i = 0; i < 16; ++i)
        if (kShuffles.mask[mode][part][i] != 0x80) return true;
    return false;
}

template <int Mode>
inline __m128i ModePrediction(const __m128i* parts) {
    __m128i out = _mm_setzero_si128();
    const __m128i* m = reinterpret_cast<const __m128i*>(kShuffles.mask[Mode]);
    if constexpr (UsesPart(Mode, 0)) out = _mm_shuffle_epi8(parts[0], _mm_load_si128(m));
    if constexpr (UsesPart(Mode, 1)) out = _mm_or_si128(out, _mm_shuffle_epi8(parts[1], _mm_load_si128(m + 1)));
    if constexpr (UsesPart(Mode, 2)) out = _mm_or_si128(out, _mm_shuffle_epi8(parts[2], _mm_load_si128(m + 2)));
    return out;
}

inline __m128i ModePrediction(const __m128i* parts, int mode) {
    switch (mode) {
    case 0: return ModePrediction<0>(parts);
    case 1: return ModePrediction<1>(parts);
    case 2: return ModePrediction<2>(parts);
    case 3: return ModePrediction<3>(parts);
    case 4: return ModePrediction<4>(parts);
    case 5: return ModePrediction<5>(parts);
    case 6: return ModePrediction<6>(parts);
    case 7: return ModePrediction<7>(parts);
    default: return ModePrediction<8>(parts);
    }
}

inline void LoadParts(const H264Intra4x4Edges& edges, __m128i* parts) {
    for (int part = 0; part < 3; ++part) parts[part] = _mm_load_si128(reinterpret_cast<const __m128i*>(edges.value + 16 * part));
}
#endif

}  // namespace

void H264PredictIntra4x4Rows(const H264Intra4x4Edges& edges, int mode, uint32_t* rows) {
#ifdef VRK_H264_SSSE3
    __m128i parts[3];
    LoadParts(edges, parts);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows), ModePrediction(parts, mode));
#else
    switch (mode) {
    case 0: ModeRows<0>(edges.value, rows); break;
    case 1: ModeRows<1>(edges.value, rows); break;
    case 2: ModeRows<2>(edges.value, rows); break;
    case 3: ModeRows<3>(edges.value, rows); break;
    case 4: ModeRows<4>(edges.value, rows); break;
    case 5: ModeRows<5>(edges.value, rows); break;
    case 6: ModeRows<6>(edges.value, rows); break;
    case 7: ModeRows<7>(edges.value, rows); break;
    default: ModeRows<8>(edges.value, rows); break;
    }
#endif
}

H264Intra4x4Choice H264BestIntra4x4Mode(const H264Intra4x4Edges& edges, const uint8_t* src, ptrdiff_t pitch,
                                        int predictedMode, int lambda) {
    // Usable modes: DC always, vertical / diagonal down left / vertical left with the row above,
    // horizontal / horizontal up with the left column, the other three with both.
    const unsigned usable = 1u << 2 | (edges.hasTop ? 0x89u : 0u) | (edges.hasLeft ? 0x102u : 0u) |
                            (edges.hasTop && edges.hasLeft ? 0x70u : 0u);
    auto bits = [&](int mode) { return lambda * (mode == predictedMode ? 1 : 4); };
    // The choice is the minimum of cost x 16 + mode over the usable modes.
    int best;
#ifdef VRK_H264_SSSE3
    __m128i parts[3];
    LoadParts(edges, parts);
    const __m128i source = detail::Rows4x4(src, pitch);
    // Any other mode costs at least 4 lambda: a predicted mode (always usable) with a SAD below
    // 3 lambda wins outright, and most blocks of smooth content end here.
    H264Intra4x4Choice choice;
    const __m128i predictedRows = ModePrediction(parts, predictedMode);
    const int predictedSad = detail::Total(_mm_sad_epu8(source, predictedRows));
    if (predictedSad < 3 * lambda) {
        choice.mode = predictedMode;
        choice.cost = predictedSad + lambda;
        choice.sad = predictedSad;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(choice.rows), predictedRows);
        return choice;
    }
    const __m128i s[9] = {
        _mm_sad_epu8(source, ModePrediction<0>(parts)), _mm_sad_epu8(source, ModePrediction<1>(parts)),
        _mm_sad_epu8(source, ModePrediction<2>(parts)), _mm_sad_epu8(source, ModePrediction<3>(parts)),
        _mm_sad_epu8(source, ModePrediction<4>(parts)), _mm_sad_epu8(source, ModePrediction<5>(parts)),
        _mm_sad_epu8(source, ModePrediction<6>(parts)), _mm_sad_epu8(source, ModePrediction<7>(parts)),
        _mm_sad_epu8(source, ModePrediction<8>(parts))};
    auto pair = [&](int mode) {   // the SADs of mode and mode + 1 in the low words of the two halves
        return _mm_add_epi64(_mm_unpacklo_epi64(s[mode], s[mode + 1]), _mm_unpackhi_epi64(s[mode], s[mode + 1]));
    };
    auto four = [&](int mode) {   // the SADs of modes mode .. mode + 3 as four lanes
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(pair(mode)), _mm_castsi128_ps(pair(mode + 2)), _MM_SHUFFLE(2, 0, 2, 0)));
    };
    const __m128i predicted = _mm_set1_epi32(predictedMode), usableBits = _mm_set1_epi32(static_cast<int>(usable));
    const __m128i otherBits = _mm_set1_epi32(4 * lambda), saved = _mm_set1_epi32(3 * lambda), none = _mm_set1_epi32(INT_MAX);
    auto keys = [&](__m128i sads, int firstMode) {
        const __m128i mode = _mm_add_epi32(_mm_set1_epi32(firstMode), _mm_setr_epi32(0, 1, 2, 3));
        const __m128i cost = _mm_sub_epi32(_mm_add_epi32(sads, otherBits), _mm_and_si128(_mm_cmpeq_epi32(mode, predicted), saved));
        const __m128i key = _mm_or_si128(_mm_slli_epi32(cost, 4), mode);
        const __m128i bit = _mm_setr_epi32(1, 2, 4, 8);
        const __m128i shifted = firstMode == 0 ? bit : (firstMode == 4 ? _mm_slli_epi32(bit, 4) : _mm_slli_epi32(bit, 8));
        const __m128i ok = _mm_cmpeq_epi32(_mm_and_si128(usableBits, shifted), shifted);
        return _mm_or_si128(_mm_and_si128(ok, key), _mm_andnot_si128(ok, none));
    };
    auto min32 = [](__m128i a, __m128i b) {
        const __m128i greater = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
    };
    __m128i m = min32(min32(keys(four(0), 0), keys(four(4), 4)), keys(_mm_cvtsi32_si128(detail::Total(s[8])), 8));
    m = min32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = min32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    best = _mm_cvtsi128_si32(m);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(choice.rows), ModePrediction(parts, best & 15));
#else
    H264Intra4x4Choice choice;
    int sads[9];
    for (int mode = 0; mode < 9; ++mode) sads[mode] = -1;
    ModeSad<0>(edges, src, pitch, sads);
    ModeSad<1>(edges, src, pitch, sads);
    ModeSad<2>(edges, src, pitch, sads);
    ModeSad<3>(edges, src, pitch, sads);
    ModeSad<4>(edges, src, pitch, sads);
    ModeSad<5>(edges, src, pitch, sads);
    ModeSad<6>(edges, src, pitch, sads);
    ModeSad<7>(edges, src, pitch, sads);
    ModeSad<8>(edges, src, pitch, sads);
    best = INT_MAX;
    for (int mode = 0; mode < 9; ++mode)
        if (usable & (1u << mode)) best = std::min(best, ((sads[mode] + bits(mode)) << 4) | mode);
    H264PredictIntra4x4Rows(edges, best & 15, choice.rows);
#endif
    choice.mode = best & 15;
    choice.cost = best >> 4;
    choice.sad = choice.cost - bits(choice.mode);
    return choice;
}

}  // namespace vrk
