#include "compose/ComposeInterface.h"

#include "compose/ComposeDeviceDX11.h"
#include "compose/ComposeEncodeStep.h"
#include "compose/ComposeInterfaceState.h"
#include "compose/D3D9Manager.h"
#include "compose/HWProcessor.h"
#include "core/Log.h"
#include "core/RegKey.h"
#include "core/Timing.h"
#include "core/TraceProvider.h"
#include "stats/Notify.h"

#include <cstring>

uint32_t g_composeMode = 9;
uint32_t g_disableComposeSurfaceLock = 0;
uint32_t g_osdFrameCounterBits = 0;
uint32_t g_frameWidth = 0;
uint32_t g_frameHeight = 0;
int64_t g_qpcFrequency = 0;
CHWProcessor* g_hwProcessor = nullptr;
CComposeDeviceDX11* g_composeDeviceDX11 = nullptr;
uint32_t g_targetBitrate = 0;
// The input description handed to the video processor (Direct3D 9 path).
DXVA2_VideoDesc g_videoDesc = {};

namespace {

constexpr uint32_t kComposeModeDX11 = 11;

int64_t ReadCounter()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void ReadCounterFrequency()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_qpcFrequency = frequency.QuadPart;
}

// Counter interval in whole units of 100 microseconds.
uint32_t HundredMicroseconds(int64_t start, int64_t end)
{
    if (g_qpcFrequency <= 0) {
        return 0;
    }
    return static_cast<uint32_t>((end - start) * 10000 / g_qpcFrequency);
}

template <typename T>
T ValueOr0(const T* p)
{
    return p != nullptr ? *p : T(0);
}

// Trace events of this layer; each is written only while a session has its bit enabled.
void TraceComposeBegin(uint32_t frame)
{
    if (TraceEnableBitSet(kTraceBitCompose)) {
        TraceEventWrite_3U32(g_TraceRegHandle, TraceDescriptor(kTraceEvtComposeBegin), frame, g_frameWidth,
                             g_frameHeight);
    }
}

void TraceComposeState(HRESULT result, uint32_t changed)
{
    if (TraceEnableBitSet(kTraceBitCompose)) {
        TraceEventWrite_2U32(g_TraceRegHandle, TraceDescriptor(kTraceEvtComposeState), static_cast<ULONG>(result),
                             changed);
    }
}

void TraceComposeEnd(uint32_t frame, uint32_t composeTime, uint32_t encrypted)
{
    if (TraceEnableBitSet(kTraceBitEncode)) {
        TraceEventWrite_U32_F64_U32(g_TraceRegHandle, TraceDescriptor(kTraceEvtComposeEnd), frame,
                                    composeTime / 10.0, encrypted);
    }
}

void TraceEncodeBegin(uint32_t frame, uint32_t forceKeyFrame, uint32_t encrypted)
{
    if (TraceEnableBitSet(kTraceBitEncode)) {
        TraceEventWrite_6U32(g_TraceRegHandle, TraceDescriptor(kTraceEvtEncodeBegin), frame, g_frameWidth,
                             g_frameHeight, forceKeyFrame, encrypted, g_targetBitrate);
    }
}

void TraceEncodeFailed(HRESULT result)
{
    if (TraceEnableBitSet(kTraceBitEncode)) {
        TraceEventWrite_U32(g_TraceRegHandle, TraceDescriptor(kTraceEvtEncodeFailed), static_cast<ULONG>(result));
    }
}

void TraceEncodeEnd(uint32_t frame, uint32_t isKeyFrame, uint32_t encodedSize, uint32_t encodeTime)
{
    if (TraceEnableBitSet(kTraceBitEncode)) {
        TraceEventWrite_3U32_U64(g_TraceRegHandle, TraceDescriptor(kTraceEvtEncodeEnd), frame, isKeyFrame,
                                 encodedSize, encodeTime / 10.0);
    }
}

