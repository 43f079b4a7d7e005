// The encoder's parameter record and extension buffers as SetDefaultParams, the adding helpers and
// the "AVC_2.1" overrides build them, on the stand-in library of each API version, and the pure
// helpers of frame encoding (time conversions, the "Plugfest" SPS patch).

#include "EncoderTestSupport.h"

#include "encoder/Vrek_Encode.h"

#include <cstring>
#include <memory>

using namespace enctest;

namespace {

const uint8_t kIV[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};

// An encoder whose version probe met a library offering at most `maxApi` ("1.6", "1.3", "1.1"),
// or none ("none": the library refuses every session).
std::unique_ptr<CVrek_Encode> MakeEncoder(const char* maxApi)
{
    if (std::strcmp(maxApi, "none") == 0) {
        ScopedEnv refuse("VRK_STANDIN_INIT_STATUS", "-3");
        return std::unique_ptr<CVrek_Encode>(new CVrek_Encode());
    }
    ScopedEnv api("VRK_STANDIN_MAX_API", maxApi);
    return std::unique_ptr<CVrek_Encode>(new CVrek_Encode());
}

uint32_t Version(const CVrek_Encode& e)
{
    uint32_t v = 99;
    EXPECT_EQ(e.GetVersion(&v), 0);
    return v;
}

// The ids of the record's extension buffers, in list order.
std::string ListIds(const vrkVideoParam& p)
{
    std::string ids;
    for (uint16_t i = 0; i < p.NumExtBuffers; ++i) {
        const uint32_t id = p.ExtBuffers[i]->BufferId;
        if (!ids.empty()) ids += ",";
        ids.append(reinterpret_cast<const char*>(&id), 4);
    }
    return ids;
}

template <typename T>
const T* Find(const vrkVideoParam& p, uint32_t id)
{
    for (uint16_t i = 0; i < p.NumExtBuffers; ++i) {
        if (p.ExtBuffers[i]->BufferId == id) return reinterpret_cast<const T*>(p.ExtBuffers[i]);
    }
    return nullptr;
}

class EncoderParams : public EncoderTest {};

TEST_F(EncoderParams, VersionProbeTakesTheHighestVersionOffered)
{
    const struct {
        const char* maxApi;
        uint32_t code;
    } cases[] = {{"1.6", 16}, {"1.3", 13}, {"1.1", 11}, {"none", 0}};
    for (const auto& c : cases) {
        auto e = MakeEncoder(c.maxApi);
        EXPECT_EQ(Version(*e), c.code) << c.maxApi;
        if (c.code != 0) {
            EXPECT_FALSE(e->HasSession()) << "the probe closes its session";
        }
    }
}

// Which buffers SetDefaultParams lists, by encryption, low-latency switch and version.
TEST_F(EncoderParams, DefaultListByProtectionLatencyAndVersion)
{
    const struct {
        const char* maxApi;
        uint32_t protect;
        int lowLatency;  // -1: value absent
        const char* ids;
        uint16_t pipelineDepth;
        uint16_t numRefFrame;
    } cases[] = {
        {"1.6", 1, -1, "ZNOP,KAVU,CDOP", 1, 1},
        {"1.6", 0, 0, "KAVU", 0, 0},
        {"1.3", 0, 1, "KAVU,CDOP", 1, 1},
        {"1.1", 0, 1, "KAVU", 0, 0},
        {"1.1", 1, -1, "ZNOP,KAVU", 0, 0},
    };
    for (const auto& c : cases) {
        ClearEncoderKey();
        if (c.lowLatency >= 0) SetEncoderValue(L"VideoLowLatencyEnable", DWORD(c.lowLatency));
        auto e = MakeEncoder(c.maxApi);
        e->SetDefaultParams(c.protect, VRK_RATECONTROL_CBR, kIV);
        vrkVideoParam p;
        e->GetVideoParams(&p);
        const std::string label = std::string(c.maxApi) + " protect " + std::to_string(c.protect) + " low latency " +
                                  std::to_string(c.lowLatency);
        EXPECT_EQ(ListIds(p), c.ids) << label;
        EXPECT_EQ(p.ProtectionMode, c.protect) << label;
        EXPECT_EQ(e->IsProtected(), c.protect != 0) << label;
        EXPECT_EQ(p.PipelineDepth, c.pipelineDepth) << label;
        EXPECT_EQ(p.vrk.NumRefFrame, c.numRefFrame) << label;
        EXPECT_EQ(p.vrk.GopRefDist, 1) << label;
        EXPECT_EQ(p.MemoryPattern, 1) << label;
        if (const auto* cdop = Find<vrkExtCodecOptions>(p, VRK_EXTBUFF_CODING_OPTION)) {
            EXPECT_EQ(cdop->Header.BufferSz, 64u);
            EXPECT_EQ(cdop->MaxDecFrameBuffering, 1) << label;
        }
        const auto* kavu = Find<vrkExtKavuBuffer>(p, VRK_EXTBUFF_KAVU);
        ASSERT_NE(kavu, nullptr);
        EXPECT_EQ(kavu->Header.BufferSz, 128u);
    }
}

TEST_F(EncoderParams, DefaultCodecValues)
{
    auto e = MakeEncoder("1.6");
    e->SetDefaultParams(0, VRK_RATECONTROL_VBR, kIV);
    vrkVideoParam p;
    e->GetVideoParams(&p);
    const vrkCodecInfo& c = p.vrk;
    EXPECT_EQ(c.CodecFourCC, VRK_CODEC_AVC);
    EXPECT_EQ(c.CodecProfile, 100);
    EXPECT_EQ(c.CodecLevel, 40);
    EXPECT_EQ(c.NumThread, 1);
    EXPECT_EQ(c.TargetUsage, 7);
    EXPECT_EQ(c.GopPicSize, 15);
    EXPECT_EQ(c.GopOptFlag, 3);
    EXPECT_EQ(c.RateControlMethod, VRK_RATECONTROL_VBR);
    EXPECT_EQ(c.BufferSizeInKB, 1500);
    EXPECT_EQ(c.InitialDelayInKB, 0);
    EXPECT_EQ(c.TargetKbps, 9000);
    EXPECT_EQ(c.MaxKbps, 12000);
    EXPECT_EQ(c.NumSlice, 1);
    EXPECT_EQ(c.FrameInfo.FourCC, VRK_FOURCC_NV12);
    EXPECT_EQ(c.FrameInfo.FrameRateExtN, 30u);
    EXPECT_EQ(c.FrameInfo.FrameRateExtD, 1u);
    EXPECT_EQ(c.FrameInfo.PictureStructure, 1);
    EXPECT_EQ(c.FrameInfo.ChromaSampling, 1);
    EXPECT_EQ(c.FrameInfo.Width, 0);
    EXPECT_FALSE(e->IsPlugfest());
}

TEST_F(EncoderParams, ZernBufferCarriesIvAndBigEndianCounter)
{
    auto e = MakeEncoder("1.6");
    e->SetCipherCounter(0x0102030405060708ull);
    e->SetDefaultParams(1, VRK_RATECONTROL_CBR, kIV);
    const vrkExtZernParams& z = e->ZernParams();
    EXPECT_EQ(z.Header.BufferId, VRK_EXTBUFF_ZERN_PARAMS);
    EXPECT_EQ(z.Header.BufferSz, 64u);
    EXPECT_EQ(std::memcmp(&z.CipherCounter.IV, kIV, 8), 0) << "IV bytes in their order";
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(&z.CipherCounter.Count, expected, 8), 0) << "counter big-endian in memory";
    EXPECT_EQ(z.CounterIncrement, 0x20001u);
    EXPECT_EQ(z.CipherMode, 2);
    EXPECT_EQ(z.CounterKind, 4);

