#include "encoder/FrameAllocatorDX11.h"

#include "core/Log.h"

#include <d3d11.h>

#include <cstring>
#include <new>

namespace {

constexpr uint16_t kRwMask = 0xF000;
constexpr HRESULT kWasStillDrawing = static_cast<HRESULT>(0x887A000AL);

KVFrameMidDX11* AsMid(vrkMemId mid)
{
    return static_cast<KVFrameMidDX11*>(mid);
}

} // namespace

KVFrameAllocatorDX11::KVFrameAllocatorDX11()
    : m_record(), m_pDevice(nullptr), m_pContext(nullptr), m_textureCount(0), m_nextInternal(0), m_p8Count(0),
      m_nextP8(0), m_cachedResponse()
{
    m_record.pthis = this;
    m_record.Alloc = &KVFrameAllocatorDX11::Alloc_;
    m_record.Lock = &KVFrameAllocatorDX11::Lock_;
    m_record.Unlock = &KVFrameAllocatorDX11::Unlock_;
    m_record.GetHDL = &KVFrameAllocatorDX11::GetHDL_;
    m_record.Free = &KVFrameAllocatorDX11::Free_;
}

KVFrameAllocatorDX11::~KVFrameAllocatorDX11()
{
    Close();
}

void KVFrameAllocatorDX11::Init(ID3D11DeviceContext* context, ID3D11Device* device)
{
    if (context != nullptr) {
        context->AddRef();
    }
    if (device != nullptr) {
        device->AddRef();
    }
    if (m_pContext != nullptr) {
        m_pContext->Release();
    }
    if (m_pDevice != nullptr) {
        m_pDevice->Release();
    }
    m_pContext = context;
    m_pDevice = device;
}

void KVFrameAllocatorDX11::SetSurfaces(ID3D11Texture2D* const* textures, ID3D11Texture2D* const* stagingTextures,
                                       uint32_t textureCount, ID3D11Buffer* const* p8Surfaces, uint32_t p8Count)
{
    m_textures.assign(textureCount, nullptr);
    m_stagingTextures.assign(textureCount, nullptr);
    for (uint32_t i = 0; i < textureCount; ++i) {
        m_textures[i] = textures != nullptr ? textures[i] : nullptr;
        m_stagingTextures[i] = stagingTextures != nullptr ? stagingTextures[i] : nullptr;
    }
    m_textureCount = textureCount;
    m_internalTaken.assign(textureCount, false);
    m_p8Surfaces.assign(p8Count, nullptr);
    for (uint32_t i = 0; i < p8Count; ++i) {
        m_p8Surfaces[i] = p8Surfaces != nullptr ? p8Surfaces[i] : nullptr;
    }
    m_p8Count = p8Count;
    m_nextInternal = 0;
    m_nextP8 = 0;
}

void KVFrameAllocatorDX11::Close()
{
    m_textures.clear();
    m_stagingTextures.clear();
    m_p8Surfaces.clear();
    m_textureCount = 0;
    m_internalTaken.clear();
    m_p8Count = 0;
    if (m_pDevice != nullptr) {
        m_pDevice->Release();
        m_pDevice = nullptr;
    }
    if (m_pContext != nullptr) {
        m_pContext->Release();
        m_pContext = nullptr;
    }
    // Close runs once the library has let go of its frames (the encoder's destructor): the memory
    // ids handed out since the allocator was made can go now.
    for (const Allocation& a : m_allocations) {
        FreeMids(a.mids, a.count);
    }
    m_allocations.clear();
    std::memset(&m_cachedResponse, 0, sizeof(m_cachedResponse));
}

VRKStatus KVFrameAllocatorDX11::Alloc_(void* pthis, vrkFrameAllocRequest* request, vrkFrameAllocResponse* response)
{
    return static_cast<KVFrameAllocatorDX11*>(pthis)->AllocFrames(request, response);
}

VRKStatus KVFrameAllocatorDX11::Lock_(void* pthis, vrkMemId mid, vrkFrameData* frameData)
{
    return static_cast<KVFrameAllocatorDX11*>(pthis)->LockFrame(mid, frameData);
}

