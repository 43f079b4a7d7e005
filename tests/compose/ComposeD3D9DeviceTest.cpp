// The Direct3D 9 compose road below the compose interface, on the stand-in graphics runtime and
// driver: the Direct3D 9 manager, the driver's auxiliary device (function codes 1-9 and the
// structured-exception guard around its Execute), the compose service (codes 0x100-0x104) and the
// hardware video processor.
#include "ComposeD3D9TestSupport.h"
#include "ComposeDriverCalls.h"

#include "compose/ComposeServiceRecords.h"
#include "compose/D3D9Manager.h"
#include "compose/HWProcessor.h"
#include "compose/KavuComposeDevice.h"
#include "compose/VeloqAuxiliaryDevice.h"
#include "support/ProcessMemory.h"

#include <atomic>
#include <cstring>

using namespace composed3d9test;

namespace {

const uint32_t kNV12 = MAKEFOURCC('N', 'V', '1', '2');

class ComposeD3D9 : public ::testing::Test {
protected:
    void SetUp() override
    {
        DropD3D9Manager();
        ResetGfx();
    }
    void TearDown() override { DropD3D9Manager(); }
};

DXVA2_VideoDesc ComposeInputDesc(uint32_t width, uint32_t height)
{
    DXVA2_VideoDesc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.SampleWidth = width;
    desc.SampleHeight = height;
    desc.SampleFormat.SampleFormat = DXVA2_SampleProgressiveFrame;
    desc.SampleFormat.VideoChromaSubsampling = DXVA2_VideoChromaSubsampling_MPEG2;
    desc.Format = D3DFMT_A8R8G8B8;
    desc.InputSampleFreq = {30, 1};
    desc.OutputFrameFreq = {30, 1};
    return desc;
}

int64_t Calls(uint32_t code)
{
    return KvGfx_GetFunctionCalls(code);
}

// --- Direct3D 9 manager ------------------------------------------------------------------------

TEST_F(ComposeD3D9, ManagerIsOneObjectUntilDestroyed)
{
    CD3D9Manager* first = GetD3D9Manager();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetD3D9Manager(), first);
    EXPECT_EQ(PeekD3D9Manager(), first);
    DestroyD3D9Manager(first);
    EXPECT_EQ(PeekD3D9Manager(), nullptr);
    CD3D9Manager* second = GetD3D9Manager();
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(PeekD3D9Manager(), second);
}

// Before Initialize, after a successful one, and after ReleaseDevice: which operations answer what.
TEST_F(ComposeD3D9, ManagerOperationsBeforeAndAfterReleaseDevice)
{
    CD3D9Manager* manager = GetD3D9Manager();
    IDirect3DSurface9* surface = nullptr;
    IDirectXVideoProcessorService* service = nullptr;
    uint32_t needsReset = 7;

    // Never initialised.
    EXPECT_EQ(manager->GetBackBuffer(D3DBACKBUFFER_TYPE_MONO, &surface), E_FAIL);
    EXPECT_EQ(manager->CreateVideoProcessorService(&service), E_UNEXPECTED);
    EXPECT_EQ(manager->CreateSurface(64, 64, D3DFMT_X8R8G8B8, &surface, FALSE), E_UNEXPECTED);
    EXPECT_EQ(manager->TestDevice(&needsReset), E_UNEXPECTED);
    EXPECT_EQ(manager->Present(nullptr), E_UNEXPECTED);

    CD3D9Manager::InitDeviceIfNeeded(manager);
    ASSERT_NE(manager->GetDevice(), nullptr);
    ASSERT_NE(manager->GetDeviceManager(), nullptr);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D9_DEVICES), 1);
    ASSERT_EQ(manager->GetBackBuffer(D3DBACKBUFFER_TYPE_MONO, &surface), S_OK);
    EXPECT_EQ(SizeOf(surface).width, 640u);
    EXPECT_EQ(SizeOf(surface).height, 480u);
    surface->Release();
    ASSERT_EQ(manager->CreateVideoProcessorService(&service), S_OK);
    service->Release();
    ASSERT_EQ(manager->CreateSurface(32, 16, D3DFMT_X8R8G8B8, &surface, TRUE), S_OK);
    surface->Release();
    EXPECT_EQ(manager->TestDevice(&needsReset), S_OK);
    EXPECT_EQ(needsReset, 0u);
    EXPECT_EQ(manager->Present(nullptr), E_INVALIDARG);
    // A device that is there is not made again.
    CD3D9Manager::InitDeviceIfNeeded(manager);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D9_DEVICES), 1);

    CD3D9Manager::ReleaseDevice(manager);
    EXPECT_EQ(manager->GetDevice(), nullptr);
    EXPECT_EQ(manager->GetDeviceManager(), nullptr);
    EXPECT_EQ(manager->GetBackBuffer(D3DBACKBUFFER_TYPE_MONO, &surface), E_FAIL);
    EXPECT_EQ(manager->CreateVideoProcessorService(&service), E_FAIL);
    EXPECT_EQ(manager->CreateSurface(64, 64, D3DFMT_X8R8G8B8, &surface, FALSE), E_FAIL);
    // No device left to ask: a failure, not a call through a released device.
    EXPECT_EQ(manager->TestDevice(&needsReset), E_FAIL);
    EXPECT_EQ(manager->StretchOutput(nullptr, nullptr, nullptr, nullptr, D3DTEXF_NONE), E_UNEXPECTED);

    CD3D9Manager::InitDeviceIfNeeded(manager);
    EXPECT_NE(manager->GetDevice(), nullptr);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_D3D9_DEVICES), 2);
}

