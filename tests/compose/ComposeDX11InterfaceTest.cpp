// The compose interface on its Direct3D 11 path, on the stand-in graphics runtime: set-up and
// teardown, the getters the encoder uses, and the per-frame road (compose, trace, notifications,
// hand-over to the encoder).
//
// The encoder is replaced at link time: this file defines ComposeEncodeFrame, the compose
// interface's one call into the encoder, so the test sees exactly what the encoder would get.
#include "ComposeDX11TestSupport.h"
#include "ComposeFakeEncoder.h"

#include "compose/ComposeDeviceDX11.h"
#include "compose/ComposeEncodeStep.h"
#include "compose/ComposeInterface.h"
#include "compose/VideoWindowDX11.h"
#include "core/TraceProvider.h"
#include "stats/Notify.h"

#include <algorithm>
#include <vector>

using namespace composetest;
using composefake::FakeEncoder;

// --- The encoder stand-in -------------------------------------------------------------------

namespace {

FakeEncoder DefaultFake()
{
    FakeEncoder f;
    f.encodedSize = 1000;
    f.encodeTime = 25;
    f.copyTime = 1500;
    f.isKeyFrame = 0;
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
    const KVFrameMidDX11* mid = static_cast<const KVFrameMidDX11*>(memId);
    e.frame = ReadNV12(static_cast<ID3D11DeviceContext*>(GetComposeContext()),
                       static_cast<ID3D11Texture2D*>(mid->pTexture), mid->pStaging, 1280, 720);
    return e.Answer(output, encodedSize, encodeTime, copyTime, cipherCounter, isKeyFrame);
}

// --- Notifications received ------------------------------------------------------------------

namespace {

std::vector<NotifyRecord> g_notes;

void Collect(void*, const NotifyRecord* record)
{
    g_notes.push_back(*record);
}

struct FrameOutputs {
    uint8_t output[4096] = {};
    uint32_t encodedSize = 0;
    uint32_t composeTime = 0xFFFFFFFF;
    uint32_t encodeTime = 0;
    uint32_t copyTime = 0;
    uint64_t cipherCounter = 0;
    uint32_t encrypted = 0;
    uint32_t composeStatus = 0;
    double composeStart = 0;
    double composeEnd = 0;
    uint32_t isKeyFrame = 0;
};

HRESULT Frame(FrameOutputs& o, uint32_t frameNumber, uint32_t forceKeyFrame = 0)
{
    return GetFrameEncodedData(o.output, frameNumber, 0, &o.encodedSize, kEncoder, &o.composeTime, &o.encodeTime,
                               &o.copyTime, &o.cipherCounter, &o.encrypted, &o.composeStatus, &o.composeStart,
                               &o.composeEnd, forceKeyFrame, &o.isKeyFrame, frameNumber);
}

std::vector<uint32_t> Codes()
{
    std::vector<uint32_t> codes;
    for (const NotifyRecord& r : g_notes) {
        codes.push_back(r.code);
    }
    return codes;
}

class ComposeDX11Interface : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetGfx();
        g_fake = DefaultFake();
        g_notes.clear();
        SetNotifyCallback(&Collect, nullptr);
        SetTargetBitrate(0);
    }
    void TearDown() override
    {
        UninitCompose();
        SetNotifyCallback(nullptr, nullptr);
    }
};

// Runs first: the state before any InitCompose (default Direct3D 9 mode, nothing set up).
TEST_F(ComposeDX11Interface, NothingBeforeInitCompose)
{
    EXPECT_EQ(GetComposeDevice(), nullptr);
    EXPECT_EQ(GetComposeContext(), nullptr);
    ID3D11Texture2D* t[8] = {};
    ID3D11Buffer* b[8] = {};
    const uint32_t capacity = 8;
    EXPECT_EQ(GetComposeSurfaces(t, t, &capacity, b, &capacity), E_FAIL);
}

TEST_F(ComposeDX11Interface, InitComposeHandsOutDeviceContextAndSurfaces)
{
    const int64_t live = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
    ASSERT_EQ(InitCompose(11, 1280, 720), S_OK);
    ID3D11Device* device = static_cast<ID3D11Device*>(GetComposeDevice());
    ID3D11DeviceContext* context = static_cast<ID3D11DeviceContext*>(GetComposeContext());
    ASSERT_NE(device, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(device, g_composeDX11Device);
    EXPECT_EQ(context, g_composeDX11Context);
    ID3D11DeviceContext* immediate = nullptr;
    device->GetImmediateContext(&immediate);
    EXPECT_EQ(immediate, context);
    immediate->Release();

    ID3D11Texture2D* targets[8] = {};
    ID3D11Texture2D* staging[8] = {};
    ID3D11Buffer* p8[8] = {};
    const uint32_t capacity = 8;
    ASSERT_EQ(GetComposeSurfaces(targets, staging, &capacity, p8, &capacity), S_OK);
    EXPECT_EQ(targets[0], g_composeDX11MainMemId.pTexture);
    EXPECT_EQ(staging[0], g_composeDX11MainMemId.pStaging);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(p8[i], nullptr);
    }

    EXPECT_EQ(UninitCompose(), S_OK);
    EXPECT_EQ(GetComposeDevice(), nullptr);
    EXPECT_EQ(GetComposeContext(), nullptr);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), live);
}