void TraceStats(uint32_t frame, uint32_t isKeyFrame, uint32_t forceKeyFrame, uint32_t encodedSize,
                uint32_t composeTime, uint32_t encodeTime, uint32_t copyTime, uint32_t encrypted)
{
    if (TraceEnableBitSet(kTraceBitStats)) {
        TraceEventWrite_Stats(g_TraceRegHandle, TraceDescriptor(kTraceEvtStats), frame, isKeyFrame, forceKeyFrame,
                              g_frameWidth, g_frameHeight, encodedSize, composeTime / 10.0, encodeTime / 10.0,
                              copyTime / 1000.0, encrypted, g_targetBitrate);
    }
}

// The Direct3D 9 path's registry options, read at every InitCompose of that path.
void ReadDirect3D9Options()
{
    ptk::RegKey key(HKEY_CURRENT_USER, L"Veloq Corporation", L"Veloq Kavu", nullptr, KEY_READ);
    g_disableComposeSurfaceLock = 0;
    DWORD value = 0;
    if (key.QueryValue(L"DisableComposeSurfaceLock", &value) == ERROR_SUCCESS) {
        g_disableComposeSurfaceLock = value;
    }
    if (key.QueryValue(L"OSDFrameCounterBits", &value) == ERROR_SUCCESS) {
        g_osdFrameCounterBits = value;
    }
}

HRESULT FrameEncodedDataDX11(uint8_t* output, uint32_t* encodedSize, CVrek_Encode* encoder, uint32_t* composeTime,
                             uint32_t* encodeTime, uint32_t* copyTime, uint64_t* cipherCounter, uint32_t* encrypted,
                             uint32_t entryEncrypted, double* composeEndSeconds, uint32_t forceKeyFrame,
                             uint32_t* isKeyFrame, uint32_t frameNumber)
{
    const int64_t start = ReadCounter();
    TraceComposeBegin(frameNumber);
    PostNotifyFrameStarted(frameNumber);

    KVFrameMidDX11* memId = nullptr;
    const HRESULT composed = g_composeDeviceDX11 != nullptr ? g_composeDeviceDX11->Compose(nullptr, encrypted, &memId)
                                                            : E_FAIL;
    if (FAILED(composed)) {
        TraceComposeState(composed, 0);
        return E_FAIL;
    }
    if (*encrypted != entryEncrypted) {
        TraceComposeState(composed, 1);
        return S_FALSE;
    }

    const int64_t end = ReadCounter();
    if (composeEndSeconds != nullptr) {
        *composeEndSeconds = NowSeconds();
    }
    const uint32_t composeUnits = HundredMicroseconds(start, end);
    if (composeTime != nullptr) {
        *composeTime = composeUnits;
    }
    TraceComposeEnd(frameNumber, composeUnits, *encrypted);
    PostNotifyComposeFinished(frameNumber, composeUnits * 100);
    TraceEncodeBegin(frameNumber, forceKeyFrame, *encrypted);

    const HRESULT encoded = ComposeEncodeFrame(encoder, memId, output, encodedSize, forceKeyFrame, encodeTime,
                                               copyTime, cipherCounter, isKeyFrame, frameNumber);
    if (encoded != S_OK) {
        TraceEncodeFailed(encoded);
        return encoded;
    }

    const uint32_t encodeUnits = ValueOr0(encodeTime);
    const uint32_t keyFrame = ValueOr0(isKeyFrame);
    TraceEncodeEnd(frameNumber, keyFrame, ValueOr0(encodedSize), encodeUnits);
    TraceStats(frameNumber, keyFrame, forceKeyFrame, ValueOr0(encodedSize), composeUnits, encodeUnits,
               ValueOr0(copyTime), *encrypted);
    PostNotifyEncodeFinished(frameNumber, encodeUnits * 100, g_targetBitrate);
    if (keyFrame != 0) {
        PostNotifyKeyFrameEncoded(frameNumber, encodeUnits * 100);
    }
    return encoded;
}

// --- Direct3D 9 path ----------------------------------------------------------------------------

constexpr uint32_t kFormatA8R8G8B8 = 21;
const uint32_t kFormatNV12 = MAKEFOURCC('N', 'V', '1', '2');

