// CVrek_Encode set up as the output pin sets it up, over the dispatcher and the stand-in encoding
// library, on textures made on the graphics stand-in's Direct3D 11 device in the compose device's
// layout (eight decoder targets with staging copies, eight P8 buffers). The streams are left in the
// test folder for the independent native checks (check_encoder_streams.sh: ffprobe, ffmpeg and
// openssl on the host).

#include "EncoderTestSupport.h"

#include "encoder/Vrek_Encode.h"
#include "support/VrkRecords.h"

#include <d3d9.h>
#include <dxva2api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace enctest;
using kvtest::ByteImage;
using kvtest::ByteSwap64;
using kvtest::DiffImage;
using kvtest::VrkRecords;

namespace {

// The counters used under a vector are remembered for the life of the process, so every test
// streams under a vector of its own: A0 .. A5 and a number.
void FreshVector(uint8_t iv[8])
{
    static uint16_t s_next = 0;
    const uint8_t prefix[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    std::memcpy(iv, prefix, sizeof(prefix));
    iv[6] = uint8_t(s_next >> 8);
    iv[7] = uint8_t(s_next);
    ++s_next;
}
const char kAesKey[] = "000102030405060708090a0b0c0d0e0f";
constexpr uint32_t kSeed = 0x5EED1234u;
constexpr uint32_t kUnset = 0xDEADBEEFu;

struct Frame {
    HRESULT hr = E_UNEXPECTED;
    std::vector<uint8_t> au;
    uint32_t length = kUnset;
    uint32_t isKey = kUnset;
    uint32_t encodeTime = kUnset;
    uint32_t copyTime = kUnset;
    uint64_t counter = 0;
};

class EncoderSession : public EncoderTest {
protected:
    EncoderSession() { FreshVector(m_iv); }

    // The pin's set-up of one encoder: defaults, its copy, signal information on 1.3 and later,
    // the maximum frame size, the buffers, the start on the compose device's surfaces.
    HRESULT Start(CVrek_Encode& e, uint32_t protect, uint32_t adaptive, uint32_t w = 320, uint32_t h = 240,
                  Dx11Surfaces* on = nullptr)
    {
        Dx11Surfaces& surfaces = on != nullptr ? *on : m_surfaces;
        if (!surfaces.device && !surfaces.Create(w, h)) {
            ADD_FAILURE() << "no stand-in device";
            return E_FAIL;
        }
        e.SetDefaultParams(protect, VRK_RATECONTROL_CBR, m_iv);
        vrkVideoParam p;
        e.GetVideoParams(&p);
        uint32_t version = 0;
        e.GetVersion(&version);
        if (version >= 13) e.AddVideoSignalInfo(&p);
        e.SetMaxFrameSize(&p, uint32_t(p.vrk.BufferSizeInKB) * 1024);
        const HRESULT hr = e.InitBuffers(&p, w, h, uint32_t(p.vrk.BufferSizeInKB) * 1024, adaptive);
        if (FAILED(hr)) return hr;
        return e.StartEncoder(&p, surfaces.context, surfaces.device, 11, surfaces.targets, surfaces.staging,
                              Dx11Surfaces::kCount, surfaces.p8, Dx11Surfaces::kCount);
    }

    // One EncodeFrame of the composed-frame memory id (or of `mid`), as the compose interface makes
    // the call.
    Frame Encode(CVrek_Encode& e, uint32_t n, bool forceKey = false, KVFrameMidDX11* mid = nullptr)
    {
        Frame f;
        m_out.assign(4 << 20, 0);
        f.hr = e.EncodeFrame(mid != nullptr ? mid : &m_mid, m_out.data(), &f.length, forceKey ? 1 : 0, &f.encodeTime, &f.copyTime, &f.counter,
                             &f.isKey, n);
        if (f.hr == S_OK) f.au.assign(m_out.begin(), m_out.begin() + f.length);
        return f;
    }

    uint8_t m_iv[8] = {};  // the vector of this test's streams
    Dx11Surfaces m_surfaces;
    KVFrameMidDX11 m_mid = {};
    std::vector<uint8_t> m_out;

    void BindMid() { m_mid = KVFrameMidDX11{m_surfaces.targets[0], m_surfaces.staging[0], 0}; }
};

// The library offers at most maxApi while the object probes; a test that needs the same version
// at StartEncoder keeps its own ScopedEnv for as long.
std::unique_ptr<CVrek_Encode> MakeEncoder(const char* maxApi = "1.6")
{
    char held[16] = {};
    if (GetEnvironmentVariableA("VRK_STANDIN_MAX_API", held, sizeof(held)) != 0) {
        return std::unique_ptr<CVrek_Encode>(new CVrek_Encode());
    }
    ScopedEnv api("VRK_STANDIN_MAX_API", maxApi);
    return std::unique_ptr<CVrek_Encode>(new CVrek_Encode());
}

constexpr uint32_t kStreamFrames = 60;
constexpr uint32_t kForcedKey = 22;

TEST_F(EncoderSession, DesktopStreamForTheDecoder)
{
    const uint32_t w = 1280, h = 720;
    auto e = MakeEncoder();
    ASSERT_EQ(Start(*e, 0, 1, w, h), S_OK);
    BindMid();
    EXPECT_EQ(e->AllocatorDX11().InternalHandedOut(), 1u) << "the library's reference frame is texture 1";

    const std::string dir = ExeDirA();
    const std::string stream = dir + "\\enc_plain.h264";
    const std::string input = dir + "\\enc_plain_input.nv12";
    DeleteFileA(stream.c_str());
    DeleteFileA(input.c_str());
    std::string keys;
    for (uint32_t n = 0; n < kStreamFrames; ++n) {
        const std::vector<uint8_t> nv12 = m_surfaces.ComposeDesktop(kSeed, n);
        const Frame f = Encode(*e, n, n == kForcedKey);
        ASSERT_EQ(f.hr, S_OK) << "frame " << n;
        ASSERT_GT(f.length, 0u);
        EXPECT_NE(f.encodeTime, kUnset);
        EXPECT_NE(f.copyTime, kUnset);
        EXPECT_EQ(f.isKey, HasIdrSlice(f.au.data(), f.au.size()) ? 1u : 0u) << "key flag is the IDR, frame " << n;
        if (f.isKey) keys += std::to_string(n) + "\n";
        ASSERT_TRUE(WriteFileBytes(stream, f.au.data(), f.au.size(), true));
        ASSERT_TRUE(WriteFileBytes(input, nv12.data(), nv12.size(), true));
    }
    ASSERT_TRUE(WriteFileBytes(dir + "\\enc_plain_keys.txt", keys.data(), keys.size()));
    EXPECT_EQ(keys, "0\n15\n22\n37\n52\n") << "GOP starts, and the forced key frame that starts a GOP";
    EXPECT_EQ(e->Bitstream().DataLength, 0u) << "the block is emptied after each copy";
    EXPECT_EQ(e->Shutdown(0), 0);
    EXPECT_FALSE(e->HasEncoder());
    EXPECT_FALSE(e->HasSession());
}

TEST_F(EncoderSession, ForcedKeyFrameNeedsVersion13)
{
    const struct {
        const char* maxApi;
        bool forced;
    } cases[] = {{"1.6", true}, {"1.3", true}, {"1.1", false}};
    for (const auto& c : cases) {
        ScopedEnv api("VRK_STANDIN_MAX_API", c.maxApi);
        auto e = MakeEncoder(c.maxApi);
        ASSERT_EQ(Start(*e, 0, 0), S_OK) << c.maxApi;
        BindMid();
        const size_t from = LogPipe::Instance().Size();
        for (uint32_t n = 0; n < 3; ++n) {
            ASSERT_EQ(Encode(*e, n).hr, S_OK);
        }
        const Frame f = Encode(*e, 3, true);
        ASSERT_EQ(f.hr, S_OK) << c.maxApi;
        EXPECT_EQ(f.isKey, c.forced ? 1u : 0u) << c.maxApi;
        EXPECT_EQ(HasIdrSlice(f.au.data(), f.au.size()), c.forced) << c.maxApi;
        LogPipe::Instance().Flush("forced key check done");
        EXPECT_EQ(LogPipe::Instance().Since(from).find("Forcing Key Frame at frame 3 [L=6]") != std::string::npos,
                  c.forced)
            << c.maxApi;
        e->Shutdown(0);
    }
}

TEST_F(EncoderSession, ProtectedStreamHandsOutAdvancingCounters)
{
    ScopedEnv key("VRK_STANDIN_AES_KEY", kAesKey);
    auto e = MakeEncoder();
    const uint64_t start = 0x1000;
    e->SetCipherCounter(start);
    ASSERT_EQ(Start(*e, 1, 0), S_OK);
    ASSERT_TRUE(e->IsProtected());
    BindMid();

    const std::string dir = ExeDirA();
    std::string units;
    uint64_t previous = 0;
    auto encodeAndKeep = [&](uint32_t n) {
        m_surfaces.ComposeDesktop(kSeed, n);
        const Frame f = Encode(*e, n);
        EXPECT_EQ(f.hr, S_OK) << "frame " << n;
        if (f.hr != S_OK) return uint64_t(0);
        const uint64_t host = ByteSwap64(f.counter);
        EXPECT_EQ(e->LastCipherCounter(), host) << "the unit's counter is kept in host order";
        EXPECT_GT(host, previous) << "counters advance, frame " << n;
        previous = host;
        EXPECT_EQ(e->Bitstream().DataLength, 0u) << "nothing is written in the clear";
        const std::string file = "enc_protected_" + std::to_string(n) + ".bin";
        EXPECT_TRUE(WriteFileBytes(dir + "\\" + file, f.au.data(), f.au.size()));
        uint8_t counterBlock[16];
        std::memcpy(counterBlock, m_iv, 8);
        std::memcpy(counterBlock + 8, &f.counter, 8);
        units += file + " " + Hex(counterBlock, 16) + "\n";
        return host;
    };

    const uint64_t first = encodeAndKeep(0);
    EXPECT_EQ(first, start) << "the stream starts from the counter handed over";
    for (uint32_t n = 1; n < 20; ++n) encodeAndKeep(n);
    const uint64_t next = e->GetNextCipherCounter();
    EXPECT_EQ(next, e->LastCipherCounter() + 0x20001);

    // A frame-rate change restarts the encoder from the counter that GetNextCipherCounter named.
    ASSERT_EQ(e->ChangeFrameRate(30, 1, false), S_OK);
    EXPECT_EQ(encodeAndKeep(20), next);
    for (uint32_t n = 21; n < 30; ++n) encodeAndKeep(n);

    ASSERT_TRUE(WriteFileBytes(dir + "\\enc_protected_units.txt", units.data(), units.size()));
    ASSERT_TRUE(WriteFileBytes(dir + "\\enc_protection_key.txt", kAesKey, std::strlen(kAesKey)));
    e->Shutdown(0);
}

// The counter space is never wrapped: near its end a stream encrypts the units whose counter
// blocks still fit below it, and then refuses the next (E_ABORT, nothing copied) instead of going on
// at counter 0, whose blocks the stream may have used.
TEST_F(EncoderSession, CountersNeverWrapPastTheEndOfTheirSpace)
{
    ScopedEnv key("VRK_STANDIN_AES_KEY", kAesKey);
    const struct {
        uint64_t start;
        uint32_t encrypted;  // units that fit
    } cases[] = {
        {UINT64_MAX - 2 * 0x20001ull, 2},
        {UINT64_MAX - 0x20000ull, 0},
        {UINT64_MAX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        auto e = MakeEncoder();
        e->SetCipherCounter(c.start);
        ASSERT_EQ(Start(*e, 1, 0), S_OK);
        BindMid();
        for (uint32_t n = 0; n < c.encrypted; ++n) {
            const Frame f = Encode(*e, n);
            ASSERT_EQ(f.hr, S_OK) << n;
            EXPECT_EQ(ByteSwap64(f.counter), c.start + n * 0x20001ull) << n;
        }
        const Frame refused = Encode(*e, c.encrypted);
        EXPECT_EQ(refused.hr, E_ABORT);
        EXPECT_EQ(refused.length, kUnset) << "nothing copied";
        e->Shutdown(0);
    }
}

// A library that finds the bitstream block too small gets a block of the size it asks for and
// the same surface again: the frame comes out and the stream goes on. The blocks' own sizes
// decide, also when a registry override raised the record's size after they were taken (the
// library then asks for no more than the record says). A library that asks for more than any
// block it gets is answered with E_ABORT after a bounded number of growths, nothing copied.
TEST_F(EncoderSession, TooSmallBufferGrowsAndTheFrameIsEncodedAgain)
{
    const struct Case {
        const char* name;
        uint32_t protect;
        const char* needKB;
        DWORD registryKB;   // "vrk.BufferSizeInKB", 0 for none
        uint32_t grownBytes;
        const char* resized;
        HRESULT first;
    } cases[] = {
        {"plain, 2000 KB", 0, "2000", 0, 2048000u, "Resizing buffer to 2000\r\n [L=4]", S_OK},
        {"encrypted, 2000 KB", 1, "2000", 0, 2048000u, "Resizing buffer to 2000\r\n [L=4]", S_OK},
        {"just above the block", 0, "1501", 0, 1501u * 1024, "Resizing buffer to 1501\r\n [L=4]", S_OK},
        {"record raised by the registry", 0, "2000", 3000, 3072000u, "Resizing buffer to 3000\r\n [L=4]", S_OK},
        {"more than any block", 0, "70000", 0, 65535u * 1024, "Resizing buffer to 65535\r\n [L=4]", E_ABORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearEncoderKey();
        if (c.registryKB != 0) {
            SetEncoderValue(L"vrk.BufferSizeInKB", c.registryKB);
        }
        ScopedEnv key("VRK_STANDIN_AES_KEY", kAesKey);
        ScopedEnv need("VRK_STANDIN_NEED_BUFFER_KB", c.needKB);
        auto e = MakeEncoder();
        ASSERT_EQ(Start(*e, c.protect, 0), S_OK);
        BindMid();
        const size_t from = LogPipe::Instance().Size();
        const Frame first = Encode(*e, 0);
        EXPECT_EQ(first.hr, c.first);
        EXPECT_EQ(e->Bitstream().MaxLength, c.grownBytes);
        if (c.protect) {
            EXPECT_EQ(e->EncryptedData().MaxLength, c.grownBytes) << "the encrypted block grows too";
        }
        vrkVideoParam p;
        e->GetVideoParams(&p);
        EXPECT_EQ(uint32_t(p.vrk.BufferSizeInKB) * 1024, c.grownBytes);
        size_t at = LogPipe::Instance().WaitFor("RK_ERR_NOT_ENOUGH_BUFFER error after encode, -5\r\n [L=4]", from);
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(LogPipe::Instance().WaitFor(c.resized, at), std::string::npos);
        if (c.first == S_OK) {
            EXPECT_GT(first.length, 0u);
            EXPECT_EQ(first.isKey, 1u);
            for (uint32_t n = 1; n < 4; ++n) {
                EXPECT_EQ(Encode(*e, n).hr, S_OK) << "frame " << n;
            }
        } else {
            EXPECT_EQ(first.length, kUnset) << "nothing is written through outLength";
        }
        e->Shutdown(0);
    }
}

TEST_F(EncoderSession, MoreDataIsPassedThrough)
{
    ScopedEnv more("VRK_STANDIN_MORE_DATA_FRAMES", "2");
    auto e = MakeEncoder();
    ASSERT_EQ(Start(*e, 0, 0), S_OK);
    BindMid();
    for (uint32_t n = 0; n < 2; ++n) {
        const Frame f = Encode(*e, n);
        EXPECT_EQ(f.hr, HRESULT(-10));
        EXPECT_EQ(f.length, kUnset);
        EXPECT_EQ(f.isKey, kUnset);
    }
    EXPECT_EQ(Encode(*e, 2).hr, S_OK);
    e->Shutdown(0);
}

TEST_F(EncoderSession, FailedSynchronisationAborts)
{
    const struct {
        const char* status;
        const char* line;
    } cases[] = {
        {"1", "CVrek_Encode::EncodeFrame - ERROR: encode failed, SyncOperation returned 1 [L=3]"},
        {"-17", "CVrek_Encode::EncodeFrame - ERROR: encode failed, SyncOperation returned -17 [L=3]"},
    };
    for (const auto& c : cases) {
        auto e = MakeEncoder();
        ASSERT_EQ(Start(*e, 0, 0), S_OK);
        BindMid();
        const size_t from = LogPipe::Instance().Size();
        {
            ScopedEnv sync("VRK_STANDIN_SYNC_STATUS", c.status);
            const Frame f = Encode(*e, 0);
            EXPECT_EQ(f.hr, E_ABORT) << c.status;
            EXPECT_EQ(f.length, kUnset);
        }
        EXPECT_TRUE(LogPipe::Instance().Contains(c.line, from)) << c.line;
        EXPECT_EQ(Encode(*e, 1).hr, S_OK) << "the next frame encodes";
        e->Shutdown(0);
    }
}

TEST_F(EncoderSession, BitrateChange)
{
    {
        auto e = MakeEncoder();
        ASSERT_EQ(Start(*e, 0, 0), S_OK);
        vrkVideoParam before;
        e->GetVideoParams(&before);
        const size_t from = LogPipe::Instance().Size();
        EXPECT_EQ(e->ChangeBitrate(6000, 4000), E_FAIL);
        vrkVideoParam after;
        e->GetVideoParams(&after);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << "parameters untouched";
        EXPECT_TRUE(LogPipe::Instance().Contains(
            "Encoder bitrate rate change attempted, but adaptive bitrate not enabled [L=3]", from));
        e->Shutdown(0);
    }
    const struct {
        const char* maxApi;
        uint32_t protect;
        const char* line;  // null: no restart line
    } cases[] = {
        {"1.6", 0, nullptr},
        {"1.1", 0, "Encoder bitrate change restart: MaxKB:6000 TargetKB:4000 [L=6]"},
        {"1.1", 1, "Encoder bitrate change restart: MaxKB:6000 TargetKB:4000, Prev CipherCounter:"},
    };
    for (const auto& c : cases) {
        ScopedEnv key("VRK_STANDIN_AES_KEY", kAesKey);
        ScopedEnv api("VRK_STANDIN_MAX_API", c.maxApi);
        auto e = MakeEncoder(c.maxApi);
        ASSERT_EQ(Start(*e, c.protect, 1), S_OK);
        BindMid();
        ASSERT_EQ(Encode(*e, 0).hr, S_OK);
        const uint64_t last = e->LastCipherCounter();
        const size_t from = LogPipe::Instance().Size();
        ASSERT_EQ(e->ChangeBitrate(6000, 4000), S_OK) << c.maxApi;
        vrkVideoParam p;
        e->GetVideoParams(&p);
        EXPECT_EQ(p.vrk.MaxKbps, 6000);
        EXPECT_EQ(p.vrk.TargetKbps, 4000);
        if (c.line) {
            EXPECT_TRUE(LogPipe::Instance().Contains(c.line, from)) << c.line;
        }
        if (c.protect) {
            EXPECT_EQ(e->ZernParams().CipherCounter.Count, ByteSwap64(last + 0x20001)) << "restart counter";
            const std::string tail = "New CipherCounter:" + std::to_string(last + 0x20001) + " [L=6]";
            EXPECT_TRUE(LogPipe::Instance().Contains(tail, from)) << tail;
        }
        const Frame f = Encode(*e, 1);
        EXPECT_EQ(f.hr, S_OK) << c.maxApi;
        if (c.protect) {
            EXPECT_EQ(ByteSwap64(f.counter), last + 0x20001);
        }
        e->Shutdown(0);
    }
}

TEST_F(EncoderSession, FrameRateChangeValues)
{
    const struct {
        uint32_t fps;
        uint32_t integerRate;
        bool longGop;
        uint32_t n, d;
        uint16_t gop;
        const char* line;
    } cases[] = {
        {60, 0, false, 60000, 1001, 30, "Encoder Framerate change restart: 60,GopPicSize : 30,  [L=6]"},
        {30, 1, true, 30000, 1000, 600, "Encoder Framerate change restart: 30,GopPicSize : 600,  [L=6]"},
        {25, 1, false, 25000, 1000, 12, "Encoder Framerate change restart: 25,GopPicSize : 12,  [L=6]"},
    };
    auto e = MakeEncoder();
    ASSERT_EQ(Start(*e, 0, 0), S_OK);
    BindMid();
    uint32_t frame = 0;
    for (const auto& c : cases) {
        const size_t from = LogPipe::Instance().Size();
        ASSERT_EQ(e->ChangeFrameRate(c.fps, c.integerRate, c.longGop), S_OK);
        vrkVideoParam p;
        e->GetVideoParams(&p);
        EXPECT_EQ(p.vrk.FrameInfo.FrameRateExtN, c.n);
        EXPECT_EQ(p.vrk.FrameInfo.FrameRateExtD, c.d);
        EXPECT_EQ(p.vrk.GopPicSize, c.gop);
        EXPECT_TRUE(LogPipe::Instance().Contains(c.line, from)) << c.line;
        EXPECT_EQ(Encode(*e, frame++).hr, S_OK);
    }
    e->Shutdown(0);
}

TEST_F(EncoderSession, ShutdownAfterDeviceResetKeepsTheLibraryObjects)
{
    auto e = MakeEncoder();
    ASSERT_EQ(Start(*e, 0, 0), S_OK);
    EXPECT_EQ(e->Shutdown(1), 0);
    EXPECT_TRUE(e->HasEncoder());
    EXPECT_TRUE(e->HasSession());
    EXPECT_EQ(e->Bitstream().Data, nullptr);
    EXPECT_EQ(e->Bitstream().MaxLength, 0u);
    EXPECT_EQ(e->Shutdown(0), 0);
    EXPECT_FALSE(e->HasEncoder());
    EXPECT_FALSE(e->HasSession());
}

TEST_F(EncoderSession, StartFailures)
{
    const struct {
        const char* name;
        const char* value;
        HRESULT result;
        std::vector<std::string> lines;
    } cases[] = {
        {"VRK_STANDIN_INIT_STATUS", "-3", E_FAIL,
         {"Vrek SDK 1.6 initialization failed -3 [L=4]", "Vrek SDK 1.3 initialization failed -3 [L=4]",
          "Vrek SDK 1.1 initialization failed -3 [L=3]", "StartVREKSession failed [L=3]"}},
        {"VRK_STANDIN_INIT_STATUS", "4", E_FAIL,
         {"Vrek SDK 1.6 initialization failed 4 [L=4]", "Vrek SDK 1.1 initialization failed 4 [L=3]"}},
        {"VRK_STANDIN_ENCODE_INIT_STATUS", "-15", E_FAIL, {"VREK Init encoder failed: fffffff1 [L=3]"}},
        {"VRK_STANDIN_ENCODE_INIT_STATUS", "5", S_OK, {}},
        {"VRK_STANDIN_QUERYIOSURF_STATUS", "-3", S_OK, {"VREK QueryIOSurf - failed: fffffffd [L=3]"}},
    };
    for (const auto& c : cases) {
        auto e = MakeEncoder();
        const size_t from = LogPipe::Instance().Size();
        {
            ScopedEnv fault(c.name, c.value);
            EXPECT_EQ(Start(*e, 0, 0), c.result) << c.name << "=" << c.value;
        }
        size_t at = from;
        for (const std::string& line : c.lines) {
            at = LogPipe::Instance().WaitFor(line, at);
            ASSERT_NE(at, std::string::npos) << line;
        }
        e->Shutdown(0);
    }
    // A session that a warning opened is not kept: the library is unloaded again.
    {
        auto e = MakeEncoder();
        ScopedEnv fault("VRK_STANDIN_INIT_STATUS", "4");
        EXPECT_EQ(e->StartVREKSession(11), E_FAIL);
        uint32_t version = 99;
        e->GetVersion(&version);
        EXPECT_EQ(version, 0u);
        EXPECT_EQ(GetModuleHandleW(L"libvrkhw64.dll"), nullptr);
        e->Shutdown(0);
    }
}

TEST_F(EncoderSession, ConstrainedBaselineOnARunningBaselineStream)
{
    SetEncoderValue(L"vrk.CodecProfile", 66);
    auto e = MakeEncoder();
    ASSERT_EQ(Start(*e, 0, 0), S_OK);
    BindMid();
    ASSERT_EQ(Encode(*e, 0).hr, S_OK);
    vrkVideoParam before;
    e->GetVideoParams(&before);
    ASSERT_EQ(e->SetConstrainedBaseline(66), S_OK);
    vrkVideoParam p;
    e->GetVideoParams(&p);
    ASSERT_EQ(p.NumExtBuffers, before.NumExtBuffers + 1);
    const vrkExtBuffer* last = p.ExtBuffers[p.NumExtBuffers - 1];
    ASSERT_EQ(last->BufferId, VRK_EXTBUFF_HEADER_BUFFERS);
    const auto* cosp = reinterpret_cast<const vrkExtHeaderBuffers*>(last);
    ASSERT_NE(cosp->SPSBuffer, nullptr);
    EXPECT_EQ(cosp->SPSBuffer[0], 0);
    EXPECT_EQ(cosp->SPSBuffer[3], 1);
    EXPECT_EQ(cosp->SPSBuffer[5], 66) << "profile_idc";
    EXPECT_TRUE(cosp->SPSBuffer[6] & 0x40) << "constraint_set1_flag";
    EXPECT_EQ(e->CodecOptions().CAVLC, VRK_CODINGOPTION_ON);
    EXPECT_EQ(Encode(*e, 1).hr, S_OK);
    e->Shutdown(0);
}

// The Direct3D 9 path: the device manager is bound with handle type 1, the library's own frames
// come from the Direct3D 9 allocator and the input is a DXVA2 surface given as the memory id.
TEST_F(EncoderSession, Direct3D9PathEncodesASurface)
{
    const int64_t liveBefore = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
    IDirect3D9Ex* d3d = nullptr;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d), S_OK);
    D3DPRESENT_PARAMETERS pp = {};
    pp.BackBufferWidth = 320;
    pp.BackBufferHeight = 240;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = TRUE;
    IDirect3DDevice9* device = nullptr;
    ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0x26, &pp, &device), S_OK);
    UINT token = 0;
    IDirect3DDeviceManager9* manager = nullptr;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
    ASSERT_EQ(manager->ResetDevice(device, token), S_OK);

