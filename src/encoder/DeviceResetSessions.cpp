#include "encoder/DeviceResetSessions.h"

#include "core/Log.h"
#include "encoder/FrameAllocatorLink.h"
#include "encoder/ModuleLifetime.h"
#include "encoder/VRKVideoSession.h"

#include <windows.h>

#include <new>

namespace {

// One kept session. Never freed: the library may hold the link's address until the process ends.
struct KeptSession {
    VRKSession* handle;
    KVFrameAllocatorLink* link;
    KeptSession* next;
};

SRWLOCK g_lock = SRWLOCK_INIT;
KeptSession* g_kept = nullptr;
uint32_t g_count = 0;

} // namespace

namespace DeviceResetSessions {

void Keep(VRKVideoSession* session, VRKVideoENCODE* encoder, KVFrameAllocatorLink* link)
{
    if (link != nullptr) {
        link->Detach();
    }
    if (encoder != nullptr) {
        encoder->Abandon();
        delete encoder;
    }
    VRKSession* handle = nullptr;
    if (session != nullptr) {
        handle = session->Abandon();
        delete session;
    }
    if (handle == nullptr && link == nullptr) {
        return;
    }
    KeepModuleForProcessLife();
    KeptSession* kept = new (std::nothrow) KeptSession{handle, link, nullptr};
    AcquireSRWLockExclusive(&g_lock);
    if (kept != nullptr) {
        kept->next = g_kept;
        g_kept = kept;
    }
    const uint32_t count = ++g_count;
    ReleaseSRWLockExclusive(&g_lock);
    KV_LOG(4, "Vrek SDK session %p left open after a graphics device reset (%lu kept)", static_cast<void*>(handle),
           static_cast<unsigned long>(count));
}

}  // namespace DeviceResetSessions
