// The compose interface on its Direct3D 9 path, on the stand-in graphics runtime and driver:
// set-up with its one retry after a graphics-context reset, the getters the encoder uses, the
// per-frame road (device check, compose, black frames, the on-screen frame counter, hand-over to
// the encoder), SurfaceIsEncrypted, GetFrameData and teardown.
//
// The encoder is replaced at link time: this file defines ComposeEncodeFrame, the compose
// interface's one call into the encoder, so the test sees the surface the encoder would get.
#include "ComposeD3D9TestSupport.h"
#include "ComposeFakeEncoder.h"
#include "support/RegistryValues.h"

#include "compose/ComposeEncodeStep.h"
#include "compose/ComposeInterface.h"
#include "compose/D3D9Manager.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace composed3d9test;
using composefake::FakeEncoder;

namespace {

FakeEncoder DefaultFake()
{
    FakeEncoder f;
    f.encodedSize = 900;
    f.encodeTime = 30;
    f.copyTime = 1200;
    f.isKeyFrame = 1;
    f.clearsCipherCounter = true;
    return f;
}

FakeEncoder g_fake = DefaultFake();
CVrek_Encode* const kEncoder = g_fake.Handle();

} // namespace

HRESULT ComposeEncodeFrame(CVrek_Encode* encoder, void* memId, uint8_t* output, uint32_t* encodedSize,
                           uint32_t forceKeyFrame, uint32_t* encodeTime, uint32_t* copyTime, uint64_t* cipherCounter,
                           uint32_t* isKeyFrame, uint32_t frameNumber)
{
    FakeEncoder& e = FakeEncoder::From(encoder);
    e.Record(memId, forceKeyFrame, frameNumber);
    e.frame = ReadNV12(static_cast<IDirect3DSurface9*>(memId));
    return e.Answer(output, encodedSize, encodeTime, copyTime, cipherCounter, isKeyFrame);
}

namespace {

const wchar_t kProductKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";

void SetOption(const wchar_t* name, DWORD value)
{
    ASSERT_TRUE(kvtest::SetDwordValue(HKEY_CURRENT_USER, kProductKey, name, value));
}

void ClearOptions()
{
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kProductKey, L"DisableComposeSurfaceLock");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kProductKey, L"OSDFrameCounterBits");
}

struct Frame {
    uint8_t output[64] = {};
    uint32_t encodedSize = 0;
    uint32_t composeTime = 0xFFFFFFFF;
    uint32_t encodeTime = 0;
    uint32_t copyTime = 0;
    uint64_t cipherCounter = 0;
    uint32_t encrypted = 0;
    uint32_t composeStatus = 0xABCD;
    double startSeconds = -1;
    double endSeconds = -1;
    uint32_t isKeyFrame = 0;

    HRESULT Run(uint32_t frameNumber, uint32_t blackFrame = 0, uint32_t osdValue = 0)
    {
        return GetFrameEncodedData(output, osdValue, blackFrame, &encodedSize, kEncoder, &composeTime, &encodeTime,
                                   &copyTime, &cipherCounter, &encrypted, &composeStatus, &startSeconds, &endSeconds,
                                   frameNumber & 1, &isKeyFrame, frameNumber);
    }
};

class ComposeD3D9Interface : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearOptions();
        // A missing value leaves the option as an earlier set-up read it: write the counter's off state.
        SetOption(L"OSDFrameCounterBits", 0);
        UninitCompose();
        DropD3D9Manager();
        ResetGfx();
        g_fake = DefaultFake();
    }
    void TearDown() override
    {
        UninitCompose();
        DropD3D9Manager();
        ClearOptions();
    }
};