    {
        auto e = MakeEncoder();
        e->SetDefaultParams(0, VRK_RATECONTROL_CBR, m_iv);
        vrkVideoParam p;
        e->GetVideoParams(&p);
        ASSERT_EQ(e->InitBuffers(&p, 320, 240, 1500 * 1024, 0), S_OK);
        ASSERT_EQ(e->StartEncoder(&p, manager, device, 9, nullptr, nullptr, 0, nullptr, 0), S_OK);

        // An input surface from the same allocator the library uses.
        vrkFrameAllocator* rec = e->AllocatorD3D9().Record();
        vrkFrameAllocRequest q = {};
        q.Info = p.vrk.FrameInfo;
        q.Info.Width = 320;
        q.Info.Height = 240;
        q.Type = VRK_MEMTYPE_EXTERNAL_FRAME | VRK_MEMTYPE_FROM_ENCODE;
        q.NumFrameSuggested = 1;
        vrkFrameAllocResponse r = {};
        ASSERT_EQ(rec->Alloc(rec->pthis, &q, &r), VRK_ERR_NONE);
        std::vector<uint8_t> nv12(320 * 240 * 3 / 2);
        kvgfx::RenderDesktopNV12(kSeed, 320, 240, 0, nv12.data(), 320);
        vrkFrameData d = {};
        ASSERT_EQ(rec->Lock(rec->pthis, r.mids[0], &d), VRK_ERR_NONE);
        for (int y = 0; y < 240; ++y) std::memcpy(d.Y + size_t(y) * d.Pitch, &nv12[size_t(y) * 320], 320);
        for (int y = 0; y < 120; ++y) std::memcpy(d.UV + size_t(y) * d.Pitch, &nv12[size_t(240 + y) * 320], 320);
        rec->Unlock(rec->pthis, r.mids[0], &d);

        m_out.assign(1500 * 1024, 0);
        uint32_t length = kUnset, encodeTime = 0, copyTime = 0, isKey = 0;
        uint64_t counter = 0;
        EXPECT_EQ(e->EncodeFrame(r.mids[0], m_out.data(), &length, 0, &encodeTime, &copyTime, &counter, &isKey, 0),
                  S_OK);
        EXPECT_EQ(isKey, 1u);
        ASSERT_NE(length, kUnset);
        EXPECT_TRUE(HasIdrSlice(m_out.data(), length));
        e->Shutdown(0);
        rec->Free(rec->pthis, &r);
    }
    manager->Release();
    device->Release();
    d3d->Release();
    // The surfaces the library asked for went back with Free, nothing of the device is left.
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), liveBefore);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// What reached the library, byte for byte against the tables of the parameter record, the
// extension buffers, the encode control, the input surface and the allocator record.

