// Received: what the stand-in was last handed by the product, kept so that tests can compare
// every field with what the product must send: each driver function code's buffers as they
// arrived (before the driver wrote into them) and the last Direct3D 9 device creation's
// parameters. Read through KvGfx_GetLastDriverCall and KvGfx_GetLastD3D9Device.
//
// Any thread may call these; they take their own lock (never held while calling out) and fail in
// no way. KvGfx_Reset clears them.
#pragma once
#include <cstdint>
#include "GfxHeaders.h"

namespace kvgfx {

// Called by the driver on entry to every call, refused ones included. `createParams` is what
// code 8's block points at (null for other codes or a null address).
void RecordDriverCall(uint32_t function, const void* input, uint32_t inputSize, const void* output,
                      uint32_t outputSize, const void* createParams);
void RecordD3D9Device(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags, const D3DPRESENT_PARAMETERS* pp);
void ResetReceived();

} // namespace kvgfx
