// The process-wide composition's owner (see ComposeOwnership.h).

#include "compose/ComposeOwnership.h"

#include "compose/ComposeInterface.h"

namespace {
// The lock of the owner and of every set-up and tear-down; never deleted, so that a pin
// destroyed during the module's static destruction still finds it.
CRITICAL_SECTION& OwnerLock()
{
    static CRITICAL_SECTION* lock = [] {
        CRITICAL_SECTION* made = new CRITICAL_SECTION;
        InitializeCriticalSection(made);
        return made;
    }();
    return *lock;
}

// Under OwnerLock.
const void* g_composeOwner = nullptr;

class OwnerLockHold {
public:
    OwnerLockHold() { EnterCriticalSection(&OwnerLock()); }
    ~OwnerLockHold() { LeaveCriticalSection(&OwnerLock()); }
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
