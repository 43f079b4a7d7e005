// What the stand-in refuses as the driver and the runtime would: driver records in the wrong
// direction, short or oversized, with fields set that the caller must clear, 0x101 arrays that
// cannot hold what the driver writes; auxiliary decoders on another description, configuration
// or render target; Direct3D 9 devices with invalid flags or present parameters. And what it
// records of the calls it received.
#include "GfxTestChains.h"

#include <cstdlib>

using namespace gfxtest;
using kvgfx::ComposeCountersRecord;
using kvgfx::ComposeExecuteRecord;
using kvgfx::ComposeFormatCounts;
using kvgfx::ComposeFormatsRecord;

namespace {

const D3DFORMAT kNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));

// One driver call's buffers: `in` / `out` name a buffer of the given size, or none (-1).
struct BufferCase {
    const char* what;
    uint32_t code;
    int inSize;   // -1: null input, size 0
    int outSize;  // -1: null output, size 0
    HRESULT expect;
};

// Runs each case with zeroed buffers (0x104: its record with the first word 1) as large as the
// case says.
template <typename Call>
void RunBufferCases(const BufferCase* cases, size_t count, Call call) {
    for (size_t i = 0; i < count; ++i) {
        const BufferCase& k = cases[i];
        std::vector<uint8_t> in(k.inSize > 0 ? k.inSize : 1, 0), out(k.outSize > 0 ? k.outSize : 1, 0);
        if (k.code == 0x104 && in.size() >= 4) in[0] = 1;
        if (k.code >= 3 && k.code <= 9 && in.size() >= 16) std::memcpy(in.data(), &kvgfx::kComposeServiceGuid, 16);
        EXPECT_EQ(call(k.code, k.inSize < 0 ? nullptr : in.data(), UINT(k.inSize < 0 ? 0 : k.inSize),
                       k.outSize < 0 ? nullptr : out.data(), UINT(k.outSize < 0 ? 0 : k.outSize)),
                  k.expect)
            << k.what;
    }
}

// The two 0x101 arrays in heap blocks of exactly the given sizes.
struct HeapArrays {
    void* first;
    void* second;
    HeapArrays(size_t a, size_t b) : first(std::calloc(1, a)), second(std::calloc(1, b)) {}
    ~HeapArrays() {
        std::free(first);
        std::free(second);
    }
    HeapArrays(const HeapArrays&) = delete;
    HeapArrays& operator=(const HeapArrays&) = delete;
};

uint64_t Addr(const void* p) { return uint64_t(uintptr_t(p)); }

// 0x101 records the driver must refuse, and the sound one, for one transport's call.
template <typename Call>
void CheckFormatsRecords(Call call) {
    HeapArrays exact(12, 24), small(12, 12);
    uint8_t block[64] = {};
    struct Case {
        const char* what;
        ComposeFormatsRecord rec;
        HRESULT expect;
    } cases[] = {
        {"swapped addresses", {12, 24, Addr(exact.second), Addr(exact.first)}, E_INVALIDARG},
        {"second array one entry short", {12, 24, Addr(small.first), Addr(small.second)}, E_INVALIDARG},
        {"first size oversized", {16, 24, Addr(exact.first), Addr(exact.second)}, E_INVALIDARG},
        {"second size short", {12, 12, Addr(exact.first), Addr(exact.second)}, E_INVALIDARG},
        {"null first array", {12, 24, 0, Addr(exact.second)}, E_INVALIDARG},
        {"overlapping arrays", {12, 24, Addr(block), Addr(block + 8)}, E_INVALIDARG},
        {"sound record", {12, 24, Addr(exact.first), Addr(exact.second)}, S_OK},
    };
    for (Case& k : cases) EXPECT_EQ(call(&k.rec), k.expect) << k.what;
    uint32_t first[3];
    std::memcpy(first, exact.first, sizeof(first));
    EXPECT_EQ(first[0], uint32_t(MAKEFOURCC('N', 'V', '1', '2')));
}

