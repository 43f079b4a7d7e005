#pragma once
// ComposeOwnership: who holds the process-wide composition (InitCompose's objects). One owner at
// a time: the caller that set composition up, and only it tears it down or sets it up again.
// The owner check and the set-up or tear-down it guards run under one process-wide lock, so two
// filters connecting at once on two threads never both compose, and neither deletes the
// objects the other composes with.
//
// Threads: any (a graph's thread negotiating a connection, a streaming thread starting a run on
// a new Direct3D version, a pin's destructor). The lock is held across the owner check and
// InitCompose/UninitCompose only; no agent code is called under it. The per-frame compose calls
// of the owner take no lock: nobody else can change composition while it holds it.
//
// Failure: SetUp answers kComposeInUse when another owner holds composition (nothing is touched),
// else InitCompose's result; after a failed InitCompose what it left is torn down and nobody owns
// composition.

#include <windows.h>

#include <cstdint>

// The refusal of a set-up while another owner holds composition.
const HRESULT kComposeInUse = HRESULT_FROM_WIN32(ERROR_BUSY);

class ComposeOwnership {
public:
    // Composition for `owner` at this version and size: refused while another owner holds it;
    // the owner's own earlier set-up is torn down first.
    static HRESULT SetUp(const void* owner, uint32_t dxVersion, uint32_t width, uint32_t height);
    // Tears composition down when `owner` holds it; otherwise nothing.
    static void Release(const void* owner);
    static bool IsOwner(const void* owner);
};