    // The next stream without encryption carries no trace of it.
    e->SetDefaultParams(0, VRK_RATECONTROL_CBR, kIV);
    vrkVideoParam p;
    e->GetVideoParams(&p);
    EXPECT_FALSE(e->IsProtected());
    EXPECT_EQ(p.ProtectionMode, 0);
    EXPECT_EQ(Find<vrkExtZernParams>(p, VRK_EXTBUFF_ZERN_PARAMS), nullptr);
}

TEST_F(EncoderParams, RegistryOverridesOfRateControl)
{
    // Under CQP the three shared fields are quantisers: the QP values are read, the bitrates not.
    SetEncoderValue(L"vrk.RateControlMethod", 3);
    SetEncoderValue(L"vrk.QPI", 25);
    SetEncoderValue(L"vrk.TargetKbps", 1234);
    SetEncoderValue(L"vrk.MaxKbps", 4321);
    auto e = MakeEncoder("1.6");
    e->SetDefaultParams(0, VRK_RATECONTROL_CBR, kIV);
    vrkVideoParam p;
    e->GetVideoParams(&p);
    EXPECT_EQ(p.vrk.RateControlMethod, 3);
    EXPECT_EQ(p.vrk.QPI, 30);
    EXPECT_EQ(p.vrk.QPP, 30);
    EXPECT_EQ(p.vrk.QPB, 30);
    e->InitBuffers(&p, 640, 480, 1500 * 1024, 0);
    e->ReadRegistryParams();
    e->GetVideoParams(&p);
    EXPECT_EQ(p.vrk.QPI, 25);
    EXPECT_EQ(p.vrk.QPP, 30) << "vrk.TargetKbps is not read under CQP";
    EXPECT_EQ(p.vrk.QPB, 30) << "vrk.MaxKbps is not read under CQP";

    // Other methods read the bitrates.
    ClearEncoderKey();
    SetEncoderValue(L"vrk.TargetKbps", 1234);
    SetEncoderValue(L"vrk.QPI", 25);
    e->SetDefaultParams(0, VRK_RATECONTROL_CBR, kIV);
    e->GetVideoParams(&p);
    e->InitBuffers(&p, 640, 480, 1500 * 1024, 0);
    e->ReadRegistryParams();
    e->GetVideoParams(&p);
    EXPECT_EQ(p.vrk.TargetKbps, 1234);
    EXPECT_EQ(p.vrk.InitialDelayInKB, 0) << "vrk.QPI is not read under CBR";
    e->Shutdown(0);
}

