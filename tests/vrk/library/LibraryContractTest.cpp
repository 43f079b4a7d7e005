// The stand-in encoding library as the product's encoder relies on it, through the dispatcher,
// on system-memory frames: surface requests, initialisation checks, key frames, the statuses the
// encoder reacts to (-10, -5 with the size needed, sync failures), the header query and stream
// protection. The protection case leaves its access units in the test folder for an independent
// AES-128-CTR check (check_protection.sh, openssl on the host).

#include "LibraryTestSupport.h"

#include <string>
#include <vector>

using namespace vrktest;

namespace {

constexpr int kW = 320;
constexpr int kH = 192;

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    session = OpenSession();
    ASSERT_NE(session, nullptr);
  }
  void TearDown() override {
    if (session) {
      EXPECT_EQ(VRKClose(session), VRK_ERR_NONE);
    }
  }
  VRKSession* session = nullptr;
};

TEST_F(Library, QueryIOSurfFillsTheFrameCounts) {
  EncoderParams p(kW, kH);
  vrkFrameAllocRequest request = {};
  ASSERT_EQ(VRKVideoENCODE_QueryIOSurf(session, &p.par, &request), VRK_ERR_NONE);
  EXPECT_GE(request.NumFrameMin, 1);
  EXPECT_GE(request.NumFrameSuggested, request.NumFrameMin);
  EXPECT_EQ(request.Info.Width, kW);
  EXPECT_TRUE(request.Type & VRK_MEMTYPE_EXTERNAL_FRAME);

  ScopedEnv fail("VRK_STANDIN_QUERYIOSURF_STATUS", "-3");
  EXPECT_EQ(VRKVideoENCODE_QueryIOSurf(session, &p.par, &request), VRK_ERR_UNSUPPORTED);
}

struct InitCase {
  const char* what;
  void (*edit)(EncoderParams&);
  const char* key;  // VRK_STANDIN_AES_KEY, or null
  VRKStatus expected;
};

class LibraryInit : public Library, public ::testing::WithParamInterface<InitCase> {};

TEST_P(LibraryInit, ParametersAreChecked) {
  const InitCase& c = GetParam();
  EncoderParams p(kW, kH);
  c.edit(p);
  ScopedEnv key("VRK_STANDIN_AES_KEY", c.key);
  EXPECT_EQ(VRKVideoENCODE_Init(session, &p.par), c.expected) << c.what;
  if (c.expected >= 0) {
    EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
  }
}