constexpr size_t kCodec = 16;       // vrkCodecInfo within vrkVideoParam
constexpr size_t kFrame = 16 + 32;  // vrkFrameInfo within vrkVideoParam
constexpr uint64_t kCounter = 0x0102030405060708ull;

struct ReceivedCase {
    const char* name;
    const char* maxApi;
    uint32_t version;     // the version code the encoder opens
    uint32_t protect;
    int lowLatency;       // "VideoLowLatencyEnable"; -1 absent
    bool intraRefresh;    // the pin's rolling intra refresh (with its coding options), else a maximum frame size
    const char* ids;      // the list as the library received it
};

const ReceivedCase kReceivedCases[] = {
    {"1.6 encrypted, low latency, maximum frame size", "1.6", 16, 1, -1, false, "ZNOP,KAVU,CDOP,VSIN,CDO2"},
    {"1.3 standard latency", "1.3", 13, 0, 0, false, "KAVU,VSIN,DDIP"},
    {"1.6 rolling intra refresh", "1.6", 16, 0, -1, true, "KAVU,CDOP,VSIN,CDO2"},
    {"1.1", "1.1", 11, 0, -1, false, "KAVU,DDIP"},
};

// A frame size off the macroblock grid, on the compose device's surfaces of the coded size.
constexpr uint32_t kW = 312, kH = 232, kCodedW = 320, kCodedH = 240, kMaxFrame = 123456;

