#pragma once
// The run's copy of its stream ("VideoSourceOutToFile"): the file every delivered unit is also
// written to, opened when the run starts on the streaming thread and closed when it ends.
//
// The process may hold more rights than whoever named the path, so the file is opened without
// following a reparse point (a symbolic link, a junction, a mount point) at its last component:
// what the path names must itself be a file, which is created or overwritten from its start.
//
// Failure: a path that cannot be opened, or that names a reparse point, is logged (level 3) and
// answers null; the run then streams without a copy. Nothing else fails.

#include <windows.h>

// Opens `path` for writing as an empty file; null (logged) when it cannot.
HANDLE OpenStreamCopyFile(const wchar_t* path);
