#include "ThreadSampler.h"

#include <psapi.h>

#include <cstdio>
#include <vector>
#include <algorithm>

namespace {

// Processor time of a Linux thread in ns by its kernel thread id (CPU clock id of a thread:
// ~tid << 3 | 6), or -1.
int64_t LinuxThreadCpuNs(long tid)
{
    struct { int64_t seconds, nanoseconds; } now = {0, 0};
    long status = -1;
    const long kClockGettime = 228;
    // The complement makes the clock id negative, which marks it as a thread's clock: tid 100
    // gives ~100 = -101, shifted -808, with 6 set -802.
    const long clock = (~tid << 3) | 6;
    __asm__ volatile("syscall" : "=a"(status) : "a"(kClockGettime), "D"(clock), "S"(&now) : "rcx", "r11", "memory");
    return status == 0 ? now.seconds * 1000000000 + now.nanoseconds : -1;
}

long LinuxThreadId()
{
    long tid = 0;
    const long kGettid = 186;
    __asm__ volatile("syscall" : "=a"(tid) : "a"(kGettid) : "rcx", "r11", "memory");
    return tid;
}

}  // namespace

// Fills the module table before the sampling thread exists; afterwards it is only read, so lookups
// take no lock.
void ThreadSampler::Start()
{
    m_filter = GetModuleHandleW(L"KVSecureSourceFilter.dll");
    HMODULE modules[512];
    DWORD bytes = 0;
    EnumProcessModules(GetCurrentProcess(), modules, sizeof(modules), &bytes);
    // bytes is the size needed for the whole list and may exceed the array: 600 modules report
    // 4800 bytes, yet only 512 entries were written.
    for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 512; ++i) {
        MODULEINFO info = {};
        char name[MAX_PATH] = {};
        GetModuleInformation(GetCurrentProcess(), modules[i], &info, sizeof(info));
        GetModuleBaseNameA(GetCurrentProcess(), modules[i], name, MAX_PATH);
        const uint64_t base = reinterpret_cast<uint64_t>(info.lpBaseOfDll);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
        // The exception directory holds the x64 unwind table, 12 bytes an entry. A module without
        // one gets a count of 0, which FunctionAt checks.
        const IMAGE_DATA_DIRECTORY& pdata = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
        m_modules.push_back(Module{base, base + info.SizeOfImage,
                                   reinterpret_cast<const RUNTIME_FUNCTION*>(base + pdata.VirtualAddress),
                                   pdata.Size / sizeof(RUNTIME_FUNCTION), name});
    }
    m_thread = std::thread([this] { Run(); });
}

const ThreadSampler::Module* ThreadSampler::ModuleAt(uint64_t address) const
{
    for (const Module& m : m_modules) {
        if (address >= m.base && address < m.end) {
            return &m;
        }
    }
    return nullptr;
}

const RUNTIME_FUNCTION* ThreadSampler::FunctionAt(uint64_t address, uint64_t* imageBase) const
{
    const Module* m = ModuleAt(address);
    if (m == nullptr || m->count == 0) {
        return nullptr;
    }
    *imageBase = m->base;
    const uint32_t rva = static_cast<uint32_t>(address - m->base);
    // Finds the first entry that ends beyond rva. With functions at 0x1000-0x1040 and
    // 0x1080-0x10C0, rva 0x1050 lands on the second, whose begin is higher, so the result is null:
    // a gap between entries.
    size_t low = 0, high = m->count;   // the table is sorted by BeginAddress
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (m->functions[mid].EndAddress <= rva) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low < m->count && m->functions[low].BeginAddress <= rva ? &m->functions[low] : nullptr;
}

// Must run on the thread to be profiled, since it takes the caller's ids. Later calls return at
// once.
void ThreadSampler::Attach()
{
    if (m_target.load() != nullptr) {
        return;
    }
    // Stored before m_target, because Run takes a non-null m_target as the sign that the thread id
    // is there.
    m_linuxTid = LinuxThreadId();
    m_target = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                          GetCurrentThreadId());
}

void ThreadSampler::Stop()
{
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Closed only after the join, so Sample cannot be using the handle.
    if (HANDLE target = m_target.exchange(nullptr)) {
        CloseHandle(target);
    }
}