TEST_F(ComposeD3D9, TestDeviceReportsDeviceNotReset)
{
    CD3D9Manager* manager = ManagerWithDevice();
    KvGfx_SetFault(KVGFX_FAULT_D3D9_NOT_RESET, 0, 0, 1);
    uint32_t needsReset = 0;
    EXPECT_EQ(manager->TestDevice(&needsReset), S_OK);
    EXPECT_EQ(needsReset, 1u);
    EXPECT_EQ(manager->TestDevice(&needsReset), S_OK);
    EXPECT_EQ(needsReset, 0u);
}

// Each failing creation step leaves the manager uninitialised; the operations then answer
// E_UNEXPECTED.
TEST_F(ComposeD3D9, ManagerInitializeFailures)
{
    const KvGfxFault faults[] = {KVGFX_FAULT_D3D9_CREATE_DEVICE, KVGFX_FAULT_DXVA2_CREATE_MANAGER,
                                 KVGFX_FAULT_DXVA2_RESET_DEVICE};
    for (KvGfxFault fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        DropD3D9Manager();
        ResetGfx();
        KvGfx_SetFault(fault, 0, 0, 1);
        CD3D9Manager* manager = GetD3D9Manager();
        EXPECT_FALSE(manager->Initialize(D3DFMT_X8R8G8B8, nullptr));
        EXPECT_FALSE(manager->IsInitialized());
        IDirectXVideoProcessorService* service = nullptr;
        EXPECT_EQ(manager->CreateVideoProcessorService(&service), E_UNEXPECTED);
    }
    DropD3D9Manager();
    ResetGfx();
    KvGfx_SetFault(KVGFX_FAULT_D3D9_CREATE, 0, 0, 1);
    CD3D9Manager* manager = GetD3D9Manager();
    EXPECT_FALSE(manager->Initialize(D3DFMT_X8R8G8B8, nullptr));
    EXPECT_TRUE(manager->CreateD3D9Ex());
    EXPECT_TRUE(manager->Initialize(D3DFMT_X8R8G8B8, nullptr));
}

// --- Auxiliary device --------------------------------------------------------------------------

