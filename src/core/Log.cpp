#include "core/Log.h"

#include "core/CritSecLock.h"
#include "core/LogInternal.h"
#include "core/ProcessTrust.h"

#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr wchar_t kConfigKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\Tolb_Kavu_IP1";

// Record buffer: head (3028 bytes with terminator) followed by the trailer (228 bytes).
constexpr size_t kHeadLimit = 3028;
constexpr size_t kTrailerLimit = 228;
constexpr size_t kRecordSize = kHeadLimit + kTrailerLimit;
constexpr size_t kNameLimit = 256;

// Process-wide logging state. Each item is one machine word or byte, read and written without the
// log lock except for the connection step.
std::atomic<int> g_enabled{-1};
std::atomic<int> g_storedLevel{7};
std::atomic<int> g_debuggerMode{0};
std::atomic<HANDLE> g_pipe{nullptr};
std::atomic<bool> g_connectPending{true};

// Writers hold this shared while they write through the pipe handle; replacing or closing the
// handle holds it exclusively (and the log lock), so no thread writes through a handle that
// another thread has closed.
SRWLOCK g_pipeUse = SRWLOCK_INIT;
// A write to the pipe that has not finished within this bound is cancelled and its record dropped,
// so that an agent which stops reading holds no logging thread longer than that.
constexpr DWORD kPipeWriteBoundMs = 100;
// Set when a write ran out of its bound, cleared when a write finishes again: while the agent is
// not reading, later records are dropped without waiting, each a try that ends at once.
std::atomic<bool> g_pipeStalled{false};
// Events for the overlapped writes, kept for reuse so that a record costs no event creation.
constexpr size_t kWriteEventSlots = 8;
std::atomic<HANDLE> g_writeEvents[kWriteEventSlots] = {};
// Set when the library is unloaded: events are closed after their write from then on.
std::atomic<bool> g_writeEventsClosed{false};

// Counts the connections made. A failed write names the connection it used by this number, not
// by the handle: a reconnection can reuse the closed handle's value, and dropping "that handle"
// again would close the fresh connection. Written under g_pipeUse held exclusively.
unsigned long g_pipeConnection = 0;

// The caller's file name without directories: the part behind the last separator found between the
// fourth character from the end and the second character. Backslash is the separator of the
// Windows compilers' file names; the cross compiler's are written with forward slashes.
const char* ReduceFileName(const char* file)
{
    if (file == nullptr) {
        return "";
    }
    const size_t length = std::strlen(file);
    if (length < 5) {
        return file;
    }
    for (size_t i = length - 4; i >= 1; --i) {
        if (file[i] == '\\' || file[i] == '/') {
            return file + i + 1;
        }
    }
    return file;
}

// Length of what a bounded printf wrote into `limit` bytes.
size_t FormattedLength(int result, size_t limit)
{
    if (result < 0) {
        return 0;
    }
    return static_cast<size_t>(result) < limit ? static_cast<size_t>(result) : limit - 1;
}

void FormatV(char* buffer, size_t size, const char* format, va_list args)
{
    if (format == nullptr) {
        buffer[0] = '\0';
        return;
    }
    const int result = std::vsnprintf(buffer, size, format, args);
    if (result < 0) {
        buffer[0] = '\0';
    }
    buffer[size - 1] = '\0';
}

// Wide formatting with the Windows conventions ("%s" is a wide text), cut at size - 1 characters.
void FormatVW(wchar_t* buffer, size_t size, const wchar_t* format, va_list args)
{
    if (format == nullptr) {
        buffer[0] = L'\0';
        return;
    }
    const int result = _vsnwprintf(buffer, size - 1, format, args);
    if (result < 0) {
        // Cut: the formatter filled size - 1 characters without a terminator.
        buffer[size - 1] = L'\0';
    } else {
        buffer[result] = L'\0';
    }
}

