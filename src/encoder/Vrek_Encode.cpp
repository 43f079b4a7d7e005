#include "encoder/Vrek_Encode.h"

#include "core/Log.h"
#include "core/RegKey.h"
#include "core/TraceProvider.h"
#include "encoder/DeviceResetSessions.h"
#include "encoder/FrameAllocatorLink.h"
#include "encoder/VRKVideoSession.h"

#include <d3d11.h>
#include <d3d9.h>
#include <dxva2api.h>

#include <cstring>
#include <new>

namespace {

const wchar_t kEncoderKeyPath[] = L"SOFTWARE\\Veloq Corporation\\Veloq Kavu\\AVC_2.1";

// Version codes: major * 10 + minor.
constexpr uint32_t kVersion16 = 16;
constexpr uint32_t kVersion13 = 13;
constexpr uint32_t kVersion11 = 11;

constexpr uint32_t kCounterIncrement = 0x20001;
constexpr uint16_t kCounterKind = 4;
constexpr uint16_t kForcedKeyFrameType = VRK_FRAMETYPE_I | VRK_FRAMETYPE_REF | VRK_FRAMETYPE_IDR;  // 0xC1
constexpr uint32_t kHeaderBlockBytes = 200;
constexpr uint16_t kLevel31 = 31;

uint64_t ByteSwap64(uint64_t v)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r = (r << 8) | (v & 0xFF);
        v >>= 8;
    }
    return r;
}

uint16_t AlignUp16(uint32_t v)
{
    return static_cast<uint16_t>((v + 15u) & ~15u);
}

// Opens the encoder's override key for reading; a missing key leaves `key` without a handle.
void OpenEncoderKey(ptk::RegKey& key)
{
    key.Open(HKEY_CURRENT_USER, kEncoderKeyPath, false, KEY_READ);
}

// A 16-bit field read through a REG_DWORD that starts as the field's current value.
void ReadField16(ptk::RegKey& key, const wchar_t* name, uint16_t& field)
{
    DWORD value = field;
    if (key.QueryValue(name, &value) == ERROR_SUCCESS) {
        field = static_cast<uint16_t>(value);
    }
}

void ReadField32(ptk::RegKey& key, const wchar_t* name, uint32_t& field)
{
    DWORD value = field;
    if (key.QueryValue(name, &value) == ERROR_SUCCESS) {
        field = value;
    }
}

int64_t PerformanceCount()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

} // namespace

CVrek_Encode::CVrek_Encode()
    : m_pSession(nullptr), m_pEncoder(nullptr), m_pAllocatorLink(nullptr), m_qpcFrequency(0), m_bPlugfest(false), m_apiVersion(0),
      m_bitstream(), m_syncPoint(nullptr), m_vrkVideoParam(), m_extKavu(), m_extZern(), m_extCodecOptions(),
      m_extDriverParams(), m_extCodecOptions2(), m_extHeaders(), m_extSignalInfo(), m_extBufferList(),
      m_encryptedData(), m_bProtected(0), m_streamIV(), m_shutdownMode(0), m_bAdaptiveBitrate(0),
      m_lastCipherCounter(0), m_ownCounters(), m_counters(&m_ownCounters), m_nextUnitCounter(0), m_pSps(nullptr), m_pPps(nullptr), m_pGraphicsContext(nullptr),
      m_pGraphicsDevice(nullptr)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    m_qpcFrequency = frequency.QuadPart;
    DetectVersion();
}

CVrek_Encode::~CVrek_Encode()
{
    Shutdown(m_shutdownMode);
    LetGoOfLibraryObjects();
    m_allocDX11.Close();
    m_allocD3D9.Close();
}

// ---------------------------------------------------------------------------------------------
// Parameters and extension buffers
// ---------------------------------------------------------------------------------------------

void CVrek_Encode::AppendExtBuffer(vrkVideoParam* param, vrkExtBuffer* buffer)
{
    const uint16_t n = param->NumExtBuffers;
    if (n >= kExtBufferSlots) {
        KV_LOG(3, "Extension buffer list full (%ld), buffer %08lx not added", long(n),
               static_cast<unsigned long>(buffer->BufferId));
        return;
    }
    param->NumExtBuffers = static_cast<uint16_t>(n + 1);
    m_extBufferList[n] = buffer;
}

