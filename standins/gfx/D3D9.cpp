#include "D3D9.h"
#include "EntryTimer.h"

#include <cstring>
#include <vector>

#include "Desktop.h"
#include "GfxState.h"
#include "Received.h"

namespace kvgfx {
namespace {

// {5EED0000-0003-4000-8000-000000000003}: asks a stand-in Direct3D 9 device for itself.
const GUID kDevice9ImplIid = {0x5EED0000, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
const D3DFORMAT kNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));
const D3DFORMAT kYV12 = static_cast<D3DFORMAT>(MAKEFOURCC('Y', 'V', '1', '2'));
const D3DFORMAT kYUY2 = static_cast<D3DFORMAT>(MAKEFOURCC('Y', 'U', 'Y', '2'));

bool IsRgb32(D3DFORMAT f) { return f == D3DFMT_A8R8G8B8 || f == D3DFMT_X8R8G8B8; }

bool RectInside(const RECT& r, const D3DSURFACE_DESC& d) {
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && UINT(r.right) <= d.Width &&
           UINT(r.bottom) <= d.Height;
}

RECT WholeOf(const D3DSURFACE_DESC& d) { return RECT{0, 0, LONG(d.Width), LONG(d.Height)}; }

// The runtime's checks of CreateDevice's behaviour flags: no unknown bit, exactly one kind of
// vertex processing, a pure device only with hardware vertex processing.
bool ValidBehaviourFlags(DWORD flags) {
    const DWORD known = D3DCREATE_FPU_PRESERVE | D3DCREATE_MULTITHREADED | D3DCREATE_PUREDEVICE |
                        D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING |
                        D3DCREATE_MIXED_VERTEXPROCESSING | D3DCREATE_DISABLE_DRIVER_MANAGEMENT |
                        D3DCREATE_ADAPTERGROUP_DEVICE | D3DCREATE_DISABLE_DRIVER_MANAGEMENT_EX |
                        D3DCREATE_NOWINDOWCHANGES | D3DCREATE_DISABLE_PSGP_THREADING |
                        D3DCREATE_ENABLE_PRESENTSTATS | D3DCREATE_DISABLE_PRINTSCREEN | D3DCREATE_SCREENSAVER;
    const DWORD vp = flags & (D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING |
                              D3DCREATE_MIXED_VERTEXPROCESSING);
    if ((flags & ~known) != 0 || (vp != D3DCREATE_SOFTWARE_VERTEXPROCESSING &&
                                  vp != D3DCREATE_HARDWARE_VERTEXPROCESSING && vp != D3DCREATE_MIXED_VERTEXPROCESSING))
        return false;
    return !(flags & D3DCREATE_PUREDEVICE) || vp == D3DCREATE_HARDWARE_VERTEXPROCESSING;
}

// The runtime's checks of windowed present parameters (the only kind the stand-in serves).
bool ValidWindowedPresentParameters(const D3DPRESENT_PARAMETERS& pp) {
    const DWORD knownFlags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER | D3DPRESENTFLAG_DISCARD_DEPTHSTENCIL |
                             D3DPRESENTFLAG_DEVICECLIP | D3DPRESENTFLAG_VIDEO | D3DPRESENTFLAG_NOAUTOROTATE |
                             D3DPRESENTFLAG_UNPRUNEDMODE | D3DPRESENTFLAG_OVERLAY_LIMITEDRGB |
                             D3DPRESENTFLAG_OVERLAY_YCbCr_BT709 | D3DPRESENTFLAG_OVERLAY_YCbCr_xvYCC |
                             D3DPRESENTFLAG_RESTRICTED_CONTENT | D3DPRESENTFLAG_RESTRICT_SHARED_RESOURCE_DRIVER;
    const UINT interval = pp.PresentationInterval;
    const bool knownInterval = interval == D3DPRESENT_INTERVAL_DEFAULT || interval == D3DPRESENT_INTERVAL_ONE ||
                               interval == D3DPRESENT_INTERVAL_TWO || interval == D3DPRESENT_INTERVAL_THREE ||
                               interval == D3DPRESENT_INTERVAL_FOUR || interval == D3DPRESENT_INTERVAL_IMMEDIATE;
    return pp.Windowed && pp.FullScreen_RefreshRateInHz == 0 && knownInterval && (pp.Flags & ~knownFlags) == 0 &&
           pp.SwapEffect >= D3DSWAPEFFECT_DISCARD && pp.SwapEffect <= D3DSWAPEFFECT_FLIPEX &&
           pp.BackBufferCount <= D3DPRESENT_BACK_BUFFERS_MAX &&
           !(pp.SwapEffect == D3DSWAPEFFECT_COPY && pp.BackBufferCount > 1) &&
           (pp.MultiSampleType == D3DMULTISAMPLE_NONE || pp.SwapEffect == D3DSWAPEFFECT_DISCARD) &&
           !(pp.EnableAutoDepthStencil && pp.AutoDepthStencilFormat == D3DFMT_UNKNOWN);
}

} // namespace