// UTF-8 conversion into `size` bytes. A text whose UTF-8 form does not fit is cut at the last whole
// character that fits; the result is always terminated inside the buffer.
void ToUtf8(const wchar_t* text, char* buffer, int size)
{
    buffer[0] = '\0';
    if (text == nullptr) {
        return;
    }
    int length = static_cast<int>(std::wcslen(text));
    int written = WideCharToMultiByte(CP_UTF8, 0, text, length, buffer, size - 1, nullptr, nullptr);
    while (written == 0 && length > 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        // Too long: drop characters from the end (not splitting a surrogate pair) until it fits.
        int cut = length - (length > 1024 ? length / 8 : 1);
        if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) {
            --cut;
        }
        length = cut;
        written = length > 0 ? WideCharToMultiByte(CP_UTF8, 0, text, length, buffer, size - 1, nullptr, nullptr) : 0;
    }
    buffer[written > 0 ? written : 0] = '\0';
}

// Reads a 32-bit value (REG_DWORD, or REG_BINARY of 4 bytes) below the logging key.
bool ReadConfigValue(HKEY key, const wchar_t* name, LONG* value)
{
    BYTE data[8] = {};
    DWORD size = sizeof(data);
    DWORD type = REG_NONE;
    if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) {
        return false;
    }
    if (!(type == REG_DWORD || type == REG_BINARY) || size != 4) {
        return false;
    }
    std::memcpy(value, data, sizeof(*value));
    return true;
}

void SetPipe(HANDLE pipe)
{
    AcquireSRWLockExclusive(&g_pipeUse);
    g_pipe = pipe;
    ++g_pipeConnection;
    g_pipeStalled = false;
    ReleaseSRWLockExclusive(&g_pipeUse);
}

// Closes the connection a failed write used, unless another thread has replaced it already. A
// reconnection is marked due before the handle disappears, so that a thread which then finds no
// pipe waits for the reconnection instead of switching logging off.
void DropPipe(unsigned long usedConnection)
{
    CritSecLock lock(LogLock());
    AcquireSRWLockExclusive(&g_pipeUse);
    const HANDLE used = g_pipe;
    if (g_pipeConnection == usedConnection && used != nullptr) {
        g_connectPending = true;
        CloseHandle(used);
        g_pipe = nullptr;
    }
    ReleaseSRWLockExclusive(&g_pipeUse);
}

// Whether a thread that found no pipe should look again: a reconnection is due or has been made
// since. Decided under the log lock, which a dropped pipe and its reconnection hold throughout, so
// a reconnection that ends between finding no pipe and this test is not taken for a failed one.
bool ReconnectionUnderWay()
{
    CritSecLock lock(LogLock());
    return g_connectPending || g_pipe != nullptr;
}

// A manual-reset event for one overlapped write: a kept one, else a new one (null when none can be
// made).
HANDLE TakeWriteEvent()
{
    for (std::atomic<HANDLE>& slot : g_writeEvents) {
        if (slot.load(std::memory_order_relaxed) != nullptr) {
            const HANDLE event = slot.exchange(nullptr);
            if (event != nullptr) {
                return event;
            }
        }
    }
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void GiveBackWriteEvent(HANDLE event)
{
    for (size_t slot = 0; slot < kWriteEventSlots && !g_writeEventsClosed; ++slot) {
        HANDLE empty = nullptr;
        if (g_writeEvents[slot].compare_exchange_strong(empty, event)) {
            return;
        }
    }
    CloseHandle(event);
}

// Closes the kept events when the library is unloaded.
struct WriteEventsCloser {
    ~WriteEventsCloser()
    {
        g_writeEventsClosed = true;
        for (std::atomic<HANDLE>& slot : g_writeEvents) {
            const HANDLE event = slot.exchange(nullptr);
            if (event != nullptr) {
                CloseHandle(event);
            }
        }
    }
} g_writeEventsCloser;

// Writes one record to the pipe (opened for overlapped writes) and waits at most the write bound
// for it, or not at all while the pipe is stalled; a write still unfinished then is cancelled and
// fails with ERROR_OPERATION_ABORTED, and the agent never receives the record. Answers the error
// of a failed write, ERROR_SUCCESS when the whole record went into the pipe. The calling thread's
// last error is left as it was.
DWORD WriteRecordBounded(HANDLE pipe, const char* record, DWORD length)
{
    const DWORD callerError = GetLastError();
    OVERLAPPED overlapped = {};
    overlapped.hEvent = TakeWriteEvent();
    if (overlapped.hEvent == nullptr) {
        const DWORD error = GetLastError();
        SetLastError(callerError);
        return error;
    }
    DWORD error = ERROR_SUCCESS;
    DWORD written = 0;
    if (!WriteFile(pipe, record, length, nullptr, &overlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            const DWORD bound = g_pipeStalled ? 0 : kPipeWriteBoundMs;
            if (WaitForSingleObject(overlapped.hEvent, bound) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &overlapped);
            }
            // The write ends now, finished or cancelled: the record and the OVERLAPPED on this
            // stack are not used after this.
            error = GetOverlappedResult(pipe, &overlapped, &written, TRUE) ? ERROR_SUCCESS : GetLastError();
            g_pipeStalled = error == ERROR_OPERATION_ABORTED;
        }
    } else {
        g_pipeStalled = false;
    }
    GiveBackWriteEvent(overlapped.hEvent);
    SetLastError(callerError);
    return error;
}

