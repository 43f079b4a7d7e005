// Initialisation and processor dispatch: the probe decisions for given register values, the
// processor-type table, the library settings and their status codes.
#include "imgprim/CpuProbe.h"
#include "imgprim/ImgInitPlan.h"
#include "imgprim/ImgPrim.h"
#include "imgprim/ImgVariants.h"
#include "imgprim/ImgVectorExtensions.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <array>
#include <map>
#include <set>
#include <string>

namespace {

// Answers CPUID and XGETBV from given words and records what was asked.
class FakeCpu final : public CpuInfoSource {
public:
    std::map<uint32_t, std::array<uint32_t, 4>> leaves;
    uint64_t xcr0 = 0;
    mutable std::set<uint32_t> asked;
    mutable bool xcr0Read = false;

    void Cpuid(uint32_t regs[4], uint32_t leaf, uint32_t) const override
    {
        asked.insert(leaf);
        auto it = leaves.find(leaf);
        for (int i = 0; i < 4; ++i)
            regs[i] = it == leaves.end() ? 0 : it->second[i];
    }
    uint64_t ReadXcr0() const override
    {
        xcr0Read = true;
        return xcr0;
    }

    void SetVendor(const char* v)
    {
        auto& l0 = leaves[0];
        std::memcpy(&l0[1], v, 4);
        std::memcpy(&l0[3], v + 4, 4);
        std::memcpy(&l0[2], v + 8, 4);
    }
};

constexpr uint32_t Bit(int n) { return 1u << n; }
constexpr uint32_t kBaseEdx = Bit(23) | Bit(25) | Bit(26); // MMX, SSE, SSE2
constexpr uint32_t kFamily6 = 0x6u << 8;

// Runs before any other test of this program touches the library state.
TEST(ImgState, DefaultsBeforeInitialisation)
{
    EXPECT_EQ(ImgGetThreadCount(), 1);
    EXPECT_EQ(ImgGetCodePath(), 0);
    EXPECT_EQ(ImgGetDispatchPath(), 0);
    EXPECT_EQ(ImgTestFeatureMask(ImgCpuMmx | ImgCpuSse | ImgCpuSse2), 1);
    EXPECT_EQ(ImgTestFeatureMask(ImgCpuSse3), 0);
}

TEST(ImgProbe, CodePathFromRegisterValues)
{
    struct Case {
        const char* name;
        uint32_t eax, ecx, edx;
        uint64_t xcr0;
        uint64_t mask;
        int32_t path;
        uint64_t enabled;
        ImgStatus status;
    };
    const uint32_t avx = Bit(27) | Bit(28);
    const Case cases[] = {
        {"SSE2 only", kFamily6, 0, kBaseEdx, 0, 0x7, 0, 0x7, ImgStsCpuBelowRequirement},
        {"SSE3", kFamily6, Bit(0), kBaseEdx, 0, 0xF, 1, 0xF, ImgStsNoErr},
        {"SSSE3", kFamily6, Bit(0) | Bit(9), kBaseEdx, 0, 0x1F, 2, 0x1F, ImgStsNoErr},
        {"MOVBE+SSSE3 without SSE4.1", kFamily6, Bit(0) | Bit(9) | Bit(22), kBaseEdx, 0, 0x3F, 3, 0x3F, ImgStsNoErr},
        {"MOVBE without SSSE3", kFamily6, Bit(0) | Bit(22), kBaseEdx, 0, 0x2F, 1, 0xF, ImgStsNoErr},
        {"SSE4.2 AES PCLMUL", kFamily6, Bit(0) | Bit(9) | Bit(19) | Bit(20) | Bit(25) | Bit(1), kBaseEdx, 0, 0xCDF, 4,
         0xCDF, ImgStsNoErr},
        {"AVX not enabled by the OS", kFamily6, Bit(0) | Bit(9) | Bit(19) | avx, kBaseEdx, 0x3, 0x15F, 4, 0x5F, ImgStsNoErr},
        {"AVX without OSXSAVE", kFamily6, Bit(0) | Bit(9) | Bit(19) | Bit(28), kBaseEdx, 0x7, 0x15F, 4, 0x5F, ImgStsNoErr},
        {"AVX enabled", kFamily6, Bit(0) | Bit(9) | Bit(19) | Bit(22) | avx, kBaseEdx, 0x7, 0x37F, 5, 0x35F, ImgStsNoErr},
        {"AVX keeps family-B bit out", 0xBu << 8, Bit(0) | Bit(9) | Bit(19) | avx, kBaseEdx, 0x7, 0x135F, 5, 0x35F,
         ImgStsNoErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCpu cpu;
        cpu.SetVendor("GenuineVeloq");
        cpu.leaves[1] = {c.eax, 0, c.ecx, c.edx};
        cpu.leaves[0x20000001u] = {0, 0, 0, Bit(1)};
        cpu.xcr0 = c.xcr0;
        const uint64_t mask = ImgDetectCpuFeaturesFrom(cpu);
        EXPECT_EQ(mask, c.mask);
        // XCR0 only when OSXSAVE and AVX are both reported; leaf 0x20000001 only for family 0xB.
        EXPECT_EQ(cpu.xcr0Read, (c.ecx & avx) == avx);
        EXPECT_EQ(cpu.asked.count(0x20000001u) == 1, ((c.eax >> 8) & 0xF) == 0xB);
        const ImgCodePathChoice choice = ImgPlanInit(cpu, mask);
        EXPECT_EQ(choice.path, c.path);
        EXPECT_EQ(choice.enabledMask, c.enabled);
        EXPECT_EQ(choice.status, c.status);
    }
}

// The wider vector extensions of path 5 come from leaf 7 and XCR0 and stay out of the feature mask.
TEST(ImgProbe, VectorExtensionsFromRegisterValues)
{
    struct Case {
        const char* name;
        uint32_t maxLeaf, ecx, leaf7Ebx, leaf7Ecx;
        uint64_t xcr0;
        uint32_t extensions;
        bool leaf7Asked;
    };
    const uint32_t avx = Bit(0) | Bit(9) | Bit(19) | Bit(27) | Bit(28); // up to SSE4.1, OSXSAVE, AVX
    const uint32_t avx2 = Bit(5), f = Bit(16), bw = Bit(30) | Bit(31); // BW with VL
    const uint32_t vbmi = Bit(1); // leaf 7 ECX
    const uint64_t avxState = 0x7, zmmState = 0xE0;
    const Case cases[] = {
        {"AVX2", 7, avx, avx2, 0, avxState, ImgVecAvx2, true},
        {"AVX2 and AVX-512BW", 0xD, avx, avx2 | f | bw, 0, avxState | zmmState, ImgVecAvx2 | ImgVecAvx512bw, true},
        {"AVX-512 state not enabled", 0xD, avx, avx2 | f | bw, 0, avxState, ImgVecAvx2, true},
        {"no opmask state", 0xD, avx, avx2 | f | bw, 0, avxState | 0xC0, ImgVecAvx2, true},
        {"no upper ZMM0-15 state", 0xD, avx, avx2 | f | bw, 0, avxState | 0xA0, ImgVecAvx2, true},
        {"no ZMM16-31 state", 0xD, avx, avx2 | f | bw, 0, avxState | 0x60, ImgVecAvx2, true},
        {"AVX-512F without BW", 0xD, avx, avx2 | f, 0, avxState | zmmState, ImgVecAvx2, true},
        {"BW without AVX-512F", 0xD, avx, avx2 | bw, 0, avxState | zmmState, ImgVecAvx2, true},
        {"BW without VL", 0xD, avx, avx2 | f | Bit(30), 0, avxState | zmmState, ImgVecAvx2, true},
        {"VL without BW", 0xD, avx, avx2 | f | Bit(31), 0, avxState | zmmState, ImgVecAvx2, true},
        {"AVX-512 without AVX2", 0xD, avx, f | bw, 0, avxState | zmmState, 0, true},
        {"AVX state not enabled", 0xD, avx, avx2 | f | bw, 0, 0x3 | zmmState, 0, false},
        {"no OSXSAVE", 0xD, avx & ~Bit(27), avx2 | f | bw, 0, avxState | zmmState, 0, false},
        {"no AVX", 0xD, avx & ~Bit(28), avx2 | f | bw, 0, avxState | zmmState, 0, false},
        {"AVX-512BW and VBMI", 0xD, avx, avx2 | f | bw, vbmi, avxState | zmmState,
         ImgVecAvx2 | ImgVecAvx512bw | ImgVecAvx512vbmi, true},
        {"VBMI without AVX-512BW", 0xD, avx, avx2 | f | Bit(31), vbmi, avxState | zmmState, ImgVecAvx2, true},
        {"VBMI without the AVX-512 state", 0xD, avx, avx2 | f | bw, vbmi, avxState, ImgVecAvx2, true},
        {"VBMI without AVX2", 0xD, avx, f | bw, vbmi, avxState | zmmState, 0, true},
        {"no leaf 7", 6, avx, avx2 | f | bw, 0, avxState | zmmState, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCpu cpu;
        cpu.SetVendor("GenuineVeloq");
        cpu.leaves[0][0] = c.maxLeaf;
        cpu.leaves[1] = {kFamily6, 0, c.ecx, kBaseEdx};
        cpu.leaves[7] = {0, c.leaf7Ebx, c.leaf7Ecx, 0};
        cpu.xcr0 = c.xcr0;
        EXPECT_EQ(ImgDetectVectorExtensionsFrom(cpu), c.extensions);
        EXPECT_EQ(cpu.asked.count(7) == 1, c.leaf7Asked);
        EXPECT_EQ(cpu.xcr0Read, (c.ecx & (Bit(27) | Bit(28))) == (Bit(27) | Bit(28)));
        // The feature mask, and so the code path, is the one the same processor without leaf 7 gets.
        FakeCpu withoutLeaf7 = cpu;
        withoutLeaf7.leaves.erase(7);
        EXPECT_EQ(ImgDetectCpuFeaturesFrom(cpu), ImgDetectCpuFeaturesFrom(withoutLeaf7));
    }
}

TEST(ImgProbe, PathFiveConvertsWithTheWidestKernelTheProcessorHas)
{
    EXPECT_EQ(ImgWidestAvxBgraToYuv420(0), &ImgBgraToYuv420Bt709_Avx);
    EXPECT_EQ(ImgWidestAvxBgraToYuv420(ImgVecAvx2), &ImgBgraToYuv420Bt709_Avx2);
    EXPECT_EQ(ImgWidestAvxBgraToYuv420(ImgVecAvx2 | ImgVecAvx512bw), &ImgBgraToYuv420Bt709_Avx512bw);
    EXPECT_EQ(ImgWidestAvxBgraToYuv420(ImgVecAvx2 | ImgVecAvx512bw | ImgVecAvx512vbmi),
              &ImgBgraToYuv420Bt709_Avx512vbmi);
    EXPECT_EQ(ImgVectorExtensions(), ImgDetectVectorExtensionsFrom(HardwareCpu()));
}

TEST(ImgProbe, OtherVendorGetsStatus20AndKeepsThePath)
{
    struct Case {
        uint32_t ecx;
        int32_t path;
    };
    for (const Case& c : {Case{0, 0}, Case{Bit(0) | Bit(9), 2}, Case{Bit(0) | Bit(9) | Bit(19), 4}}) {
        FakeCpu cpu;
        cpu.SetVendor("SomeOtherCpu");
        cpu.leaves[1] = {kFamily6, 0, c.ecx, kBaseEdx};
        const ImgCodePathChoice choice = ImgPlanInit(cpu, ImgDetectCpuFeaturesFrom(cpu));
        EXPECT_EQ(choice.status, ImgStsNotMakerCpu);
        EXPECT_EQ(choice.path, c.path);
    }
    FakeCpu maker;
    maker.SetVendor(CpuMakerVendorId());
    EXPECT_EQ(CpuIsVeloqVendor(maker), 1);
}

TEST(ImgProbe, ProbeRoutinesFromRegisterValues)
{
    FakeCpu cpu;
    cpu.leaves[0] = {0x3, 0, 0, 0};
    cpu.leaves[1] = {0x000306A9u, 0x00040000u, Bit(0) | Bit(9) | Bit(19) | Bit(20) | Bit(22) | Bit(27),
                     kBaseEdx | Bit(4) | Bit(28)};
    cpu.leaves[2] = {0x665B5001u, 0x80000000u, 0, 0x007A7000u};
    cpu.leaves[4] = {0x1C004121u, 0, 0, 0};
    cpu.leaves[0x80000000u] = {0x80000000u, 0, 0, 0};
    cpu.leaves[0x80000001u] = {0, 0, 0, Bit(29)};
    EXPECT_EQ(CpuGetMaxLeaf(cpu), 3u);
    EXPECT_EQ(CpuGetCoresPerPackage(cpu), 1u) << "highest leaf below 4";
    EXPECT_EQ(CpuHas64BitMode(cpu), 0) << "highest extended leaf below 0x80000001";
    EXPECT_EQ(CpuHasMultipleLogical(cpu), 1);
    EXPECT_EQ(CpuHasTsc(cpu), 1);
    EXPECT_EQ(CpuHasSse42(cpu), 1);
    EXPECT_EQ(CpuHasMovbe(cpu), 1);
    EXPECT_EQ(CpuHasAvxOsSupport(cpu), 0) << "no AVX bit";
    EXPECT_FALSE(cpu.xcr0Read);
    cpu.leaves[0] = {0xD, 0, 0, 0};
    cpu.leaves[0x80000000u] = {0x80000008u, 0, 0, 0};
    EXPECT_EQ(CpuGetCoresPerPackage(cpu), 8u);
    EXPECT_EQ(CpuHas64BitMode(cpu), 1);
    cpu.leaves[1][1] = 0x00010000u; // one logical processor
    EXPECT_EQ(CpuHasMultipleLogical(cpu), 0);

    CpuSignature sig;
    std::memset(&sig, 0xCC, sizeof sig);
    CpuGetSignature(&sig, cpu);
    EXPECT_EQ(sig.family, 6u);
    EXPECT_EQ(sig.model, 0xAu);
    EXPECT_EQ(sig.stepping, 9u);
    EXPECT_EQ(sig.extendedModel, 3u);
    EXPECT_EQ(sig.coresPerPackage, 8u);
    EXPECT_EQ(sig.unused, 0xCCCCCCCCu) << "left unwritten";
    EXPECT_EQ(sig.sse41, 1u);
    EXPECT_EQ(sig.avx, 0u);
    EXPECT_EQ(sig.osxsave, 1u);

    // Leaf 2 descriptors: EBX has bit 31 set (no descriptors); the count byte 0x01 is skipped.
    const uint32_t table[] = {0x7A, 256, 0x5B, 64, 0x80, 999, 0, 0};
    EXPECT_EQ(CpuLookupCacheSize(table, cpu), 256) << "first table pair that matches wins";
    const uint32_t none[] = {0x22, 1, 0x80, 2, 0, 0};
    EXPECT_EQ(CpuLookupCacheSize(none, cpu), -1);
    cpu.leaves[2][0] = 0x665B5002u; // more than one query: not understood
    EXPECT_EQ(CpuLookupCacheSize(table, cpu), -1);
}

TEST(ImgInitForCpu, ProcessorTypeTable)
{
    struct Case {
        int32_t code;
        ImgStatus status;
        int32_t path;
        uint64_t mask;
    };
    const Case cases[] = {
        {0, 0, 1, 0xF},    {32, 0, 1, 0xF},   {66, 0, 1, 0xF},    {33, 0, 2, 0x1F},  {34, 0, 2, 0x1F},
        {67, 0, 2, 0x1F},  {36, 0, 3, 0x3F},  {35, 0, 4, 0x5F},   {68, 0, 4, 0x5F},  {37, 0, 4, 0xDF},
        {69, 0, 4, 0xDF},  {38, 0, 4, 0xCDF}, {71, 0, 4, 0xCDF},  {70, 0, 5, 0xFDF}, {1, 36, -1, 0},
        {5, 36, -1, 0},    {11, 36, -1, 0},   {64, 36, -1, 0},    {65, 36, -1, 0},   {96, 36, -1, 0},
        {12, 21, -1, 0},   {31, 21, -1, 0},   {39, 21, -1, 0},    {63, 21, -1, 0},   {72, 21, -1, 0},
        {95, 21, -1, 0},   {97, 21, -1, 0},   {-2, 21, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ImgCodePathChoice choice{-7, 0, 0};
        EXPECT_EQ(ImgChooseCodePathForCpuType(c.code, &choice), c.status);
        if (c.path >= 0) {
            EXPECT_EQ(choice.path, c.path);
            EXPECT_EQ(choice.enabledMask, c.mask);
        } else {
            EXPECT_EQ(choice.path, -7) << "nothing chosen";
        }
    }
}

TEST(ImgInitForCpu, StoresThePathAndNeverDispatchesBeyondThisProcessor)
{
    uint64_t detected = 0;
    ASSERT_EQ(ImgGetCpuFeatures(&detected, nullptr), ImgStsNoErr);
    const int32_t runnable = ImgChooseCodePath(detected).path;

    ASSERT_EQ(ImgInitForCpu(33), ImgStsNoErr);
    EXPECT_EQ(ImgGetCodePath(), 2);
    EXPECT_EQ(ImgTestFeatureMask(0x1F), 1);
    EXPECT_EQ(ImgTestFeatureMask(0x20), 0);
    EXPECT_EQ(ImgInitForCpu(5), ImgStsCpuBelowRequirement);
    EXPECT_EQ(ImgGetCodePath(), 2) << "code 5 leaves the path";
    EXPECT_EQ(ImgInitForCpu(12), ImgStsBadCpuType);
    EXPECT_EQ(ImgGetCodePath(), 2) << "code 12 leaves the path";

    ASSERT_EQ(ImgInitForCpuEntry(70), ImgStsNoErr);
    EXPECT_EQ(ImgGetCodePath(), 5);
    EXPECT_EQ(ImgGetDispatchPath(), runnable < 5 ? runnable : 5);

    ASSERT_EQ(ImgInitForCpu(0), ImgStsNoErr);
    EXPECT_EQ(ImgGetCodePath(), 1);
    EXPECT_EQ(ImgGetDispatchPath(), 1);
}

TEST(ImgInit, ChoosesThePathOfThisProcessorAndRepeatsItself)
{
    uint64_t detected = 0;
    ASSERT_EQ(ImgGetCpuFeatures(&detected, nullptr), ImgStsNoErr);
    const ImgCodePathChoice expected = ImgPlanInit(HardwareCpu(), detected);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ImgInitEntry(), expected.status);
        EXPECT_EQ(ImgGetCodePath(), expected.path);
        EXPECT_EQ(ImgGetDispatchPath(), expected.path);
        EXPECT_EQ(ImgTestFeatureMask(expected.enabledMask), 1);
        EXPECT_GE(ImgGetThreadCount(), 1);
    }
    EXPECT_EQ(ImgInitForCpu(-1), expected.status);
    EXPECT_EQ(ImgGetCodePath(), expected.path);
}

// ImgInit's thread count: the processors of the process, capped at the OpenMP team size that
// OMP_NUM_THREADS names (its first number when positive; otherwise it names none).
TEST(ImgInit, ThreadCountFollowsOmpNumThreads)
{
    SetEnvironmentVariableA("OMP_NUM_THREADS", nullptr);
    ImgInit();
    const int32_t processors = ImgGetThreadCount();
    ASSERT_GE(processors, 1);
    struct Case {
        const char* value;
        int32_t count;
    };
    const Case cases[] = {
        {"1", 1}, {" 1 ", 1}, {"1,4", 1}, {"100000", processors}, {"0", processors},
        {"-1", processors}, {"1x", processors}, {"", processors}, {"x", processors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SetEnvironmentVariableA("OMP_NUM_THREADS", c.value);
        ImgInit();
        EXPECT_EQ(ImgGetThreadCount(), c.count);
    }
    SetEnvironmentVariableA("OMP_NUM_THREADS", nullptr);
}

TEST(ImgSettings, ThreadCountFeatureMaskAndCpuid)
{
    const int32_t before = ImgGetThreadCount();
    EXPECT_EQ(ImgSetThreadCount(0), ImgStsSizeErr);
    EXPECT_EQ(ImgSetThreadCount(-3), ImgStsSizeErr);
    EXPECT_EQ(ImgGetThreadCount(), before);
    EXPECT_EQ(ImgSetThreadCount(3), ImgStsNoErr);
    EXPECT_EQ(ImgGetThreadCount(), 3);

    EXPECT_EQ(ImgSetFeatureMask(0x15), ImgStsNoErr);
    EXPECT_EQ(ImgTestFeatureMask(0x5), 1);
    EXPECT_EQ(ImgTestFeatureMask(0x6), 0);
    EXPECT_EQ(ImgTestFeatureMask(0), 1);

    EXPECT_EQ(ImgGetCpuFeatures(nullptr, nullptr), ImgStsNullPtrErr);
    uint64_t mask = 0;
    uint32_t rec[4] = {};
    ASSERT_EQ(ImgGetCpuFeatures(&mask, rec), ImgStsNoErr);
    uint32_t leaf1[4];
    ImgCpuid(leaf1, 1, 0);
    EXPECT_EQ(rec[2], leaf1[2]);
    EXPECT_EQ(rec[3], leaf1[3]);
    EXPECT_EQ(mask, ImgDetectCpuFeaturesFrom(HardwareCpu()));
    EXPECT_TRUE(mask & ImgCpuSse2);

    // The tag asks for the leaf in word 0 (here the vendor leaf).
    mask = ImgCpuidQueryTag;
    uint32_t query[4] = {0, 0, 0, 0};
    ASSERT_EQ(ImgGetCpuFeatures(&mask, query), ImgStsNoErr);
    uint32_t leaf0[4];
    ImgCpuid(leaf0, 0, 0);
    EXPECT_EQ(std::memcmp(query, leaf0, sizeof leaf0), 0);
    EXPECT_NE(mask, ImgCpuidQueryTag);
}

} // namespace