void CVrek_Encode::SetDefaultParams(uint32_t protect, uint16_t rateControl, const uint8_t* iv)
{
    vrkVideoParam& p = m_vrkVideoParam;
    vrkCodecInfo& c = p.vrk;
    vrkFrameInfo& f = c.FrameInfo;

    std::memset(&p, 0, sizeof(p));
    if (iv != nullptr) {
        std::memcpy(m_streamIV, iv, sizeof(m_streamIV));
    } else {
        std::memset(m_streamIV, 0, sizeof(m_streamIV));
    }
    p.PipelineDepth = 0;
    m_bAdaptiveBitrate = 0;
    p.ProtectionMode = VRK_PROTECTION_NONE;
    p.ExtBuffers = nullptr;
    p.NumExtBuffers = 0;
    p.MemoryPattern = 1;
    m_bProtected = 0;

    c.CodecFourCC = VRK_CODEC_AVC;
    c.CodecProfile = VRK_PROFILE_AVC_HIGH;
    c.CodecLevel = 40;
    c.NumThread = 1;
    c.TargetUsage = 7;
    c.GopPicSize = 15;
    c.GopRefDist = 1;
    c.GopOptFlag = 3;
    c.IdrInterval = 0;
    c.RateControlMethod = rateControl;
    c.NumSlice = 1;
    c.NumRefFrame = 0;
    c.EncodedOrder = 0;
    c.BufferSizeInKB = 1500;

    f.FourCC = VRK_FOURCC_NV12;
    f.Width = f.Height = f.CropX = f.CropY = f.CropW = f.CropH = 0;
    f.FrameRateExtN = 30;
    f.FrameRateExtD = 1;
    f.AspectW = f.AspectH = 0;
    f.PictureStructure = 1;
    f.ChromaSampling = 1;

    if (protect != 0) {
        std::memset(&m_extZern, 0, sizeof(m_extZern));
        m_extZern.Header.BufferId = VRK_EXTBUFF_ZERN_PARAMS;
        m_extZern.Header.BufferSz = sizeof(m_extZern);
        std::memcpy(&m_extZern.CipherCounter.IV, m_streamIV, sizeof(m_streamIV));
        m_extZern.CounterIncrement = kCounterIncrement;
        // A new stream starts past every counter block the process used under its vector.
        if (!m_counters->BeginStream(m_streamIV)) {
            KV_LOG(3, "CVrek_Encode::SetDefaultParams - ERROR: the cipher counter table holds %lu vectors, a stream "
                      "under a new one is refused",
                   static_cast<unsigned long>(KVCipherCounterSource::kMaxVectors));
        }
        m_nextUnitCounter = m_counters->NextStart();
        m_extZern.CipherCounter.Count = ByteSwap64(m_nextUnitCounter);
        m_extZern.CipherMode = VRK_CIPHER_AES128_CTR;
        m_extZern.CounterKind = kCounterKind;
        AppendExtBuffer(&p, &m_extZern.Header);
        p.ProtectionMode = VRK_PROTECTION_ZERN;
        m_bProtected = 1;
    }

    p.ExtBuffers = m_extBufferList;
    KV_LOG(6, "Adding VREK Kavu encoding extension buffer");
    std::memset(&m_extKavu, 0, sizeof(m_extKavu));
    m_extKavu.Header.BufferId = VRK_EXTBUFF_KAVU;
    m_extKavu.Header.BufferSz = sizeof(m_extKavu);
    AppendExtBuffer(&p, &m_extKavu.Header);

    ptk::RegKey key;
    OpenEncoderKey(key);
    DWORD lowLatency = 1;
    key.QueryValue(L"VideoLowLatencyEnable", &lowLatency);

    if (m_apiVersion >= kVersion13 && lowLatency != 0) {
        KV_LOG(6, "Using Low latency encoder options (VREK 2012 and above)");
        std::memset(&m_extCodecOptions, 0, sizeof(m_extCodecOptions));
        p.PipelineDepth = 1;
        c.GopRefDist = 1;
        c.NumRefFrame = 1;
        m_extCodecOptions.Header.BufferId = VRK_EXTBUFF_CODING_OPTION;
        m_extCodecOptions.Header.BufferSz = sizeof(m_extCodecOptions);
        m_extCodecOptions.MaxDecFrameBuffering = 1;
        AppendExtBuffer(&p, &m_extCodecOptions.Header);
    } else {
        KV_LOG(6, "Using standard latency options");
    }

    ReadField16(key, L"vrk.RateControlMethod", c.RateControlMethod);
    if (c.RateControlMethod == VRK_RATECONTROL_CQP) {
        c.QPI = 30;
        c.QPP = 30;
        c.QPB = 30;
    } else {
        c.InitialDelayInKB = 0;
        c.TargetKbps = 9000;
        c.MaxKbps = 12000;
    }

    DWORD plugfest = 0;
    key.QueryValue(L"Plugfest", &plugfest);
    m_bPlugfest = plugfest != 0;
    key.Close();
}

void CVrek_Encode::GetVideoParams(vrkVideoParam* out) const
{
    if (out != nullptr) {
        std::memcpy(out, &m_vrkVideoParam, sizeof(*out));
    }
}