class GfxRefusalD3D9 : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        ASSERT_EQ(c.CreateDevice(), S_OK);
        ASSERT_EQ(c.OpenAuxiliary(), S_OK);
        uint32_t resultWord = 1;
        ASSERT_EQ(c.StartService(640, 480, &resultWord), S_OK);
        ASSERT_EQ(resultWord, 0u);
        ASSERT_EQ(c.service->CreateSurface(64, 64, 0, kNV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget,
                                           target.put(), nullptr),
                  S_OK);
    }
    D3D9Chain c;
    Ptr<IDirect3DSurface9> target;
};

TEST_F(GfxRefusalD3D9, EveryCodeTakesExactlyItsBuffers) {
    const BufferCase cases[] = {
        {"count with an input", 1, 4, 4, E_INVALIDARG},
        {"count oversized", 1, -1, 8, E_INVALIDARG},
        {"list oversized", 2, -1, 48, E_INVALIDARG},
        {"formats GUID oversized", 3, 20, 4, E_INVALIDARG},
        {"format list oversized", 6, 16, 12, E_INVALIDARG},
        {"caps oversized", 7, 16, 8, E_INVALIDARG},
        {"create block oversized", 8, 16, 24, E_INVALIDARG},
        {"destroy with an output", 9, 16, 4, E_INVALIDARG},
        {"0x100 without input", 0x100, -1, 8, E_INVALIDARG},
        {"0x100 without output", 0x100, 8, -1, E_INVALIDARG},
        {"0x100 oversized", 0x100, 16, 16, E_INVALIDARG},
        {"0x100", 0x100, 8, 8, S_OK},
        {"0x101 without input", 0x101, -1, 24, E_INVALIDARG},
        {"0x102 without input", 0x102, -1, 20, E_INVALIDARG},
        {"0x102 oversized", 0x102, 24, 24, E_INVALIDARG},
        {"0x102", 0x102, 20, 20, S_OK},
        {"0x103 without input", 0x103, -1, 20, E_INVALIDARG},
        {"0x104 with an output", 0x104, 24, 24, E_INVALIDARG},
        {"0x104 oversized", 0x104, 32, -1, E_INVALIDARG},
    };
    RunBufferCases(cases, sizeof(cases) / sizeof(cases[0]),
                   [&](UINT f, void* in, UINT inSize, void* out, UINT outSize) {
                       return c.Execute(f, in, inSize, out, outSize);
                   });
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 0);
}

TEST_F(GfxRefusalD3D9, FieldsTheCallerClearsMustBeZero) {
    GUID compose = kvgfx::kComposeServiceGuid;
    // 0x100 and 0x102 records come cleared; an uncleared one is refused.
    ComposeFormatCounts counts{0, 7};
    EXPECT_EQ(c.Execute(0x100, &counts, 8, &counts, 8), E_INVALIDARG);
    ComposeCountersRecord counters{};
    counters.result = 1;
    EXPECT_EQ(c.Execute(0x102, &counters, 20, &counters, 20), E_INVALIDARG);
    // Code 8: the block's and the parameters' reserved words.
    kvgfx::ComposeCreateParams params{640, 480, 1, MAKEFOURCC('N', 'V', '1', '2')};
    kvgfx::ComposeCreateBlock block{Addr(&params), 0};
    EXPECT_EQ(c.Execute(8, &compose, 16, &block, 16), E_INVALIDARG);
    params.reserved = 0;
    block.reserved = 1;
    EXPECT_EQ(c.Execute(8, &compose, 16, &block, 16), E_INVALIDARG);
    // 0x104: every byte after the first word, the answer fields included.
    ASSERT_EQ(c.decoder->BeginFrame(target.p, nullptr), S_OK);
    for (size_t offset : {4u, 8u, 12u, 16u, 23u}) {
        ComposeExecuteRecord rec{};
        rec.one = 1;
        reinterpret_cast<uint8_t*>(&rec)[offset] = 1;
        EXPECT_EQ(c.Execute(0x104, &rec, 24, nullptr, 0), E_INVALIDARG) << offset;
    }
    HANDLE done = nullptr;
    EXPECT_EQ(c.decoder->EndFrame(&done), S_OK);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 0);
    EXPECT_EQ(c.Compose(target.p), S_OK);
}

