#include "stats/CallbackSlot.h"

void CallbackSlot::Set(void* target, void* context)
{
    const DWORD self = GetCurrentThreadId();
    AcquireSRWLockExclusive(&m_lock);
    m_target = target;
    m_context = context;
    const unsigned long long registered = ++m_generation;
    if (!RunsOnThread(self)) {
        while (RunsOlderThan(registered)) {
            ++m_waiters;
            SleepConditionVariableSRW(&m_callEnded, &m_lock, INFINITE, 0);
            --m_waiters;
        }
    }
    ReleaseSRWLockExclusive(&m_lock);
}

void* CallbackSlot::Target() const
{
    AcquireSRWLockShared(&m_lock);
    void* const target = m_target;
    ReleaseSRWLockShared(&m_lock);
    return target;
}

bool CallbackSlot::RunsOnThread(DWORD thread) const
{
    for (const Call* call = m_running; call != nullptr; call = call->m_next) {
        if (call->m_thread == thread) {
            return true;
        }
    }
    return false;
}

bool CallbackSlot::RunsOlderThan(unsigned long long generation) const
{
    for (const Call* call = m_running; call != nullptr; call = call->m_next) {
        if (call->m_generation < generation) {
            return true;
        }
    }
    return false;
}

CallbackSlot::Call::Call(CallbackSlot& slot)
    : m_slot(slot), m_target(nullptr), m_context(nullptr), m_generation(0), m_thread(GetCurrentThreadId()),
      m_prev(nullptr), m_next(nullptr)
{
    AcquireSRWLockExclusive(&m_slot.m_lock);
    m_target = m_slot.m_target;
    m_context = m_slot.m_context;
    m_generation = m_slot.m_generation;
    if (m_target != nullptr) {
        m_next = m_slot.m_running;
        if (m_next != nullptr) {
            m_next->m_prev = this;
        }
        m_slot.m_running = this;
    }
    ReleaseSRWLockExclusive(&m_slot.m_lock);
}

CallbackSlot::Call::~Call()
{
    if (m_target == nullptr) {
        return;
    }
    AcquireSRWLockExclusive(&m_slot.m_lock);
    if (m_prev != nullptr) {
        m_prev->m_next = m_next;
    } else {
        m_slot.m_running = m_next;
    }
    if (m_next != nullptr) {
        m_next->m_prev = m_prev;
    }
    const bool waited = m_slot.m_waiters != 0;
    ReleaseSRWLockExclusive(&m_slot.m_lock);
    if (waited) {
        WakeAllConditionVariable(&m_slot.m_callEnded);
    }
}