const uint8_t kIv[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
const char kKey[] = "000102030405060708090a0b0c0d0e0f";

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryInit,
    ::testing::Values(
        InitCase{"defaults", [](EncoderParams&) {}, nullptr, VRK_ERR_NONE},
        InitCase{"other codec", [](EncoderParams& p) { p.par.vrk.CodecFourCC = VRKMakeFourCC('M', 'P', 'G', '2'); },
                 nullptr, VRK_ERR_UNSUPPORTED},
        InitCase{"width not a multiple of 16", [](EncoderParams& p) { p.par.vrk.FrameInfo.Width = 330; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"crop wider than the frame", [](EncoderParams& p) { p.par.vrk.FrameInfo.CropW = kW + 2; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"protection without ZNOP", [](EncoderParams& p) { p.par.ProtectionMode = 1; }, kKey,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"protection without a key", [](EncoderParams& p) { p.Protect(kIv, 1); }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"protection with a malformed key", [](EncoderParams& p) { p.Protect(kIv, 1); }, "0011",
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"counter increment 0 reuses the key stream", [](EncoderParams& p) { p.Protect(kIv, 1, 0); }, kKey,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"protection", [](EncoderParams& p) { p.Protect(kIv, 1); }, kKey, VRK_ERR_NONE},
        // The extension list: known ids at their exact sizes, each once, every entry present.
        InitCase{"every buffer the product sends",
                 [](EncoderParams& p) {
                   p.AddCodecOptions();
                   p.AddSignalInfo();
                   p.AddCodecOptions2().MaxFrameSize = 100000;
                 },
                 nullptr, VRK_ERR_NONE},
        InitCase{"KAVU one byte short", [](EncoderParams& p) { p.kavu.Header.BufferSz = 127; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"KAVU one byte long", [](EncoderParams& p) { p.kavu.Header.BufferSz = 129; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"CDOP of 68 bytes", [](EncoderParams& p) { p.AddCodecOptions().Header.BufferSz = 68; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"CDO2 of 64 bytes", [](EncoderParams& p) { p.AddCodecOptions2().Header.BufferSz = 64; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"DDIP of 80 bytes", [](EncoderParams& p) { p.AddDriverParams().Header.BufferSz = 80; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"VSIN of 24 bytes",
                 [](EncoderParams& p) {
                   p.AddSignalInfo();
                   p.vsin.Header.BufferSz = 24;
                 },
                 nullptr, VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"ZNOP of 72 bytes",
                 [](EncoderParams& p) {
                   p.Protect(kIv, 1);
                   p.znop.Header.BufferSz = 72;
                 },
                 kKey, VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"COSP of 40 bytes", [](EncoderParams& p) { p.AddHeaderBuffers().Header.BufferSz = 40; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"an unknown id",
                 [](EncoderParams& p) { p.AddCodecOptions().Header.BufferId = VRKMakeFourCC('C', 'D', 'O', '3'); },
                 nullptr, VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"an id twice", [](EncoderParams& p) { p.Append(&p.kavu.Header); }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"a null entry", [](EncoderParams& p) { p.Append(nullptr); }, nullptr, VRK_ERR_NULL_PTR},
        InitCase{"a count without a list", [](EncoderParams& p) { p.par.ExtBuffers = nullptr; }, nullptr,
                 VRK_ERR_NULL_PTR},
        // Option values.
        InitCase{"a tri-state CAVLC of 1", [](EncoderParams& p) { p.AddCodecOptions().CAVLC = 1; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"a tri-state recovery point of 48", [](EncoderParams& p) { p.AddCodecOptions().RecoveryPointSEI = 48; },
                 nullptr, VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"rolling intra refresh without a cycle",
                 [](EncoderParams& p) { p.AddCodecOptions2().IntraRefreshType = 1; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"intra refresh type 2", [](EncoderParams& p) { p.AddCodecOptions2().IntraRefreshType = 2; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"target usage 8", [](EncoderParams& p) { p.par.vrk.TargetUsage = 8; }, nullptr,
                 VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"interlaced pictures", [](EncoderParams& p) { p.par.vrk.FrameInfo.PictureStructure = 2; }, nullptr,
                 VRK_ERR_UNSUPPORTED},
        InitCase{"4:2:2 chroma", [](EncoderParams& p) { p.par.vrk.FrameInfo.ChromaSampling = 2; }, nullptr,
                 VRK_ERR_UNSUPPORTED},
        InitCase{"more slices than macroblock rows", [](EncoderParams& p) { p.par.vrk.NumSlice = kH / 16 + 1; },
                 nullptr, VRK_ERR_INVALID_VIDEO_PARAM},
        InitCase{"headers of another id",
                 [](EncoderParams& p) {
                   EncoderParams::SampleSps(p.sps, 100, 40);
                   p.AddHeaderBuffers().SPSId = 1;
                 },
                 nullptr, VRK_ERR_UNSUPPORTED},
        InitCase{"headers of another profile",
                 [](EncoderParams& p) {
                   EncoderParams::SampleSps(p.sps, 66, 40);
                   p.AddHeaderBuffers();
                 },
                 nullptr, VRK_ERR_INCOMPATIBLE_VIDEO_PARAM},
        InitCase{"headers without an SPS NAL unit",
                 [](EncoderParams& p) {
                   EncoderParams::SampleSps(p.sps, 100, 40);
                   p.sps[4] = 0x68;
                   p.AddHeaderBuffers();
                 },
                 nullptr, VRK_ERR_INVALID_VIDEO_PARAM}));

TEST_F(Library, InitWarningStillEncodesAndCloseTwiceIsHarmless) {
  ScopedEnv warn("VRK_STANDIN_ENCODE_INIT_STATUS", "5");
  EncoderParams p(kW, kH);
  EXPECT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_WRN_INCOMPATIBLE_VIDEO_PARAM);
  SystemFrame frame(kW, kH);
  frame.Fill(0);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output out(1 << 20);
  EXPECT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
  EXPECT_GT(out.bs.DataLength, 0u);
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NOT_INITIALIZED);
}

TEST_F(Library, KeyFramesAtGopStartsAndOnRequest) {
  EncoderParams p(kW, kH);
  p.par.vrk.GopPicSize = 5;
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output out(1 << 20);
  std::vector<int> keys;
  for (int i = 0; i < 12; ++i) {
    frame.Fill(i);
    ASSERT_EQ(EncodeOne(session, &surface, &out.bs, i == 7), VRK_ERR_NONE);
    if (out.bs.FrameType & VRK_FRAMETYPE_I) keys.push_back(i);
    std::vector<uint8_t> au = out.TakePlain();
    ASSERT_GE(au.size(), 5u);
    const bool startsWithSps = au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1 && (au[4] & 0x1F) == 7;
    EXPECT_EQ(startsWithSps, (out.bs.FrameType & VRK_FRAMETYPE_I) != 0) << "SPS and PPS before every IDR, frame " << i;
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 5, 7})) << "a forced IDR starts a new GOP";
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

// Reset with new bitrates continues the stream (no IDR, the cipher counter runs on); a Reset
// that changes the picture starts a new sequence with an IDR.
TEST_F(Library, ResetContinuesOrRestartsTheStream) {
  ScopedEnv key("VRK_STANDIN_AES_KEY", kKey);
  EncoderParams p(kW, kH);
  p.par.vrk.RateControlMethod = VRK_RATECONTROL_CBR;
  p.par.vrk.TargetKbps = 2000;
  p.par.vrk.MaxKbps = 3000;
  p.Protect(kIv, 100);
  EXPECT_EQ(VRKVideoENCODE_Reset(session, &p.par), VRK_ERR_NOT_INITIALIZED);
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output out(1 << 20, true);
  frame.Fill(0);
  ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
  EXPECT_EQ(FromBigEndian(out.enc.CipherCounter.Count), 100u);
  out.TakeEncrypted();

  p.par.vrk.TargetKbps = 500;
  p.par.vrk.MaxKbps = 800;
  ASSERT_EQ(VRKVideoENCODE_Reset(session, &p.par), VRK_ERR_NONE);
  frame.Fill(1);
  ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
  EXPECT_FALSE(out.bs.FrameType & VRK_FRAMETYPE_I) << "a bitrate change keeps the sequence";
  EXPECT_EQ(FromBigEndian(out.enc.CipherCounter.Count), 100u + 0x20001) << "the counter runs on";
  out.TakeEncrypted();

  p.par.vrk.CodecProfile = VRK_PROFILE_AVC_MAIN;
  ASSERT_EQ(VRKVideoENCODE_Reset(session, &p.par), VRK_ERR_NONE);
  frame.Fill(2);
  ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
  EXPECT_TRUE(out.bs.FrameType & VRK_FRAMETYPE_I) << "a new sequence starts with an IDR";
  const std::vector<uint8_t> au = out.TakeEncrypted();
  EXPECT_FALSE(au.empty());

  p.par.vrk.FrameInfo.Width = 330;
  EXPECT_EQ(VRKVideoENCODE_Reset(session, &p.par), VRK_ERR_INVALID_VIDEO_PARAM);
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

TEST_F(Library, MoreDataForTheFirstFrames) {
  ScopedEnv more("VRK_STANDIN_MORE_DATA_FRAMES", "2");
  EncoderParams p(kW, kH);
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  frame.Fill(0);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output out(1 << 20);
  EXPECT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_MORE_DATA);
  EXPECT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_MORE_DATA);
  EXPECT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
  EXPECT_TRUE(out.bs.FrameType & VRK_FRAMETYPE_I);
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

TEST_F(Library, TooSmallBufferAnswersMinus5AndReportsTheSizeNeeded) {
  EncoderParams p(kW, kH);
  p.par.vrk.BufferSizeInKB = 1;
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  vrkFrameSurface surface = frame.Surface(p.par);

  Output tiny(1024);
  frame.FillNoise(1);
  EXPECT_EQ(EncodeOne(session, &surface, &tiny.bs), VRK_ERR_NOT_ENOUGH_BUFFER);
  EXPECT_EQ(tiny.bs.DataLength, 0u);
  vrkVideoParam scratch = {};
  ASSERT_EQ(VRKVideoENCODE_GetVideoParam(session, &scratch), VRK_ERR_NONE);
  ASSERT_GT(scratch.vrk.BufferSizeInKB, 1) << "the size the access unit needs";

  Output fits(uint32_t(scratch.vrk.BufferSizeInKB) * 1024);
  ASSERT_EQ(EncodeOne(session, &surface, &fits.bs), VRK_ERR_NONE);
  EXPECT_LE(fits.bs.DataLength, fits.bs.MaxLength);
  EXPECT_TRUE(fits.bs.FrameType & VRK_FRAMETYPE_I);
  fits.TakePlain();

  // A refused P picture never reached the decoder, so the next one is a fresh IDR.
  frame.FillNoise(2);
  EXPECT_EQ(EncodeOne(session, &surface, &tiny.bs), VRK_ERR_NOT_ENOUGH_BUFFER);
  Output big(1 << 20);
  frame.FillNoise(3);
  ASSERT_EQ(EncodeOne(session, &surface, &big.bs), VRK_ERR_NONE);
  EXPECT_TRUE(big.bs.FrameType & VRK_FRAMETYPE_I);
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

TEST_F(Library, RequiredBufferSettingAsksForMoreThanConfigured) {
  ScopedEnv need("VRK_STANDIN_NEED_BUFFER_KB", "2000");
  EncoderParams p(kW, kH);
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  frame.Fill(0);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output configured(1500 * 1024);
  EXPECT_EQ(EncodeOne(session, &surface, &configured.bs), VRK_ERR_NOT_ENOUGH_BUFFER);
  vrkVideoParam scratch = {};
  ASSERT_EQ(VRKVideoENCODE_GetVideoParam(session, &scratch), VRK_ERR_NONE);
  EXPECT_EQ(scratch.vrk.BufferSizeInKB, 2000);
  Output grown(2000 * 1024);
  EXPECT_EQ(EncodeOne(session, &surface, &grown.bs), VRK_ERR_NONE);
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

struct SyncCase {
  const char* name;
  const char* value;
  VRKStatus expected;
};

class LibrarySync : public Library, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(LibrarySync, SyncFaultsLeaveNoOutput) {
  EncoderParams p(kW, kH);
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  frame.Fill(0);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output out(1 << 20);
  vrkSyncPoint sync = nullptr;
  ASSERT_EQ(VRKVideoENCODE_EncodeFrameAsync(session, nullptr, &surface, &out.bs, &sync), VRK_ERR_NONE);
  {
    ScopedEnv fault(GetParam().name, GetParam().value);
    EXPECT_EQ(VRKVideoCORE_SyncOperation(session, sync, 1), GetParam().expected);
  }
  EXPECT_EQ(out.bs.DataLength, 0u);
  EXPECT_EQ(VRKVideoCORE_SyncOperation(session, sync, 1), VRK_ERR_INVALID_HANDLE) << "the operation is gone";
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibrarySync,
                         ::testing::Values(SyncCase{"VRK_STANDIN_SYNC_STATUS", "1", VRK_WRN_IN_EXECUTION},
                                           SyncCase{"VRK_STANDIN_SYNC_STATUS", "-17", VRK_ERR_DEVICE_FAILED},
                                           SyncCase{"VRK_STANDIN_SYNC_TIMEOUT", "1", VRK_WRN_IN_EXECUTION}));

TEST_F(Library, HeaderQueryFillsSpsAndPpsOfTheStream) {
  EncoderParams p(kW, kH, VRK_PROFILE_AVC_BASELINE, 31);
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);

  std::vector<uint8_t> sps(200), pps(200);
  vrkExtHeaderBuffers cosp = {};
  cosp.Header = {VRK_EXTBUFF_HEADER_BUFFERS, sizeof(cosp)};
  cosp.SPSBuffer = sps.data();
  cosp.PPSBuffer = pps.data();
  cosp.SPSBufSize = 200;
  cosp.PPSBufSize = 200;
  vrkExtCodecOptions cdop = {};
  cdop.Header = {VRK_EXTBUFF_CODING_OPTION, sizeof(cdop)};
  vrkExtBuffer* list[2] = {&cosp.Header, &cdop.Header};
  vrkVideoParam query = {};
  query.ExtBuffers = list;
  query.NumExtBuffers = 2;
  ASSERT_EQ(VRKVideoENCODE_GetVideoParam(session, &query), VRK_ERR_NONE);
  EXPECT_EQ(query.ExtBuffers, list) << "the caller's list stays";
  EXPECT_EQ(query.NumExtBuffers, 2);
  EXPECT_EQ(query.vrk.CodecProfile, VRK_PROFILE_AVC_BASELINE);
  ASSERT_GE(cosp.SPSBufSize, 8);
  EXPECT_EQ(std::vector<uint8_t>(sps.begin(), sps.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(sps[5], 66) << "profile_idc";
  EXPECT_EQ(sps[7], 31) << "level_idc";
  ASSERT_GE(cosp.PPSBufSize, 5);
  EXPECT_EQ(std::vector<uint8_t>(pps.begin(), pps.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x68}));
  EXPECT_EQ(cdop.CAVLC, VRK_CODINGOPTION_ON);

  // The IDR's own headers are the ones reported.
  SystemFrame frame(kW, kH);
  frame.Fill(0);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output out(1 << 20);
  ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
  std::vector<uint8_t> au = out.TakePlain();
  ASSERT_GE(au.size(), size_t(cosp.SPSBufSize));
  EXPECT_TRUE(std::equal(sps.begin(), sps.begin() + cosp.SPSBufSize, au.begin()));

  cosp.SPSBufSize = 4;
  EXPECT_EQ(VRKVideoENCODE_GetVideoParam(session, &query), VRK_ERR_NOT_ENOUGH_BUFFER);
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

TEST_F(Library, SetHandleTakesOneDeviceOfAKnownType) {
  EXPECT_EQ(VRKVideoCORE_SetHandle(session, 3, nullptr), VRK_ERR_NULL_PTR);
  EXPECT_EQ(VRKVideoCORE_SetFrameAllocator(session, nullptr), VRK_ERR_NONE);
  vrkFrameAllocator incomplete = {};
  EXPECT_EQ(VRKVideoCORE_SetFrameAllocator(session, &incomplete), VRK_ERR_NULL_PTR);
}

// Encodes the same frames on a plain and a protected session. The protected access units must
// be the plain ones under AES-128-CTR with the buffer's IV and counter, the counter advancing by
// the increment per access unit; the files let openssl check that independently.
TEST(LibraryProtection, EncryptedAccessUnitsAndTheirCounters) {
  ScopedEnv key("VRK_STANDIN_AES_KEY", kKey);
  VRKSession* plainSession = OpenSession();
  VRKSession* protectedSession = OpenSession();
  ASSERT_TRUE(plainSession && protectedSession);

  EncoderParams plainParams(kW, kH);
  EncoderParams protectedParams(kW, kH);
  const uint64_t firstCounter = 0x0102030405060708ull;
  protectedParams.Protect(kIv, firstCounter);
  ASSERT_EQ(VRKVideoENCODE_Init(plainSession, &plainParams.par), VRK_ERR_NONE);
  ASSERT_EQ(VRKVideoENCODE_Init(protectedSession, &protectedParams.par), VRK_ERR_NONE);

  SystemFrame frame(kW, kH);
  vrkFrameSurface plainSurface = frame.Surface(plainParams.par);
  vrkFrameSurface protectedSurface = frame.Surface(protectedParams.par);
  Output plain(1 << 20);
  Output enc(1 << 20, true);
  const std::string dir = ExeDirA();
  std::string manifest;
  for (int i = 0; i < 3; ++i) {
    frame.Fill(i);
    ASSERT_EQ(EncodeOne(plainSession, &plainSurface, &plain.bs), VRK_ERR_NONE);
    ASSERT_EQ(EncodeOne(protectedSession, &protectedSurface, &enc.bs), VRK_ERR_NONE);
    EXPECT_EQ(enc.bs.DataLength, 0u) << "nothing in the clear";
    EXPECT_EQ(enc.bs.FrameType, plain.bs.FrameType);
    const std::vector<uint8_t> p = plain.TakePlain();
    const std::vector<uint8_t> e = enc.TakeEncrypted();
    ASSERT_EQ(p.size(), e.size());
    EXPECT_NE(p, e);
    EXPECT_EQ(std::memcmp(&enc.enc.CipherCounter.IV, kIv, 8), 0);
    const uint64_t counter = FromBigEndian(enc.enc.CipherCounter.Count);
    EXPECT_EQ(counter, firstCounter + uint64_t(i) * 0x20001) << "access unit " << i;

    const std::string n = std::to_string(i);
    ASSERT_TRUE(WriteFileBytes(dir + "\\plain_" + n + ".bin", p.data(), p.size()));
    ASSERT_TRUE(WriteFileBytes(dir + "\\encrypted_" + n + ".bin", e.data(), e.size()));
    char iv[33];
    std::snprintf(iv, sizeof(iv), "%02x%02x%02x%02x%02x%02x%02x%02x%016llx", kIv[0], kIv[1], kIv[2], kIv[3], kIv[4],
                  kIv[5], kIv[6], kIv[7], static_cast<unsigned long long>(counter));
    manifest += n + " " + iv + "\n";
  }
  ASSERT_TRUE(WriteFileBytes(dir + "\\protection_key.txt", kKey, sizeof(kKey) - 1));
  ASSERT_TRUE(WriteFileBytes(dir + "\\protection_units.txt", manifest.data(), manifest.size()));

  EXPECT_EQ(VRKVideoENCODE_Close(plainSession), VRK_ERR_NONE);
  EXPECT_EQ(VRKVideoENCODE_Close(protectedSession), VRK_ERR_NONE);
  EXPECT_EQ(VRKClose(plainSession), VRK_ERR_NONE);
  EXPECT_EQ(VRKClose(protectedSession), VRK_ERR_NONE);
}

}  // namespace

namespace {

// The hardware library serves requests through Direct3D 11 (or without interface bits) only: a
// request through Direct3D 9 finds no library, and the one opened names the Direct3D 11 bits.
TEST(LibraryInterface, OnlyDirect3D11RequestsAreServed) {
  VRKSession* s = nullptr;
  EXPECT_NE(VRKInit(0x204, nullptr, &s), VRK_ERR_NONE);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(VRKInit(0x304, nullptr, &s), VRK_ERR_NONE);
  vrkIMPL handed = 0;
  EXPECT_EQ(VRKQueryIMPL(s, &handed), VRK_ERR_NONE);
  EXPECT_EQ(handed, 0x302u) << "hardware on adapter 0, through Direct3D 11";
  EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
}

// Reads the ue(v) at bit `bit` of an RBSP (no emulation bytes in the first few bytes here).
uint32_t ReadUe(const uint8_t* p, size_t& bit) {
  int zeros = 0;
  while (((p[bit / 8] >> (7 - bit % 8)) & 1) == 0) {
    ++zeros;
    ++bit;
  }
  ++bit;
  uint32_t v = 0;
  for (int i = 0; i < zeros; ++i, ++bit) v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
  return (1u << zeros) - 1 + v;
}

// The slice_type of the first slice NAL unit (type 1 or 5) of an access unit, or -1.
int SliceType(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 5 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && ((au[i + 3] & 0x1F) == 1 || (au[i + 3] & 0x1F) == 5)) {
      size_t bit = 0;
      ReadUe(&au[i + 4], bit);  // first_mb_in_slice
      return int(ReadUe(&au[i + 4], bit));
    }
  }
  return -1;
}

// GOP, IDR interval and recovery-point SEI shape the stream: with a GOP of 5 and an IDR interval
// of 1, IDRs (with SPS and PPS) at every second GOP start and I pictures at the others; with the
// recovery-point option and a refresh cycle of 2, an SEI before every non-IDR picture at an even
// position of its GOP. The stream is left for the decoder check (check_shaping.sh).
TEST_F(Library, GopIdrIntervalAndRecoveryPointShapeTheStream) {
  EncoderParams p(kW, kH);
  p.par.vrk.GopPicSize = 5;
  p.par.vrk.IdrInterval = 1;
  p.AddCodecOptions().RecoveryPointSEI = VRK_CODINGOPTION_ON;
  vrkExtCodecOptions2& cdo2 = p.AddCodecOptions2();
  cdo2.IntraRefreshType = 1;
  cdo2.IntraRefreshCycle = 2;
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output out(1 << 20);
  const std::string path = ExeDirA() + "\\stream_shaped.h264";
  DeleteFileA(path.c_str());
  std::string types;
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    frame.Fill(i);
    ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
    const std::vector<uint8_t> au = out.TakePlain();
    const int gopPosition = i % 5;
    const bool idr = gopPosition == 0 && (i / 5) % 2 == 0;
    const bool intra = gopPosition == 0 && !idr;
    EXPECT_EQ(out.bs.FrameType, idr ? 0xC1 : intra ? 0x41 : 0x42);
    std::vector<int> nals;
    if (idr) nals = {7, 8};
    if (!idr && gopPosition % 2 == 0) nals.push_back(6);
    nals.push_back(idr ? 5 : 1);
    EXPECT_EQ(kvtest::NalTypes(au), nals);
    EXPECT_EQ(SliceType(au), idr || intra ? 7 : 5);
    if (!idr && gopPosition % 2 == 0) {
      // payload type 6, size 1: recovery_frame_cnt 2 (011), exact_match 1, broken_link 0,
      // changing_slice_group_idc 00, the payload's stop bit; then the RBSP's stop byte
      const uint8_t sei[] = {0, 0, 0, 1, 0x06, 0x06, 0x01, 0x71, 0x80};
      ASSERT_GE(au.size(), sizeof(sei));
      EXPECT_EQ(std::memcmp(au.data(), sei, sizeof(sei)), 0) << kvtest::Hex(au.data(), sizeof(sei));
    }
    types += idr || intra ? "I" : "P";
    ASSERT_TRUE(WriteFileBytes(path, au.data(), au.size(), true));
  }
  ASSERT_TRUE(WriteFileBytes(ExeDirA() + "\\stream_shaped_types.txt", types.data(), types.size()));
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

// The largest access unit of "DDIP" (or "CDO2") caps the stream: a picture that comes out larger
// is coded again, as an IDR at a coarser quantiser, until it fits.
TEST_F(Library, MaximumFrameSizeCapsTheAccessUnits) {
  SystemFrame frame(kW, kH);
  frame.FillNoise(7);
  size_t uncapped = 0;
  {
    EncoderParams p(kW, kH);
    ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
    vrkFrameSurface surface = frame.Surface(p.par);
    Output out(1 << 20);
    ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
    uncapped = out.bs.DataLength;
    ASSERT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
  }
  const uint32_t caps[2] = {uint32_t(uncapped / 2), uint32_t(uncapped / 3)};
  for (int useCdo2 = 0; useCdo2 < 2; ++useCdo2) {
    SCOPED_TRACE(useCdo2);
    EncoderParams p(kW, kH);
    if (useCdo2) {
      p.AddCodecOptions2().MaxFrameSize = caps[1];
    } else {
      p.AddDriverParams().MaxFrameSize = caps[0];
    }
    ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
    vrkFrameSurface surface = frame.Surface(p.par);
    Output out(1 << 20);
    for (uint32_t seed : {7u, 8u}) {
      frame.FillNoise(seed);  // the second picture changes every macroblock
      ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
      EXPECT_LE(out.bs.DataLength, caps[useCdo2]) << seed;
      EXPECT_EQ(out.bs.FrameType, 0xC1) << "a picture over the cap is coded again as an IDR";
      out.TakePlain();
    }
    ASSERT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
  }
}

// "COSP" on Reset: the SPS handed over sets the stream's constraint flags and level, and the
// stream goes on with a new IDR; GetVideoParam refuses a malformed list as Init does.
TEST_F(Library, HeadersHandedOverOnResetReachTheStream) {
  EncoderParams p(kW, kH, VRK_PROFILE_AVC_BASELINE, 31);
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  vrkFrameSurface surface = frame.Surface(p.par);
  Output out(1 << 20);
  frame.Fill(0);
  ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
  std::vector<uint8_t> au = out.TakePlain();
  const uint8_t baseline[8] = {0, 0, 0, 1, 0x67, 66, 0x80, 31};
  ASSERT_GE(au.size(), 8u);
  EXPECT_EQ(std::memcmp(au.data(), baseline, 8), 0);

  // The query the product makes: the current headers into the blocks.
  vrkVideoParam query = {};
  vrkExtBuffer* queryList[2] = {&p.AddHeaderBuffers().Header, &p.AddCodecOptions().Header};
  p.par.NumExtBuffers -= 2;  // the two buffers go to the query's own list first
  query.ExtBuffers = queryList;
  query.NumExtBuffers = 2;
  p.cdop.Header.BufferSz = 60;
  EXPECT_EQ(VRKVideoENCODE_GetVideoParam(session, &query), VRK_ERR_INVALID_VIDEO_PARAM);
  p.cdop.Header.BufferSz = sizeof(p.cdop);
  ASSERT_EQ(VRKVideoENCODE_GetVideoParam(session, &query), VRK_ERR_NONE);
  EXPECT_EQ(std::memcmp(p.sps, baseline, 8), 0);
  EXPECT_EQ(p.cdop.CAVLC, VRK_CODINGOPTION_ON);

  p.sps[6] |= 0x40;  // constraint_set1_flag: Constrained Baseline
  p.cosp.SPSBufSize = 200;
  p.cosp.PPSBufSize = 200;
  p.Append(&p.cosp.Header);
  ASSERT_EQ(VRKVideoENCODE_Reset(session, &p.par), VRK_ERR_NONE);
  frame.Fill(1);
  ASSERT_EQ(EncodeOne(session, &surface, &out.bs), VRK_ERR_NONE);
  EXPECT_EQ(out.bs.FrameType, 0xC1) << "new headers start a new sequence";
  au = out.TakePlain();
  const uint8_t constrained[8] = {0, 0, 0, 1, 0x67, 66, 0xC0, 31};
  ASSERT_GE(au.size(), 8u);
  EXPECT_EQ(std::memcmp(au.data(), constrained, 8), 0);
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
}

}  // namespace