TEST_F(GfxRefusalD3D9, FramesGoIntoDecoderRenderTargetsOnly) {
    Ptr<IDirect3DSurface9> processorTarget, plain;
    ASSERT_EQ(c.service->CreateSurface(64, 64, 0, kNV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoProcessorRenderTarget,
                                       processorTarget.put(), nullptr),
              S_OK);
    ASSERT_EQ(c.device->CreateOffscreenPlainSurface(64, 64, kNV12, D3DPOOL_DEFAULT, plain.put(), nullptr), S_OK);
    EXPECT_EQ(c.decoder->BeginFrame(processorTarget.p, nullptr), E_INVALIDARG);
    EXPECT_EQ(c.decoder->BeginFrame(plain.p, nullptr), E_INVALIDARG);
    EXPECT_EQ(c.Compose(target.p), S_OK);
}

TEST_F(GfxRefusalD3D9, FormatArraysMustHoldWhatTheDriverWrites) {
    CheckFormatsRecords([&](ComposeFormatsRecord* rec) { return c.Execute(0x101, rec, 24, rec, 24); });
}

// The D3D9 transport reads the record from the input: an input that is not the record the
// output carries is what the driver goes by.
TEST_F(GfxRefusalD3D9, RecordsAreReadFromTheInput) {
    ComposeCountersRecord counters{};
    ASSERT_EQ(c.Execute(0x102, &counters, 20, &counters, 20), S_OK);
    ComposeCountersRecord plusOne = counters, stale = counters;
    for (uint32_t& v : plusOne.counter) ++v;
    ComposeCountersRecord answer{};
    ASSERT_EQ(c.Execute(0x103, &stale, 20, &answer, 20), S_OK);
    EXPECT_EQ(answer.result, 1u);
    ASSERT_EQ(c.Execute(0x103, &plusOne, 20, &answer, 20), S_OK);
    EXPECT_EQ(answer.result, 0u);
    EXPECT_EQ(std::memcmp(answer.counter, plusOne.counter, sizeof(answer.counter)), 0);
}

TEST_F(GfxRefusalD3D9, LastCallOfEachCodeIsRecordedAsReceived) {
    KvGfxDriverCall call;
    EXPECT_EQ(KvGfx_GetLastDriverCall(0x105, &call), -1);
    EXPECT_EQ(call.calls, 0u);

    ASSERT_EQ(KvGfx_GetLastDriverCall(8, &call), 0);
    EXPECT_EQ(call.calls, 1u);
    EXPECT_EQ(call.inputSize, 16u);
    EXPECT_EQ(call.outputSize, 16u);
    EXPECT_TRUE(call.hasInput && call.hasOutput && !call.sameBuffer);
    EXPECT_EQ(std::memcmp(call.input, &kvgfx::kComposeServiceGuid, 16), 0);
    kvgfx::ComposeCreateParams params;
    std::memcpy(&params, call.createParams, sizeof(params));
    EXPECT_EQ(params.width, 640u);
    EXPECT_EQ(params.height, 480u);
    EXPECT_EQ(params.reserved, 0u);
    EXPECT_EQ(params.format, uint32_t(MAKEFOURCC('N', 'V', '1', '2')));

    // The record as it came, before the driver answered into it.
    ASSERT_EQ(c.decoder->BeginFrame(target.p, nullptr), S_OK);
    ComposeExecuteRecord rec{};
    rec.one = 1;
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 5, 0, 1);
    ASSERT_EQ(c.Execute(0x104, &rec, 24, nullptr, 0), S_OK);
    EXPECT_EQ(rec.protectedByte, 5);
    HANDLE done = nullptr;
    c.decoder->EndFrame(&done);
    ASSERT_EQ(KvGfx_GetLastDriverCall(0x104, &call), 0);
    EXPECT_EQ(call.inputSize, 24u);
    EXPECT_FALSE(call.hasOutput);
    EXPECT_EQ(call.outputSize, 0u);
    ComposeExecuteRecord sent;
    std::memcpy(&sent, call.input, sizeof(sent));
    EXPECT_EQ(sent.one, 1u);
    EXPECT_EQ(sent.protectedByte, 0);

    KvGfx_Reset();
    EXPECT_EQ(KvGfx_GetLastDriverCall(0x104, &call), -1);
}