bool LowLatency(const ReceivedCase& c) { return c.version >= 13 && c.lowLatency != 0; }

// The parameter record of a w x h stream as the product must hand it to the library.
ByteImage ParamImage(const ReceivedCase& c, uint16_t extCount)
{
    ByteImage p(208);
    p.U16(14, LowLatency(c) ? 1 : 0);
    p.FourCC(kFrame + 32, "NV12").U16(kFrame + 36, kCodedW).U16(kFrame + 38, kCodedH).U16(kFrame + 44, kW).U16(kFrame + 46, kH);
    p.U32(kFrame + 48, 30).U32(kFrame + 52, 1).U16(kFrame + 62, 1).U16(kFrame + 64, 1);
    p.FourCC(kCodec + 100, "AVC ").U16(kCodec + 104, 100).U16(kCodec + 106, 40).U16(kCodec + 108, 1);
    p.U16(kCodec + 110, 7).U16(kCodec + 112, 15).U16(kCodec + 114, 1).U16(kCodec + 116, 3).U16(kCodec + 118, 0);
    p.U16(kCodec + 120, VRK_RATECONTROL_CBR).U16(kCodec + 122, 0).U16(kCodec + 124, 1500).U16(kCodec + 126, 9000);
    p.U16(kCodec + 128, 12000).U16(kCodec + 130, 1).U16(kCodec + 132, LowLatency(c) ? 1 : 0).U16(kCodec + 134, 0);
    p.U16(184, c.protect).U16(186, 1).U16(200, extCount);
    return p;
}

