#include "imgprim/ImgVectorExtensions.h"

#include <atomic>

uint32_t ImgDetectVectorExtensionsFrom(const CpuInfoSource& cpu)
{
    enum { EAX = 0, EBX = 1, ECX = 2 };
    uint32_t l1[4] = {};
    cpu.Cpuid(l1, 1, 0);
    const uint32_t osxsaveAndAvx = (1u << 27) | (1u << 28);
    if ((l1[ECX] & osxsaveAndAvx) != osxsaveAndAvx)
        return 0; // XGETBV is only defined when the OS has enabled XSAVE
    const uint64_t xcr0 = cpu.ReadXcr0();
    if ((xcr0 & 0x6u) != 0x6u)
        return 0; // the OS does not save the SSE and AVX state
    uint32_t l0[4] = {};
    cpu.Cpuid(l0, 0, 0);
    if (l0[EAX] < 7)
        return 0; // a processor without leaf 7 answers it with another leaf's words
    uint32_t l7[4] = {};
    cpu.Cpuid(l7, 7, 0);
    const uint32_t ebx = l7[EBX];
    if (!((ebx >> 5) & 1u))
        return 0;
    const uint32_t avx512FBwVl = (1u << 16) | (1u << 30) | (1u << 31);
    const uint64_t opmaskAndZmmState = 0xE0u; // opmask, upper halves of ZMM0-15, ZMM16-31
    if ((ebx & avx512FBwVl) != avx512FBwVl || (xcr0 & opmaskAndZmmState) != opmaskAndZmmState)
        return ImgVecAvx2;
    const uint32_t vbmi = (l7[ECX] >> 1) & 1u;
    return ImgVecAvx2 | ImgVecAvx512bw | (vbmi ? ImgVecAvx512vbmi : 0u);
}

uint32_t ImgVectorExtensions()
{
    static std::atomic<uint32_t> cached{0};
    static std::atomic<int32_t> valid{0};
    if (valid.load(std::memory_order_acquire))
        return cached.load(std::memory_order_relaxed);
    const uint32_t ext = ImgDetectVectorExtensionsFrom(HardwareCpu());
    cached.store(ext, std::memory_order_relaxed);
    valid.store(1, std::memory_order_release);
    return ext;
}