class GfxRefusalD3D11 : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        ASSERT_EQ(c.Open(256, 128), S_OK);
    }
    D3D11Chain c;
};

TEST_F(GfxRefusalD3D11, ServiceCodesAreOutputOnlyAndComposeInputOnly) {
    const BufferCase cases[] = {
        {"0x100 with an input", 0x100, 8, 8, E_INVALIDARG},
        {"0x100 oversized", 0x100, -1, 12, E_INVALIDARG},
        {"0x100", 0x100, -1, 8, S_OK},
        {"0x101 with an input", 0x101, 24, 24, E_INVALIDARG},
        {"0x101 oversized", 0x101, -1, 32, E_INVALIDARG},
        {"0x102 with an input", 0x102, 20, 20, E_INVALIDARG},
        {"0x102 oversized", 0x102, -1, 24, E_INVALIDARG},
        {"0x103 with an input", 0x103, 20, 20, E_INVALIDARG},
        {"0x104 with an output", 0x104, 24, 24, E_INVALIDARG},
        {"0x104 without input", 0x104, -1, -1, E_INVALIDARG},
    };
    RunBufferCases(cases, sizeof(cases) / sizeof(cases[0]),
                   [&](UINT f, void* in, UINT inSize, void* out, UINT outSize) {
                       return c.Extension(f, in, inSize, out, outSize);
                   });
}

TEST_F(GfxRefusalD3D11, ComposeServiceTakesNoResources) {
    ComposeFormatCounts counts{};
    ID3D11Resource* none[1] = {};
    D3D11_VIDEO_DECODER_EXTENSION x{0x100, nullptr, 0, &counts, 8, 1, none};
    EXPECT_EQ(c.videoContext->DecoderExtension(c.decoder.p, &x), E_INVALIDARG);
    x.ResourceCount = 0;
    EXPECT_EQ(c.videoContext->DecoderExtension(c.decoder.p, &x), E_INVALIDARG);
    x.ppResourceList = nullptr;
    EXPECT_EQ(c.videoContext->DecoderExtension(c.decoder.p, &x), S_OK);
}

TEST_F(GfxRefusalD3D11, FormatArraysMustHoldWhatTheDriverWrites) {
    CheckFormatsRecords([&](ComposeFormatsRecord* rec) { return c.Extension(0x101, nullptr, 0, rec, 24); });
}

class GfxRefusalAuxiliary : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        ASSERT_EQ(c.CreateDevice(), S_OK);
        ASSERT_EQ(DXVA2CreateVideoService(c.device.p, __uuidof(IDirectXVideoDecoderService), c.service.putVoid()),
                  S_OK);
        ASSERT_EQ(MakeTarget(64, 64, kNV12, DXVA2_VideoDecoderRenderTarget, target.put()), S_OK);
        UINT n = 0;
        DXVA2_ConfigPictureDecode* configs = nullptr;
        DXVA2_VideoDesc desc = D3D9Chain::AuxDescription();
        ASSERT_EQ(c.service->GetDecoderConfigurations(kvgfx::kAuxiliaryDeviceGuid, &desc, nullptr, &n, &configs),
                  S_OK);
        ASSERT_EQ(n, 1u);
        config = configs[0];
        CoTaskMemFree(configs);
    }
    HRESULT MakeTarget(UINT w, UINT h, D3DFORMAT format, DWORD type, IDirect3DSurface9** out) {
        return c.service->CreateSurface(w, h, 0, format, D3DPOOL_DEFAULT, 0, type, out, nullptr);
    }
    HRESULT Create(const DXVA2_VideoDesc& desc, DXVA2_ConfigPictureDecode cfg, IDirect3DSurface9** targets,
                   UINT count) {
        Ptr<IDirectXVideoDecoder> decoder;
        return c.service->CreateVideoDecoder(kvgfx::kAuxiliaryDeviceGuid, &desc, &cfg, targets, count, decoder.put());
    }
    D3D9Chain c;
    Ptr<IDirect3DSurface9> target;
    DXVA2_ConfigPictureDecode config{};
};

