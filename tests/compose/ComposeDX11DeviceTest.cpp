// The Direct3D 11 compose device on the stand-in graphics runtime: device, decoder and surfaces,
// the driver's compose-service order, the composed desktop, and the faults that must fail Init.
#include "ComposeDX11TestSupport.h"
#include "ComposeDriverCalls.h"

#include "compose/ComposeDeviceDX11.h"
#include "compose/ComposeServiceDX11.h"
#include "compose/ComposeServiceRecords.h"
#include "compose/VideoEncDeviceDX11.h"
#include "compose/VideoWindowDX11.h"

#include "support/ProcessMemory.h"

#include <memory>

using namespace composetest;

namespace {

class ComposeDX11Device : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetGfx();
        m_liveBefore = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
    }
    void TearDown() override
    {
        m_device.reset();
        // Destruction releases every object the device made and clears the process-wide state.
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), m_liveBefore);
        EXPECT_EQ(g_composeDX11Device, nullptr);
        EXPECT_EQ(g_composeDX11Context, nullptr);
        EXPECT_EQ(g_composeDX11MainMemId.pTexture, nullptr);
    }

    HRESULT Init(uint32_t width, uint32_t height)
    {
        m_device.reset(new CComposeDeviceDX11());
        return m_device->Init(nullptr, width, height);
    }

    struct Surfaces {
        ID3D11Texture2D* targets[8] = {};
        ID3D11Texture2D* staging[8] = {};
        ID3D11Buffer* p8[8] = {};
    };
    Surfaces GetAll()
    {
        Surfaces s;
        const uint32_t capacity = 8;
        EXPECT_EQ(m_device->GetSurfaces(s.targets, s.staging, &capacity, s.p8, &capacity), S_OK);
        return s;
    }

    std::unique_ptr<CComposeDeviceDX11> m_device;
    int64_t m_liveBefore = 0;
};

