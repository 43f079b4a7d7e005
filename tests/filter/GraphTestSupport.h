#pragma once
// Pieces shared by the tests that run the filter in a real Wine filter graph into a Sample
// Grabber: the grabber's callback that records every delivered sample (with its extension
// fields), the agent's event sink that records the control interface's events, and small helpers.
// The callbacks run on the streaming thread; the tests read what they recorded on theirs.

#include "IKavuMediaSample.h"
#include "KavuFilterInterface.h"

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
    double arrival = 0.0;  // CounterSeconds() when it arrived
    std::vector<uint8_t> data;
};

// The Sample Grabber's callback: records every sample delivered to it.
class Recorder : public ISampleGrabberCB {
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

    STDMETHODIMP SampleCB(double, IMediaSample* sample) override
    {
        Delivered d;
        d.arrival = CounterSeconds();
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
            extension->Release();
        }
        BYTE* data = nullptr;
        if (d.length > 0 && SUCCEEDED(sample->GetPointer(&data))) {
            d.data.assign(data, data + d.length);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_samples.push_back(std::move(d));
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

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
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<Delivered> m_samples;
};

// The agent's event sink: records (event, value) pairs raised through the control interface.
class EventLog : public IKavuFilterEventSink {
public:
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({event, value});
        return S_OK;
    }
    std::vector<std::pair<UINT32, UINT32>> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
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
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<UINT32, UINT32>> m_events;
};

// The filter's first pin of a direction (a reference for the caller), or null.
inline IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION direction)
{
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins))) {
        return nullptr;
    }
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        pin->QueryDirection(&d);
        if (d == direction) {
            break;
        }
        pin->Release();
        pin = nullptr;
    }
    pins->Release();
    return pin;
}

}  // namespace kvtest
