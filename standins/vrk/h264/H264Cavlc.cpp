// H264Cavlc: see H264Cavlc.h. Code tables as in the CAVLC clauses of ITU-T H.264.
#include "H264Cavlc.h"

#include "H264SampleOps.h"

#include <cstdlib>

namespace vrk {
namespace {

struct Code {
    uint8_t len;
    uint16_t bits;
};

// coeff_token for 0<=nC<2, 2<=nC<4, 4<=nC<8 and nC == -1: [TotalCoeff][TrailingOnes].
const Code kCoeffToken[3][17][4] = {
    {   // 0 <= nC < 2
        {{1, 1}},
        {{6, 5}, {2, 1}},
        {{8, 7}, {6, 4}, {3, 1}},
        {{9, 7}, {8, 6}, {7, 5}, {5, 3}},
        {{10, 7}, {9, 6}, {8, 5}, {6, 3}},
        {{11, 7}, {10, 6}, {9, 5}, {7, 4}},
        {{13, 15}, {11, 6}, {10, 5}, {8, 4}},
        {{13, 11}, {13, 14}, {11, 5}, {9, 4}},
        {{13, 8}, {13, 10}, {13, 13}, {10, 4}},
        {{14, 15}, {14, 14}, {13, 9}, {11, 4}},
        {{14, 11}, {14, 10}, {14, 13}, {13, 12}},
        {{15, 15}, {15, 14}, {14, 9}, {14, 12}},
        {{15, 11}, {15, 10}, {15, 13}, {14, 8}},
        {{16, 15}, {15, 1}, {15, 9}, {15, 12}},
        {{16, 11}, {16, 14}, {16, 13}, {15, 8}},
        {{16, 7}, {16, 10}, {16, 9}, {16, 12}},
        {{16, 4}, {16, 6}, {16, 5}, {16, 8}},
    },
    {   // 2 <= nC < 4
        {{2, 3}},
        {{6, 11}, {2, 2}},
        {{6, 7}, {5, 7}, {3, 3}},
        {{7, 7}, {6, 10}, {6, 9}, {4, 5}},
        {{8, 7}, {6, 6}, {6, 5}, {4, 4}},
        {{8, 4}, {7, 6}, {7, 5}, {5, 6}},
        {{9, 7}, {8, 6}, {8, 5}, {6, 8}},
        {{11, 15}, {9, 6}, {9, 5}, {6, 4}},
        {{11, 11}, {11, 14}, {11, 13}, {7, 4}},
        {{12, 15}, {11, 10}, {11, 9}, {9, 4}},
        {{12, 11}, {12, 14}, {12, 13}, {11, 12}},
        {{12, 8}, {12, 10}, {12, 9}, {11, 8}},
        {{13, 15}, {13, 14}, {13, 13}, {12, 12}},
        {{13, 11}, {13, 10}, {13, 9}, {13, 12}},
        {{13, 7}, {14, 11}, {13, 6}, {13, 8}},
        {{14, 9}, {14, 8}, {14, 10}, {13, 1}},
        {{14, 7}, {14, 6}, {14, 5}, {14, 4}},
    },
    {   // 4 <= nC < 8
        {{4, 15}},
        {{6, 15}, {4, 14}},
        {{6, 11}, {5, 15}, {4, 13}},
        {{6, 8}, {5, 12}, {5, 14}, {4, 12}},
        {{7, 15}, {5, 10}, {5, 11}, {4, 11}},
        {{7, 11}, {5, 8}, {5, 9}, {4, 10}},
        {{7, 9}, {6, 14}, {6, 13}, {4, 9}},
        {{7, 8}, {6, 10}, {6, 9}, {4, 8}},
        {{8, 15}, {7, 14}, {7, 13}, {5, 13}},
        {{8, 11}, {8, 14}, {7, 10}, {6, 12}},
        {{9, 15}, {8, 10}, {8, 13}, {7, 12}},
        {{9, 11}, {9, 14}, {8, 9}, {8, 12}},
        {{9, 8}, {9, 10}, {9, 13}, {8, 8}},
        {{10, 13}, {9, 7}, {9, 9}, {9, 12}},
        {{10, 9}, {10, 12}, {10, 11}, {10, 10}},
        {{10, 5}, {10, 8}, {10, 7}, {10, 6}},
        {{10, 1}, {10, 4}, {10, 3}, {10, 2}},
    },
};

// coeff_token for chroma DC of 4:2:0 (nC == -1).
const Code kCoeffTokenChromaDc[5][4] = {
    {{2, 1}},
    {{6, 7}, {1, 1}},
    {{6, 4}, {6, 6}, {3, 1}},
    {{6, 3}, {7, 3}, {7, 2}, {6, 5}},
    {{6, 2}, {8, 3}, {8, 2}, {7, 0}},
};

// total_zeros for 4x4 and 15-coefficient blocks: [TotalCoeff - 1][total_zeros].
const Code kTotalZeros[15][16] = {
    {{1, 1}, {3, 3}, {3, 2}, {4, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 3}, {6, 2}, {7, 3}, {7, 2}, {8, 3}, {8, 2}, {9, 3}, {9, 2}, {9, 1}},
    {{3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {4, 5}, {4, 4}, {4, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 3}, {6, 2}, {6, 1}, {6, 0}},
    {{4, 5}, {3, 7}, {3, 6}, {3, 5}, {4, 4}, {4, 3}, {3, 4}, {3, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 1}, {5, 1}, {6, 0}},
    {{5, 3}, {3, 7}, {4, 5}, {4, 4}, {3, 6}, {3, 5}, {3, 4}, {4, 3}, {3, 3}, {4, 2}, {5, 2}, {5, 1}, {5, 0}},
    {{4, 5}, {4, 4}, {4, 3}, {3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {4, 2}, {5, 1}, {4, 1}, {5, 0}},
    {{6, 1}, {5, 1}, {3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {3, 2}, {4, 1}, {3, 1}, {6, 0}},
    {{6, 1}, {5, 1}, {3, 5}, {3, 4}, {3, 3}, {2, 3}, {3, 2}, {4, 1}, {3, 1}, {6, 0}},
    {{6, 1}, {4, 1}, {5, 1}, {3, 3}, {2, 3}, {2, 2}, {3, 2}, {3, 1}, {6, 0}},
    {{6, 1}, {6, 0}, {4, 1}, {2, 3}, {2, 2}, {3, 1}, {2, 1}, {5, 1}},
    {{5, 1}, {5, 0}, {3, 1}, {2, 3}, {2, 2}, {2, 1}, {4, 1}},
    {{4, 0}, {4, 1}, {3, 1}, {3, 2}, {1, 1}, {3, 3}},
    {{4, 0}, {4, 1}, {2, 1}, {1, 1}, {3, 1}},
    {{3, 0}, {3, 1}, {1, 1}, {2, 1}},
    {{2, 0}, {2, 1}, {1, 1}},
    {{1, 0}, {1, 1}},
};

// total_zeros for chroma DC of 4:2:0: [TotalCoeff - 1][total_zeros].
const Code kTotalZerosChromaDc[3][4] = {
    {{1, 1}, {2, 1}, {3, 1}, {3, 0}},
    {{1, 1}, {2, 1}, {2, 0}},
    {{1, 1}, {1, 0}},
};

// run_before: [min(zerosLeft, 7) - 1][run_before].
const Code kRunBefore[7][15] = {
    {{1, 1}, {1, 0}},
    {{1, 1}, {2, 1}, {2, 0}},
    {{2, 3}, {2, 2}, {2, 1}, {2, 0}},
    {{2, 3}, {2, 2}, {2, 1}, {3, 1}, {3, 0}},
    {{2, 3}, {2, 2}, {3, 3}, {3, 2}, {3, 1}, {3, 0}},
    {{2, 3}, {3, 0}, {3, 1}, {3, 3}, {3, 2}, {3, 5}, {3, 4}},
    {{3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {3, 2}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}},
};

// codeNum -> coded_block_pattern of inter macroblocks, 4:2:0.
const uint8_t kInterCbpOfCodeNum[48] = {
    0, 16, 1, 2, 4, 8, 32, 3, 5, 10, 12, 15, 47, 7, 11, 13,
    14, 6, 9, 31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
    17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41,
};

// codeNum -> coded_block_pattern of Intra_4x4 macroblocks, 4:2:0.
const uint8_t kIntraCbpOfCodeNum[48] = {
    47, 31, 15, 0, 23, 27, 29, 30, 7, 11, 13, 14, 39, 43, 45, 46,
    16, 3, 5, 10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1, 2, 4,
    8, 17, 18, 20, 24, 6, 9, 22, 25, 32, 33, 34, 36, 40, 38, 41,
};

struct CbpCodeNums {
    uint8_t inter[48];
    uint8_t intra[48];
    CbpCodeNums() {
        for (int i = 0; i < 48; ++i) {
            inter[kInterCbpOfCodeNum[i]] = static_cast<uint8_t>(i);
            intra[kIntraCbpOfCodeNum[i]] = static_cast<uint8_t>(i);
        }
    }
};
const CbpCodeNums kCbpCodeNums;

inline void PutCode(H264BitWriter& bw, const Code& c) { bw.Put(c.bits, c.len); }

// Collects the codes of one residual block in a 64-bit register and hands them to the bit writer
// in pieces of up to 32 bits, instead of one call per code.
class BlockBits {
public:
    explicit BlockBits(H264BitWriter& bw) : bw_(bw) {}
    ~BlockBits() {
        if (count_ > 32) Flush32();
        if (count_ > 0) bw_.Put(static_cast<uint32_t>(acc_), count_);
    }
    BlockBits(const BlockBits&) = delete;
    BlockBits& operator=(const BlockBits&) = delete;
    void Put(uint32_t value, int bits) {   // 0 <= bits <= 32
        if (bits <= 0) return;
        if (count_ + bits > 64) Flush32();
        acc_ = (acc_ << bits) | (value & (bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u)));
        count_ += bits;
    }
    void PutCode(const Code& c) { Put(c.bits, c.len); }

private:
    void Flush32() {   // the oldest 32 bits
        count_ -= 32;
        bw_.Put(static_cast<uint32_t>(acc_ >> count_), 32);
        acc_ &= count_ == 0 ? 0 : (~0ull >> (64 - count_));
    }
    H264BitWriter& bw_;
    uint64_t acc_ = 0;
    int count_ = 0;
};

// One coefficient level (level_prefix and level_suffix); updates suffixLength as the decoder does.
void WriteLevel(BlockBits& bw, int level, bool lowerByOne, int& suffixLength) {
    int levelCode = level > 0 ? 2 * level - 2 : -2 * level - 1;
    if (lowerByOne) levelCode -= 2;
    // level_prefix (zeros, then a one) and level_suffix as one code of at most 16 + 12 bits.
    auto put = [&](int prefix, uint32_t suffix, int suffixBits) {
        bw.Put((1u << suffixBits) | suffix, prefix + 1 + suffixBits);
    };
    if (suffixLength == 0) {
        if (levelCode < 14) put(levelCode, 0, 0);
        else if (levelCode < 30) put(14, static_cast<uint32_t>(levelCode - 14), 4);
        else put(15, static_cast<uint32_t>(levelCode - 30), 12);
    } else {
        if (levelCode < (15 << suffixLength))
            put(levelCode >> suffixLength, static_cast<uint32_t>(levelCode & ((1 << suffixLength) - 1)), suffixLength);
        else
            put(15, static_cast<uint32_t>(levelCode - (15 << suffixLength)), 12);
    }
    if (suffixLength == 0) suffixLength = 1;
    if (std::abs(level) > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
}

}  // namespace

int H264InterCbpCodeNum(int cbp) { return (cbp >= 0 && cbp < 48) ? kCbpCodeNums.inter[cbp] : 0; }

int H264Intra4x4CbpCodeNum(int cbp) { return (cbp >= 0 && cbp < 48) ? kCbpCodeNums.intra[cbp] : 0; }

int H264WriteResidualBlock(H264BitWriter& bw, const int16_t* levels, int count, int nC) {
    // Bit i of nonZero: levels[i] is not zero.
    unsigned nonZero = 0;
#ifdef VRK_H264_SSE2
    const __m128i zero = _mm_setzero_si128();
    auto nonZero8 = [&](__m128i v) {
        const __m128i z = _mm_cmpeq_epi16(v, zero);
        return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(z, z))) & 0xFFu;
    };
    if (count >= 15) {   // levels 0-7 and count-8 .. count-1
        nonZero = nonZero8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels))) |
                  nonZero8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + count - 8))) << (count - 8);
    } else {
        nonZero = nonZero8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(levels))) & ((1u << count) - 1);
    }
