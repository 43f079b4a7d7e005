#pragma once
// Files a Wine test leaves beside its executable for the native checks that run after it, and the
// folder they go to. Plain functions, safe on any thread for different files; failure is the
// return value.
#include <cstddef>
#include <string>

namespace kvtest {

// The folder of this executable, without a trailing separator.
std::string ExeDirA();
std::wstring ExeDirW();

// Text of the ANSI code page (what the narrow system calls answer) in UTF-16.
std::wstring Wide(const std::string& ansi);

// Writes (or with `append`, appends) `size` bytes to `path`; false when the file cannot be
// opened, written or closed.
bool WriteFileBytes(const std::wstring& path, const void* data, size_t size, bool append = false);
bool WriteFileBytes(const std::string& path, const void* data, size_t size, bool append = false);

} // namespace kvtest
