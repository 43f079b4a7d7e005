// The logging service observed from outside, as the agent and a debugger see it: each scenario runs
// core_log_child.exe under the Win32 debug API (collecting its OutputDebugString events) while this
// process serves the agent's log pipe and reads the records.

#include "core/ProcessTrust.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\Tolb_Kavu_IP1";
constexpr wchar_t kConfigKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";
constexpr DWORD kWaitMs = 30000;

const char kCreating[] = "GetClientPipe Client creating pipe, Module: COMPOSEVIDSRC\n";
const char kRetry[] = "GetClientPipe Client creating pipe - retry , Module: COMPOSEVIDSRC\n";
const char kFailed[] = "GetClientPipe Client create pipe - FAILED, Module: COMPOSEVIDSRC\n";
const char kSucceeded[] = "GetClientPipe Client creating pipe - SUCCEEDED , Module: COMPOSEVIDSRC\n";
const char kClosedNotice[] = "LogData0 Detected closed pipe - trying to open again, Module: COMPOSEVIDSRC\n";

struct Record {
    unsigned hour = 0, minute = 0, second = 0, milli = 0;
    unsigned long thread = 0;
    std::string head;
    std::string text;
    int level = 0;
    std::string module;
    std::string file;
    int line = 0;
};

// Parses one record; false when it does not have the record's head and trailer.
bool ParseRecord(const std::string& raw, Record* out)
{
    static const std::regex pattern(
        R"(^(\d{2}):(\d{2}):(\d{2}):(\d{3}),\[t:0x([0-9a-f]+)\] : ([\s\S]*) \[L=(-?\d+)\]\[M=([^\]]*)\]\[F=([^\n]*): (-?\d+)\]\n$)");
    std::smatch m;
    if (!std::regex_match(raw, m, pattern)) {
        return false;
    }
    out->hour = std::stoul(m[1]);
    out->minute = std::stoul(m[2]);
    out->second = std::stoul(m[3]);
    out->milli = std::stoul(m[4]);
    out->thread = std::stoul(m[5], nullptr, 16);
    out->text = m[6];
    out->head = raw.substr(0, static_cast<size_t>(m.position(6) + m.length(6)));
    out->level = std::stoi(m[7]);
    out->module = m[8];
    out->file = m[9];
    out->line = std::stoi(m[10]);
    return true;
}

// One server instance of the agent's log pipe, in message mode so that each write of the logger
// arrives as one message.
class PipeServer {
public:
    PipeServer()
    {
        m_pipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0,
                                  1 << 16, 0, nullptr);
        m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_overlapped.hEvent = m_event;
        if (m_pipe != INVALID_HANDLE_VALUE && !ConnectNamedPipe(m_pipe, &m_overlapped)) {
            const DWORD error = GetLastError();
            m_connected = error == ERROR_PIPE_CONNECTED;
            m_pending = error == ERROR_IO_PENDING;
        }
    }
    ~PipeServer() { Close(); }

    bool Valid() const { return m_pipe != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return m_pipe; }

    bool WaitConnected(DWORD ms)
    {
        if (!m_connected && m_pending && WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0) {
            DWORD ignored = 0;
            m_connected = GetOverlappedResult(m_pipe, &m_overlapped, &ignored, FALSE) != FALSE;
            m_pending = false;
        }
        return m_connected;
    }

    // One message; false when the client has gone or nothing came within ms.
    bool Read(std::string* message, DWORD ms)
    {
        char buffer[8192];
        ResetEvent(m_event);
        DWORD got = 0;
        if (!ReadFile(m_pipe, buffer, sizeof(buffer), nullptr, &m_overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            if (WaitForSingleObject(m_event, ms) != WAIT_OBJECT_0) {
                CancelIo(m_pipe);
                GetOverlappedResult(m_pipe, &m_overlapped, &got, TRUE);
                return false;
            }
        }
        if (!GetOverlappedResult(m_pipe, &m_overlapped, &got, FALSE)) {
            return false;
        }
        message->assign(buffer, got);
        return true;
    }

    std::vector<std::string> ReadAll(DWORD ms = kWaitMs)
    {
        std::vector<std::string> messages;
        std::string message;
        while (Read(&message, ms)) {
            messages.push_back(message);
        }
        return messages;
    }

    void Close()
    {
        if (m_pipe != INVALID_HANDLE_VALUE) {
            CancelIo(m_pipe);
            CloseHandle(m_pipe);
            m_pipe = INVALID_HANDLE_VALUE;
        }
        if (m_event != nullptr) {
            CloseHandle(m_event);
            m_event = nullptr;
        }
    }

private:
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
    OVERLAPPED m_overlapped = {};
    bool m_connected = false;
    bool m_pending = false;
};