// One attempt of the Direct3D 9 set-up: graphics context, input description, a new video
// processor with its compose service and output surface.
HRESULT SetUpDirect3D9(uint32_t width, uint32_t height)
{
    ReadCounterFrequency();
    CD3D9Manager* manager = GetD3D9Manager();
    manager->CreateD3D9Ex();
    CD3D9Manager::InitDeviceIfNeeded(manager);

    std::memset(&g_videoDesc, 0, sizeof(g_videoDesc));
    g_videoDesc.SampleWidth = width;
    g_videoDesc.SampleHeight = height;
    g_videoDesc.SampleFormat.SampleFormat = DXVA2_SampleProgressiveFrame;
    g_videoDesc.SampleFormat.VideoChromaSubsampling = DXVA2_VideoChromaSubsampling_MPEG2;
    g_videoDesc.Format = static_cast<D3DFORMAT>(kFormatA8R8G8B8);
    g_videoDesc.InputSampleFreq.Numerator = 30;
    g_videoDesc.InputSampleFreq.Denominator = 1;
    g_videoDesc.OutputFrameFreq.Numerator = 30;
    g_videoDesc.OutputFrameFreq.Denominator = 1;
    g_videoDesc.UABProtectionLevel = 0;
    g_videoDesc.Reserved = 0;

    delete g_hwProcessor;
    g_hwProcessor = new CHWProcessor();
    HRESULT hr = g_hwProcessor->Initialize(&g_videoDesc, kFormatNV12, width, height);
    if (FAILED(hr)) {
        return hr;
    }
    DXVA2_VideoDesc outputDesc;
    std::memset(&outputDesc, 0, sizeof(outputDesc));
    hr = g_hwProcessor->GetParams(&outputDesc);
    if (FAILED(hr)) {
        return hr;
    }
    return S_OK;
}

} // namespace

// The device check of the Direct3D 9 path: a ready video processor and a device that still
// hands out its back buffer.
HRESULT CheckDirect3D9Device()
{
    if (g_hwProcessor == nullptr || !g_hwProcessor->IsProcessorReady()) {
        return E_FAIL;
    }
    CD3D9Manager* manager = PeekD3D9Manager();
    if (manager == nullptr) {
        return E_FAIL;
    }
    IDirect3DSurface9* backBuffer = nullptr;
    const HRESULT hr = manager->GetBackBuffer(D3DBACKBUFFER_TYPE_MONO, &backBuffer);
    if (backBuffer != nullptr) {
        backBuffer->Release();
    }
    return hr;
}