TEST_F(ComposeDX11Device, InitCreatesDeviceDecoderAndSurfacesAtAlignedSize)
{
    struct Case {
        uint32_t width, height, alignedWidth, alignedHeight;
    };
    const Case cases[] = {
        {1280, 720, 1280, 720},
        {1920, 1080, 1920, 1088},
        {1000, 601, 1008, 608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        ResetGfx();
        ASSERT_EQ(Init(c.width, c.height), S_OK);
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D11_DEVICES), 1);
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_DECODERS), 1);
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_TEXTURES), 16);
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_BUFFERS), 8);

        ID3D11Device* device = m_device->GetDevice();
        ID3D11DeviceContext* context = m_device->GetContext();
        ASSERT_NE(device, nullptr);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(g_composeDX11Device, device);
        EXPECT_EQ(g_composeDX11Context, context);
        ID3D11Device* d2 = nullptr;
        ID3D11DeviceContext* c2 = nullptr;
        EXPECT_EQ(m_device->GetDeviceAndContext(&d2, &c2), S_OK);
        EXPECT_EQ(d2, device);
        EXPECT_EQ(c2, context);

        // The immediate context is shared with the encoding library: multithread-protected.
        ID3D10Multithread* mt = nullptr;
        ASSERT_EQ(context->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(&mt)), S_OK);
        EXPECT_TRUE(mt->GetMultithreadProtected());
        mt->Release();

        const Surfaces s = GetAll();
        for (int i = 0; i < 8; ++i) {
            ASSERT_NE(s.targets[i], nullptr);
            ASSERT_NE(s.staging[i], nullptr);
            ASSERT_NE(s.p8[i], nullptr);
            D3D11_TEXTURE2D_DESC t = {};
            s.targets[i]->GetDesc(&t);
            EXPECT_EQ(t.Width, c.alignedWidth);
            EXPECT_EQ(t.Height, c.alignedHeight);
            EXPECT_EQ(t.Format, DXGI_FORMAT_NV12);
            EXPECT_EQ(t.MipLevels, 1u);
            EXPECT_EQ(t.ArraySize, 1u);
            EXPECT_EQ(t.SampleDesc.Count, 1u);
            EXPECT_EQ(t.Usage, D3D11_USAGE_DEFAULT);
            EXPECT_EQ(t.BindFlags, static_cast<UINT>(D3D11_BIND_DECODER));
            EXPECT_EQ(t.CPUAccessFlags, 0u);
            D3D11_TEXTURE2D_DESC st = {};
            s.staging[i]->GetDesc(&st);
            EXPECT_EQ(st.Width, c.alignedWidth);
            EXPECT_EQ(st.Height, c.alignedHeight);
            EXPECT_EQ(st.Format, DXGI_FORMAT_NV12);
            EXPECT_EQ(st.Usage, D3D11_USAGE_STAGING);
            EXPECT_EQ(st.BindFlags, 0u);
            EXPECT_EQ(st.CPUAccessFlags, static_cast<UINT>(D3D11_CPU_ACCESS_READ));
            D3D11_BUFFER_DESC b = {};
            s.p8[i]->GetDesc(&b);
            EXPECT_EQ(b.ByteWidth, c.alignedWidth * c.alignedHeight);
            EXPECT_EQ(b.Usage, D3D11_USAGE_STAGING);
            EXPECT_EQ(b.BindFlags, 0u);
            EXPECT_EQ(b.CPUAccessFlags, static_cast<UINT>(D3D11_CPU_ACCESS_READ));
            EXPECT_EQ(b.StructureByteStride, 0u);
        }
        EXPECT_EQ(g_composeDX11MainMemId.pTexture, s.targets[0]);
        EXPECT_EQ(g_composeDX11MainMemId.pStaging, s.staging[0]);
        EXPECT_EQ(g_composeDX11MainMemId.rwFlags, 0);

        // The driver's initialisation order, each code once; no compose yet.
        for (uint32_t code = kComposeFormatCount; code <= kComposeWriteCounters; ++code) {
            EXPECT_EQ(KvGfx_GetFunctionCalls(code), 1) << std::hex << code;
        }
        EXPECT_EQ(KvGfx_GetFunctionCalls(kComposeExecute), 0);
        m_device.reset();
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), m_liveBefore);
    }
}

TEST_F(ComposeDX11Device, SecondInitChangesNothing)
{
    ASSERT_EQ(Init(1280, 720), S_OK);
    const Surfaces first = GetAll();
    EXPECT_EQ(m_device->Init(nullptr, 640, 480), S_OK);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D11_DEVICES), 1);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_TEXTURES), 16);
    EXPECT_EQ(KvGfx_GetFunctionCalls(kComposeFormatCount), 1);
    EXPECT_EQ(GetAll().targets[0], first.targets[0]);
}

TEST_F(ComposeDX11Device, ComposesTheDesktopIntoTargetZero)
{
    ASSERT_EQ(Init(1280, 720), S_OK);
    const Surfaces s = GetAll();
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        ID3D11Texture2D* surface = nullptr;
        uint32_t encrypted = 77;
        KVFrameMidDX11* memId = nullptr;
        ASSERT_EQ(m_device->Compose(&surface, &encrypted, &memId), S_OK);
        EXPECT_EQ(surface, s.targets[0]);
        EXPECT_EQ(encrypted, 0u);
        ASSERT_EQ(memId, &g_composeDX11MainMemId);
        EXPECT_EQ(memId->pTexture, s.targets[0]);
        EXPECT_EQ(memId->pStaging, s.staging[0]);
        const std::vector<uint8_t> got = ReadNV12(m_device->GetContext(), s.targets[0], s.staging[0], 1280, 720);
        EXPECT_EQ(FirstDifference(got, ExpectedDesktop(1280, 720, n)), -1);
    }
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 3);
    EXPECT_EQ(KvGfx_GetFunctionCalls(kComposeExecute), 3);
    // Every compose made and released its own output view.
}