// The failures that mean the agent has closed its end of the pipe.
bool IsClosedPipe(DWORD error)
{
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

void LogStringLevel(const char* file, unsigned int line, const char* module, int level, const char* text)
{
    LogWrite(file, line, module, level, text);
}

}  // namespace

int LogEnabledState()
{
    return g_enabled;
}

void LogReadConfig()
{
    g_enabled = 1;
    HKEY key = nullptr;
    LONG level = 7;
    LONG mode = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        LONG value = 0;
        if (ReadConfigValue(key, L"LogLevel", &value)) {
            level = static_cast<signed char>(value & 0xFF);
        }
        if (!ReadConfigValue(key, L"LogOutputDebugString", &mode)) {
            mode = 0;
        }
        RegCloseKey(key);
    }
    g_storedLevel = level != 0 ? level : 7;
    g_debuggerMode = mode;
}

void GetClientPipe()
{
    if (g_pipe != nullptr) {
        return;
    }
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (DWORD attempt = 0; attempt < 3; ++attempt) {
        DebugPrint("GetClientPipe Client creating pipe, Module: COMPOSEVIDSRC\n");
        // Identification level only: the pipe's owner may learn who logs, never act as this process.
        // Overlapped, so that a write can be given up when the agent stops reading.
        pipe = CreateFileW(kPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            break;
        }
        if (attempt > 0) {
            Sleep(70 * attempt);
        }
        DebugPrint("GetClientPipe Client creating pipe - retry , Module: COMPOSEVIDSRC\n");
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        DebugPrint("GetClientPipe Client create pipe - FAILED, Module: COMPOSEVIDSRC\n");
        return;
    }
    // Any process can serve the pipe's name first: the log goes only to one run by this user, the
    // system or an administrator. Another server's pipe counts as no agent listening.
    if (!IsTrustedPipeServer(CurrentProcessTrustApi().pipeServerIdentity(pipe))) {
        CloseHandle(pipe);
        DebugPrint("GetClientPipe Client pipe server not trusted - closed, Module: COMPOSEVIDSRC\n");
        return;
    }
    SetPipe(pipe);
    DebugPrint("GetClientPipe Client creating pipe - SUCCEEDED , Module: COMPOSEVIDSRC\n");
}