// Runs core_log_child.exe with a scenario under the debug API on a thread of its own (the thread
// that starts a debuggee must be the one that waits for its events) and keeps its debug strings.
// `onString` sees each string while the child stands still in its OutputDebugString call, before
// the string is kept: a test can act at an exact point of the child's logging.
class DebuggedChild {
public:
    explicit DebuggedChild(const std::wstring& scenario, std::function<void(const std::string&)> onString = nullptr)
        : m_onString(std::move(onString))
    {
        m_thread = std::thread([this, scenario] { Run(scenario); });
    }
    ~DebuggedChild()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    void Join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::vector<std::string> Strings()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strings;
    }

    // Waits until the child has sent `text` to the debugger `times` times.
    bool WaitFor(const std::string& text, size_t times)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            return static_cast<size_t>(std::count(m_strings.begin(), m_strings.end(), text)) >= times || m_done;
        }) && static_cast<size_t>(std::count(m_strings.begin(), m_strings.end(), text)) >= times;
    }

    bool Started() const { return m_started; }

    // What a failed expectation should show: whether the child started, how it ended, what it
    // sent to the debugger.
    std::string Describe()
    {
        std::string all = std::string("child started: ") + (m_started ? "yes" : "no") +
                          ", create error " + std::to_string(m_createError.load()) + "\n";
        for (const std::string& s : Strings()) {
            all += s.substr(0, 120);
            if (all.back() != '\n') {
                all += '\n';
            }
        }
        return all;
    }
    DWORD ExitCode() const { return m_exitCode; }

private:
    void Run(const std::wstring& scenario)
    {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring dir(self);
        dir.resize(dir.find_last_of(L"\\/") + 1);
        std::wstring command = L"\"" + dir + L"core_log_child.exe\" " + scenario;
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                            nullptr, &startup, &process)) {
            m_createError = GetLastError();
            Finish();
            return;
        }
        m_started = true;
        for (bool running = true; running;) {
            DEBUG_EVENT event = {};
            if (!WaitForDebugEvent(&event, 60000)) {
                TerminateProcess(process.hProcess, 99);
                break;
            }
            DWORD status = DBG_CONTINUE;
            switch (event.dwDebugEventCode) {
            case OUTPUT_DEBUG_STRING_EVENT: {
                const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
                std::string text(info.nDebugStringLength, '\0');
                SIZE_T read = 0;
                if (!info.fUnicode &&
                    ReadProcessMemory(process.hProcess, info.lpDebugStringData, &text[0], text.size(), &read)) {
                    text.resize(strnlen(text.c_str(), read));
                    if (m_onString) {
                        m_onString(text);
                    }
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_strings.push_back(text);
                }
                m_changed.notify_all();
                break;
            }
            case CREATE_PROCESS_DEBUG_EVENT:
                if (event.u.CreateProcessInfo.hFile != nullptr) {
                    CloseHandle(event.u.CreateProcessInfo.hFile);
                }
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile != nullptr) {
                    CloseHandle(event.u.LoadDll.hFile);
                }
                break;
            case EXCEPTION_DEBUG_EVENT:
                if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                    status = DBG_EXCEPTION_NOT_HANDLED;
                }
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                m_exitCode = event.u.ExitProcess.dwExitCode;
                running = false;
                break;
            default:
                break;
            }
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        Finish();
    }

    void Finish()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_changed.notify_all();
    }

    const std::function<void(const std::string&)> m_onString;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_strings;
    bool m_done = false;
    std::atomic<bool> m_started{false};
    std::atomic<DWORD> m_createError{0};
    DWORD m_exitCode = 0;
};

