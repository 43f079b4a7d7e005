// H264Encoder: the H.264 bitstream encoder inside the stand-in encoding library.
//
// Turns NV12 pictures into an Annex B elementary stream that any conforming decoder plays:
// SPS and PPS before every IDR, one slice per picture, CAVLC entropy coding in every profile,
// Intra16x16 and Intra4x4 macroblocks in IDR pictures, and in P pictures P_Skip for macroblocks that did not
// change since the previous picture, zero-motion inter or intra macroblocks for the ones that
// did. The deblocking filter is switched off in every slice, so the encoder's reconstruction is
// exactly the decoder's output.
//
// Threading: an H264Encoder is used by one thread at a time (the library's encode call); it
// holds no lock. Separate instances share nothing and may run on separate threads.
//
// Failure: H264ConfigProblem says what is wrong with a configuration; the constructor throws
// std::invalid_argument for a configuration it names, so a caller that checked first never
// sees an exception. Encode throws std::invalid_argument for a picture without planes or with
// pitches smaller than the coded width; otherwise it always produces a decodable access unit.
// An access unit the caller drops (too large for its buffer) has still become the reference:
// the caller must ask for an IDR next.
//
// H264RateControl picks the QP of each picture from a target bitrate; the library asks it for
// a QP before Encode and reports the access unit size after it (same thread as the encoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vrk {

struct H264StreamConfig {
    int width = 0;                 // coded size in luma samples, multiples of 16
    int height = 0;
    int cropRight = 0;             // frame cropping to the display size, even numbers of samples
    int cropBottom = 0;
    int profileIdc = 100;          // 66 Baseline, 77 Main, 100 High
    int levelIdc = 40;             // level_idc, e.g. 31 for level 3.1, 40 for 4.0
    bool videoSignalType = false;  // write video_format / range / colour description in the VUI
    int videoFormat = 5;           // 5: unspecified
    bool fullRange = false;
    bool colourDescription = false;
    int colourPrimaries = 2;       // 2: unspecified
    int transfer = 2;
    int matrix = 2;
    int fpsNum = 0;                // VUI timing information when both are > 0
    int fpsDen = 0;
    int constraintFlags = -1;      // the SPS byte of constraint_set0..5_flag; -1: from the profile
    int headerNalRefIdc = 3;       // nal_ref_idc of the SPS and PPS NAL units, 1 to 3
};

// Empty when the configuration is usable, otherwise what is wrong with it.
std::string H264ConfigProblem(const H264StreamConfig& config);

// Coded size (multiples of 16) and cropping for a display size; false for odd or empty sizes.
bool H264ConfigForDisplaySize(int displayWidth, int displayHeight, H264StreamConfig& config);

// One NV12 picture of the coded size: luma plane, then interleaved Cb/Cr at half resolution.
struct H264Picture {
    const uint8_t* luma = nullptr;
    ptrdiff_t lumaPitch = 0;
    const uint8_t* chroma = nullptr;
    ptrdiff_t chromaPitch = 0;
};

struct H264FrameInfo {
    bool idr = false;     // the access unit is an IDR picture (with SPS and PPS)
    int qp = 0;           // the slice QP used
    int skipped = 0;      // macroblocks coded as P_Skip
    int intra = 0;        // intra macroblocks
    int intra4x4 = 0;     // of which Intra_4x4
    int inter = 0;        // zero-motion inter macroblocks with residual
};

class H264Encoder {
public:
    explicit H264Encoder(const H264StreamConfig& config);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Encodes one picture into accessUnit (replaced, Annex B with 4-byte start codes). idr asks
    // for an IDR picture; the first picture is always one. qp is clamped to 0..51.
    H264FrameInfo Encode(const H264Picture& picture, bool idr, int qp, std::vector<uint8_t>& accessUnit);

    // Encodes one non-IDR I picture (slice type I, frame_num continuing): a GOP start between
    // IDRs. The first picture of a stream is an IDR all the same.
    H264FrameInfo EncodeIntra(const H264Picture& picture, int qp, std::vector<uint8_t>& accessUnit);

    // SPS and PPS NAL units, each with its 4-byte start code, as written before every IDR.
    void Headers(std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) const;

    // The reconstructed picture of the last Encode (what a decoder outputs), coded size, NV12.
    const std::vector<uint8_t>& ReconLuma() const;
    const std::vector<uint8_t>& ReconChroma() const;   // pitch = width

    const H264StreamConfig& Config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// QP per picture from a target bitrate. A bit budget (target bits per frame minus bits spent)
// acts as a virtual buffer of one second: overspending raises the QP, saving lowers it, by at
// most a few steps per picture. P pictures that cost almost nothing (static desktop) leave the
// QP alone, and the budget they save is capped at half a second, so a long idle period does not
// buy a burst of huge pictures afterwards. With no target (targetKbps <= 0) the QP stays at
// initialQp. Used on the encoding thread only.
class H264RateControl {
public:
    H264RateControl(int targetKbps, int fpsNum, int fpsDen, int initialQp = 26, int minQp = 10, int maxQp = 51);
    int NextQp() const;
    void Update(size_t accessUnitBytes, bool idr);

private:
    double bitsPerFrame_ = 0.0;
    double window_ = 0.0;    // one second of bits
    double budget_ = 0.0;    // bits saved (positive) or overspent (negative)
    double qp_;
    int minQp_;
    int maxQp_;
};

}  // namespace vrk