// Declared first: nothing has been set up in this process yet.
TEST_F(ComposeD3D9Interface, GettersAreNullWithoutAVideoProcessor)
{
    EXPECT_EQ(GetComposeDevice(), nullptr);
    EXPECT_EQ(GetComposeContext(), nullptr);
    ID3D11Texture2D* targets[1] = {};
    const uint32_t capacity = 1;
    EXPECT_EQ(GetComposeSurfaces(targets, targets, &capacity, nullptr, &capacity), E_FAIL);
    // The per-frame calls fail at the device check: nothing is composed or encoded.
    Frame f;
    EXPECT_EQ(f.Run(0), E_FAIL);
    uint32_t encrypted = 3;
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), E_FAIL);
    EXPECT_EQ(encrypted, 0u);
    uint8_t buffer[16];
    uint32_t ms = 0;
    EXPECT_EQ(GetFrameData(buffer, sizeof(buffer), &ms, &ms, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(g_fake.calls, 0);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 0);
}

TEST_F(ComposeD3D9Interface, FramesCarryTheDesktopToTheEncoder)
{
    ASSERT_EQ(InitCompose(9, 1280, 720), S_OK);
    CD3D9Manager* manager = PeekD3D9Manager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(GetComposeDevice(), manager->GetDevice());
    EXPECT_EQ(GetComposeContext(), manager->GetDeviceManager());
    EXPECT_NE(GetComposeDevice(), nullptr);

    void* surface = nullptr;
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        Frame f;
        ASSERT_EQ(f.Run(n + 10), S_OK);
        EXPECT_EQ(g_fake.calls, int(n + 1));
        if (n == 0) {
            surface = g_fake.memId;
        }
        EXPECT_EQ(g_fake.memId, surface);  // one output surface
        EXPECT_EQ(g_fake.frameNumber, n + 10);
        EXPECT_EQ(g_fake.forceKeyFrame, (n + 10) & 1);
        EXPECT_EQ(SizeOf(static_cast<IDirect3DSurface9*>(surface)).width, 1280u);
        EXPECT_EQ(FirstDifference(g_fake.frame, ExpectedDesktop(1280, 720, n)), -1);
        EXPECT_EQ(f.encrypted, 0u);
        EXPECT_EQ(f.composeStatus, 0u);
        EXPECT_EQ(f.encodedSize, 900u);
        EXPECT_EQ(f.isKeyFrame, 1u);
        EXPECT_NE(f.composeTime, 0xFFFFFFFFu);
        EXPECT_GE(f.startSeconds, 0.0);
        EXPECT_GE(f.endSeconds, f.startSeconds);
    }
}

TEST_F(ComposeD3D9Interface, ComposeStatusWordIsHandedUp)
{
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    KvGfx_SetFault(KVGFX_FAULT_COMPOSE_STATUS, 7, 0, 1);
    Frame f;
    ASSERT_EQ(f.Run(1), S_OK);
    EXPECT_EQ(f.composeStatus, 7u);
}

// A black frame is encoded without a compose: luma 0, chroma 128; the caller's encrypted state
// and status stay as they were.
TEST_F(ComposeD3D9Interface, BlackFrameIsLuma0Chroma128WithoutCompose)
{
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    Frame f;
    f.encrypted = 1;
    f.composeStatus = 77;
    ASSERT_EQ(f.Run(4, 1), S_OK);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 0);
    EXPECT_EQ(f.encrypted, 1u);
    EXPECT_EQ(f.composeStatus, 77u);
    ASSERT_EQ(g_fake.frame.size(), size_t(640) * 480 * 3 / 2);
    const size_t luma = size_t(640) * 480;
    size_t wrong = 0;
    for (size_t i = 0; i < g_fake.frame.size(); ++i) {
        wrong += g_fake.frame[i] != (i < luma ? 0 : 128);
    }
    EXPECT_EQ(wrong, 0u);
}

// A failed lock skips the filling, and the frame is still encoded.
TEST_F(ComposeD3D9Interface, FailedLockStillEncodes)
{
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    Frame first;
    ASSERT_EQ(first.Run(0), S_OK);
    KvGfx_SetFault(KVGFX_FAULT_D3D9_LOCK, 0, 0, 1);
    Frame black;
    EXPECT_EQ(black.Run(1, 1), S_OK);
    EXPECT_EQ(g_fake.calls, 2);
    EXPECT_EQ(FirstDifference(g_fake.frame, ExpectedDesktop(640, 480, 0)), -1);
}