// The child's go signals "Local\\KvCoreLogTest_Go1".. (named events, manual reset), clear until
// the test sets one; closed when the scenario ends.
class GoEvents {
public:
    GoEvents()
    {
        for (int i = 0; i < 3; ++i) {
            m_events[i] = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\KvCoreLogTest_Go" + std::to_wstring(i + 1)).c_str());
            ResetEvent(m_events[i]);
        }
    }
    ~GoEvents()
    {
        for (HANDLE h : m_events) {
            CloseHandle(h);
        }
    }
    GoEvents(const GoEvents&) = delete;
    GoEvents& operator=(const GoEvents&) = delete;

    // Lets the child past its wait number n (1 to 3).
    void Set(int n) { SetEvent(m_events[n - 1]); }

private:
    HANDLE m_events[3] = {};
};

std::string Joined(const std::vector<std::string>& strings)
{
    std::string all;
    for (const std::string& s : strings) {
        all += s.substr(0, 120);
        if (all.empty() || all.back() != '\n') {
            all += '\n';
        }
    }
    return all;
}

size_t Count(const std::vector<std::string>& strings, const std::string& text)
{
    return static_cast<size_t>(std::count(strings.begin(), strings.end(), text));
}

size_t CountContaining(const std::vector<std::string>& strings, const std::string& part)
{
    return static_cast<size_t>(std::count_if(strings.begin(), strings.end(), [&](const std::string& s) {
        return s.find(part) != std::string::npos;
    }));
}

std::vector<Record> ParseAll(const std::vector<std::string>& messages)
{
    std::vector<Record> records;
    for (const std::string& message : messages) {
        Record record;
        EXPECT_TRUE(ParseRecord(message, &record)) << "not a record: " << message.substr(0, 200);
        records.push_back(record);
    }
    return records;
}

const Record* FindText(const std::vector<Record>& records, const std::string& text)
{
    for (const Record& r : records) {
        if (r.text == text) {
            return &r;
        }
    }
    return nullptr;
}

// Sets the HKLM logging configuration for the next child; removes it afterwards.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, L"LogLevel");
            RegDeleteValueW(key, L"LogOutputDebugString");
            RegCloseKey(key);
        }
    }

    static void Configure(LONG level, LONG debuggerMode)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
        RegSetValueExW(key, L"LogOutputDebugString", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&debuggerMode), 4);
        RegCloseKey(key);
    }
};

std::string HexLine(unsigned offset, const unsigned char* bytes, size_t count, bool shortForm)
{
    char text[128];
    std::string line;
    snprintf(text, sizeof(text), shortForm ? "%04x " : "%04x: ", offset);
    line += text;
    for (size_t i = 0; i < 16; ++i) {
        if (i < count) {
            snprintf(text, sizeof(text), "%02x ", bytes[i]);
            line += text;
        } else {
            line += "   ";
        }
    }
    if (shortForm) {
        line += " ";
    }
    for (size_t i = 0; i < count; ++i) {
        line += (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? static_cast<char>(bytes[i]) : '.';
    }
    return line + "\n";
}

}  // namespace

