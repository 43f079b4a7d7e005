// H264Encoder: see H264Encoder.h.
//
// Stream layout: one SPS and one PPS (ids 0), both written before every IDR; one slice per
// picture; pic_order_cnt_type 2 (output order = decoding order, no B pictures); one reference
// picture; every slice with disable_deblocking_filter_idc 1, so the reconstruction below is
// bit-exact with a decoder's output.
//
// Macroblocks: IDR pictures use Intra16x16 or Intra4x4 (modes chosen by SAD plus mode bits)
// for every macroblock. In P pictures a macroblock whose source did not change since the
// previous picture is P_Skip. Every motion vector in the stream is zero, so the P_Skip
// prediction (which derives its vector from the neighbours) is always the co-located reference
// block, and an inter macroblock whose residual quantises to nothing is written as P_Skip too.
// A changed macroblock is P_L0_16x16 with zero motion and residual, or intra when intra
// predicts clearly better.
//
// The reconstruction is kept in one buffer that is updated in place: a zero-motion prediction
// reads only the co-located block, which is not yet overwritten when its macroblock is coded,
// and intra prediction reads neighbours already reconstructed in the current picture.
#include "H264Encoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "H264BitWriter.h"
#include "H264SampleOps.h"
#include "H264Cavlc.h"
#include "H264Intra4x4.h"
#include "H264Transform.h"

namespace vrk {
namespace {

constexpr int kLog2MaxFrameNum = 8;

// Position of luma4x4BlkIdx inside the macroblock (8x8 quadrants, then 4x4 inside them).
const uint8_t kBlkX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
const uint8_t kBlkY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

enum LumaMode { kPredV = 0, kPredH = 1, kPredDc = 2, kPredPlane = 3 };
enum ChromaMode { kChromaDc = 0, kChromaH = 1, kChromaV = 2, kChromaPlane = 3 };
enum Intra4x4Mode {
    kI4V = 0, kI4H = 1, kI4Dc = 2, kI4DiagDownLeft = 3, kI4DiagDownRight = 4,
    kI4VertRight = 5, kI4HorDown = 6, kI4VertLeft = 7, kI4HorUp = 8,
};

// Whether the 4x4 block up and to the right of luma4x4BlkIdx is decoded before it: 1 inside the
// macroblock, 2 in the macroblock above, 3 in the macroblock above and to the right, 0 never.
const uint8_t kTopRightOf[16] = {2, 2, 1, 0, 2, 3, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0};

bool ValidLevel(int levelIdc) {
    static const int kLevels[] = {9, 10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
    return std::find(std::begin(kLevels), std::end(kLevels), levelIdc) != std::end(kLevels);
}

struct IntraChoice {
    int mode;
    int cost;   // SAD of the prediction against the source
};


// SAD of two contiguous blocks of n samples (n a multiple of 16).
int Sad(const uint8_t* a, const uint8_t* b, int n) { return H264Sad16(a, 16, b, 16, n / 16); }

}  // namespace

std::string H264ConfigProblem(const H264StreamConfig& c) {
    if (c.width <= 0 || c.height <= 0 || c.width % 16 != 0 || c.height % 16 != 0)
        return "coded width and height must be positive multiples of 16";
    if (c.width > 16 * 1024 || c.height > 16 * 1024) return "coded size too large";
    if (c.cropRight < 0 || c.cropBottom < 0 || (c.cropRight & 1) || (c.cropBottom & 1) ||
        c.cropRight >= c.width || c.cropBottom >= c.height)
        return "cropping must be even and smaller than the coded size";
    if (c.profileIdc != 66 && c.profileIdc != 77 && c.profileIdc != 100)
        return "profile_idc must be 66, 77 or 100";
    if (!ValidLevel(c.levelIdc)) return "level_idc is not a defined level";
    if (c.videoFormat < 0 || c.videoFormat > 7) return "video_format out of range";
    if (c.colourPrimaries < 0 || c.colourPrimaries > 255 || c.transfer < 0 || c.transfer > 255 ||
        c.matrix < 0 || c.matrix > 255)
        return "colour description out of range";
    if (c.fpsNum < 0 || c.fpsDen < 0) return "frame rate must not be negative";
    if (c.constraintFlags < -1 || c.constraintFlags > 255) return "constraint flags must be one byte";
    if (c.headerNalRefIdc < 1 || c.headerNalRefIdc > 3) return "header nal_ref_idc must be 1 to 3";
    return std::string();
}

bool H264ConfigForDisplaySize(int w, int h, H264StreamConfig& c) {
    if (w <= 0 || h <= 0 || (w & 1) || (h & 1) || w > 16 * 1024 || h > 16 * 1024) return false;
    c.width = (w + 15) & ~15;
    c.height = (h + 15) & ~15;
    c.cropRight = c.width - w;
    c.cropBottom = c.height - h;
    return true;
}

struct H264Encoder::Impl {
    H264StreamConfig cfg;
    int w = 0, h = 0, cw = 0, mbW = 0, mbH = 0;

    std::vector<uint8_t> recY, recU, recV;   // reconstruction, pitch w and cw
    std::vector<uint8_t> prevY, prevC;       // previous source picture, NV12, pitch w
    std::vector<uint8_t> nzY, nzU, nzV;      // TotalCoeff per 4x4 block, pitch w/4 and cw/4
    std::vector<uint8_t> modes4;             // Intra4x4PredMode per 4x4 block (DC for others), pitch w/4
    mutable std::vector<uint8_t> reconNv12;
    mutable bool reconNv12Valid = false;

    bool haveRef = false;
    uint32_t frameNum = 0;
    uint32_t idrPicId = 0;
    bool intraPicture = false;   // the picture being coded is a non-IDR I picture (EncodeIntra)
    int qp = 26, qpc = 26;
    int lambda = 4;   // SAD units per bit in mode decisions

    std::vector<uint8_t> spsRbsp, ppsRbsp;
    H264BitWriter bw;

