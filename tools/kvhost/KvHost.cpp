// kvhost: plays the streaming agent for the main job.
//
// It does what an agent does with the filter: creates the registered "KV Secure Source Filter"
// by CLSID, steers it through IKavuFilterInterface (Direct3D version, resolution), builds a real
// DirectShow graph (filter -> Sample Grabber), runs it until the requested number
// of samples has arrived, stops it, and writes every delivered access unit to an H.264 file. It
// prints one line per key frame and a summary.
//
// Threads: the grabber's callback runs on the filter's streaming thread and only appends to the
// output file and the counters under one lock; the main thread waits for the count and stops the
// graph.

#include "GraphPlumbing.h"
#include "IKavuMediaSample.h"
#include "KavuFilterInterface.h"

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

namespace {

using namespace graphplumbing;  // the graph's identifiers and plumbing

// The initializers are the values used for options missing from the command line. `output` is a
// borrowed pointer, either to the literal here or into argv, so nothing frees it.
struct Options {
    unsigned frames = 90;
    unsigned width = 1280;
    unsigned height = 720;
    unsigned dxVersion = 9;
    const wchar_t* output = L"kvhost-out.h264";
};

// Reads the arguments as name and value pairs, stepping by two. A trailing name without a value is
// never looked at by the loop and is caught by the parity check at the end: `kvhost --frames 30
// --dx` has argc 4, the loop stops at i = 3, and 4 % 2 is 0, so parsing fails.
bool ParseOptions(int argc, wchar_t** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const wchar_t* name = argv[i];
        const wchar_t* value = argv[i + 1];
        if (wcscmp(name, L"--frames") == 0) {
            options.frames = static_cast<unsigned>(wcstoul(value, nullptr, 10));
        } else if (wcscmp(name, L"--width") == 0) {
            options.width = static_cast<unsigned>(wcstoul(value, nullptr, 10));
        } else if (wcscmp(name, L"--height") == 0) {
            options.height = static_cast<unsigned>(wcstoul(value, nullptr, 10));
        } else if (wcscmp(name, L"--dx") == 0) {
            options.dxVersion = static_cast<unsigned>(wcstoul(value, nullptr, 10));
        } else if (wcscmp(name, L"--out") == 0) {
            options.output = value;
        } else {
            return false;
        }
    }
    // Text that is not a number comes back from wcstoul as 0, so these lower limits also reject
    // input such as `--frames abc`.
    return (argc % 2) == 1 && options.frames > 0 && options.width >= 16 && options.height >= 16 &&
           (options.dxVersion == 9 || options.dxVersion == 11);
}

// Collects what the filter delivers: the payload goes to the file, the sample extension to the
// console.
class SampleWriter : public graphplumbing::StackGrabberCallback {
public:
    // The event is manual-reset and starts unsignalled, so it stays set even if the last wanted
    // sample arrives before the main thread begins to wait.
    SampleWriter(FILE* file, unsigned wanted) : m_file(file), m_wanted(wanted), m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~SampleWriter() { CloseHandle(m_done); }

    // Every path returns S_OK, so a skipped sample does not report an error to the grabber. The
    // sample and its extension are read before the lock is taken, which then covers only the file
    // and the counters.
    STDMETHODIMP SampleCB(double, IMediaSample* sample) override
    {
        BYTE* data = nullptr;
        const long length = sample->GetActualDataLength();
        // Empty samples are neither written nor counted towards the wanted number.
        if (FAILED(sample->GetPointer(&data)) || length <= 0) {
            return S_OK;
        }
        REFERENCE_TIME start = 0, stop = 0;
        const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
        UINT32 keyFrame = 0, frameNumber = 0, encrypted = 0;
        IKavuMediaSample* extension = nullptr;
        // The extension is optional: without it the three values stay 0, and the payload is still
        // written but not counted as a key frame. A successful QueryInterface adds a reference,
        // hence the Release.
        if (SUCCEEDED(sample->QueryInterface(IID_IKavuMediaSample, reinterpret_cast<void**>(&extension)))) {
            extension->GetKeyFrame(&keyFrame);
            extension->GetFrameNumber(&frameNumber);
            extension->GetEncrypted(&encrypted);
            extension->Release();
        }

        std::lock_guard<std::mutex> guard(m_lock);
        // Samples can keep coming between the signal and the graph's stop. Dropping them here
        // keeps the file and the totals at no more than the wanted number.
        if (m_samples >= m_wanted) {
            return S_OK;
        }
        fwrite(data, 1, static_cast<size_t>(length), m_file);
        m_bytes += static_cast<uint64_t>(length);
        if (m_samples == 0 && timed) {
            m_firstStart = start;
        }
        if (timed) {
            m_lastStart = start;
        }
        if (keyFrame != 0) {
            ++m_keyFrames;
            // Reference time runs in units of 100 ns, so dividing by 1e7 gives seconds: 15000000
            // prints as 1.500. The sample index is zero-based because the counter is raised
            // further down.
            printf("kvhost: sample %u frame %u key frame, %ld bytes, start %.3f s%s\n", m_samples, frameNumber, length,
                   start / 1e7, encrypted != 0 ? ", encrypted" : "");
        }
        // With 90 wanted, the sample printed as index 89 raises the count to 90 and sets the
        // event. Later ones return early above, so this happens once.
        if (++m_samples == m_wanted) {
            SetEvent(m_done);
        }
        return S_OK;
    }

