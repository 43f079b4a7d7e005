#include "core/SystemLibrary.h"

#include <cwchar>

namespace ptk {

namespace {

bool IsBareFileName(const wchar_t* name) {
    return name && name[0] && !std::wcspbrk(name, L"\\/:");
}

// The system folder's path with fileName appended, or false when it does not fit.
bool SystemPath(const wchar_t* fileName, wchar_t* out, UINT outChars) {
    const UINT folderLength = ::GetSystemDirectoryW(out, outChars);
    if (folderLength == 0 || folderLength >= outChars) {
        return false;
    }
    const size_t nameLength = std::wcslen(fileName);
    if (folderLength + 1 + nameLength + 1 > outChars) {
        return false;
    }
    out[folderLength] = L'\\';
    std::wmemcpy(out + folderLength + 1, fileName, nameLength + 1);
    return true;
}

}  // namespace

HMODULE LoadSystemLibrary(const wchar_t* fileName) {
    if (!IsBareFileName(fileName)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HMODULE module = ::LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A loader without the search flags refuses them as an invalid parameter.
    if (module || ::GetLastError() != ERROR_INVALID_PARAMETER) {
        return module;
    }
    wchar_t path[MAX_PATH];
    if (!SystemPath(fileName, path, MAX_PATH)) {
        ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace ptk
