// GraphPlumbing: what the agent's host program (tools/kvhost), the pipeline benchmark
// (bench/pipeline) and the filter's graph tests need to build the filter -> Sample Grabber graph:
// the class and type identifiers, finding a pin, releasing an interface, stopping a graph and
// every filter in it, the graph's parts released together, and the IUnknown part of a grabber callback that lives on its owner's stack.
//
// Header only; no state. The grabber callback's methods run on the filter's streaming thread.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

namespace graphplumbing {

const CLSID kClsidKVSecureSourceFilter = {
    0x1e719cde, 0x6b71, 0x40ad, {0xb4, 0x42, 0xad, 0x02, 0xc1, 0x29, 0xb3, 0xe2}};
// The runtime's Sample Grabber (the toolchain's headers declare no symbol for it). The graph ends
// there: the filter stamps samples with the reference clock's own times (stream-time base 0), so a
// clocked renderer downstream would hold each sample for the clock's whole uptime.
const CLSID kClsidSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const GUID kMediaSubtypeH264 = {0x8d2d71cb, 0x243f, 0x45e3, {0xb2, 0xd8, 0x5f, 0xd7, 0x96, 0x7e, 0xc0, 0x9b}};

// The first pin of the filter in the wanted direction (a new reference), or null.
inline IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION wanted)
{
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins))) {
        return nullptr;
    }
    IPin* pin = nullptr;
    IPin* found = nullptr;
    while (found == nullptr && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION direction;
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == wanted) {
            found = pin;
        } else {
            pin->Release();
        }
    }
    pins->Release();
    return found;
}

template <class T>
void SafeRelease(T*& p)
{
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// The interfaces of one filter -> Sample Grabber graph, released together (the media control
// first, the graph last) once the graph has stopped.
struct GrabberGraphParts {
    IGraphBuilder* graph = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
    IMediaControl* mediaControl = nullptr;
    IPin* sourceOut = nullptr;
    IPin* grabberIn = nullptr;

    void Release()
    {
        SafeRelease(mediaControl);
        SafeRelease(sourceOut);
        SafeRelease(grabberIn);
        SafeRelease(grabber);
        SafeRelease(grabberFilter);
        SafeRelease(graph);
    }
};

// Stops the graph, then every filter in it. After a Run that failed in one filter, Wine's graph
// manager leaves the filters it had already paused (the Sample Grabber) paused, and releasing the
// graph then never returns; a filter's own Stop is a no-op for a stopped filter. Answers the
// graph's Stop result.
inline HRESULT StopGraphAndItsFilters(IMediaControl* control, IFilterGraph* graph)
{
    const HRESULT hr = control != nullptr ? control->Stop() : S_OK;
    IEnumFilters* filters = nullptr;
    if (graph != nullptr && SUCCEEDED(graph->EnumFilters(&filters))) {
        IBaseFilter* filter = nullptr;
        while (filters->Next(1, &filter, nullptr) == S_OK) {
            filter->Stop();
            filter->Release();
        }
        filters->Release();
    }
    return hr;
}

// Asks the grabber for H.264 video and hands every sample to the callback (no buffering, no
// one-shot stop).
inline void ReceiveH264(ISampleGrabber* grabber, ISampleGrabberCB* callback)
{
    AM_MEDIA_TYPE wanted = {};
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = kMediaSubtypeH264;
    grabber->SetMediaType(&wanted);
    grabber->SetBufferSamples(FALSE);
    grabber->SetOneShot(FALSE);
    grabber->SetCallback(callback, 0);
}

// A Sample Grabber callback that lives on its owner's stack for the whole graph's life: it
// answers IUnknown and ISampleGrabberCB and counts no references. BufferCB is not used.
class StackGrabberCallback : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

protected:
    StackGrabberCallback() = default;
    ~StackGrabberCallback() = default;
};

}  // namespace graphplumbing
