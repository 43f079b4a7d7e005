// A small process that logs through the product's logging service in one scenario, so that the
// logging tests can watch its pipe records and debugger output from outside. Logging state is
// process-wide and "off for good", so every scenario runs in a fresh child.
//
// Usage: core_log_child <scenario> [number]; the test sets the HKLM logging configuration first.

#include "core/Log.h"
#include "core/ProcessTrust.h"
#include "core/ScopeTrace.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool ScenarioIs(const wchar_t* name)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const bool match = argv != nullptr && argc > 1 && wcscmp(argv[1], name) == 0;
    LocalFree(argv);
    return match;
}

// Logs from a global constructor: the log lock must already exist.
struct EarlyRecord {
    EarlyRecord()
    {
        if (ScenarioIs(L"early")) {
            LogPrintfLevel("Early.cpp", 1, KV_LOG_MODULE, 5, "early record");
        }
    }
} g_earlyRecord;

void WaitGo(int n)
{
    const std::wstring name = L"Local\\KvCoreLogTest_Go" + std::to_wstring(n);
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (go != nullptr) {
        WaitForSingleObject(go, 20000);
        CloseHandle(go);
    }
}

void Records()
{
    KV_LOG(3, "hello %d tid=%lx", 42, GetCurrentThreadId());
    LogPrintfLevel("C:\\src\\dir\\File.cpp", 12, KV_LOG_MODULE, 7, "level seven");
    LogString("NoSlash.cpp", 5, KV_LOG_MODULE, "plain %s text");
    LogPrintfLevel("\\Lead.cpp", 6, KV_LOG_MODULE, 6, "leading backslash");
    LogPrintfLevel("a\\b.c", 7, KV_LOG_MODULE, 6, "short name");
    LogPrintfLevel("abcd\\xy", 7, KV_LOG_MODULE, 6, "backslash among the last three");


    unsigned char bytes[1000];
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    LogHexDump("Hex.cpp", 9, KV_LOG_MODULE, bytes, sizeof(bytes), 5);
    LogHexDumpShort("Hex.cpp", 10, KV_LOG_MODULE, bytes, sizeof(bytes));
    const char five[] = "A%sB\x01";
    LogHexDumpShort("Hex.cpp", 11, KV_LOG_MODULE, five, 5);

    { ScopeTrace trace("Scope.cpp", 20, KV_LOG_MODULE, "FormOne"); }
    { ScopeTrace trace("Scope.cpp", 21, KV_LOG_MODULE, L"FormTwo"); }
    { ScopeTrace trace("Scope.cpp", 22, KV_LOG_MODULE, 4u, "FormThree"); }
    { ScopeTrace trace("Scope.cpp", 23, KV_LOG_MODULE, 3u, L"FormFour"); }
    { ScopeTrace trace("FormFive", "Scope.cpp", 24, KV_LOG_MODULE); }

    LogStringLevelAllW(L"C:\\w\\Wide.cpp", 30, L"WIDEMOD", 4, L"gr\u00fc\u00df");
    LogPrintfLevelW("Wide.cpp", 31, KV_LOG_MODULE, 6, L"wide %s %d", L"text", 5);
    LogStringW("Wide.cpp", 32, KV_LOG_MODULE, L"\u20ac");
    LogPrintfW("Wide.cpp", 33, KV_LOG_MODULE, L"%s!", L"printf");
    LogPrintf("Narrow.cpp", 34, KV_LOG_MODULE, "%d-%s", 7, "x");

    SetLastError(ERROR_FILE_NOT_FOUND);
    LogLastError("Err.cpp", 40, KV_LOG_MODULE);
    SetLastError(0x2ABCDEF1);
    LogLastError("Err.cpp", 41, KV_LOG_MODULE);

    {
        KV_SCOPE_TRACE(5, "MacroScope");
        KV_LOGW(4, L"macro %s", L"wide");
    }

    LogDisable();
    { ScopeTrace trace("Scope.cpp", 50, KV_LOG_MODULE, 7u, "AfterDisable"); }
    LogString("Off.cpp", 51, KV_LOG_MODULE, "after disable");
}

// Texts and trailers beyond their limits.
void Limits()
{
    std::string longText(3100, 'x');
    longText[0] = '<';
    LogPrintfLevel("Long.cpp", 8, KV_LOG_MODULE, 6, "%s", longText.c_str());
    LogWrite("Write.cpp", 9, KV_LOG_MODULE, 6, longText.c_str());
    const std::string longModule(300, 'm');
    LogWrite("Trail.cpp", 10, longModule.c_str(), 6, "trailer cut");
    std::wstring wideLong(3100, L'\u20ac');  // 9300 bytes of UTF-8
    LogStringW("Wide.cpp", 11, KV_LOG_MODULE, wideLong.c_str());
}

