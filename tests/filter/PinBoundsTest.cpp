// What the output pin writes into a sample stays inside that sample's buffer, through a real Wine
// graph (filter -> Sample Grabber) over the graphics stand-in and the stand-in encoding library.
// Every sample buffer of the pin's allocator is followed by a no-access page, so a byte written
// past a sample ends the test process at once.
//
// - A frame size changed while the pin stays connected: media-type queries leave the connection's
//   set-up alone, and the run is refused (event 29/3) until the pin is reconnected.
// - The splash-screen command's bitmap size, then the resolution set again and the pin
//   reconnected: the connection, its samples and the run carry the resolution's size.
// - A set-up that fails while the pin is connected is not retried by a media-type query, neither
//   then nor during the run that follows.
// - An access unit larger than its sample (the stand-in library's LARGE_UNIT_* settings) goes out
//   as an empty sample and the stream goes on from a key frame: the main encoder on both paths,
//   the black-frame encoder, bitmap frames, and samples shorter than the frame size the set-up
//   computed; raw frames are cut at such a sample's end.
//
// The streams with a dropped unit are left for LifecycleStreamCheck.sh, which decodes them natively.
#include "AgentGraphFixture.h"
#include "KavuFilterInterface.h"
#include "standins/gfx/GfxControl.h"
#include "support/ScopedEnv.h"

#include <windows.h>
#include <dshow.h>
#include <dvdmedia.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kvtest;  // the agent graph fixture, recorder, event log and helpers

using PinBounds = kvtest::AgentGraph;
using Scenario = kvtest::AgentScenario;

constexpr LONG kPage = 4096;
constexpr LONG kFrameBytes = 640 * 480 * 3 / 2;

// The pin's allocator (the one the grabber was handed) laid out so that every sample buffer the pin
// gets ends on a page boundary with a no-access page behind it: a prefix before each buffer (the
// room a downstream pin may ask for) holds that page, made no-access here. One buffer more than
// the pin asked for is made and held here, so the last buffer the pin gets is followed by that
// one's prefix too. `bufferBytes` is the size of each sample (0: the one the pin chose). Restores
// the pages and hands the spare buffer back when it goes.
class GuardedSamples {
public:
    GuardedSamples(IBaseFilter* grabber, LONG bufferBytes)
    {
        IPin* in = FirstPin(grabber, PINDIR_INPUT);
        IMemInputPin* input = nullptr;
        if (in == nullptr || FAILED(in->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input))) ||
            FAILED(input->GetAllocator(&m_allocator))) {
            ADD_FAILURE() << "no allocator on the grabber's input";
        }
        if (input != nullptr) {
            input->Release();
        }
        if (in != nullptr) {
            in->Release();
        }
        if (m_allocator != nullptr) {
            Arm(bufferBytes);
        }
    }
    ~GuardedSamples()
    {
        for (BYTE* page : m_pages) {
            DWORD old = 0;
            VirtualProtect(page, kPage, PAGE_READWRITE, &old);
        }
        if (m_spare != nullptr) {
            m_spare->Release();
        }
        if (m_allocator != nullptr) {
            m_allocator->Release();
        }
    }
    GuardedSamples(const GuardedSamples&) = delete;
    GuardedSamples& operator=(const GuardedSamples&) = delete;

    LONG SampleBytes() const { return m_sampleBytes; }

private:
    void Arm(LONG bufferBytes)
    {
        ALLOCATOR_PROPERTIES props = {};
        ASSERT_EQ(m_allocator->GetProperties(&props), S_OK);
        ASSERT_GT(props.cBuffers, 0);
        const LONG pinBuffers = props.cBuffers;
        props.cBuffers += 1;
        if (bufferBytes > 0) {
            props.cbBuffer = bufferBytes;
        }
        // Buffer plus prefix a whole number of pages, the prefix at least one page.
        props.cbPrefix = kPage + (kPage - props.cbBuffer % kPage) % kPage;
        ALLOCATOR_PROPERTIES actual = {};
        ASSERT_EQ(m_allocator->SetProperties(&props, &actual), S_OK);
        ASSERT_EQ(actual.cbBuffer, props.cbBuffer);
        ASSERT_EQ(m_allocator->Commit(), S_OK);
        std::vector<IMediaSample*> samples;
        for (LONG i = 0; i < actual.cBuffers; ++i) {
            IMediaSample* sample = nullptr;
            if (m_allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT) == S_OK) {
                samples.push_back(sample);
            }
        }
        ASSERT_EQ(samples.size(), size_t(actual.cBuffers));
        // The buffer at the highest address stays here; the page behind each other one is the
        // first page of the next buffer's prefix.
        auto address = [](IMediaSample* sample) {
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            return data;
        };
        std::sort(samples.begin(), samples.end(),
                  [&](IMediaSample* a, IMediaSample* b) { return address(a) < address(b); });
        m_spare = samples.back();
        samples.pop_back();
        for (IMediaSample* sample : samples) {
            m_sampleBytes = sample->GetSize();
            BYTE* behind = address(sample) + sample->GetSize();
            sample->Release();
            DWORD old = 0;
            if (reinterpret_cast<uintptr_t>(behind) % kPage == 0 && behind + kPage <= address(m_spare) &&
                VirtualProtect(behind, kPage, PAGE_NOACCESS, &old)) {
                m_pages.push_back(behind);
            }
        }
        m_allocator->Decommit();  // the block stays for the pin's own commit
        ASSERT_EQ(m_pages.size(), size_t(pinBuffers)) << "every sample has a no-access page behind it";
    }

    IMemAllocator* m_allocator = nullptr;
    IMediaSample* m_spare = nullptr;
    std::vector<BYTE*> m_pages;
    LONG m_sampleBytes = 0;
};