// OSDFrameCounterBits 4 and value 5: boxes of bits 0 and 2 black (columns 190-239 and 70-119 of
// rows 11-59), the rest of rows 0-69 over columns 0-249 white, everything else the desktop.
TEST_F(ComposeD3D9Interface, FrameCounterBoxesShowTheValue)
{
    SetOption(L"OSDFrameCounterBits", 4);
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    Frame f;
    ASSERT_EQ(f.Run(5, 0, 5), S_OK);
    std::vector<uint8_t> expected = ExpectedDesktop(640, 480, 0);
    for (uint32_t y = 0; y < 70; ++y) {
        for (uint32_t x = 0; x < 250; ++x) {
            const bool boxRow = y >= 11 && y <= 59;
            const bool black = boxRow && ((x >= 190 && x <= 239) || (x >= 70 && x <= 119));
            expected[size_t(y) * 640 + x] = black ? 0 : 235;
        }
    }
    EXPECT_EQ(FirstDifference(g_fake.frame, expected), -1);
}

// The counter never draws beyond the surface: 40 bits on a 640-pixel surface give 10 boxes.
TEST_F(ComposeD3D9Interface, FrameCounterIsLimitedToTheSurface)
{
    SetOption(L"OSDFrameCounterBits", 40);
    ASSERT_EQ(InitCompose(9, 640, 64), S_OK);
    Frame f;
    ASSERT_EQ(f.Run(0, 0, 0xFFFFFFFF), S_OK);
    ASSERT_EQ(g_fake.frame.size(), size_t(640) * 96);
    // Row 20: ten black boxes at 10 + 60k, white gaps, the last 30 columns the desktop's.
    const std::vector<uint8_t> desktop = ExpectedDesktop(640, 64, 0);
    for (uint32_t x = 0; x < 640; ++x) {
        uint8_t want = x < 610 ? ((x % 60) >= 10 ? 0 : 235) : desktop[20 * 640 + x];
        ASSERT_EQ(g_fake.frame[20 * 640 + x], want) << x;
    }
    // Chroma is not touched.
    EXPECT_EQ(std::vector<uint8_t>(g_fake.frame.begin() + 640 * 64, g_fake.frame.end()),
              std::vector<uint8_t>(desktop.begin() + 640 * 64, desktop.end()));
}

// DisableComposeSurfaceLock leaves the surface alone, counter included.
TEST_F(ComposeD3D9Interface, DisabledSurfaceLockDrawsNothing)
{
    SetOption(L"OSDFrameCounterBits", 4);
    SetOption(L"DisableComposeSurfaceLock", 1);
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    Frame f;
    ASSERT_EQ(f.Run(5, 0, 5), S_OK);
    EXPECT_EQ(FirstDifference(g_fake.frame, ExpectedDesktop(640, 480, 0)), -1);
}

TEST_F(ComposeD3D9Interface, ProtectedStateChangeIsNotEncoded)
{
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 0x80, 0, 2);
    Frame f;
    EXPECT_EQ(f.Run(1), S_FALSE);
    EXPECT_EQ(f.encrypted, 1u);
    EXPECT_EQ(g_fake.calls, 0);
    // The caller now passes the new state: the same content encodes.
    EXPECT_EQ(f.Run(2), S_OK);
    EXPECT_EQ(f.encrypted, 1u);
    EXPECT_EQ(g_fake.calls, 1);
    // Back to plain content.
    EXPECT_EQ(f.Run(3), S_FALSE);
    EXPECT_EQ(f.encrypted, 0u);
}

