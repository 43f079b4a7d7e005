/*
 * Gives the fuzz harnesses seeded random values, guarded buffers, resource readings and a run
 * object that counts failures and watches for hangs. Enter and Leave record the current call in
 * the calling thread's slot, and a watchdog thread polls the slots under m_lock. Failures from
 * harness checks, the watchdog and the crash handlers meet in Fail, and Finish turns their count
 * into the exit code. The crash handlers are static, so they find the run through g_run, which is
 * set from the constructor to the destructor.
 */
#include "FuzzSupport.h"

#include <psapi.h>

#include <csignal>
#include <cmath>
#include <exception>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kvfuzz {

namespace {

FuzzRun* g_run = nullptr;
// Per thread, so a crash handler running on the broken thread finds the call that this thread was
// in.
thread_local int t_watchSlot = 0;

// A call still inside the watchdog after this long is taken as a hang: the run ends.
constexpr ULONGLONG kAbortMs = 30000;
constexpr ULONGLONG kSlowMs = 1000;

size_t PageSize()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

}  // namespace

// Equal seeds give equal bytes. A tail shorter than 8 bytes costs one more draw: 13 bytes take two
// draws, and size 0 takes none.
void Rng::Fill(void* data, size_t size)
{
    uint8_t* p = static_cast<uint8_t*>(data);
    while (size >= 8) {
        const uint64_t v = Next64();
        std::memcpy(p, &v, 8);
        p += 8;
        size -= 8;
    }
    if (size > 0) {
        const uint64_t v = Next64();
        std::memcpy(p, &v, size);
    }
}

uint32_t Rng::Edgy32()
{
    switch (Below(8)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 0xFFFFFFFFu;
    case 3: return 0x80000000u;
    case 4: return 0x7FFFFFFFu;
    // A power of two, or one below or above it: a shift of 16 gives 65535, 65536 or 65537. The -1
    // wraps in unsigned arithmetic, so a shift of 0 can give 0.
    case 5: return (1u << Below(32)) + (Below(3) - 1);
    case 6: return Below(4096);
    default: return Next();
    }
}

double Rng::EdgyDouble()
{
    switch (Below(12)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -std::numeric_limits<double>::infinity();
    case 3: return std::numeric_limits<double>::denorm_min();
    case 4: return std::numeric_limits<double>::max();
    case 5: return -std::numeric_limits<double>::max();
    case 6: return 0.0;
    case 7: return -1.0;
    // Integer edges as doubles: 0x80000000 becomes -2147483648.0.
    case 8: return static_cast<double>(static_cast<int32_t>(Edgy32()));
    // Ordinary values from 0 to 999.99 in hundredths, for example 12345 becomes 123.45.
    case 9: return (Next() % 100000) / 100.0;
    // Any bit pattern can come out, including NaNs with odd payloads; memcpy reinterprets the bits
    // without breaking the aliasing rules.
    case 10: {
        double d;
        const uint64_t bits = Next64();
        std::memcpy(&d, &bits, sizeof(d));
        return d;
    }
    default: return 1e300 * ((Next() & 1) ? 1 : -1);
    }
}