    HANDLE Done() const { return m_done; }
    void Summary(const wchar_t* output)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        printf("kvhost: %u samples, %u key frames, %llu bytes written to %ls\n", m_samples, m_keyFrames,
               static_cast<unsigned long long>(m_bytes), output);
        // The rate counts intervals, not samples: 90 samples whose starts run from 0 to 29666667
        // give 89 * 1e7 / 29666667, about 30.00. A single sample has no interval, so the line is
        // left out.
        if (m_samples > 1) {
            printf("kvhost: time stamps %.3f s to %.3f s (%.2f frames per second of stream time)\n", m_firstStart / 1e7,
                   m_lastStart / 1e7, (m_samples - 1) * 1e7 / static_cast<double>(m_lastStart - m_firstStart));
        }
    }
    unsigned Samples()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_samples;
    }

private:
    // Borrowed: Stream opens and closes it, and it has to stay open for as long as the callback
    // can run.
    FILE* m_file;
    unsigned m_wanted;
    HANDLE m_done;
    // Guards the writes to m_file and all the counters below, which the streaming thread changes
    // and the main thread reads.
    std::mutex m_lock;
    unsigned m_samples = 0;
    unsigned m_keyFrames = 0;
    uint64_t m_bytes = 0;
    REFERENCE_TIME m_firstStart = 0;
    REFERENCE_TIME m_lastStart = 0;
};

class EventPrinter : public IKavuFilterEventSink {
public:
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        printf("kvhost: filter event %u value %u\n", event, value);
        return S_OK;
    }
};

