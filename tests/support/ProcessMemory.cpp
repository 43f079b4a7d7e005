#include "support/ProcessMemory.h"

#include <windows.h>
#include <psapi.h>

namespace kvtest {

int64_t CommittedBytes()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
        return -1;
    }
    return static_cast<int64_t>(counters.PagefileUsage);
}

namespace {

uint64_t CountHandles()
{
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    if (count != 0) {
        return count;
    }
    for (ULONG_PTR value = 4; value < (1u << 20); value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
        }
    }
    return count;
}

uint64_t PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof(counters));
    if (counters.PrivateUsage != 0) {
        return counters.PrivateUsage;
    }
    uint64_t bytes = 0;
    MEMORY_BASIC_INFORMATION info = {};
    for (const uint8_t* at = nullptr; VirtualQuery(at, &info, sizeof(info)) == sizeof(info);
         at = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            bytes += info.RegionSize;
        }
        if (info.RegionSize == 0) {
            break;
        }
    }
    return bytes;
}

} // namespace

ProcessResources MeasureProcessResources()
{
    ProcessResources r;
    r.handles = CountHandles();
    r.privateBytes = PrivateBytes();
    return r;
}

HeapCensus TakeHeapCensus()
{
    HeapCensus census;
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!HeapLock(heaps[i])) {
            continue;
        }
        ++census.heaps;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                census.busyBytes += entry.cbData;
                ++census.busyBlocks;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return census;
}

} // namespace kvtest
