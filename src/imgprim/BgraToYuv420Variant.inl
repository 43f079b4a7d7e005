// BGRA to planar 4:2:0 (BT.709, studio range): the body of one code variant.
//
// Included by ImgBgraToYuv420Bt709_<variant>.cpp after IMG_VARIANT_LEVEL and IMG_VARIANT_SUFFIX
// (see ImgVariantName.h). Rows are converted in pairs. Within a pair, columns below
// N = 16 * floor(w / 16) (+ 4 when w mod 8 >= 4) use the 16-bit lane ("narrow") arithmetic, sixteen
// columns per step (two blocks of eight) and then one four-column block; the remaining even columns
// use the 32-bit ("wide") arithmetic one column pair at a time. The last column of an odd width and
// the last row of an odd height are neither read nor written. Every load and store is
// unaligned-safe and stays inside the covered pixels and samples. Runs on the caller's thread,
// touches only its buffers.
//
// The narrow arithmetic is one 16 x 16-bit high multiplication per term; everything else is data
// movement, so the step is laid out to move as little as possible: each row of sixteen pixels is
// split once into byte planes ([B0-7 | G0-7], [B8-15 | G8-15], [R0-15]; SSE2 keeps R0-7 and R8-15
// apart), luma takes its (sample << 8) inputs from those planes by one byte unpack against zero
// each, and chroma takes its 2x2 sums from the same data (SSSE3 and later: pairwise byte sums
// times 32 of both rows; SSE2: averages of the luma inputs). All additions are plain wrapping
// ones: every partial sum stays below 32768, so saturating additions would give the same results
// and only cost more (they issue on fewer execution ports).
//
// The AVX2 and AVX-512BW variants run the same step on 256- and 512-bit registers: each 128-bit
// lane does exactly what the 128-bit step does, on the lane's own four-pixel groups of full-width
// loads (so lane k of a step of L lanes sees the groups k, L + k, 2L + k and 3L + k), and one
// permutation per output restores the column order. The steps go from the widest register down to
// 128 bits, so the sixteen-column, four-column and wide tails stay exactly those of the 128-bit
// variants. All step helpers are inline, so no vector value is passed through memory; the AVX2 step
// has more constants than registers and spills some, and the build has every such move assembled
// in its unaligned form, since the Windows x64 ABI aligns the stack to 16 bytes only
// (src/imgprim/CMakeLists.txt). The AVX-512VBMI variant replaces the 512-bit step by one of its own
// (BgraToYuv420Vbmi.inl) and then runs the AVX-512BW variant's narrower steps and tails.

#include "imgprim/ImgVariantName.h"
#include "imgprim/ImgVariants.h"

#include <cstring>
#include <emmintrin.h>
#if IMG_VARIANT_LEVEL >= 2
#include <tmmintrin.h>
#endif
#if IMG_VARIANT_LEVEL >= 3
#include <smmintrin.h>
#endif
#if IMG_VARIANT_LEVEL >= 5
#include <immintrin.h>
#endif

#if defined(__GNUC__)
// The vector types lose their may_alias attribute as template arguments; no value here is reached
// through a pointer of those types other than by the load and store intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif

namespace {

// --- One set of vector operations per register width ------------------------------------------
// The step below is written once over the register type V; each operation maps to the instruction
// of that width (all of them act within 128-bit lanes). Widths exist only where the variant's
// instruction set has them.
#if IMG_VARIANT_LEVEL >= 5
#define IMG_VEC_256(decl) decl
#else
#define IMG_VEC_256(decl)
#endif
#if IMG_VARIANT_LEVEL >= 6
#define IMG_VEC_512(decl) decl
#else
#define IMG_VEC_512(decl)
#endif
#define IMG_VEC_OP2_AT(V, prefix, name, op)                                                         \
    inline V name(V a, V b) { return prefix##_##op(a, b); }
#define IMG_VEC_OP2(name, op)                                                                      \
    IMG_VEC_OP2_AT(__m128i, _mm, name, op)                                                         \
    IMG_VEC_256(IMG_VEC_OP2_AT(__m256i, _mm256, name, op))                                         \
    IMG_VEC_512(IMG_VEC_OP2_AT(__m512i, _mm512, name, op))

IMG_VEC_OP2(Add8, add_epi8)
IMG_VEC_OP2(Add16, add_epi16)
IMG_VEC_OP2(Sub16, sub_epi16)
IMG_VEC_OP2(MulHiU16, mulhi_epu16)
IMG_VEC_OP2(PackUs16, packus_epi16)
IMG_VEC_OP2(UnpackLo8, unpacklo_epi8)
IMG_VEC_OP2(UnpackHi8, unpackhi_epi8)
IMG_VEC_OP2(UnpackLo32, unpacklo_epi32)
IMG_VEC_OP2(UnpackHi32, unpackhi_epi32)
IMG_VEC_OP2(UnpackLo64, unpacklo_epi64)
IMG_VEC_OP2(UnpackHi64, unpackhi_epi64)
#if IMG_VARIANT_LEVEL >= 2
IMG_VEC_OP2(Shuffle8, shuffle_epi8)
IMG_VEC_OP2(MaddUbs16, maddubs_epi16)
IMG_VEC_OP2(MulHrs16, mulhrs_epi16)
#else
IMG_VEC_OP2(Avg16, avg_epu16)
IMG_VEC_OP2(Madd16, madd_epi16)
IMG_VEC_OP2(PackS32, packs_epi32)
#endif
#undef IMG_VEC_OP2
#undef IMG_VEC_OP2_AT

inline __m128i Srli16By7(__m128i a) { return _mm_srli_epi16(a, 7); }
IMG_VEC_256(inline __m256i Srli16By7(__m256i a) { return _mm256_srli_epi16(a, 7); })
IMG_VEC_512(inline __m512i Srli16By7(__m512i a) { return _mm512_srli_epi16(a, 7); })

template <class V> V Splat8(char c);
template <class V> V Splat16(short c);
template <class V> V Zero();
template <class V> V Load(const uint8_t* p);
// The same sixteen bytes in every 128-bit lane.
template <class V> V PerLane(__m128i lane);

template <> inline __m128i Splat8<__m128i>(char c) { return _mm_set1_epi8(c); }
template <> inline __m128i Splat16<__m128i>(short c) { return _mm_set1_epi16(c); }
template <> inline __m128i Zero<__m128i>() { return _mm_setzero_si128(); }
template <> inline __m128i Load<__m128i>(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
template <> inline __m128i PerLane<__m128i>(__m128i lane) { return lane; }
#if IMG_VARIANT_LEVEL >= 5
template <> inline __m256i Splat8<__m256i>(char c) { return _mm256_set1_epi8(c); }
template <> inline __m256i Splat16<__m256i>(short c) { return _mm256_set1_epi16(c); }
template <> inline __m256i Zero<__m256i>() { return _mm256_setzero_si256(); }
template <> inline __m256i Load<__m256i>(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
template <> inline __m256i PerLane<__m256i>(__m128i lane) { return _mm256_broadcastsi128_si256(lane); }
#endif
#if IMG_VARIANT_LEVEL >= 6
template <> inline __m512i Splat8<__m512i>(char c) { return _mm512_set1_epi8(c); }
template <> inline __m512i Splat16<__m512i>(short c) { return _mm512_set1_epi16(c); }
template <> inline __m512i Zero<__m512i>() { return _mm512_setzero_si512(); }
template <> inline __m512i Load<__m512i>(const uint8_t* p) { return _mm512_loadu_si512(p); }
template <> inline __m512i PerLane<__m512i>(__m128i lane) { return _mm512_broadcast_i32x4(lane); }
#endif

#if IMG_VARIANT_LEVEL >= 3
// The low 64 bits of each lane from a, the high 64 bits from UnpackHi32(b, c).
inline __m128i MergeUnpackHi32(__m128i a, __m128i b, __m128i c)
{
    return _mm_blend_epi16(a, _mm_unpackhi_epi32(b, c), 0xF0);
}
IMG_VEC_256(inline __m256i MergeUnpackHi32(__m256i a, __m256i b, __m256i c) {
    return _mm256_blend_epi32(a, _mm256_unpackhi_epi32(b, c), 0xCC);
})
// With a write mask the unpack merges into a by itself.
IMG_VEC_512(inline __m512i MergeUnpackHi32(__m512i a, __m512i b, __m512i c) {
    return _mm512_mask_unpackhi_epi32(a, 0xCCCC, b, c);
})
#endif

// The step's constants. They are hidden from constant propagation and left where they are built (the
// widest before the row loop, the narrower ones for the tail of each row), so that the compiler keeps
// the widest step's set in registers instead of rebuilding constants inside its loop, or spilling
// them there to make room for the tails' sets: either costs instructions on the execution ports the
// step is bound by.
template <class V>
struct Constants {
    V planar, planarRLast;                   // SplitRow byte orders (SSSE3 and later)
    V lumaR, lumaG, lumaB;                   // 5997, 20120, 2032
    V lumaRound;                             // 256 for the rounding multiplication, or 2112 (SSE2)
    V lumaOffset;                            // 16 in every byte (SSSE3 and later)
    V pairSum;                               // 32 in every byte, or 1 in every word (SSE2)
    V chromaBias, chroma28770, chroma6619, chroma22151, chroma26149, chroma2621;
    V lumaOrder, chromaOrder;                // column order of the wider steps' results
};

template <class V>
inline void Opaque(V& v)
{
#if defined(__GNUC__) && IMG_VARIANT_LEVEL >= 6
    __asm__ volatile("" : "+v"(v));
#elif defined(__GNUC__)
    __asm__ volatile("" : "+x"(v));
#else
    (void)v;
#endif
}

inline void SetOrders(Constants<__m128i>& k)
{
    k.lumaOrder = k.chromaOrder = _mm_setzero_si128(); // the 128-bit step keeps its order
}
#if IMG_VARIANT_LEVEL >= 5
inline void SetOrders(Constants<__m256i>& k)
{
    // Luma: group g of the result is 32-bit unit 4 (g mod 2) + g / 2. Chroma: after the 64-bit
    // units are put in the order Cb, Cb, Cr, Cr, the groups' 16-bit units interleaved.
    k.lumaOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    k.chromaOrder = PerLane<__m256i>(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
}
#endif
#if IMG_VARIANT_LEVEL >= 6
inline void SetOrders(Constants<__m512i>& k)
{
    // Luma: group g is 32-bit unit 4 (g mod 4) + g / 4. Chroma: word 8k + j of lane k is Cb of
    // group 4j + k (j < 4) or Cr of group 4(j - 4) + k.
    k.lumaOrder = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    k.chromaOrder = _mm512_set_epi16(31, 23, 15, 7, 30, 22, 14, 6, 29, 21, 13, 5, 28, 20, 12, 4,
                                     27, 19, 11, 3, 26, 18, 10, 2, 25, 17, 9, 1, 24, 16, 8, 0);
}
#endif

template <class V>
inline Constants<V> MakeConstants()
{
    Constants<V> k;
#if IMG_VARIANT_LEVEL >= 2
    k.planar = PerLane<V>(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    // For the second register pair (SSE4.1 and later): alpha before red, so that R8..R15 land in
    // the high half by themselves.
    k.planarRLast = PerLane<V>(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 3, 7, 11, 15, 2, 6, 10, 14));
    k.lumaRound = Splat16<V>(256);
    k.lumaOffset = Splat8<V>(16);
    k.pairSum = Splat8<V>(32);
#else
    k.planar = k.planarRLast = k.lumaOffset = Zero<V>();
    k.lumaRound = Splat16<V>(2112);
    k.pairSum = Splat16<V>(1);
#endif
    k.lumaR = Splat16<V>(5997);
    k.lumaG = Splat16<V>(20120);
    k.lumaB = Splat16<V>(2032);
    k.chromaBias = Splat16<V>(16400);
    k.chroma28770 = Splat16<V>(28770);
    k.chroma6619 = Splat16<V>(6619);
    k.chroma22151 = Splat16<V>(22151);
    k.chroma26149 = Splat16<V>(26149);
    k.chroma2621 = Splat16<V>(2621);
    SetOrders(k);
    Opaque(k.planar), Opaque(k.planarRLast), Opaque(k.lumaR), Opaque(k.lumaG), Opaque(k.lumaB);
    Opaque(k.lumaRound), Opaque(k.lumaOffset), Opaque(k.pairSum), Opaque(k.chromaBias);
    Opaque(k.chroma28770), Opaque(k.chroma6619), Opaque(k.chroma22151), Opaque(k.chroma26149);
    Opaque(k.chroma2621), Opaque(k.lumaOrder), Opaque(k.chromaOrder);
    return k;
}

// --- Stores that put the lanes' results back in column order ------------------------------------

// Luma of one row: the 128-bit step's sixteen bytes as they are; wider steps hold four-byte groups
// with lane k carrying groups k, L + k, ...; a 32-bit permutation puts group g at byte 4g.
inline void StoreLuma(uint8_t* p, __m128i v, const Constants<__m128i>&)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
#if IMG_VARIANT_LEVEL >= 5
inline void StoreLuma(uint8_t* p, __m256i v, const Constants<__m256i>& k)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permutevar8x32_epi32(v, k.lumaOrder));
}
#endif
#if IMG_VARIANT_LEVEL >= 6
inline void StoreLuma(uint8_t* p, __m512i v, const Constants<__m512i>& k)
{
    _mm512_storeu_si512(p, _mm512_permutexvar_epi32(k.lumaOrder, v));
}
#endif

// Chroma of a row pair: each lane holds its groups' Cb (two bytes per group) in its low half and
// their Cr in its high half.
inline void StoreChroma(uint8_t* cb, uint8_t* cr, __m128i uv, const Constants<__m128i>&)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm_unpackhi_epi64(uv, uv));
}
#if IMG_VARIANT_LEVEL >= 5
inline void StoreChroma(uint8_t* cb, uint8_t* cr, __m256i uv, const Constants<__m256i>& k)
{
    // [Cb g0 g2 g4 g6 | Cr g0 g2 g4 g6 | Cb g1 g3 g5 g7 | Cr g1 g3 g5 g7] in 64-bit units: both Cb
    // units into the low lane, both Cr units into the high lane, then the groups interleaved.
    const __m256i halves = _mm256_permute4x64_epi64(uv, _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i v = _mm256_shuffle_epi8(halves, k.chromaOrder);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr), _mm256_extracti128_si256(v, 1));
}
#endif
#if IMG_VARIANT_LEVEL >= 6
inline void StoreChroma(uint8_t* cb, uint8_t* cr, __m512i uv, const Constants<__m512i>& k)
{
    const __m512i v = _mm512_permutexvar_epi16(k.chromaOrder, uv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb), _mm512_castsi512_si256(v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr), _mm512_extracti64x4_epi64(v, 1));
}
#endif