// Direct3D devices the graphics stand-in created so far: a composition set up again makes one.
int64_t DevicesCreated()
{
    return KvGfx_GetCounter(KVGFX_COUNT_D3D11_DEVICES) + KvGfx_GetCounter(KVGFX_COUNT_D3D9_DEVICES);
}

// Enumerates the output pin's media types and answers the frame size of the first one
// (0 x 0 when none came).
SIZE EnumeratedSize(IBaseFilter* source)
{
    SIZE size = {0, 0};
    IPin* out = FirstPin(source, PINDIR_OUTPUT);
    IEnumMediaTypes* types = nullptr;
    if (out != nullptr && SUCCEEDED(out->EnumMediaTypes(&types))) {
        AM_MEDIA_TYPE* type = nullptr;
        ULONG fetched = 0;
        if (types->Next(1, &type, &fetched) == S_OK && fetched == 1) {
            if (IsEqualGUID(type->formattype, FORMAT_VideoInfo2) && type->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
                const VIDEOINFOHEADER2* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type->pbFormat);
                size = {info->bmiHeader.biWidth, info->bmiHeader.biHeight};
            }
            CoTaskMemFree(type->pbFormat);
            CoTaskMemFree(type);
        }
        types->Release();
    }
    if (out != nullptr) {
        out->Release();
    }
    return size;
}

// Connected at 640x480, run, stopped, resized to 1920x1080, media types enumerated, run again: the
// query leaves the 640x480 set-up, and the run is refused with the restart event before any frame.
// The library's first unit of a run is 600,000 bytes, more than a 640x480 sample holds, so a run
// at the new size would write past its first sample.
void ResizeWithoutReconnection(PinBounds& t)
{
    GuardedSamples guard(t.m_grabberFilter, 0);
    t.CheckRun(t.RunFor(3), false);

    ScopedEnv at("VRK_STANDIN_LARGE_UNIT_AT", "0");
    ScopedEnv bytes("VRK_STANDIN_LARGE_UNIT_BYTES", "600000");
    t.SetSize(1920, 1080);
    const int64_t devices = DevicesCreated();
    const SIZE offered = EnumeratedSize(t.m_source);
    EXPECT_EQ(offered.cx, 640);
    EXPECT_EQ(offered.cy, 480);
    EXPECT_EQ(DevicesCreated(), devices) << "the query set composition up again";
    EXPECT_EQ(t.m_pin->ImageBytes(), uint32_t(kFrameBytes));

    t.m_events.Clear();
    t.m_recorder.Take();
    EXPECT_TRUE(FAILED(t.m_control->Run()));
    for (int i = 0; i < 200 && !t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR); ++i) {
        Sleep(10);
    }
    t.m_control->Stop();
    EXPECT_TRUE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR));
    EXPECT_EQ(t.m_recorder.Take().size(), 0u);
    EXPECT_EQ(DevicesCreated(), devices);
}

// The frame size of the pin's connection (0 x 0 when it has none of ours).
SIZE ConnectedSize(IBaseFilter* source)
{
    SIZE size = {0, 0};
    IPin* out = FirstPin(source, PINDIR_OUTPUT);
    AM_MEDIA_TYPE mt = {};
    if (out != nullptr && out->ConnectionMediaType(&mt) == S_OK) {
        if (IsEqualGUID(mt.formattype, FORMAT_VideoInfo2) && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
            const VIDEOINFOHEADER2* info = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
            size = {info->bmiHeader.biWidth, info->bmiHeader.biHeight};
        }
        CoTaskMemFree(mt.pbFormat);
    }
    if (out != nullptr) {
        out->Release();
    }
    return size;
}