GuardedBuffer::GuardedBuffer(size_t size) : m_base(nullptr), m_data(nullptr), m_size(size)
{
    const size_t page = PageSize();
    // Rounds up to whole pages, with one page even for size 0. With 4096-byte pages, 4608 bytes
    // need 2 data pages and 4 in total; the back guard starts at offset 12288 and the data at
    // 7680. For size 0 the data pointer is the guard itself, so any access faults. The start has
    // no particular alignment when the size is odd.
    const size_t dataPages = (size + page - 1) / page + (size == 0 ? 1 : 0);
    const size_t total = (dataPages + 2) * page;
    m_base = static_cast<uint8_t*>(VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (m_base == nullptr) {
        std::fprintf(stderr, "GuardedBuffer: cannot allocate %zu bytes\n", size);
        std::exit(2);
    }
    DWORD old = 0;
    // The first and last pages become inaccessible, so a write past the end faults at the exact
    // instruction instead of silently damaging the heap.
    VirtualProtect(m_base, page, PAGE_NOACCESS, &old);
    VirtualProtect(m_base + (dataPages + 1) * page, page, PAGE_NOACCESS, &old);
    // The data ends at the back guard; a size that is not a page multiple leaves readable slack
    // in front of it only, where an underrun cannot reach the back guard anyway.
    m_data = m_base + (dataPages + 1) * page - size;
}

GuardedBuffer::~GuardedBuffer()
{
    if (m_base != nullptr) {
        VirtualFree(m_base, 0, MEM_RELEASE);
    }
}

Resources ReadResources()
{
    Resources r;
    GetProcessHandleCount(GetCurrentProcess(), &r.handles);
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof(counters))) {
        // PrivateUsage is the memory committed for this process alone, so shared pages do not move
        // the leak check.
        r.committed = counters.PrivateUsage;
    }
    return r;
}

FuzzRun::FuzzRun(const char* name, int argc, char** argv, uint64_t defaultCases)
    : m_name(name), m_rng(1)
{
    m_options.cases = defaultCases;
    for (int i = 1; i < argc; ++i) {
        // An option without its value falls through to the usage message and exit code 2. Base 0
        // lets strtoull read hexadecimal too, so "--seed 0x10" is 16.
        if (std::strcmp(argv[i], "--cases") == 0 && i + 1 < argc) {
            m_options.cases = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            m_options.seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--verbose") == 0) {
            m_options.verbose = true;
        } else {
            std::fprintf(stderr, "usage: %s [--cases N] [--seed S] [--verbose]\n", name);
            std::exit(2);
        }
    }
    m_rng = Rng(m_options.seed);
    // The lock, and the stop event below, must exist before the watchdog thread starts, because
    // its loop uses both at once. g_run is set before the handlers that read it are installed.
    InitializeCriticalSection(&m_lock);
    g_run = this;
    SetUnhandledExceptionFilter(OnException);
    std::signal(SIGABRT, OnAbort);
    std::set_terminate(OnTerminate);
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_watchdog = CreateThread(nullptr, 0, WatchdogThread, this, 0, nullptr);
    m_startTicks = GetTickCount();
    std::printf("%s: seed %llu, %llu cases\n", name, static_cast<unsigned long long>(m_options.seed),
                static_cast<unsigned long long>(m_options.cases));
    std::fflush(stdout);
}

FuzzRun::~FuzzRun()
{
    // The watchdog has to be gone before the lock and the event it uses are destroyed. It wakes at
    // once on the event, not at its next poll.
    SetEvent(m_stop);
    WaitForSingleObject(m_watchdog, INFINITE);
    CloseHandle(m_watchdog);
    CloseHandle(m_stop);
    g_run = nullptr;
    DeleteCriticalSection(&m_lock);
}

void FuzzRun::BeginCase(uint64_t index, const char* what)
{
    m_caseIndex = index;
    // Only the pointer is kept, and Fail prints it later from any thread, so the text must outlive
    // the case; a string literal does.
    m_caseWhat = what;
    // Counts on indexes that start at 0 and rise by one.
    m_casesRun = index + 1;
    // A long run shows that it is alive.
    if (index > 0 && index % 10000 == 0 && !m_options.verbose) {
        std::printf("%s: %llu cases, %llu failures so far\n", m_name.c_str(), static_cast<unsigned long long>(index),
                    static_cast<unsigned long long>(Failures()));
        std::fflush(stdout);
    }
    if (m_options.verbose) {
        std::printf("case %llu: %s\n", static_cast<unsigned long long>(index), what);
        std::fflush(stdout);
    }
}