TEST_F(LogTest, RecordsCarryHeadAndTrailerExactly)
{
    Configure(3, 0);  // "LogLevel" filters nothing
    PipeServer server;
    ASSERT_TRUE(server.Valid());
    DebuggedChild child(L"records");
    ASSERT_TRUE(server.WaitConnected(kWaitMs)) << child.Describe();

    std::vector<std::string> messages = server.ReadAll();
    child.Join();
    const std::vector<Record> records = ParseAll(messages);
    ASSERT_FALSE(records.empty());

    // The first record: time, thread, text, level, module, the file without directories, line.
    const Record& hello = records[0];
    EXPECT_EQ(hello.level, 3);
    EXPECT_EQ(hello.module, "COMPOSEVIDSRC");
    EXPECT_EQ(hello.file, "LogChild.cpp");
    EXPECT_LT(hello.hour, 24u);
    EXPECT_LT(hello.minute, 60u);
    EXPECT_LT(hello.second, 60u);
    char expectedText[64];
    snprintf(expectedText, sizeof(expectedText), "hello 42 tid=%lx", hello.thread);
    EXPECT_EQ(hello.text, expectedText);

    struct Expected {
        const char* text;
        int level;
        const char* module;
        const char* file;
        int line;
    } expected[] = {
        {"level seven", 7, "COMPOSEVIDSRC", "File.cpp", 12},
        {"plain %s text", 6, "COMPOSEVIDSRC", "NoSlash.cpp", 5},
        {"leading backslash", 6, "COMPOSEVIDSRC", "\\Lead.cpp", 6},
        {"short name", 6, "COMPOSEVIDSRC", "b.c", 7},
        {"backslash among the last three", 6, "COMPOSEVIDSRC", "abcd\\xy", 7},
        {">>[FormOne]", 7, "COMPOSEVIDSRC", "Scope.cpp", 20},
        {"<<[FormOne]", 6, "COMPOSEVIDSRC", "Scope.cpp", 20},
        {">>[FormTwo]", 7, "COMPOSEVIDSRC", "Scope.cpp", 21},
        {"<<[FormTwo]", 7, "COMPOSEVIDSRC", "Scope.cpp", 21},
        {">>[FormThree]", 4, "COMPOSEVIDSRC", "Scope.cpp", 22},
        {"<<[FormThree]", 4, "COMPOSEVIDSRC", "Scope.cpp", 22},
        {">>[FormFour]", 3, "COMPOSEVIDSRC", "Scope.cpp", 23},
        {"<<[FormFour]", 3, "COMPOSEVIDSRC", "Scope.cpp", 23},
        {">>[FormFive]", 7, "COMPOSEVIDSRC", "Scope.cpp", 24},
        {"<<[FormFive]", 7, "COMPOSEVIDSRC", "Scope.cpp", 24},
        {"gr\xc3\xbc\xc3\x9f", 4, "WIDEMOD", "Wide.cpp", 30},
        {"wide text 5", 6, "COMPOSEVIDSRC", "Wide.cpp", 31},
        {"\xe2\x82\xac", 6, "COMPOSEVIDSRC", "Wide.cpp", 32},
        {"printf!", 6, "COMPOSEVIDSRC", "Wide.cpp", 33},
        {"7-x", 6, "COMPOSEVIDSRC", "Narrow.cpp", 34},
    };
    // The convenience macros name this file and line and the system's module tag.
    for (const char* text : {">>[MacroScope]", "macro wide", "<<[MacroScope]"}) {
        const Record* r = FindText(records, text);
        ASSERT_NE(r, nullptr) << text;
        EXPECT_EQ(r->file, "LogChild.cpp") << text;
        EXPECT_EQ(r->module, "COMPOSEVIDSRC") << text;
        EXPECT_EQ(r->level, std::string(text) == "macro wide" ? 4 : 5) << text;
    }
    for (const Expected& e : expected) {
        const Record* r = FindText(records, e.text);
        ASSERT_NE(r, nullptr) << e.text;
        EXPECT_EQ(r->level, e.level) << e.text;
        EXPECT_EQ(r->module, e.module) << e.text;
        EXPECT_EQ(r->file, e.file) << e.text;
        EXPECT_EQ(r->line, e.line) << e.text;
        EXPECT_EQ(r->thread, hello.thread) << e.text;
    }

    // Last errors: with the system's message (line breaks blanked), or the bare code.
    size_t withText = 0;
    for (const Record& r : records) {
        if (r.file == "Err.cpp" && r.line == 40) {
            EXPECT_TRUE(std::regex_match(r.text, std::regex("GetLastError returned: 0x00000002: '[^\\r\\n]*'")))
                << r.text;
            EXPECT_EQ(r.level, 6);
            ++withText;
        }
    }
    EXPECT_EQ(withText, 1u);
    EXPECT_NE(FindText(records, "GetLastError returned: " + std::to_string(0x2ABCDEF1) + " (no further information)"),
              nullptr);

    // Nothing after LogDisable.
    for (const Record& r : records) {
        EXPECT_EQ(r.text.find("AfterDisable"), std::string::npos);
        EXPECT_NE(r.text, "after disable");
    }
}

