// The process-wide composition's owner (see ComposeOwnership.h).

#include "compose/ComposeOwnership.h"

#include "compose/ComposeInterface.h"

namespace {
// The lock of the owner and of every set-up and tear-down. A slim lock needs no set-up or
// clean-up, so it is there for the module's whole life, from its load to its unload. Never taken
// twice by one thread: nothing under it comes back here.
SRWLOCK g_ownerLock = SRWLOCK_INIT;

// Under g_ownerLock.
const void* g_composeOwner = nullptr;

class OwnerLockHold {
public:
    OwnerLockHold() { AcquireSRWLockExclusive(&g_ownerLock); }
    ~OwnerLockHold() { ReleaseSRWLockExclusive(&g_ownerLock); }
    OwnerLockHold(const OwnerLockHold&) = delete;
    OwnerLockHold& operator=(const OwnerLockHold&) = delete;
};
}  // namespace

HRESULT ComposeOwnership::SetUp(const void* owner, uint32_t dxVersion, uint32_t width, uint32_t height)
{
    OwnerLockHold hold;
    if (g_composeOwner != nullptr && g_composeOwner != owner) {
        return kComposeInUse;
    }
    if (g_composeOwner == owner) {
        (void)UninitCompose();
        g_composeOwner = nullptr;
    }
    const HRESULT hr = InitCompose(dxVersion, width, height);
    if (FAILED(hr)) {
        // A failed set-up may leave part of a path behind; nobody else can hold it.
        (void)UninitCompose();
        return hr;
    }
    g_composeOwner = owner;
    return hr;
}

void ComposeOwnership::Release(const void* owner)
{
    OwnerLockHold hold;
    if (owner != nullptr && g_composeOwner == owner) {
        (void)UninitCompose();
        g_composeOwner = nullptr;
    }
}

bool ComposeOwnership::IsOwner(const void* owner)
{
    OwnerLockHold hold;
    return owner != nullptr && g_composeOwner == owner;
}