void FuzzRun::Fail(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters and stay terminated.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Counted before the wait for the lock, so the failure reaches the exit code even if printing
    // is delayed.
    InterlockedIncrement64(&m_failures);
    // A crash report may come from a thread that broke while another held the lock (or vanished
    // holding it): after two seconds the line is printed without it.
    bool locked = false;
    for (int tries = 0; tries < 200 && !(locked = TryEnterCriticalSection(&m_lock) != FALSE); ++tries) {
        Sleep(10);
    }
    std::printf("FAIL case %llu (%s): %s\n", static_cast<unsigned long long>(m_caseIndex), m_caseWhat, text);
    std::fflush(stdout);
    if (locked) {
        LeaveCriticalSection(&m_lock);
    }
}

// Makes the run fail without printing a line.
void FuzzRun::CountFailure()
{
    InterlockedIncrement64(&m_failures);
}

uint64_t FuzzRun::Failures() const
{
    return static_cast<uint64_t>(m_failures);
}

// Threads that make watched calls at the same time need different slots, or they overwrite each
// other's entry. An index out of range falls back to 0, the slot each thread starts with.
void FuzzRun::UseWatchSlot(int slot)
{
    t_watchSlot = slot >= 0 && slot < kWatchSlots ? slot : 0;
}

void FuzzRun::Enter(const char* what)
{
    // The lock keeps the watchdog from pairing a new name with the previous call's start time. A
    // slot holds one call, so an inner Enter on the same slot replaces the outer entry.
    EnterCriticalSection(&m_lock);
    WatchedCall& call = m_calls[t_watchSlot];
    call.what = what;
    call.start = GetTickCount64();
    call.reported = false;
    LeaveCriticalSection(&m_lock);
}

void FuzzRun::Leave()
{
    EnterCriticalSection(&m_lock);
    // A null name marks the slot as idle; the stale start time is then ignored.
    m_calls[t_watchSlot].what = nullptr;
    LeaveCriticalSection(&m_lock);
}

DWORD WINAPI FuzzRun::WatchdogThread(void* self)
{
    static_cast<FuzzRun*>(self)->WatchdogLoop();
    return 0;
}

void FuzzRun::WatchdogLoop()
{
    // The stop event doubles as the poll timer: a timeout after 100 ms means another round,
    // anything else ends the loop.
    while (WaitForSingleObject(m_stop, 100) == WAIT_TIMEOUT) {
        for (WatchedCall& call : m_calls) {
            const char* slow = nullptr;
            ULONGLONG took = 0;
            EnterCriticalSection(&m_lock);
            if (call.what != nullptr) {
                took = GetTickCount64() - call.start;
                // A slow call is reported once: at about 1.1 s this branch sets the flag, and
                // later rounds stay quiet until the call passes 30 s and the branch below picks it
                // up.
                if (took > kSlowMs && !call.reported) {
                    call.reported = true;
                    slow = call.what;
                } else if (took > kAbortMs) {
                    slow = call.what;
                }
            }
            LeaveCriticalSection(&m_lock);
            // The verdict is carried out in local copies, so the printing happens after the lock
            // is released and the harness threads can go on. Exit code 4 marks a hang.
            if (slow != nullptr && took > kAbortMs) {
                Fail("watchdog: %s has not returned after %llu ms: hang, run ended", slow, took);
                Finish();
                TerminateProcess(GetCurrentProcess(), 4);
            }
            if (slow != nullptr) {
                Fail("watchdog: %s took over %llu ms", slow, kSlowMs);
            }
        }
    }
}

// abort(), and so std::terminate after an exception nobody caught, would end the run silently.
void FuzzRun::OnAbort(int)
{
    if (g_run != nullptr) {
        const char* in = g_run->m_calls[t_watchSlot].what != nullptr ? g_run->m_calls[t_watchSlot].what
                                                                      : "no watched call";
        g_run->Fail("abort (an exception nobody caught, or a failed check) in %s", in);
        g_run->Finish();
    }
    // Ends the process at once, without destructors that could block on broken state. Exit code 3
    // separates a crash from 1, which means failed checks.
    TerminateProcess(GetCurrentProcess(), 3);
}

