#pragma once
// ComposeFormatStore: the buffers of the compose service's two one-time format queries, as both
// transports hand them to the driver: the 8-byte counts record of code 0x100 and the 24-byte
// record of code 0x101 with its two arrays.
//
// Both records are output buffers that the driver writes. So the counts record is cleared before
// it goes out (a driver that answers without writing it leaves counts of 0), and the addresses
// of the two arrays are kept here as well: what is freed is what this object allocated, never an
// address read back from the record.
//
// Owned by one compose-service client; used by the thread that sets composition up and freed by
// its owner's close or destruction. No lock.
//
// Failure: PrepareCounts answers E_OUTOFMEMORY; PrepareFormats answers E_FAIL without counts or
// with counts beyond what a format list holds, and E_OUTOFMEMORY; each leaves nothing allocated
// that it could not complete.

#include "compose/ComposeServiceRecords.h"

#include <windows.h>

#include <cstdint>

class ComposeFormatStore {
public:
    // Entries the driver may announce for either array: far beyond any format list, small enough
    // that a count read from a driver's record never becomes an allocation of gigabytes.
    static constexpr uint32_t kMaxEntries = 65536;

    ComposeFormatStore();
    ~ComposeFormatStore();
    ComposeFormatStore(const ComposeFormatStore&) = delete;
    ComposeFormatStore& operator=(const ComposeFormatStore&) = delete;

    // A cleared counts record for code 0x100 (allocated on first use).
    HRESULT PrepareCounts();
    // A zeroed record for code 0x101 with the byte sizes and fresh zeroed arrays for the counts
    // that code 0x100 left; an earlier record and its arrays are freed first.
    HRESULT PrepareFormats();
    // Frees the counts record, the format record and the two arrays.
    void Free();

    ComposeFormatCounts* Counts() const { return m_counts; }
    ComposeFormats* Formats() const { return m_formats; }

private:
    void FreeFormats();

    ComposeFormatCounts* m_counts;
    ComposeFormats* m_formats;
    void* m_first;   // the arrays as allocated here; the record's copies belong to the driver
    void* m_second;
};
