#pragma once
// CComposeDeviceDX11: the Direct3D 11 compose device that the compose interface holds while the
// pin's Direct3D version is 11. It owns the window (device, decoder on the driver's compose
// profile, surfaces), the compose-service client and the decoder-call transport, initialises them
// for the frame size (rounded up to multiples of 16) and performs one compose per frame. The
// encoder borrows its device, immediate context and surfaces (no references are added here).
//
// Threads: Init runs on the thread that first initialises composition (media-type negotiation),
// Compose and the getters on the pin's streaming thread, destruction when composition is
// uninitialised; never at once, so there is no lock. The immediate context is
// multithread-protected because the encoding library uses it as well.
//
// Failure: Init answers E_FAIL (also after a partial set-up, which stays in place until the
// object is deleted); Compose answers E_FAIL when not initialised or when the driver's compose
// fails, having filled its out-pointers in the latter case; the getters answer null or E_FAIL
// before a successful Init.
//
// InitComposeTrace and UninitComposeTrace register and unregister the compose side's trace
// provider; the filter calls them at creation and destruction.

#include "compose/KVFrameMidDX11.h"

#include <windows.h>
#include <d3d11.h>

#include <cstdint>

class CVideoWindowDX11;
class CComposeServiceDX11;
class CVideoEncDeviceDX11;

class CComposeDeviceDX11 {
public:
    CComposeDeviceDX11();
    ~CComposeDeviceDX11();

    CComposeDeviceDX11(const CComposeDeviceDX11&) = delete;
    CComposeDeviceDX11& operator=(const CComposeDeviceDX11&) = delete;

    // reserved is ignored (the compose interface passes 0). S_OK when initialised, also when it
    // already was; E_FAIL otherwise.
    HRESULT Init(void* reserved, uint32_t width, uint32_t height);
    // One compose into the target surface. Each out-pointer may be null: the surface (no
    // reference added), the driver's protected byte (0 to 255), the address of the main memory id.
    HRESULT Compose(ID3D11Texture2D** surface, uint32_t* encrypted, KVFrameMidDX11** memId);

    ID3D11Device* GetDevice() const;
    ID3D11DeviceContext* GetContext() const;
    HRESULT GetSurfaces(ID3D11Texture2D** targets, ID3D11Texture2D** staging, const uint32_t* capacity,
                        ID3D11Buffer** p8, const uint32_t* p8Capacity);
    HRESULT GetDeviceAndContext(ID3D11Device** device, ID3D11DeviceContext** context);

private:
    CVideoWindowDX11* m_window;
    CComposeServiceDX11* m_service;
    CVideoEncDeviceDX11* m_encodeDevice;
    uint32_t m_initialized;
};

// Trace provider registration of the compose side. InitComposeTrace answers the registration's
// status (0 when registered); only a registration that answered 0 is given back with one
// UninitComposeTrace, which returns 0.
int InitComposeTrace();
int UninitComposeTrace();
