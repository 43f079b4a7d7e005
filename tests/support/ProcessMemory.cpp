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

} // namespace kvtest