inline void Store16(uint8_t* p, __m128i v)
{
    const uint16_t x = static_cast<uint16_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &x, 2);
}

inline void Store32(uint8_t* p, __m128i v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

// Bytes 8..11 of v in the low bytes.
inline __m128i Dword2(__m128i v)
{
#if IMG_VARIANT_LEVEL >= 3
    return _mm_cvtsi32_si128(_mm_extract_epi32(v, 2));
#else
    return _mm_srli_si128(v, 8);
#endif
}

// --- The narrow step ---------------------------------------------------------------------------

// One source row of sixteen pixels (per lane) split into byte planes.
template <class V>
struct RowBytes {
    V bg0; // B0..B7 G0..G7
    V bg1; // B8..B15 G8..G15
    V ra0; // R0..R7, then (SSE2) A0..A7 or (SSSE3 and later) R8..R15
    V ra1; // R8..R15 A8..A15 (SSE2 only)
};

#if IMG_VARIANT_LEVEL >= 2
// Each register of four pixels by k.planar into B0-3 G0-3 R0-3 A0-3 (the second pair, SSE4.1 and
// later, by k.planarRLast into B0-3 G0-3 A0-3 R0-3), then the halves gathered.
template <class V>
inline RowBytes<V> SplitRow(V p0, V p1, V p2, V p3, const Constants<V>& k)
{
    const V q0 = Shuffle8(p0, k.planar);
    const V q1 = Shuffle8(p1, k.planar);
    RowBytes<V> out;
    out.bg0 = UnpackLo32(q0, q1);
#if IMG_VARIANT_LEVEL >= 3
    const V q2 = Shuffle8(p2, k.planarRLast);
    const V q3 = Shuffle8(p3, k.planarRLast);
    out.bg1 = UnpackLo32(q2, q3);
    // R0-3 R4-7 A0-3 A4-7 and A8-11 A12-15 R8-11 R12-15, merged.
    out.ra0 = MergeUnpackHi32(UnpackHi32(q0, q1), q2, q3);
#else
    const V q2 = Shuffle8(p2, k.planar);
    const V q3 = Shuffle8(p3, k.planar);
    out.bg1 = UnpackLo32(q2, q3);
    out.ra0 = UnpackLo64(UnpackHi32(q0, q1), UnpackHi32(q2, q3)); // R0..R15
#endif
    out.ra1 = out.ra0;
    return out;
}
#else
// Eight pixels (two registers) into [B0-7 | G0-7] and [R0-7 | A0-7] by three rounds of byte unpacks.
inline void SplitEight(__m128i p0, __m128i p1, __m128i& bg, __m128i& ra)
{
    const __m128i t0 = _mm_unpacklo_epi8(p0, p1); // pixels 0 4 1 5, channel-interleaved
    const __m128i t1 = _mm_unpackhi_epi8(p0, p1); // pixels 2 6 3 7
    const __m128i u0 = _mm_unpacklo_epi8(t0, t1); // B0 B2 B4 B6 G0 G2 G4 G6 R0 R2 R4 R6 A0 A2 A4 A6
    const __m128i u1 = _mm_unpackhi_epi8(t0, t1); // the odd pixels likewise
    bg = _mm_unpacklo_epi8(u0, u1);
    ra = _mm_unpackhi_epi8(u0, u1);
}

inline RowBytes<__m128i> SplitRow(__m128i p0, __m128i p1, __m128i p2, __m128i p3, const Constants<__m128i>&)
{
    RowBytes<__m128i> out;
    SplitEight(p0, p1, out.bg0, out.ra0);
    SplitEight(p2, p3, out.bg1, out.ra1);
    return out;
}
#endif

// Narrow luma of eight pixels from their (sample << 8) lanes:
// (floor(5997 R/256) + floor(20120 G/256) + floor(2032 B/256) + 2112) >> 7, the 16 left out
// (SSSE3 and later) for the caller to add to the packed bytes.
template <class V>
inline V NarrowLuma8(V bHi, V gHi, V rHi, const Constants<V>& k)
{
    const V s = Add16(Add16(MulHiU16(rHi, k.lumaR), MulHiU16(gHi, k.lumaG)), MulHiU16(bHi, k.lumaB));
#if IMG_VARIANT_LEVEL >= 2
    // (s + 2112) >> 7 = ((s + 64) >> 7) + 16, and the rounding multiplication by 256 is (s + 64) >> 7
    // exactly for 0 <= s < 32768.
    return MulHrs16(s, k.lumaRound);
#else
    return Srli16By7(Add16(s, k.lumaRound));
#endif
}

// Narrow luma of one row of sixteen pixels, as sixteen bytes.
template <class V>
inline V NarrowLumaRow(const RowBytes<V>& r, const Constants<V>& k)
{
    const V zero = Zero<V>();
    const V lo = NarrowLuma8(UnpackLo8(zero, r.bg0), UnpackHi8(zero, r.bg0), UnpackLo8(zero, r.ra0), k);
#if IMG_VARIANT_LEVEL >= 2
    const V hi = NarrowLuma8(UnpackLo8(zero, r.bg1), UnpackHi8(zero, r.bg1), UnpackHi8(zero, r.ra0), k);
    return Add8(PackUs16(lo, hi), k.lumaOffset);
#else
    const V hi = NarrowLuma8(UnpackLo8(zero, r.bg1), UnpackHi8(zero, r.bg1), UnpackLo8(zero, r.ra1), k);
    return PackUs16(lo, hi);
#endif
}

#if IMG_VARIANT_LEVEL < 2
// One colour's 2x2 sums times 32 of four blocks, in 32-bit lanes, from the two rows' (sample << 8)
// lanes of eight columns: the rounding average of two multiples of 256 is exact, the shift leaves
// column sums times 32, and the pairwise multiply-add sums neighbouring columns.
inline __m128i BlockSums4(__m128i topHi, __m128i bottomHi, const Constants<__m128i>& k)
{
    return Madd16(_mm_srli_epi16(Avg16(topHi, bottomHi), 2), k.pairSum);
}
#endif

// Narrow chroma of the blocks whose sums times 32 are given, one word per block (16-240).
template <class V>
inline void NarrowCbCr(V sb, V sg, V sr, const Constants<V>& k, V& cb, V& cr)
{
    cb = Srli16By7(Sub16(Add16(MulHiU16(sb, k.chroma28770), k.chromaBias),
                         Add16(MulHiU16(sr, k.chroma6619), MulHiU16(sg, k.chroma22151))));
    cr = Srli16By7(Sub16(Add16(MulHiU16(sr, k.chroma28770), k.chromaBias),
                         Add16(MulHiU16(sg, k.chroma26149), MulHiU16(sb, k.chroma2621))));
}

// Narrow chroma of eight blocks from their sums times 32: Cb0..Cb7 then Cr0..Cr7.
template <class V>
inline V NarrowChroma8(V sb, V sg, V sr, const Constants<V>& k)
{
    V cb, cr;
    NarrowCbCr(sb, sg, sr, k, cb, cr);
    return PackUs16(cb, cr);
}

// Sixteen columns (per lane) of a row pair with the narrow arithmetic: sixteen Y bytes per row and
// eight Cb and eight Cr bytes (Cb in the low half of uv, Cr in the high half).
template <class V>
struct NarrowOut {
    V y0, y1, uv;
};

// The rows are given split (SplitRow).
template <class V>
inline NarrowOut<V> NarrowColumns(const RowBytes<V>& t, const RowBytes<V>& b, const Constants<V>& k)
{
    NarrowOut<V> out;
    out.y0 = NarrowLumaRow(t, k);
    out.y1 = NarrowLumaRow(b, k);
#if IMG_VARIANT_LEVEL >= 2
    // Neighbouring byte pairs times 32 (no saturation: at most 2 * 255 * 32 per row).
    const V sbg0 = Add16(MaddUbs16(t.bg0, k.pairSum), MaddUbs16(b.bg0, k.pairSum));
    const V sbg1 = Add16(MaddUbs16(t.bg1, k.pairSum), MaddUbs16(b.bg1, k.pairSum));
    const V sr = Add16(MaddUbs16(t.ra0, k.pairSum), MaddUbs16(b.ra0, k.pairSum));
    out.uv = NarrowChroma8(UnpackLo64(sbg0, sbg1), UnpackHi64(sbg0, sbg1), sr, k);
#else
    const __m128i zero = _mm_setzero_si128();
    const __m128i sb = PackS32(BlockSums4(UnpackLo8(zero, t.bg0), UnpackLo8(zero, b.bg0), k),
                               BlockSums4(UnpackLo8(zero, t.bg1), UnpackLo8(zero, b.bg1), k));
    const __m128i sg = PackS32(BlockSums4(UnpackHi8(zero, t.bg0), UnpackHi8(zero, b.bg0), k),
                               BlockSums4(UnpackHi8(zero, t.bg1), UnpackHi8(zero, b.bg1), k));
    const __m128i sr = PackS32(BlockSums4(UnpackLo8(zero, t.ra0), UnpackLo8(zero, b.ra0), k),
                               BlockSums4(UnpackLo8(zero, t.ra1), UnpackLo8(zero, b.ra1), k));
    out.uv = NarrowChroma8(sb, sg, sr, k);
#endif
    return out;
}

// Four registers of pixels of one row, split.
template <class V>
inline RowBytes<V> LoadRow(const uint8_t* s, const Constants<V>& k)
{
    return SplitRow(Load<V>(s), Load<V>(s + sizeof(V)), Load<V>(s + 2 * sizeof(V)), Load<V>(s + 3 * sizeof(V)), k);
}

// The row pair a kernel works on, at column 0.
struct RowPair {
    const uint8_t* s0;
    const uint8_t* s1;
    uint8_t* y0;
    uint8_t* y1;
    uint8_t* u;
    uint8_t* v;
};

// Narrow steps of sizeof(V) columns (four registers of pixels per row) from column x while they end
// at or before `end`; returns the first column left.
template <class V>
inline int32_t NarrowSteps(const RowPair& r, int32_t x, int32_t end, const Constants<V>& k)
{
    constexpr int32_t kColumns = static_cast<int32_t>(sizeof(V));
    for (; x + kColumns <= end; x += kColumns) {
        const NarrowOut<V> o = NarrowColumns(LoadRow<V>(r.s0 + 4 * x, k), LoadRow<V>(r.s1 + 4 * x, k), k);
        StoreLuma(r.y0 + x, o.y0, k);
        StoreLuma(r.y1 + x, o.y1, k);
        StoreChroma(r.u + x / 2, r.v + x / 2, o.uv, k);
    }
    return x;
}

#if IMG_VARIANT_LEVEL >= 7
#include "imgprim/BgraToYuv420Vbmi.inl"
#endif

inline uint8_t WideLuma(const uint8_t* px)
{
    return static_cast<uint8_t>((4063 * px[0] + 40239 * px[1] + 11993 * px[2] + 0x108000) >> 16);
}

// 128 + floor((sum + 32768) / 2^18), computed without signed shifts: sum - 0x1FF8000 is
// sum + 32768 - 128 * 2^18, and the low 8 bits of its logical shift are the result.
inline uint8_t WideChroma(int32_t sum)
{
    return static_cast<uint8_t>((static_cast<uint32_t>(sum) - 0x1FF8000u) >> 18);
}

// One column pair of a row pair with the 32-bit arithmetic.
inline void WidePair(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr)
{
    y0[0] = WideLuma(s0);
    y0[1] = WideLuma(s0 + 4);
    y1[0] = WideLuma(s1);
    y1[1] = WideLuma(s1 + 4);
    const int32_t sb = s0[0] + s0[4] + s1[0] + s1[4];
    const int32_t sg = s0[1] + s0[5] + s1[1] + s1[5];
    const int32_t sr = s0[2] + s0[6] + s1[2] + s1[6];
    *cb = WideChroma(28770 * sb - 22151 * sg - 6619 * sr);
    *cr = WideChroma(28770 * sr - 26149 * sg - 2621 * sb);
}

#undef IMG_VEC_256
#undef IMG_VEC_512

} // namespace