TEST_F(LogTest, PipeIsOpenedForIdentificationOnly)
{
    // Wine's pipes always hand the server an impersonation-level token, whatever the client asks.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "the platform ignores the client's quality of service";
    }
    Configure(7, 0);
    PipeServer server;
    DebuggedChild child(L"two");
    ASSERT_TRUE(server.WaitConnected(kWaitMs)) << child.Describe();
    std::string first;
    ASSERT_TRUE(server.Read(&first, kWaitMs));
    ASSERT_TRUE(ImpersonateNamedPipeClient(server.Handle()));
    HANDLE token = nullptr;
    SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size);
        CloseHandle(token);
    }
    RevertToSelf();
    server.ReadAll();
    child.Join();
    // Identification level only: the pipe's owner may learn who logs but cannot act as it.
    EXPECT_EQ(level, SecurityIdentification);
}

TEST_F(LogTest, LimitsCutTextHeadAndTrailer)
{
    Configure(7, 0);
    PipeServer server;
    DebuggedChild child(L"limits");
    ASSERT_TRUE(server.WaitConnected(kWaitMs)) << child.Describe();
    const std::vector<std::string> messages = server.ReadAll();
    child.Join();
    ASSERT_EQ(messages.size(), 4u);

    // The front end cuts the text at 2999 characters; the trailer stays whole.
    Record front;
    ASSERT_TRUE(ParseRecord(messages[0], &front));
    EXPECT_EQ(front.text.size(), 2999u);
    EXPECT_EQ(front.text[0], '<');
    EXPECT_EQ(front.text.find_first_not_of('x', 1), std::string::npos);
    EXPECT_LE(front.head.size(), 3027u);
    EXPECT_EQ(front.file, "Long.cpp");
    EXPECT_EQ(front.line, 8);

    // A longer text handed to the record writer is cut with the head at 3027 characters.
    Record written;
    ASSERT_TRUE(ParseRecord(messages[1], &written));
    EXPECT_EQ(written.head.size(), 3027u);
    EXPECT_EQ(messages[1].size(), 3027u + std::string(" [L=6][M=COMPOSEVIDSRC][F=Write.cpp: 9]\n").size());

    // A trailer beyond 228 bytes is cut at 227 characters (its line feed included).
    const std::string& cut = messages[2];
    const size_t trailerStart = cut.find(" : trailer cut") + std::string(" : trailer cut").size();
    EXPECT_EQ(cut.size() - trailerStart, 227u);
    EXPECT_EQ(cut.compare(trailerStart, 8, " [L=6][M"), 0);
    EXPECT_NE(cut.back(), '\n');

    // A wide text whose UTF-8 form exceeds the buffer is cut at a whole character.
    Record wide;
    ASSERT_TRUE(ParseRecord(messages[3], &wide));
    EXPECT_GT(wide.text.size(), 2000u);
    EXPECT_LE(wide.text.size(), 2999u);
    EXPECT_EQ(wide.text.size() % 3, 0u);
    EXPECT_EQ(wide.text.compare(0, 3, "\xe2\x82\xac"), 0);
}

