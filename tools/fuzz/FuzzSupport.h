#pragma once
// What every fuzz harness shares: its command line (--cases N --seed S), a seeded random source
// that replays exactly from the seed, buffers with no-access guard pages on both sides (an access
// one byte outside faults at once), a watchdog that reports any call taking over a second, the
// process's handle count and committed memory (flat over a run, or a leak is reported) and the
// summary line: cases run, failures found and the seed that reproduces them.
//
// One FuzzRun per process, made first in main(). It installs a vectored exception handler that
// reports an access violation (a guard page hit, a wild pointer) with the case it happened in and
// ends the process with failure, so a crash never passes for a clean run.
//
// Threads: Fail and the watchdog's Enter/Leave may be called from any thread; the rest from the
// harness's main thread. The watchdog keeps one watched call per slot: a harness whose threads
// make calls at the same time gives each thread its own slot (UseWatchSlot), so that one thread's
// Leave never hides another's hang.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvfuzz {

// xorshift64*: small, fast and the same on every machine.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed != 0 ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t Next64()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    uint32_t Next() { return static_cast<uint32_t>(Next64() >> 32); }
    // 0 .. n-1 (0 for n 0).
    uint32_t Below(uint32_t n) { return n != 0 ? static_cast<uint32_t>((Next64() >> 32) % n) : 0u; }
    bool Percent(uint32_t p) { return Below(100) < p; }
    void Fill(void* data, size_t size);
    // A 32-bit value that edge cases like: 0, 1, -1, powers of two and their neighbours, extremes,
    // or plain random bits.
    uint32_t Edgy32();
    // A double from the same mix plus NaN, the infinities, denormals and huge magnitudes.
    double EdgyDouble();

private:
    uint64_t m_state;
};

// `size` bytes whose last byte sits right before a no-access page and whose first byte right after
// one. Pages are committed as read-write; the buffer is freed by the destructor.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }

private:
    uint8_t* m_base;
    uint8_t* m_data;
    size_t m_size;
};

struct Options {
    uint64_t cases = 0;
    uint64_t seed = 1;
    bool verbose = false;
};

// Handles and committed (private) bytes of this process.
struct Resources {
    DWORD handles = 0;
    size_t committed = 0;
};
Resources ReadResources();

class FuzzRun {
public:
    // Parses --cases N, --seed S and --verbose; `defaultCases` when --cases is absent.
    FuzzRun(const char* name, int argc, char** argv, uint64_t defaultCases);
    ~FuzzRun();

    const Options& Opts() const { return m_options; }
    Rng& Random() { return m_rng; }

    // The case now running (shown with every failure and by the crash report).
    void BeginCase(uint64_t index, const char* what);
    uint64_t CasesRun() const { return m_casesRun; }
    // For harnesses whose cases are not one per BeginCase (the control harness counts calls).
    void SetCasesRun(uint64_t count) { m_casesRun = count; }

    // One failure; printed at once as "FAIL case N (what): text".
    void Fail(const char* format, ...);
    uint64_t Failures() const;
    // A failure counted without printing it (a harness that prints only the first few of a kind).
    void CountFailure();

    // Watchdog: a call between Enter and Leave that takes longer than a second is a failure
    // (reported once per call, naming `what`); one that takes longer than `abortSeconds` ends
    // the process, as a hang would otherwise stop the run for good.
    void Enter(const char* what);
    void Leave();
    // The watchdog slot of the calling thread's Enter/Leave (0, the main thread's, unless set);
    // 0 .. kWatchSlots-1.
    static constexpr int kWatchSlots = 8;
    static void UseWatchSlot(int slot);

    // Takes the resource baseline now (after warm-up); Finish compares against it.
    void MarkResources();
    // Checks resource growth against the limits; reports a leak as a failure.
    void CheckResources(DWORD handleSlack, size_t committedSlack);

    // Prints the summary and answers the process exit code (0 only without failures).
    int Finish();

private:
    static DWORD WINAPI WatchdogThread(void* self);
    static LONG WINAPI OnException(EXCEPTION_POINTERS* info);
    static void OnAbort(int);
    static void OnTerminate();
    void WatchdogLoop();

    std::string m_name;
    Options m_options;
    Rng m_rng;
    uint64_t m_casesRun = 0;
    volatile LONG64 m_failures = 0;
    const char* m_caseWhat = "";
    uint64_t m_caseIndex = 0;
    DWORD m_startTicks = 0;

    CRITICAL_SECTION m_lock;
    HANDLE m_watchdog = nullptr;
    HANDLE m_stop = nullptr;
    struct WatchedCall {
        const char* what = nullptr;
        ULONGLONG start = 0;
        bool reported = false;
    };
    WatchedCall m_calls[kWatchSlots];

    bool m_haveBaseline = false;
    Resources m_baseline;
};

// Enter/Leave around one scope.
class Watched {
public:
    Watched(FuzzRun& run, const char* what) : m_run(run) { m_run.Enter(what); }
    ~Watched() { m_run.Leave(); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

private:
    FuzzRun& m_run;
};

// Folder of the running executable, with a trailing backslash (ANSI and UTF-16).
std::string ExeDir();
std::wstring ExeDirW();
// Writes `size` bytes to `path` (replacing it); false on any failure.
bool WriteFileBytes(const std::string& path, const void* data, size_t size);

}  // namespace kvfuzz
