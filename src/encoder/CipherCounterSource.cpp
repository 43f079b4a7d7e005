#include "encoder/CipherCounterSource.h"

KVCipherCounterSource::KVCipherCounterSource() : m_lock(), m_reservedEnd(0), m_requested(0)
{
    InitializeSRWLock(&m_lock);
}

uint64_t KVCipherCounterSource::NextStart() const
{
    AcquireSRWLockShared(&m_lock);
    const uint64_t next = m_requested > m_reservedEnd ? m_requested : m_reservedEnd;
    ReleaseSRWLockShared(&m_lock);
    return next;
}

bool KVCipherCounterSource::IsUnused(uint64_t counter) const
{
    AcquireSRWLockShared(&m_lock);
    const bool unused = counter >= m_reservedEnd;
    ReleaseSRWLockShared(&m_lock);
    return unused;
}

bool KVCipherCounterSource::Reserve(uint64_t counter, uint64_t blocks)
{
    if (blocks == 0) {
        blocks = 1;
    }
    AcquireSRWLockExclusive(&m_lock);
    const bool fits = counter >= m_reservedEnd && blocks <= UINT64_MAX - counter;
    if (fits) {
        m_reservedEnd = counter + blocks;
    }
    ReleaseSRWLockExclusive(&m_lock);
    return fits;
}

void KVCipherCounterSource::Request(uint64_t counter)
{
    AcquireSRWLockExclusive(&m_lock);
    m_requested = counter;
    ReleaseSRWLockExclusive(&m_lock);
}
