// GfxState: the process-wide state of the graphics stand-in behind the control API: fault
// points, counters, the adapter list, the pitch rule and the desktop source. One instance per
// process inside kvgfx.dll.
//
// Every function takes the one state lock itself, so any thread may call any of them; none is
// called with the lock held. Nothing here fails.
#pragma once
#include <cstdint>
#include "GfxControl.h"
#include "GfxHeaders.h"

namespace kvgfx {

// True when the fault point is hit by this call (and consumes one hit); *value receives the
// fault's value.
bool FaultHit(KvGfxFault fault, int64_t* value = nullptr);
// For HRESULT faults: S_OK when not hit, else the fault's value (E_FAIL when it is 0).
HRESULT FaultResult(KvGfxFault fault);

void AddCount(KvGfxCounter counter, int64_t delta = 1);
void SetCount(KvGfxCounter counter, int64_t value);
void CountFunctionCall(uint32_t code);
// When a hold is armed for driver function `code`: disarms it and waits (without the state lock)
// until KvGfx_ReleaseHold, KvGfx_Reset or the hold's time limit.
void WaitIfHeld(uint32_t code);

KvGfxAdapterList AdapterList();
// Row pitch for rows of rowBytes bytes under the current alignment rule.
uint32_t PitchFor(uint32_t rowBytes);

// Composes the desktop into an NV12 image of width x height (chroma rows start height x pitch
// after dst) and advances the compose count.
void ComposeDesktop(uint8_t* dst, uint32_t pitch, uint32_t width, uint32_t height);

} // namespace kvgfx