TEST_F(ComposeDX11Device, ComposeWithoutOutPointersStillComposes)
{
    ASSERT_EQ(Init(1280, 720), S_OK);
    EXPECT_EQ(m_device->Compose(nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 1);
}

TEST_F(ComposeDX11Device, ProtectedByteIsHandedUpWhole)
{
    ASSERT_EQ(Init(1280, 720), S_OK);
    for (uint32_t byte : {0u, 1u, 2u, 0xFFu}) {
        KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, byte, 0, 1);
        uint32_t encrypted = 1234;
        ASSERT_EQ(m_device->Compose(nullptr, &encrypted, nullptr), S_OK);
        EXPECT_EQ(encrypted, byte);
    }
}

TEST_F(ComposeDX11Device, FailedComposeFailsButFillsOutputs)
{
    ASSERT_EQ(Init(1280, 720), S_OK);
    KvGfx_SetFault(KVGFX_FAULT_FUNCTION(kComposeExecute), E_FAIL, 0, 1);
    ID3D11Texture2D* surface = nullptr;
    KVFrameMidDX11* memId = nullptr;
    uint32_t encrypted = 9;
    EXPECT_EQ(m_device->Compose(&surface, &encrypted, &memId), E_FAIL);
    EXPECT_EQ(surface, GetAll().targets[0]);
    EXPECT_EQ(memId, &g_composeDX11MainMemId);
    EXPECT_EQ(encrypted, 0u);
    // The next frame composes again.
    EXPECT_EQ(m_device->Compose(nullptr, nullptr, nullptr), S_OK);
}

TEST_F(ComposeDX11Device, NothingBeforeInit)
{
    m_device.reset(new CComposeDeviceDX11());
    EXPECT_EQ(m_device->GetDevice(), nullptr);
    EXPECT_EQ(m_device->GetContext(), nullptr);
    EXPECT_EQ(m_device->Compose(nullptr, nullptr, nullptr), E_FAIL);
    ID3D11Texture2D* t[8] = {};
    ID3D11Buffer* b[8] = {};
    const uint32_t capacity = 8;
    EXPECT_EQ(m_device->GetSurfaces(t, t, &capacity, b, &capacity), E_FAIL);
    EXPECT_EQ(m_device->GetDeviceAndContext(nullptr, nullptr), E_FAIL);
}

TEST_F(ComposeDX11Device, GetSurfacesChecksEachCapacity)
{
    ASSERT_EQ(Init(1280, 720), S_OK);
    ID3D11Texture2D* const sentinel = reinterpret_cast<ID3D11Texture2D*>(0x1);
    ID3D11Buffer* const p8Sentinel = reinterpret_cast<ID3D11Buffer*>(0x1);
    auto fresh = [&](ID3D11Texture2D** t, ID3D11Texture2D** s, ID3D11Buffer** p) {
        for (int i = 0; i < 8; ++i) {
            t[i] = sentinel;
            s[i] = sentinel;
            p[i] = p8Sentinel;
        }
    };
    ID3D11Texture2D* targets[8];
    ID3D11Texture2D* staging[8];
    ID3D11Buffer* p8[8];
    const uint32_t seven = 7, eight = 8;

    // Texture capacity too small: nothing is copied.
    fresh(targets, staging, p8);
    EXPECT_EQ(m_device->GetSurfaces(targets, staging, &seven, p8, &eight), E_FAIL);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(targets[i], sentinel);
        EXPECT_EQ(staging[i], sentinel);
        EXPECT_EQ(p8[i], p8Sentinel);
    }
    // P8 capacity too small: the texture arrays are filled, the P8 array is not.
    fresh(targets, staging, p8);
    EXPECT_EQ(m_device->GetSurfaces(targets, staging, &eight, p8, &seven), E_FAIL);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(targets[i], sentinel);
        EXPECT_NE(staging[i], sentinel);
        EXPECT_EQ(p8[i], p8Sentinel);
    }
    // Null arrays or capacities.
    EXPECT_EQ(m_device->GetSurfaces(nullptr, staging, &eight, p8, &eight), E_FAIL);
    EXPECT_EQ(m_device->GetSurfaces(targets, nullptr, &eight, p8, &eight), E_FAIL);
    EXPECT_EQ(m_device->GetSurfaces(targets, staging, nullptr, p8, &eight), E_FAIL);
    EXPECT_EQ(m_device->GetSurfaces(targets, staging, &eight, nullptr, &eight), E_FAIL);
    EXPECT_EQ(m_device->GetSurfaces(targets, staging, &eight, p8, nullptr), E_FAIL);
}

