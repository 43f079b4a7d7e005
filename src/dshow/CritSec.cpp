// Recursive lock with calls deferred until its holder lets go.
#include "dshow/CritSec.h"

#include <new>

CCritSec::CCritSec() : m_owner(0), m_depth(0), m_pFirst(NULL), m_pLast(NULL) { InitializeCriticalSection(&m_CritSec); }

CCritSec::~CCritSec() {
    // Only a hold that never ended leaves calls behind; they are dropped with the lock.
    while (m_pFirst != NULL) {
        Deferred* next = m_pFirst->next;
        delete m_pFirst;
        m_pFirst = next;
    }
    DeleteCriticalSection(&m_CritSec);
}

void CCritSec::Lock() {
    EnterCriticalSection(&m_CritSec);
    if (m_depth++ == 0) {
        m_owner = GetCurrentThreadId();
    }
}

void CCritSec::Unlock() {
    Deferred* deferred = NULL;
    if (--m_depth == 0) {
        // Taken while still held: every call in the list was deferred by this thread.
        deferred = m_pFirst;
        m_pFirst = NULL;
        m_pLast = NULL;
        m_owner = 0;
    }
    LeaveCriticalSection(&m_CritSec);
    while (deferred != NULL) {
        Deferred* next = deferred->next;
        deferred->call(deferred->context, deferred->first, deferred->second);
        delete deferred;
        deferred = next;
    }
}

// Another thread's id is never the caller's, whatever that thread does with the field meanwhile.
bool CCritSec::IsHeldByCurrentThread() const { return m_owner == GetCurrentThreadId(); }

bool CCritSec::CallWhenReleased(ReleasedCall call, void* context, UINT_PTR first, UINT_PTR second) {
    if (!IsHeldByCurrentThread()) {
        call(context, first, second);
        return true;
    }
    Deferred* deferred = new (std::nothrow) Deferred{call, context, first, second, NULL};
    if (deferred == NULL) {
        return false;
    }
    if (m_pLast != NULL) {
        m_pLast->next = deferred;
    } else {
        m_pFirst = deferred;
    }
    m_pLast = deferred;
    return true;
}