void ThreadSampler::Run()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // With a 10 MHz counter this is 2000 ticks.
    const int64_t interval = frequency.QuadPart / 5000;   // 200 us
    int64_t lastCpu = -1;
    while (!m_stop.load()) {
        LARGE_INTEGER start, now;
        QueryPerformanceCounter(&start);
        do {   // a busy wait: Sleep has millisecond steps
            QueryPerformanceCounter(&now);
        } while (now.QuadPart - start.QuadPart < interval && !m_stop.load());
        if (m_target.load() == nullptr) {
            continue;
        }
        const int64_t cpu = LinuxThreadCpuNs(m_linuxTid.load());
        if (cpu < 0) {
            continue;
        }
        // The first reading only sets the baseline. A target that used no processor time was
        // waiting and is not sampled, so the profile shows computation, not elapsed time.
        if (lastCpu >= 0 && cpu > lastCpu) {
            Sample(cpu - lastCpu);
        }
        lastCpu = LinuxThreadCpuNs(m_linuxTid.load());   // the suspension itself is not charged
    }
}

void ThreadSampler::Sample(int64_t weightNs)
{
    HANDLE target = m_target.load();
    if (SuspendThread(target) == static_cast<DWORD>(-1)) {
        return;
    }
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    uint64_t frames[48];   // no allocation while the target is suspended: it may hold the heap lock
    size_t depth = 0;
    if (GetThreadContext(target, &context)) {
        for (; depth < 48 && context.Rip != 0;) {
            frames[depth++] = context.Rip;
            uint64_t imageBase = 0;
            const RUNTIME_FUNCTION* function = FunctionAt(context.Rip, &imageBase);
            if (function == nullptr) {
                if (ModuleAt(context.Rip) == nullptr) {
                    break;   // outside every module: no way to unwind
                }
                context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);   // a leaf: return address on top
                context.Rsp += 8;
                continue;
            }
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            // Rewrites context to the caller's registers without running any handler, so the next
            // pass sees the calling frame.
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, const_cast<PRUNTIME_FUNCTION>(function), &context,
                             &handlerData, &establisher, nullptr);
        }
    }
    // The totals below may allocate, so they are updated only once the target runs again.
    ResumeThread(target);
    if (depth == 0) {
        return;
    }
    m_totalNs += weightNs;
    uint64_t innermostFilter = 0;
    for (size_t i = 0; i < depth; ++i) {
        const uint64_t rip = frames[i];
        const Module* module = ModuleAt(rip);
        if (module != nullptr && (module->name == "kvgfx.dll" || module->name == "libvrkhw64.dll")) {
            m_standinNs += weightNs;
            return;
        }
        if (innermostFilter == 0 && module != nullptr && module->base == reinterpret_cast<uint64_t>(m_filter)) {
            // Frames run from innermost outwards and 0 means none found yet, so the first filter
            // frame wins. Base 0x180000000 and rip 0x180001234 give 0x1234.
            innermostFilter = rip - module->base;
        }
    }
    const Module* leaf = ModuleAt(frames[0]);
    m_leafModules[leaf != nullptr ? leaf->name : "(outside the modules)"] += weightNs;
    if (innermostFilter != 0) {
        m_filterNs += weightNs;
        m_filterFunctions[innermostFilter] += weightNs;
    }
}

void ThreadSampler::Print() const
{
    if (m_totalNs == 0) {
        std::printf("profile: no samples\n");
        return;
    }
    const double total = static_cast<double>(m_totalNs);
    std::printf("profile: streaming thread %.1f ms of processor time sampled: stand-ins %.1f%%, with a filter frame "
                "on the stack %.1f%%\n",
                total / 1e6, 100.0 * m_standinNs / total, 100.0 * m_filterNs / total);
    std::vector<std::pair<int64_t, std::string>> modules;
    for (const auto& m : m_leafModules) {
        modules.push_back({m.second, m.first});
    }
    // Reverse iterators sort in descending order, and the weight comes first in each pair, so the
    // costliest module is printed first.
    std::sort(modules.rbegin(), modules.rend());
    for (const auto& m : modules) {
        std::printf("profile-module: %5.1f%% %s\n", 100.0 * m.first / total, m.second.c_str());
    }
    // The keys are sampled code offsets, not function starts, so one function can appear on
    // several lines; the first number is nanoseconds.
    for (const auto& f : m_filterFunctions) {
        std::printf("profile-address: %.0f KVSecureSourceFilter.dll+0x%llx\n", static_cast<double>(f.second),
                    static_cast<unsigned long long>(f.first));
    }
}