void CVrek_Encode::ReadRegistryParams()
{
    vrkCodecInfo& c = m_vrkVideoParam.vrk;
    vrkFrameInfo& f = c.FrameInfo;

    ptk::RegKey key;
    OpenEncoderKey(key);
    ReadField16(key, L"vrk.CodecProfile", c.CodecProfile);
    ReadField16(key, L"vrk.CodecLevel", c.CodecLevel);
    ReadField16(key, L"vrk.RateControlMethod", c.RateControlMethod);
    ReadField16(key, L"vrk.NumThread", c.NumThread);
    ReadField16(key, L"vrk.TargetUsage", c.TargetUsage);
    ReadField16(key, L"vrk.GopPicSize", c.GopPicSize);
    ReadField16(key, L"vrk.GopRefDist", c.GopRefDist);
    ReadField16(key, L"vrk.GopOptFlag", c.GopOptFlag);
    ReadField16(key, L"vrk.IdrInterval", c.IdrInterval);
    ReadField16(key, L"vrk.NumSlice", c.NumSlice);
    ReadField16(key, L"vrk.NumRefFrame", c.NumRefFrame);
    ReadField16(key, L"vrk.EncodedOrder", c.EncodedOrder);
    ReadField16(key, L"vrk.BufferSizeInKB", c.BufferSizeInKB);
    ReadField32(key, L"vrk.FrameRateExtN", f.FrameRateExtN);
    ReadField32(key, L"vrk.FrameRateExtD", f.FrameRateExtD);

    KV_LOGW(6, L"m_vrkVideoParam.vrk.FrameInfo.FourCC = %08lx", static_cast<unsigned long>(f.FourCC));
    KV_LOGW(6, L"m_vrkVideoParam.vrk.FrameInfo.Width = %ld", long(f.Width));
    KV_LOGW(6, L"m_vrkVideoParam.vrk.FrameInfo.Height = %ld", long(f.Height));
    KV_LOGW(6, L"m_vrkVideoParam.vrk.FrameInfo.CropX = %ld", long(f.CropX));
    KV_LOGW(6, L"m_vrkVideoParam.vrk.FrameInfo.CropY = %ld", long(f.CropY));
    KV_LOGW(6, L"m_vrkVideoParam.vrk.FrameInfo.CropW = %ld", long(f.CropW));
    KV_LOGW(6, L"m_vrkVideoParam.vrk.FrameInfo.CropH = %ld", long(f.CropH));

    KV_LOG(6, "vrk.CodecProfile = %d", int(c.CodecProfile));
    KV_LOG(6, "vrk.CodecLevel = %d", int(c.CodecLevel));

    const int method = c.RateControlMethod;
    switch (method) {
    case VRK_RATECONTROL_CBR:
        KV_LOG(6, "vrk.RateControlMethod = %d (CBR)", method);
        break;
    case VRK_RATECONTROL_VBR:
        KV_LOG(6, "vrk.RateControlMethod = %d (VBR)", method);
        break;
    case VRK_RATECONTROL_CQP:
        KV_LOG(6, "vrk.RateControlMethod = %d (CQP)", method);
        break;
    case VRK_RATECONTROL_AVBR:
        KV_LOG(6, "vrk.RateControlMethod = %d (AVBR)", method);
        break;
    case VRK_RATECONTROL_KAVU:
        KV_LOG(6, "vrk.RateControlMethod = %d (KAVU)", method);
        break;
    default:
        KV_LOG(3, "vrk.RateControlMethod = %d (UNKNOWN) [ERROR! PLEASE CHECK!]", method);
        break;
    }

    KV_LOG(6, "vrk.NumThread = %d", int(c.NumThread));
    KV_LOG(6, "vrk.TargetUsage = %d", int(c.TargetUsage));
    KV_LOG(6, "vrk.GopPicSize = %d", int(c.GopPicSize));
    KV_LOG(6, "vrk.GopRefDist = %d", int(c.GopRefDist));
    KV_LOG(6, "vrk.GopOptFlag = %d", int(c.GopOptFlag));
    KV_LOG(6, "vrk.IdrInterval = %d", int(c.IdrInterval));
    KV_LOG(6, "vrk.NumSlice = %d", int(c.NumSlice));
    KV_LOG(6, "vrk.NumRefFrame = %d", int(c.NumRefFrame));
    KV_LOG(6, "vrk.EncodedOrder = %d", int(c.EncodedOrder));
    KV_LOG(6, "vrk.BufferSizeInKB = %d", int(c.BufferSizeInKB));
    KV_LOG(6, "vrk.FrameRateExtN = %d", int(f.FrameRateExtN));
    KV_LOG(6, "vrk.FrameRateExtD = %d", int(f.FrameRateExtD));

    if (method == VRK_RATECONTROL_CQP) {
        ReadField16(key, L"vrk.QPI", c.QPI);
        ReadField16(key, L"vrk.QPP", c.QPP);
        ReadField16(key, L"vrk.QPB", c.QPB);
        KV_LOG(6, "vrk.QPI = %d", int(c.QPI));
        KV_LOG(6, "vrk.QPP = %d", int(c.QPP));
        KV_LOG(6, "vrk.QPB = %d", int(c.QPB));
    } else {
        ReadField16(key, L"vrk.InitialDelayInKB", c.InitialDelayInKB);
        ReadField16(key, L"vrk.TargetKbps", c.TargetKbps);
        ReadField16(key, L"vrk.MaxKbps", c.MaxKbps);
        KV_LOG(6, "vrk.InitialDelayInKB = %d", int(c.InitialDelayInKB));
        KV_LOG(6, "vrk.TargetKbps = %d", int(c.TargetKbps));
        KV_LOG(6, "vrk.MaxKbps = %d", int(c.MaxKbps));
    }
    key.Close();
}

void CVrek_Encode::SetMaxFrameSize(vrkVideoParam* param, uint32_t maxFrameSize)
{
    if (param == nullptr) {
        return;
    }
    if (m_apiVersion < kVersion16) {
        std::memset(&m_extDriverParams, 0, sizeof(m_extDriverParams));
        m_extDriverParams.Header.BufferId = VRK_EXTBUFF_DRIVER_PARAMS;
        m_extDriverParams.Header.BufferSz = sizeof(m_extDriverParams);
        m_extDriverParams.MaxFrameSize = maxFrameSize;
        AppendExtBuffer(param, &m_extDriverParams.Header);
    } else {
        std::memset(&m_extCodecOptions2, 0, sizeof(m_extCodecOptions2));
        m_extCodecOptions2.Header.BufferId = VRK_EXTBUFF_CODING_OPTION2;
        m_extCodecOptions2.Header.BufferSz = sizeof(m_extCodecOptions2);
        m_extCodecOptions2.IntraRefreshType = 0;
        m_extCodecOptions2.MaxFrameSize = maxFrameSize;
        AppendExtBuffer(param, &m_extCodecOptions2.Header);
    }
}

void CVrek_Encode::AddVideoSignalInfo(vrkVideoParam* param)
{
    if (param == nullptr) {
        return;
    }
    std::memset(&m_extSignalInfo, 0, sizeof(m_extSignalInfo));
    m_extSignalInfo.Header.BufferId = VRK_EXTBUFF_SIGNAL_INFO;
    m_extSignalInfo.Header.BufferSz = sizeof(m_extSignalInfo);
    m_extSignalInfo.VideoFormat = 0;
    m_extSignalInfo.VideoFullRange = 0;
    m_extSignalInfo.ColourDescriptionPresent = 1;
    m_extSignalInfo.ColourPrimaries = 1;
    m_extSignalInfo.TransferCharacteristics = 1;
    m_extSignalInfo.MatrixCoefficients = 1;
    AppendExtBuffer(param, &m_extSignalInfo.Header);
}

void CVrek_Encode::SetIntraRefresh(vrkVideoParam* param, uint32_t cycle, uint32_t qpDelta, uint32_t maxFrameSize)
{
    if (param == nullptr) {
        return;
    }
    std::memset(&m_extCodecOptions2, 0, sizeof(m_extCodecOptions2));
    m_extCodecOptions2.Header.BufferId = VRK_EXTBUFF_CODING_OPTION2;
    m_extCodecOptions2.Header.BufferSz = sizeof(m_extCodecOptions2);
    m_extCodecOptions2.IntraRefreshType = 1;
    m_extCodecOptions2.IntraRefreshCycle = static_cast<uint16_t>(cycle);
    m_extCodecOptions2.IntraRefreshQPDelta = static_cast<int16_t>(static_cast<uint16_t>(qpDelta));
    m_extCodecOptions2.MaxFrameSize = maxFrameSize;
    AppendExtBuffer(param, &m_extCodecOptions2.Header);
}