TEST_F(EncoderParams, RegistryOverridesOfCodecFields)
{
    const struct {
        const wchar_t* name;
        DWORD value;
    } values[] = {{L"vrk.CodecProfile", 77}, {L"vrk.CodecLevel", 31}, {L"vrk.GopPicSize", 60},
                  {L"vrk.NumSlice", 2},      {L"vrk.BufferSizeInKB", 3000}, {L"vrk.FrameRateExtN", 70000},
                  {L"vrk.FrameRateExtD", 1001}, {L"Plugfest", 1}};
    for (const auto& v : values) SetEncoderValue(v.name, v.value);
    auto e = MakeEncoder("1.6");
    e->SetDefaultParams(0, VRK_RATECONTROL_CBR, kIV);
    EXPECT_TRUE(e->IsPlugfest());
    vrkVideoParam p;
    e->GetVideoParams(&p);
    EXPECT_EQ(p.vrk.CodecProfile, 100) << "codec overrides wait for ReadRegistryParams";
    e->InitBuffers(&p, 640, 480, 1500 * 1024, 0);
    e->ReadRegistryParams();
    e->GetVideoParams(&p);
    EXPECT_EQ(p.vrk.CodecProfile, 77);
    EXPECT_EQ(p.vrk.CodecLevel, 31);
    EXPECT_EQ(p.vrk.GopPicSize, 60);
    EXPECT_EQ(p.vrk.NumSlice, 2);
    EXPECT_EQ(p.vrk.BufferSizeInKB, 3000);
    EXPECT_EQ(p.vrk.FrameInfo.FrameRateExtN, 70000u) << "a 32-bit field is stored whole";
    EXPECT_EQ(p.vrk.FrameInfo.FrameRateExtD, 1001u);
    EXPECT_EQ(p.vrk.TargetUsage, 7) << "absent values leave the field";
    e->Shutdown(0);
}

TEST_F(EncoderParams, UnknownRateControlIsLoggedAndPassedOn)
{
    SetEncoderValue(L"vrk.RateControlMethod", 7);
    auto e = MakeEncoder("1.6");
    const size_t from = LogPipe::Instance().Size();
    e->SetDefaultParams(0, VRK_RATECONTROL_CBR, kIV);
    vrkVideoParam p;
    e->GetVideoParams(&p);
    e->InitBuffers(&p, 640, 480, 1500 * 1024, 0);
    e->ReadRegistryParams();
    e->GetVideoParams(&p);
    EXPECT_EQ(p.vrk.RateControlMethod, 7);
    EXPECT_TRUE(LogPipe::Instance().Contains("vrk.RateControlMethod = 7 (UNKNOWN) [ERROR! PLEASE CHECK!] [L=3]", from));
    EXPECT_TRUE(LogPipe::Instance().Contains("m_vrkVideoParam.vrk.FrameInfo.Width = 640 [L=6]", from));
    EXPECT_TRUE(LogPipe::Instance().Contains("vrk.TargetKbps = 9000 [L=6]", from));
    e->Shutdown(0);
}