namespace {

// A black NV12 frame: luma 0 (not 16) and chroma 128 over the whole surface.
void FillBlackNV12(const D3DLOCKED_RECT& locked, const D3DSURFACE_DESC& desc)
{
    uint8_t* base = static_cast<uint8_t*>(locked.pBits);
    const size_t lumaBytes = size_t(locked.Pitch) * desc.Height;
    std::memset(base, 0, lumaBytes);
    std::memset(base + lumaBytes, 128, size_t(locked.Pitch) * (desc.Height / 2));
}

// The on-screen frame counter in the luma plane: a white band of rows 0-69 over bits x 60 + 10
// columns, and for every set bit of `value` a black 50 x 49 box in rows 11-59, the least
// significant bit rightmost. The number of boxes is limited to what fits the surface's width,
// and the rows to its height.
void DrawFrameCounter(const D3DLOCKED_RECT& locked, const D3DSURFACE_DESC& desc, uint32_t bits, uint32_t value)
{
    const uint32_t maxBits = desc.Width >= 10 ? (desc.Width - 10) / 60 : 0;
    if (bits > maxBits) {
        bits = maxBits;
    }
    if (bits == 0 || locked.Pitch <= 0) {
        return;
    }
    uint8_t* base = static_cast<uint8_t*>(locked.pBits);
    const uint32_t rows = desc.Height < 70 ? desc.Height : 70;
    const size_t bandWidth = size_t(bits) * 60 + 10;
    for (uint32_t r = 0; r < rows; ++r) {
        std::memset(base + size_t(r) * locked.Pitch, 235, bandWidth);
    }
    for (uint32_t r = 11; r < 60 && r < rows; ++r) {
        uint8_t* row = base + size_t(r) * locked.Pitch;
        for (uint32_t i = 0; i < bits; ++i) {
            if ((value >> (i % 32)) & 1u) {
                std::memset(row + 10 + size_t(bits - 1 - i) * 60, 0, 50);
            }
        }
    }
}

HRESULT FrameEncodedDataD3D9(uint8_t* output, uint32_t osdValue, uint32_t blackFrame, uint32_t* encodedSize,
                             CVrek_Encode* encoder, uint32_t* composeTime, uint32_t* encodeTime, uint32_t* copyTime,
                             uint64_t* cipherCounter, uint32_t* encrypted, uint32_t entryEncrypted,
                             uint32_t* composeStatus, double* composeStartSeconds, double* composeEndSeconds,
                             uint32_t forceKeyFrame, uint32_t* isKeyFrame, uint32_t frameNumber)
{
    HRESULT hr = CheckDirect3D9Device();
    if (FAILED(hr)) {
        return hr;
    }
    if (composeStartSeconds != nullptr) {
        *composeStartSeconds = NowSeconds();
    }
    const int64_t start = ReadCounter();
    TraceComposeBegin(frameNumber);

    if (blackFrame == 0) {
        hr = g_hwProcessor->Compose(encrypted, composeStatus);
        if (FAILED(hr)) {
            TraceComposeState(hr, 0);
            return hr;
        }
        if (*encrypted != entryEncrypted) {
            TraceComposeState(hr, 1);
            return S_FALSE;
        }
    }

    IDirect3DSurface9* surface = g_hwProcessor->GetOutputSurface();
    if (surface != nullptr && (blackFrame != 0 || g_disableComposeSurfaceLock == 0)) {
        // The lock also waits for the composed frame. A failed lock skips the filling or drawing;
        // the frame is still encoded.
        D3DLOCKED_RECT locked = {};
        if (SUCCEEDED(surface->LockRect(&locked, nullptr, 0))) {
            D3DSURFACE_DESC desc = {};
            if (locked.pBits != nullptr && SUCCEEDED(surface->GetDesc(&desc))) {
                if (blackFrame != 0) {
                    FillBlackNV12(locked, desc);
                } else if (g_osdFrameCounterBits != 0) {
                    DrawFrameCounter(locked, desc, g_osdFrameCounterBits, osdValue);
                }
            }
            surface->UnlockRect();
        }
    }

    const int64_t end = ReadCounter();
    if (composeEndSeconds != nullptr) {
        *composeEndSeconds = NowSeconds();
    }
    const uint32_t composeUnits = HundredMicroseconds(start, end);
    if (composeTime != nullptr) {
        *composeTime = composeUnits;
    }
    TraceComposeEnd(frameNumber, composeUnits, *encrypted);
    TraceEncodeBegin(frameNumber, forceKeyFrame, *encrypted);

    const HRESULT encoded = ComposeEncodeFrame(encoder, surface, output, encodedSize, forceKeyFrame, encodeTime,
                                               copyTime, cipherCounter, isKeyFrame, frameNumber);
    if (FAILED(encoded)) {
        TraceEncodeFailed(encoded);
        return encoded;
    }
    const uint32_t encodeUnits = ValueOr0(encodeTime);
    const uint32_t keyFrame = ValueOr0(isKeyFrame);
    TraceEncodeEnd(frameNumber, keyFrame, ValueOr0(encodedSize), encodeUnits);
    TraceStats(frameNumber, keyFrame, forceKeyFrame, ValueOr0(encodedSize), composeUnits, encodeUnits,
               ValueOr0(copyTime), *encrypted);
    return S_OK;
}

// The graphics-context reset before the set-up's one retry: the process-wide Direct3D 9 manager
// loses its device and is destroyed; the next set-up makes a fresh one.
void ResetGraphicsContext()
{
    CD3D9Manager* manager = PeekD3D9Manager();
    CD3D9Manager::ReleaseDevice(manager);
    DestroyD3D9Manager(manager);
}

} // namespace

