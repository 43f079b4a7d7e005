#pragma once
// KVFrameAllocatorLink: the frame-allocator record one library session holds. The library keeps
// the record it was handed (its address, or a copy of the pointer and callbacks in it) for as long
// as the session lives, and a session left open after a device reset outlives the encoder and its
// allocators. So the session is never handed the allocator's own record: it gets this link's,
// whose callbacks pass every call on to the allocator while the link is attached, and answer -6
// (missing handle), touching nothing, once it is detached. A link of a session left open stays
// allocated, detached, for the life of the process (DeviceResetSessions).
//
// Threads: the library calls the callbacks from inside its functions; Detach may run on another
// thread. One lock of the link: the callbacks hold it shared while they call the allocator,
// Detach exclusive, so Detach returns only when no call into the allocator is running.
//
// Failure: the callbacks answer the allocator's status, or -6 once detached.

#include "dispatcher/VrkApi.h"

#include <windows.h>

class KVFrameAllocatorLink {
public:
    // Passes calls on to `target` (the record of the encoder's allocator) until Detach.
    explicit KVFrameAllocatorLink(const vrkFrameAllocator* target);
    KVFrameAllocatorLink(const KVFrameAllocatorLink&) = delete;
    KVFrameAllocatorLink& operator=(const KVFrameAllocatorLink&) = delete;

    // The record handed to the library session (pthis = this link).
    vrkFrameAllocator* Record() { return &m_record; }
    // From now on every callback answers -6 without calling the allocator.
    void Detach();

private:
    static VRKStatus Alloc_(void* pthis, vrkFrameAllocRequest* request, vrkFrameAllocResponse* response);
    static VRKStatus Lock_(void* pthis, vrkMemId mid, vrkFrameData* frameData);
    static VRKStatus Unlock_(void* pthis, vrkMemId mid, vrkFrameData* frameData);
    static VRKStatus GetHDL_(void* pthis, vrkMemId mid, vrkHDL* handle);
    static VRKStatus Free_(void* pthis, vrkFrameAllocResponse* response);
    // Calls `call` on the target under the shared lock, or answers -6 once detached.
    template <typename Call>
    static VRKStatus Forward(void* pthis, const Call& call);

    vrkFrameAllocator m_record;
    SRWLOCK m_lock;
    const vrkFrameAllocator* m_target;  // null once detached
};
