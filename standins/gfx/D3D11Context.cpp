// The immediate context of the Direct3D 11 stand-in with its video context and multithread switch.
#include <algorithm>
#include <cstring>

#include "D3D11.h"
#include "EntryTimer.h"
#include "GfxState.h"

namespace kvgfx {

// Holds the multithread lock for one context call when protection is on.
class Context::Guard {
public:
    // Protection is sampled once here and the destructor tests the sampled value, so a switch made
    // by another thread in mid-call cannot leave an Enter without its Leave.
    explicit Guard(Context* c) : m_c(c), m_on(c->m_protected != 0) {
        if (m_on) EnterCriticalSection(&m_c->m_lock);
    }
    ~Guard() {
        if (m_on) LeaveCriticalSection(&m_c->m_lock);
    }

private:
    Context* m_c;
    bool m_on;
};

Context::Context(Device* device)
    : ChildObject(static_cast<ID3D11Device*>(device)), m_device(device) {
    // Windows critical sections are recursive, so a thread that holds the lock through Enter() can
    // still call context methods that take a Guard.
    InitializeCriticalSection(&m_lock);
}

Context::~Context() { DeleteCriticalSection(&m_lock); }

HRESULT STDMETHODCALLTYPE Context::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    // Each interface needs its own cast, since the bases sit at different addresses within the
    // object. The reference is added before the pointer is handed out.
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) ||
        riid == __uuidof(ID3D11DeviceContext)) {
        AddRef();
        *out = static_cast<ID3D11DeviceContext*>(this);
        return S_OK;
    }
    if (riid == __uuidof(ID3D11VideoContext)) {
        AddRef();
        *out = static_cast<ID3D11VideoContext*>(this);
        return S_OK;
    }
    if (riid == __uuidof(ID3D10Multithread)) {
        // The fault makes the interface look absent; it is tested before AddRef so that no
        // reference leaks.
        if (FaultHit(KVGFX_FAULT_NO_MULTITHREAD)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<ID3D10Multithread*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

void STDMETHODCALLTYPE Context::GetDevice(ID3D11Device** out) {
    const EntryTimer timer;
    if (!out) return;
    // The caller receives its own reference and must release it.
    m_device->AddRef();
    *out = m_device;
}

HRESULT STDMETHODCALLTYPE Context::GetPrivateData(REFGUID, UINT* size, void*) {
    const EntryTimer timer;
    if (size) *size = 0;
    return DXGI_ERROR_NOT_FOUND;
}

HRESULT STDMETHODCALLTYPE Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                                       D3D11_MAPPED_SUBRESOURCE* mapped) {
    const EntryTimer timer;
    Guard g(this);
    // Cleared before the checks, so that a refused call leaves a null pData instead of stale
    // values.
    if (mapped) *mapped = D3D11_MAPPED_SUBRESOURCE{};
    ResourceData* r = ResourceOf(resource);
    if (!r || subresource != 0 || (flags & ~UINT(D3D11_MAP_FLAG_DO_NOT_WAIT)) != 0) return E_INVALIDARG;
    bool reads = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
    // Everything but a plain read counts as writing. READ_WRITE sets both flags, so a staging
    // resource then needs both CPU access bits.
    bool writes = type != D3D11_MAP_READ;
    switch (r->usage) {
    case D3D11_USAGE_STAGING:
        if ((reads && !(r->cpuFlags & D3D11_CPU_ACCESS_READ)) || (writes && !(r->cpuFlags & D3D11_CPU_ACCESS_WRITE)) ||
            type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE)
            return E_INVALIDARG;
        break;
    case D3D11_USAGE_DYNAMIC:
        // Dynamic resources are write-only for the CPU and must be mapped with discard or
        // no-overwrite.
        if (type != D3D11_MAP_WRITE_DISCARD && type != D3D11_MAP_WRITE_NO_OVERWRITE) return E_INVALIDARG;
        break;
    default:
        return E_INVALIDARG;  // GPU-only resources cannot be mapped
    }
    // Injected faults come after validation, so a bad usage or map type still reports
    // E_INVALIDARG. The still-drawing fault is consulted only when the caller passed DO_NOT_WAIT.
    HRESULT hr = FaultResult(KVGFX_FAULT_MAP);
    if (FAILED(hr)) return hr;
    if ((flags & D3D11_MAP_FLAG_DO_NOT_WAIT) && FaultHit(KVGFX_FAULT_MAP_STILL_DRAWING))
        return DXGI_ERROR_WAS_STILL_DRAWING;
    if (!mapped) return E_INVALIDARG;
    // The pointer leads straight into the store, not to a copy, so writes take effect at once.
    // DepthPitch covers all rows: a pitch of 256 with 96 rows gives 24576.
    mapped->pData = r->store.data();
    mapped->RowPitch = r->store.pitch();
    mapped->DepthPitch = r->store.pitch() * r->store.totalRows();
    AddCount(KVGFX_COUNT_MAPS);
    return S_OK;
}

// Nothing to write back, because Map exposes the store's own memory. No lock is held between the
// two calls.
void STDMETHODCALLTYPE Context::Unmap(ID3D11Resource*, UINT) { const EntryTimer timer; }

void STDMETHODCALLTYPE Context::CopySubresourceRegion(ID3D11Resource* dst, UINT dstSub, UINT x, UINT y, UINT z,
                                                      ID3D11Resource* src, UINT srcSub, const D3D11_BOX* box) {
    const EntryTimer timer;
    Guard g(this);
    ResourceData* d = ResourceOf(dst);
    ResourceData* s = ResourceOf(src);
    // Invalid copies are dropped, as the runtime drops them.
    if (!d || !s || dstSub != 0 || srcSub != 0 || z != 0 || d == s) return;
    // There is no conversion, so format and storage kind must both match. Immutable targets never
    // change after creation.
    if (d->format != s->format || d->store.kind() != s->store.kind() || d->usage == D3D11_USAGE_IMMUTABLE) return;
    uint32_t left = 0, top = 0, right = s->store.width(), bottom = s->store.height();
    if (box) {
        // Surfaces have a single depth slice, so a box must span exactly 0 to 1.
        if (box->front != 0 || box->back != 1) return;
        left = box->left; top = box->top; right = box->right; bottom = box->bottom;
    }
    // Right and bottom are exclusive. Empty or inverted boxes are dropped here, before the extents
    // are subtracted below, where they would wrap around.
    if (left >= right || top >= bottom || right > s->store.width() || bottom > s->store.height()) return;
    if (x + (right - left) > d->store.width() || y + (bottom - top) > d->store.height()) return;
    // NV12 chroma is halved in both directions, so each coordinate must be even. The OR gathers
    // the low bits: 16 | 8 | 3 is 27, which is odd, and the copy is dropped.
    if (d->store.kind() == PixelKind::NV12 && ((left | top | x | y | right | bottom) & 1)) return;
    d->store.CopyRegion(s->store, left, top, right, bottom, x, y);
}

void STDMETHODCALLTYPE Context::CopyResource(ID3D11Resource* dst, ID3D11Resource* src) {
    const EntryTimer timer;
    ResourceData* d = ResourceOf(dst);
    ResourceData* s = ResourceOf(src);
    // Only the sizes are compared here; format, kind and usage are checked by
    // CopySubresourceRegion, which also takes the lock. Its null box means the whole source.
    if (!d || !s || d->store.width() != s->store.width() || d->store.height() != s->store.height()) return;
    CopySubresourceRegion(dst, 0, 0, 0, 0, src, 0, nullptr);
}

void STDMETHODCALLTYPE Context::UpdateSubresource(ID3D11Resource* dst, UINT dstSub, const D3D11_BOX* box,
                                                  const void* data, UINT rowPitch, UINT) {
    const EntryTimer timer;
    Guard g(this);
    ResourceData* d = ResourceOf(dst);
    // Only default-usage resources accept this path; dynamic and staging ones are written through
    // Map.
    if (!d || dstSub != 0 || !data || d->usage != D3D11_USAGE_DEFAULT) return;
    PixelStore& s = d->store;
    uint32_t left = 0, top = 0, right = s.width(), bottom = s.height();
    if (box) {
        left = box->left; top = box->top; right = box->right; bottom = box->bottom;
    }
    if (left >= right || top >= bottom || right > s.width() || bottom > s.height()) return;
    // For linear storage the box's left and right are byte offsets and the row pitch plays no
    // part: left 16 and right 48 copy 32 bytes to offset 16.
    if (s.kind() == PixelKind::Linear) {
        std::memcpy(s.data() + left, data, right - left);
        return;
    }
    if (s.kind() != PixelKind::Packed) {
        // Planar formats take whole-surface updates only: every row of every plane.
        if (box) return;
        // The caller's data must hold the planes one after another at the same rowPitch. Source
        // and store pitches may differ, hence the copy row by row.
        for (uint32_t r = 0; r < s.totalRows(); ++r)
            std::memcpy(s.data() + size_t(r) * s.pitch(), static_cast<const uint8_t*>(data) + size_t(r) * rowPitch,
                        s.width() * s.bytesPerPixel());
        return;
    }
    // The data starts at the box's corner, not the surface's, so source rows count from r - top.
    // With left 10 and 4 bytes per pixel, each row is written from byte 40.
    uint32_t bpp = s.bytesPerPixel();
    for (uint32_t r = top; r < bottom; ++r)
        std::memcpy(s.data() + size_t(r) * s.pitch() + left * bpp,
                    static_cast<const uint8_t*>(data) + size_t(r - top) * rowPitch, (right - left) * bpp);
}

void STDMETHODCALLTYPE Context::Flush() { const EntryTimer timer; AddCount(KVGFX_COUNT_FLUSHES); }

HRESULT STDMETHODCALLTYPE Context::DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view,
                                                     UINT keySize, const void* key) {
    const EntryTimer timer;
    Guard g(this);
    if (!decoder || !view || (keySize != 0 && !key)) return E_INVALIDARG;
    VideoDecoder* dec = static_cast<VideoDecoder*>(decoder);
    // Frames do not nest: a second begin is refused until DecoderEndFrame clears the flag.
    if (dec->m_inFrame) return E_INVALIDARG;
    // Tested before any state changes, so a failed begin leaves the decoder idle and needs no
    // matching end.
    HRESULT hr = FaultResult(KVGFX_FAULT_BEGIN_FRAME);
    if (FAILED(hr)) return hr;
    dec->m_frameTarget = static_cast<DecoderOutputView*>(view)->texture();
    dec->m_inFrame = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Context::DecoderEndFrame(ID3D11VideoDecoder* decoder) {
    const EntryTimer timer;
    Guard g(this);
    if (!decoder) return E_INVALIDARG;
    VideoDecoder* dec = static_cast<VideoDecoder*>(decoder);
    if (!dec->m_inFrame) return E_INVALIDARG;
    // Cleared before the fault is consulted, so a failing end still closes the frame.
    // m_frameTarget keeps its old value, which is why DecoderExtension tests m_inFrame too.
    dec->m_inFrame = false;
    return FaultResult(KVGFX_FAULT_END_FRAME);
}

HRESULT STDMETHODCALLTYPE Context::DecoderExtension(ID3D11VideoDecoder* decoder,
                                                    const D3D11_VIDEO_DECODER_EXTENSION* ext) {
    const EntryTimer timer;
    Guard g(this);
    if (!decoder || !ext) return E_INVALIDARG;
    // The compose service takes no resources with its records.
    if (ext->ResourceCount != 0 || ext->ppResourceList) return E_INVALIDARG;
    VideoDecoder* dec = static_cast<VideoDecoder*>(decoder);
    // 0x104 composes into the target of the frame begun on this decoder.
    PixelStore* target = dec->m_inFrame && dec->m_frameTarget ? &dec->m_frameTarget->data().store : nullptr;
    // Calls outside a frame are passed on with a null target. The driver's result is returned
    // unchanged.
    return dec->driver().Call(ext->Function, ext->pPrivateInputData, ext->PrivateInputDataSize,
                              ext->pPrivateOutputData, ext->PrivateOutputDataSize, target);
}

// Takes the lock whether or not protection is on. With protection off, Guard skips the lock, so
// other threads' context calls are not held back.
void STDMETHODCALLTYPE Context::Enter() { const EntryTimer timer; EnterCriticalSection(&m_lock); }
void STDMETHODCALLTYPE Context::Leave() { const EntryTimer timer; LeaveCriticalSection(&m_lock); }

WINBOOL STDMETHODCALLTYPE Context::SetMultithreadProtected(WINBOOL protect) {
    const EntryTimer timer;
    // Stores exactly 0 or 1 and returns the previous setting in one atomic step.
    return InterlockedExchange(&m_protected, protect ? 1 : 0) != 0;
}

WINBOOL STDMETHODCALLTYPE Context::GetMultithreadProtected() { const EntryTimer timer; return m_protected != 0; }

} // namespace kvgfx