TEST_F(LogTest, HexDumpsHaveTheirLayoutsAndLimits)
{
    Configure(7, 0);
    PipeServer server;
    DebuggedChild child(L"records");
    ASSERT_TRUE(server.WaitConnected(kWaitMs)) << child.Describe();
    const std::vector<Record> records = ParseAll(server.ReadAll());
    child.Join();

    unsigned char bytes[1000];
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    std::string dump;
    for (unsigned line = 0; line < 41; ++line) {
        dump += HexLine(line * 16, bytes + line * 16, 16, false);
    }
    std::string shortDump;
    for (unsigned line = 0; line < 20; ++line) {
        shortDump += HexLine(line * 16, bytes + line * 16, 16, true);
    }
    const unsigned char five[] = {'A', '%', 's', 'B', 0x01};
    const std::string fiveDump = HexLine(0, five, 5, true);
    EXPECT_EQ(fiveDump, "0000 41 25 73 42 01 " + std::string(11 * 3, ' ') + " A%sB.\n");

    const Record* full = nullptr;
    const Record* shortOne = nullptr;
    const Record* small = nullptr;
    for (const Record& r : records) {
        if (r.file == "Hex.cpp") {
            (r.line == 9 ? full : r.line == 10 ? shortOne : small) = &r;
        }
    }
    ASSERT_NE(full, nullptr);
    ASSERT_NE(shortOne, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(full->text, dump);
    EXPECT_EQ(full->level, 5);
    EXPECT_EQ(shortOne->text, shortDump);
    EXPECT_EQ(shortOne->level, 6);
    EXPECT_EQ(small->text, fiveDump);
}

TEST_F(LogTest, AbsentPipeSwitchesLoggingOffAfterThreeAttempts)
{
    struct Case {
        LONG mode;
        size_t alphaInDebugger;
    } cases[] = {{0, 0}, {1, 1}};
    for (const Case& c : cases) {
        Configure(7, c.mode);
        DebuggedChild child(L"two");
        child.Join();
        ASSERT_TRUE(child.Started());
        const std::vector<std::string> strings = child.Strings();
        EXPECT_EQ(Count(strings, kCreating), 3u) << "mode " << c.mode;
        EXPECT_EQ(Count(strings, kRetry), 3u) << "mode " << c.mode;
        EXPECT_EQ(Count(strings, kFailed), 1u) << "mode " << c.mode;
        EXPECT_EQ(Count(strings, kSucceeded), 0u) << "mode " << c.mode;
        // Only the first record can reach the debugger, and only in a debugger mode.
        EXPECT_EQ(CountContaining(strings, " : alpha ["), c.alphaInDebugger) << "mode " << c.mode;
        EXPECT_EQ(CountContaining(strings, " : beta ["), 0u) << "mode " << c.mode;
    }
}

// Any process can serve the pipe's name first. Only a server of the logging process's own user,
// the system or an administrator gets the log; another's pipe is closed unwritten, and logging goes
// on as if no agent listened (Wine shows every server as the same user: the child plays the
// others through its process-trust table).
TEST_F(LogTest, OnlyATrustedServerGetsTheLog)
{
    struct Case {
        const char* what;
        PipeServerIdentity server;
        bool received;
    } cases[] = {
        {"another user", PipeServerIdentity::OtherUser, false},
        {"a server that cannot be asked", PipeServerIdentity::Unknown, false},
        {"the same user", PipeServerIdentity::SameUser, true},
        {"the system", PipeServerIdentity::LocalSystem, true},
        {"an administrator", PipeServerIdentity::Administrator, true},
    };
    for (const Case& c : cases) {
        Configure(7, 0);
        PipeServer server;
        ASSERT_TRUE(server.Valid());
        DebuggedChild child(L"served-by " + std::to_wstring(static_cast<int>(c.server)));
        ASSERT_TRUE(server.WaitConnected(kWaitMs)) << c.what << child.Describe();
        const std::vector<std::string> messages = server.ReadAll(c.received ? kWaitMs : 1000);
        child.Join();
        const std::vector<std::string> strings = child.Strings();
        if (c.received) {
            ASSERT_EQ(messages.size(), 2u) << c.what;
            EXPECT_NE(messages[0].find(" : alpha ["), std::string::npos) << c.what;
            EXPECT_EQ(Count(strings, kSucceeded), 1u) << c.what;
        } else {
            EXPECT_TRUE(messages.empty()) << c.what << ": " << messages.size() << " records";
            EXPECT_EQ(Count(strings, kSucceeded), 0u) << c.what;
        }
    }
}

TEST_F(LogTest, DebuggerModesChooseTheOutputs)
{
    struct Case {
        LONG mode;
        size_t inDebugger;
        size_t inPipe;
    } cases[] = {{2, 1, 1}, {1, 1, 0}, {-1, 0, 1}, {0, 0, 1}};
    for (const Case& c : cases) {
        Configure(7, c.mode);
        PipeServer server;
        DebuggedChild child(L"two");
        ASSERT_TRUE(server.WaitConnected(kWaitMs)) << "mode " << c.mode << child.Describe();  // connected in every mode
        const std::vector<std::string> messages = server.ReadAll();
        child.Join();
        const std::vector<std::string> strings = child.Strings();
        for (const char* text : {" : alpha [", " : beta ["}) {
            EXPECT_EQ(CountContaining(strings, text), c.inDebugger) << "mode " << c.mode << text;
            EXPECT_EQ(CountContaining(messages, text), c.inPipe) << "mode " << c.mode << text;
        }
        EXPECT_EQ(Count(strings, kSucceeded), 1u) << "mode " << c.mode;
        for (const std::string& s : strings) {
            if (s.find(" : alpha [") != std::string::npos) {
                Record r;
                EXPECT_TRUE(ParseRecord(s, &r)) << s;  // the debugger gets the same record
            }
        }
    }
}

TEST_F(LogTest, ClosedPipeCostsOneReconnectionAndAFailedOneSwitchesOff)
{
    Configure(7, 0);
    GoEvents go;
    auto first = std::make_unique<PipeServer>();
    DebuggedChild child(L"reconnect");
    ASSERT_TRUE(first->WaitConnected(kWaitMs)) << child.Describe();
    std::string message;
    ASSERT_TRUE(first->Read(&message, kWaitMs));
    EXPECT_NE(message.find(" : first ["), std::string::npos);

    // The agent closes its end and listens again: the next record comes over a new connection.
    PipeServer second;
    first->Close();
    go.Set(1);
    ASSERT_TRUE(second.WaitConnected(kWaitMs));
    ASSERT_TRUE(second.Read(&message, kWaitMs));
    EXPECT_NE(message.find(" : second ["), std::string::npos);

    // The agent closes and does not listen: the reconnection fails and logging stays off.
    second.Close();
    go.Set(2);
    EXPECT_TRUE(child.WaitFor(kFailed, 1));
    PipeServer third;
    go.Set(3);
    child.Join();
    EXPECT_FALSE(third.WaitConnected(0));

    const std::vector<std::string> strings = child.Strings();
    EXPECT_EQ(Count(strings, kClosedNotice), 2u);
    EXPECT_EQ(Count(strings, kSucceeded), 2u);
    EXPECT_EQ(Count(strings, kFailed), 1u);
    EXPECT_EQ(Count(strings, kCreating), 2u + 3u);
}

// The agent breaks the reconnection too, before the rewrite: the record in hand is lost and a
// reconnection stays due. The next record then costs one connection step: over a listening agent it
// arrives, without one logging goes off for good and no later record tries again.
TEST_F(LogTest, FailedRewriteLeavesOneReconnectionDue)
{
    struct Case {
        const char* name;
        bool agentListensAgain;
    } cases[] = {{"agent back", true}, {"agent gone", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(7, 0);
        GoEvents go;
        auto first = std::make_unique<PipeServer>();
        std::unique_ptr<PipeServer> second;
        size_t connections = 0;
        // The second connection is closed by the agent the moment the child reports it made.
        DebuggedChild child(L"reconnect", [&](const std::string& text) {
            if (text == kSucceeded && ++connections == 2) {
                second->Close();
            }
        });
        ASSERT_TRUE(first->WaitConnected(kWaitMs)) << child.Describe();
        std::string message;
        ASSERT_TRUE(first->Read(&message, kWaitMs));
        EXPECT_NE(message.find(" : first ["), std::string::npos);

        // Listens again only now: with two instances listening the first connection could have
        // gone to either.
        second = std::make_unique<PipeServer>();
        first->Close();
        go.Set(1);  // "second": write fails, reconnection made and broken, rewrite fails
        ASSERT_TRUE(child.WaitFor(kSucceeded, 2));
        std::unique_ptr<PipeServer> third;
        if (c.agentListensAgain) {
            third = std::make_unique<PipeServer>();
        }
        go.Set(2);  // "third": the reconnection that stayed due
        if (third) {
            ASSERT_TRUE(third->WaitConnected(kWaitMs));
            ASSERT_TRUE(third->Read(&message, kWaitMs));
            EXPECT_NE(message.find(" : third ["), std::string::npos);
        } else {
            EXPECT_TRUE(child.WaitFor(kFailed, 1));
        }
        PipeServer late;
        go.Set(3);  // "fourth"
        if (third) {
            ASSERT_TRUE(third->Read(&message, kWaitMs));
            EXPECT_NE(message.find(" : fourth ["), std::string::npos);
        }
        child.Join();
        EXPECT_FALSE(late.WaitConnected(0));

        const std::vector<std::string> strings = child.Strings();
        EXPECT_EQ(Count(strings, kClosedNotice), 1u) << Joined(strings);
        EXPECT_EQ(Count(strings, kSucceeded), c.agentListensAgain ? 3u : 2u) << Joined(strings);
        EXPECT_EQ(Count(strings, kFailed), c.agentListensAgain ? 0u : 1u) << Joined(strings);
        EXPECT_EQ(Count(strings, kCreating), c.agentListensAgain ? 3u : 2u + 3u) << Joined(strings);
    }
}

TEST_F(LogTest, ThreadsShareOneReconnection)
{
    Configure(7, 0);
    GoEvents go;
    auto first = std::make_unique<PipeServer>();
    DebuggedChild child(L"threads");
    ASSERT_TRUE(first->WaitConnected(kWaitMs)) << child.Describe();
    std::string message;
    for (int i = 0; i < 8 * 20; ++i) {
        ASSERT_TRUE(first->Read(&message, kWaitMs));
    }
    // Eight threads meet the closed pipe at once.
    PipeServer second;
    first->Close();
    go.Set(1);
    ASSERT_TRUE(second.WaitConnected(kWaitMs));
    const std::vector<Record> records = ParseAll(second.ReadAll());
    child.Join();

    std::set<std::string> texts;
    for (const Record& r : records) {
        EXPECT_TRUE(texts.insert(r.text).second) << "twice: " << r.text;
    }
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 100; ++i) {
            const std::string text = "thread " + std::to_string(t) + " after " + std::to_string(i);
            EXPECT_TRUE(texts.count(text)) << "lost: " << text;
        }
    }
    const std::vector<std::string> strings = child.Strings();
    EXPECT_EQ(Count(strings, kSucceeded), 2u) << Joined(strings);
    EXPECT_EQ(Count(strings, kFailed), 0u) << Joined(strings);
    EXPECT_GE(Count(strings, kClosedNotice), 1u);
}