TEST_F(ComposeD3D9, AuxiliaryDeviceListsTheDriversAccelerators)
{
    CD3D9Manager* manager = ManagerWithDevice();
    CVeloqAuxiliaryDevice aux;
    ASSERT_EQ(aux.InitializeDevice(manager->GetDevice()), S_OK);
    ASSERT_NE(aux.GetDecoder(), nullptr);

    GUID* guids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(aux.GetAccelGuids(&guids, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_TRUE(IsEqualGUID(guids[1], KV_GUID_ComposeService));
    CVeloqAuxiliaryDevice::FreeList(guids);

    uint32_t* formats = nullptr;
    ASSERT_EQ(aux.GetAccelRTFormats(&KV_GUID_ComposeService, &formats, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(formats[0], kNV12);
    CVeloqAuxiliaryDevice::FreeList(formats);
    ASSERT_EQ(aux.GetAccelFormats(&KV_GUID_ComposeService, &formats, &count), S_OK);
    EXPECT_EQ(count, 2u);
    CVeloqAuxiliaryDevice::FreeList(formats);

    uint32_t caps = 0;
    uint32_t size = sizeof(caps);
    ASSERT_EQ(aux.QueryAccelCaps(&KV_GUID_ComposeService, &caps, &size), S_OK);
    EXPECT_EQ(caps, 4096u | (4096u << 16));
}

// A null argument, or no decoder, is refused without a driver call.
TEST_F(ComposeD3D9, AuxiliaryOperationsRefuseNullArgumentsWithoutACall)
{
    CD3D9Manager* manager = ManagerWithDevice();
    CVeloqAuxiliaryDevice aux;
    ASSERT_EQ(aux.InitializeDevice(manager->GetDevice()), S_OK);
    GUID* guids = nullptr;
    uint32_t* formats = nullptr;
    uint32_t count = 9;
    uint32_t size = 4;
    uint32_t buffer = 0;
    EXPECT_EQ(aux.GetAccelGuids(nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(aux.GetAccelGuids(&guids, nullptr), E_INVALIDARG);
    EXPECT_EQ(aux.GetAccelRTFormats(nullptr, &formats, &count), E_INVALIDARG);
    EXPECT_EQ(aux.GetAccelFormats(&KV_GUID_ComposeService, nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(aux.QueryAccelCaps(&KV_GUID_ComposeService, nullptr, &size), E_INVALIDARG);
    EXPECT_EQ(aux.QueryAccelCaps(&KV_GUID_ComposeService, &buffer, nullptr), E_INVALIDARG);
    EXPECT_EQ(aux.CreateAccelService(nullptr, &buffer, &size), E_INVALIDARG);
    EXPECT_EQ(aux.DestroyAccelService(nullptr), E_INVALIDARG);
    EXPECT_EQ(count, 0u);
    for (uint32_t code = 1; code <= 9; ++code) {
        EXPECT_EQ(Calls(code), 0) << code;
    }
}

// After ReleaseDevice every operation answers E_INVALIDARG and nothing reaches the driver.
TEST_F(ComposeD3D9, AuxiliaryCallsAfterReleaseDevice)
{
    CD3D9Manager* manager = ManagerWithDevice();
    CVeloqAuxiliaryDevice aux;
    ASSERT_EQ(aux.InitializeDevice(manager->GetDevice()), S_OK);
    aux.ReleaseDevice();
    EXPECT_EQ(aux.GetDecoder(), nullptr);
    GUID* guids = reinterpret_cast<GUID*>(1);
    uint32_t count = 5;
    uint32_t caps = 0;
    uint32_t size = sizeof(caps);
    EXPECT_EQ(aux.GetAccelGuids(&guids, &count), E_INVALIDARG);
    EXPECT_EQ(guids, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aux.QueryAccelCaps(&KV_GUID_ComposeService, &caps, &size), E_INVALIDARG);
    EXPECT_EQ(aux.DestroyAccelService(&KV_GUID_ComposeService), E_INVALIDARG);
    EXPECT_EQ(aux.Execute(kAuxGetAccelGuidCount, nullptr, 0, &count, sizeof(count)), E_INVALIDARG);
    EXPECT_EQ(aux.CloseDecoder(), E_INVALIDARG);
    EXPECT_EQ(Calls(1) + Calls(7) + Calls(9), 0);
}

// The driver does not list the auxiliary GUID, or offers other than one configuration: the
// device opens without a decoder, and everything built on it fails.
TEST_F(ComposeD3D9, AuxiliaryDeviceWithoutDecoder)
{
    struct Case {
        KvGfxFault fault;
        int64_t value;
    };
    const Case cases[] = {{KVGFX_FAULT_NO_AUX_GUID, 0}, {KVGFX_FAULT_AUX_CONFIG_COUNT, 2},
                          {KVGFX_FAULT_AUX_CONFIG_COUNT, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fault << " value " << c.value);
        ResetGfx();
        CD3D9Manager* manager = ManagerWithDevice();
        KvGfx_SetFault(c.fault, c.value, 0, -1);
        CVeloqAuxiliaryDevice aux;
        EXPECT_EQ(aux.InitializeDevice(manager->GetDevice()), S_OK);
        EXPECT_EQ(aux.GetDecoder(), nullptr);
        GUID* guids = nullptr;
        uint32_t count = 3;
        EXPECT_EQ(aux.GetAccelGuids(&guids, &count), E_INVALIDARG);
        EXPECT_EQ(count, 0u);

        CKavuComposeDevice compose;
        EXPECT_EQ(compose.OpenOnDevice(&KV_GUID_ComposeService, manager->GetDevice(), manager->GetDeviceManager()),
                  E_FAIL);
        CKavuComposeDevice compose2;
        EXPECT_EQ(compose2.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, 1280, 720), E_FAIL);
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_DECODERS), 0);
        KvGfx_ClearFault(c.fault);
    }
}

// A fault raised inside the driver's Execute is caught and reported as E_UNEXPECTED; the next
// call works normally.
TEST_F(ComposeD3D9, FaultInsideExecuteIsE_UNEXPECTED)
{
    CD3D9Manager* manager = ManagerWithDevice();
    CVeloqAuxiliaryDevice aux;
    ASSERT_EQ(aux.InitializeDevice(manager->GetDevice()), S_OK);
    const int64_t codes[] = {0, static_cast<int64_t>(EXCEPTION_INT_DIVIDE_BY_ZERO), 0xE0424242};
    for (int64_t code : codes) {
        KvGfx_SetFault(KVGFX_FAULT_EXECUTE_RAISES, code, 0, 1);
        uint32_t count = 0;
        EXPECT_EQ(aux.Execute(kAuxGetAccelGuidCount, nullptr, 0, &count, sizeof(count)), E_UNEXPECTED) << code;
        EXPECT_EQ(aux.Execute(kAuxGetAccelGuidCount, nullptr, 0, &count, sizeof(count)), S_OK);
        EXPECT_EQ(count, 2u);
    }
    // The list operations pass the guard's result on, with an empty list.
    KvGfx_SetFault(KVGFX_FAULT_EXECUTE_RAISES, 0, 1, 1);
    GUID* guids = reinterpret_cast<GUID*>(1);
    uint32_t count = 4;
    EXPECT_EQ(aux.GetAccelGuids(&guids, &count), E_UNEXPECTED);
    EXPECT_EQ(guids, nullptr);
    EXPECT_EQ(count, 0u);
}

// --- Compose service ---------------------------------------------------------------------------

TEST_F(ComposeD3D9, ComposeDeviceInitializeRunsTheWholeExchange)
{
    CD3D9Manager* manager = ManagerWithDevice();
    {
        CKavuComposeDevice compose;
        ASSERT_EQ(compose.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, 1366, 768), S_OK);
        EXPECT_TRUE(compose.IsOpened());
        EXPECT_TRUE(compose.IsRunning());
        EXPECT_EQ(compose.GetDevice(), manager->GetDevice());
        EXPECT_EQ(compose.GetDeviceManager(), manager->GetDeviceManager());
        // The create parameters carry the size as given, not rounded.
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_CREATE_WIDTH), 1366);
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_CREATE_HEIGHT), 768);
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_CREATE_FORMAT), static_cast<int64_t>(kNV12));
        EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_SERVICES_RUNNING), 1);
        for (uint32_t code : {7u, 8u, 0x100u, 0x101u, 0x102u, 0x103u}) {
            EXPECT_EQ(Calls(code), 1) << code;
        }
        // A running service is not created again.
        EXPECT_EQ(compose.CreateComposeService(kNV12, 1366, 768), S_OK);
        EXPECT_EQ(Calls(8), 1);
    }
    // Destruction destroys the service.
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_SERVICES_RUNNING), 0);
}