void FuzzRun::OnTerminate()
{
    const char* what = "unknown";
    try {
        // terminate can also be called with no exception in flight; the pointer is then null and
        // the text stays "unknown".
        if (std::exception_ptr e = std::current_exception()) {
            std::rethrow_exception(e);
        }
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    if (g_run != nullptr) {
        g_run->Fail("uncaught C++ exception (%s)", what);
    }
    // A terminate handler must not return. OnAbort adds its own failure line with the watched
    // call, then ends the process.
    OnAbort(SIGABRT);
}

LONG WINAPI FuzzRun::OnException(EXCEPTION_POINTERS* info)
{
    if (g_run != nullptr) {
        const EXCEPTION_RECORD* r = info->ExceptionRecord;
        // For an access violation the second parameter is the address that was read or written;
        // exceptions with fewer parameters show 0.
        const ULONG_PTR address = r->NumberParameters >= 2 ? r->ExceptionInformation[1] : 0;
        // The module the fault is in, and the offset into it, for addr2line.
        char module[MAX_PATH] = "?";
        HMODULE base = nullptr;
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(r->ExceptionAddress), &base)) {
            GetModuleFileNameA(base, module, MAX_PATH);
        }
        // If no module holds the address, base stays null and the offset is the absolute address,
        // printed with "?" as the module.
        const unsigned long long offset =
            reinterpret_cast<uintptr_t>(r->ExceptionAddress) - reinterpret_cast<uintptr_t>(base);
        g_run->Fail("unhandled exception %#lx at %p (%s+%#llx, data address %#llx)",
                    static_cast<unsigned long>(r->ExceptionCode), r->ExceptionAddress, module, offset,
                    static_cast<unsigned long long>(address));
        g_run->Finish();
    }
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Call this after a warm-up, so that one-time allocations of the first cases are part of the
// baseline.
void FuzzRun::MarkResources()
{
    m_baseline = ReadResources();
    m_haveBaseline = true;
}

void FuzzRun::CheckResources(DWORD handleSlack, size_t committedSlack)
{
    if (!m_haveBaseline) {
        return;
    }
    const Resources now = ReadResources();
    // Growth equal to the slack still passes: with a baseline of 200 and a slack of 16, 216
    // handles pass and 217 fail.
    if (now.handles > m_baseline.handles + handleSlack) {
        Fail("leak: handles grew from %lu to %lu", m_baseline.handles, now.handles);
    }
    if (now.committed > m_baseline.committed + committedSlack) {
        Fail("leak: committed memory grew from %zu to %zu bytes", m_baseline.committed, now.committed);
    }
    m_baseline = now;  // one report per growth, not one per later check
}

int FuzzRun::Finish()
{
    // Unsigned subtraction stays right when the 32-bit tick count wraps once, which happens after
    // about 49.7 days.
    const double seconds = (GetTickCount() - m_startTicks) / 1000.0;
    std::printf("%s: cases %llu, failures %llu, seed %llu, %.1f s\n", m_name.c_str(),
                static_cast<unsigned long long>(m_casesRun), static_cast<unsigned long long>(Failures()),
                static_cast<unsigned long long>(m_options.seed), seconds);
    std::fflush(stdout);
    // Only reports and answers; ending the process is left to the caller, so the crash handlers
    // can use it too.
    return Failures() == 0 ? 0 : 1;
}

std::string ExeDir()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    // Keeps the trailing backslash, so a file name can be appended directly. Without a backslash
    // in the path, npos + 1 is 0 and the result is empty.
    return dir.substr(0, dir.find_last_of('\\') + 1);
}

std::wstring ExeDirW()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

bool WriteFileBytes(const std::string& path, const void* data, size_t size)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    // Size 0 leaves an empty file without a write. The length is cast to 32 bits, but written is
    // compared with the full size, so a buffer of 4 GB or more answers false. A false answer can
    // leave a partial file behind.
    const bool ok = size == 0 || (WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size);
    CloseHandle(file);
    return ok;
}

}  // namespace kvfuzz
