// The 512-bit narrow step of the AVX-512VBMI kernel, included by BgraToYuv420Variant.inl inside its
// unnamed namespace (IMG_VARIANT_LEVEL 7) after the helpers it uses.
//
// Same arithmetic as the other narrow steps, other data movement. The narrow step is bound by the
// number of vector instructions and by the two execution ports that take the multiplications as
// well as the shuffles and packs; here the byte permutation across two registers (vpermt2b) with
// zero masking takes each colour of 32 pixels straight from the loaded BGRA bytes to the
// (sample << 8) word lanes the multiplications want: three permutations per 32 pixels instead of a
// split into byte planes and unpacks, about 74 instead of 92 vector instructions per 64 columns of
// a row pair. Chroma then takes
// its 2x2 sums from the same words with rounding averages (exact: every operand pair is two
// multiples of 128 or one even value and zero), and the results go back to column order by one
// byte permutation per output, which also does the packing.
//
// Word order of a row's 32-pixel vector: even columns 0, 2, .., 30 in words 0-15, odd columns in
// words 16-31, so that the two pixels of a block sit in the vector's two halves.

struct VbmiConstants {
    Constants<__m512i> k;             // multipliers and offsets of the other steps
    __m512i widenB, widenG, widenR;   // byte indices of each colour's (sample << 8) words
    __m512i lumaBytes;                // low bytes of two rows' luma words in column order
    __m512i chromaBytes;              // low bytes of the Cb words, then of the Cr words
};

// Column of word w of a 32-pixel vector.
constexpr int VbmiColumn(int w) { return w < 16 ? 2 * w : 2 * (w - 16) + 1; }
// Word of column c (0..31) of a 32-pixel vector.
constexpr int VbmiWord(int c) { return (c % 2 == 0) ? c / 2 : 16 + c / 2; }

constexpr __mmask64 kHighBytes = 0xAAAAAAAAAAAAAAAAull;

inline VbmiConstants MakeVbmiConstants()
{
    VbmiConstants c;
    c.k = MakeConstants<__m512i>();
    uint8_t b[64], g[64], r[64], y[64], uv[64];
    for (int i = 0; i < 64; ++i) {
        const int pixel = VbmiColumn(i / 2); // byte i is the high byte of word i / 2; low bytes are zeroed
        b[i] = static_cast<uint8_t>(4 * pixel);
        g[i] = static_cast<uint8_t>(4 * pixel + 1);
        r[i] = static_cast<uint8_t>(4 * pixel + 2);
        y[i] = static_cast<uint8_t>((i < 32 ? 0 : 64) + 2 * VbmiWord(i % 32));
        uv[i] = static_cast<uint8_t>((i < 32 ? 0 : 64) + 2 * (i % 32));
    }
    c.widenB = Load<__m512i>(b);
    c.widenG = Load<__m512i>(g);
    c.widenR = Load<__m512i>(r);
    c.lumaBytes = Load<__m512i>(y);
    c.chromaBytes = Load<__m512i>(uv);
    Opaque(c.widenB), Opaque(c.widenG), Opaque(c.widenR), Opaque(c.lumaBytes), Opaque(c.chromaBytes);
    return c;
}

// One colour of 32 pixels as (sample << 8) words.
inline __m512i WidenColour(__m512i p0, __m512i p1, __m512i idx)
{
    return _mm512_maskz_permutex2var_epi8(kHighBytes, p0, idx, p1);
}

struct VbmiPixels {
    __m512i b, g, r; // (sample << 8) of 32 pixels
};

inline VbmiPixels WidenPixels(const uint8_t* s, const VbmiConstants& c)
{
    __m512i p0 = Load<__m512i>(s);
    __m512i p1 = Load<__m512i>(s + 64);
    // Each permutation overwrites one of its tables, so the compiler would otherwise load the
    // pixels once per colour: three loads of every line, which costs more than the register copies
    // once the source comes from memory rather than the first-level cache.
    Opaque(p0), Opaque(p1);
    return {WidenColour(p0, p1, c.widenB), WidenColour(p0, p1, c.widenG), WidenColour(p0, p1, c.widenR)};
}

// Luma of 64 pixels of one row from their two 32-pixel halves, as 64 bytes in column order.
inline __m512i VbmiLumaRow(const VbmiPixels& a, const VbmiPixels& b, const VbmiConstants& c)
{
    const __m512i ya = NarrowLuma8(a.b, a.g, a.r, c.k);
    const __m512i yb = NarrowLuma8(b.b, b.g, b.r, c.k);
    return Add8(_mm512_permutex2var_epi8(ya, c.lumaBytes, yb), c.k.lumaOffset);
}

// One colour's 2x2 sums times 32 of 32 blocks, in block order, from the (sample << 8) words of
// both rows' two halves. The vertical average of two multiples of 256 is the column sum times 128;
// the halves of a vector hold a block's two columns, so one more average across halves (the first
// 16 blocks from a's halves, the last 16 from b's) gives the 2x2 sum times 64, and the average with
// zero of that even value halves it.
inline __m512i VbmiBlockSums(__m512i topA, __m512i bottomA, __m512i topB, __m512i bottomB)
{
    const __m512i a = _mm512_avg_epu16(topA, bottomA);
    const __m512i b = _mm512_avg_epu16(topB, bottomB);
    const __m512i evenHalves = _mm512_mask_blend_epi64(0xF0, a, b); // [a even | b odd]
    const __m512i oddHalves = _mm512_shuffle_i64x2(a, b, 0x4E);     // [a odd | b even]
    return _mm512_avg_epu16(_mm512_avg_epu16(evenHalves, oddHalves), _mm512_setzero_si512());
}

// Narrow steps of 64 columns from column x while they end at or before `end`; returns the first
// column left.
inline int32_t VbmiSteps(const RowPair& r, int32_t x, int32_t end, const VbmiConstants& c)
{
    for (; x + 64 <= end; x += 64) {
        const VbmiPixels t0 = WidenPixels(r.s0 + 4 * x, c), t1 = WidenPixels(r.s0 + 4 * x + 128, c);
        const VbmiPixels b0 = WidenPixels(r.s1 + 4 * x, c), b1 = WidenPixels(r.s1 + 4 * x + 128, c);
        _mm512_storeu_si512(r.y0 + x, VbmiLumaRow(t0, t1, c));
        _mm512_storeu_si512(r.y1 + x, VbmiLumaRow(b0, b1, c));
        __m512i cb, cr;
        NarrowCbCr(VbmiBlockSums(t0.b, b0.b, t1.b, b1.b), VbmiBlockSums(t0.g, b0.g, t1.g, b1.g),
                   VbmiBlockSums(t0.r, b0.r, t1.r, b1.r), c.k, cb, cr);
        const __m512i uv = _mm512_permutex2var_epi8(cb, c.chromaBytes, cr);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.u + x / 2), _mm512_castsi512_si256(uv));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
    }
    return x;
}
