#pragma once
// CComposeServiceDX11: the client of the driver's compose service on Direct3D 11. At start it
// makes the one-time queries in the driver's order (format counts 0x100, formats 0x101, then the
// counters 0x102 and 0x103); per frame it composes the desktop into decoder target 0 with one
// decoder frame around the 0x104 compose call and reports whether the content is protected.
//
// Owned by CComposeDeviceDX11; it borrows the window (device, decoder, surfaces) and the encode
// device (the decoder-call transport). Init runs on the thread that initialises composition,
// Compose on the pin's streaming thread; no lock.
//
// Failure: HRESULTs. Init answers E_FAIL for any failed step; Compose answers the 0x104 result and
// fills its out-pointers whatever the result.

#include "compose/ComposeFormatStore.h"

#include <windows.h>

#include <cstdint>

class CVideoWindowDX11;
class CVideoEncDeviceDX11;
struct ID3D11Texture2D;
struct KVFrameMidDX11;

class CComposeServiceDX11 {
public:
    CComposeServiceDX11();
    // Frees the format counts, the two format arrays and the format record (the store's).
    ~CComposeServiceDX11();

    CComposeServiceDX11(const CComposeServiceDX11&) = delete;
    CComposeServiceDX11& operator=(const CComposeServiceDX11&) = delete;

    HRESULT Init(CVideoWindowDX11* window, CVideoEncDeviceDX11* encodeDevice);
    HRESULT QueryComposeFormatCount();
    HRESULT QueryComposeFormats();
    HRESULT InitComposeState();
    // One compose. Each out-pointer may be null; the first argument is not used.
    HRESULT Compose(uint32_t unused, ID3D11Texture2D** surface, uint32_t* encrypted, KVFrameMidDX11** memId);

private:
    ComposeFormatStore m_formatStore;    // the 0x100 and 0x101 buffers
    CVideoWindowDX11* m_window;          // not owned
    CVideoEncDeviceDX11* m_encodeDevice; // not owned
};
