#pragma once
// Quiet, search-restricted library loading for the dispatcher (the encoding libraries).
// Called under the dispatcher lock; failure shows as a null module.

#include <windows.h>

// Loads a library with the system's critical-error message boxes suppressed. A bare file name is
// looked for only in the application's folder and the system folder; a full path is loaded as
// that file itself (its dependencies from its own folder, the application's and the system's).
// Any other (relative) path is refused. Returns null on failure.
HMODULE VRKLoadLibraryQuiet(const wchar_t* path);

// True for a local drive path ("C:\\..."): a name that needs no search. UNC and device paths
// (\\server\share\..., \\?\..., \\.\...) are not, and are never loaded.
bool VRKIsFullPath(const wchar_t* path);