TEST_F(ComposeD3D9Interface, FailuresOfComposeDeviceCheckAndEncoder)
{
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    struct Case {
        const char* what;
        KvGfxFault fault;
        HRESULT encoderResult;
        HRESULT expected;
        int encodes;
    };
    const Case cases[] = {
        {"compose execute fails", KVGFX_FAULT_FUNCTION(0x104), S_OK, E_FAIL, 0},
        {"fault inside Execute", KVGFX_FAULT_EXECUTE_RAISES, S_OK, E_FAIL, 0},
        {"device check fails", KVGFX_FAULT_D3D9_BACK_BUFFER, S_OK, E_FAIL, 0},
        {"encoder needs more data", static_cast<KvGfxFault>(0), static_cast<HRESULT>(-10), static_cast<HRESULT>(-10), 1},
        {"encoder fails", static_cast<KvGfxFault>(0), E_ABORT, E_ABORT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_fake = DefaultFake();
        g_fake.result = c.encoderResult;
        if (c.fault != 0) {
            KvGfx_SetFault(c.fault, 0, 0, 1);
        }
        Frame f;
        EXPECT_EQ(f.Run(1), c.expected);
        EXPECT_EQ(g_fake.calls, c.encodes);
    }
    // A failing device check composes nothing.
    const int64_t composes = KvGfx_GetCounter(KVGFX_COUNT_COMPOSES);
    KvGfx_SetFault(KVGFX_FAULT_D3D9_BACK_BUFFER, 0, 0, 1);
    Frame f;
    EXPECT_EQ(f.Run(2), E_FAIL);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), composes);
}

// The first set-up fails, the graphics context is reset, the second succeeds; a second failure
// is returned.
TEST_F(ComposeD3D9Interface, SetUpIsRetriedOnceAfterAContextReset)
{
    KvGfx_SetFault(KVGFX_FAULT_DXVA2_CREATE_DECODER, 0, 0, 1);
    ASSERT_EQ(InitCompose(9, 1280, 720), S_OK);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D9_DEVICES), 2);
    EXPECT_EQ(GetComposeDevice(), PeekD3D9Manager()->GetDevice());
    Frame f;
    EXPECT_EQ(f.Run(0), S_OK);
    EXPECT_EQ(g_fake.frame.size(), size_t(1280) * 720 * 3 / 2);
    EXPECT_EQ(FirstDifference(g_fake.frame, ExpectedDesktop(1280, 720, 0)), -1);
    UninitCompose();

    ResetGfx();
    KvGfx_SetFault(KVGFX_FAULT_COMPOSE_CAPS, 640 | (480 << 16), 0, -1);
    EXPECT_EQ(InitCompose(9, 1280, 720), E_FAIL);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D9_DEVICES), 2);
    EXPECT_EQ(f.Run(1), E_FAIL);
    uint32_t encrypted = 0;
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), E_FAIL);
}

// UninitCompose releases the device but keeps the manager: the next set-up makes only a device.
TEST_F(ComposeD3D9Interface, UninitKeepsTheManager)
{
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    CD3D9Manager* manager = PeekD3D9Manager();
    EXPECT_EQ(UninitCompose(), S_OK);
    EXPECT_EQ(PeekD3D9Manager(), manager);
    EXPECT_EQ(manager->GetDevice(), nullptr);
    EXPECT_EQ(GetComposeDevice(), nullptr);
    EXPECT_EQ(GetComposeContext(), nullptr);
    Frame f;
    EXPECT_EQ(f.Run(0), E_FAIL);
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    EXPECT_EQ(PeekD3D9Manager(), manager);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D9_DEVICES), 2);
    EXPECT_EQ(f.Run(1), S_OK);
}

TEST_F(ComposeD3D9Interface, SurfaceIsEncryptedComposesOnce)
{
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    uint32_t encrypted = 5;
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), S_OK);
    EXPECT_EQ(encrypted, 0u);
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 2, 0, 1);
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), S_OK);
    EXPECT_EQ(encrypted, 1u);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 2);
    KvGfx_SetFault(KVGFX_FAULT_D3D9_LOCK, 0, 0, 1);
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), E_FAIL);
    KvGfx_SetFault(KVGFX_FAULT_FUNCTION(0x104), 0, 0, 1);
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), E_FAIL);
    EXPECT_EQ(g_fake.calls, 0);
}

