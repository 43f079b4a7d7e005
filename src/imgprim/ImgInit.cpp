#include "imgprim/ImgPrim.h"

#include "imgprim/ImgCpuPlatform.h"
#include "imgprim/ImgHostLimits.h"
#include "imgprim/ImgInitPlan.h"

#include <atomic>

namespace {

// Library state. Plain process-wide words without a lock: every writer stores the same values on one
// machine, and readers only need to see some complete value (atomics keep that well-defined).
std::atomic<int32_t> g_codePath{0};
// The path the dispatch entries use: the code path, capped at the highest path this processor can
// run, so that a processor-type code naming a newer processor never runs missing instructions.
std::atomic<int32_t> g_dispatchPath{0};
std::atomic<uint64_t> g_enabledMask{ImgCpuMmx | ImgCpuSse | ImgCpuSse2};
std::atomic<int32_t> g_threadCount{1};
std::atomic<uint64_t> g_detectedMask{0};
std::atomic<int32_t> g_detectedValid{0};

// Detection runs once per process; the mask is stored before the valid flag.
uint64_t DetectCpuFeaturesCached()
{
    if (g_detectedValid.load(std::memory_order_acquire))
        return g_detectedMask.load(std::memory_order_relaxed);
    const uint64_t mask = ImgDetectCpuFeaturesFrom(HardwareCpu());
    g_detectedMask.store(mask, std::memory_order_relaxed);
    g_detectedValid.store(1, std::memory_order_release);
    return mask;
}

// The OpenMP runtime's team size: the first number of OMP_NUM_THREADS when it is a positive
// number, else the processor count. Read here rather than from the runtime: the statically linked
// OpenMP runtime keeps a record (a thread handle and an event) of the thread that loads this
// module, lost when the module is unloaded while that thread lives on, as an agent's does.
int MaxTeamThreads(int processors)
{
    char text[64] = {};
    if (!ImgHostOmpNumThreads(text, sizeof(text)))
        return processors;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    if (*p < '0' || *p > '9')
        return processors;
    unsigned long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 0x7FFFFFFFul)
            return processors;
    }
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    if ((*p != '\0' && *p != ',') || value == 0)
        return processors;
    return static_cast<int>(value);
}

void SetThreadCountFromRuntime()
{
    const int procs = ImgHostProcessorCount();
    const int maxThreads = MaxTeamThreads(procs);
    ImgSetThreadCount(procs < maxThreads ? procs : maxThreads); // below 1 leaves the count as it is
}

void Apply(const ImgCodePathChoice& choice)
{
    const int32_t runnable = ImgChooseCodePath(DetectCpuFeaturesCached()).path;
    g_codePath.store(choice.path, std::memory_order_relaxed);
    g_dispatchPath.store(choice.path < runnable ? choice.path : runnable, std::memory_order_relaxed);
    ImgSetFeatureMask(choice.enabledMask);
}

struct Bits {
    int reg;
    int bit;
    uint64_t feature;
};

} // namespace

uint64_t ImgDetectCpuFeaturesFrom(const CpuInfoSource& cpu)
{
    enum { EAX = 0, ECX = 2, EDX = 3 };
    static const Bits kLeaf1Bits[] = {
        {EDX, 23, ImgCpuMmx},  {EDX, 25, ImgCpuSse},   {EDX, 26, ImgCpuSse2},
        {ECX, 0, ImgCpuSse3},  {ECX, 9, ImgCpuSsse3},  {ECX, 22, ImgCpuMovbe},
        {ECX, 19, ImgCpuSse41}, {ECX, 20, ImgCpuSse42}, {ECX, 28, ImgCpuAvx},
        {ECX, 25, ImgCpuAes},  {ECX, 1, ImgCpuPclmulqdq},
    };
    uint32_t l1[4] = {};
    cpu.Cpuid(l1, 1, 0);
    uint64_t mask = 0;
    for (const Bits& b : kLeaf1Bits) {
        if ((l1[b.reg] >> b.bit) & 1u)
            mask |= b.feature;
    }
    const uint32_t osxsaveAndAvx = (1u << 27) | (1u << 28);
    if ((l1[ECX] & osxsaveAndAvx) == osxsaveAndAvx && CpuHasAvxOsSupport(cpu))
        mask |= ImgCpuAvxOs;
    if (((l1[EAX] >> 8) & 0xFu) == 0xBu) {
        uint32_t ext[4] = {};
        cpu.Cpuid(ext, 0x20000001u, 0);
        if ((ext[EDX] >> 1) & 1u)
            mask |= ImgCpuFamilyBExt;
    }
    return mask;
}