TEST_F(ComposeDX11Interface, FailedInitComposeLeavesNothing)
{
    const int64_t live = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
    KvGfx_SetAdapters(KVGFX_ADAPTERS_FOREIGN_ONLY);
    EXPECT_EQ(InitCompose(11, 1280, 720), E_FAIL);
    EXPECT_EQ(GetComposeDevice(), nullptr);
    FrameOutputs o;
    EXPECT_EQ(Frame(o, 1), E_FAIL);
    EXPECT_EQ(g_fake.calls, 0);
    uint32_t encrypted = 5;
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), E_FAIL);
    EXPECT_EQ(encrypted, 0u);

    KvGfx_SetAdapters(KVGFX_ADAPTERS_MAKER);
    KvGfx_SetFault(KVGFX_FAULT_RESULT_WORD_0x103, 7, 0, 1);
    EXPECT_EQ(InitCompose(11, 1280, 720), E_FAIL);
    EXPECT_EQ(GetComposeDevice(), nullptr);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), live);
}

// The main road: each frame is the stand-in desktop of its compose count, handed to the encoder
// as the main memory id, with notifications 3, 1, 2 (and 0x80000001 for a key frame) in order.
TEST_F(ComposeDX11Interface, FramesAreComposedEncodedAndNotifiedInOrder)
{
    ASSERT_EQ(InitCompose(11, 1280, 720), S_OK);
    SetTargetBitrate(4000);
    for (uint32_t frame = 10; frame < 14; ++frame) {
        SCOPED_TRACE(frame);
        g_notes.clear();
        g_fake.isKeyFrame = (frame == 10 || frame == 12) ? 1 : 0;
        g_fake.encodeTime = 20 + frame;
        FrameOutputs o;
        ASSERT_EQ(Frame(o, frame, frame == 12 ? 1 : 0), S_OK);

        EXPECT_EQ(g_fake.memId, &g_composeDX11MainMemId);
        EXPECT_EQ(g_fake.frameNumber, frame);
        EXPECT_EQ(g_fake.forceKeyFrame, frame == 12 ? 1u : 0u);
        EXPECT_EQ(FirstDifference(g_fake.frame, ExpectedDesktop(1280, 720, frame - 10)), -1);
        EXPECT_EQ(o.encodedSize, 1000u);
        EXPECT_EQ(o.output[0], 0x42);
        EXPECT_EQ(o.isKeyFrame, g_fake.isKeyFrame);
        EXPECT_NE(o.composeTime, 0xFFFFFFFFu);
        EXPECT_GT(o.composeEnd, 0.0);

        std::vector<uint32_t> expected = {kNotifyFrameStarted, kNotifyComposeFinished, kNotifyEncodeFinished};
        if (g_fake.isKeyFrame) {
            expected.push_back(kNotifyKeyFrameEncoded);
        }
        ASSERT_EQ(Codes(), expected);
        for (const NotifyRecord& r : g_notes) {
            EXPECT_EQ(r.kind, 0u);
            EXPECT_EQ(r.frameUnit, frame);
        }
        EXPECT_EQ(g_notes[0].arg1, 0u);
        EXPECT_EQ(g_notes[1].arg1, o.composeTime * 100);
        EXPECT_EQ(g_notes[2].arg1, (20 + frame) * 100);
        EXPECT_EQ(g_notes[2].arg2, 4000u);
        if (g_fake.isKeyFrame) {
            EXPECT_EQ(g_notes[3].arg1, (20 + frame) * 100);
            EXPECT_EQ(g_notes[3].arg2, 0u);
        }
    }
    EXPECT_EQ(g_fake.calls, 4);
}

TEST_F(ComposeDX11Interface, NullEncryptedPointerFailsBeforeAnything)
{
    ASSERT_EQ(InitCompose(11, 1280, 720), S_OK);
    FrameOutputs o;
    EXPECT_EQ(GetFrameEncodedData(o.output, 1, 0, &o.encodedSize, kEncoder, &o.composeTime, &o.encodeTime,
                                  &o.copyTime, &o.cipherCounter, nullptr, &o.composeStatus, &o.composeStart,
                                  &o.composeEnd, 0, &o.isKeyFrame, 1),
              E_FAIL);
    EXPECT_TRUE(g_notes.empty());
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 0);
}