// Every driver call of the open sequence, a compose pass and Close, as the driver received it:
// the buffers of each code in their direction and size, and the records' fields.
TEST_F(ComposeD3D9, ComposeDeviceSendsEveryRecordAsTheDriverTakesIt)
{
    using namespace composedriver;
    CD3D9Manager* manager = ManagerWithDevice();
    {
        CKavuComposeDevice compose;
        ASSERT_EQ(compose.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, 1366, 768), S_OK);
        IDirect3DSurface9* target = nullptr;
        ASSERT_EQ(compose.CreateNV12Surfaces(&target, 1376, 768, 1), S_OK);
        ASSERT_EQ(compose.KavuComposeBegin(target), S_OK);
        ComposeExecuteParams record = {};
        record.command = 1;
        EXPECT_EQ(compose.KavuComposeExecute(kComposeExecute, &record), S_OK);
        EXPECT_EQ(compose.KavuComposeEnd(), S_OK);
        target->Release();
    }
    const DriverBuffers buffers[] = {
        {1, 0, 4, false},       {2, 0, 32, false},      {7, 16, 4, false},      {8, 16, 16, false},
        {0x100, 8, 8, true},    {0x101, 24, 24, true},  {0x102, 20, 20, true},  {0x103, 20, 20, true},
        {0x104, 24, 0, false},  {9, 16, 0, false},
    };
    ExpectBuffers(buffers, sizeof(buffers) / sizeof(buffers[0]));

    for (uint32_t code : {7u, 8u, 9u}) {
        EXPECT_EQ(std::memcmp(LastDriverCall(code).input, &KV_GUID_ComposeService, sizeof(GUID)), 0) << code;
    }
    const KvGfxDriverCall create = LastDriverCall(8);
    EXPECT_EQ(U32At(create.output, 8), 0u);
    EXPECT_EQ(U32At(create.output, 12), 0u);
    const uint32_t params[4] = {1366, 768, 0, kNV12};
    EXPECT_EQ(std::memcmp(create.createParams, params, sizeof(params)), 0);
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(LastDriverCall(0x100).input, zero, sizeof(zero)), 0) << "0x100 record not cleared";
    ExpectFormatsRecord(LastDriverCall(0x101).input);
    ExpectCountersAndComposeRecords(true);
}

// The manager's device: default adapter, HAL, no focus window, software vertex processing,
// multithreaded, FPU preserved, and the windowed 640 x 480 video present parameters.
TEST_F(ComposeD3D9, ManagerCreatesTheDeviceWithItsFlagsAndPresentParameters)
{
    ManagerWithDevice();
    KvGfxD3D9Device got;
    ASSERT_EQ(KvGfx_GetLastD3D9Device(&got), 0);
    EXPECT_EQ(got.calls, 1u);
    EXPECT_EQ(got.adapter, 0u);
    EXPECT_EQ(got.deviceType, static_cast<uint32_t>(D3DDEVTYPE_HAL));
    EXPECT_EQ(got.focusWindow, 0u);
    EXPECT_EQ(got.behaviourFlags, 0x26u);
    D3DPRESENT_PARAMETERS pp;
    std::memcpy(&pp, got.presentParameters, sizeof(pp));
    EXPECT_EQ(pp.BackBufferWidth, 640u);
    EXPECT_EQ(pp.BackBufferHeight, 480u);
    EXPECT_EQ(pp.BackBufferFormat, D3DFMT_X8R8G8B8);
    EXPECT_EQ(pp.BackBufferCount, 1u);
    EXPECT_EQ(pp.MultiSampleType, D3DMULTISAMPLE_NONE);
    EXPECT_EQ(pp.MultiSampleQuality, 0u);
    EXPECT_EQ(pp.SwapEffect, D3DSWAPEFFECT_DISCARD);
    EXPECT_EQ(pp.hDeviceWindow, nullptr);
    EXPECT_EQ(pp.Windowed, TRUE);
    EXPECT_EQ(pp.EnableAutoDepthStencil, FALSE);
    EXPECT_EQ(pp.AutoDepthStencilFormat, D3DFMT_UNKNOWN);
    EXPECT_EQ(pp.Flags, static_cast<DWORD>(D3DPRESENTFLAG_VIDEO));
    EXPECT_EQ(pp.FullScreen_RefreshRateInHz, 0u);
    EXPECT_EQ(pp.PresentationInterval, static_cast<UINT>(D3DPRESENT_INTERVAL_ONE));
}

