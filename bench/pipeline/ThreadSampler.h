// ThreadSampler: a sampling profile of one thread's processor time by function, for
// pipeline_bench --profile. A sampler thread wakes about every 200 us, reads the target thread's
// processor clock (Linux, see ThreadCpuNs in PipelineBench.cpp), and when the target ran since
// the last look, suspends it, walks its stack (RtlVirtualUnwind over the modules' unwind tables)
// and charges the processor time it used to the innermost frame in the filter DLL and to the
// module the thread was executing in. Samples with a stand-in frame on the stack are the
// stand-ins' time and are counted apart.
//
// Threads: Start and Stop on the main thread; Attach on the target thread (it names itself);
// the sampler thread owns the tallies until Stop returns. Suspending the target perturbs it, so
// a profiling run reports no other figures. While the target is suspended the sampler calls
// nothing that takes a lock the target may hold (the loader's, the heap's): the unwind tables
// are found from a module list taken before sampling starts.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

class ThreadSampler {
public:
    void Start();
    // Called once by the thread to profile.
    void Attach();
    void Stop();
    // Prints the profile: "profile: <share> <module>!+0x<rva>" for the filter's functions (rva of
    // the code address; run.sh names them), then the share of each leaf module.
    void Print() const;

private:
    struct Module {
        uint64_t base, end;
        const RUNTIME_FUNCTION* functions;
        size_t count;
        std::string name;
    };
    void Run();
    void Sample(int64_t weightNs);
    const Module* ModuleAt(uint64_t address) const;
    const RUNTIME_FUNCTION* FunctionAt(uint64_t address, uint64_t* imageBase) const;

    std::vector<Module> m_modules;

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<HANDLE> m_target{nullptr};
    std::atomic<long> m_linuxTid{0};
    HMODULE m_filter = nullptr;
    std::map<uint64_t, int64_t> m_filterFunctions;   // rva in the filter -> ns
    std::map<std::string, int64_t> m_leafModules;     // module -> ns
    int64_t m_standinNs = 0, m_filterNs = 0, m_totalNs = 0;
};
