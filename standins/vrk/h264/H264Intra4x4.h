// H264Intra4x4: the nine Intra_4x4 luma predictions of one 4x4 block, computed from its
// neighbouring reconstructed samples once, so a mode decision can try every mode cheaply.
//
// The neighbours are loaded into one edge row (left column bottom to top, the corner, the row
// above with its right extension) together with the two- and three-tap filtered values of that
// row; every predicted sample of every mode is one entry of it, named by a fixed table per mode.
// That is the prediction process of the standard rewritten as lookups, sample for sample. Most
// rows of most modes are four consecutive entries, read as one word.
//
// Plain data and functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrk {

struct H264Intra4x4Edges {
    bool hasTop = false;
    bool hasLeft = false;
    alignas(16) uint8_t value[48];   // raw edge, two-tap and three-tap filtered edge, DC value (see the .cpp)
};

// Loads the neighbours of the block whose top-left sample is at rec (pitch in samples). Samples
// above and to the right that are not available repeat the last sample above, as the standard
// substitutes them.
void H264LoadIntra4x4Edges(const uint8_t* rec, ptrdiff_t pitch, bool hasTop, bool hasLeft, bool hasTopRight,
                           H264Intra4x4Edges& edges);

// Whether the mode (0..8) uses only available neighbours.
bool H264Intra4x4ModeUsable(int mode, const H264Intra4x4Edges& edges);

// The mode's prediction as four row words: byte x of rows[y] (little-endian) is sample (x, y).
void H264PredictIntra4x4Rows(const H264Intra4x4Edges& edges, int mode, uint32_t* rows);

struct H264Intra4x4Choice {
    int mode;   // the usable mode with the lowest cost, the lowest such mode among equal costs
    int cost;   // its SAD plus lambda for the predicted mode, 4 lambda for any other (the mode bits)
    int sad;    // its SAD against the source
    uint32_t rows[4];   // its prediction, as H264PredictIntra4x4Rows gives it
};

// The best mode for src (a 4x4 block, pitch in samples): the SAD of every usable mode's
// prediction plus its mode bits, predictedMode being the one signalled with one bit (DC, or any
// mode when the block has both neighbours, so always a usable one).
H264Intra4x4Choice H264BestIntra4x4Mode(const H264Intra4x4Edges& edges, const uint8_t* src, ptrdiff_t pitch,
                                        int predictedMode, int lambda);

}  // namespace vrk