TEST_F(LogTest, GlobalConstructorsCanLog)
{
    Configure(7, 0);
    PipeServer server;
    DebuggedChild child(L"early");
    ASSERT_TRUE(server.WaitConnected(kWaitMs)) << child.Describe();
    const std::vector<Record> records = ParseAll(server.ReadAll());
    child.Join();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "early record");
    EXPECT_EQ(records[0].level, 5);
    EXPECT_EQ(records[1].text, "main record");
}

// The agent stops reading and its pipe fills: every log call still returns within a short bound,
// the records that did not fit are dropped whole, the connection is kept, and once the agent
// reads again the next records arrive.
TEST_F(LogTest, StalledAgentDropsRecordsWithoutHoldingTheWriter)
{
    Configure(7, 0);
    GoEvents go;
    PipeServer server;
    DebuggedChild child(L"stall");
    ASSERT_TRUE(server.WaitConnected(kWaitMs)) << child.Describe();

    // Nothing is read until the child has made all its log calls.
    const bool returned = child.WaitFor("stall done\n", 1);
    const std::vector<std::string> before = server.ReadAll(500);
    go.Set(1);
    const std::vector<std::string> after = server.ReadAll();
    child.Join();
    ASSERT_TRUE(returned) << "a log call did not return while the agent was not reading\n" << child.Describe();

    unsigned long longest = 0;
    for (const std::string& s : child.Strings()) {
        std::sscanf(s.c_str(), "longest write %lu ms", &longest);
    }
    EXPECT_LT(longest, 1000u);

    const std::vector<Record> kept = ParseAll(before);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), 200u) << "nothing was dropped: the pipe never filled";
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].text.compare(0, 8 + std::to_string(i).size(), "stalled " + std::to_string(i)), 0)
            << "record " << i << ": " << kept[i].text.substr(0, 20);
    }
    const std::vector<Record> later = ParseAll(after);
    ASSERT_EQ(later.size(), 10u);
    for (size_t i = 0; i < later.size(); ++i) {
        EXPECT_EQ(later[i].text, "after " + std::to_string(i));
    }
    const std::vector<std::string> strings = child.Strings();
    EXPECT_EQ(Count(strings, kSucceeded), 1u) << Joined(strings);
    EXPECT_EQ(Count(strings, kClosedNotice), 0u) << Joined(strings);
}
