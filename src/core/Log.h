#pragma once
// The logging service: every subsystem reports what it does through these front ends.
//
// Each call formats one text record on the calling thread's stack and hands it to the agent's
// log pipe ("\\.\pipe\Tolb_Kavu_IP1"), to the debugger, or to both, as the HKLM logging
// configuration says. The service keeps no queue and no thread; any thread may log. Only the
// (re)connection of the pipe takes the process-wide log lock, so the normal path is one
// formatting pass and one pipe write.
//
// A pipe write is bounded in time: one the agent does not take within 100 ms (it stopped reading
// and the pipe is full) is cancelled and its record dropped, the pipe kept. While the pipe stays
// full, later records are dropped without that wait; the first that fits again clears the state.
// So logging never holds its caller, whatever locks the caller holds, for longer than the bound.
//
// Levels are printed in the record and filter nothing. The call sites use 2 for the one fatal
// condition, 3 failures, 4 warnings, 5 notable state changes, 6 information (the default of the
// front ends without a level) and 7 entry/exit traces and fine detail.
//
// No front end reports failure: a record that cannot be delivered is dropped. If the agent's
// pipe cannot be opened at the first record, or `LogDisable` is called, logging stays off for
// the life of the loaded library and every front end returns at once. A pipe whose server runs
// as neither this process's user, the system nor an administrator (ProcessTrust) is closed at
// once and counts as a pipe that cannot be opened: no record reaches it.
//
// Formats: narrow formats are the C runtime's printf formats. In wide formats "%s" is a wide
// text (the Windows convention); "%ls" is a wide text in both conventions.

#include <cstddef>

// The module tag every caller in the system passes.
#define KV_LOG_MODULE "COMPOSEVIDSRC"
constexpr const char kLogModule[] = KV_LOG_MODULE;

// Limits of the front ends' text buffers, in bytes (8-bit) or characters (wide).
constexpr std::size_t kLogTextLimit = 3000;

// The record writer: formats head and trailer around `text` and delivers the record.
void LogWrite(const char* file, unsigned int line, const char* module, int level, const char* text);

// The main front end: formats into 3000 bytes (cut at 2999 characters), then `LogWrite`.
void LogPrintfLevel(const char* file, unsigned int line, const char* module, int level, const char* format, ...);
// Level 6: formats into 3000 bytes, then `LogString`.
void LogPrintf(const char* file, unsigned int line, const char* module, const char* format, ...);
// Level 6, the text unchanged.
void LogString(const char* file, unsigned int line, const char* module, const char* text);

// Wide front ends. Wide texts are converted to UTF-8 into 3000 bytes.
void LogPrintfLevelW(const char* file, unsigned int line, const char* module, int level, const wchar_t* format, ...);
void LogStringLevelW(const char* file, unsigned int line, const char* module, int level, const wchar_t* text);
void LogPrintfW(const char* file, unsigned int line, const char* module, const wchar_t* format, ...);
void LogStringW(const char* file, unsigned int line, const char* module, const wchar_t* text);
// File and module are wide here as well (converted to 8-bit text into 256 bytes each).
void LogStringLevelAllW(const wchar_t* file, unsigned int line, const wchar_t* module, int level, const wchar_t* text);

// Logs the calling thread's last system error with its message text, at level 6.
void LogLastError(const char* file, unsigned int line, const char* module);

// One record at `level` holding a hex dump of at most 656 bytes (41 lines of 16).
void LogHexDump(const char* file, unsigned int line, const char* module, const void* data, std::size_t size, int level);
// One record at level 6 holding a shorter dump of at most 320 bytes (20 lines of 16).
void LogHexDumpShort(const char* file, unsigned int line, const char* module, const void* data, std::size_t size);

// Switches logging off for the rest of the library's life.
void LogDisable();

// Sends a bare formatted text to the debugger while logging is on, whatever the debugger mode.
// Used by the pipe client for its connection notices.
void DebugPrint(const char* format, ...);

// Convenience forms for the system's call sites: this file, this line, the system's module tag.
// The format is the first of the variable arguments, so no compiler extension is needed.
#define KV_LOG(level, ...) LogPrintfLevel(__FILE__, __LINE__, KV_LOG_MODULE, (level), __VA_ARGS__)
#define KV_LOGW(level, ...) LogPrintfLevelW(__FILE__, __LINE__, KV_LOG_MODULE, (level), __VA_ARGS__)
#define KV_LOG_LAST_ERROR() LogLastError(__FILE__, __LINE__, KV_LOG_MODULE)
#define KV_LOG_HEXDUMP(level, data, size) LogHexDump(__FILE__, __LINE__, KV_LOG_MODULE, (data), (size), (level))