TEST_F(GfxRefusalAuxiliary, OnlyItsOwnDescriptionGetsAConfiguration) {
    struct Case {
        const char* what;
        void (*change)(DXVA2_VideoDesc&);
    } cases[] = {
        {"width", [](DXVA2_VideoDesc& d) { d.SampleWidth = 128; }},
        {"height", [](DXVA2_VideoDesc& d) { d.SampleHeight = 32; }},
        {"sample format", [](DXVA2_VideoDesc& d) { d.SampleFormat.SampleFormat = DXVA2_SampleFieldInterleavedEvenFirst; }},
        {"transfer matrix", [](DXVA2_VideoDesc& d) { d.SampleFormat.VideoTransferMatrix = DXVA2_VideoTransferMatrix_BT601; }},
        {"nominal range", [](DXVA2_VideoDesc& d) { d.SampleFormat.NominalRange = DXVA2_NominalRange_0_255; }},
        {"format", [](DXVA2_VideoDesc& d) { d.Format = kNV12; }},
        {"input rate", [](DXVA2_VideoDesc& d) { d.InputSampleFreq = DXVA2_Frequency{30000, 1001}; }},
        {"output rate", [](DXVA2_VideoDesc& d) { d.OutputFrameFreq = DXVA2_Frequency{60, 1}; }},
        {"protection level", [](DXVA2_VideoDesc& d) { d.UABProtectionLevel = 1; }},
        {"reserved", [](DXVA2_VideoDesc& d) { d.Reserved = 1; }},
    };
    for (const Case& k : cases) {
        DXVA2_VideoDesc desc = D3D9Chain::AuxDescription();
        k.change(desc);
        UINT n = 5;
        DXVA2_ConfigPictureDecode* configs = nullptr;
        EXPECT_EQ(c.service->GetDecoderConfigurations(kvgfx::kAuxiliaryDeviceGuid, &desc, nullptr, &n, &configs),
                  E_INVALIDARG)
            << k.what;
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(Create(desc, config, &target.p, 1), E_INVALIDARG) << k.what;
    }
}

TEST_F(GfxRefusalAuxiliary, DecoderTakesTheServedConfigurationAndOneTarget) {
    const DXVA2_VideoDesc desc = D3D9Chain::AuxDescription();
    DXVA2_ConfigPictureDecode other = config;
    other.ConfigBitstreamRaw = 2;
    EXPECT_EQ(Create(desc, other, &target.p, 1), E_INVALIDARG);
    other = config;
    other.guidConfigBitstreamEncryption.Data1 = 1;
    EXPECT_EQ(Create(desc, other, &target.p, 1), E_INVALIDARG);

    Ptr<IDirect3DSurface9> big, yv12, processorTarget, plain;
    ASSERT_EQ(MakeTarget(128, 128, kNV12, DXVA2_VideoDecoderRenderTarget, big.put()), S_OK);
    ASSERT_EQ(MakeTarget(64, 64, static_cast<D3DFORMAT>(MAKEFOURCC('Y', 'V', '1', '2')),
                         DXVA2_VideoDecoderRenderTarget, yv12.put()),
              S_OK);
    ASSERT_EQ(MakeTarget(64, 64, kNV12, DXVA2_VideoProcessorRenderTarget, processorTarget.put()), S_OK);
    ASSERT_EQ(c.device->CreateOffscreenPlainSurface(64, 64, kNV12, D3DPOOL_DEFAULT, plain.put(), nullptr), S_OK);
    for (IDirect3DSurface9* t : {big.p, yv12.p, processorTarget.p, plain.p})
        EXPECT_EQ(Create(desc, config, &t, 1), E_INVALIDARG);
    IDirect3DSurface9* two[2] = {target.p, target.p};
    EXPECT_EQ(Create(desc, config, two, 2), E_INVALIDARG);
    EXPECT_EQ(Create(desc, config, &target.p, 0), E_INVALIDARG);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_DECODERS), 0);
    EXPECT_EQ(Create(desc, config, &target.p, 1), S_OK);
}