void LogWrite(const char* file, unsigned int line, const char* module, int level, const char* text)
{
    if (g_enabled == -1) {
        LogReadConfig();
    }
    if (g_enabled == 0) {
        return;
    }

    char record[kRecordSize];
    SYSTEMTIME now;
    GetLocalTime(&now);
    const int head = std::snprintf(record, kHeadLimit, "%02u:%02u:%02u:%03u,[t:0x%x] : %s",
                                   static_cast<unsigned>(now.wHour), static_cast<unsigned>(now.wMinute),
                                   static_cast<unsigned>(now.wSecond), static_cast<unsigned>(now.wMilliseconds),
                                   static_cast<unsigned>(GetCurrentThreadId()), text != nullptr ? text : "");
    const size_t headLength = FormattedLength(head, kHeadLimit);
    record[headLength] = '\0';
    const int trailer = std::snprintf(record + headLength, kTrailerLimit, " [L=%d][M=%s][F=%s: %d]\n", level,
                                      module != nullptr ? module : "", ReduceFileName(file), static_cast<int>(line));
    const size_t length = headLength + FormattedLength(trailer, kTrailerLimit);
    record[length] = '\0';

    bool firstPass = true;
    bool sentToDebugger = false;
    bool waitedForReconnection = false;
    for (;;) {
        if (g_connectPending) {
            CritSecLock lock(LogLock());
            if (g_connectPending && g_enabled != 0) {
                GetClientPipe();
                if (g_pipe == nullptr) {
                    g_enabled = 0;
                }
            }
            g_connectPending = false;
        }
        const int mode = g_debuggerMode;
        if (mode > 0 && !sentToDebugger) {
            OutputDebugStringA(record);
            sentToDebugger = true;
        }

        AcquireSRWLockShared(&g_pipeUse);
        const HANDLE pipe = g_pipe;
        const unsigned long connection = g_pipeConnection;
        if (pipe == nullptr) {
            ReleaseSRWLockShared(&g_pipeUse);
            if (!waitedForReconnection && ReconnectionUnderWay()) {
                // Another thread found the pipe closed and reconnects (or has just done so): use
                // its connection, once.
                waitedForReconnection = true;
                continue;
            }
            if (mode != 1) {
                g_enabled = 0;
            }
            return;
        }
        if (mode == 1) {
            ReleaseSRWLockShared(&g_pipeUse);
            return;
        }
        const DWORD error = WriteRecordBounded(pipe, record, static_cast<DWORD>(length));
        ReleaseSRWLockShared(&g_pipeUse);
        if (error == ERROR_SUCCESS || !IsClosedPipe(error)) {
            return;
        }

        DropPipe(connection);
        if (!firstPass) {
            return;
        }
        DebugPrint("LogData0 Detected closed pipe - trying to open again, Module: COMPOSEVIDSRC\n");
        g_connectPending = true;
        firstPass = false;
        sentToDebugger = false;
    }
}

void LogPrintfLevel(const char* file, unsigned int line, const char* module, int level, const char* format, ...)
{
    if (g_enabled == 0) {
        return;
    }
    char text[kLogTextLimit];
    va_list args;
    va_start(args, format);
    FormatV(text, sizeof(text), format, args);
    va_end(args);
    LogWrite(file, line, module, level, text);
}

void LogPrintf(const char* file, unsigned int line, const char* module, const char* format, ...)
{
    if (g_enabled == 0) {
        return;
    }
    char text[kLogTextLimit];
    va_list args;
    va_start(args, format);
    FormatV(text, sizeof(text), format, args);
    va_end(args);
    LogString(file, line, module, text);
}

void LogString(const char* file, unsigned int line, const char* module, const char* text)
{
    if (g_enabled == 0) {
        return;
    }
    LogStringLevel(file, line, module, 6, text);
}

void LogPrintfLevelW(const char* file, unsigned int line, const char* module, int level, const wchar_t* format, ...)
{
    if (g_enabled == 0) {
        return;
    }
    wchar_t text[kLogTextLimit];
    va_list args;
    va_start(args, format);
    FormatVW(text, kLogTextLimit, format, args);
    va_end(args);
    LogStringLevelW(file, line, module, level, text);
}

void LogStringLevelW(const char* file, unsigned int line, const char* module, int level, const wchar_t* text)
{
    if (g_enabled == 0) {
        return;
    }
    char utf8[kLogTextLimit];
    ToUtf8(text, utf8, static_cast<int>(sizeof(utf8)));
    LogWrite(file, line, module, level, utf8);
}

void LogPrintfW(const char* file, unsigned int line, const char* module, const wchar_t* format, ...)
{
    if (g_enabled == 0) {
        return;
    }
    wchar_t text[kLogTextLimit];
    va_list args;
    va_start(args, format);
    FormatVW(text, kLogTextLimit, format, args);
    va_end(args);
    char utf8[kLogTextLimit];
    ToUtf8(text, utf8, static_cast<int>(sizeof(utf8)));
    LogString(file, line, module, utf8);
}

void LogStringW(const char* file, unsigned int line, const char* module, const wchar_t* text)
{
    if (g_enabled == 0) {
        return;
    }
    char utf8[kLogTextLimit];
    ToUtf8(text, utf8, static_cast<int>(sizeof(utf8)));
    LogWrite(file, line, module, 6, utf8);
}