// Largest compose size 1920 x 1080: 1920 x 1080 passes, one more row or column fails.
TEST_F(ComposeD3D9, CapabilitiesBoundTheComposeSize)
{
    struct Case {
        uint32_t width, height;
        HRESULT expected;
    };
    const Case cases[] = {{1920, 1080, S_OK}, {1920, 1088, E_FAIL}, {2048, 1080, E_FAIL}, {1280, 720, S_OK}};
    CD3D9Manager* manager = ManagerWithDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        KvGfx_SetFault(KVGFX_FAULT_COMPOSE_CAPS, 1920 | (1080 << 16), 0, -1);
        CKavuComposeDevice compose;
        ASSERT_EQ(compose.OpenOnDevice(&KV_GUID_ComposeService, manager->GetDevice(), manager->GetDeviceManager()),
                  S_OK);
        EXPECT_EQ(compose.QueryComposeCaps(c.width, c.height), c.expected);
        CKavuComposeDevice whole;
        EXPECT_EQ(whole.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, c.width, c.height),
                  c.expected);
        EXPECT_EQ(whole.IsRunning(), c.expected == S_OK);
    }
}

// Each step of the exchange that fails makes Initialize fail with E_FAIL; so do a 0x103 result
// word of 7 and a fault inside the driver.
TEST_F(ComposeD3D9, ComposeDeviceInitializeFailures)
{
    struct Case {
        const char* what;
        KvGfxFault fault;
        int64_t value;
        int32_t skip;
    };
    const Case cases[] = {
        {"code 1", KVGFX_FAULT_FUNCTION(1), 0, 0},
        {"code 2", KVGFX_FAULT_FUNCTION(2), 0, 0},
        {"compose GUID not listed", KVGFX_FAULT_NO_COMPOSE_ACCEL, 0, 0},
        {"code 7", KVGFX_FAULT_FUNCTION(7), 0, 0},
        {"code 8", KVGFX_FAULT_FUNCTION(8), 0, 0},
        {"code 0x100", KVGFX_FAULT_FUNCTION(0x100), 0, 0},
        {"code 0x101", KVGFX_FAULT_FUNCTION(0x101), 0, 0},
        {"code 0x102", KVGFX_FAULT_FUNCTION(0x102), 0, 0},
        {"code 0x103", KVGFX_FAULT_FUNCTION(0x103), 0, 0},
        {"0x103 result word 7", KVGFX_FAULT_RESULT_WORD_0x103, 7, 0},
        {"fault inside code 8", KVGFX_FAULT_EXECUTE_RAISES, 0, 3},
        {"decoder not created", KVGFX_FAULT_DXVA2_CREATE_DECODER, 0, 0},
        {"render target not created", KVGFX_FAULT_DXVA2_CREATE_SURFACE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropD3D9Manager();
        ResetGfx();
        CD3D9Manager* manager = ManagerWithDevice();
        KvGfx_SetFault(c.fault, c.value, c.skip, -1);
        CKavuComposeDevice compose;
        EXPECT_EQ(compose.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, 1280, 720), E_FAIL);
        KvGfx_ClearFault(c.fault);
    }
}

// The 0x100 and 0x101 records are the driver's output on this transport too: counts it did not
// write read as 0 (the record goes out cleared), counts beyond a format list are refused, and
// Close, a second query and destruction free the arrays allocated, not what the driver left in
// the 0x101 record.
TEST_F(ComposeD3D9, DriverOutputRecordsOfTheFormatQueries)
{
    struct Case {
        const char* name;
        KvGfxFault fault;
        int64_t value;
        HRESULT init;
        int64_t formatCalls;
        int64_t size0, size1;
    };
    const Case cases[] = {
        {"0x100 answers without writing", KVGFX_FAULT_SKIP_WRITE_0x100, 0, E_FAIL, 1, 0, 0},
        {"0x100 counts beyond a format list", KVGFX_FAULT_COUNTS_0x100, 0x40000000, E_FAIL, 0, -1, -1},
        {"0x100 counts at the limit", KVGFX_FAULT_COUNTS_0x100, 65536, S_OK, 1, 65536 * 4, 65536 * 12},
        {"0x101 record overwritten", KVGFX_FAULT_OVERWRITE_0x101, 0xA5, S_OK, 1, 3 * 4, 2 * 12},
    };
    CD3D9Manager* manager = ManagerWithDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetGfx();
        KvGfx_SetFault(c.fault, c.value, 0, -1);
        CKavuComposeDevice compose;
        EXPECT_EQ(compose.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, 1280, 720), c.init);
        EXPECT_EQ(Calls(0x101), c.formatCalls);
        if (c.size0 >= 0) {
            EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_FORMATS_SIZE0), c.size0);
            EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_LAST_FORMATS_SIZE1), c.size1);
        }
        if (c.init == S_OK) {
            EXPECT_EQ(compose.QueryComposeFormats(), S_OK);
            compose.Close();
            EXPECT_EQ(compose.QueryComposeFormats(), E_FAIL) << "no counts after Close";
        }
        KvGfx_ClearFault(c.fault);
    }
}

