#include "filter/StreamCopyFile.h"

#include "core/Log.h"

HANDLE OpenStreamCopyFile(const wchar_t* path)
{
    // Opened as whatever the last component is, a link included: only then can a link be told
    // from the file it points at. OPEN_ALWAYS and the truncation below make it a new, empty file
    // otherwise, as a plain overwrite would.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        KV_LOGW(3, L"Stream copy file %ls cannot be opened (error %lu): the run streams without a copy", path,
                GetLastError());
        return nullptr;
    }
    if (GetFileType(file) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION information = {};
        if (!GetFileInformationByHandle(file, &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            CloseHandle(file);
            KV_LOGW(3, L"Stream copy file %ls is a link or cannot be examined: the run streams without a copy", path);
            return nullptr;
        }
        if (!SetEndOfFile(file)) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            KV_LOGW(3, L"Stream copy file %ls cannot be emptied (error %lu): the run streams without a copy", path,
                    error);
            return nullptr;
        }
    }
    return file;
}
