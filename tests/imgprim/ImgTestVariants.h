// The code variants as tables for value-parameterised tests, each with the lowest code path whose
// processor can run it and the wider vector extensions it needs beyond that; Runnable() says
// whether the processor running the test can.
#pragma once

#include "imgprim/ImgInitPlan.h"
#include "imgprim/ImgVariants.h"
#include "imgprim/ImgVectorExtensions.h"

#include <ostream>

namespace imgtest {

struct Variant {
    const char* name;
    int32_t minPath;
    uint32_t extensions; // ImgVecAvx2, ImgVecAvx512bw, ImgVecAvx512vbmi
    ImgStatus (*convert)(const uint8_t*, int32_t, uint8_t* const[3], const int32_t[3], ImgSize);
    ImgStatus (*mirror32)(uint8_t*, int32_t, ImgSize, int32_t); // null: a conversion-only kernel
    ImgStatus (*mirror24)(uint8_t*, int32_t, ImgSize, int32_t);

    bool Runnable() const
    {
        uint64_t mask = 0;
        ImgGetCpuFeatures(&mask, nullptr);
        return ImgChooseCodePath(mask).path >= minPath && (ImgVectorExtensions() & extensions) == extensions;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Variant& v) { return os << v.name; }

// Every operation's variants.
inline const Variant kVariants[] = {
    {"Sse2", 0, 0, ImgBgraToYuv420Bt709_Sse2, ImgMirrorInPlace32_Sse2, ImgMirrorInPlace24_Sse2},
    {"Ssse3", 2, 0, ImgBgraToYuv420Bt709_Ssse3, ImgMirrorInPlace32_Ssse3, ImgMirrorInPlace24_Ssse3},
    {"Sse41", 4, 0, ImgBgraToYuv420Bt709_Sse41, ImgMirrorInPlace32_Sse41, ImgMirrorInPlace24_Sse41},
    {"Avx", 5, 0, ImgBgraToYuv420Bt709_Avx, ImgMirrorInPlace32_Avx, ImgMirrorInPlace24_Avx},
    {"Dispatch", 0, 0, ImgBgraToYuv420Bt709, ImgMirrorInPlace32, ImgMirrorInPlace24},
};

// The conversion's: the same, plus the wider kernels that path 5 runs where the processor has them.
inline const Variant kConvertVariants[] = {
    kVariants[0], kVariants[1], kVariants[2], kVariants[3],
    {"Avx2", 5, ImgVecAvx2, ImgBgraToYuv420Bt709_Avx2, nullptr, nullptr},
    {"Avx512bw", 5, ImgVecAvx512bw, ImgBgraToYuv420Bt709_Avx512bw, nullptr, nullptr},
    {"Avx512vbmi", 5, ImgVecAvx512vbmi, ImgBgraToYuv420Bt709_Avx512vbmi, nullptr, nullptr},
    kVariants[4],
};

#define IMG_SKIP_UNLESS_RUNNABLE(v)                                                                \
    do {                                                                                           \
        if (!(v).Runnable())                                                                       \
            GTEST_SKIP() << (v).name << " needs instructions this processor lacks";                                \
    } while (0)

} // namespace imgtest