HRESULT CVrek_Encode::SetConstrainedBaseline(int16_t profile)
{
    if (profile != static_cast<int16_t>(VRK_PROFILE_AVC_BASELINE)) {
        return E_FAIL;
    }
    if (m_pEncoder == nullptr || m_vrkVideoParam.NumExtBuffers >= kExtBufferSlots) {
        return E_FAIL;
    }
    uint8_t* sps = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kHeaderBlockBytes));
    uint8_t* pps = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kHeaderBlockBytes));
    auto freeBlocks = [&]() {
        if (sps != nullptr) {
            HeapFree(GetProcessHeap(), 0, sps);
        }
        if (pps != nullptr) {
            HeapFree(GetProcessHeap(), 0, pps);
        }
    };
    if (sps == nullptr || pps == nullptr) {
        freeBlocks();
        return E_FAIL;
    }
    // Keep the previous header buffer so that a failure leaves everything as it was.
    const vrkExtHeaderBuffers previousHeaders = m_extHeaders;

    std::memset(&m_extHeaders, 0, sizeof(m_extHeaders));
    m_extHeaders.Header.BufferId = VRK_EXTBUFF_HEADER_BUFFERS;
    m_extHeaders.Header.BufferSz = sizeof(m_extHeaders);
    m_extHeaders.SPSBuffer = sps;
    m_extHeaders.PPSBuffer = pps;
    m_extHeaders.SPSBufSize = kHeaderBlockBytes;
    m_extHeaders.PPSBufSize = kHeaderBlockBytes;

    m_extCodecOptions.Header.BufferId = VRK_EXTBUFF_CODING_OPTION;
    m_extCodecOptions.Header.BufferSz = sizeof(m_extCodecOptions);

    vrkExtBuffer* scratchList[2] = {&m_extHeaders.Header, &m_extCodecOptions.Header};
    vrkVideoParam scratch = {};
    scratch.ExtBuffers = scratchList;
    scratch.NumExtBuffers = 2;
    if (m_pEncoder->GetVideoParam(&scratch) < 0) {
        m_extHeaders = previousHeaders;
        freeBlocks();
        return E_FAIL;
    }

    sps[6] = static_cast<uint8_t>(sps[6] | 0x40);

    const uint16_t n = m_vrkVideoParam.NumExtBuffers;
    m_extBufferList[n] = &m_extHeaders.Header;
    m_vrkVideoParam.NumExtBuffers = static_cast<uint16_t>(n + 1);
    m_extCodecOptions.CAVLC = VRK_CODINGOPTION_ON;

    if (m_pEncoder->Reset(&m_vrkVideoParam) < 0) {
        m_vrkVideoParam.NumExtBuffers = n;
        m_extHeaders = previousHeaders;
        freeBlocks();
        return E_FAIL;
    }

    FreeHeaderBlocks();
    m_pSps = sps;
    m_pPps = pps;
    return S_OK;
}

int CVrek_Encode::GetVersion(uint32_t* out) const
{
    if (out != nullptr) {
        *out = m_apiVersion;
    }
    return 0;
}

uint64_t CVrek_Encode::GetNextCipherCounter() const
{
    return m_counters->NextStartUnder(m_streamIV);
}

uint64_t CVrek_Encode::GetNextCipherCounter(const uint8_t* iv) const
{
    return m_counters->NextStartUnder(iv);
}

void CVrek_Encode::SetCipherCounter(uint64_t value)
{
    m_counters->Request(value);
}

// ---------------------------------------------------------------------------------------------
// Session and frames
// ---------------------------------------------------------------------------------------------

HRESULT CVrek_Encode::DetectVersion()
{
    if (FAILED(StartVREKSession(9))) {
        return E_FAIL;
    }
    Shutdown(0);
    return S_OK;
}

HRESULT CVrek_Encode::StartVREKSession(uint32_t /*d3dVersion*/)
{
    m_apiVersion = 0;
    LetGoOfLibraryObjects();
    m_pSession = new (std::nothrow) VRKVideoSession();
    if (m_pSession == nullptr) {
        return E_FAIL;
    }

    struct Attempt {
        uint16_t minor;
        uint32_t code;
    };
    const Attempt attempts[] = {{6, kVersion16}, {3, kVersion13}, {1, kVersion11}};
    for (const Attempt& a : attempts) {
        VRKVersion version = VRKMakeVersion(1, a.minor);
        const VRKStatus status = m_pSession->Init(kImplementationRequest, &version);
        if (status == VRK_ERR_NONE) {
            switch (a.code) {
            case kVersion16:
                KV_LOG(6, "Vrek SDK Initialized - Version 1.6 (VREK 2013)");
                break;
            case kVersion13:
                KV_LOG(6, "Vrek SDK Initialized - Version 1.3 (VREK 2012)");
                break;
            default:
                KV_LOG(6, "Vrek SDK Initialized - Version 1.1");
                break;
            }
            m_apiVersion = a.code;
            return S_OK;
        }
        // A warning may still have opened a session: it is not used, so give it back before the
        // next version is tried.
        if (static_cast<VRKSession*>(*m_pSession) != nullptr) {
            m_pSession->Close();
        }
        switch (a.code) {
        case kVersion16:
            KV_LOG(4, "Vrek SDK 1.6 initialization failed %ld", long(status));
            break;
        case kVersion13:
            KV_LOG(4, "Vrek SDK 1.3 initialization failed %ld", long(status));
            break;
        default:
            KV_LOG(3, "Vrek SDK 1.1 initialization failed %ld", long(status));
            break;
        }
    }
    return E_FAIL;
}

