#pragma once
// The memory and handles this process holds, for tests that show that rounds of an operation give
// back what they took (a leak shows as growth over many rounds). Any thread.
#include <cstdint>

namespace kvtest {

// Bytes committed by this process now (its page-file usage).
int64_t CommittedBytes();

struct ProcessResources {
    uint64_t handles = 0;
    uint64_t privateBytes = 0;
};

// Handles and committed private memory of this process. Where the platform's counters answer 0
// (Wine keeps neither), the handles are counted by asking every handle value and the memory by
// walking the address space.
ProcessResources MeasureProcessResources();

// What the process's heaps hold now: the bytes and the count of blocks in use over every heap,
// walked block by block (each heap locked while it is walked). Shows a leak of small blocks long
// before the heaps' committed pages grow.
struct HeapCensus {
    uint64_t busyBytes = 0;
    uint64_t busyBlocks = 0;
    uint32_t heaps = 0;
};
HeapCensus TakeHeapCensus();

} // namespace kvtest
