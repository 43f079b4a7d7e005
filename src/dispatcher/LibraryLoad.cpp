#include "dispatcher/LibraryLoad.h"

#include <cwchar>

namespace {

bool IsBareFileName(const wchar_t* path) {
  return std::wcschr(path, L'\\') == nullptr && std::wcschr(path, L'/') == nullptr &&
         std::wcschr(path, L':') == nullptr;
}

}  // namespace

bool VRKIsFullPath(const wchar_t* path) {
  if (!path) return false;
  // Only a local drive path: a UNC name (\\server\share) would load code from another machine,
  // and the device forms (\\?\..., \\.\..., \\?\UNC\...) reach whatever the object name space holds.
  return ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) && path[1] == L':' &&
         (path[2] == L'\\' || path[2] == L'/');
}

HMODULE VRKLoadLibraryQuiet(const wchar_t* path) {
  if (!path || !path[0]) return nullptr;
  DWORD flags = 0;
  if (IsBareFileName(path)) {
    flags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  } else if (VRKIsFullPath(path)) {
    flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  } else {
    return nullptr;
  }
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
  HMODULE module = LoadLibraryExW(path, nullptr, flags);
  SetErrorMode(previous);
  return module;
}

