// pipeline_bench: the filter's own processor time per frame and the steadiness of its delivery,
// measured from outside the product.
//
// It loads the filter DLL and creates the filter through the DLL's own class factory, steers it
// through IKavuFilterInterface (Direct3D version, resolution, frame rate), builds a real
// DirectShow graph (filter -> Sample Grabber) over the graphics and encoding stand-ins, streams
// the requested number of frames of a static or moving stand-in desktop, and prints one line of
// figures (see bench/README.md for the definitions).
//
// How a frame is measured: the grabber's callback runs on the filter's streaming thread, between
// two FillBuffer calls. At its entry and exit it reads that thread's processor time (the Linux
// kernel's per-thread clock, see ThreadCpuNs), the time the stand-ins have spent in their entry
// points on this thread (KvGfx_GetThreadEntryTime, VRKStandin_GetThreadEntryTime: elapsed, and
// processor time by the same clock, which the benchmark installs in both) and the performance
// counter. From one callback's exit to the next one's entry the thread does one FillBuffer plus
// the class library's buffer and delivery steps: its processor time there, less the stand-ins'
// processor time, is the filter's own time of that frame; the stand-ins' elapsed time is set
// beside the latency. The capture time in the sample's extension marks where the pacing wait
// ended; the grid of slots is the first frame's capture time plus whole frame periods, and a
// frame's slot is the first grid point at or after the previous sample's delivery (a frame whose
// slot passed before that delivery was late and is not counted).
//
// Threads: the callback records into a preallocated array (streaming thread); the main thread
// waits for the count, stops the graph and computes the figures.

#include "GfxControl.h"
#include "ThreadSampler.h"
#include "GraphPlumbing.h"
#include "IKavuMediaSample.h"
#include "KavuFilterInterface.h"
#include "VrkStandinControl.h"

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

using namespace graphplumbing;  // the graph's identifiers and plumbing

struct Options {
    unsigned dxVersion = 11;
    unsigned width = 1920;
    unsigned height = 1080;
    unsigned fps = 60;
    bool moving = true;
    unsigned frames = 600;
    bool profile = false;   // a profile by function instead of the figures
};