TEST(GfxRefusalD3D9Device, RuntimeRefusesInvalidFlagsAndPresentParameters) {
    KvGfx_Reset();
    Ptr<IDirect3D9Ex> d3d;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.put()), S_OK);
    struct Case {
        const char* what;
        DWORD flags;
        void (*change)(D3DPRESENT_PARAMETERS&);
        HRESULT expect;
    } cases[] = {
        {"the manager's device", 0x26, [](D3DPRESENT_PARAMETERS&) {}, D3D_OK},
        {"hardware vertex processing", D3DCREATE_HARDWARE_VERTEXPROCESSING, [](D3DPRESENT_PARAMETERS&) {}, D3D_OK},
        {"no vertex processing", 0x06, [](D3DPRESENT_PARAMETERS&) {}, D3DERR_INVALIDCALL},
        {"two vertex processings", 0x66, [](D3DPRESENT_PARAMETERS&) {}, D3DERR_INVALIDCALL},
        {"pure software device", 0x36, [](D3DPRESENT_PARAMETERS&) {}, D3DERR_INVALIDCALL},
        {"unknown flag", 0x26 | 0x1000, [](D3DPRESENT_PARAMETERS&) {}, D3DERR_INVALIDCALL},
        {"swap effect 0", 0x26, [](D3DPRESENT_PARAMETERS& p) { p.SwapEffect = D3DSWAPEFFECT(0); }, D3DERR_INVALIDCALL},
        {"swap effect 6", 0x26, [](D3DPRESENT_PARAMETERS& p) { p.SwapEffect = D3DSWAPEFFECT(6); }, D3DERR_INVALIDCALL},
        {"four back buffers", 0x26, [](D3DPRESENT_PARAMETERS& p) { p.BackBufferCount = 4; }, D3DERR_INVALIDCALL},
        {"copy with two back buffers", 0x26,
         [](D3DPRESENT_PARAMETERS& p) {
             p.SwapEffect = D3DSWAPEFFECT_COPY;
             p.BackBufferCount = 2;
         },
         D3DERR_INVALIDCALL},
        {"interval 3", 0x26, [](D3DPRESENT_PARAMETERS& p) { p.PresentationInterval = 3; }, D3DERR_INVALIDCALL},
        {"full screen", 0x26, [](D3DPRESENT_PARAMETERS& p) { p.Windowed = FALSE; }, D3DERR_INVALIDCALL},
        {"windowed refresh rate", 0x26, [](D3DPRESENT_PARAMETERS& p) { p.FullScreen_RefreshRateInHz = 60; },
         D3DERR_INVALIDCALL},
        {"unknown present flag", 0x26, [](D3DPRESENT_PARAMETERS& p) { p.Flags |= 0x1000; }, D3DERR_INVALIDCALL},
        {"multisampled flip", 0x26,
         [](D3DPRESENT_PARAMETERS& p) {
             p.SwapEffect = D3DSWAPEFFECT_FLIP;
             p.MultiSampleType = D3DMULTISAMPLE_2_SAMPLES;
         },
         D3DERR_INVALIDCALL},
        {"depth stencil without format", 0x26, [](D3DPRESENT_PARAMETERS& p) { p.EnableAutoDepthStencil = TRUE; },
         D3DERR_INVALIDCALL},
    };
    for (const Case& k : cases) {
        D3DPRESENT_PARAMETERS pp = D3D9Chain::PresentParameters();
        k.change(pp);
        Ptr<IDirect3DDevice9> device;
        EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, k.flags, &pp, device.put()), k.expect) << k.what;
        EXPECT_EQ(bool(device), k.expect == D3D_OK) << k.what;
        // Recorded as received, refused or not.
        KvGfxD3D9Device got;
        ASSERT_EQ(KvGfx_GetLastD3D9Device(&got), 0);
        EXPECT_EQ(got.behaviourFlags, k.flags) << k.what;
        EXPECT_EQ(got.deviceType, uint32_t(D3DDEVTYPE_HAL));
        EXPECT_EQ(std::memcmp(got.presentParameters, &pp, sizeof(pp)), 0) << k.what;
    }
    KvGfx_Reset();
}

} // namespace