TEST_F(EncoderParams, AddingHelpersExtendTheCallersCopy)
{
    // SetMaxFrameSize picks its buffer by version.
    const struct {
        const char* maxApi;
        uint32_t id;
    } cases[] = {{"1.6", VRK_EXTBUFF_CODING_OPTION2}, {"1.3", VRK_EXTBUFF_DRIVER_PARAMS}, {"1.1", VRK_EXTBUFF_DRIVER_PARAMS}};
    for (const auto& c : cases) {
        auto e = MakeEncoder(c.maxApi);
        e->SetDefaultParams(0, VRK_RATECONTROL_CBR, kIV);
        vrkVideoParam p;
        e->GetVideoParams(&p);
        const uint16_t before = p.NumExtBuffers;
        e->SetMaxFrameSize(&p, 123456);
        ASSERT_EQ(p.NumExtBuffers, before + 1) << c.maxApi;
        const vrkExtBuffer* added = p.ExtBuffers[before];
        EXPECT_EQ(added->BufferId, c.id) << c.maxApi;
        if (c.id == VRK_EXTBUFF_CODING_OPTION2) {
            const auto* cdo2 = reinterpret_cast<const vrkExtCodecOptions2*>(added);
            EXPECT_EQ(cdo2->Header.BufferSz, 68u);
            EXPECT_EQ(cdo2->IntraRefreshType, 0);
            EXPECT_EQ(cdo2->MaxFrameSize, 123456u);
        } else {
            const auto* ddip = reinterpret_cast<const vrkExtDriverParams*>(added);
            EXPECT_EQ(ddip->Header.BufferSz, 84u);
            EXPECT_EQ(ddip->MaxFrameSize, 123456u);
        }
        vrkVideoParam own;
        e->GetVideoParams(&own);
        EXPECT_EQ(own.NumExtBuffers, before) << "the encoder's own record is unchanged";
    }

    auto e = MakeEncoder("1.6");
    e->SetDefaultParams(0, VRK_RATECONTROL_CBR, kIV);
    vrkVideoParam p;
    e->GetVideoParams(&p);
    e->AddVideoSignalInfo(&p);
    e->SetIntraRefresh(&p, 0x10020, uint32_t(-3), 5000);
    EXPECT_EQ(ListIds(p), "KAVU,CDOP,VSIN,CDO2");
    const auto* vsin = Find<vrkExtSignalInfo>(p, VRK_EXTBUFF_SIGNAL_INFO);
    ASSERT_NE(vsin, nullptr);
    EXPECT_EQ(vsin->Header.BufferSz, 20u);
    EXPECT_EQ(vsin->VideoFormat, 0);
    EXPECT_EQ(vsin->VideoFullRange, 0);
    EXPECT_EQ(vsin->ColourDescriptionPresent, 1);
    EXPECT_EQ(vsin->ColourPrimaries, 1);
    EXPECT_EQ(vsin->TransferCharacteristics, 1);
    EXPECT_EQ(vsin->MatrixCoefficients, 1);
    const auto* cdo2 = Find<vrkExtCodecOptions2>(p, VRK_EXTBUFF_CODING_OPTION2);
    ASSERT_NE(cdo2, nullptr);
    EXPECT_EQ(cdo2->IntraRefreshType, 1);
    EXPECT_EQ(cdo2->IntraRefreshCycle, 0x20) << "the low 16 bits of the cycle";
    EXPECT_EQ(cdo2->IntraRefreshQPDelta, -3);
    EXPECT_EQ(cdo2->MaxFrameSize, 5000u);
}