HRESULT CVrek_Encode::StartEncoder(vrkVideoParam* /*param*/, void* graphicsContext, void* graphicsDevice,
                                   uint32_t d3dVersion, ID3D11Texture2D* const* textures,
                                   ID3D11Texture2D* const* stagingTextures, uint32_t textureCount,
                                   ID3D11Buffer* const* p8Surfaces, uint32_t p8Count)
{
    if (FAILED(StartVREKSession(d3dVersion))) {
        KV_LOG(3, "StartVREKSession failed");
        return E_FAIL;
    }

    vrkFrameAllocator* record;
    if (d3dVersion == 11) {
        m_allocDX11.Init(static_cast<ID3D11DeviceContext*>(graphicsContext), static_cast<ID3D11Device*>(graphicsDevice));
        m_allocDX11.SetSurfaces(textures, stagingTextures, textureCount, p8Surfaces, p8Count);
        record = m_allocDX11.Record();
    } else {
        m_allocD3D9.Init(static_cast<IDirect3DDeviceManager9*>(graphicsContext),
                         static_cast<IDirect3DDevice9*>(graphicsDevice));
        record = m_allocD3D9.Record();
    }
    // The session holds a link to the allocator, never the allocator's own record: a session left
    // open after a device reset may outlive this object.
    m_pAllocatorLink = new (std::nothrow) KVFrameAllocatorLink(record);
    if (m_pAllocatorLink == nullptr || m_pSession->SetFrameAllocator(m_pAllocatorLink->Record()) != VRK_ERR_NONE) {
        KV_LOG(3, "VREK SetFrameAllocator failed");
        return E_FAIL;
    }

    m_pGraphicsContext = graphicsContext;
    m_pGraphicsDevice = graphicsDevice;

    VRKStatus status;
    if (d3dVersion == 11) {
        KV_LOG(7, "DX11 D3dcontext: %p, d3ddevice: %p", graphicsContext, graphicsDevice);
        status = m_pSession->SetHandle(VRK_HANDLE_D3D11_DEVICE, graphicsDevice);
    } else {
        status = m_pSession->SetHandle(VRK_HANDLE_D3D9_DEVICE_MANAGER, graphicsContext);
    }
    if (status != VRK_ERR_NONE) {
        KV_LOG(3, "VREK SetHandle Failed: 0x%08lx", static_cast<unsigned long>(status));
        return E_FAIL;
    }

    m_pEncoder = new (std::nothrow) VRKVideoENCODE(*m_pSession);
    if (m_pEncoder == nullptr) {
        KV_LOG(3, "VREK Create Encoder failed");
        return E_FAIL;
    }

    ReadRegistryParams();

    vrkFrameAllocRequest request = {};
    status = m_pEncoder->QueryIOSurf(&m_vrkVideoParam, &request);
    if (status >= 0) {
        KV_LOG(6, "VREK QueryIOSurf - min:%ld, suggested:%ld", long(request.NumFrameMin),
               long(request.NumFrameSuggested));
    } else {
        KV_LOG(3, "VREK QueryIOSurf - failed: %08lx", static_cast<unsigned long>(status));
    }

    status = m_pEncoder->Init(&m_vrkVideoParam);
    if (status < 0) {
        KV_LOG(3, "VREK Init encoder failed: %08lx", static_cast<unsigned long>(status));
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CVrek_Encode::InitBuffers(const vrkVideoParam* param, uint32_t width, uint32_t height, uint32_t bufferBytes,
                                  uint32_t adaptiveBitrate)
{
    if (param == nullptr) {
        return E_FAIL;
    }
    std::memcpy(&m_vrkVideoParam, param, sizeof(m_vrkVideoParam));

    // Blocks of an earlier set-up that was not shut down are given back before new ones are taken.
    if (m_encryptedData.Data != nullptr) {
        HeapFree(GetProcessHeap(), 0, m_encryptedData.Data);
    }
    if (m_bitstream.Data != nullptr) {
        HeapFree(GetProcessHeap(), 0, m_bitstream.Data);
    }

    std::memset(&m_encryptedData, 0, sizeof(m_encryptedData));
    if (m_bProtected != 0) {
        uint8_t* block = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, bufferBytes));
        if (block == nullptr) {
            std::memset(&m_bitstream, 0, sizeof(m_bitstream));
            return E_FAIL;
        }
        m_encryptedData.Data = block;
        m_encryptedData.MaxLength = bufferBytes;
    }

    std::memset(&m_bitstream, 0, sizeof(m_bitstream));
    uint8_t* block = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, bufferBytes));
    if (block == nullptr) {
        return E_FAIL;
    }
    m_bitstream.Data = block;
    m_bitstream.MaxLength = bufferBytes;
    if (m_bProtected != 0) {
        m_bitstream.EncryptedData = &m_encryptedData;
    }

    vrkFrameInfo& f = m_vrkVideoParam.vrk.FrameInfo;
    f.Width = AlignUp16(width);
    f.CropW = static_cast<uint16_t>(width);
    f.Height = AlignUp16(height);
    f.CropH = static_cast<uint16_t>(height);

    m_bAdaptiveBitrate = adaptiveBitrate;
    return S_OK;
}

