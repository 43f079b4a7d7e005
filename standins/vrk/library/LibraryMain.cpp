// The stand-in library's entry point. Loader lock held; the thread that loads or unloads it.
//
// The library carries its own copy of the C++ runtime (linked statically), and that runtime
// takes a block of about 73 KB at load for exceptions thrown when memory runs out. Nothing gives
// that block back at unload, so every load and unload of the library would leak it: a host that
// loads the library for each session grows by that much per session. An unload by FreeLibrary
// (reserved == null) gives the block back; at process exit (reserved != null) the process's
// memory goes anyway, and threads other than this one may still be running in the library.

#include <windows.h>

namespace __gnu_cxx {
// The runtime's own hook for giving back what it keeps for the life of the module.
void __freeres() noexcept;
}  // namespace __gnu_cxx

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
  return TRUE;
}