HRESULT InitCompose(uint32_t dxVersion, uint32_t width, uint32_t height)
{
    g_composeMode = dxVersion;
    g_frameWidth = width;
    g_frameHeight = height;

    if (dxVersion == kComposeModeDX11) {
        ReadCounterFrequency();
        CComposeDeviceDX11* device = new CComposeDeviceDX11();
        const HRESULT hr = device->Init(nullptr, width, height);
        if (FAILED(hr)) {
            KV_LOG(3, "DX11 compose device initialization failed");
            delete device;
            g_composeDeviceDX11 = nullptr;
            return hr;
        }
        g_composeDeviceDX11 = device;
        return hr;
    }

    ReadDirect3D9Options();
    HRESULT hr = SetUpDirect3D9(width, height);
    if (SUCCEEDED(hr)) {
        return S_OK;
    }
    KV_LOG(6, "InitCompose - InitCompose Failed on first try...trying once again after resetting graphics context");
    ResetGraphicsContext();
    hr = SetUpDirect3D9(width, height);
    if (FAILED(hr)) {
        KV_LOG(6, "InitCompose - Second InitCompose Failed...failing");
        return hr;
    }
    KV_LOG(6, "InitCompose - Second InitCompose succeeded!  Continuing...");
    return S_OK;
}

HRESULT UninitCompose()
{
    FreeBitmapBuffers();
    if (g_composeMode == kComposeModeDX11) {
        delete g_composeDeviceDX11;
        g_composeDeviceDX11 = nullptr;
    } else {
        delete g_hwProcessor;
        g_hwProcessor = nullptr;
        // The manager and its Direct3D 9Ex object stay: a later InitCompose makes only a new device.
        CD3D9Manager::ReleaseDevice(PeekD3D9Manager());
    }
    return S_OK;
}

HRESULT GetFrameEncodedData(uint8_t* output, uint32_t osdValue, uint32_t blackFrame, uint32_t* encodedSize,
                            CVrek_Encode* encoder, uint32_t* composeTime, uint32_t* encodeTime, uint32_t* copyTime,
                            uint64_t* cipherCounter, uint32_t* encrypted, uint32_t* composeStatus,
                            double* composeStartSeconds, double* composeEndSeconds, uint32_t forceKeyFrame,
                            uint32_t* isKeyFrame, uint32_t frameNumber)
{
    if (encrypted == nullptr) {
        KV_LOG(3, "GetFrameEncodedData parameter is is not null");
        return E_FAIL;
    }
    const uint32_t entryEncrypted = *encrypted;
    if (g_composeMode == kComposeModeDX11) {
        return FrameEncodedDataDX11(output, encodedSize, encoder, composeTime, encodeTime, copyTime, cipherCounter,
                                    encrypted, entryEncrypted, composeEndSeconds, forceKeyFrame, isKeyFrame,
                                    frameNumber);
    }
    return FrameEncodedDataD3D9(output, osdValue, blackFrame, encodedSize, encoder, composeTime, encodeTime, copyTime,
                                cipherCounter, encrypted, entryEncrypted, composeStatus, composeStartSeconds,
                                composeEndSeconds, forceKeyFrame, isKeyFrame, frameNumber);
}