uint32_t CVrek_Encode::CountsTo100us(int64_t counts, int64_t frequency)
{
    if (frequency <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(counts * 10000 / frequency);
}

double CVrek_Encode::CountsToSeconds(int64_t counts, int64_t frequency)
{
    if (frequency <= 0) {
        return 0.0;
    }
    return static_cast<double>(counts) / static_cast<double>(frequency);
}

void CVrek_Encode::PatchSpsForPlugfest(uint8_t* data, uint32_t length, uint16_t profile, uint16_t level)
{
    static const uint8_t kSpsStart[6] = {0x00, 0x00, 0x00, 0x01, 0x27, 0x42};
    if (data == nullptr) {
        return;
    }
    // Both patches write the bytes at position + 6 and + 7, so a match must leave them inside
    // the access unit.
    if (profile == VRK_PROFILE_AVC_BASELINE) {
        for (uint32_t pos = 0; pos <= 19 && pos + 8 <= length; ++pos) {
            if (std::memcmp(data + pos, kSpsStart, sizeof(kSpsStart)) == 0) {
                data[pos + 6] = 0x80;
                break;
            }
        }
    }
    if (level == kLevel31 && length > 10) {
        for (uint32_t pos = 0; pos <= length - 11; ++pos) {
            if (std::memcmp(data + pos, kSpsStart, sizeof(kSpsStart)) == 0) {
                data[pos + 6] = 0x40;
                data[pos + 7] = static_cast<uint8_t>(kLevel31);
                break;
            }
        }
    }
}

namespace {

// Grows one heap block (contents kept) to `bytes`; false, with the block and its size as they
// were, when that cannot be had.
bool GrowBlock(uint8_t** data, uint32_t* maxLength, SIZE_T bytes)
{
    void* grown = *data != nullptr ? HeapReAlloc(GetProcessHeap(), 0, *data, bytes) : HeapAlloc(GetProcessHeap(), 0, bytes);
    if (grown == nullptr) {
        return false;
    }
    *data = static_cast<uint8_t*>(grown);
    *maxLength = static_cast<uint32_t>(bytes);
    return true;
}

}  // namespace

bool CVrek_Encode::GrowBitstreamBlocks()
{
    vrkVideoParam current = {};
    m_pEncoder->GetVideoParam(&current);
    const uint16_t neededKB = current.vrk.BufferSizeInKB;
    const SIZE_T bytes = SIZE_T(neededKB) * 1024;
    // The blocks' own sizes decide: the parameter record's size may have been raised by a
    // registry override after the blocks were taken.
    const bool encrypted = m_bitstream.EncryptedData != nullptr;
    const bool plainSmall = bytes > m_bitstream.MaxLength;
    const bool encryptedSmall = encrypted && bytes > m_encryptedData.MaxLength;
    if (!plainSmall && !encryptedSmall) {
        return false;
    }
    KV_LOG(4, "Resizing buffer to %ld\r\n", long(neededKB));
    if (plainSmall && !GrowBlock(&m_bitstream.Data, &m_bitstream.MaxLength, bytes)) {
        return false;
    }
    // An encrypted unit is written to the encrypted block, so that one must grow too.
    if (encryptedSmall && !GrowBlock(&m_encryptedData.Data, &m_encryptedData.MaxLength, bytes)) {
        return false;
    }
    if (neededKB > m_vrkVideoParam.vrk.BufferSizeInKB) {
        m_vrkVideoParam.vrk.BufferSizeInKB = neededKB;
    }
    return true;
}

HRESULT CVrek_Encode::EncodeFrame(vrkMemId memId, uint8_t* out, uint32_t* outLength, int32_t forceKey,
                                  uint32_t* encodeTime, uint32_t* copyTime, uint64_t* cipherCounter, uint32_t* isKey,
                                  uint32_t frameNumber)
{
    const int64_t start = PerformanceCount();
    if (m_pEncoder == nullptr || m_pSession == nullptr || out == nullptr || outLength == nullptr) {
        KV_LOG(3, "CVrek_Encode::EncodeFrame - ERROR: encoder not started");
        return E_ABORT;
    }
    if (m_bProtected != 0 && !m_counters->HasStreamRecord()) {
        // No record of the blocks used under the stream's vector: no unit of it may be encrypted.
        KV_LOG(3, "CVrek_Encode::EncodeFrame - ERROR: no cipher counter record for the stream's vector");
        return E_ABORT;
    }

    vrkFrameSurface surface = {};
    surface.Info = m_vrkVideoParam.vrk.FrameInfo;
    surface.Data.MemId = memId;

    vrkEncodeCtrl control = {};
    vrkEncodeCtrl* controlPtr = nullptr;
    if (forceKey != 0 && m_apiVersion >= kVersion13) {
        control.Header.BufferSz = sizeof(control);
        control.FrameType = kForcedKeyFrameType;
        controlPtr = &control;
        KV_LOG(6, "Forcing Key Frame at frame %ld", long(frameNumber));
    }

    // An encrypted unit goes out only with counter blocks that no unit of the stream used before
    // (under one key and vector, the other encoder's units included). An encoder whose session
    // would go on at used blocks is restarted at the next unused counter first; a unit the library
    // still encrypted at used blocks never goes out, and the frame is encoded once more after a
    // restart.
    bool restart = m_bProtected != 0 && !m_counters->IsUnused(m_nextUnitCounter);
    for (int attempt = 0;; ++attempt) {
        if (restart && !RestartAtUnusedCounter()) {
            return E_ABORT;
        }
        const HRESULT encoded = EncodeAndSync(controlPtr, &surface);
        if (encoded != S_OK || m_bitstream.EncryptedData == nullptr) {
            if (encoded != S_OK) {
                return encoded;
            }
            break;
        }
        const uint64_t counter = ByteSwap64(m_encryptedData.CipherCounter.Count);
        const uint64_t window = CounterWindow(m_encryptedData.DataLength);
        if (m_counters->Reserve(counter, window)) {
            m_nextUnitCounter = counter + window;
            break;
        }
        KV_LOG(3, "CVrek_Encode::EncodeFrame - ERROR: access unit encrypted at used cipher counter %I64d",
               static_cast<long long>(counter));
        m_encryptedData.DataLength = 0;
        if (attempt != 0) {
            return E_ABORT;
        }
        restart = true;
    }

    if (TraceEnableBitSet(kTraceBitEncode)) {
        TraceEventWrite_U32(g_TraceRegHandle, TraceDescriptor(kTraceEvtReadoutBegin), frameNumber);
    }
    const int64_t synced = PerformanceCount();
    int64_t copied;

    if (m_bitstream.EncryptedData != nullptr) {
        const uint32_t length = m_encryptedData.DataLength;
        if (length > m_encryptedData.MaxLength || (m_outputCapacity != 0 && length > m_outputCapacity)) {
            KV_LOG(3, "CVrek_Encode::EncodeFrame - ERROR: access unit of %lu bytes exceeds its buffer",
                   static_cast<unsigned long>(length));
            m_encryptedData.DataLength = 0;
            // Past the library's own block nothing of it can be trusted; a unit that only exceeds
            // the caller's room is dropped.
            return length > m_encryptedData.MaxLength ? E_ABORT : kVrekUnitTooLarge;
        }
        if (cipherCounter != nullptr) {
            *cipherCounter = m_encryptedData.CipherCounter.Count;
        }
        m_lastCipherCounter = ByteSwap64(m_encryptedData.CipherCounter.Count);
        std::memcpy(out, m_encryptedData.Data, length);
        *outLength = length;
        copied = PerformanceCount();
        m_encryptedData.DataLength = 0;
    } else {
        const uint32_t length = m_bitstream.DataLength;
        if (length > m_bitstream.MaxLength || (m_outputCapacity != 0 && length > m_outputCapacity)) {
            KV_LOG(3, "CVrek_Encode::EncodeFrame - ERROR: access unit of %lu bytes exceeds its buffer",
                   static_cast<unsigned long>(length));
            m_bitstream.DataLength = 0;
            // Past the library's own block nothing of it can be trusted; a unit that only exceeds
            // the caller's room is dropped.
            return length > m_bitstream.MaxLength ? E_ABORT : kVrekUnitTooLarge;
        }
        std::memcpy(out, m_bitstream.Data, length);
        *outLength = length;
        copied = PerformanceCount();
        m_bitstream.DataLength = 0;
        if (m_bPlugfest) {
            PatchSpsForPlugfest(out, length, m_vrkVideoParam.vrk.CodecProfile, m_vrkVideoParam.vrk.CodecLevel);
        }
    }

    if (encodeTime != nullptr) {
        *encodeTime = CountsTo100us(synced - start, m_qpcFrequency);
    }
    const double copySeconds = CountsToSeconds(copied - synced, m_qpcFrequency);
    if (copyTime != nullptr) {
        *copyTime = static_cast<uint32_t>(copySeconds * 1000000.0);
    }
    if (TraceEnableBitSet(kTraceBitEncode)) {
        TraceEventWrite_U32_F64(g_TraceRegHandle, TraceDescriptor(kTraceEvtReadoutEnd), frameNumber, copySeconds);
    }
    if (isKey != nullptr) {
        *isKey = m_bitstream.FrameType & VRK_FRAMETYPE_I;
    }
    return S_OK;
}

HRESULT CVrek_Encode::EncodeAndSync(vrkEncodeCtrl* control, vrkFrameSurface* surface)
{
    // A block the library finds too small is grown to the size it asks for and the same surface
    // is encoded again, so that the stream goes on; every round must grow a block, and a few
    // rounds are enough for any library answer.
    VRKStatus status = m_pEncoder->EncodeFrameAsync(control, surface, &m_bitstream, &m_syncPoint);
    for (int round = 0; status == VRK_ERR_NOT_ENOUGH_BUFFER && round < kMaxBufferGrowths; ++round) {
        KV_LOG(4, "RK_ERR_NOT_ENOUGH_BUFFER error after encode, %ld\r\n", long(status));
        if (!GrowBitstreamBlocks()) {
            break;
        }
        status = m_pEncoder->EncodeFrameAsync(control, surface, &m_bitstream, &m_syncPoint);
    }
    if (status == VRK_ERR_MORE_DATA) {
        return VRK_ERR_MORE_DATA;
    }
    if (status != VRK_ERR_NONE) {
        KV_LOG(3, "CVrek_Encode::EncodeFrame - ERROR: encode failed, EncodeFrameAsync returned %ld", long(status));
        return E_ABORT;
    }

    status = m_pSession->SyncOperation(m_syncPoint, kSyncWaitMs);
    if (status != VRK_ERR_NONE) {
        KV_LOG(3, "CVrek_Encode::EncodeFrame - ERROR: encode failed, SyncOperation returned %ld", long(status));
        return E_ABORT;
    }
    return S_OK;
}

uint64_t CVrek_Encode::CounterWindow(uint32_t length) const
{
    const uint64_t blocks = (static_cast<uint64_t>(length) + 15) / 16;
    const uint64_t increment = m_extZern.CounterIncrement;
    if (increment == 0) {
        return blocks != 0 ? blocks : 1;
    }
    const uint64_t steps = blocks > increment ? (blocks + increment - 1) / increment : 1;
    return steps * increment;
}

bool CVrek_Encode::RestartAtUnusedCounter()
{
    const uint64_t previous = m_nextUnitCounter;
    const uint64_t next = m_counters->NextStart();
    m_pEncoder->Close();
    m_extZern.CipherCounter.Count = ByteSwap64(next);
    KV_LOG(6, "Encoder cipher counter restart: Prev CipherCounter:%I64d New CipherCounter:%I64d",
           static_cast<long long>(previous), static_cast<long long>(next));
    if (m_pEncoder->Init(&m_vrkVideoParam) < 0) {
        KV_LOG(3, "CVrek_Encode::EncodeFrame - Encoder cipher counter restart: Encoder re-init failed");
        return false;
    }
    m_nextUnitCounter = next;
    return true;
}

void CVrek_Encode::FreeHeaderBlocks()
{
    if (m_pSps != nullptr) {
        HeapFree(GetProcessHeap(), 0, m_pSps);
        m_pSps = nullptr;
    }
    if (m_pPps != nullptr) {
        HeapFree(GetProcessHeap(), 0, m_pPps);
        m_pPps = nullptr;
    }
}

void CVrek_Encode::CloseLibraryObjects()
{
    if (m_pEncoder != nullptr) {
        KV_LOG(7, "CVrek_Encode::Shutdown - VREK Encode->Close() start");
        m_pEncoder->Close();
        KV_LOG(7, "CVrek_Encode::Shutdown - VREK Encode->Close() completed");
        delete m_pEncoder;
        m_pEncoder = nullptr;
    }
    if (m_pSession != nullptr) {
        KV_LOG(7, "CVrek_Encode::Shutdown - VREK Session->Close() start");
        m_pSession->Close();
        KV_LOG(7, "CVrek_Encode::Shutdown - VREK Session->Close() completed");
        delete m_pSession;
        m_pSession = nullptr;
    }
    // The library gives its frames back inside the closes above; nothing holds the link now.
    delete m_pAllocatorLink;
    m_pAllocatorLink = nullptr;
}

void CVrek_Encode::LetGoOfLibraryObjects()
{
    const bool open = m_pSession != nullptr && static_cast<VRKSession*>(*m_pSession) != nullptr;
    if (open && m_shutdownMode != 0) {
        DeviceResetSessions::Keep(m_pSession, m_pEncoder, m_pAllocatorLink);
        m_pSession = nullptr;
        m_pEncoder = nullptr;
        m_pAllocatorLink = nullptr;
        return;
    }
    CloseLibraryObjects();
}

int CVrek_Encode::Shutdown(int32_t mode)
{
    m_shutdownMode = mode;
    if (mode == 0) {
        CloseLibraryObjects();
    }
    if (m_bitstream.Data != nullptr) {
        HeapFree(GetProcessHeap(), 0, m_bitstream.Data);
        m_bitstream.Data = nullptr;
        m_bitstream.MaxLength = 0;
    }
    if (m_encryptedData.Data != nullptr) {
        HeapFree(GetProcessHeap(), 0, m_encryptedData.Data);
        m_encryptedData.Data = nullptr;
        m_encryptedData.MaxLength = 0;
    }
    FreeHeaderBlocks();
    return 0;
}

uint64_t CVrek_Encode::AdvanceRestartCounter()
{
    // Past every counter block the stream's units used (the last unit's blocks, rounded up to the
    // increment, for an encoder on its own), or at the counter set when that lies further on.
    const uint64_t next = m_counters->NextStart();
    m_extZern.CipherCounter.Count = ByteSwap64(next);
    m_nextUnitCounter = next;
    return next;
}

HRESULT CVrek_Encode::ChangeBitrate(uint32_t maxKbps, uint32_t targetKbps)
{
    if (m_bAdaptiveBitrate == 0) {
        KV_LOG(3, "Encoder bitrate rate change attempted, but adaptive bitrate not enabled");
        return E_FAIL;
    }
    if (m_pEncoder == nullptr) {
        return E_FAIL;
    }
    vrkCodecInfo& c = m_vrkVideoParam.vrk;
    if (m_apiVersion >= kVersion13) {
        c.MaxKbps = static_cast<uint16_t>(maxKbps);
        c.TargetKbps = static_cast<uint16_t>(targetKbps);
        const VRKStatus status = m_pEncoder->Reset(&m_vrkVideoParam);
        if (status < 0) {
            KV_LOG(3,
                   "CVrek_Encode::ChangeBitrate - Encoder using VREK 2012 feature Reset to change bitrate failed with "
                   "code (%d)",
                   int(status));
            return E_FAIL;
        }
        return S_OK;
    }

    m_pEncoder->Close();
    c.MaxKbps = static_cast<uint16_t>(maxKbps);
    c.TargetKbps = static_cast<uint16_t>(targetKbps);
    if (m_bProtected != 0) {
        const uint64_t previous = m_extZern.CipherCounter.Count;
        const uint64_t next = AdvanceRestartCounter();
        KV_LOG(6,
               "Encoder bitrate change restart: MaxKB:%ld TargetKB:%ld, Prev CipherCounter:%I64d New CipherCounter:%I64d",
               long(maxKbps), long(targetKbps), static_cast<long long>(previous), static_cast<long long>(next));
    } else {
        KV_LOG(6, "Encoder bitrate change restart: MaxKB:%ld TargetKB:%ld", long(maxKbps), long(targetKbps));
    }
    if (m_pEncoder->Init(&m_vrkVideoParam) < 0) {
        KV_LOG(3, "CVrek_Encode::ChangeBitrate - Encoder bitrate change restart: Encoder re-init failed");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CVrek_Encode::ChangeFrameRate(uint32_t fps, uint32_t integerRate, bool longGop)
{
    if (m_pEncoder == nullptr) {
        return E_FAIL;
    }
    m_pEncoder->Close();
    vrkCodecInfo& c = m_vrkVideoParam.vrk;
    c.FrameInfo.FrameRateExtN = fps * 1000;
    c.FrameInfo.FrameRateExtD = integerRate != 0 ? 1000 : 1001;
    c.GopPicSize = static_cast<uint16_t>(longGop ? 600 : fps / 2);
    if (m_bProtected != 0) {
        const uint64_t previous = m_extZern.CipherCounter.Count;
        const uint64_t next = AdvanceRestartCounter();
        KV_LOG(6,
               "Encoder  Framerate change restart: %ld ,GopPicSize : %ld,  Prev CipherCounter:%I64d New "
               "CipherCounter:%I64d",
               long(fps), long(c.GopPicSize), static_cast<long long>(previous), static_cast<long long>(next));
    } else {
        KV_LOG(6, "Encoder Framerate change restart: %ld,GopPicSize : %ld, ", long(fps), long(c.GopPicSize));
    }
    if (m_pEncoder->Init(&m_vrkVideoParam) < 0) {
        KV_LOG(3, "CVrek_Encode::ChangeFrameRate - Encoder bitrate change restart: Encoder re-init failed");
        return E_FAIL;
    }
    return S_OK;
}
