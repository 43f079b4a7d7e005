#include "encoder/CipherCounterSource.h"

#include "encoder/ModuleLifetime.h"

#include <cstring>

namespace {

// What the process used under one vector: one past the last counter block reserved (0: none).
struct VectorRecord {
    uint8_t iv[8];
    uint64_t reservedEnd;
};

// The process-wide table: records are only ever added, so a record's index stays valid for the
// life of the process. Guarded by g_lock, with every source's fields.
SRWLOCK g_lock = SRWLOCK_INIT;
VectorRecord g_records[KVCipherCounterSource::kMaxVectors];
uint32_t g_recordCount = 0;

// The index of the vector's record, or kMaxVectors. Under g_lock.
uint32_t FindRecord(const uint8_t* iv)
{
    for (uint32_t i = 0; i < g_recordCount; ++i) {
        if (std::memcmp(g_records[i].iv, iv, sizeof(g_records[i].iv)) == 0) {
            return i;
        }
    }
    return KVCipherCounterSource::kMaxVectors;
}

uint64_t Later(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

// Holds g_lock, shared for the readers, exclusive for the writers.
class TableLock {
public:
    explicit TableLock(bool exclusive) : m_exclusive(exclusive)
    {
        if (m_exclusive) {
            AcquireSRWLockExclusive(&g_lock);
        } else {
            AcquireSRWLockShared(&g_lock);
        }
    }
    ~TableLock()
    {
        if (m_exclusive) {
            ReleaseSRWLockExclusive(&g_lock);
        } else {
            ReleaseSRWLockShared(&g_lock);
        }
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    bool m_exclusive;
};

} // namespace

KVCipherCounterSource::KVCipherCounterSource() : m_record(kNoRecord), m_requested(0) {}

bool KVCipherCounterSource::BeginStream(const uint8_t* iv)
{
    bool made = false;
    {
        TableLock lock(true);
        uint32_t index = FindRecord(iv);
        if (index == kMaxVectors && g_recordCount < kMaxVectors) {
            index = g_recordCount++;
            std::memcpy(g_records[index].iv, iv, sizeof(g_records[index].iv));
            g_records[index].reservedEnd = 0;
            made = true;
        }
        m_record = index < kMaxVectors ? index : kNoRecord;
    }
    if (made) {
        // The records must live as long as the process, not only as long as this module stays loaded.
        KeepModuleForProcessLife();
    }
    return HasStreamRecord();
}

bool KVCipherCounterSource::HasStreamRecord() const
{
    TableLock lock(false);
    return m_record != kNoRecord;
}

uint64_t KVCipherCounterSource::NextStart() const
{
    TableLock lock(false);
    return m_record != kNoRecord ? Later(m_requested, g_records[m_record].reservedEnd) : m_requested;
}

uint64_t KVCipherCounterSource::NextStartUnder(const uint8_t* iv) const
{
    TableLock lock(false);
    const uint32_t index = FindRecord(iv);
    return index != kMaxVectors ? Later(m_requested, g_records[index].reservedEnd) : m_requested;
}

bool KVCipherCounterSource::IsUnused(uint64_t counter) const
{
    TableLock lock(false);
    return m_record != kNoRecord && counter >= g_records[m_record].reservedEnd;
}

bool KVCipherCounterSource::Reserve(uint64_t counter, uint64_t blocks)
{
    if (blocks == 0) {
        blocks = 1;
    }
    TableLock lock(true);
    if (m_record == kNoRecord) {
        return false;
    }
    uint64_t& end = g_records[m_record].reservedEnd;
    const bool fits = counter >= end && blocks <= UINT64_MAX - counter;
    if (fits) {
        end = counter + blocks;
    }
    return fits;
}

void KVCipherCounterSource::Request(uint64_t counter)
{
    TableLock lock(true);
    m_requested = counter;
}