TEST_F(EncoderParams, InitBuffersAlignsTheCodedSize)
{
    auto e = MakeEncoder("1.6");
    e->SetDefaultParams(1, VRK_RATECONTROL_CBR, kIV);
    vrkVideoParam p;
    e->GetVideoParams(&p);
    ASSERT_EQ(e->InitBuffers(&p, 1366, 770, 64 * 1024, 1), S_OK);
    e->GetVideoParams(&p);
    EXPECT_EQ(p.vrk.FrameInfo.Width, 1376);
    EXPECT_EQ(p.vrk.FrameInfo.Height, 784);
    EXPECT_EQ(p.vrk.FrameInfo.CropW, 1366);
    EXPECT_EQ(p.vrk.FrameInfo.CropH, 770);
    EXPECT_NE(e->Bitstream().Data, nullptr);
    EXPECT_EQ(e->Bitstream().MaxLength, 64u * 1024);
    EXPECT_EQ(e->Bitstream().EncryptedData, &e->EncryptedData()) << "encrypted output goes to its own block";
    EXPECT_EQ(e->EncryptedData().MaxLength, 64u * 1024);
    e->Shutdown(0);
    EXPECT_EQ(e->Bitstream().Data, nullptr);
    EXPECT_EQ(e->EncryptedData().Data, nullptr);
}

TEST_F(EncoderParams, ConstrainedBaselineRefusesOtherProfiles)
{
    auto e = MakeEncoder("1.6");
    e->SetDefaultParams(0, VRK_RATECONTROL_CBR, kIV);
    vrkVideoParam before;
    e->GetVideoParams(&before);
    EXPECT_EQ(e->SetConstrainedBaseline(100), E_FAIL);
    vrkVideoParam after;
    e->GetVideoParams(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
}

TEST(EncoderTiming, CountsBecome100MicrosecondUnitsAndSeconds)
{
    const struct {
        int64_t counts;
        int64_t frequency;
        uint32_t units;
        uint32_t microseconds;
    } cases[] = {{25000, 10000000, 25, 2500}, {1500, 10000000, 1, 150}, {999, 10000000, 0, 99}, {3, 1000, 30, 3000}};
    for (const auto& c : cases) {
        EXPECT_EQ(CVrek_Encode::CountsTo100us(c.counts, c.frequency), c.units) << c.counts;
        EXPECT_EQ(uint32_t(CVrek_Encode::CountsToSeconds(c.counts, c.frequency) * 1000000.0), c.microseconds)
            << c.counts;
    }
}

TEST(EncoderPlugfest, SpsPatch)
{
    const struct {
        const char* name;
        std::vector<uint8_t> in;
        uint16_t profile;
        uint16_t level;
        std::vector<uint8_t> out;
    } cases[] = {
        {"baseline and level 3.1: the second write wins",
         {0, 0, 0, 1, 0x27, 0x42, 0xE0, 0x29, 0xAA, 0xBB, 0xCC, 0xDD}, 66, 31,
         {0, 0, 0, 1, 0x27, 0x42, 0x40, 0x1F, 0xAA, 0xBB, 0xCC, 0xDD}},
        {"baseline only", {0, 0, 0, 1, 0x27, 0x42, 0xE0, 0x29, 0xAA, 0xBB, 0xCC, 0xDD}, 66, 40,
         {0, 0, 0, 1, 0x27, 0x42, 0x80, 0x29, 0xAA, 0xBB, 0xCC, 0xDD}},
        {"level only, header after a leading unit",
         {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x27, 0x42, 0xE0, 0x28, 1, 2, 3, 4}, 100, 31,
         {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x27, 0x42, 0x40, 0x1F, 1, 2, 3, 4}},
        {"neither", {0, 0, 0, 1, 0x27, 0x42, 0xE0, 0x29, 0xAA, 0xBB, 0xCC, 0xDD}, 100, 40,
         {0, 0, 0, 1, 0x27, 0x42, 0xE0, 0x29, 0xAA, 0xBB, 0xCC, 0xDD}},
        {"other NAL header is left", {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x29, 0xAA, 0xBB, 0xCC, 0xDD}, 66, 31,
         {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x29, 0xAA, 0xBB, 0xCC, 0xDD}},
        {"10 bytes: no level search", {0, 0, 0, 1, 0x27, 0x42, 0xE0, 0x29, 0xAA, 0xBB}, 100, 31,
         {0, 0, 0, 1, 0x27, 0x42, 0xE0, 0x29, 0xAA, 0xBB}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data = c.in;
        CVrek_Encode::PatchSpsForPlugfest(data.data(), uint32_t(data.size()), c.profile, c.level);
        EXPECT_EQ(data, c.out) << c.name;
    }
}

} // namespace
