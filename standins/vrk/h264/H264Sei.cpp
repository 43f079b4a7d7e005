#include "H264Sei.h"

#include "H264BitWriter.h"

namespace vrk {

void H264AppendRecoveryPointSei(std::vector<uint8_t>& out, uint32_t recoveryFrameCount) {
    H264BitWriter payload;
    payload.Ue(recoveryFrameCount);   // recovery_frame_cnt
    payload.Flag(true);               // exact_match_flag
    payload.Flag(false);              // broken_link_flag
    payload.Put(0, 2);                // changing_slice_group_idc
    payload.TrailingBits();           // bit_equal_to_one, then zeros to the byte boundary

    H264BitWriter sei;
    sei.Put(6, 8);                    // payloadType: recovery point
    sei.Put(static_cast<uint32_t>(payload.Bytes().size()), 8);   // payloadSize (a few bytes)
    for (uint8_t b : payload.Bytes()) sei.Put(b, 8);
    sei.TrailingBits();               // rbsp_trailing_bits
    H264AppendNal(out, 0, 6, sei.Bytes());
}

}  // namespace vrk