// A foreign adapter listed first is passed over and the maker's, listed second, is used (with
// the foreign adapter alone Init fails, below).
TEST_F(ComposeDX11Device, FirstMakerAdapterWins)
{
    KvGfx_SetAdapters(KVGFX_ADAPTERS_FOREIGN_FIRST);
    ASSERT_EQ(Init(1280, 720), S_OK);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D11_DEVICES), 1);
    EXPECT_EQ(m_device->Compose(nullptr, nullptr, nullptr), S_OK);
}

// Every platform or driver answer that must fail Init, and how far set-up got.
TEST_F(ComposeDX11Device, InitFailsOnEveryFault)
{
    struct Case {
        const char* name;
        int adapters;          // KvGfxAdapterList, or -1 for the default
        int fault;             // KvGfxFault, or 0
        int64_t value;
        int32_t skip;
        int64_t devicesCreated;
    };
    const Case cases[] = {
        {"no adapter at all", KVGFX_ADAPTERS_NONE, 0, 0, 0, 0},
        {"only a foreign adapter", KVGFX_ADAPTERS_FOREIGN_ONLY, 0, 0, 0, 0},
        {"factory creation fails", -1, KVGFX_FAULT_CREATE_FACTORY, E_FAIL, 0, 0},
        {"device creation fails", -1, KVGFX_FAULT_CREATE_DEVICE, E_INVALIDARG, 0, 0},
        {"device creation gives no device", -1, KVGFX_FAULT_NULL_DEVICE, 0, 0, 0},
        {"no multithread interface", -1, KVGFX_FAULT_NO_MULTITHREAD, 0, 0, 1},
        {"no video device", -1, KVGFX_FAULT_NO_VIDEO_DEVICE, 0, 0, 1},
        {"no decoder profile", -1, KVGFX_FAULT_NO_PROFILES, 0, 0, 1},
        {"no compose profile", -1, KVGFX_FAULT_NO_COMPOSE_PROFILE, 0, 0, 1},
        {"format check fails", -1, KVGFX_FAULT_FORMAT_CHECK_FAIL, E_FAIL, 0, 1},
        {"format not available", -1, KVGFX_FAULT_FORMAT_NOT_AVAILABLE, 0, 0, 1},
        {"decoder creation fails", -1, KVGFX_FAULT_CREATE_DECODER, E_OUTOFMEMORY, 0, 1},
        {"creation desc differs in the GUID", -1, KVGFX_FAULT_CREATION_DESC_BYTE, 0, 0, 1},
        {"creation desc differs in the height", -1, KVGFX_FAULT_CREATION_DESC_BYTE, 20, 0, 1},
        {"creation desc differs in the format", -1, KVGFX_FAULT_CREATION_DESC_BYTE, 24, 0, 1},
        {"creation config differs in its first byte", -1, KVGFX_FAULT_CREATION_CONFIG_BYTE, 0, 0, 1},
        {"creation config differs in its last byte", -1, KVGFX_FAULT_CREATION_CONFIG_BYTE,
         sizeof(D3D11_VIDEO_DECODER_CONFIG) - 1, 0, 1},
        {"first target texture fails", -1, KVGFX_FAULT_CREATE_TEXTURE, E_OUTOFMEMORY, 0, 1},
        {"first staging texture fails", -1, KVGFX_FAULT_CREATE_TEXTURE, E_OUTOFMEMORY, 8, 1},
        {"last staging texture fails", -1, KVGFX_FAULT_CREATE_TEXTURE, E_OUTOFMEMORY, 15, 1},
        {"a P8 buffer fails", -1, KVGFX_FAULT_CREATE_BUFFER, E_OUTOFMEMORY, 3, 1},
        {"0x100 fails", -1, KVGFX_FAULT_FUNCTION(kComposeFormatCount), E_FAIL, 0, 1},
        {"0x101 fails", -1, KVGFX_FAULT_FUNCTION(kComposeFormats), E_FAIL, 0, 1},
        {"0x102 fails", -1, KVGFX_FAULT_FUNCTION(kComposeReadCounters), E_FAIL, 0, 1},
        {"0x103 fails", -1, KVGFX_FAULT_FUNCTION(kComposeWriteCounters), E_FAIL, 0, 1},
        {"0x103 leaves 7 in the result word", -1, KVGFX_FAULT_RESULT_WORD_0x103, 7, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetGfx();
        const int64_t live = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
        if (c.adapters >= 0) {
            KvGfx_SetAdapters(static_cast<KvGfxAdapterList>(c.adapters));
        }
        if (c.fault != 0) {
            KvGfx_SetFault(static_cast<KvGfxFault>(c.fault), c.value, c.skip, 1);
        }
        EXPECT_EQ(Init(1280, 720), E_FAIL);
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D11_DEVICES), c.devicesCreated);
        EXPECT_EQ(m_device->GetDevice(), nullptr);
        EXPECT_EQ(m_device->Compose(nullptr, nullptr, nullptr), E_FAIL);
        EXPECT_EQ(KvGfx_GetFunctionCalls(kComposeExecute), 0);
        // Deleting the partly set-up device releases what it made.
        m_device.reset();
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), live);
    }
}