// A change of the protected state between the caller's last frame and this one: S_FALSE, the
// frame is not encoded, and only "frame started" was posted. The caller's state follows.
TEST_F(ComposeDX11Interface, ProtectedStateChangeReturnsSFalseWithoutEncoding)
{
    ASSERT_EQ(InitCompose(11, 1280, 720), S_OK);
    FrameOutputs o;
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
    EXPECT_EQ(Frame(o, 1), S_FALSE);
    EXPECT_EQ(o.encrypted, 1u);
    EXPECT_EQ(g_fake.calls, 0);
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kNotifyFrameStarted});

    // Same state again: encoded.
    g_notes.clear();
    EXPECT_EQ(Frame(o, 2), S_OK);
    EXPECT_EQ(o.encrypted, 1u);
    EXPECT_EQ(g_fake.calls, 1);

    // Back to plain: S_FALSE once more.
    KvGfx_ClearFault(KVGFX_FAULT_PROTECTED_BYTE);
    g_notes.clear();
    EXPECT_EQ(Frame(o, 3), S_FALSE);
    EXPECT_EQ(o.encrypted, 0u);
    EXPECT_EQ(g_fake.calls, 1);
}

TEST_F(ComposeDX11Interface, FailedComposeReturnsEFailAfterFrameStarted)
{
    ASSERT_EQ(InitCompose(11, 1280, 720), S_OK);
    KvGfx_SetFault(KVGFX_FAULT_FUNCTION(0x104), E_INVALIDARG, 0, 1);
    FrameOutputs o;
    EXPECT_EQ(Frame(o, 5), E_FAIL);
    EXPECT_EQ(g_fake.calls, 0);
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kNotifyFrameStarted});
}

// Encoder failures come back unchanged, the more-data status -10 included; no encode notification.
TEST_F(ComposeDX11Interface, EncoderResultIsReturnedUnchanged)
{
    ASSERT_EQ(InitCompose(11, 1280, 720), S_OK);
    for (HRESULT result : {HRESULT(-10), E_ABORT}) {
        g_notes.clear();
        g_fake.result = result;
        FrameOutputs o;
        EXPECT_EQ(Frame(o, 7), result);
        EXPECT_EQ(Codes(), (std::vector<uint32_t>{kNotifyFrameStarted, kNotifyComposeFinished}));
    }
}

// Raw frames are read on the Direct3D 9 path only: here the call fails, composes nothing and
// leaves the buffer as it was.
TEST_F(ComposeDX11Interface, RawFrameIsNotReadOnThisPath)
{
    ASSERT_EQ(InitCompose(11, 640, 480), S_OK);
    std::vector<uint8_t> buffer(640 * 480 * 3 / 2, 0x5A);
    uint32_t composeMs = 0, copyMs = 0, status = 0;
    EXPECT_EQ(GetFrameData(buffer.data(), static_cast<uint32_t>(buffer.size()), &composeMs, &copyMs, nullptr, &status),
              E_FAIL);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), static_cast<std::ptrdiff_t>(buffer.size()));
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 0);
}

TEST_F(ComposeDX11Interface, SurfaceIsEncryptedComposesOnceWithoutEncoding)
{
    ASSERT_EQ(InitCompose(11, 1280, 720), S_OK);
    uint32_t encrypted = 9;
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), S_OK);
    EXPECT_EQ(encrypted, 0u);
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, 1);
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), S_OK);
    EXPECT_EQ(encrypted, 1u);
    KvGfx_SetFault(KVGFX_FAULT_FUNCTION(0x104), E_FAIL, 0, 1);
    EXPECT_EQ(SurfaceIsEncrypted(&encrypted), E_FAIL);
    EXPECT_EQ(encrypted, 0u);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 2);
    EXPECT_EQ(g_fake.calls, 0);
    EXPECT_TRUE(g_notes.empty());
    // No place for the answer: refused, nothing composed.
    EXPECT_EQ(SurfaceIsEncrypted(nullptr), E_POINTER);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 2);
}

// With the compose side's trace provider registered and every event enabled, the frame road
// writes its events (compose, encode, statistics, failures) and behaves exactly as without them.
TEST_F(ComposeDX11Interface, FrameRoadWithTraceEventsEnabled)
{
    EXPECT_EQ(InitComposeTrace(), 0);
    EXPECT_NE(g_TraceRegHandle, 0u);
    const ULONG savedBits = g_TraceEnableBits[0];
    g_TraceEnableBits[0] = 0x7FFFFF;

    ASSERT_EQ(InitCompose(11, 1280, 720), S_OK);
    FrameOutputs o;
    g_fake.isKeyFrame = 1;
    EXPECT_EQ(Frame(o, 1), S_OK);
    g_fake.result = E_ABORT;
    EXPECT_EQ(Frame(o, 2), E_ABORT);
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, 1);
    EXPECT_EQ(Frame(o, 3), S_FALSE);
    KvGfx_SetFault(KVGFX_FAULT_FUNCTION(0x104), E_FAIL, 0, 1);
    EXPECT_EQ(Frame(o, 4), E_FAIL);
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{kNotifyFrameStarted, kNotifyComposeFinished, kNotifyEncodeFinished,
                                              kNotifyKeyFrameEncoded, kNotifyFrameStarted, kNotifyComposeFinished,
                                              kNotifyFrameStarted, kNotifyFrameStarted}));

    g_TraceEnableBits[0] = savedBits;
    EXPECT_EQ(UninitComposeTrace(), 0);
    EXPECT_EQ(g_TraceRegHandle, 0u);
}

} // namespace
