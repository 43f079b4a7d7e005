// H264Sei: SEI NAL units the stand-in encoding library puts into access units.
//
// Pure functions; callable from any thread; nothing fails.
#pragma once

#include <cstdint>
#include <vector>

namespace vrk {

// Appends one SEI NAL unit (nal_ref_idc 0) with a recovery point message (payload type 6):
// recovery_frame_cnt as given, exact_match_flag 1, broken_link_flag 0, changing_slice_group_idc 0.
void H264AppendRecoveryPointSei(std::vector<uint8_t>& out, uint32_t recoveryFrameCount);

}  // namespace vrk