void IMG_VARIANT_NAME(ImgBgraToYuv420Bt709Kernel)(const uint8_t* src, int32_t srcStep, uint8_t* y,
                                                  int32_t yStep, uint8_t* cb, int32_t cbStep,
                                                  uint8_t* cr, int32_t crStep, int32_t width,
                                                  int32_t height)
{
    const int32_t w = width;
    const int32_t n16 = w & ~15;
    const bool block4 = (w & 7) >= 4;
    const int32_t narrowEnd = n16 + (block4 ? 4 : 0);
    const int32_t evenEnd = w & ~1;
#if IMG_VARIANT_LEVEL >= 7
    const VbmiConstants kWidest = MakeVbmiConstants();
#elif IMG_VARIANT_LEVEL >= 6
    const Constants<__m512i> kWidest = MakeConstants<__m512i>();
#elif IMG_VARIANT_LEVEL >= 5
    const Constants<__m256i> kWidest = MakeConstants<__m256i>();
#else
    const Constants<__m128i> kWidest = MakeConstants<__m128i>();
#endif
    for (int32_t j = 0; j < height / 2; ++j) {
        RowPair r;
        r.s0 = src + static_cast<ptrdiff_t>(2 * j) * srcStep;
        r.s1 = r.s0 + srcStep;
        r.y0 = y + static_cast<ptrdiff_t>(2 * j) * yStep;
        r.y1 = r.y0 + yStep;
        r.u = cb + static_cast<ptrdiff_t>(j) * cbStep;
        r.v = cr + static_cast<ptrdiff_t>(j) * crStep;
#if IMG_VARIANT_LEVEL >= 7
        int32_t x = VbmiSteps(r, 0, n16, kWidest);
#else
        int32_t x = NarrowSteps(r, 0, n16, kWidest);
#endif
#if IMG_VARIANT_LEVEL >= 6
        x = NarrowSteps(r, x, n16, MakeConstants<__m256i>());
#endif
#if IMG_VARIANT_LEVEL >= 5
        const Constants<__m128i> k128 = MakeConstants<__m128i>();
        x = NarrowSteps(r, x, n16, k128);
#else
        const Constants<__m128i>& k128 = kWidest;
#endif
        if (block4) {
            // Four columns: only their 16 bytes per row are read; the other lanes compute on zeros
            // and are not stored.
            const __m128i zero = _mm_setzero_si128();
            const NarrowOut<__m128i> o = NarrowColumns(SplitRow(Load<__m128i>(r.s0 + 4 * x), zero, zero, zero, k128),
                                                       SplitRow(Load<__m128i>(r.s1 + 4 * x), zero, zero, zero, k128), k128);
            Store32(r.y0 + x, o.y0);
            Store32(r.y1 + x, o.y1);
            Store16(r.u + x / 2, o.uv);
            Store16(r.v + x / 2, Dword2(o.uv));
            x = narrowEnd;
        }
        for (; x < evenEnd; x += 2)
            WidePair(r.s0 + 4 * x, r.s1 + 4 * x, r.y0 + x, r.y1 + x, r.u + x / 2, r.v + x / 2);
    }
}

ImgStatus IMG_VARIANT_NAME(ImgBgraToYuv420Bt709)(const uint8_t* src, int32_t srcStep,
                                                 uint8_t* const planes[3], const int32_t steps[3],
                                                 ImgSize size)
{
    if (!src || !planes || !planes[0] || !planes[1] || !planes[2] || !steps)
        return ImgStsNullPtrErr;
    if (size.width < 2 || size.height < 2)
        return ImgStsSizeErr;
    IMG_VARIANT_NAME(ImgBgraToYuv420Bt709Kernel)(src, srcStep, planes[0], steps[0], planes[1], steps[1],
                                                 planes[2], steps[2], size.width, size.height);
    return ((size.width | size.height) & 1) ? ImgStsOddSize : ImgStsNoErr;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