VRKStatus KVFrameAllocatorDX11::Unlock_(void* pthis, vrkMemId mid, vrkFrameData* frameData)
{
    return static_cast<KVFrameAllocatorDX11*>(pthis)->UnlockFrame(mid, frameData);
}

VRKStatus KVFrameAllocatorDX11::GetHDL_(void* pthis, vrkMemId mid, vrkHDL* handle)
{
    return static_cast<KVFrameAllocatorDX11*>(pthis)->GetFrameHDL(mid, handle);
}

VRKStatus KVFrameAllocatorDX11::Free_(void* pthis, vrkFrameAllocResponse* response)
{
    return static_cast<KVFrameAllocatorDX11*>(pthis)->FreeFrames(response);
}

void KVFrameAllocatorDX11::FreeMids(vrkMemId* mids, uint16_t count)
{
    if (mids == nullptr) {
        return;
    }
    for (uint16_t i = 0; i < count; ++i) {
        delete AsMid(mids[i]);
    }
    delete[] mids;
}

VRKStatus KVFrameAllocatorDX11::AllocFrames(vrkFrameAllocRequest* request, vrkFrameAllocResponse* response)
{
    if (request == nullptr || response == nullptr) {
        return VRK_ERR_NULL_PTR;
    }
    const uint16_t externalDecoder = VRK_MEMTYPE_EXTERNAL_FRAME | VRK_MEMTYPE_FROM_DECODE;
    if (request->NumFrameSuggested <= m_cachedResponse.NumFrameActual &&
        (request->Type & externalDecoder) == externalDecoder && m_cachedResponse.NumFrameActual != 0) {
        // The cached response goes out again only while its array lives; the new request becomes
        // one more holder of it.
        Allocation* cached = FindAllocation(m_cachedResponse.mids);
        if (cached != nullptr) {
            cached->holders += 1;
            *response = m_cachedResponse;
            return VRK_ERR_NONE;
        }
    }
    const VRKStatus status = _simple_alloc(request, response);
    m_cachedResponse = *response;
    return status;
}

VRKStatus KVFrameAllocatorDX11::_simple_alloc(vrkFrameAllocRequest* request, vrkFrameAllocResponse* response)
{
    const uint16_t count = request->NumFrameSuggested;
    // A request for no frames leaves nothing to put the surface into.
    if (count == 0) {
        KV_LOG(3, "Unexpected VREK alloc request for no surfaces (type 0x%04x)", request->Type);
        return VRK_ERR_UNDEFINED_BEHAVIOR;
    }
    vrkMemId* mids = new (std::nothrow) vrkMemId[count]();
    if (mids == nullptr) {
        return VRK_ERR_MEMORY_ALLOC;
    }
    for (uint16_t i = 0; i < count; ++i) {
        KVFrameMidDX11* mid = new (std::nothrow) KVFrameMidDX11();
        if (mid == nullptr) {
            FreeMids(mids, i);
            return VRK_ERR_MEMORY_ALLOC;
        }
        mid->rwFlags = static_cast<uint16_t>(request->Type & kRwMask);
        mids[i] = mid;
    }
    KV_LOG(7, "KVFrameAllocatorDX11::_simple_alloc - DX11 allocating request of %ld surfaces", long(count));

    request->Type = static_cast<uint16_t>(request->Type & 0x0FFF);
    KVFrameMidDX11* first = AsMid(mids[0]);
    uint32_t internalEntry = 0;

    if (request->Info.FourCC == VRK_FOURCC_P8) {
        if (m_p8Count != 0 && m_nextP8 < m_p8Count) {
            first->pTexture = m_p8Surfaces[m_nextP8];
            m_nextP8 += 1;
            KV_LOG(7, "KVFrameAllocatorDX11::_simple_alloc - DX11 allocating P8 surface (%ld) %p", long(m_nextP8),
                   static_cast<void*>(first->pTexture));
        } else {
            KV_LOG(3, "Unexpected VREK P8 alloc request, check surface allocations (currently %ld) (allocated %ld)",
                   long(m_p8Count), long(m_nextP8));
            FreeMids(mids, count);
            return VRK_ERR_UNDEFINED_BEHAVIOR;
        }
    } else if ((request->Type & VRK_MEMTYPE_EXTERNAL_FRAME) != 0) {
        if (m_textureCount == 0) {
            KV_LOG(3, "Unexpected VREK target alloc request, check surface allocations (currently %ld) (allocated %ld)",
                   long(m_textureCount), long(m_nextInternal));
            FreeMids(mids, count);
            return VRK_ERR_UNDEFINED_BEHAVIOR;
        }
        first->pTexture = m_textures[0];
        first->pStaging = m_stagingTextures[0];
        KV_LOG(7, "KVFrameAllocatorDX11::_simple_alloc - DX11 allocating external frame surface %p, staging %p",
               static_cast<void*>(first->pTexture), static_cast<void*>(first->pStaging));
    } else {
        const uint32_t entry = FreeInternalEntry();
        if (entry != 0) {
            first->pTexture = m_textures[entry];
            first->pStaging = m_stagingTextures[entry];
            KV_LOG(7, "KVFrameAllocatorDX11::_simple_alloc - DX11 allocating internal frame surface (%ld) %p, staging %p",
                   long(entry - 1), static_cast<void*>(first->pTexture), static_cast<void*>(first->pStaging));
            m_internalTaken[entry] = true;
            m_nextInternal += 1;
            internalEntry = entry;
        } else {
            KV_LOG(3, "Unexpected VREK target alloc request, check surface allocations (currently %ld) (allocated %ld)",
                   long(m_textureCount), long(m_nextInternal));
            FreeMids(mids, count);
            return VRK_ERR_UNDEFINED_BEHAVIOR;
        }
    }

    m_allocations.push_back(Allocation{mids, count, internalEntry, 1});
    response->mids = mids;
    response->NumFrameActual = count;
    return VRK_ERR_NONE;
}

