#include "encoder/ModuleLifetime.h"

#include "core/Log.h"

#include <windows.h>

void KeepModuleForProcessLife()
{
    static volatile LONG s_pinned = 0;
    if (InterlockedCompareExchange(&s_pinned, 1, 0) != 0) {
        return;
    }
    HMODULE module = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&KeepModuleForProcessLife), &module)) {
        KV_LOG(3, "KeepModuleForProcessLife - the module could not be pinned (%lu)",
               static_cast<unsigned long>(GetLastError()));
    }
}