// Each buffer the list may hold, as the tables fill it.
ByteImage BufferImage(uint32_t slot, const ReceivedCase& c, uint32_t version, const uint8_t* iv)
{
    switch (slot) {
    case kVrkExtZnop: {
        uint8_t be[8];
        for (int i = 0; i < 8; ++i) be[i] = uint8_t(kCounter >> (56 - 8 * i));
        return std::move(ByteImage(64).Header("ZNOP").Bytes(8, iv, 8).Bytes(16, be, 8).U32(24, 0x20001).U16(28, 2).U16(30, 4));
    }
    case kVrkExtKavu:
        return std::move(ByteImage(128).Header("KAVU"));
    case kVrkExtCdop: {
        ByteImage b(64);
        b.Header("CDOP").U16(54, 1);
        if (c.intraRefresh) b.U16(24, 32).U16(30, 16);  // CABAC asked, recovery-point SEI with the refresh
        return b;
    }
    case kVrkExtCdo2:
        if (c.intraRefresh) return std::move(ByteImage(68).Header("CDO2").U16(8, 1).U16(10, 10).U16(12, 0xFFF6).U32(16, 5000));
        return std::move(ByteImage(68).Header("CDO2").U32(16, kMaxFrame));
    case kVrkExtDdip:
        return std::move(ByteImage(84).Header("DDIP").U32(80, kMaxFrame));
    case kVrkExtVsin:
        return std::move(ByteImage(20).Header("VSIN").U16(12, 1).U16(14, 1).U16(16, 1).U16(18, 1));
    default:
        (void)version;
        return ByteImage(0);
    }
}

std::string ReceivedIds(const VrkStandinParams& r)
{
    std::string ids;
    for (uint16_t i = 0; i < r.param.NumExtBuffers && i < 16; ++i) {
        if (!ids.empty()) ids += ",";
        ids.append(reinterpret_cast<const char*>(&r.listIds[i]), 4);
    }
    return ids;
}

// The received record and every buffer it named against the images; "" when all agree.
std::string DiffParams(const VrkStandinParams& r, const ReceivedCase& c, const ByteImage& param, const uint8_t* iv)
{
    std::string d = DiffImage(param, &r.param, sizeof(r.param), {192});
    if (!d.empty()) return "parameter record " + d;
    for (uint32_t slot = 0; slot < kVrkExtSlots; ++slot) {
        if (!r.present[slot] || slot == kVrkExtCosp) continue;
        const ByteImage expected = BufferImage(slot, c, c.version, iv);
        d = DiffImage(expected, r.ext[slot], expected.Get().size());
        if (!d.empty()) return "buffer " + std::to_string(slot) + " " + d;
    }
    return std::string();
}

