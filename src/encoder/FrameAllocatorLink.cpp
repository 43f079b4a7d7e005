#include "encoder/FrameAllocatorLink.h"

KVFrameAllocatorLink::KVFrameAllocatorLink(const vrkFrameAllocator* target)
    : m_record(), m_lock(SRWLOCK_INIT), m_target(target)
{
    m_record.pthis = this;
    m_record.Alloc = &KVFrameAllocatorLink::Alloc_;
    m_record.Lock = &KVFrameAllocatorLink::Lock_;
    m_record.Unlock = &KVFrameAllocatorLink::Unlock_;
    m_record.GetHDL = &KVFrameAllocatorLink::GetHDL_;
    m_record.Free = &KVFrameAllocatorLink::Free_;
}

void KVFrameAllocatorLink::Detach()
{
    AcquireSRWLockExclusive(&m_lock);
    m_target = nullptr;
    ReleaseSRWLockExclusive(&m_lock);
}

template <typename Call>
VRKStatus KVFrameAllocatorLink::Forward(void* pthis, const Call& call)
{
    KVFrameAllocatorLink* link = static_cast<KVFrameAllocatorLink*>(pthis);
    if (link == nullptr) {
        return VRK_ERR_INVALID_HANDLE;
    }
    AcquireSRWLockShared(&link->m_lock);
    const VRKStatus status = link->m_target != nullptr ? call(*link->m_target) : VRK_ERR_INVALID_HANDLE;
    ReleaseSRWLockShared(&link->m_lock);
    return status;
}

VRKStatus KVFrameAllocatorLink::Alloc_(void* pthis, vrkFrameAllocRequest* request, vrkFrameAllocResponse* response)
{
    return Forward(pthis, [&](const vrkFrameAllocator& t) { return t.Alloc(t.pthis, request, response); });
}

VRKStatus KVFrameAllocatorLink::Lock_(void* pthis, vrkMemId mid, vrkFrameData* frameData)
{
    return Forward(pthis, [&](const vrkFrameAllocator& t) { return t.Lock(t.pthis, mid, frameData); });
}

VRKStatus KVFrameAllocatorLink::Unlock_(void* pthis, vrkMemId mid, vrkFrameData* frameData)
{
    return Forward(pthis, [&](const vrkFrameAllocator& t) { return t.Unlock(t.pthis, mid, frameData); });
}

VRKStatus KVFrameAllocatorLink::GetHDL_(void* pthis, vrkMemId mid, vrkHDL* handle)
{
    return Forward(pthis, [&](const vrkFrameAllocator& t) { return t.GetHDL(t.pthis, mid, handle); });
}

VRKStatus KVFrameAllocatorLink::Free_(void* pthis, vrkFrameAllocResponse* response)
{
    return Forward(pthis, [&](const vrkFrameAllocator& t) { return t.Free(t.pthis, response); });
}
