#pragma once
// The codec settings the encoder can be started with: the four-character codec codes the output
// pin offers a media type for, and the H.264 profiles and levels the encoding library takes.
// The control interface refuses anything else where it is set, so that an unsupported value
// never reaches a stream start. Plain functions without state; any thread.

#include <cstdint>

// "AVC " (H.264) or "MPG2" (MPEG-2 video).
bool IsSupportedCodec(uint32_t fourCC);
// Baseline (66), Main (77) or High (100).
bool IsSupportedProfile(uint16_t profile);
// A defined H.264 level_idc: 9 (level 1b), 10 to 13, 20 to 22, 30 to 32, 40 to 42, 50 to 52,
// 60 to 62.
bool IsSupportedLevel(uint16_t level);