VRKStatus KVFrameAllocatorDX11::LockFrame(vrkMemId mid, vrkFrameData* frameData)
{
    if (mid == nullptr) {
        return VRK_ERR_INVALID_HANDLE;
    }
    if (frameData == nullptr) {
        return VRK_ERR_NULL_PTR;
    }
    KVFrameMidDX11* frame = AsMid(mid);
    if (frame->pTexture == nullptr || m_pContext == nullptr) {
        return VRK_ERR_INVALID_HANDLE;
    }

    D3D11_MAPPED_SUBRESOURCE mapped = {};
    DXGI_FORMAT format = DXGI_FORMAT_P8;
    UINT height = 0;
    ID3D11Resource* mappedResource = nullptr;

    if (frame->pStaging == nullptr) {
        const HRESULT hr = m_pContext->Map(frame->pTexture, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
        if (FAILED(hr)) {
            KV_LOG(3, "DX11 lock failed (0x%08lX)", static_cast<unsigned long>(hr));
            return VRK_ERR_LOCK_MEMORY;
        }
        mappedResource = frame->pTexture;
    } else {
        D3D11_TEXTURE2D_DESC desc = {};
        static_cast<ID3D11Texture2D*>(frame->pTexture)->GetDesc(&desc);
        format = desc.Format;
        height = desc.Height;
        if ((frame->rwFlags & VRK_MEMTYPE_CPU_READ) != 0) {
            m_pContext->CopySubresourceRegion(frame->pStaging, 0, 0, 0, 0, frame->pTexture, 0, nullptr);
        }
        HRESULT hr;
        do {
            hr = m_pContext->Map(frame->pStaging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
        } while (hr == kWasStillDrawing);
        if (FAILED(hr)) {
            KV_LOG(3, "DX11 map failed (0x%08lX)", static_cast<unsigned long>(hr));
            return VRK_ERR_LOCK_MEMORY;
        }
        mappedResource = frame->pStaging;
    }

    uint8_t* base = static_cast<uint8_t*>(mapped.pData);
    switch (format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM:
        frameData->V = base;
        frameData->UV = base + 1;
        frameData->Y = base + 2;
        frameData->A = base + 3;
        break;
    case DXGI_FORMAT_NV12:
        frameData->Y = base;
        frameData->UV = base + size_t(height) * mapped.RowPitch;
        frameData->V = frameData->UV + 1;
        break;
    case DXGI_FORMAT_P8:
        frameData->Y = base;
        frameData->UV = nullptr;
        frameData->V = nullptr;
        break;
    default:
        KV_LOG(3, "DX11 format error (%ld)", long(format));
        // The caller gets no planes and will not unlock: give the mapping back here.
        m_pContext->Unmap(mappedResource, 0);
        return VRK_ERR_LOCK_MEMORY;
    }
    frameData->Pitch = static_cast<uint16_t>(mapped.RowPitch);
    return VRK_ERR_NONE;
}

VRKStatus KVFrameAllocatorDX11::UnlockFrame(vrkMemId mid, vrkFrameData* frameData)
{
    if (mid == nullptr) {
        return VRK_ERR_INVALID_HANDLE;
    }
    KVFrameMidDX11* frame = AsMid(mid);
    if (m_pContext != nullptr) {
        if (frame->pStaging != nullptr) {
            m_pContext->Unmap(frame->pStaging, 0);
            if ((frame->rwFlags & VRK_MEMTYPE_CPU_WRITE) != 0 && frame->pTexture != nullptr) {
                m_pContext->CopySubresourceRegion(frame->pTexture, 0, 0, 0, 0, frame->pStaging, 0, nullptr);
            }
        } else if (frame->pTexture != nullptr) {
            m_pContext->Unmap(frame->pTexture, 0);
        }
    }
    if (frameData != nullptr) {
        frameData->Pitch = 0;
        frameData->Y = nullptr;
        frameData->UV = nullptr;
        frameData->V = nullptr;
        frameData->A = nullptr;
    }
    return VRK_ERR_NONE;
}

VRKStatus KVFrameAllocatorDX11::GetFrameHDL(vrkMemId mid, vrkHDL* handle)
{
    if (handle == nullptr) {
        KV_LOG(3, "GetHDL frame handle was NULL");
        return VRK_ERR_INVALID_HANDLE;
    }
    if (mid == nullptr) {
        return VRK_ERR_INVALID_HANDLE;
    }
    vrkHDLPair* pair = reinterpret_cast<vrkHDLPair*>(handle);
    pair->first = AsMid(mid)->pTexture;
    pair->second = nullptr;
    return VRK_ERR_NONE;
}

uint32_t KVFrameAllocatorDX11::FreeInternalEntry() const
{
    for (uint32_t entry = 1; entry < m_textureCount && entry < m_internalTaken.size(); ++entry) {
        if (!m_internalTaken[entry]) {
            return entry;
        }
    }
    return 0;
}

KVFrameAllocatorDX11::Allocation* KVFrameAllocatorDX11::FindAllocation(const vrkMemId* mids)
{
    if (mids == nullptr) {
        return nullptr;
    }
    for (Allocation& a : m_allocations) {
        if (a.mids == mids) {
            return &a;
        }
    }
    return nullptr;
}

VRKStatus KVFrameAllocatorDX11::FreeFrames(vrkFrameAllocResponse* response)
{
    // The surfaces stay the compose device's; what comes back, once the last holder of the
    // response freed it, is the internal entry the response took (so an encoder re-initialised
    // within a stream takes it again) and its memory ids. A response that is not one of ours, or
    // was already given back, changes nothing.
    if (response == nullptr || response->mids == nullptr) {
        return VRK_ERR_NONE;
    }
    for (size_t i = 0; i < m_allocations.size(); ++i) {
        const Allocation a = m_allocations[i];
        if (a.mids != response->mids) {
            continue;
        }
        response->mids = nullptr;
        response->NumFrameActual = 0;
        if (a.holders > 1) {
            // Another holder still uses these frames.
            m_allocations[i].holders -= 1;
            return VRK_ERR_NONE;
        }
        if (a.internalEntry != 0 && a.internalEntry < m_internalTaken.size() && m_internalTaken[a.internalEntry]) {
            m_internalTaken[a.internalEntry] = false;
            m_nextInternal -= 1;
        }
        if (m_cachedResponse.mids == a.mids) {
            std::memset(&m_cachedResponse, 0, sizeof(m_cachedResponse));
        }
        m_allocations.erase(m_allocations.begin() + static_cast<std::ptrdiff_t>(i));
        FreeMids(a.mids, a.count);
        return VRK_ERR_NONE;
    }
    return VRK_ERR_NONE;
}