void Reconnect()
{
    LogString("R.cpp", 1, KV_LOG_MODULE, "first");
    WaitGo(1);  // the agent has closed its end and listens again
    LogString("R.cpp", 2, KV_LOG_MODULE, "second");
    WaitGo(2);  // the agent has closed its end and does not listen
    LogString("R.cpp", 3, KV_LOG_MODULE, "third");
    WaitGo(3);  // the agent listens again
    LogString("R.cpp", 4, KV_LOG_MODULE, "fourth");
}

// The agent stops reading: the pipe fills and the later records cannot be written. Each log call
// still returns; the child reports the longest one, then logs again once the agent reads again.
void Stall()
{
    const std::string filler(900, 'y');
    DWORD longest = 0;
    for (int i = 0; i < 200; ++i) {
        const DWORD start = GetTickCount();
        LogPrintfLevel("S.cpp", 1, KV_LOG_MODULE, 6, "stalled %d %s", i, filler.c_str());
        const DWORD took = GetTickCount() - start;
        longest = took > longest ? took : longest;
    }
    char report[64];
    std::snprintf(report, sizeof(report), "longest write %lu ms\n", static_cast<unsigned long>(longest));
    OutputDebugStringA(report);
    OutputDebugStringA("stall done\n");
    WaitGo(1);  // the agent has read everything and reads on
    for (int i = 0; i < 10; ++i) {
        LogPrintfLevel("S.cpp", 2, KV_LOG_MODULE, 6, "after %d", i);
    }
}

void TwoRecords()
{
    LogString("T.cpp", 1, KV_LOG_MODULE, "alpha");
    LogString("T.cpp", 2, KV_LOG_MODULE, "beta");
}

// Many threads log, the agent closes its end, and the threads go on logging at once: they share one
// reconnection and every later record arrives exactly once.
void Threads()
{
    HANDLE threads[8];
    for (int t = 0; t < 8; ++t) {
        threads[t] = CreateThread(
            nullptr, 0,
            [](void* arg) -> DWORD {
                const int index = static_cast<int>(reinterpret_cast<INT_PTR>(arg));
                for (int i = 0; i < 20; ++i) {
                    LogPrintfLevel("Th.cpp", 1, KV_LOG_MODULE, 6, "thread %d before %d", index, i);
                }
                WaitGo(1);
                for (int i = 0; i < 100; ++i) {
                    LogPrintfLevel("Th.cpp", 2, KV_LOG_MODULE, 6, "thread %d after %d", index, i);
                }
                return 0;
            },
            reinterpret_cast<void*>(static_cast<INT_PTR>(t)), 0, nullptr);
    }
    WaitForMultipleObjects(8, threads, TRUE, 60000);
    for (HANDLE h : threads) {
        CloseHandle(h);
    }
}

// The pipe's server as the process-trust table reports it (Wine shows every process as this
// one's user): the system's answers otherwise.
PipeServerIdentity g_playedServer = PipeServerIdentity::SameUser;

PipeServerIdentity PlayedServer(HANDLE)
{
    return g_playedServer;
}

// "served-by <n>": two records, with the pipe's server played as identity n.
void TwoRecordsServedBy(int identity)
{
    static ProcessTrustApi played = SystemProcessTrustApi();
    played.pipeServerIdentity = PlayedServer;
    g_playedServer = static_cast<PipeServerIdentity>(identity);
    InstallProcessTrustApi(&played);
    TwoRecords();
}

}  // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) {
        return 2;
    }
    const std::wstring scenario = argv[1];
    const int number = argc > 2 ? _wtoi(argv[2]) : 0;
    LocalFree(argv);
    if (scenario == L"records") {
        Records();
    } else if (scenario == L"limits") {
        Limits();
    } else if (scenario == L"reconnect") {
        Reconnect();
    } else if (scenario == L"two") {
        TwoRecords();
    } else if (scenario == L"served-by") {
        TwoRecordsServedBy(number);
    } else if (scenario == L"stall") {
        Stall();
    } else if (scenario == L"threads") {
        Threads();
    } else if (scenario == L"early") {
        LogString("Main.cpp", 2, KV_LOG_MODULE, "main record");
    } else {
        return 2;
    }
    return 0;
}
