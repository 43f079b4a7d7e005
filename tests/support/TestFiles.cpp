#include "support/TestFiles.h"

#include <windows.h>

#include <cstdio>

namespace kvtest {

std::string ExeDirA()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    return dir.substr(0, dir.find_last_of('\\'));
}

std::wstring ExeDirW()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.find_last_of(L'\\'));
}

std::wstring Wide(const std::string& ansi)
{
    if (ansi.empty()) {
        return std::wstring();
    }
    const int length = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &wide[0], length);
    }
    return wide;
}

bool WriteFileBytes(const std::string& path, const void* data, size_t size, bool append)
{
    return WriteFileBytes(Wide(path), data, size, append);
}

bool WriteFileBytes(const std::wstring& path, const void* data, size_t size, bool append)
{
    FILE* f = _wfopen(path.c_str(), append ? L"ab" : L"wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace kvtest