class EncoderReceived : public EncoderSession, public ::testing::WithParamInterface<ReceivedCase> {
protected:
    void SetUp() override
    {
        EncoderSession::SetUp();
        ASSERT_TRUE(VrkRecords::Instance().Ok());
    }
    // The pin's set-up with the case's options; the library's records start with this session.
    HRESULT StartAsThePin(CVrek_Encode& e, const ReceivedCase& c, uint32_t adaptive)
    {
        if (!m_surfaces.device && !m_surfaces.Create(kCodedW, kCodedH)) return E_FAIL;
        e.SetCipherCounter(kCounter);
        e.SetDefaultParams(c.protect, VRK_RATECONTROL_CBR, m_iv);
        vrkVideoParam p;
        e.GetVideoParams(&p);
        uint32_t version = 0;
        e.GetVersion(&version);
        if (version >= 13) e.AddVideoSignalInfo(&p);
        if (c.intraRefresh) {
            e.CodecOptions().CAVLC = VRK_CODINGOPTION_OFF;
            e.CodecOptions().RecoveryPointSEI = VRK_CODINGOPTION_ON;
            e.SetIntraRefresh(&p, 10, uint32_t(-10), 5000);
        } else {
            e.SetMaxFrameSize(&p, kMaxFrame);
        }
        if (FAILED(e.InitBuffers(&p, kW, kH, uint32_t(p.vrk.BufferSizeInKB) * 1024, adaptive))) return E_FAIL;
        VrkRecords::Instance().Reset();
        return e.StartEncoder(&p, m_surfaces.context, m_surfaces.device, 11, m_surfaces.targets, m_surfaces.staging,
                              Dx11Surfaces::kCount, m_surfaces.p8, Dx11Surfaces::kCount);
    }
};