// GetFrameData packs the surface's rows (locked at a pitch wider than the frame) into NV12 rows
// of the frame's width, the sample's layout, never writing more than it was given room for.
TEST_F(ComposeD3D9Interface, GetFrameDataPacksTheSurfaceRows)
{
    ASSERT_EQ(InitCompose(9, 1366, 768), S_OK);
    const size_t frameBytes = size_t(1376) * 768 * 3 / 2;  // rows of 1376 bytes; the pitch is 1536
    std::vector<uint8_t> buffer(frameBytes + 4096, 0x5A);
    uint32_t composeMs = 99, copyMs = 99, status = 9;
    uint32_t encrypted = 9;
    KvGfx_SetFault(KVGFX_FAULT_COMPOSE_STATUS, 3, 0, 1);
    ASSERT_EQ(GetFrameData(buffer.data(), static_cast<uint32_t>(buffer.size()), &composeMs, &copyMs, &encrypted,
                           &status),
              S_OK);
    EXPECT_EQ(encrypted, 0u);
    EXPECT_EQ(status, 3u);
    EXPECT_LT(composeMs, 99u);
    EXPECT_LT(copyMs, 99u);
    const std::vector<uint8_t> desktop = ExpectedDesktop(1376, 768, 0);
    EXPECT_EQ(std::memcmp(buffer.data(), desktop.data(), frameBytes), 0);
    size_t untouched = 0;
    for (size_t i = frameBytes; i < buffer.size(); ++i) {
        untouched += buffer[i] == 0x5A;
    }
    EXPECT_EQ(untouched, buffer.size() - frameBytes);

    // Less room: the first bytes of the same layout, nothing beyond.
    std::vector<uint8_t> part(2000, 0x5A);
    ASSERT_EQ(GetFrameData(part.data(), 1500, &composeMs, &copyMs, nullptr, nullptr), S_OK);
    const std::vector<uint8_t> next = ExpectedDesktop(1376, 768, 1);
    EXPECT_EQ(std::memcmp(part.data(), next.data(), 1500), 0);
    EXPECT_EQ(part[1500], 0x5A);

    // The optional outputs may be null.
    EXPECT_EQ(GetFrameData(buffer.data(), 16, &composeMs, &copyMs, nullptr, nullptr), S_OK);
    EXPECT_EQ(g_fake.calls, 0);
}

// A frame that could not be composed or read is a failure, and nothing reaches the buffer.
TEST_F(ComposeD3D9Interface, GetFrameDataFailsWhenNoFrameCouldBeRead)
{
    ASSERT_EQ(InitCompose(9, 640, 480), S_OK);
    struct Case {
        const char* name;
        KvGfxFault fault;
        bool nullDestination;
        HRESULT expected;
    };
    const Case cases[] = {
        {"surface cannot be locked", KVGFX_FAULT_D3D9_LOCK, false, E_FAIL},
        {"compose fails", KVGFX_FAULT_FUNCTION(0x104), false, E_FAIL},
        {"no destination", static_cast<KvGfxFault>(0), true, E_POINTER},
    };
    std::vector<uint8_t> buffer(640 * 480 * 3 / 2, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault != 0) {
            KvGfx_SetFault(c.fault, 0, 0, 1);
        }
        uint32_t composeMs = 0, copyMs = 0;
        EXPECT_EQ(GetFrameData(c.nullDestination ? nullptr : buffer.data(), static_cast<uint32_t>(buffer.size()),
                               &composeMs, &copyMs, nullptr, nullptr),
                  c.expected);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), static_cast<std::ptrdiff_t>(buffer.size()));
        if (c.fault != 0) {
            KvGfx_ClearFault(c.fault);
        }
    }
    // Sane again: the frame is read.
    uint32_t composeMs = 0, copyMs = 0;
    EXPECT_EQ(GetFrameData(buffer.data(), static_cast<uint32_t>(buffer.size()), &composeMs, &copyMs, nullptr, nullptr),
              S_OK);
}

} // namespace