ImgCodePathChoice ImgChooseCodePath(uint64_t d)
{
    if ((d & ImgCpuAvx) && (d & ImgCpuAvxOs))
        return {5, d & 0xFDF, ImgStsNoErr};
    if (d & ImgCpuSse41)
        return {4, d & 0xCDF, ImgStsNoErr};
    if ((d & ImgCpuMovbe) && (d & ImgCpuSsse3))
        return {3, d & 0x3F, ImgStsNoErr};
    if (d & ImgCpuSsse3)
        return {2, d & 0x1F, ImgStsNoErr};
    if (d & ImgCpuSse3)
        return {1, d & 0xF, ImgStsNoErr};
    return {0, d & 0x7, ImgStsCpuBelowRequirement};
}

ImgCodePathChoice ImgPlanInit(const CpuInfoSource& cpu, uint64_t detected)
{
    ImgCodePathChoice choice = ImgChooseCodePath(detected);
    if (!CpuIsVeloqVendor(cpu))
        choice.status = ImgStsNotMakerCpu;
    return choice;
}

ImgStatus ImgChooseCodePathForCpuType(int32_t t, ImgCodePathChoice* choice)
{
    struct Row {
        int32_t codes[3];
        int count;
        int32_t path;
        uint64_t mask;
    };
    static const Row kRows[] = {
        {{0, 32, 66}, 3, 1, 0xF},   {{33, 34, 67}, 3, 2, 0x1F}, {{36}, 1, 3, 0x3F},
        {{35, 68}, 2, 4, 0x5F},     {{37, 69}, 2, 4, 0xDF},     {{38, 71}, 2, 4, 0xCDF},
        {{70}, 1, 5, 0xFDF},
    };
    for (const Row& row : kRows) {
        for (int i = 0; i < row.count; ++i) {
            if (row.codes[i] == t) {
                *choice = {row.path, row.mask, ImgStsNoErr};
                return ImgStsNoErr;
            }
        }
    }
    if ((t >= 1 && t <= 11) || t == 64 || t == 65 || t == 96)
        return ImgStsCpuBelowRequirement;
    return ImgStsBadCpuType;
}

ImgStatus ImgInit()
{
    SetThreadCountFromRuntime();
    uint64_t mask = 0;
    ImgGetCpuFeatures(&mask, nullptr);
    const ImgCodePathChoice choice = ImgPlanInit(HardwareCpu(), DetectCpuFeaturesCached());
    Apply(choice);
    return choice.status;
}

ImgStatus ImgInitForCpu(int32_t cpuType)
{
    SetThreadCountFromRuntime();
    if (cpuType == -1)
        return ImgInit();
    ImgCodePathChoice choice{};
    const ImgStatus status = ImgChooseCodePathForCpuType(cpuType, &choice);
    if (status == ImgStsNoErr)
        Apply(choice);
    return status;
}

ImgStatus ImgInitEntry()
{
    return ImgInit();
}

ImgStatus ImgInitForCpuEntry(int32_t cpuType)
{
    return ImgInitForCpu(cpuType);
}

int32_t ImgGetThreadCount()
{
    return g_threadCount.load(std::memory_order_relaxed);
}

ImgStatus ImgSetThreadCount(int32_t n)
{
    if (n < 1)
        return ImgStsSizeErr;
    g_threadCount.store(n, std::memory_order_relaxed);
    return ImgStsNoErr;
}

ImgStatus ImgGetCpuFeatures(uint64_t* mask, uint32_t record[4])
{
    if (!mask)
        return ImgStsNullPtrErr;
    const bool query = (*mask == ImgCpuidQueryTag);
    *mask = DetectCpuFeaturesCached();
    if (record) {
        const uint32_t leaf = query ? record[0] : 1u;
        const uint32_t subLeaf = query ? record[2] : 0u;
        imgplatform::Cpuid(record, leaf, subLeaf);
    }
    return ImgStsNoErr;
}

ImgStatus ImgSetFeatureMask(uint64_t mask)
{
    g_enabledMask.store(mask, std::memory_order_relaxed);
    return ImgStsNoErr;
}

int32_t ImgTestFeatureMask(uint64_t features)
{
    return (g_enabledMask.load(std::memory_order_relaxed) & features) == features ? 1 : 0;
}

void ImgCpuid(uint32_t record[4], uint32_t leaf, int32_t subLeaf)
{
    if (record)
        imgplatform::Cpuid(record, leaf, static_cast<uint32_t>(subLeaf));
}

int32_t ImgGetCodePath()
{
    return g_codePath.load(std::memory_order_relaxed);
}

int32_t ImgGetDispatchPath()
{
    return g_dispatchPath.load(std::memory_order_relaxed);
}