// The splash-screen command (its bitmap's size, 1280x720 without one), then the resolution set back
// to 640x480 and the pin reconnected: composition was set up for 640x480 and stays, and the
// connection and its samples carry 640x480, not the splash bitmap's size, and so do the run's
// splash frames.
void SplashThenResolution(PinBounds& t)
{
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_SPLASH_SCREEN, 1), S_OK);
    t.SetSize(640, 480);
    const int64_t devices = DevicesCreated();
    ASSERT_EQ(t.Reconnect(), S_OK);
    EXPECT_EQ(DevicesCreated(), devices) << "the set-up for 640x480 was still good";
    const SIZE connected = ConnectedSize(t.m_source);
    EXPECT_EQ(connected.cx, 640);
    EXPECT_EQ(connected.cy, 480);
    EXPECT_EQ(t.m_pin->ImageBytes(), uint32_t(kFrameBytes));
    if (t.Dx11()) {
        return;  // bitmap frames are composed on the Direct3D 9 path only
    }

    // The run's splash frames are made at the connection's size.
    GuardedSamples guard(t.m_grabberFilter, 0);
    ASSERT_EQ(guard.SampleBytes(), kFrameBytes);
    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    EXPECT_TRUE(t.WaitForSamples(3)) << "samples " << t.m_recorder.Count();
    EXPECT_LT(t.TimedStop(), 1.0);
    EXPECT_FALSE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR));
}

// Connected on one Direct3D path, switched to the other while a fault makes that set-up fail, media
// types enumerated: the query answers the connection's type without trying the set-up. The run
// that follows sets composition up for the new path itself; queries during it leave it alone.
void FailedSetUpWhileConnected(PinBounds& t)
{
    GuardedSamples guard(t.m_grabberFilter, 0);
    const uint32_t other = t.Dx11() ? 9 : 11;
    const KvGfxFault fault = other == 11 ? KVGFX_FAULT_CREATE_DEVICE : KVGFX_FAULT_D3D9_CREATE_DEVICE;
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_DX_VERSION, other), S_OK);
    KvGfx_SetFault(fault, E_FAIL, 0, -1);
    int64_t devices = DevicesCreated();
    EXPECT_EQ(EnumeratedSize(t.m_source).cx, 640);
    EXPECT_EQ(DevicesCreated(), devices) << "the query tried the set-up";
    EXPECT_EQ(t.m_pin->PreRunInitDone(), 1u);
    KvGfx_ClearFault(fault);

    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    ASSERT_TRUE(t.WaitForSamples(5));
    devices = DevicesCreated();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(EnumeratedSize(t.m_source).cx, 640);
    }
    const size_t before = t.m_recorder.Count();
    EXPECT_TRUE(t.WaitForSamples(before + 5));
    EXPECT_LT(t.TimedStop(), 1.0);
    EXPECT_EQ(DevicesCreated(), devices) << "a query set composition up under the streaming thread";
    t.CheckRun(t.m_recorder.Take(), false);
}

// What a run with one unit too large for its sample must deliver: `at` samples with data, then
// the dropped one empty and without time stamps, then a key frame and data again; no restart
// asked for. Answers the samples.
constexpr size_t kLargeAt = 5;

std::vector<Delivered> RunWithLargeUnit(PinBounds& t, const char* unitBytes, size_t frames)
{
    ScopedEnv at("VRK_STANDIN_LARGE_UNIT_AT", std::to_string(kLargeAt).c_str());
    ScopedEnv bytes("VRK_STANDIN_LARGE_UNIT_BYTES", unitBytes);
    t.m_recorder.Take();
    EXPECT_TRUE(SUCCEEDED(t.m_control->Run()));
    EXPECT_TRUE(t.WaitForSamples(frames)) << "samples " << t.m_recorder.Count();
    EXPECT_LT(t.TimedStop(), 1.0);
    return t.m_recorder.Take();
}

void ExpectDroppedUnit(PinBounds& t, const std::vector<Delivered>& samples)
{
    ASSERT_GT(samples.size(), kLargeAt + 3);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == kLargeAt) {
            EXPECT_EQ(samples[i].length, 0);
            EXPECT_NE(samples[i].timeResult, S_OK);
        } else {
            ASSERT_GT(samples[i].length, 0);
            EXPECT_EQ(samples[i].timeResult, S_OK);
        }
    }
    EXPECT_EQ(samples[0].keyFrame, 1u);
    EXPECT_EQ(samples[kLargeAt + 1].keyFrame, 1u) << "the stream goes on from a key frame";
    EXPECT_FALSE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCRYPTION_ERROR));
    EXPECT_FALSE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR));
    EXPECT_EQ(t.m_pin->m_bWaitForRestart, 0u);
    EXPECT_EQ(t.m_pin->m_bBlackScreenMode, 0u);
}

