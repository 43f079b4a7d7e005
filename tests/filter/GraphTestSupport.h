#pragma once
// Pieces shared by the tests that run the filter in a real Wine filter graph into a Sample
// Grabber: the grabber's callback that records every delivered sample (with its extension
// fields), the agent's event sink that records the control interface's events, and small helpers.
// The callbacks run on the streaming thread; the tests read what they recorded on theirs.

#include "IKavuMediaSample.h"
#include "KavuFilterInterface.h"
#include "stats/Notify.h"
#include "tools/GraphPlumbing.h"

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// Folder of the test executable, with its trailing backslash.
inline std::string ExeDir()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    return dir.substr(0, dir.find_last_of('\\') + 1);
}

// Seconds of the performance counter.
inline double CounterSeconds()
{
    LARGE_INTEGER c = {}, f = {};
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return double(c.QuadPart) / double(f.QuadPart);
}

// One sample as the grabber saw it.
struct Delivered {
    long length = 0;
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT mediaTimeResult = E_FAIL;
    LONGLONG mediaStart = 0, mediaStop = 0;
    bool sync = false;
    bool hasExtension = false;
    UINT32 frameNumber = 0, keyFrame = 0, encrypted = 0;
    UINT64 cipherCounter = 0;
    UINT64 captureTime = 0;  // the extension's capture time: performance-counter counts
    double arrival = 0.0;  // CounterSeconds() when it arrived
    DWORD tick = 0;        // GetTickCount() when it arrived
    std::vector<uint8_t> data;
    // The frame numbers the pin reported skipped since the sample before (same thread, in order),
    // when the recorder is the agent's notification callback too.
    std::vector<uint64_t> skippedBefore;
};

// The Sample Grabber's callback: records every sample delivered to it.
class Recorder : public graphplumbing::StackGrabberCallback {
public:
    STDMETHODIMP SampleCB(double, IMediaSample* sample) override
    {
        Delivered d;
        d.arrival = CounterSeconds();
        d.tick = GetTickCount();
        d.length = sample->GetActualDataLength();
        d.timeResult = sample->GetTime(&d.start, &d.stop);
        d.mediaTimeResult = sample->GetMediaTime(&d.mediaStart, &d.mediaStop);
        d.sync = sample->IsSyncPoint() == S_OK;
        IKavuMediaSample* extension = nullptr;
        if (SUCCEEDED(sample->QueryInterface(IID_IKavuMediaSample, reinterpret_cast<void**>(&extension)))) {
            d.hasExtension = true;
            extension->GetFrameNumber(&d.frameNumber);
            extension->GetKeyFrame(&d.keyFrame);
            extension->GetEncrypted(&d.encrypted);
            extension->GetCipherCounter(&d.cipherCounter);
            extension->GetCaptureTime(&d.captureTime);
            extension->Release();
        }
        BYTE* data = nullptr;
        if (d.length > 0 && SUCCEEDED(sample->GetPointer(&data))) {
            d.data.assign(data, data + d.length);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        d.skippedBefore.swap(m_skipped);
        m_samples.push_back(std::move(d));
        return S_OK;
    }

    // The agent's notification callback (context: the recorder): keeps the frame-skipped
    // notifications for the next sample.
    static void Notified(void* context, const NotifyRecord* record)
    {
        Recorder* self = static_cast<Recorder*>(context);
        if (record->kind == kNotifyKindFrame && record->code == kNotifyFrameSkipped) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_skipped.push_back(record->frameUnit & kNotifyUnitMask);
        }
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples.size();
    }
    std::vector<Delivered> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Delivered> out;
        out.swap(m_samples);
        m_skipped.clear();
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<Delivered> m_samples;
    std::vector<uint64_t> m_skipped;
};

// The agent's event sink: records (event, value) pairs raised through the control interface.
class EventLog : public IKavuFilterEventSink {
public:
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({event, value});
        m_ticks.push_back(GetTickCount());
        return S_OK;
    }
    std::vector<std::pair<UINT32, UINT32>> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // GetTickCount() when each event arrived, in the order of Events().
    std::vector<DWORD> Ticks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ticks;
    }
    size_t CountOf(UINT32 event, UINT32 value)
    {
        size_t n = 0;
        for (const auto& e : Events()) {
            n += e.first == event && e.second == value ? 1 : 0;
        }
        return n;
    }
    bool Has(UINT32 event, UINT32 value)
    {
        for (const auto& e : Events()) {
            if (e.first == event && e.second == value) {
                return true;
            }
        }
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
        m_ticks.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<UINT32, UINT32>> m_events;
    std::vector<DWORD> m_ticks;
};

// The filter's first pin of a direction (a reference for the caller), or null.
inline IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION direction)
{
    return graphplumbing::FindPin(filter, direction);
}

// The graph of these tests: Wine's filter graph manager holding the source and a Sample Grabber
// whose callback records what arrives. Build adds both; Connect joins the source's output to the
// grabber's input directly (a clocked renderer downstream would hold samples stamped with the
// reference clock's own times); Close stops the graph and every filter in it (a failed Run
// leaves the grabber paused, whose release would then never return) and lets everything go.
struct GrabberGraph {
    IGraphBuilder* graph = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
    IMediaControl* control = nullptr;

    HRESULT Build(IBaseFilter* source, ISampleGrabberCB* callback)
    {
        // {6B652FFF-11FE-4FCE-92AD-0266B5D7C78F}.
        const IID grabberIid = {0x6b652fff, 0x11fe, 0x4fce, {0x92, 0xad, 0x02, 0x66, 0xb5, 0xd7, 0xc7, 0x8f}};
        HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                      reinterpret_cast<void**>(&graph));
        if (SUCCEEDED(hr)) {
            hr = CoCreateInstance(graphplumbing::kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&grabberFilter));
        }
        if (SUCCEEDED(hr)) {
            hr = grabberFilter->QueryInterface(grabberIid, reinterpret_cast<void**>(&grabber));
        }
        if (SUCCEEDED(hr)) {
            hr = grabber->SetCallback(callback, 0);
        }
        if (SUCCEEDED(hr)) {
            hr = graph->AddFilter(source, L"KV");
        }
        if (SUCCEEDED(hr)) {
            hr = graph->AddFilter(grabberFilter, L"Grabber");
        }
        if (SUCCEEDED(hr)) {
            hr = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        }
        return hr;
    }

    HRESULT Connect(IBaseFilter* source)
    {
        IPin* out = FirstPin(source, PINDIR_OUTPUT);
        IPin* in = FirstPin(grabberFilter, PINDIR_INPUT);
        const HRESULT hr = out != nullptr && in != nullptr ? graph->ConnectDirect(out, in, nullptr) : E_FAIL;
        for (IPin* p : {out, in}) {
            if (p != nullptr) {
                p->Release();
            }
        }
        return hr;
    }

    void Close()
    {
        graphplumbing::StopGraphAndItsFilters(control, graph);
        graphplumbing::SafeRelease(control);
        if (grabber != nullptr) {
            grabber->SetCallback(nullptr, 0);
            grabber->Release();
            grabber = nullptr;
        }
        for (IUnknown** u : {reinterpret_cast<IUnknown**>(&grabberFilter), reinterpret_cast<IUnknown**>(&graph)}) {
            if (*u != nullptr) {
                (*u)->Release();
                *u = nullptr;
            }
        }
    }
};

}  // namespace kvtest