// Hands the result back unchanged, so a call can be wrapped in FAILED to abort, or left bare where
// a failure should only be reported.
HRESULT Check(HRESULT hr, const char* what)
{
    if (FAILED(hr)) {
        fprintf(stderr, "kvhost: %s failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
    }
    return hr;
}

// Returns 0 only when the requested number of samples arrived. The do/while(false) block lets each
// failed step break to the shared cleanup, with `result` still at 1.
int Stream(const Options& options)
{
    // The agent's own module: the filter finds the adaptive-bitrate plug-in beside it.
    LoadLibraryW(L"KavuAgent.dll");

    // Binary mode keeps the CRT from expanding 0x0A bytes in the payload to CR LF. No COM object
    // exists yet, so a failure can return directly.
    FILE* file = _wfopen(options.output, L"wb");
    if (file == nullptr) {
        fprintf(stderr, "kvhost: cannot write %ls\n", options.output);
        return 1;
    }
    SampleWriter writer(file, options.frames);
    EventPrinter events;

    IBaseFilter* source = nullptr;
    IKavuFilterInterface* control = nullptr;
    GrabberGraphParts parts;
    int result = 1;

    do {
        // The || stops at the first failure, so `source` is dereferenced only once it has been
        // created.
        if (FAILED(Check(CoCreateInstance(kClsidKVSecureSourceFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                          reinterpret_cast<void**>(&source)),
                         "creating the filter by CLSID (is it registered?)")) ||
            FAILED(Check(source->QueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&control)),
                         "IKavuFilterInterface"))) {
            break;
        }
        control->SetEventSink(&events);
        // The number itself travels in the pointer argument, not the address of a variable. A
        // failure here or in the resolution call is printed, but the run goes on.
        Check(control->SetParam(VIDEO_FILTER_SET_DX_VERSION, reinterpret_cast<void*>(static_cast<uintptr_t>(options.dxVersion)), nullptr),
              "VIDEO_FILTER_SET_DX_VERSION");
        Check(control->SetParam(VIDEO_FILTER_SET_RESOLUTION, reinterpret_cast<void*>(static_cast<uintptr_t>(options.width)),
                                reinterpret_cast<void*>(static_cast<uintptr_t>(options.height))),
              "VIDEO_FILTER_SET_RESOLUTION");

        if (FAILED(Check(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                          reinterpret_cast<void**>(&parts.graph)),
                         "creating the filter graph")) ||
            FAILED(Check(CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                          reinterpret_cast<void**>(&parts.grabberFilter)),
                         "creating the Sample Grabber"))) {
            break;
        }
        parts.grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&parts.grabber));
        ReceiveH264(parts.grabber, &writer);

        if (FAILED(Check(parts.graph->AddFilter(source, L"KV Secure Source Filter"), "adding the filter")) ||
            FAILED(Check(parts.graph->AddFilter(parts.grabberFilter, L"Sample Grabber"),
                         "adding the Sample Grabber"))) {
            break;
        }
        parts.sourceOut = FindPin(source, PINDIR_OUTPUT);
        parts.grabberIn = FindPin(parts.grabberFilter, PINDIR_INPUT);
        if (parts.sourceOut == nullptr || parts.grabberIn == nullptr) {
            fprintf(stderr, "kvhost: a pin is missing\n");
            break;
        }
        // ConnectDirect joins exactly these two pins and inserts no filter between them, and both
        // filters must already be in the graph. The null media type leaves the format to the pins.
        if (FAILED(Check(parts.graph->ConnectDirect(parts.sourceOut, parts.grabberIn, nullptr),
                         "connecting the filter's output pin"))) {
            break;
        }
        AM_MEDIA_TYPE connected = {};
        if (SUCCEEDED(parts.sourceOut->ConnectionMediaType(&connected))) {
            printf("kvhost: connected, subtype %s, sample size %lu\n",
                   IsEqualGUID(connected.subtype, kMediaSubtypeH264) ? "H.264" : "other",
                   static_cast<unsigned long>(connected.lSampleSize));
            // ConnectionMediaType fills in a copy whose format block and pUnk reference belong to
            // the caller.
            CoTaskMemFree(connected.pbFormat);
            SafeRelease(connected.pUnk);
        }

        parts.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&parts.mediaControl));
        printf("kvhost: running the graph for %u samples (Direct3D %u, %ux%u)\n", options.frames, options.dxVersion,
               options.width, options.height);
        if (FAILED(Check(parts.mediaControl->Run(), "running the graph"))) {
            break;
        }
        // Generous: the frames are paced at 30 per second.
        const DWORD waitMs = 10000 + options.frames * 200;
        // For 90 frames the limit is 10000 + 90 * 200 = 28000 ms, against about 3 s of paced
        // playback. On a timeout the graph is still stopped and the partial summary printed.
        const bool complete = WaitForSingleObject(writer.Done(), waitMs) == WAIT_OBJECT_0;
        Check(parts.mediaControl->Stop(), "stopping the graph");
        writer.Summary(options.output);
        if (!complete) {
            fprintf(stderr, "kvhost: only %u of %u samples arrived\n", writer.Samples(), options.frames);
            break;
        }
        result = 0;
    } while (false);

    // `events` lives on this stack frame, so the filter must drop its pointer before the function
    // returns. `control` is null if setup failed before the interface was obtained.
    if (control != nullptr) {
        control->SetEventSink(nullptr);
    }
    parts.Release();
    SafeRelease(control);
    SafeRelease(source);
    // Closed after the graph parts and the filter are released, because the callback writes to
    // this file.
    fclose(file);
    return result;
}

}  // namespace

// Exit codes: 0 for a complete run, 1 for a failed setup or too few samples, 2 for bad arguments.
int wmain(int argc, wchar_t** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        fprintf(stderr, "usage: kvhost [--frames N] [--width W] [--height H] [--dx 9|11] [--out FILE]\n");
        return 2;
    }
    // In the multithreaded apartment the main thread can block on the event without pumping
    // messages. CoUninitialize runs only after Stream has released its interfaces.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return 1;
    }
    const int result = Stream(options);
    CoUninitialize();
    return result;
}