    // Current macroblock.
    uint8_t srcY[256], srcU[64], srcV[64];
    uint8_t predY[256], predU[64], predV[64];
    int16_t lumaDc[16];
    int16_t lumaAc[16][16];      // per luma4x4BlkIdx, scan order (Intra16x16 uses 1..15)
    int16_t chromaDc[2][4];
    int16_t chromaAc[2][4][16];  // scan order, 1..15
    int cbpL = 0, cbpC = 0;
    uint8_t mode4[16];           // Intra4x4PredMode per luma4x4BlkIdx of an Intra_4x4 macroblock
    uint8_t predMode4[16];       // and the mode predicted from its neighbours

    void BuildParameterSets();
    void WriteSliceHeader(bool idr, bool intra);
    void LoadSource(const H264Picture& pic, int mbx, int mby);
    bool SameAsPrevious(const H264Picture& pic, int mbx, int mby) const;
    void StoreSource(const H264Picture& pic, int mbx, int mby);
    IntraChoice BestLumaMode(int mbx, int mby, uint8_t* bestPred) const;
    int LumaDc(int mbx, int mby) const;
    int BestChromaMode(int mbx, int mby);
    void PredictLuma(int mode, int mbx, int mby, uint8_t* out) const;
    struct ChromaEdges {          // the reconstructed neighbours of one chroma block of a macroblock
        bool hasTop, hasLeft;
        uint8_t top[8], left[8];
        int corner;               // p[-1, -1], 0 unless both are there
    };
    void LoadChromaEdges(const std::vector<uint8_t>& recC, int mbx, int mby, ChromaEdges& edges) const;
    void PredictChroma(int mode, const ChromaEdges& edges, uint8_t* out) const;
    void CodeLuma(bool intra16, int mbx, int mby);
    void CodeChroma(bool intra, int mbx, int mby);
    void WriteResidual(bool intra16, int mbx, int mby);
    void ClearNonZero(int mbx, int mby);
    void SetModes4(int mbx, int mby, const uint8_t* modes);
    int CodeIntra4x4(int mbx, int mby, int budget);
    bool CodeInterMacroblock(int mbx, int mby, uint32_t& skipRun);
    bool CodeIntraMacroblock(int mbx, int mby, bool idr, const IntraChoice& i16, const uint8_t* i16Pred,
                             uint32_t& skipRun);
    int LumaNc(int gx, int gy) const;
    int ChromaNc(const std::vector<uint8_t>& nz, int gx, int gy) const;
};

H264Encoder::H264Encoder(const H264StreamConfig& config) : impl_(new Impl) {
    std::string problem = H264ConfigProblem(config);
    if (!problem.empty()) throw std::invalid_argument(problem);
    Impl& m = *impl_;
    m.cfg = config;
    m.w = config.width;
    m.h = config.height;
    m.cw = m.w / 2;
    m.mbW = m.w / 16;
    m.mbH = m.h / 16;
    m.recY.assign(static_cast<size_t>(m.w) * m.h, 0);
    m.recU.assign(static_cast<size_t>(m.cw) * (m.h / 2), 128);
    m.recV.assign(static_cast<size_t>(m.cw) * (m.h / 2), 128);
    m.prevY.assign(static_cast<size_t>(m.w) * m.h, 0);
    m.prevC.assign(static_cast<size_t>(m.w) * (m.h / 2), 0);
    m.nzY.assign(static_cast<size_t>(m.w / 4) * (m.h / 4), 0);
    m.nzU.assign(static_cast<size_t>(m.cw / 4) * (m.h / 8), 0);
    m.nzV.assign(static_cast<size_t>(m.cw / 4) * (m.h / 8), 0);
    m.modes4.assign(static_cast<size_t>(m.w / 4) * (m.h / 4), kI4Dc);
    m.BuildParameterSets();
}

H264Encoder::~H264Encoder() = default;

const H264StreamConfig& H264Encoder::Config() const { return impl_->cfg; }

void H264Encoder::Impl::BuildParameterSets() {
    H264BitWriter b;
    b.Put(static_cast<uint32_t>(cfg.profileIdc), 8);
    if (cfg.constraintFlags >= 0) {
        b.Put(static_cast<uint32_t>(cfg.constraintFlags) & 0xFCu, 8);   // as configured, reserved bits 0
    } else {
        b.Flag(cfg.profileIdc == 66);   // constraint_set0: the stream obeys Baseline
        b.Flag(cfg.profileIdc == 77);   // constraint_set1: the stream obeys Main
        b.Put(0, 6);                    // constraint_set2..5, reserved_zero_2bits
    }
    b.Put(static_cast<uint32_t>(cfg.levelIdc), 8);
    b.Ue(0);                        // seq_parameter_set_id
    if (cfg.profileIdc == 100) {
        b.Ue(1);                    // chroma_format_idc 4:2:0
        b.Ue(0);                    // bit_depth_luma_minus8
        b.Ue(0);                    // bit_depth_chroma_minus8
        b.Flag(false);              // qpprime_y_zero_transform_bypass_flag
        b.Flag(false);              // seq_scaling_matrix_present_flag
    }
    b.Ue(kLog2MaxFrameNum - 4);
    b.Ue(2);                        // pic_order_cnt_type
    b.Ue(1);                        // max_num_ref_frames
    b.Flag(false);                  // gaps_in_frame_num_value_allowed_flag
    b.Ue(static_cast<uint32_t>(mbW - 1));
    b.Ue(static_cast<uint32_t>(mbH - 1));
    b.Flag(true);                   // frame_mbs_only_flag
    b.Flag(true);                   // direct_8x8_inference_flag
    bool crop = cfg.cropRight > 0 || cfg.cropBottom > 0;
    b.Flag(crop);
    if (crop) {                     // in units of 2 samples (4:2:0, frames)
        b.Ue(0);
        b.Ue(static_cast<uint32_t>(cfg.cropRight / 2));
        b.Ue(0);
        b.Ue(static_cast<uint32_t>(cfg.cropBottom / 2));
    }
    b.Flag(true);                   // vui_parameters_present_flag
    b.Flag(true);                   // aspect_ratio_info_present_flag
    b.Put(1, 8);                    // aspect_ratio_idc: square samples
    b.Flag(false);                  // overscan_info_present_flag
    b.Flag(cfg.videoSignalType);
    if (cfg.videoSignalType) {
        b.Put(static_cast<uint32_t>(cfg.videoFormat), 3);
        b.Flag(cfg.fullRange);
        b.Flag(cfg.colourDescription);
        if (cfg.colourDescription) {
            b.Put(static_cast<uint32_t>(cfg.colourPrimaries), 8);
            b.Put(static_cast<uint32_t>(cfg.transfer), 8);
            b.Put(static_cast<uint32_t>(cfg.matrix), 8);
        }
    }
    b.Flag(false);                  // chroma_loc_info_present_flag
    bool timing = cfg.fpsNum > 0 && cfg.fpsDen > 0;
    b.Flag(timing);
    if (timing) {                   // a frame lasts two ticks
        b.Put(static_cast<uint32_t>(cfg.fpsDen), 32);
        b.Put(static_cast<uint32_t>(cfg.fpsNum) * 2u, 32);
        b.Flag(true);               // fixed_frame_rate_flag
    }
    b.Flag(false);                  // nal_hrd_parameters_present_flag
    b.Flag(false);                  // vcl_hrd_parameters_present_flag
    b.Flag(false);                  // pic_struct_present_flag
    b.Flag(true);                   // bitstream_restriction_flag
    b.Flag(true);                   // motion_vectors_over_pic_boundaries_flag
    b.Ue(0);                        // max_bytes_per_pic_denom
    b.Ue(0);                        // max_bits_per_mb_denom
    b.Ue(15);                       // log2_max_mv_length_horizontal
    b.Ue(15);                       // log2_max_mv_length_vertical
    b.Ue(0);                        // max_num_reorder_frames: output at once
    b.Ue(1);                        // max_dec_frame_buffering
    b.TrailingBits();
    spsRbsp = b.Bytes();

    H264BitWriter p;
    p.Ue(0);                        // pic_parameter_set_id
    p.Ue(0);                        // seq_parameter_set_id
    p.Flag(false);                  // entropy_coding_mode_flag: CAVLC
    p.Flag(false);                  // bottom_field_pic_order_in_frame_present_flag
    p.Ue(0);                        // num_slice_groups_minus1
    p.Ue(0);                        // num_ref_idx_l0_default_active_minus1
    p.Ue(0);                        // num_ref_idx_l1_default_active_minus1
    p.Flag(false);                  // weighted_pred_flag
    p.Put(0, 2);                    // weighted_bipred_idc
    p.Se(0);                        // pic_init_qp_minus26
    p.Se(0);                        // pic_init_qs_minus26
    p.Se(0);                        // chroma_qp_index_offset
    p.Flag(true);                   // deblocking_filter_control_present_flag
    p.Flag(false);                  // constrained_intra_pred_flag
    p.Flag(false);                  // redundant_pic_cnt_present_flag
    p.TrailingBits();
    ppsRbsp = p.Bytes();
}

void H264Encoder::Headers(std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) const {
    sps.clear();
    pps.clear();
    H264AppendNal(sps, impl_->cfg.headerNalRefIdc, 7, impl_->spsRbsp);
    H264AppendNal(pps, impl_->cfg.headerNalRefIdc, 8, impl_->ppsRbsp);
}

void H264Encoder::Impl::WriteSliceHeader(bool idr, bool intra) {
    bw.Ue(0);                                      // first_mb_in_slice
    bw.Ue(intra ? 7 : 5);                          // slice_type: I or P, for the whole picture
    bw.Ue(0);                                      // pic_parameter_set_id
    bw.Put(frameNum & ((1u << kLog2MaxFrameNum) - 1), kLog2MaxFrameNum);
    if (idr) bw.Ue(idrPicId);
    if (!intra) {
        bw.Flag(false);                            // num_ref_idx_active_override_flag
        bw.Flag(false);                            // ref_pic_list_modification_flag_l0
    }
    if (idr) {
        bw.Flag(false);                            // no_output_of_prior_pics_flag
        bw.Flag(false);                            // long_term_reference_flag
    } else {
        bw.Flag(false);                            // adaptive_ref_pic_marking_mode_flag
    }
    bw.Se(qp - 26);                                // slice_qp_delta
    bw.Ue(1);                                      // disable_deblocking_filter_idc
}

void H264Encoder::Impl::LoadSource(const H264Picture& pic, int mbx, int mby) {
    const uint8_t* y = pic.luma + static_cast<ptrdiff_t>(mby) * 16 * pic.lumaPitch + mbx * 16;
    for (int r = 0; r < 16; ++r) std::memcpy(srcY + 16 * r, y + r * pic.lumaPitch, 16);
    const uint8_t* c = pic.chroma + static_cast<ptrdiff_t>(mby) * 8 * pic.chromaPitch + mbx * 16;
    for (int r = 0; r < 8; ++r) H264Deinterleave8(c + r * pic.chromaPitch, srcU + 8 * r, srcV + 8 * r);
}

bool H264Encoder::Impl::SameAsPrevious(const H264Picture& pic, int mbx, int mby) const {
    const uint8_t* y = pic.luma + static_cast<ptrdiff_t>(mby) * 16 * pic.lumaPitch + mbx * 16;
    const uint8_t* py = prevY.data() + static_cast<size_t>(mby) * 16 * w + mbx * 16;
    for (int r = 0; r < 16; ++r)
        if (std::memcmp(y + r * pic.lumaPitch, py + static_cast<size_t>(r) * w, 16) != 0) return false;
    const uint8_t* c = pic.chroma + static_cast<ptrdiff_t>(mby) * 8 * pic.chromaPitch + mbx * 16;
    const uint8_t* pc = prevC.data() + static_cast<size_t>(mby) * 8 * w + mbx * 16;
    for (int r = 0; r < 8; ++r)
        if (std::memcmp(c + r * pic.chromaPitch, pc + static_cast<size_t>(r) * w, 16) != 0) return false;
    return true;
}

void H264Encoder::Impl::StoreSource(const H264Picture& pic, int mbx, int mby) {
    const uint8_t* y = pic.luma + static_cast<ptrdiff_t>(mby) * 16 * pic.lumaPitch + mbx * 16;
    uint8_t* py = prevY.data() + static_cast<size_t>(mby) * 16 * w + mbx * 16;
    for (int r = 0; r < 16; ++r) std::memcpy(py + static_cast<size_t>(r) * w, y + r * pic.lumaPitch, 16);
    const uint8_t* c = pic.chroma + static_cast<ptrdiff_t>(mby) * 8 * pic.chromaPitch + mbx * 16;
    uint8_t* pc = prevC.data() + static_cast<size_t>(mby) * 8 * w + mbx * 16;
    for (int r = 0; r < 8; ++r) std::memcpy(pc + static_cast<size_t>(r) * w, c + r * pic.chromaPitch, 16);
}

void H264Encoder::Impl::PredictLuma(int mode, int mbx, int mby, uint8_t* out) const {
    const uint8_t* rec = recY.data() + static_cast<size_t>(mby) * 16 * w + mbx * 16;
    const uint8_t* top = rec - w;
    switch (mode) {
    case kPredV:
        for (int y = 0; y < 16; ++y) std::memcpy(out + 16 * y, top, 16);
        break;
    case kPredH:
        for (int y = 0; y < 16; ++y) std::memset(out + 16 * y, rec[static_cast<size_t>(y) * w - 1], 16);
        break;
    case kPredDc:
        std::memset(out, LumaDc(mbx, mby), 256);
        break;
    case kPredPlane: {
        // t[i + 1] = p[i, -1], l[i + 1] = p[-1, i], t[0] = l[0] = p[-1, -1].
        int t[17], l[17];
        t[0] = l[0] = top[-1];
        for (int i = 0; i < 16; ++i) {
            t[i + 1] = top[i];
            l[i + 1] = rec[static_cast<size_t>(i) * w - 1];
        }
        int hh = 0, vv = 0;
        for (int k = 0; k < 8; ++k) {
            hh += (k + 1) * (t[9 + k] - t[7 - k]);
            vv += (k + 1) * (l[9 + k] - l[7 - k]);
        }
        int a = 16 * (l[16] + t[16]);
        int b = (5 * hh + 32) >> 6;
        int c = (5 * vv + 32) >> 6;
        H264PlanePredict(16, a, b, c, out);
        break;
    }
    }
}

void H264Encoder::Impl::LoadChromaEdges(const std::vector<uint8_t>& recC, int mbx, int mby, ChromaEdges& e) const {
    const uint8_t* rec = recC.data() + static_cast<size_t>(mby) * 8 * cw + mbx * 8;
    e.hasTop = mby > 0;
    e.hasLeft = mbx > 0;
    std::memset(e.top, 0, 8);   // what is not there is never used, but always defined
    std::memset(e.left, 0, 8);
    if (e.hasTop) std::memcpy(e.top, rec - cw, 8);
    if (e.hasLeft)
        for (int y = 0; y < 8; ++y) e.left[y] = rec[static_cast<size_t>(y) * cw - 1];
    e.corner = e.hasTop && e.hasLeft ? rec[-static_cast<ptrdiff_t>(cw) - 1] : 0;
}

void H264Encoder::Impl::PredictChroma(int mode, const ChromaEdges& e, uint8_t* out) const {
    const bool hasTop = e.hasTop, hasLeft = e.hasLeft;
    switch (mode) {
    case kChromaDc: {
        // Sums of the four samples above and to the left of each 4x4 block column and row. Blocks
        // 0 and 3 average both sums, block 1 prefers the samples above, block 2 those on the left.
        const int st0 = e.top[0] + e.top[1] + e.top[2] + e.top[3], st1 = e.top[4] + e.top[5] + e.top[6] + e.top[7];
        const int sl0 = e.left[0] + e.left[1] + e.left[2] + e.left[3], sl1 = e.left[4] + e.left[5] + e.left[6] + e.left[7];
        int dcs[4] = {128, 128, 128, 128};
        if (hasTop && hasLeft) {
            dcs[0] = (st0 + sl0 + 4) >> 3;
            dcs[1] = (st1 + 2) >> 2;
            dcs[2] = (sl1 + 2) >> 2;
            dcs[3] = (st1 + sl1 + 4) >> 3;
        } else if (hasLeft) {
            dcs[0] = dcs[1] = (sl0 + 2) >> 2;
            dcs[2] = dcs[3] = (sl1 + 2) >> 2;
        } else if (hasTop) {
            dcs[0] = dcs[2] = (st0 + 2) >> 2;
            dcs[1] = dcs[3] = (st1 + 2) >> 2;
        }
        for (int half = 0; half < 2; ++half) {   // rows of four samples of the left block, four of the right
            const uint64_t row = static_cast<uint64_t>(dcs[2 * half] * 0x01010101u) |
                                 static_cast<uint64_t>(dcs[2 * half + 1] * 0x01010101u) << 32;
            for (int y = 0; y < 4; ++y) std::memcpy(out + 8 * (4 * half + y), &row, 8);   // little-endian
        }
        break;
    }
    case kChromaH:
        for (int y = 0; y < 8; ++y) {
            const uint64_t row = e.left[y] * 0x0101010101010101ull;
            std::memcpy(out + 8 * y, &row, 8);
        }
        break;
    case kChromaV:
        for (int y = 0; y < 8; ++y) std::memcpy(out + 8 * y, e.top, 8);
        break;
    case kChromaPlane: {
        int hh = 0, vv = 0;   // p[-1, -1] stands in at index -1 of both edges
        for (int k = 0; k < 4; ++k) {
            hh += (k + 1) * (e.top[4 + k] - (k < 3 ? e.top[2 - k] : e.corner));
            vv += (k + 1) * (e.left[4 + k] - (k < 3 ? e.left[2 - k] : e.corner));
        }
        int a = 16 * (e.left[7] + e.top[7]);
        int b = (34 * hh + 32) >> 6;
        int c = (34 * vv + 32) >> 6;
        H264PlanePredict(8, a, b, c, out);
        break;
    }
    }
}

int H264Encoder::Impl::LumaDc(int mbx, int mby) const {
    const uint8_t* rec = recY.data() + static_cast<size_t>(mby) * 16 * w + mbx * 16;
    const bool hasTop = mby > 0, hasLeft = mbx > 0;
    int sum = 0, dc = 128;
    if (hasTop)
        for (int x = 0; x < 16; ++x) sum += rec[x - w];
    if (hasLeft)
        for (int y = 0; y < 16; ++y) sum += rec[static_cast<size_t>(y) * w - 1];
    if (hasTop && hasLeft) dc = (sum + 16) >> 5;
    else if (hasTop || hasLeft) dc = (sum + 8) >> 4;
    return dc;
}

// DC and vertical predictions repeat one row, so their SADs read that row for every source row;
// only the winner is written out.
IntraChoice H264Encoder::Impl::BestLumaMode(int mbx, int mby, uint8_t* bestPred) const {
    const bool hasTop = mby > 0, hasLeft = mbx > 0;
    const uint8_t* top = recY.data() + (static_cast<size_t>(mby) * 16 - 1) * w + mbx * 16;
    uint8_t dcRow[16], cand[256];
    std::memset(dcRow, LumaDc(mbx, mby), 16);
    IntraChoice best{kPredDc, H264Sad16(srcY, 16, dcRow, 0, 16)};
    bool bestInCand = false;
    const int modes[3] = {kPredV, kPredH, kPredPlane};
    for (int mode : modes) {
        if (best.cost == 0) break;   // a later mode must cost less to win
        if ((mode == kPredV && !hasTop) || (mode == kPredH && !hasLeft) || (mode == kPredPlane && !(hasTop && hasLeft)))
            continue;
        int cost = 0;
        if (mode == kPredV) {
            cost = H264Sad16(srcY, 16, top, 0, 16);
        } else {
            PredictLuma(mode, mbx, mby, cand);
            cost = Sad(srcY, cand, 256);
        }
        if (cost < best.cost) {
            best = IntraChoice{mode, cost};
            bestInCand = mode != kPredV;
            if (bestInCand) std::memcpy(bestPred, cand, 256);
        }
    }
    if (!bestInCand) PredictLuma(best.mode, mbx, mby, bestPred);
    return best;
}

int H264Encoder::Impl::BestChromaMode(int mbx, int mby) {
    const bool hasTop = mby > 0, hasLeft = mbx > 0;
    ChromaEdges edgesU, edgesV;
    LoadChromaEdges(recU, mbx, mby, edgesU);
    LoadChromaEdges(recV, mbx, mby, edgesV);
    uint8_t u[64], v[64];
    int bestMode = -1, bestCost = 0;
    for (int mode = 0; mode < 4; ++mode) {
        if (bestMode >= 0 && bestCost == 0) break;   // a later mode must cost less to win
        if ((mode == kChromaV && !hasTop) || (mode == kChromaH && !hasLeft) || (mode == kChromaPlane && !(hasTop && hasLeft)))
            continue;
        PredictChroma(mode, edgesU, u);
        PredictChroma(mode, edgesV, v);
        int cost = Sad(srcU, u, 64) + Sad(srcV, v, 64);
        if (bestMode < 0 || cost < bestCost) {
            bestCost = cost;
            bestMode = mode;
            std::memcpy(predU, u, 64);
            std::memcpy(predV, v, 64);
        }
    }
    return bestMode;
}

void H264Encoder::Impl::SetModes4(int mbx, int mby, const uint8_t* modes) {
    const int pitch = w / 4;
    for (int blk = 0; blk < 16; ++blk)
        modes4[static_cast<size_t>(mby * 4 + kBlkY[blk] / 4) * pitch + mbx * 4 + kBlkX[blk] / 4] = modes ? modes[blk] : static_cast<uint8_t>(kI4Dc);
}

// Codes the luma of the current macroblock as Intra_4x4: each block in decoding order picks the
// mode with the lowest SAD plus mode bits, is transformed, quantised and reconstructed before
// the next block predicts from it. Leaves levels, modes, cbpL and the reconstruction in place
// and returns the total cost. Gives up as soon as the cost cannot stay below budget (every block
// costs at least one lambda of mode bits) and returns budget then: the caller codes the
// macroblock otherwise and overwrites what was left.
int H264Encoder::Impl::CodeIntra4x4(int mbx, int mby, int budget) {
    const int pitch = w / 4;
    const int zeroSad = H264ZeroBlockSad(qp, true);
    int total = 0;
    cbpL = 0;
    for (int blk = 0; blk < 16; ++blk) {
        const int bx = kBlkX[blk], by = kBlkY[blk];
        const int gx = mbx * 4 + bx / 4, gy = mby * 4 + by / 4;
        const bool hasTop = gy > 0, hasLeft = gx > 0;
        bool hasTopRight = false;
        switch (kTopRightOf[blk]) {
        case 1: hasTopRight = true; break;
        case 2: hasTopRight = mby > 0; break;
        case 3: hasTopRight = mby > 0 && mbx + 1 < mbW; break;
        default: break;
        }
        int predicted = kI4Dc;
        if (hasTop && hasLeft)
            predicted = std::min(modes4[static_cast<size_t>(gy) * pitch + gx - 1], modes4[static_cast<size_t>(gy - 1) * pitch + gx]);
        const uint8_t* src = srcY + by * 16 + bx;
        uint8_t* dst = recY.data() + static_cast<size_t>(mby * 16 + by) * w + mbx * 16 + bx;
        H264Intra4x4Edges edges;
        H264LoadIntra4x4Edges(dst, w, hasTop, hasLeft, hasTopRight, edges);
        const H264Intra4x4Choice choice = H264BestIntra4x4Mode(edges, src, 16, predicted, lambda);
        total += choice.cost;
        if (total + lambda * (15 - blk) >= budget) return budget;
        mode4[blk] = static_cast<uint8_t>(choice.mode);
        predMode4[blk] = static_cast<uint8_t>(predicted);
        modes4[static_cast<size_t>(gy) * pitch + gx] = static_cast<uint8_t>(choice.mode);
        const uint32_t* pred = choice.rows;

        int dc = 0;
        const uint8_t* predSamples = reinterpret_cast<const uint8_t*>(pred);
        if (choice.sad <= zeroSad) {   // every level zero: the transform would find nothing
            std::memset(lumaAc[blk], 0, sizeof(lumaAc[blk]));
            for (int y = 0; y < 4; ++y) std::memcpy(dst + static_cast<size_t>(y) * w, &pred[y], 4);
            continue;
        }
        if (H264ResidualQuant4x4(src, 16, predSamples, 4, qp, true, 0, lumaAc[blk], &dc) > 0) {
            cbpL |= 1 << (blk / 4);
            int d[16];
            H264Dequant4x4(lumaAc[blk], qp, 0, d);
            H264Inverse4x4Add(d, predSamples, 4, dst, w);
        } else {
            for (int y = 0; y < 4; ++y) std::memcpy(dst + static_cast<size_t>(y) * w, &pred[y], 4);
        }
    }
    return total;
}

void H264Encoder::Impl::CodeLuma(bool intra16, int mbx, int mby) {
    uint8_t* rec = recY.data() + static_cast<size_t>(mby) * 16 * w + mbx * 16;
    // Blocks whose SAD proves every level zero skip the transform; their DC is the sum.
    int sads[16], sums[16];
    H264BlockSads(srcY, 16, predY, 16, 16, 16, sads, sums);
    const int zeroSad = H264ZeroBlockSad(qp, intra16);
    const int first = intra16 ? 1 : 0;
    int nonZero[16];
    for (int blk = 0; blk < 16; ++blk) {
        const int raster = (kBlkY[blk] / 4) * 4 + kBlkX[blk] / 4;
        if (sads[raster] <= zeroSad) {
            std::memset(lumaAc[blk], 0, sizeof(lumaAc[blk]));   // position 0 of Intra16x16 is unused
            nonZero[blk] = 0;
        } else {
            const int off = kBlkY[blk] * 16 + kBlkX[blk];
            nonZero[blk] = H264ResidualQuant4x4(srcY + off, 16, predY + off, 16, qp, intra16, first, lumaAc[blk], &sums[raster]);
        }
    }
    if (intra16) {
        bool anyAc = false;
        for (int blk = 0; blk < 16; ++blk) anyAc |= nonZero[blk] > 0;
        H264QuantLumaDc(sums, qp, true, lumaDc);   // sums now holds every block's DC coefficient
        cbpL = anyAc ? 15 : 0;
        int dcOut[16];
        H264DequantLumaDc(lumaDc, qp, dcOut);
        if (!anyAc) {
            for (int i = 0; i < 16; ++i) dcOut[i] = (dcOut[i] + 32) >> 6;
            H264AddBlockConstants(predY, 16, dcOut, 16, 16, rec, w);
            return;
        }
        for (int blk = 0; blk < 16; ++blk) {
            int d[16] = {0};
            H264Dequant4x4(lumaAc[blk], qp, 1, d);
            d[0] = dcOut[(kBlkY[blk] / 4) * 4 + kBlkX[blk] / 4];
            const int off = kBlkY[blk] * 16 + kBlkX[blk];
            H264Inverse4x4Add(d, predY + off, 16, rec + static_cast<size_t>(kBlkY[blk]) * w + kBlkX[blk], w);
        }
    } else {
        cbpL = 0;
        for (int blk = 0; blk < 16; ++blk)
            if (nonZero[blk] > 0) cbpL |= 1 << (blk / 4);
        for (int blk = 0; blk < 16; ++blk) {
            const int off = kBlkY[blk] * 16 + kBlkX[blk];
            uint8_t* dst = rec + static_cast<size_t>(kBlkY[blk]) * w + kBlkX[blk];
            if (cbpL & (1 << (blk / 4))) {
                int d[16];
                H264Dequant4x4(lumaAc[blk], qp, 0, d);
                H264Inverse4x4Add(d, predY + off, 16, dst, w);
            } else {
                for (int y = 0; y < 4; ++y) std::memcpy(dst + static_cast<size_t>(y) * w, predY + off + 16 * y, 4);
            }
        }
    }
}

void H264Encoder::Impl::CodeChroma(bool intra, int mbx, int mby) {
    bool anyDc = false, anyAc = false;
    const int zeroSad = H264ZeroBlockSad(qpc, intra);
    for (int c = 0; c < 2; ++c) {
        const uint8_t* src = c ? srcV : srcU;
        const uint8_t* pred = c ? predV : predU;
        int sads[4], dc[4];   // chroma blocks are numbered in raster order
        H264BlockSads(src, 8, pred, 8, 8, 8, sads, dc);
        for (int blk = 0; blk < 4; ++blk) {
            if (sads[blk] <= zeroSad) {
                std::memset(chromaAc[c][blk], 0, sizeof(chromaAc[c][blk]));   // position 0 is unused
            } else {
                const int off = (blk >> 1) * 32 + (blk & 1) * 4;
                anyAc |= H264ResidualQuant4x4(src + off, 8, pred + off, 8, qpc, intra, 1, chromaAc[c][blk], &dc[blk]) > 0;
            }
        }
        anyDc |= H264QuantChromaDc(dc, qpc, intra, chromaDc[c]) > 0;
    }
    cbpC = anyAc ? 2 : (anyDc ? 1 : 0);
    for (int c = 0; c < 2; ++c) {
        const uint8_t* pred = c ? predV : predU;
        uint8_t* rec = (c ? recV : recU).data() + static_cast<size_t>(mby) * 8 * cw + mbx * 8;
        int dcOut[4];
        H264DequantChromaDc(chromaDc[c], qpc, dcOut);
        if (cbpC != 2) {
            for (int i = 0; i < 4; ++i) dcOut[i] = (dcOut[i] + 32) >> 6;
            H264AddBlockConstants(pred, 8, dcOut, 8, 8, rec, cw);
            continue;
        }
        for (int blk = 0; blk < 4; ++blk) {
            int d[16] = {0};
            H264Dequant4x4(chromaAc[c][blk], qpc, 1, d);
            d[0] = dcOut[blk];
            const int off = (blk >> 1) * 32 + (blk & 1) * 4;
            H264Inverse4x4Add(d, pred + off, 8, rec + static_cast<size_t>((blk >> 1) * 4) * cw + (blk & 1) * 4, cw);
        }
    }
}

int H264Encoder::Impl::LumaNc(int gx, int gy) const {
    const int pitch = w / 4;
    const bool a = gx > 0, b = gy > 0;
    const int nA = a ? nzY[static_cast<size_t>(gy) * pitch + gx - 1] : 0;
    const int nB = b ? nzY[static_cast<size_t>(gy - 1) * pitch + gx] : 0;
    if (a && b) return (nA + nB + 1) >> 1;
    return a ? nA : nB;
}

int H264Encoder::Impl::ChromaNc(const std::vector<uint8_t>& nz, int gx, int gy) const {
    const int pitch = cw / 4;
    const bool a = gx > 0, b = gy > 0;
    const int nA = a ? nz[static_cast<size_t>(gy) * pitch + gx - 1] : 0;
    const int nB = b ? nz[static_cast<size_t>(gy - 1) * pitch + gx] : 0;
    if (a && b) return (nA + nB + 1) >> 1;
    return a ? nA : nB;
}

void H264Encoder::Impl::ClearNonZero(int mbx, int mby) {
    const int py = w / 4;
    for (int y = 0; y < 4; ++y) std::memset(&nzY[static_cast<size_t>(mby * 4 + y) * py + mbx * 4], 0, 4);
    const int pc = cw / 4;
    for (int y = 0; y < 2; ++y) {
        std::memset(&nzU[static_cast<size_t>(mby * 2 + y) * pc + mbx * 2], 0, 2);
        std::memset(&nzV[static_cast<size_t>(mby * 2 + y) * pc + mbx * 2], 0, 2);
    }
}

void H264Encoder::Impl::WriteResidual(bool intra16, int mbx, int mby) {
    const int py = w / 4;
    if (intra16) H264WriteResidualBlock(bw, lumaDc, 16, LumaNc(mbx * 4, mby * 4));
    for (int blk = 0; blk < 16; ++blk) {
        const int gx = mbx * 4 + kBlkX[blk] / 4, gy = mby * 4 + kBlkY[blk] / 4;
        int n = 0;
        if (cbpL & (1 << (blk / 4))) {
            const int nC = LumaNc(gx, gy);
            n = intra16 ? H264WriteResidualBlock(bw, lumaAc[blk] + 1, 15, nC) : H264WriteResidualBlock(bw, lumaAc[blk], 16, nC);
        }
        nzY[static_cast<size_t>(gy) * py + gx] = static_cast<uint8_t>(n);
    }
    if (cbpC != 0)
        for (int c = 0; c < 2; ++c) H264WriteResidualBlock(bw, chromaDc[c], 4, -1);
    const int pc = cw / 4;
    for (int c = 0; c < 2; ++c) {
        std::vector<uint8_t>& nz = c ? nzV : nzU;
        for (int blk = 0; blk < 4; ++blk) {
            const int gx = mbx * 2 + (blk & 1), gy = mby * 2 + (blk >> 1);
            int n = 0;
            if (cbpC == 2) n = H264WriteResidualBlock(bw, chromaAc[c][blk] + 1, 15, ChromaNc(nz, gx, gy));
            nz[static_cast<size_t>(gy) * pc + gx] = static_cast<uint8_t>(n);
        }
    }
}

// Zero-motion P_L0_16x16 with residual. Returns false, having written nothing but counted a
// skipped macroblock into skipRun, when the residual quantises to nothing (that is P_Skip).
bool H264Encoder::Impl::CodeInterMacroblock(int mbx, int mby, uint32_t& skipRun) {
    for (int c = 0; c < 2; ++c) {
        const uint8_t* ref = (c ? recV : recU).data() + static_cast<size_t>(mby) * 8 * cw + mbx * 8;
        uint8_t* pred = c ? predV : predU;
        for (int y = 0; y < 8; ++y) std::memcpy(pred + 8 * y, ref + static_cast<size_t>(y) * cw, 8);
    }
    CodeLuma(false, mbx, mby);
    CodeChroma(false, mbx, mby);
    SetModes4(mbx, mby, nullptr);
    if (cbpL == 0 && cbpC == 0) {
        ClearNonZero(mbx, mby);
        ++skipRun;
        return false;
    }
    bw.Ue(skipRun);
    skipRun = 0;
    bw.Ue(0);                                    // P_L0_16x16
    bw.Se(0);                                    // mvd_l0 x: the predictor is always zero
    bw.Se(0);                                    // mvd_l0 y
    bw.Ue(static_cast<uint32_t>(H264InterCbpCodeNum(cbpL | (cbpC << 4))));
    bw.Se(0);                                    // mb_qp_delta
    WriteResidual(false, mbx, mby);
    return true;
}

// Intra macroblock in an I or P slice: Intra_4x4 when its predictions plus mode bits beat the
// best 16x16 prediction (i16, predicted samples in i16Pred), else Intra16x16, which overwrites
// the trial reconstruction. Returns whether it chose Intra_4x4.
bool H264Encoder::Impl::CodeIntraMacroblock(int mbx, int mby, bool idr, const IntraChoice& i16, const uint8_t* i16Pred,
                                            uint32_t& skipRun) {
    const int chromaMode = BestChromaMode(mbx, mby);
    // Every 4x4 mode costs at least one bit, so a 16x16 cost below 24 lambda cannot lose.
    const int budget4x4 = i16.cost - 8 * lambda;
    const bool use4x4 = i16.cost > 24 * lambda && CodeIntra4x4(mbx, mby, budget4x4) < budget4x4;
    if (!use4x4) {
        SetModes4(mbx, mby, nullptr);
        std::memcpy(predY, i16Pred, 256);
        CodeLuma(true, mbx, mby);
    }
    CodeChroma(true, mbx, mby);
    if (!idr) {
        bw.Ue(skipRun);
        skipRun = 0;
    }
    const uint32_t typeOffset = idr ? 0 : 5;     // intra mb_type values follow the P types
    if (use4x4) {
        bw.Ue(typeOffset);                       // I_NxN
        for (int blk = 0; blk < 16; ++blk) {
            if (mode4[blk] == predMode4[blk]) {
                bw.Put(1, 1);                    // prev_intra4x4_pred_mode_flag
            } else {
                bw.Put(0, 1);
                bw.Put(mode4[blk] < predMode4[blk] ? mode4[blk] : mode4[blk] - 1u, 3);   // rem_intra4x4_pred_mode
            }
        }
        bw.Ue(static_cast<uint32_t>(chromaMode));
        const int cbp = cbpL | (cbpC << 4);
        bw.Ue(static_cast<uint32_t>(H264Intra4x4CbpCodeNum(cbp)));
        if (cbp != 0) {
            bw.Se(0);                            // mb_qp_delta
            WriteResidual(false, mbx, mby);
        } else {
            ClearNonZero(mbx, mby);
        }
    } else {
        bw.Ue(typeOffset + static_cast<uint32_t>(1 + i16.mode + 4 * cbpC + (cbpL ? 12 : 0)));   // I_16x16_m_c_l
        bw.Ue(static_cast<uint32_t>(chromaMode));
        bw.Se(0);                                // mb_qp_delta
        WriteResidual(true, mbx, mby);
    }
    return use4x4;
}

H264FrameInfo H264Encoder::Encode(const H264Picture& pic, bool idr, int qpIn, std::vector<uint8_t>& au) {
    Impl& m = *impl_;
    if (!pic.luma || !pic.chroma || pic.lumaPitch < m.w || pic.chromaPitch < m.w)
        throw std::invalid_argument("picture planes missing or pitch smaller than the coded width");
    H264FrameInfo info;
    idr = idr || !m.haveRef;
    m.qp = std::clamp(qpIn, 0, 51);
    m.qpc = H264ChromaQp(m.qp);
    m.lambda = std::max(1, static_cast<int>(std::lround(std::pow(2.0, (m.qp - 12) / 6.0))));
    if (idr) m.frameNum = 0;
    const bool intraOnly = idr || m.intraPicture;
    info.idr = idr;
    info.qp = m.qp;

    m.bw.Clear();
    m.WriteSliceHeader(idr, intraOnly);
    uint32_t skipRun = 0;
    for (int mby = 0; mby < m.mbH; ++mby) {
        for (int mbx = 0; mbx < m.mbW; ++mbx) {
            if (!intraOnly && m.SameAsPrevious(pic, mbx, mby)) {
                // Unchanged: the reference block already sits in the reconstruction.
                m.ClearNonZero(mbx, mby);
                m.SetModes4(mbx, mby, nullptr);
                ++skipRun;
                ++info.skipped;
                continue;
            }
            m.LoadSource(pic, mbx, mby);
            m.StoreSource(pic, mbx, mby);
            uint8_t intraPred[256];
            const IntraChoice intra = m.BestLumaMode(mbx, mby, intraPred);
            bool useInter = false;
            if (!intraOnly) {
                const uint8_t* ref = m.recY.data() + static_cast<size_t>(mby) * 16 * m.w + mbx * 16;
                for (int y = 0; y < 16; ++y) std::memcpy(m.predY + 16 * y, ref + static_cast<size_t>(y) * m.w, 16);
                // Zero-motion inter unless intra predicts clearly better: inter residuals of a
                // slightly changed block are cheap, and a moving edge prefers intra.
                useInter = Sad(m.srcY, m.predY, 256) <= intra.cost + 64;
            }
            if (useInter) {
                if (m.CodeInterMacroblock(mbx, mby, skipRun)) {
                    ++info.inter;
                } else {
                    ++info.skipped;
                }
            } else {
                if (m.CodeIntraMacroblock(mbx, mby, intraOnly, intra, intraPred, skipRun)) ++info.intra4x4;
                ++info.intra;
            }
        }
    }
    if (skipRun > 0) m.bw.Ue(skipRun);
    m.bw.TrailingBits();

    au.clear();
    if (idr) {
        H264AppendNal(au, m.cfg.headerNalRefIdc, 7, m.spsRbsp);
        H264AppendNal(au, m.cfg.headerNalRefIdc, 8, m.ppsRbsp);
        H264AppendNal(au, 3, 5, m.bw.Bytes());
        m.idrPicId = (m.idrPicId + 1) & 0xFFFF;
    } else {
        H264AppendNal(au, 2, 1, m.bw.Bytes());
    }
    m.frameNum = (m.frameNum + 1) & ((1u << kLog2MaxFrameNum) - 1);
    m.haveRef = true;
    m.reconNv12Valid = false;
    return info;
}

H264FrameInfo H264Encoder::EncodeIntra(const H264Picture& pic, int qp, std::vector<uint8_t>& au) {
    impl_->intraPicture = true;
    try {
        const H264FrameInfo info = Encode(pic, false, qp, au);
        impl_->intraPicture = false;
        return info;
    } catch (...) {
        impl_->intraPicture = false;
        throw;
    }
}

const std::vector<uint8_t>& H264Encoder::ReconLuma() const { return impl_->recY; }

const std::vector<uint8_t>& H264Encoder::ReconChroma() const {
    Impl& m = *impl_;
    if (!m.reconNv12Valid) {
        m.reconNv12.resize(static_cast<size_t>(m.w) * (m.h / 2));
        H264Interleave(m.recU.data(), m.recV.data(), m.recU.size(), m.reconNv12.data());
        m.reconNv12Valid = true;
    }
    return m.reconNv12;
}

}  // namespace vrk