bool SurfaceFormatInfo(D3DFORMAT format, PixelKind* kind, uint32_t* bpp) {
    if (format == kNV12) { *kind = PixelKind::NV12; *bpp = 1; return true; }
    if (format == kYV12) { *kind = PixelKind::YV12; *bpp = 1; return true; }
    if (format == kYUY2) { *kind = PixelKind::Packed; *bpp = 2; return true; }
    switch (format) {
    case D3DFMT_P8: *kind = PixelKind::Packed; *bpp = 1; return true;
    case D3DFMT_R8G8B8: *kind = PixelKind::Packed; *bpp = 3; return true;
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8: *kind = PixelKind::Packed; *bpp = 4; return true;
    default: return false;
    }
}

// --------------------------------------------------------------------------------------- Surface

Surface9::Surface9(Device9* device, bool ownedByDevice, const D3DSURFACE_DESC& desc, bool lockable)
    : m_device(device), m_ownedByDevice(ownedByDevice), m_desc(desc), m_lockable(lockable) {
    PixelKind kind;
    uint32_t bpp;
    m_valid = SurfaceFormatInfo(desc.Format, &kind, &bpp) && m_store.Create(kind, bpp, desc.Width, desc.Height);
    if (!m_ownedByDevice) m_device->AddRef();
    AddCount(KVGFX_COUNT_D3D9_SURFACES);
}

Surface9::~Surface9() {
    if (!m_ownedByDevice) m_device->Release();
}