// What the driver leaves in the 0x101 record is no address to free: Close and the second query
// free the arrays allocated, so rounds of them leave the committed memory where it was.
TEST_F(ComposeD3D9, OverwrittenFormatRecordLeaksNothing)
{
    CD3D9Manager* manager = ManagerWithDevice();
    KvGfx_SetFault(KVGFX_FAULT_COUNTS_0x100, 65536, 0, -1);
    KvGfx_SetFault(KVGFX_FAULT_OVERWRITE_0x101, 0x11, 0, -1);
    CKavuComposeDevice compose;
    ASSERT_EQ(compose.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, 640, 480), S_OK);
    const int64_t before = kvtest::CommittedBytes();
    // Arrays of 256 KB and 768 KB a round: 40 rounds would leak 40 MB.
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(compose.QueryComposeFormats(), S_OK);
    }
    compose.Close();
    EXPECT_LT(kvtest::CommittedBytes() - before, 8 << 20);
}

TEST_F(ComposeD3D9, ResultWord7FailsInitComposeState)
{
    CD3D9Manager* manager = ManagerWithDevice();
    CKavuComposeDevice compose;
    ASSERT_EQ(compose.OpenOnDevice(&KV_GUID_ComposeService, manager->GetDevice(), manager->GetDeviceManager()), S_OK);
    ASSERT_EQ(compose.CreateComposeService(kNV12, 640, 480), S_OK);
    KvGfx_SetFault(KVGFX_FAULT_RESULT_WORD_0x103, 7, 0, 1);
    EXPECT_EQ(compose.InitComposeState(), E_FAIL);
    EXPECT_EQ(compose.InitComposeState(), S_OK);
}

// Before the service runs, and after the auxiliary device is released, a compose execute fails
// without crashing; before it runs, the driver is not called at all.
TEST_F(ComposeD3D9, ComposeCallsBeforeRunningAndAfterReleaseDevice)
{
    CD3D9Manager* manager = ManagerWithDevice();
    CKavuComposeDevice compose;
    ComposeExecuteParams record = {};
    record.command = 1;
    EXPECT_EQ(compose.KavuComposeExecute(kComposeExecute, &record), E_FAIL);
    EXPECT_EQ(compose.QueryComposeFormatCount(), E_FAIL);
    EXPECT_EQ(compose.QueryComposeFormats(), E_FAIL);
    EXPECT_EQ(compose.InitComposeState(), E_FAIL);
    EXPECT_EQ(compose.KavuComposeBegin(nullptr), E_FAIL);
    EXPECT_EQ(compose.KavuComposeEnd(), E_FAIL);
    EXPECT_EQ(Calls(0x104), 0);

    ASSERT_EQ(compose.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, 640, 480), S_OK);
    compose.ReleaseDevice();
    EXPECT_TRUE(compose.IsRunning());
    EXPECT_EQ(compose.KavuComposeExecute(kComposeExecute, &record), E_FAIL);
    // A failing 0x102 is passed on unchanged: no decoder to call.
    EXPECT_EQ(compose.InitComposeState(), E_INVALIDARG);
    IDirect3DSurface9* surface = nullptr;
    EXPECT_EQ(compose.CreateNV12Surfaces(&surface, 64, 64, 1), E_FAIL);
    EXPECT_EQ(Calls(0x104), 0);
    compose.Close();
}

TEST_F(ComposeD3D9, CreateSurfacesMakesDecoderTargets)
{
    CD3D9Manager* manager = ManagerWithDevice();
    CKavuComposeDevice compose;
    ASSERT_EQ(compose.Initialize(manager->GetDevice(), manager->GetDeviceManager(), kNV12, 640, 480), S_OK);
    IDirect3DSurface9* surfaces[3] = {};
    ASSERT_EQ(compose.CreateNV12Surfaces(surfaces, 640, 480, 3), S_OK);
    for (IDirect3DSurface9* s : surfaces) {
        ASSERT_NE(s, nullptr);
        D3DSURFACE_DESC desc = {};
        s->GetDesc(&desc);
        EXPECT_EQ(static_cast<uint32_t>(desc.Format), kNV12);
        s->Release();
    }
    EXPECT_EQ(compose.CreateNV12Surfaces(surfaces, 640, 480, 0), E_FAIL);
    KvGfx_SetFault(KVGFX_FAULT_DXVA2_CREATE_SURFACE, E_OUTOFMEMORY, 0, 1);
    EXPECT_EQ(compose.CreateNV12Surfaces(surfaces, 640, 480, 1), E_FAIL);
}

