// A library with no exports that only says it was loaded: each load into a process releases the
// semaphore "Local\KvTrustMarkerLoads" once, when the test holding it made it. The dispatcher
// refuses it as an encoding library, so a stream goes on without it whether it was loaded or not.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        HANDLE loads = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, L"Local\\KvTrustMarkerLoads");
        if (loads != nullptr) {
            ReleaseSemaphore(loads, 1, nullptr);
            CloseHandle(loads);
        }
    }
    return TRUE;
}