#else
    for (int i = 0; i < count; ++i) nonZero |= (levels[i] != 0 ? 1u : 0u) << i;
#endif
    if (nonZero == 0) {   // no coefficient: the coeff_token of TotalCoeff 0 is all there is
        if (nC == -1) PutCode(bw, kCoeffTokenChromaDc[0][0]);
        else if (nC >= 8) bw.Put(3u, 6);
        else PutCode(bw, kCoeffToken[nC < 2 ? 0 : (nC < 4 ? 1 : 2)][0][0]);
        return 0;
    }
    const int last = 31 - __builtin_clz(nonZero);

    // Non-zero levels from the highest frequency down, with the zero run below each one.
    int value[16];
    int run[16];
    int total = 0;
    for (unsigned rest = nonZero; rest != 0; ++total) {
        const int i = 31 - __builtin_clz(rest);
        rest &= ~(1u << i);
        value[total] = levels[i];
        run[total] = i - 1 - (rest != 0 ? 31 - __builtin_clz(rest) : -1);
    }
    int trailingOnes = 0;
    while (trailingOnes < total && trailingOnes < 3 && (value[trailingOnes] == 1 || value[trailingOnes] == -1))
        ++trailingOnes;

    BlockBits bits(bw);
    if (nC == -1) {
        bits.PutCode(kCoeffTokenChromaDc[total][trailingOnes]);
    } else if (nC >= 8) {
        bits.Put(static_cast<uint32_t>(((total - 1) << 2) | trailingOnes), 6);
    } else {
        bits.PutCode(kCoeffToken[nC < 2 ? 0 : (nC < 4 ? 1 : 2)][total][trailingOnes]);
    }

    uint32_t signs = 0;   // trailing_ones_sign_flag of each, as one code
    for (int i = 0; i < trailingOnes; ++i) signs = signs << 1 | (value[i] < 0 ? 1u : 0u);
    bits.Put(signs, trailingOnes);
    int suffixLength = (total > 10 && trailingOnes < 3) ? 1 : 0;
    for (int i = trailingOnes; i < total; ++i)
        WriteLevel(bits, value[i], i == trailingOnes && trailingOnes < 3, suffixLength);

    int totalZeros = last + 1 - total;
    if (total < count) {
        if (count == 4)
            bits.PutCode(kTotalZerosChromaDc[total - 1][totalZeros]);
        else
            bits.PutCode(kTotalZeros[total - 1][totalZeros]);
    }
    int zerosLeft = totalZeros;
    for (int i = 0; i < total - 1 && zerosLeft > 0; ++i) {
        bits.PutCode(kRunBefore[(zerosLeft < 7 ? zerosLeft : 7) - 1][run[i]]);
        zerosLeft -= run[i];
    }
    return total;
}

}  // namespace vrk
