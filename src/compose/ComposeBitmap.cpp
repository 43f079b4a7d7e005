// Bitmap frames of the compose interface: a still picture from a bitmap file, converted to NV12 in
// the video processor's output surface and encoded (Direct3D 9 path). Streaming thread only; the
// buffers below are module state without a lock (see ComposeInterfaceState.h).

#include "compose/ComposeBitmapFile.h"
#include "compose/ComposeEncodeStep.h"
#include "compose/ComposeInterface.h"
#include "compose/ComposeInterfaceState.h"
#include "compose/HWProcessor.h"
#include "compose/SurfaceFormatConversion.h"
#include "core/Log.h"
#include "core/TraceProvider.h"
#include "imgprim/ImgPrim.h"

#include <cstdlib>
#include <cstring>

// The records carry the compose interface's source name: these frames are part of that layer.
#define KV_COMPOSE_LOG(level, ...) LogPrintfLevel("ComposeInterface.cpp", __LINE__, KV_LOG_MODULE, (level), __VA_ARGS__)

uint8_t* g_bitmapBgra = nullptr;
uint32_t g_bitmapBgraSize = 0;
uint8_t* g_chromaScratch = nullptr;
uint8_t* g_chromaScratchAligned = nullptr;

namespace {

// The largest frame the buffers take: its byte count must stay a positive 32-bit number.
constexpr uint64_t kMaxBitmapBytes = 0x7FFFFFFFu;

int64_t ReadCounter()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

uint8_t* AlignUp32(uint8_t* p)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<uint8_t*>((value + 31u) & ~uintptr_t(31u));
}

template <typename T>
T ValueOr0(const T* p)
{
    return p != nullptr ? *p : T(0);
}

// Makes or grows both buffers for a frame of `need` bytes; only ever grows them.
HRESULT PrepareBitmapBuffers(uint32_t need, uint32_t scratchBytes)
{
    if (g_bitmapBgra == nullptr) {
        g_bitmapBgra = static_cast<uint8_t*>(std::malloc(need));
        if (g_bitmapBgra == nullptr) {
            KV_COMPOSE_LOG(3, "GetFrameEncodedDataFromBitmap Memory alloc error");
            return E_FAIL;
        }
        g_chromaScratch = static_cast<uint8_t*>(std::malloc(scratchBytes));
        if (g_chromaScratch == nullptr) {
            KV_COMPOSE_LOG(3, "GetFrameEncodedDataFromBitmap Memory alloc error");
            FreeBitmapBuffers();
            return E_FAIL;
        }
        g_chromaScratchAligned = AlignUp32(g_chromaScratch);
    } else if (static_cast<int32_t>(g_bitmapBgraSize) < static_cast<int32_t>(need)) {
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(g_bitmapBgra, need));
        if (grown == nullptr) {
            KV_COMPOSE_LOG(3, "GetFrameEncodedDataFromBitmap Memory realloc error");
            FreeBitmapBuffers();
            return E_FAIL;
        }
        g_bitmapBgra = grown;
        grown = static_cast<uint8_t*>(std::realloc(g_chromaScratch, scratchBytes));
        if (grown == nullptr) {
            KV_COMPOSE_LOG(3, "GetFrameEncodedDataFromBitmap Memory realloc error");
            FreeBitmapBuffers();
            return E_FAIL;
        }
        g_chromaScratch = grown;
        g_chromaScratchAligned = AlignUp32(g_chromaScratch);
    }
    g_bitmapBgraSize = need;
    return S_OK;
}

// The frame into the locked NV12 surface. The chroma plane starts behind all the surface's rows,
// which may be more than the frame's (the surface height is rounded up to 16).
void ConvertIntoSurface(IDirect3DSurface9* surface, uint32_t width, uint32_t height, uint32_t surfaceHeight)
{
    D3DLOCKED_RECT locked = {};
    if (FAILED(surface->LockRect(&locked, nullptr, 0))) {
        return;
    }
    if (locked.pBits != nullptr && locked.Pitch > 0) {
        PlaneLayout layout = {};
        FillPlaneLayoutWithPitch(&layout, height, width, static_cast<uint32_t>(locked.Pitch));
        layout.nv12ChromaOffset = static_cast<uint32_t>(locked.Pitch) * surfaceHeight;
        ConvertBgraToNV12(g_bitmapBgra, g_chromaScratchAligned, static_cast<uint8_t*>(locked.pBits), &layout);
    }
    surface->UnlockRect();
}