// The main encoder's unit of 600,000 bytes into samples of one 640x480 frame (460,800 bytes).
void LargeUnitMain(PinBounds& t)
{
    GuardedSamples guard(t.m_grabberFilter, 0);
    ASSERT_EQ(guard.SampleBytes(), kFrameBytes);
    const std::vector<Delivered> samples = RunWithLargeUnit(t, "600000", 15);
    ExpectDroppedUnit(t, samples);
    t.SaveForDecode("large", samples);
}

// Samples shorter than the frame size the set-up computed: the sample's own size is the bound,
// so a unit between the two is dropped too.
void LargeUnitShortSamples(PinBounds& t)
{
    const LONG shortBytes = kFrameBytes - 16 * kPage;
    GuardedSamples guard(t.m_grabberFilter, shortBytes);
    ASSERT_EQ(guard.SampleBytes(), shortBytes);
    const std::vector<Delivered> samples = RunWithLargeUnit(t, std::to_string(kFrameBytes - kPage).c_str(), 15);
    ExpectDroppedUnit(t, samples);
    t.SaveForDecode("short", samples);
}

// The black-frame encoder's unit (Direct3D 11 only).
void LargeUnitBlackFrames(PinBounds& t)
{
    GuardedSamples guard(t.m_grabberFilter, 0);
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_BLACK_FRAME, 1, 0), S_OK);
    const std::vector<Delivered> samples = RunWithLargeUnit(t, "600000", 15);
    ASSERT_EQ(t.m_pin->m_BlackEncoderInit, 1u);
    ExpectDroppedUnit(t, samples);
    t.SaveForDecode("black", samples);
}

// A bitmap frame's unit (the disconnected screen, Direct3D 9 only): fifteen frames in all, the
// dropped one among them.
void LargeUnitBitmapFrames(PinBounds& t)
{
    GuardedSamples guard(t.m_grabberFilter, 0);
    ASSERT_EQ(t.Set(VIDEO_FILTER_SET_DISCONNECTED_SCREEN, 1), S_OK);
    const std::vector<Delivered> samples = RunWithLargeUnit(t, "600000", 15);
    EXPECT_EQ(samples.size(), 15u);
    ExpectDroppedUnit(t, samples);
    t.SaveForDecode("bitmap", samples);
}

// Raw NV12 frames (Direct3D 9 only) into samples shorter than a frame: each sample is filled to
// its own end with the frame's first bytes, and no further.
void RawFramesShortSamples(PinBounds& t)
{
    struct RawStream {
        RawStream() { g_VideoSourceConfig.sendNonEncodedStream = 1; }
        ~RawStream() { g_VideoSourceConfig.sendNonEncodedStream = 0; }
    } raw;
    ASSERT_EQ(t.Reconnect(), S_OK);
    const LONG shortBytes = kFrameBytes - 16 * kPage;
    GuardedSamples guard(t.m_grabberFilter, shortBytes);
    ASSERT_EQ(guard.SampleBytes(), shortBytes);
    const std::vector<Delivered> samples = t.RunFor(5);
    ASSERT_GE(samples.size(), 5u);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].length, shortBytes);
        EXPECT_NE(std::count(samples[i].data.begin(), samples[i].data.end(), 0),
                  static_cast<std::ptrdiff_t>(samples[i].data.size()))
            << "the composed desktop, not an empty buffer";
    }
}

const Scenario kScenarios[] = {
    {"ResizeWithoutReconnection", 11, &ResizeWithoutReconnection},
    {"ResizeWithoutReconnection", 9, &ResizeWithoutReconnection},
    {"SplashThenResolution", 11, &SplashThenResolution},
    {"SplashThenResolution", 9, &SplashThenResolution},
    {"FailedSetUpWhileConnected", 11, &FailedSetUpWhileConnected},
    {"FailedSetUpWhileConnected", 9, &FailedSetUpWhileConnected},
    {"LargeUnitMain", 11, &LargeUnitMain},
    {"LargeUnitMain", 9, &LargeUnitMain},
    {"LargeUnitShortSamples", 11, &LargeUnitShortSamples},
    {"LargeUnitShortSamples", 9, &LargeUnitShortSamples},
    {"LargeUnitBlackFrames", 11, &LargeUnitBlackFrames},
    {"LargeUnitBitmapFrames", 9, &LargeUnitBitmapFrames},
    {"RawFramesShortSamples", 9, &RawFramesShortSamples},
};

TEST_P(PinBounds, Scenario)
{
    GetParam().body(*this);
}

INSTANTIATE_TEST_SUITE_P(Pin, PinBounds, ::testing::ValuesIn(kScenarios), kvtest::AgentScenarioName);

}  // namespace
