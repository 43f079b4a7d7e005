// CCritSec and CAutoLock: a recursive critical section and its scope guard.
//
// Used by every class of the library that serialises state (the filter's state lock, the pin's
// lock, the allocator's own lock, the worker thread's access lock). The owning thread may enter
// again. Neither class can fail once constructed.
//
// A thread holding the lock may defer a call until it lets go (CallWhenReleased): the filter uses
// this for what must reach code that may call back into it or into the graph (an agent's event
// sink), so that such code runs once the state change or connection in progress has completed and
// the lock is free. The deferred calls of one hold run on the holding thread right after its
// outermost Unlock, in the order they were deferred; a call deferred by a thread that does not
// hold the lock runs at once. The holder's count, its thread and its deferred calls are touched
// only by the thread that holds the lock.
#pragma once

#include "dshow/DShowCommon.h"

class CCritSec {
public:
    // A call to make once the lock is released: `context` and the two values it was deferred with.
    typedef void (*ReleasedCall)(void* context, UINT_PTR first, UINT_PTR second);

    CCritSec();
    ~CCritSec();

    void Lock();
    // The outermost Unlock of a hold then makes the calls deferred during it, with the lock free.
    void Unlock();

    // Whether the calling thread holds the lock.
    bool IsHeldByCurrentThread() const;

    // Makes the call at once when the calling thread does not hold the lock, otherwise right after
    // its outermost Unlock. False (and no call) when there was no memory left to keep it.
    bool CallWhenReleased(ReleasedCall call, void* context, UINT_PTR first, UINT_PTR second);

private:
    struct Deferred {
        ReleasedCall call;
        void* context;
        UINT_PTR first;
        UINT_PTR second;
        Deferred* next;
    };

    CRITICAL_SECTION m_CritSec;
    volatile DWORD m_owner;  // the holding thread's id, 0 when free
    LONG m_depth;            // the holder's entries
    Deferred* m_pFirst;      // the holder's deferred calls, oldest first
    Deferred* m_pLast;

    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;
};

// Holds the lock from construction to the end of the scope.
class CAutoLock {
public:
    explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }

protected:
    CCritSec* m_pLock;

private:
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;
};