void TraceBitmapStats(uint32_t frame, uint32_t isKeyFrame, uint32_t forceKeyFrame, uint32_t encodedSize,
                      uint32_t composeTime, uint32_t encodeTime, uint32_t copyTime)
{
    if (TraceEnableBitSet(kTraceBitStats)) {
        TraceEventWrite_Stats(g_TraceRegHandle, TraceDescriptor(kTraceEvtStats), frame, isKeyFrame, forceKeyFrame,
                              g_frameWidth, g_frameHeight, encodedSize, composeTime / 10.0, encodeTime / 10.0,
                              copyTime / 1000.0, 0, g_targetBitrate);
    }
}

} // namespace

void FreeBitmapBuffers()
{
    std::free(g_bitmapBgra);
    g_bitmapBgra = nullptr;
    std::free(g_chromaScratch);
    g_chromaScratch = nullptr;
    g_chromaScratchAligned = nullptr;
    g_bitmapBgraSize = 0;
}

HRESULT GetFrameEncodedDataFromBitmap(uint8_t* output, const wchar_t* path, uint32_t width, uint32_t height,
                                      uint32_t* encodedSize, CVrek_Encode* encoder, uint32_t* composeTime,
                                      uint32_t* encodeTime, uint32_t* copyTime, uint64_t* cipherCounter,
                                      uint32_t forceKeyFrame, uint32_t* isKeyFrame, uint32_t frameNumber)
{
    if (encodedSize != nullptr) {
        *encodedSize = 0;
    }
    const HRESULT checked = CheckDirect3D9Device();
    if (FAILED(checked)) {
        return checked;
    }

    // The frame must fit the output surface it is converted into, and its byte count the buffers.
    IDirect3DSurface9* surface = g_hwProcessor->GetOutputSurface();
    D3DSURFACE_DESC desc = {};
    if (surface == nullptr || FAILED(surface->GetDesc(&desc))) {
        return E_FAIL;
    }
    const uint64_t need64 = uint64_t(width) * height * 4;
    if (width == 0 || height == 0 || width > desc.Width || height > desc.Height || need64 > kMaxBitmapBytes) {
        KV_COMPOSE_LOG(3, "GetFrameEncodedDataFromBitmap frame %ux%u does not fit the output surface %ux%u", width,
                       height, desc.Width, desc.Height);
        return E_FAIL;
    }

    const int64_t start = ReadCounter();
    const uint32_t need = static_cast<uint32_t>(need64);
    const uint32_t scratchBytes = static_cast<uint32_t>(uint64_t(width) * height / 2 + 32);
    const HRESULT prepared = PrepareBitmapBuffers(need, scratchBytes);
    if (FAILED(prepared)) {
        return prepared;
    }

    // A missing, unreadable, malformed or mismatching file gives a black picture, not a failure.
    if (ReadBitmapFilePixels(path, width, height, g_bitmapBgra, need)) {
        const ImgSize size = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
        ImgMirrorInPlace32(g_bitmapBgra, static_cast<int32_t>(width * 4), size, 0);
    } else {
        std::memset(g_bitmapBgra, 0, need);
    }

    ConvertIntoSurface(surface, width, height, desc.Height);
    const int64_t end = ReadCounter();

    const HRESULT encoded = ComposeEncodeFrame(encoder, surface, output, encodedSize, forceKeyFrame, encodeTime,
                                               copyTime, cipherCounter, isKeyFrame, frameNumber);
    const uint32_t composeUnits =
        g_qpcFrequency > 0 ? static_cast<uint32_t>((end - start) * 10000 / g_qpcFrequency) : 0;
    if (composeTime != nullptr) {
        *composeTime = composeUnits;
    }
    TraceBitmapStats(frameNumber, ValueOr0(isKeyFrame), forceKeyFrame, ValueOr0(encodedSize), composeUnits,
                     ValueOr0(encodeTime), ValueOr0(copyTime));
    return encoded;
}