// --- Hardware video processor ------------------------------------------------------------------

TEST_F(ComposeD3D9, ProcessorRefusesAnAllZeroDescription)
{
    ManagerWithDevice();
    CHWProcessor processor;
    DXVA2_VideoDesc zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(processor.Initialize(&zero, kNV12, 1280, 720), E_INVALIDARG);
    EXPECT_EQ(processor.IsProcessorReady(), 0u);
    EXPECT_EQ(processor.GetState(), 0u);
    EXPECT_EQ(Calls(1), 0);
}

TEST_F(ComposeD3D9, ProcessorWithoutDirect3D9Device)
{
    const DXVA2_VideoDesc desc = ComposeInputDesc(1280, 720);
    {
        GetD3D9Manager();  // never initialised
        CHWProcessor processor;
        EXPECT_EQ(processor.Initialize(&desc, kNV12, 1280, 720), E_UNEXPECTED);
        EXPECT_EQ(processor.IsProcessorReady(), 0u);
    }
    {
        CD3D9Manager* manager = ManagerWithDevice();
        CD3D9Manager::ReleaseDevice(manager);
        CHWProcessor processor;
        EXPECT_EQ(processor.Initialize(&desc, kNV12, 1280, 720), E_FAIL);
    }
}

TEST_F(ComposeD3D9, ComposeBeforeInitializeClearsItsOutputs)
{
    CHWProcessor processor;
    uint32_t protectedFlag = 5;
    uint32_t status = 5;
    EXPECT_EQ(processor.Compose(&protectedFlag, &status), E_UNEXPECTED);
    EXPECT_EQ(protectedFlag, 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(processor.Compose(nullptr, nullptr), E_UNEXPECTED);
    DXVA2_VideoDesc params;
    EXPECT_EQ(processor.GetParams(&params), E_UNEXPECTED);
    EXPECT_EQ(processor.GetOutputSurface(), nullptr);
}

// 1366 x 768 gives a 1376 x 768 NV12 output surface, and a compose pass fills it with the
// stand-in desktop of that surface.
TEST_F(ComposeD3D9, ProcessorComposesTheDesktopIntoItsSurface)
{
    CD3D9Manager* manager = ManagerWithDevice();
    const DXVA2_VideoDesc desc = ComposeInputDesc(1366, 768);
    CHWProcessor processor;
    ASSERT_EQ(processor.Initialize(&desc, kNV12, 1366, 768), S_OK);
    EXPECT_EQ(processor.IsProcessorReady(), 1u);
    EXPECT_EQ(processor.GetState(), 1u);
    EXPECT_EQ(processor.GetFormat(), kNV12);
    EXPECT_EQ(processor.GetDevice(), manager->GetDevice());
    EXPECT_EQ(processor.GetDeviceManager(), manager->GetDeviceManager());
    IDirect3DSurface9* surface = processor.GetOutputSurface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(SizeOf(surface).width, 1376u);
    EXPECT_EQ(SizeOf(surface).height, 768u);

    DXVA2_VideoDesc params;
    std::memset(&params, 0xCD, sizeof(params));
    ASSERT_EQ(processor.GetParams(&params), S_OK);
    DXVA2_VideoDesc zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&params, &zero, sizeof(zero)), 0);

    for (uint32_t n = 0; n < 3; ++n) {
        uint32_t protectedFlag = 9;
        uint32_t status = 9;
        ASSERT_EQ(processor.Compose(&protectedFlag, &status), S_OK);
        EXPECT_EQ(protectedFlag, 0u);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(processor.GetOutputSurface(), surface);
        EXPECT_EQ(FirstDifference(ReadNV12(surface), ExpectedDesktop(1376, 768, n)), -1) << "compose " << n;
    }
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 3);
}

// The service's protected byte (any non-zero value reads as 1) and status word are reported.
TEST_F(ComposeD3D9, ComposeReportsProtectedByteAndStatus)
{
    struct Case {
        int64_t protectedByte;
        int64_t status;
        uint32_t expectedFlag;
    };
    const Case cases[] = {{0x80, 7, 1}, {0x02, 0, 1}, {0x00, 3, 0}, {0xFF, 0xFFFFFFFF, 1}};
    ManagerWithDevice();
    const DXVA2_VideoDesc desc = ComposeInputDesc(640, 480);
    CHWProcessor processor;
    ASSERT_EQ(processor.Initialize(&desc, kNV12, 640, 480), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.protectedByte << "/" << c.status);
        KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, c.protectedByte, 0, 1);
        KvGfx_SetFault(KVGFX_FAULT_COMPOSE_STATUS, c.status, 0, 1);
        uint32_t protectedFlag = 0;
        uint32_t status = 0;
        ASSERT_EQ(processor.Compose(&protectedFlag, &status), S_OK);
        EXPECT_EQ(protectedFlag, c.expectedFlag);
        EXPECT_EQ(status, static_cast<uint32_t>(c.status));
    }
}