// The 0x100 and 0x101 records are the driver's output: counts it did not write read as 0, counts
// beyond a format list are refused before anything is allocated, and whatever it writes into the
// 0x101 record (sizes, array addresses) is never freed: the arrays freed are those allocated.
TEST_F(ComposeDX11Device, DriverOutputRecordsOfTheFormatQueries)
{
    struct Case {
        const char* name;
        KvGfxFault fault;
        int64_t value;
        HRESULT init;
        int64_t formatCalls;     // of 0x101
        int64_t size0, size1;    // the byte sizes the 0x101 record carried
    };
    const Case cases[] = {
        {"0x100 answers without writing", KVGFX_FAULT_SKIP_WRITE_0x100, 0, E_FAIL, 1, 0, 0},
        {"0x100 counts beyond a format list", KVGFX_FAULT_COUNTS_0x100, 0x40000000, E_FAIL, 0, -1, -1},
        {"0x100 counts of four billion", KVGFX_FAULT_COUNTS_0x100, 0xFFFFFFFF, E_FAIL, 0, -1, -1},
        {"0x100 counts at the limit", KVGFX_FAULT_COUNTS_0x100, 65536, S_OK, 1, 65536 * 4, 65536 * 12},
        {"0x101 record overwritten", KVGFX_FAULT_OVERWRITE_0x101, 0xA5, S_OK, 1, 3 * 4, 2 * 12},
        {"0x101 record cleared", KVGFX_FAULT_OVERWRITE_0x101, 0, S_OK, 1, 3 * 4, 2 * 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetGfx();
        const int64_t live = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
        KvGfx_SetFault(c.fault, c.value, 0, -1);
        EXPECT_EQ(Init(1280, 720), c.init);
        EXPECT_EQ(KvGfx_GetFunctionCalls(kComposeFormats), c.formatCalls);
        if (c.size0 >= 0) {
            EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_FORMATS_SIZE0), c.size0);
            EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_FORMATS_SIZE1), c.size1);
        }
        if (c.init == S_OK) {
            EXPECT_EQ(m_device->Compose(nullptr, nullptr, nullptr), S_OK);
        }
        // Destruction frees the format buffers.
        m_device.reset();
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS), live);
        KvGfx_ClearFault(c.fault);
    }
}

