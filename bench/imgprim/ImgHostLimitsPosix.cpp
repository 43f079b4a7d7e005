// The host facts of the thread count on the native benchmark's host (the product reads them
// through Win32).
#include "imgprim/ImgHostLimits.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int ImgHostProcessorCount()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

bool ImgHostOmpNumThreads(char* text, size_t size)
{
    const char* value = std::getenv("OMP_NUM_THREADS");
    if (value == nullptr || std::strlen(value) + 1 > size)
        return false;
    std::strcpy(text, value);
    return true;
}
