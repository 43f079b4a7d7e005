#pragma once
// ptk::LoadSystemLibrary: loads one of Windows' own libraries from the system folder only.
//
// A bare name given to LoadLibrary is looked for in the application's folder (and the current
// directory, and PATH) before System32, so a file of the same name placed there would be loaded
// into the process instead. Libraries that belong to the system are named here and loaded from
// the system folder alone. Any thread; no lock. Failure shows as a null module with the loader's
// last error.

#include <windows.h>

namespace ptk {

// Loads fileName (a bare file name such as L"dxgi.dll") from the system folder. Where the loader
// lacks LOAD_LIBRARY_SEARCH_SYSTEM32, the full path is built from GetSystemDirectoryW instead, and
// the library's own dependencies are then looked for in that folder first. A name holding a path
// separator is refused (null, ERROR_INVALID_PARAMETER).
HMODULE LoadSystemLibrary(const wchar_t* fileName);

}  // namespace ptk