TEST_P(EncoderReceived, TheLibraryReceivesTheTablesByteForByte)
{
    const ReceivedCase& c = GetParam();
    ScopedEnv key("VRK_STANDIN_AES_KEY", kAesKey);
    ScopedEnv api("VRK_STANDIN_MAX_API", c.maxApi);
    if (c.lowLatency >= 0) SetEncoderValue(L"VideoLowLatencyEnable", DWORD(c.lowLatency));
    auto e = MakeEncoder(c.maxApi);
    ASSERT_EQ(StartAsThePin(*e, c, 0), S_OK);
    BindMid();
    for (uint32_t n = 0; n < 3; ++n) {
        m_surfaces.ComposeDesktop(kSeed, n);
        ASSERT_EQ(Encode(*e, n, n == 1).hr, S_OK) << n;
    }

    VrkStandinReceived r = {};
    ASSERT_EQ(VrkRecords::Instance().Sessions(), 1u);
    ASSERT_TRUE(VrkRecords::Instance().Get(0, r));
    EXPECT_EQ(r.impl, 0x302u) << "the dispatcher's first hardware candidate, through Direct3D 11";
    EXPECT_EQ(r.version.Major, 1);
    EXPECT_EQ(r.version.Minor, c.version % 10);
    EXPECT_EQ(r.handleType, 3u) << "the Direct3D 11 device";

    // The allocator record: 16 reserved bytes, the object, five callbacks. The object is the
    // session's link to the encoder's allocator (a session left open after a device reset may
    // outlive the encoder): a call through the record is the allocator's.
    ASSERT_EQ(r.allocatorSet, 1u);
    EXPECT_EQ(DiffImage(ByteImage(64), &r.allocator, 64, {16, 24, 32, 40, 48, 56}), "");
    for (const void* callback : {(const void*)r.allocator.Alloc, (const void*)r.allocator.Lock,
                                 (const void*)r.allocator.Unlock, (const void*)r.allocator.GetHDL,
                                 (const void*)r.allocator.Free}) {
        EXPECT_NE(callback, nullptr);
    }
    void* viaLibrary[2] = {};
    void* direct[2] = {};
    EXPECT_EQ(r.allocator.GetHDL(r.allocator.pthis, &m_mid, reinterpret_cast<vrkHDL*>(viaLibrary)), VRK_ERR_NONE);
    EXPECT_EQ(e->AllocatorDX11().GetFrameHDL(&m_mid, reinterpret_cast<vrkHDL*>(direct)), VRK_ERR_NONE);
    EXPECT_EQ(viaLibrary[0], static_cast<void*>(m_surfaces.targets[0]));
    EXPECT_EQ(viaLibrary[0], direct[0]);

    // QueryIOSurf and Init received the same record, with the list the case names.
    const std::string ids = c.ids;
    const uint16_t count = uint16_t(1 + std::count(ids.begin(), ids.end(), ','));
    const ByteImage param = ParamImage(c, count);
    for (const VrkStandinParams* call : {&r.queryIOSurf, &r.init}) {
        EXPECT_EQ(call->calls, 1u);
        EXPECT_EQ(ReceivedIds(*call), c.ids);
        EXPECT_EQ(DiffParams(*call, c, param, m_iv), "");
    }
    EXPECT_EQ(r.init.lastStatus, 0);
    EXPECT_EQ(r.reset.calls, 0u);

    // Frames: the input surface carries the stream's frame description and the memory id only;
    // the key frame asked for at frame 1 (version 13 on) is an encode control of 56 bytes with
    // FrameType 0xC1; every wait is 5000 ms.
    EXPECT_EQ(r.encodeCalls, 3u);
    ByteImage surface(184);
    surface.Bytes(16, param.Get().data() + kFrame, 68);
    EXPECT_EQ(DiffImage(surface, &r.lastSurface, sizeof(r.lastSurface), {168}), "");
    EXPECT_EQ(r.lastSurface.Data.MemId, static_cast<vrkMemId>(&m_mid));
    EXPECT_EQ(r.ctrlCalls, c.version >= 13 ? 1u : 0u);
    if (c.version >= 13) {
        EXPECT_EQ(DiffImage(ByteImage(56).U32(4, 56).U16(32, 0xC1), &r.lastCtrl, sizeof(r.lastCtrl)), "");
    }
    EXPECT_EQ(r.syncCalls, 3u);
    EXPECT_EQ(r.lastSyncWait, 5000u);

    // The allocator path: input frames handed over by an external request (entry 0, the composed
    // frame), the reference frame by an internal one that the CPU reads and writes through Lock
    // and Unlock, and back again with Free at the end.
    EXPECT_EQ(r.externalAllocs, 1u);
    EXPECT_EQ(r.lastExternalType, VRK_MEMTYPE_EXTERNAL_FRAME | VRK_MEMTYPE_FROM_ENCODE |
                                      VRK_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    EXPECT_EQ(r.internalAllocs, 1u);
    EXPECT_EQ(r.inputsFromExternalPool, 3u) << "the memory id resolves to the frame the external request gave";
    EXPECT_GE(r.locks, 2u);
    EXPECT_EQ(r.unlocks, r.locks);
    EXPECT_EQ(r.referenceMismatches, 0u) << "the reference frame holds what the library wrote";
    EXPECT_EQ(e->Shutdown(0), 0);
    ASSERT_TRUE(VrkRecords::Instance().Get(0, r));
    EXPECT_EQ(r.encodeCloses, 1u);
    EXPECT_EQ(r.frees, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncoderReceived, ::testing::ValuesIn(kReceivedCases),
                         [](const ::testing::TestParamInfo<ReceivedCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

// A bitrate change reaches the library as a Reset (1.3 on) or as a Close and a new Init (1.1)
// of the same record with the new maximum at 128 and the new target at 126 of the codec fields.
TEST_P(EncoderReceived, BitrateChangeReachesTheLibrary)
{
    const ReceivedCase& c = GetParam();
    ScopedEnv key("VRK_STANDIN_AES_KEY", kAesKey);
    ScopedEnv api("VRK_STANDIN_MAX_API", c.maxApi);
    if (c.lowLatency >= 0) SetEncoderValue(L"VideoLowLatencyEnable", DWORD(c.lowLatency));
    auto e = MakeEncoder(c.maxApi);
    ASSERT_EQ(StartAsThePin(*e, c, 1), S_OK);
    BindMid();
    ASSERT_EQ(Encode(*e, 0).hr, S_OK);
    ASSERT_EQ(e->ChangeBitrate(6000, 4000), S_OK);
    ASSERT_EQ(Encode(*e, 1).hr, S_OK);

    VrkStandinReceived r = {};
    ASSERT_TRUE(VrkRecords::Instance().Get(0, r));
    const std::string ids = c.ids;
    const uint16_t count = uint16_t(1 + std::count(ids.begin(), ids.end(), ','));
    ByteImage param = ParamImage(c, count);
    param.U16(kCodec + 126, 4000).U16(kCodec + 128, 6000);
    const VrkStandinParams& changed = c.version >= 13 ? r.reset : r.init;
    EXPECT_EQ(changed.calls, c.version >= 13 ? 1u : 2u);
    EXPECT_EQ(r.encodeCloses, c.version >= 13 ? 0u : 1u);
    EXPECT_EQ(ReceivedIds(changed), c.ids);
    EXPECT_EQ(DiffParams(changed, c, param, m_iv), "") << "the cipher counter too is left as it was on 1.3 and later";
    e->Shutdown(0);
}

// SetConstrainedBaseline on a running Baseline stream: the library is asked for its headers with
// the list ["COSP", "CDOP"], then reset with the record plus "COSP" whose SPS has
// constraint_set1_flag; the stream goes on from an IDR whose SPS carries that flag.
TEST_F(EncoderReceived, ConstrainedBaselineReachesTheStream)
{
    SetEncoderValue(L"vrk.CodecProfile", 66);
    SetEncoderValue(L"vrk.CodecLevel", 31);
    const ReceivedCase& c = kReceivedCases[0];
    ScopedEnv key("VRK_STANDIN_AES_KEY", kAesKey);
    auto e = MakeEncoder("1.6");
    ReceivedCase plain = c;
    plain.protect = 0;
    ASSERT_EQ(StartAsThePin(*e, plain, 0), S_OK);
    BindMid();
    const Frame first = Encode(*e, 0);
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_GE(first.au.size(), 8u);
    EXPECT_EQ(first.au[5], 66);
    EXPECT_EQ(first.au[6], 0x80) << "Baseline: constraint_set0_flag";
    EXPECT_EQ(first.au[7], 31);
    ASSERT_EQ(e->SetConstrainedBaseline(66), S_OK);

    VrkStandinReceived r = {};
    ASSERT_TRUE(VrkRecords::Instance().Get(0, r));
    ASSERT_EQ(r.reset.calls, 1u);
    EXPECT_EQ(r.reset.lastStatus, 0);
    EXPECT_EQ(ReceivedIds(r.reset), "KAVU,CDOP,VSIN,CDO2,COSP");
    ASSERT_TRUE(r.reset.present[kVrkExtCosp]);
    const auto* cosp = reinterpret_cast<const vrkExtHeaderBuffers*>(r.reset.ext[kVrkExtCosp]);
    EXPECT_EQ(cosp->Header.BufferSz, 32u);
    EXPECT_EQ(cosp->SPSId, 0);
    EXPECT_EQ(cosp->PPSId, 0);
    EXPECT_NE(cosp->SPSBuffer, nullptr);
    EXPECT_NE(cosp->PPSBuffer, nullptr);
    const uint8_t spsStart[8] = {0, 0, 0, 1, 0x67, 66, 0xC0, 31};
    EXPECT_EQ(std::memcmp(r.reset.cospSps, spsStart, 8), 0) << "constraint_set0 and constraint_set1";
    const auto* cdop = reinterpret_cast<const vrkExtCodecOptions*>(r.reset.ext[kVrkExtCdop]);
    EXPECT_EQ(cdop->CAVLC, VRK_CODINGOPTION_ON);

    const Frame next = Encode(*e, 1);
    ASSERT_EQ(next.hr, S_OK);
    EXPECT_EQ(next.isKey, 1u) << "the new sequence starts with an IDR";
    ASSERT_GE(next.au.size(), 8u);
    EXPECT_EQ(std::memcmp(next.au.data(), spsStart, 8), 0) << "the stream's SPS is Constrained Baseline";
    e->Shutdown(0);
}

// A library that asks twice for the same external decoder frames and gives the first answer back
// at once keeps working with the second: at each Init (the start and a frame-rate restart) and
// before every picture it finds each frame as it was handed over, and the stream goes on.
TEST_F(EncoderReceived, DecoderFramesAskedForTwiceStayWithTheSecondHolder)
{
    for (const char* frames : {"1", "2"}) {
        SCOPED_TRACE(frames);
        ScopedEnv shared("VRK_STANDIN_SHARED_DECODER_FRAMES", frames);
        const uint32_t perRead = uint32_t(std::atoi(frames));
        auto e = MakeEncoder("1.6");
        ReceivedCase plain = kReceivedCases[0];
        plain.protect = 0;
        ASSERT_EQ(StartAsThePin(*e, plain, 0), S_OK);
        BindMid();
        for (uint32_t n = 0; n < 20; ++n) {
            if (n == 10) {
                ASSERT_EQ(e->ChangeFrameRate(30, 1, false), S_OK);
            }
            m_surfaces.ComposeDesktop(kSeed, n);
            ASSERT_EQ(Encode(*e, n).hr, S_OK) << n;
        }
        VrkStandinReceived r = {};
        ASSERT_TRUE(VrkRecords::Instance().Get(0, r));
        EXPECT_EQ(r.decoderAllocs, 4u) << "twice at each Init";
        EXPECT_EQ(r.decoderFrameMismatches, 0u);
        EXPECT_EQ(r.decoderFrameReads, perRead * (2 + 20)) << "at each Init and before each picture";
        e->Shutdown(0);
        ASSERT_TRUE(VrkRecords::Instance().Get(0, r));
        EXPECT_EQ(r.frees, 2u * 1 + 2u * 3) << "the first answer at each Init, every answer at each Close";
        EXPECT_EQ(e->AllocatorDX11().InternalHandedOut(), 0u);
    }
}

// The main and the black-frame encoder of a stream encrypt under one key and vector and share one
// counter source: their units interleaved, restarts of either (a frame-rate change, a new stream)
// and the counter command set below or beyond what was used never put a counter block into two
// units. An encoder that goes on after the other one used blocks starts again past them, so its
// unit is an IDR; a counter set beyond what was used is where the next restart begins.
TEST_F(EncoderReceived, TwoEncodersNeverUseACounterBlockTwice)
{
    ScopedEnv key("VRK_STANDIN_AES_KEY", kAesKey);
    auto main = MakeEncoder("1.6");
    auto black = MakeEncoder("1.6");
    black->ShareCipherCounters(*main);
    Dx11Surfaces blackSurfaces;
    ASSERT_TRUE(blackSurfaces.Create(320, 240));
    KVFrameMidDX11 blackMid{blackSurfaces.targets[0], blackSurfaces.staging[0], 0};
    constexpr uint64_t kFar = 1ull << 40;

    enum Kind { kMain, kBlack, kCounterAndRestart, kNewStream };
    const struct Step {
        const char* name;
        Kind kind;
        uint32_t frames;
        uint64_t counter;   // kCounterAndRestart: the counter the agent sets
        uint64_t expected;  // kCounterAndRestart: where the restarted encoder begins (0: past what was used)
    } steps[] = {
        {"main", kMain, 4, 0, 0},
        {"black", kBlack, 3, 0, 0},
        {"main again", kMain, 3, 0, 0},
        {"black again", kBlack, 2, 0, 0},
        {"counter set back to 0, main restarts", kCounterAndRestart, 2, 0, 0},
        {"black after the restart", kBlack, 2, 0, 0},
        {"a new stream of both", kNewStream, 2, 0, 0},
        {"black in the new stream", kBlack, 2, 0, 0},
        {"counter set far ahead, main restarts", kCounterAndRestart, 2, kFar, kFar},
        {"black after it", kBlack, 2, 0, 0},
    };

    VrkRecords::Instance().Reset();
    ASSERT_EQ(Start(*main, 1, 0), S_OK);
    ASSERT_EQ(Start(*black, 1, 0, 320, 240, &blackSurfaces), S_OK);
    BindMid();
    const CVrek_Encode* previousEncoder = nullptr;
    uint64_t usedEnd = 0;  // one past the highest block of the units so far
    uint32_t units = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        CVrek_Encode& e = step.kind == kBlack ? *black : *main;
        if (step.kind == kCounterAndRestart) {
            main->SetCipherCounter(step.counter);
            ASSERT_EQ(main->ChangeFrameRate(30, 1, false), S_OK);
        } else if (step.kind == kNewStream) {
            main->Shutdown(0);
            black->Shutdown(0);
            ASSERT_EQ(Start(*main, 1, 0), S_OK);
            ASSERT_EQ(Start(*black, 1, 0, 320, 240, &blackSurfaces), S_OK);
        }
        for (uint32_t n = 0; n < step.frames; ++n, ++units) {
            m_surfaces.ComposeDesktop(kSeed, units);
            const Frame f = Encode(e, units, false, step.kind == kBlack ? &blackMid : nullptr);
            ASSERT_EQ(f.hr, S_OK) << n;
            const uint64_t counter = ByteSwap64(f.counter);
            EXPECT_GE(counter, usedEnd) << "unit " << units << " starts past every block used, " << n;
            if (n == 0 && step.expected != 0) {
                EXPECT_EQ(counter, step.expected) << "the restart begins at the counter set";
            }
            if (previousEncoder != nullptr && previousEncoder != &e) {
                EXPECT_EQ(f.isKey, 1u) << "an encoder that goes on after the other one starts again";
            }
            previousEncoder = &e;
            usedEnd = counter + (f.length + 15) / 16;
        }
    }
    uint32_t used = 0;
    const std::vector<VrkStandinCipherRange> ranges = VrkRecords::Instance().CipherRanges(&used);
    EXPECT_EQ(used, units) << "every unit's key stream is recorded";
    EXPECT_EQ(kvtest::FirstReusedCounterBlock(ranges), "");
    main->Shutdown(0);
    black->Shutdown(0);
}

} // namespace

namespace {

// Every "vrk.*" override of the encoder's key reaches the library's Init at its own field.
TEST_F(EncoderReceived, RegistryOverridesReachTheLibrary)
{
    const struct {
        const wchar_t* name;
        DWORD value;
        size_t offset;  // within vrkVideoParam
        size_t width;
    } values[] = {
        {L"vrk.CodecProfile", 77, kCodec + 104, 2},   {L"vrk.CodecLevel", 31, kCodec + 106, 2},
        {L"vrk.RateControlMethod", 2, kCodec + 120, 2}, {L"vrk.NumThread", 2, kCodec + 108, 2},
        {L"vrk.TargetUsage", 4, kCodec + 110, 2},     {L"vrk.GopPicSize", 60, kCodec + 112, 2},
        {L"vrk.GopRefDist", 3, kCodec + 114, 2},      {L"vrk.GopOptFlag", 1, kCodec + 116, 2},
        {L"vrk.IdrInterval", 2, kCodec + 118, 2},     {L"vrk.NumSlice", 3, kCodec + 130, 2},
        {L"vrk.NumRefFrame", 2, kCodec + 132, 2},     {L"vrk.EncodedOrder", 1, kCodec + 134, 2},
        {L"vrk.BufferSizeInKB", 3000, kCodec + 124, 2}, {L"vrk.FrameRateExtN", 70000, kFrame + 48, 4},
        {L"vrk.FrameRateExtD", 1001, kFrame + 52, 4}, {L"vrk.InitialDelayInKB", 100, kCodec + 122, 2},
        {L"vrk.TargetKbps", 1234, kCodec + 126, 2},   {L"vrk.MaxKbps", 2345, kCodec + 128, 2},
    };
    for (const auto& v : values) SetEncoderValue(v.name, v.value);
    auto e = MakeEncoder("1.6");
    ASSERT_EQ(StartAsThePin(*e, kReceivedCases[2], 0), S_OK);
    VrkStandinReceived r = {};
    ASSERT_TRUE(VrkRecords::Instance().Get(0, r));
    EXPECT_EQ(r.init.lastStatus, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r.init.param);
    for (const auto& v : values) {
        uint32_t got = 0;
        for (size_t i = 0; i < v.width; ++i) got |= uint32_t(bytes[v.offset + i]) << (8 * i);
        EXPECT_EQ(got, v.value) << std::string(v.name, v.name + wcslen(v.name));
    }
    e->Shutdown(0);
}

} // namespace