void LogStringLevelAllW(const wchar_t* file, unsigned int line, const wchar_t* module, int level, const wchar_t* text)
{
    if (g_enabled == 0) {
        return;
    }
    char utf8[kLogTextLimit];
    ToUtf8(text, utf8, static_cast<int>(sizeof(utf8)));
    char narrowFile[kNameLimit] = {};
    char narrowModule[kNameLimit] = {};
    if (file != nullptr) {
        std::wcstombs(narrowFile, file, sizeof(narrowFile) - 1);
        narrowFile[sizeof(narrowFile) - 1] = '\0';
    }
    if (module != nullptr) {
        std::wcstombs(narrowModule, module, sizeof(narrowModule) - 1);
        narrowModule[sizeof(narrowModule) - 1] = '\0';
    }
    LogWrite(narrowFile, line, narrowModule, level, utf8);
}

void LogLastError(const char* file, unsigned int line, const char* module)
{
    const DWORD code = GetLastError();
    wchar_t message[256];
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), message, 256, nullptr);
    if (length > 0) {
        message[length < 256 ? length : 255] = L'\0';
        for (wchar_t* c = message; *c != L'\0'; ++c) {
            if (*c == L'\n') {
                *c = L' ';
            }
        }
        for (wchar_t* c = message; *c != L'\0'; ++c) {
            if (*c == L'\r') {
                *c = L' ';
            }
        }
        LogPrintfLevelW(file, line, module, 6, L"GetLastError returned: 0x%08x: '%s'", code, message);
    } else {
        LogPrintfLevel(file, line, module, 6, "GetLastError returned: %d (no further information)",
                       static_cast<int>(code));
    }
}

namespace {

// Appends "%02x " per column (three blanks past the end) and then the printable bytes of the line.
size_t HexLine(char* out, size_t room, const unsigned char* bytes, size_t offset, size_t size, const char* offsetFormat,
               bool blankBeforeText)
{
    size_t used = 0;
    auto put = [&](int n) {
        if (n > 0) {
            used += static_cast<size_t>(n) < room - used ? static_cast<size_t>(n) : room - used - 1;
        }
    };
    put(std::snprintf(out + used, room - used, offsetFormat, static_cast<unsigned>(offset)));
    for (size_t column = 0; column < 16; ++column) {
        if (offset + column < size) {
            put(std::snprintf(out + used, room - used, "%02x ", static_cast<unsigned>(bytes[offset + column])));
        } else {
            put(std::snprintf(out + used, room - used, "   "));
        }
    }
    if (blankBeforeText) {
        put(std::snprintf(out + used, room - used, " "));
    }
    for (size_t column = 0; column < 16 && offset + column < size; ++column) {
        const unsigned char c = bytes[offset + column];
        if (used + 1 < room) {
            out[used++] = std::isprint(c) ? static_cast<char>(c) : '.';
        }
    }
    if (used + 1 < room) {
        out[used++] = '\n';
    }
    out[used] = '\0';
    return used;
}

}  // namespace

void LogHexDump(const char* file, unsigned int line, const char* module, const void* data, std::size_t size, int level)
{
    if (g_enabled == 0) {
        return;
    }
    char text[kLogTextLimit];
    text[0] = '\0';
    size_t used = 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr) {
        size = 0;
    }
    // A line is at most 72 bytes; 41 lines keep the text well inside the buffer.
    for (size_t index = 0; index * 16 < size && index * 72 < 2928; ++index) {
        used += HexLine(text + used, sizeof(text) - used, bytes, index * 16, size, "%04x: ", false);
    }
    LogWrite(file, line, module, level, text);
}

void LogHexDumpShort(const char* file, unsigned int line, const char* module, const void* data, std::size_t size)
{
    if (g_enabled == 0) {
        return;
    }
    char text[kLogTextLimit];
    text[0] = '\0';
    size_t used = 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr) {
        size = 0;
    }
    for (size_t offset = 0; offset < size; offset += 16) {
        used += HexLine(text + used, sizeof(text) - used, bytes, offset, size, "%04x ", true);
        if (offset > 300) {
            break;
        }
    }
    // The dump is plain text, never a format.
    LogWrite(file, line, module, 6, text);
}

void LogDisable()
{
    g_enabled = 0;
}

void DebugPrint(const char* format, ...)
{
    if (format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed >= 0) {
        char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
        if (buffer != nullptr) {
            std::vsnprintf(buffer, static_cast<size_t>(needed) + 1, format, args);
            if (g_enabled > 0) {
                OutputDebugStringA(buffer);
            }
            std::free(buffer);
        }
    }
    va_end(args);
}