bool ParseOptions(int argc, wchar_t** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const wchar_t* name = argv[i];
        const unsigned value = static_cast<unsigned>(wcstoul(argv[i + 1], nullptr, 10));
        if (wcscmp(name, L"--dx") == 0) {
            o.dxVersion = value;
        } else if (wcscmp(name, L"--width") == 0) {
            o.width = value;
        } else if (wcscmp(name, L"--height") == 0) {
            o.height = value;
        } else if (wcscmp(name, L"--fps") == 0) {
            o.fps = value;
        } else if (wcscmp(name, L"--frames") == 0) {
            o.frames = value;
        } else if (wcscmp(name, L"--profile") == 0) {
            o.profile = value != 0;
        } else if (wcscmp(name, L"--desktop") == 0) {
            o.moving = wcscmp(argv[i + 1], L"moving") == 0;
            if (!o.moving && wcscmp(argv[i + 1], L"static") != 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return (argc % 2) == 1 && (o.dxVersion == 9 || o.dxVersion == 11) && o.width >= 16 && o.height >= 16 &&
           o.fps > 0 && o.frames >= 2;
}

// The calling thread's processor time in nanoseconds, or -1 when it cannot be read. Under Wine
// (where this benchmark runs) the code runs in a Linux thread, so the kernel's per-thread clock
// answers a direct clock_gettime(CLOCK_THREAD_CPUTIME_ID) system call; Wine's own
// GetThreadTimes only ticks every 10 ms and QueryThreadCycleTime answers nothing, and a file
// under /proc/thread-self would be opened by the Wine server, naming its thread, not ours.
int64_t ThreadCpuNs()
{
    struct { int64_t seconds, nanoseconds; } now = {0, 0};
    long status = -1;
    const long kClockGettime = 228, kThreadCpuClock = 3;   // x86-64 Linux
    __asm__ volatile("syscall" : "=a"(status) : "a"(kClockGettime), "D"(kThreadCpuClock), "S"(&now) : "rcx", "r11", "memory");
    return status == 0 ? now.seconds * 1000000000 + now.nanoseconds : -1;
}

int64_t Qpc()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// What the stand-ins have spent in their entry points on the calling thread: elapsed time in
// performance-counter ticks, and processor time in nanoseconds (the clock installed below).
struct StandinTime {
    int64_t ticks = 0;
    int64_t cpuNs = 0;
    int64_t entries = 0;
};

PFN_VRKStandin_GetThreadEntryTime EncoderEntryTime()
{
    static PFN_VRKStandin_GetThreadEntryTime reader = nullptr;
    if (reader == nullptr) {
        HMODULE library = GetModuleHandleW(L"libvrkhw64.dll");
        if (library != nullptr) {
            reader = reinterpret_cast<PFN_VRKStandin_GetThreadEntryTime>(
                reinterpret_cast<void*>(GetProcAddress(library, "VRKStandin_GetThreadEntryTime")));
        }
    }
    return reader;
}

StandinTime StandinTimeNow()
{
    StandinTime gfx, encoder;
    KvGfx_GetThreadEntryTime(&gfx.ticks, &gfx.cpuNs, &gfx.entries);
    if (PFN_VRKStandin_GetThreadEntryTime reader = EncoderEntryTime()) {
        reader(&encoder.ticks, &encoder.cpuNs, &encoder.entries);
    }
    return StandinTime{gfx.ticks + encoder.ticks, gfx.cpuNs + encoder.cpuNs, gfx.entries + encoder.entries};
}

// Makes both stand-ins count processor time with ThreadCpuNs as well. The encoding library is
// loaded when the stream starts, so the first callback installs it; returns false when it is
// not there.
bool InstallStandinClock()
{
    KvGfx_SetEntryClock(&ThreadCpuNs);
    HMODULE library = GetModuleHandleW(L"libvrkhw64.dll");
    const auto set = library != nullptr ? reinterpret_cast<PFN_VRKStandin_SetEntryClock>(reinterpret_cast<void*>(
                                              GetProcAddress(library, "VRKStandin_SetEntryClock")))
                                        : nullptr;
    if (set == nullptr) {
        return false;
    }
    set(&ThreadCpuNs);
    return true;
}

struct Record {
    int64_t entryQpc = 0, exitQpc = 0;         // callback entry and exit
    int64_t entryCpuNs = 0, exitCpuNs = 0;     // streaming thread's processor time there
    StandinTime entryStandin, exitStandin;     // stand-ins' time on the thread there
    int64_t captureQpc = 0;                    // the sample's capture time
    uint32_t keyFrame = 0;
    long length = 0;
    DWORD thread = 0;
};

class Recorder : public graphplumbing::StackGrabberCallback {
public:
    Recorder(unsigned wanted, ThreadSampler* sampler)
        : m_records(wanted), m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_sampler(sampler)
    {
    }
    ~Recorder() { CloseHandle(m_done); }

    STDMETHODIMP SampleCB(double, IMediaSample* sample) override
    {
        const int64_t entryQpc = Qpc();
        const int64_t entryCpu = ThreadCpuNs();
        const StandinTime entryStandin = StandinTimeNow();
        const unsigned n = m_count.load();
        if (n >= m_records.size() || sample->GetActualDataLength() <= 0) {
            return S_OK;
        }
        Record& r = m_records[n];
        r.entryQpc = entryQpc;
        r.entryCpuNs = entryCpu;
        r.entryStandin = entryStandin;
        r.length = sample->GetActualDataLength();
        r.thread = GetCurrentThreadId();
        IKavuMediaSample* extension = nullptr;
        if (SUCCEEDED(sample->QueryInterface(IID_IKavuMediaSample, reinterpret_cast<void**>(&extension)))) {
            UINT64 capture = 0;
            extension->GetCaptureTime(&capture);
            extension->GetKeyFrame(&r.keyFrame);
            r.captureQpc = static_cast<int64_t>(capture);
            extension->Release();
        }
        if (!m_clockInstalled) {   // before the first interval starts (this callback's exit)
            m_clockInstalled = InstallStandinClock();
            if (m_sampler != nullptr) {
                m_sampler->Attach();
            }
        }
        r.exitStandin = StandinTimeNow();
        r.exitCpuNs = ThreadCpuNs();
        r.exitQpc = Qpc();
        if (m_count.fetch_add(1) + 1 == m_records.size()) {
            SetEvent(m_done);
        }
        return S_OK;
    }

    HANDLE Done() const { return m_done; }
    unsigned Count() const { return m_count.load(); }
    const std::vector<Record>& Records() const { return m_records; }

private:
    std::vector<Record> m_records;
    std::atomic<unsigned> m_count{0};
    HANDLE m_done;
    ThreadSampler* m_sampler;
    bool m_clockInstalled = false;   // streaming thread only
};

// Value at quantile q (0..1) of v, nearest rank; 0 for an empty set.
double Quantile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The filter, created through its DLL's class factory (no registration needed).
IBaseFilter* CreateFilter()
{
    HMODULE dll = LoadLibraryW(L"KVSecureSourceFilter.dll");
    if (dll == nullptr) {
        return nullptr;
    }
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    const auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    IClassFactory* factory = nullptr;
    if (get == nullptr || FAILED(get(kClsidKVSecureSourceFilter, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        return nullptr;
    }
    IBaseFilter* filter = nullptr;
    factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    factory->Release();
    return filter;
}

// The processor time one timed wait of `ms` costs the waiting thread on this machine, in
// microseconds: a plain Sleep (the filter's pacing wait at ordinary frame rates) or a wait on an
// event that is never set (its longer waits, which a stop ends). Every paced frame pays one such
// wait; on a virtual machine or under Wine it is far from free, and it is the platform's cost,
// not the filter's computation.
// About the wait a paced frame makes: the frame period less a few milliseconds of work.
DWORD CalibrationWaitMs(const Options& o)
{
    const DWORD period = 1000 / o.fps;
    return period > 6 ? period - 3 : period;
}

double TimedWaitCpuUs(bool onEvent, DWORD ms)
{
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const int waits = 30;
    const int64_t start = ThreadCpuNs();
    for (int i = 0; i < waits; ++i) {
        if (onEvent) {
            WaitForSingleObject(never, ms);
        } else {
            Sleep(ms);
        }
    }
    const int64_t end = ThreadCpuNs();
    CloseHandle(never);
    return static_cast<double>(end - start) / waits / 1000.0;
}

// Computes and prints the figures of one run; returns false when a target is missed.
bool Report(const Options& o, const std::vector<Record>& records, double eventWaitUs, double sleepUs)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const double ticksPerMs = static_cast<double>(frequency.QuadPart) / 1000.0;
    const double period = static_cast<double>(frequency.QuadPart) / o.fps;   // in ticks
    const int64_t anchor = records[0].captureQpc;

    std::vector<double> signedDeliveryMs;
    std::vector<double> filterUs, deliveryMs, latencyMs, standinMs, overStandinMs, entries, keyStandinMs, lateStandinMs;
    unsigned lateFrames = 0, otherThread = 0;
    bool cpuReadable = true;
    double previousSlot = 0.0;   // slot index of the previous frame; the first frame sets the grid
    for (size_t k = 1; k < records.size(); ++k) {
        const Record& prev = records[k - 1];
        const Record& r = records[k];
        if (r.thread != prev.thread) {   // a new streaming thread: no FillBuffer interval
            ++otherThread;
            continue;
        }
        const double standin = static_cast<double>(r.entryStandin.ticks - prev.exitStandin.ticks) / ticksPerMs;
        if (r.entryCpuNs < 0 || prev.exitCpuNs < 0) {
            cpuReadable = false;
        } else {
            const int64_t standinCpuNs = r.entryStandin.cpuNs - prev.exitStandin.cpuNs;
            filterUs.push_back(static_cast<double>(r.entryCpuNs - prev.exitCpuNs - standinCpuNs) / 1000.0);
        }
        const double latency = static_cast<double>(r.entryQpc - r.captureQpc) / ticksPerMs;
        latencyMs.push_back(latency);
        entries.push_back(static_cast<double>(r.entryStandin.entries - prev.exitStandin.entries));
        standinMs.push_back(standin);
        if (r.keyFrame != 0) {
            keyStandinMs.push_back(standin);
        }
        overStandinMs.push_back(latency - standin);
        // The frame's slot: the first grid point at or after the previous sample's delivery (and
        // after the previous frame's slot: a frame may be delivered before its slot), unless
        // a grid point after the previous frame's slot passed before that delivery. Then this frame
        // was late: it goes at once for the slot just passed, as the filter's wait does.
        const double firstAfterDelivery =
            std::max(previousSlot + 1.0, std::ceil(static_cast<double>(prev.exitQpc - anchor) / period));
        const bool late = firstAfterDelivery - 1.0 > previousSlot;
        previousSlot = late ? firstAfterDelivery - 1.0 : firstAfterDelivery;
        const double slot = static_cast<double>(anchor) + previousSlot * period;
        if (!late) {
            const double error = (static_cast<double>(r.captureQpc) - slot) / ticksPerMs;
            deliveryMs.push_back(std::fabs(error));
            signedDeliveryMs.push_back(error);
        } else {
            ++lateFrames;
            lateStandinMs.push_back(static_cast<double>(prev.entryStandin.ticks - records[k >= 2 ? k - 2 : 0].exitStandin.ticks) / ticksPerMs);
        }
    }

    const char* path = o.dxVersion == 11 ? "dx11" : "dx9";
    const char* desktop = o.moving ? "moving" : "static";
    std::printf("pipeline: %s %ux%u %ufps %s: filter median %.0f us p99 %.0f us; delivery error median %.2f ms p99 %.2f "
                "ms; latency median %.1f ms p99 %.1f ms (stand-ins %.1f ms)\n",
                path, o.width, o.height, o.fps, desktop, Quantile(filterUs, 0.5), Quantile(filterUs, 0.99),
                Quantile(deliveryMs, 0.5), Quantile(deliveryMs, 0.99), Quantile(latencyMs, 0.5),
                Quantile(latencyMs, 0.99), Quantile(standinMs, 0.5));

    // Targets, and what the line leaves out.
    bool met = true;
    const double filterP99 = Quantile(filterUs, 0.99);
    const double budgetUs = 10000.0 / o.fps;   // 1 % of the frame period
    if (!cpuReadable) {
        std::printf("  note: the thread's processor time could not be read; no filter figure\n");
    }
    if (o.width == 1920 && o.height == 1080 && o.fps == 60 && filterP99 > budgetUs) {
        std::printf("  target missed: filter p99 %.0f us > %.0f us (1%% of the frame period)\n", filterP99, budgetUs);
        met = false;
    }
    if (Quantile(deliveryMs, 0.99) > 1.0) {
        std::printf("  target missed: delivery error p99 %.2f ms > 1 ms\n", Quantile(deliveryMs, 0.99));
        met = false;
    }
    if (Quantile(overStandinMs, 0.99) > 1.0) {
        std::printf("  target missed: latency beyond the same frame's stand-in time, p99 %.2f ms > 1 ms\n",
                    Quantile(overStandinMs, 0.99));
        met = false;
    }
    std::printf("  %zu frames; %u started late (the previous one was delivered after their slot), %u on a new "
                "streaming thread; latency beyond the stand-ins median %.2f ms p99 %.2f ms; stand-ins p99 %.1f ms, %.0f "
                "entries per frame\n",
                records.size(), lateFrames, otherThread, Quantile(overStandinMs, 0.5), Quantile(overStandinMs, 0.99),
                Quantile(standinMs, 0.99), Quantile(entries, 0.5));
    std::printf("  key frames: %zu, stand-ins median %.1f ms, max %.1f ms; the frames before the late ones: stand-ins "
                "median %.1f ms; start against the slot (negative: early) p1 %.2f ms, median %.2f ms, p99 %.2f ms\n",
                keyStandinMs.size(), Quantile(keyStandinMs, 0.5), Quantile(keyStandinMs, 1.0), Quantile(lateStandinMs, 0.5),
                Quantile(signedDeliveryMs, 0.01), Quantile(signedDeliveryMs, 0.5), Quantile(signedDeliveryMs, 0.99));
    std::printf("  this machine: one timed wait of %lu ms costs the waiting thread %.0f us of processor time as a "
                "Sleep (the pacing wait's, part of every paced frame's filter figure), %.0f us on an event\n",
                static_cast<unsigned long>(CalibrationWaitMs(o)), sleepUs, eventWaitUs);
    return met;
}

int Stream(const Options& o)
{
    KvGfx_Reset();
    KvGfx_SetDesktopMode(o.moving ? KVGFX_DESKTOP_MOVING : KVGFX_DESKTOP_STATIC);

    ThreadSampler sampler;
    Recorder recorder(o.frames, o.profile ? &sampler : nullptr);
    IBaseFilter* source = CreateFilter();
    IKavuFilterInterface* control = nullptr;
    GrabberGraphParts parts;
    int result = 1;
    do {
        if (source == nullptr ||
            FAILED(source->QueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&control)))) {
            std::fprintf(stderr, "pipeline_bench: cannot create the filter from KVSecureSourceFilter.dll\n");
            break;
        }
        double fps = o.fps;
        control->SetParam(VIDEO_FILTER_SET_DX_VERSION, reinterpret_cast<void*>(static_cast<uintptr_t>(o.dxVersion)), nullptr);
        control->SetParam(VIDEO_FILTER_SET_RESOLUTION, reinterpret_cast<void*>(static_cast<uintptr_t>(o.width)),
                          reinterpret_cast<void*>(static_cast<uintptr_t>(o.height)));
        if (FAILED(control->SetParam(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr)) ||
            FAILED(control->SetParam(VIDEO_FILTER_SET_CURRENT_FRAME_RATE, &fps, nullptr))) {
            std::fprintf(stderr, "pipeline_bench: frame rate %u refused\n", o.fps);
            break;
        }
        if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                    reinterpret_cast<void**>(&parts.graph))) ||
            FAILED(CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                    reinterpret_cast<void**>(&parts.grabberFilter))) ||
            FAILED(parts.grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&parts.grabber)))) {
            std::fprintf(stderr, "pipeline_bench: cannot create the graph or the Sample Grabber\n");
            break;
        }
        ReceiveH264(parts.grabber, &recorder);
        parts.graph->AddFilter(source, L"KV Secure Source Filter");
        parts.graph->AddFilter(parts.grabberFilter, L"Sample Grabber");
        parts.sourceOut = FindPin(source, PINDIR_OUTPUT);
        parts.grabberIn = FindPin(parts.grabberFilter, PINDIR_INPUT);
        if (parts.sourceOut == nullptr || parts.grabberIn == nullptr ||
            FAILED(parts.graph->ConnectDirect(parts.sourceOut, parts.grabberIn, nullptr))) {
            std::fprintf(stderr, "pipeline_bench: cannot connect the filter to the Sample Grabber\n");
            break;
        }
        parts.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&parts.mediaControl));
        if (o.profile) {
            sampler.Start();
        }
        if (FAILED(parts.mediaControl->Run())) {
            std::fprintf(stderr, "pipeline_bench: the graph does not run\n");
            break;
        }
        const DWORD waitMs = 20000 + o.frames * 3000 / o.fps;
        const bool complete = WaitForSingleObject(recorder.Done(), waitMs) == WAIT_OBJECT_0;
        if (o.profile) {
            sampler.Stop();
        }
        parts.mediaControl->Stop();
        parts.grabber->SetCallback(nullptr, 0);
        if (!complete) {
            std::fprintf(stderr, "pipeline_bench: only %u of %u samples arrived\n", recorder.Count(), o.frames);
            break;
        }
        if (o.profile) {
            sampler.Print();
            result = 0;
        } else {
            const double eventWaitUs = TimedWaitCpuUs(true, CalibrationWaitMs(o));
            const double sleepUs = TimedWaitCpuUs(false, CalibrationWaitMs(o));
            result = Report(o, recorder.Records(), eventWaitUs, sleepUs) ? 0 : 3;
        }
    } while (false);

    parts.Release();
    SafeRelease(control);
    SafeRelease(source);
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: pipeline_bench [--dx 9|11] [--width W] [--height H] [--fps F] [--desktop static|moving] "
                     "[--frames N] [--profile 1]\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return 1;
    }
    const int result = Stream(options);
    CoUninitialize();
    return result;
}
