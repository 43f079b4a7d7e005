// The Direct3D 9Ex and DXVA2 objects of the graphics stand-in: the Direct3D 9Ex object, its
// device (created without a window), surfaces in CPU memory, the DXVA2 device manager, the
// decoder and processor services, and the auxiliary decoder that carries the driver's compose
// service (ComposeDriver) through Execute.
//
// Threads: reference counts are atomic; the device manager guards its handles and device lock
// with its own mutex (LockDevice may block). Devices are treated as multithreaded; surfaces and
// decoders carry no lock (their users order themselves). Failures are the documented results
// (D3DERR_INVALIDCALL, E_INVALIDARG, E_HANDLE, DXVA2_E_NEW_VIDEO_DEVICE ...) or an injected
// fault's result; the auxiliary Execute can be made to raise a structured exception.
#pragma once
#include <condition_variable>
#include <mutex>
#include <set>

#include "ComObject.h"
#include "EntryTimer.h"
#include "ComStubs.h"
#include "ComposeDriver.h"
#include "PixelStore.h"

namespace kvgfx {

class D3D9Ex;
class Device9;

class Surface9 final : public ComObject<Stub_IDirect3DSurface9> {
public:
    // `device` is referenced unless `ownedByDevice` (the back buffer, which the device owns).
    Surface9(Device9* device, bool ownedByDevice, const D3DSURFACE_DESC& desc, bool lockable);
    ~Surface9() override;
    bool valid() const { return m_valid; }
    PixelStore& store() { return m_store; }
    const D3DSURFACE_DESC& desc() const { return m_desc; }
    static Surface9* From(IDirect3DSurface9* s) { return static_cast<Surface9*>(s); }
    // The DXVA2 surface type a video service made it with; ~0 for a Direct3D 9 surface.
    DWORD videoType() const { return m_videoType; }
    void SetVideoType(DWORD type) { m_videoType = type; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    // IDirect3DResource9
    HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** out) override;
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, const void*, DWORD, DWORD) override { const EntryTimer timer; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, void*, DWORD*) override { const EntryTimer timer; return D3DERR_NOTFOUND; }
    HRESULT STDMETHODCALLTYPE FreePrivateData(REFGUID) override { const EntryTimer timer; return D3DERR_NOTFOUND; }
    D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override { const EntryTimer timer; return D3DRTYPE_SURFACE; }
    // IDirect3DSurface9
    HRESULT STDMETHODCALLTYPE GetContainer(REFIID riid, void** out) override;
    HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* desc) override;
    HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE UnlockRect() override;

private:
    Device9* m_device;
    bool m_ownedByDevice;
    D3DSURFACE_DESC m_desc;
    bool m_lockable;
    bool m_locked = false;
    bool m_valid;
    DWORD m_videoType = ~DWORD(0);
    PixelStore m_store;
};

class Device9 final : public ComObject<Stub_IDirect3DDevice9Ex> {
public:
    Device9(D3D9Ex* d3d, const D3DDEVICE_CREATION_PARAMETERS& create, const D3DPRESENT_PARAMETERS& pp);
    ~Device9() override;
    // The stand-in device behind an interface, or null when it is not one of ours.
    static Device9* From(IUnknown* unknown);
    // A new surface of this device (a new reference) or the failure.
    HRESULT MakeSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool, DWORD usage, bool lockable,
                        IDirect3DSurface9** out);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    // IDirect3DDevice9, in declaration order.
    HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override;
    HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D9** out) override;
    HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* out) override;
    UINT STDMETHODCALLTYPE GetNumberOfSwapChains() override { const EntryTimer timer; return 1; }
    HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* pp) override;
    HRESULT STDMETHODCALLTYPE Present(const RECT*, const RECT*, HWND, const RGNDATA*) override;
    HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type,
                                            IDirect3DSurface9** out) override;
    HRESULT STDMETHODCALLTYPE CreateRenderTarget(UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE ms,
                                                 DWORD quality, WINBOOL lockable, IDirect3DSurface9** out,
                                                 HANDLE* shared) override;
    HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9* src, const RECT* srcRect, IDirect3DSurface9* dst,
                                          const RECT* dstRect, D3DTEXTUREFILTERTYPE filter) override;
    HRESULT STDMETHODCALLTYPE ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR colour) override;
    HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                          IDirect3DSurface9** out, HANDLE* shared) override;
    // IDirect3DDevice9Ex
    HRESULT STDMETHODCALLTYPE PresentEx(const RECT*, const RECT*, HWND, const RGNDATA*, DWORD) override;
    HRESULT STDMETHODCALLTYPE CheckDeviceState(HWND) override { const EntryTimer timer; return S_OK; }
    HRESULT STDMETHODCALLTYPE ResetEx(D3DPRESENT_PARAMETERS* pp, D3DDISPLAYMODEEX*) override { const EntryTimer timer; return Reset(pp); }

private:
    Com<D3D9Ex> m_d3d;
    D3DDEVICE_CREATION_PARAMETERS m_create;
    D3DPRESENT_PARAMETERS m_pp;
    Surface9* m_backBuffer = nullptr;  // owned
};

class D3D9Ex final : public ComObject<Stub_IDirect3D9Ex> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    UINT STDMETHODCALLTYPE GetAdapterCount() override { const EntryTimer timer; return 1; }
    HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* id) override;
    HRESULT STDMETHODCALLTYPE GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override;
    HRESULT STDMETHODCALLTYPE CheckDeviceType(UINT adapter, D3DDEVTYPE type, D3DFORMAT display, D3DFORMAT back,
                                              WINBOOL windowed) override;
    HRESULT STDMETHODCALLTYPE CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, DWORD usage,
                                                D3DRESOURCETYPE rtype, D3DFORMAT format) override;
    HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                                           D3DPRESENT_PARAMETERS* pp, IDirect3DDevice9** out) override;
    HRESULT STDMETHODCALLTYPE CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                                             D3DPRESENT_PARAMETERS* pp, D3DDISPLAYMODEEX* mode,
                                             IDirect3DDevice9Ex** out) override;
    HRESULT STDMETHODCALLTYPE GetAdapterLUID(UINT adapter, LUID* luid) override;
};

// The formats stand-in surfaces take, with their layout; false for any other format.
bool SurfaceFormatInfo(D3DFORMAT format, PixelKind* kind, uint32_t* bpp);

} // namespace kvgfx
