#include "encoder/CodecSupport.h"

#include "dispatcher/VrkApi.h"

namespace {

constexpr uint32_t kCodecMpeg2 = VRKMakeFourCC('M', 'P', 'G', '2');

constexpr uint16_t kLevels[] = {9, 10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};

}  // namespace

bool IsSupportedCodec(uint32_t fourCC)
{
    return fourCC == VRK_CODEC_AVC || fourCC == kCodecMpeg2;
}

bool IsSupportedProfile(uint16_t profile)
{
    return profile == VRK_PROFILE_AVC_BASELINE || profile == VRK_PROFILE_AVC_MAIN || profile == VRK_PROFILE_AVC_HIGH;
}

bool IsSupportedLevel(uint16_t level)
{
    for (const uint16_t known : kLevels) {
        if (level == known) {
            return true;
        }
    }
    return false;
}
