#include "imgprim/ImgHostLimits.h"

#include <windows.h>

int ImgHostProcessorCount()
{
    DWORD_PTR processMask = 0, systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        int count = 0;
        for (; processMask != 0; processMask &= processMask - 1)
            ++count;
        return count;
    }
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

bool ImgHostOmpNumThreads(char* text, size_t size)
{
    const DWORD length = GetEnvironmentVariableA("OMP_NUM_THREADS", text, static_cast<DWORD>(size));
    return length != 0 && length < size;
}