HRESULT SurfaceIsEncrypted(uint32_t* encrypted)
{
    if (encrypted == nullptr) {
        return E_POINTER;
    }
    *encrypted = 0;
    if (g_composeMode == kComposeModeDX11) {
        if (g_composeDeviceDX11 == nullptr) {
            return E_FAIL;
        }
        uint32_t flag = 0;
        const HRESULT hr = g_composeDeviceDX11->Compose(nullptr, &flag, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        *encrypted = flag;
        return S_OK;
    }
    const HRESULT checked = CheckDirect3D9Device();
    if (FAILED(checked)) {
        return checked;
    }
    if (FAILED(g_hwProcessor->Compose(encrypted, nullptr))) {
        return E_FAIL;
    }
    IDirect3DSurface9* surface = g_hwProcessor->GetOutputSurface();
    D3DLOCKED_RECT locked = {};
    if (surface == nullptr || FAILED(surface->LockRect(&locked, nullptr, 0))) {
        return E_FAIL;
    }
    surface->UnlockRect();
    return S_OK;
}

HRESULT GetFrameData(uint8_t* destination, uint32_t byteCount, uint32_t* composeMs, uint32_t* copyMs,
                     uint32_t* encrypted, uint32_t* composeStatus, uint32_t* bytesWritten)
{
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    // A raw frame is copied on the Direct3D 9 path only, from its video processor; the Direct3D 11
    // compose device has no such copy.
    if (g_composeMode == kComposeModeDX11) {
        return E_FAIL;
    }
    const HRESULT checked = CheckDirect3D9Device();
    if (FAILED(checked)) {
        return checked;
    }
    if (destination == nullptr) {
        return E_POINTER;
    }
    const int64_t start = ReadCounter();
    if (FAILED(g_hwProcessor->Compose(encrypted, composeStatus))) {
        return E_FAIL;
    }
    IDirect3DSurface9* surface = g_hwProcessor->GetOutputSurface();
    const int64_t composed = ReadCounter();
    // A surface that cannot be locked gives no frame: the caller's buffer would keep what it held.
    D3DLOCKED_RECT locked = {};
    if (surface == nullptr || FAILED(surface->LockRect(&locked, nullptr, 0))) {
        return E_FAIL;
    }
    D3DSURFACE_DESC desc = {};
    const bool readable = locked.pBits != nullptr && locked.Pitch > 0 && SUCCEEDED(surface->GetDesc(&desc));
    size_t written = 0;
    if (readable) {
        // Packed NV12 rows of the surface's width (the sample's layout), whatever the locked pitch:
        // luma rows, then the interleaved chroma rows; never more than byteCount bytes.
        const size_t pitch = static_cast<size_t>(locked.Pitch);
        const size_t rowBytes = desc.Width < pitch ? desc.Width : pitch;
        const size_t rows = size_t(desc.Height) + desc.Height / 2;
        const uint8_t* source = static_cast<const uint8_t*>(locked.pBits);
        for (size_t row = 0; row < rows && written < byteCount; ++row) {
            const size_t n = byteCount - written < rowBytes ? byteCount - written : rowBytes;
            std::memcpy(destination + written, source + row * pitch, n);
            written += n;
        }
    }
    surface->UnlockRect();
    if (!readable) {
        return E_FAIL;
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = static_cast<uint32_t>(written);
    }
    const int64_t copied = ReadCounter();
    if (g_qpcFrequency > 0) {
        if (composeMs != nullptr) {
            *composeMs = static_cast<uint32_t>((composed - start) * 1000 / g_qpcFrequency);
        }
        if (copyMs != nullptr) {
            *copyMs = static_cast<uint32_t>((copied - composed) * 1000 / g_qpcFrequency);
        }
    }
    return S_OK;
}

HRESULT SetTargetBitrate(uint32_t kbps)
{
    g_targetBitrate = kbps;
    return S_OK;
}

void* GetComposeDevice()
{
    if (g_composeMode == kComposeModeDX11) {
        return g_composeDeviceDX11 != nullptr ? g_composeDeviceDX11->GetDevice() : nullptr;
    }
    return g_hwProcessor != nullptr ? g_hwProcessor->GetDevice() : nullptr;
}

void* GetComposeContext()
{
    if (g_composeMode == kComposeModeDX11) {
        return g_composeDeviceDX11 != nullptr ? g_composeDeviceDX11->GetContext() : nullptr;
    }
    return g_hwProcessor != nullptr ? g_hwProcessor->GetDeviceManager() : nullptr;
}

HRESULT GetComposeSurfaces(ID3D11Texture2D** targets, ID3D11Texture2D** staging, const uint32_t* capacity,
                           ID3D11Buffer** p8, const uint32_t* p8Capacity)
{
    if (g_composeDeviceDX11 == nullptr) {
        return E_FAIL;
    }
    return g_composeDeviceDX11->GetSurfaces(targets, staging, capacity, p8, p8Capacity);
}
