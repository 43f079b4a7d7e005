// Dispatch entries of the image operations: one table of six variants per operation, indexed by the
// dispatch path (ImgGetDispatchPath). Each call reads the index and hands its arguments unchanged to
// the variant, whose status is returned as is. No state of its own, no lock.
#include "imgprim/ImgPrim.h"

#include "imgprim/ImgInitPlan.h"
#include "imgprim/ImgVariants.h"
#include "imgprim/ImgVectorExtensions.h"

namespace {

using MirrorFn = ImgStatus (*)(uint8_t*, int32_t, ImgSize, int32_t);

// Path 5 converts with the widest kernel this processor has: AVX-512VBMI, AVX-512BW, AVX2 or 128-bit
// AVX. All of them give the same bytes; the extensions are detected once per process.
ImgStatus BgraToYuv420WidestAvx(const uint8_t* src, int32_t srcStep, uint8_t* const planes[3],
                                const int32_t steps[3], ImgSize size)
{
    return ImgWidestAvxBgraToYuv420(ImgVectorExtensions())(src, srcStep, planes, steps, size);
}

const ImgBgraToYuv420Fn kBgraToYuv420[6] = {
    ImgBgraToYuv420Bt709_Sse2,  ImgBgraToYuv420Bt709_Sse2,  ImgBgraToYuv420Bt709_Ssse3,
    ImgBgraToYuv420Bt709_Ssse3, ImgBgraToYuv420Bt709_Sse41, BgraToYuv420WidestAvx,
};

const MirrorFn kMirror32[6] = {
    ImgMirrorInPlace32_Sse2,  ImgMirrorInPlace32_Sse2,  ImgMirrorInPlace32_Ssse3,
    ImgMirrorInPlace32_Ssse3, ImgMirrorInPlace32_Sse41, ImgMirrorInPlace32_Avx,
};

const MirrorFn kMirror24[6] = {
    ImgMirrorInPlace24_Sse2,  ImgMirrorInPlace24_Sse2,  ImgMirrorInPlace24_Ssse3,
    ImgMirrorInPlace24_Ssse3, ImgMirrorInPlace24_Sse41, ImgMirrorInPlace24_Avx,
};

inline int32_t Path()
{
    const int32_t p = ImgGetDispatchPath();
    return (p >= 0 && p < 6) ? p : 0;
}

} // namespace

ImgBgraToYuv420Fn ImgWidestAvxBgraToYuv420(uint32_t extensions)
{
    if (extensions & ImgVecAvx512vbmi)
        return ImgBgraToYuv420Bt709_Avx512vbmi;
    if (extensions & ImgVecAvx512bw)
        return ImgBgraToYuv420Bt709_Avx512bw;
    if (extensions & ImgVecAvx2)
        return ImgBgraToYuv420Bt709_Avx2;
    return ImgBgraToYuv420Bt709_Avx;
}

ImgStatus ImgBgraToYuv420Bt709(const uint8_t* src, int32_t srcStep, uint8_t* const planes[3],
                               const int32_t steps[3], ImgSize size)
{
    return kBgraToYuv420[Path()](src, srcStep, planes, steps, size);
}

ImgStatus ImgMirrorInPlace32(uint8_t* image, int32_t step, ImgSize size, int32_t axis)
{
    return kMirror32[Path()](image, step, size, axis);
}

ImgStatus ImgMirrorInPlace24(uint8_t* image, int32_t step, ImgSize size, int32_t axis)
{
    return kMirror24[Path()](image, step, size, axis);
}
