// H264Transform: the 4x4 integer transform, the luma DC 4x4 and chroma DC 2x2 Hadamard
// transforms, their quantisation (encoder side) and the exact decoder-side scaling and inverse
// transforms (flat scaling lists, 8-bit samples), so the encoder reconstructs what a decoder
// outputs.
//
// Plain functions; callable from any thread. Blocks are 16 values in raster order
// (index = 4 * row + column); level arrays are in zig-zag scan order where named so.
#pragma once

#include <cstdint>

namespace vrk {

extern const uint8_t kH264Zigzag4x4[16];   // scan index -> raster index

// Chroma QP for a luma QP (chroma_qp_index_offset 0).
int H264ChromaQp(int qp);

// Forward core transform of a 4x4 residual (raster in, raster out).
void H264Forward4x4(const int* residual, int* coeff);

// Quantises coefficient scan positions [first, 16) of a raster block into levels (scan order,
// index = scan position). intra selects the rounding offset. Returns the number of non-zero
// levels written.
int H264Quant4x4(const int* coeff, int qp, bool intra, int first, int16_t* levels);

// The largest sum of absolute residual values of a 4x4 block for which every quantised level
// is zero (qp 0..51; intra selects the rounding offset).
int H264ZeroBlockSad(int qp, bool intra);

// Residual of one 4x4 block (src - pred, each with its own pitch), its forward transform and
// the quantisation of scan positions [first, 16) into levels, as H264Forward4x4 and
// H264Quant4x4 do; *dc receives the unquantised DC coefficient. Returns the number of non-zero
// levels written. Callers leave out blocks whose SAD is at most H264ZeroBlockSad: every level of
// those is zero and their DC coefficient is the sum of the differences.
int H264ResidualQuant4x4(const uint8_t* src, int srcPitch, const uint8_t* pred, int predPitch, int qp, bool intra,
                         int first, int16_t* levels, int* dc);

// Scales levels (scan order, positions [first, 16)) back to raster coefficients; position 0 is
// left untouched when first == 1 (the DC comes from the DC transform).
void H264Dequant4x4(const int16_t* levels, int qp, int first, int* coeff);

// Inverse core transform with (x + 32) >> 6 and addition to the prediction, clipped to 0..255.
void H264Inverse4x4Add(const int* coeff, const uint8_t* pred, int predStride, uint8_t* dst, int dstStride);

// Luma DC of Intra16x16: forward Hadamard of the 16 block DCs (raster by block position) and
// quantisation into levels (scan order); returns the number of non-zero levels.
int H264QuantLumaDc(const int* dc, int qp, bool intra, int16_t* levels);
// Decoder side: levels (scan order) -> the 16 DC coefficients (raster by block position).
void H264DequantLumaDc(const int16_t* levels, int qp, int* dc);

// Chroma DC of 4:2:0: 2x2 Hadamard of the 4 block DCs and quantisation (levels in raster
// order c0 c1 c2 c3); returns the number of non-zero levels.
int H264QuantChromaDc(const int* dc, int qpc, bool intra, int16_t* levels);
void H264DequantChromaDc(const int16_t* levels, int qpc, int* dc);

}  // namespace vrk