// A decoder in front of the driver's auxiliary decoder that lets Execute of one function code
// reach the driver (which writes its answers into the record) and then reports failure.
class FailAfterDriverDecoder final : public IDirectXVideoDecoder {
public:
    FailAfterDriverDecoder(IDirectXVideoDecoder* inner, UINT failingFunction)
        : m_inner(inner), m_failing(failingFunction)
    {
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        return m_inner->QueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) {
            m_inner->Release();
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetVideoDecoderService(IDirectXVideoDecoderService** service) override
    {
        return m_inner->GetVideoDecoderService(service);
    }
    HRESULT STDMETHODCALLTYPE GetCreationParameters(GUID* guid, DXVA2_VideoDesc* desc, DXVA2_ConfigPictureDecode* config,
                                                    IDirect3DSurface9*** targets, UINT* count) override
    {
        return m_inner->GetCreationParameters(guid, desc, config, targets, count);
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT type, void** buffer, UINT* size) override
    {
        return m_inner->GetBuffer(type, buffer, size);
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT type) override { return m_inner->ReleaseBuffer(type); }
    HRESULT STDMETHODCALLTYPE BeginFrame(IDirect3DSurface9* target, void* data) override
    {
        return m_inner->BeginFrame(target, data);
    }
    HRESULT STDMETHODCALLTYPE EndFrame(HANDLE* complete) override { return m_inner->EndFrame(complete); }
    HRESULT STDMETHODCALLTYPE Execute(const DXVA2_DecodeExecuteParams* params) override
    {
        const HRESULT hr = m_inner->Execute(params);
        if (params != nullptr && params->pExtensionData != nullptr && params->pExtensionData->Function == m_failing) {
            return E_FAIL;
        }
        return hr;
    }

private:
    IDirectXVideoDecoder* m_inner;
    UINT m_failing;
    std::atomic<ULONG> m_refs{1};
};

// Reaches the decoder field of an auxiliary device, to put the decoder above in front of it.
struct DecoderField : CVeloqAuxiliaryDevice {
    static IDirectXVideoDecoder*& Of(CVeloqAuxiliaryDevice& device) { return device.*(&DecoderField::m_pDecoder); }
};

TEST_F(ComposeD3D9, FailedExecuteReportsNothingEvenIfTheDriverWroteTheRecord)
{
    ManagerWithDevice();
    const DXVA2_VideoDesc desc = ComposeInputDesc(640, 480);
    CHWProcessor processor;
    ASSERT_EQ(processor.Initialize(&desc, kNV12, 640, 480), S_OK);
    IDirectXVideoDecoder*& decoder = DecoderField::Of(processor.ComposeDevice());
    decoder = new FailAfterDriverDecoder(decoder, kComposeExecute);

    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 0x80, 0, 1);
    KvGfx_SetFault(KVGFX_FAULT_COMPOSE_STATUS, 7, 0, 1);
    uint32_t protectedFlag = 3;
    uint32_t status = 3;
    EXPECT_EQ(processor.Compose(&protectedFlag, &status), E_FAIL);
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 1);  // the driver did compose and write
    EXPECT_EQ(protectedFlag, 0u);
    EXPECT_EQ(status, 0u);
}

// A fault inside the compose execute fails the pass; Begin and End failures do not decide it.
TEST_F(ComposeD3D9, ComposePassFailures)
{
    struct Case {
        const char* what;
        KvGfxFault fault;
        HRESULT expected;
    };
    const Case cases[] = {
        {"fault inside Execute", KVGFX_FAULT_EXECUTE_RAISES, E_FAIL},
        {"0x104 fails", KVGFX_FAULT_FUNCTION(0x104), E_FAIL},
        {"EndFrame fails", KVGFX_FAULT_END_FRAME, S_OK},
        // No frame begun: the driver has no target for 0x104.
        {"BeginFrame fails", KVGFX_FAULT_BEGIN_FRAME, E_FAIL},
    };
    ManagerWithDevice();
    const DXVA2_VideoDesc desc = ComposeInputDesc(640, 480);
    CHWProcessor processor;
    ASSERT_EQ(processor.Initialize(&desc, kNV12, 640, 480), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvGfx_SetFault(c.fault, 0, 0, 1);
        KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, 1);
        uint32_t protectedFlag = 0;
        EXPECT_EQ(processor.Compose(&protectedFlag, nullptr), c.expected);
        EXPECT_EQ(protectedFlag, c.expected == S_OK ? 1u : 0u);
        KvGfx_ClearFault(KVGFX_FAULT_PROTECTED_BYTE);
        // The processor goes on composing afterwards.
        EXPECT_EQ(processor.Compose(nullptr, nullptr), S_OK);
    }
}

} // namespace