HRESULT STDMETHODCALLTYPE Surface9::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirect3DResource9) || riid == __uuidof(IDirect3DSurface9)) {
        AddRef();
        *out = static_cast<IDirect3DSurface9*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE Surface9::GetDevice(IDirect3DDevice9** out) {
    const EntryTimer timer;
    if (!out) return D3DERR_INVALIDCALL;
    m_device->AddRef();
    *out = m_device;
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Surface9::GetContainer(REFIID riid, void** out) {
    const EntryTimer timer;
    // A stand-alone surface's container is its device.
    if (!out) return D3DERR_INVALIDCALL;
    return m_device->QueryInterface(riid, out);
}

HRESULT STDMETHODCALLTYPE Surface9::GetDesc(D3DSURFACE_DESC* desc) {
    const EntryTimer timer;
    if (!desc) return D3DERR_INVALIDCALL;
    *desc = m_desc;
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Surface9::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) {
    const EntryTimer timer;
    if (!locked) return D3DERR_INVALIDCALL;
    locked->pBits = nullptr;
    locked->Pitch = 0;
    if (!m_lockable || m_locked) return D3DERR_INVALIDCALL;
    uint8_t* bits = m_store.data();
    if (rect) {
        if (!RectInside(*rect, m_desc)) return D3DERR_INVALIDCALL;
        // Planar surfaces lock whole; packed ones at the rectangle's first pixel.
        if (m_store.kind() != PixelKind::Packed) {
            if (rect->left != 0 || rect->top != 0 || UINT(rect->right) != m_desc.Width || UINT(rect->bottom) != m_desc.Height)
                return D3DERR_INVALIDCALL;
        } else {
            bits += size_t(rect->top) * m_store.pitch() + size_t(rect->left) * m_store.bytesPerPixel();
        }
    }
    HRESULT hr = FaultResult(KVGFX_FAULT_D3D9_LOCK);
    if (FAILED(hr)) return hr;
    m_locked = true;
    locked->pBits = bits;
    locked->Pitch = INT(m_store.pitch());
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Surface9::UnlockRect() {
    const EntryTimer timer;
    if (!m_locked) return D3DERR_INVALIDCALL;
    m_locked = false;
    return D3D_OK;
}

// ---------------------------------------------------------------------------------------- Device

Device9::Device9(D3D9Ex* d3d, const D3DDEVICE_CREATION_PARAMETERS& create, const D3DPRESENT_PARAMETERS& pp)
    : m_d3d(d3d), m_create(create), m_pp(pp) {
    if (m_pp.BackBufferWidth == 0) m_pp.BackBufferWidth = 640;
    if (m_pp.BackBufferHeight == 0) m_pp.BackBufferHeight = 480;
    if (m_pp.BackBufferFormat == D3DFMT_UNKNOWN) m_pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    if (m_pp.BackBufferCount == 0) m_pp.BackBufferCount = 1;
    D3DSURFACE_DESC bd{};
    bd.Format = m_pp.BackBufferFormat;
    bd.Type = D3DRTYPE_SURFACE;
    bd.Usage = D3DUSAGE_RENDERTARGET;
    bd.Pool = D3DPOOL_DEFAULT;
    bd.Width = m_pp.BackBufferWidth;
    bd.Height = m_pp.BackBufferHeight;
    m_backBuffer = new Surface9(this, true, bd, (m_pp.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0);
    AddCount(KVGFX_COUNT_D3D9_DEVICES);
}

Device9::~Device9() { m_backBuffer->Release(); }

Device9* Device9::From(IUnknown* unknown) {
    if (!unknown) return nullptr;
    void* p = nullptr;
    if (FAILED(unknown->QueryInterface(kDevice9ImplIid, &p)) || !p) return nullptr;
    Device9* d = static_cast<Device9*>(p);
    d->Release();
    return d;
}

HRESULT Device9::MakeSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool, DWORD usage, bool lockable,
                             IDirect3DSurface9** out) {
    *out = nullptr;
    PixelKind kind;
    uint32_t bpp;
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || !SurfaceFormatInfo(format, &kind, &bpp))
        return D3DERR_INVALIDCALL;
    if ((kind == PixelKind::NV12 || kind == PixelKind::YV12) && ((width | height) & 1)) return D3DERR_INVALIDCALL;
    D3DSURFACE_DESC d{};
    d.Format = format;
    d.Type = D3DRTYPE_SURFACE;
    d.Usage = usage;
    d.Pool = pool;
    d.Width = width;
    d.Height = height;
    Surface9* s = new Surface9(this, false, d, lockable);
    if (!s->valid()) {
        s->Release();
        return E_OUTOFMEMORY;
    }
    *out = s;
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Device9::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == kDevice9ImplIid || riid == __uuidof(IUnknown) || riid == __uuidof(IDirect3DDevice9) ||
        riid == __uuidof(IDirect3DDevice9Ex)) {
        AddRef();
        *out = static_cast<IDirect3DDevice9Ex*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE Device9::TestCooperativeLevel() {
    const EntryTimer timer;
    return FaultHit(KVGFX_FAULT_D3D9_NOT_RESET) ? D3DERR_DEVICENOTRESET : D3D_OK;
}

HRESULT STDMETHODCALLTYPE Device9::GetDirect3D(IDirect3D9** out) {
    const EntryTimer timer;
    if (!out) return D3DERR_INVALIDCALL;
    m_d3d->AddRef();
    *out = m_d3d.get();
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Device9::GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* out) {
    const EntryTimer timer;
    if (!out) return D3DERR_INVALIDCALL;
    *out = m_create;
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Device9::Reset(D3DPRESENT_PARAMETERS* pp) {
    const EntryTimer timer;
    return pp ? D3D_OK : D3DERR_INVALIDCALL;  // the back buffer keeps its size: nothing is shown
}

HRESULT STDMETHODCALLTYPE Device9::Present(const RECT*, const RECT*, HWND, const RGNDATA*) {
    const EntryTimer timer;
    AddCount(KVGFX_COUNT_PRESENTS);
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Device9::GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type,
                                                 IDirect3DSurface9** out) {
    const EntryTimer timer;
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    if (swapChain != 0 || index != 0 || type != D3DBACKBUFFER_TYPE_MONO) return D3DERR_INVALIDCALL;
    HRESULT hr = FaultResult(KVGFX_FAULT_D3D9_BACK_BUFFER);
    if (FAILED(hr)) return hr;
    m_backBuffer->AddRef();
    *out = m_backBuffer;
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Device9::CreateRenderTarget(UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE ms,
                                                      DWORD, WINBOOL lockable, IDirect3DSurface9** out, HANDLE* shared) {
    const EntryTimer timer;
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    if (ms != D3DMULTISAMPLE_NONE || shared) return D3DERR_INVALIDCALL;
    HRESULT hr = FaultResult(KVGFX_FAULT_D3D9_CREATE_SURFACE);
    if (FAILED(hr)) return hr;
    return MakeSurface(width, height, format, D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET, lockable != FALSE, out);
}

HRESULT STDMETHODCALLTYPE Device9::StretchRect(IDirect3DSurface9* src, const RECT* srcRect, IDirect3DSurface9* dst,
                                               const RECT* dstRect, D3DTEXTUREFILTERTYPE) {
    const EntryTimer timer;
    if (!src || !dst || src == dst) return D3DERR_INVALIDCALL;
    Surface9* s = Surface9::From(src);
    Surface9* d = Surface9::From(dst);
    RECT sr = srcRect ? *srcRect : WholeOf(s->desc());
    RECT dr = dstRect ? *dstRect : WholeOf(d->desc());
    if (!RectInside(sr, s->desc()) || !RectInside(dr, d->desc())) return D3DERR_INVALIDCALL;
    if (s->desc().Pool != D3DPOOL_DEFAULT || d->desc().Pool != D3DPOOL_DEFAULT) return D3DERR_INVALIDCALL;
    PixelStore& ss = s->store();
    PixelStore& ds = d->store();
    const uint32_t sw = sr.right - sr.left, sh = sr.bottom - sr.top, dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    D3DFORMAT sf = s->desc().Format, df = d->desc().Format;
    // Nearest-neighbour sampling: destination pixel (x, y) takes source pixel
    // (left + x * sw / dw, top + y * sh / dh).
    auto sx = [&](uint32_t x) { return sr.left + uint64_t(x) * sw / dw; };
    auto sy = [&](uint32_t y) { return sr.top + uint64_t(y) * sh / dh; };
    if (sf == df && ss.kind() == PixelKind::Packed) {
        uint32_t bpp = ss.bytesPerPixel();
        for (uint32_t y = 0; y < dh; ++y)
            for (uint32_t x = 0; x < dw; ++x)
                std::memcpy(ds.data() + size_t(dr.top + y) * ds.pitch() + size_t(dr.left + x) * bpp,
                            ss.data() + size_t(sy(y)) * ss.pitch() + size_t(sx(x)) * bpp, bpp);
        return D3D_OK;
    }
    if (sf == df && sf == kNV12) {
        if ((dr.left | dr.top | dr.right | dr.bottom) & 1) return D3DERR_INVALIDCALL;
        for (uint32_t y = 0; y < dh; ++y)
            for (uint32_t x = 0; x < dw; ++x)
                ds.data()[size_t(dr.top + y) * ds.pitch() + dr.left + x] = ss.data()[size_t(sy(y)) * ss.pitch() + sx(x)];
        uint8_t* dc = ds.data() + size_t(ds.height()) * ds.pitch();
        const uint8_t* sc = ss.data() + size_t(ss.height()) * ss.pitch();
        for (uint32_t y = 0; y < dh / 2; ++y)
            for (uint32_t x = 0; x < dw / 2; ++x) {
                size_t from = size_t(sy(y * 2) / 2) * ss.pitch() + (sx(x * 2) / 2) * 2;
                size_t to = size_t(dr.top / 2 + y) * ds.pitch() + (dr.left / 2 + x) * 2;
                dc[to] = sc[from];
                dc[to + 1] = sc[from + 1];
            }
        return D3D_OK;
    }
    if (IsRgb32(sf) && df == kNV12) {
        if ((dr.left | dr.top | dr.right | dr.bottom) & 1) return D3DERR_INVALIDCALL;
        std::vector<uint8_t> bgra(size_t(dw) * dh * 4);
        for (uint32_t y = 0; y < dh; ++y)
            for (uint32_t x = 0; x < dw; ++x) {
                std::memcpy(&bgra[(size_t(y) * dw + x) * 4], ss.data() + size_t(sy(y)) * ss.pitch() + size_t(sx(x)) * 4, 4);
                if (sf == D3DFMT_X8R8G8B8) bgra[(size_t(y) * dw + x) * 4 + 3] = 255;
            }
        // Convert into a scratch NV12 of the rectangle's size, then place it.
        PixelStore part;
        part.Create(PixelKind::NV12, 1, dw, dh);
        BgraToNV12(bgra.data(), dw * 4, dw, dh, part.data(), part.pitch());
        ds.CopyRegion(part, 0, 0, dw, dh, dr.left, dr.top);
        return D3D_OK;
    }
    return D3DERR_INVALIDCALL;
}

HRESULT STDMETHODCALLTYPE Device9::ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR colour) {
    const EntryTimer timer;
    if (!surface) return D3DERR_INVALIDCALL;
    Surface9* s = Surface9::From(surface);
    RECT r = rect ? *rect : WholeOf(s->desc());
    if (!RectInside(r, s->desc()) || !IsRgb32(s->desc().Format)) return D3DERR_INVALIDCALL;
    for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x)
            std::memcpy(s->store().data() + size_t(y) * s->store().pitch() + size_t(x) * 4, &colour, 4);
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE Device9::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                               IDirect3DSurface9** out, HANDLE* shared) {
    const EntryTimer timer;
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    if (shared || pool == D3DPOOL_MANAGED) return D3DERR_INVALIDCALL;
    HRESULT hr = FaultResult(KVGFX_FAULT_D3D9_CREATE_SURFACE);
    if (FAILED(hr)) return hr;
    return MakeSurface(width, height, format, pool, 0, true, out);
}

HRESULT STDMETHODCALLTYPE Device9::PresentEx(const RECT* a, const RECT* b, HWND w, const RGNDATA* r, DWORD) {
    const EntryTimer timer;
    return Present(a, b, w, r);
}

// ------------------------------------------------------------------------------------ Direct3D 9

HRESULT STDMETHODCALLTYPE D3D9Ex::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirect3D9) || riid == __uuidof(IDirect3D9Ex)) {
        AddRef();
        *out = static_cast<IDirect3D9Ex*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE D3D9Ex::GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER9* id) {
    const EntryTimer timer;
    if (adapter != 0 || !id) return D3DERR_INVALIDCALL;
    *id = D3DADAPTER_IDENTIFIER9{};
    strcpy(id->Driver, "kvgfx.dll");
    strcpy(id->Description, "Stand-in maker graphics adapter");
    strcpy(id->DeviceName, "\\\\.\\DISPLAY1");
    id->VendorId = KVGFX_MAKER_VENDOR_ID;
    id->DeviceId = KVGFX_MAKER_DEVICE_ID;
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE D3D9Ex::GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) {
    const EntryTimer timer;
    if (adapter != 0 || !mode) return D3DERR_INVALIDCALL;
    *mode = D3DDISPLAYMODE{1920, 1080, 60, D3DFMT_X8R8G8B8};
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE D3D9Ex::CheckDeviceType(UINT adapter, D3DDEVTYPE type, D3DFORMAT, D3DFORMAT, WINBOOL) {
    const EntryTimer timer;
    return adapter == 0 && type == D3DDEVTYPE_HAL ? D3D_OK : D3DERR_NOTAVAILABLE;
}

HRESULT STDMETHODCALLTYPE D3D9Ex::CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT, DWORD, D3DRESOURCETYPE,
                                                    D3DFORMAT format) {
    const EntryTimer timer;
    PixelKind kind;
    uint32_t bpp;
    if (adapter != 0 || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
    return SurfaceFormatInfo(format, &kind, &bpp) ? D3D_OK : D3DERR_NOTAVAILABLE;
}

HRESULT STDMETHODCALLTYPE D3D9Ex::CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                                               D3DPRESENT_PARAMETERS* pp, IDirect3DDevice9** out) {
    const EntryTimer timer;
    IDirect3DDevice9Ex* ex = nullptr;
    HRESULT hr = CreateDeviceEx(adapter, type, focus, flags, pp, nullptr, out ? &ex : nullptr);
    if (out) *out = ex;
    return hr;
}

HRESULT STDMETHODCALLTYPE D3D9Ex::CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                                                 D3DPRESENT_PARAMETERS* pp, D3DDISPLAYMODEEX* mode,
                                                 IDirect3DDevice9Ex** out) {
    const EntryTimer timer;
    RecordD3D9Device(adapter, type, focus, flags, pp);
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    if (adapter != 0 || type != D3DDEVTYPE_HAL || !pp || mode || !ValidBehaviourFlags(flags) ||
        !ValidWindowedPresentParameters(*pp))
        return D3DERR_INVALIDCALL;
    PixelKind kind;
    uint32_t bpp;
    if (pp->BackBufferFormat != D3DFMT_UNKNOWN &&
        (!SurfaceFormatInfo(pp->BackBufferFormat, &kind, &bpp) || kind != PixelKind::Packed))
        return D3DERR_INVALIDCALL;
    HRESULT hr = FaultResult(KVGFX_FAULT_D3D9_CREATE_DEVICE);
    if (FAILED(hr)) return hr;
    D3DDEVICE_CREATION_PARAMETERS cp{adapter, type, focus, flags};
    *out = new Device9(this, cp, *pp);
    return D3D_OK;
}

HRESULT STDMETHODCALLTYPE D3D9Ex::GetAdapterLUID(UINT adapter, LUID* luid) {
    const EntryTimer timer;
    if (adapter != 0 || !luid) return D3DERR_INVALIDCALL;
    luid->LowPart = 0x1001;
    luid->HighPart = 0;
    return D3D_OK;
}

} // namespace kvgfx

using namespace kvgfx;

extern "C" HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** out) {
    const EntryTimer timer;
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    if (sdkVersion != D3D_SDK_VERSION) return D3DERR_NOTAVAILABLE;
    HRESULT hr = FaultResult(KVGFX_FAULT_D3D9_CREATE);
    if (FAILED(hr)) return hr;
    *out = new D3D9Ex;
    return S_OK;
}

extern "C" IDirect3D9* WINAPI Direct3DCreate9(UINT sdkVersion) {
    const EntryTimer timer;
    if (sdkVersion != D3D_SDK_VERSION) return nullptr;
    return new D3D9Ex;
}