// What the driver leaves in the 0x101 record is no address to free: the arrays allocated are
// freed, so rounds of set-up and destruction leave the committed memory where it was.
TEST_F(ComposeDX11Device, OverwrittenFormatRecordLeaksNothing)
{
    // Arrays of 256 KB and 768 KB a round: 40 rounds would leak 40 MB.
    auto round = [this] {
        KvGfx_SetFault(KVGFX_FAULT_COUNTS_0x100, 65536, 0, -1);
        KvGfx_SetFault(KVGFX_FAULT_OVERWRITE_0x101, 0x11, 0, -1);
        EXPECT_EQ(Init(640, 480), S_OK);
        m_device.reset();
    };
    round();
    const int64_t before = kvtest::CommittedBytes();
    for (int i = 0; i < 40; ++i) {
        round();
    }
    EXPECT_LT(kvtest::CommittedBytes() - before, 8 << 20);
}

// A second format query after the driver overwrote the record frees the first arrays, not the
// addresses the driver left.
TEST_F(ComposeDX11Device, FormatQueryAgainAfterTheDriverOverwroteTheRecord)
{
    CVideoWindowDX11 window;
    ASSERT_EQ(window.CreateDecoder(nullptr, 1280, 720), S_OK);
    CVideoEncDeviceDX11 encodeDevice(&window);
    CComposeServiceDX11 service;
    KvGfx_SetFault(KVGFX_FAULT_OVERWRITE_0x101, 0xA5, 0, -1);
    ASSERT_EQ(service.Init(&window, &encodeDevice), S_OK);
    EXPECT_EQ(service.QueryComposeFormatCount(), S_OK);
    EXPECT_EQ(service.QueryComposeFormats(), S_OK);
    EXPECT_EQ(service.QueryComposeFormats(), S_OK);
    EXPECT_EQ(KvGfx_GetFunctionCalls(kComposeFormats), 3);
}

// 0x103 sends back what 0x102 gave, each counter plus 1 (the stand-in driver answers a non-zero
// result word otherwise); after a failed 0x102 nothing is sent back.
// The service codes carry their records as output only, 0x104 as input only, each of its exact
// size and with the fields the Parts give.
TEST_F(ComposeDX11Device, ServiceRecordsGoAsTheDriverTakesThem)
{
    using namespace composedriver;
    ASSERT_EQ(Init(1280, 720), S_OK);
    uint32_t encrypted = 0;
    ASSERT_EQ(m_device->Compose(nullptr, &encrypted, nullptr), S_OK);
    const DriverBuffers buffers[] = {
        {0x100, 0, 8, false}, {0x101, 0, 24, false}, {0x102, 0, 20, false},
        {0x103, 0, 20, false}, {0x104, 24, 0, false},
    };
    ExpectBuffers(buffers, sizeof(buffers) / sizeof(buffers[0]));
    ExpectFormatsRecord(LastDriverCall(0x101).output);
    ExpectCountersAndComposeRecords(false);
}

TEST_F(ComposeDX11Device, CountersGoBackIncremented)
{
    ASSERT_EQ(Init(1280, 720), S_OK);
    EXPECT_EQ(KvGfx_GetFunctionCalls(kComposeWriteCounters), 1);
    ResetGfx();
    KvGfx_SetFault(KVGFX_FAULT_FUNCTION(kComposeReadCounters), E_FAIL, 0, 1);
    EXPECT_EQ(Init(1280, 720), E_FAIL);
    EXPECT_EQ(KvGfx_GetFunctionCalls(kComposeWriteCounters), 0);
}

} // namespace
