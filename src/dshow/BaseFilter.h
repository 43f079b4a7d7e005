// CBaseFilter: the IBaseFilter / IMediaFilter / IPersist / IAMovieSetup part of a filter.
//
// Keeps the stopped/paused/running state machine, the reference clock (one reference, released
// when replaced and in the destructor), the stream start time, the filter graph (not AddRef'ed:
// the graph owns the filter) with its IMediaEventSink (not AddRef'ed either), the filter's name
// and a pin version that enumerators use to notice that the pin set changed.
//
// Threads: the graph calls the interface methods on its threads. Every state change and every
// read of the graph runs under the filter lock m_pLock that the derived class passes in (for
// CSource its m_cStateLock). Pins' Active/Inactive/Run are called under that lock. GetState reads
// the state without it, so that it answers at once while a state change waits for a streaming
// thread. The clock pointer has its own small lock (m_csClock, taken after the filter lock when
// both are held), so that a streaming thread may ask GetSyncSource while a graph thread holds the
// filter lock and waits for that streaming thread to stop.
//
// What a derived filter raises under the filter lock for code that may call back into the filter
// or the graph (an agent's event sink) goes out through CallWhenSettled: once the state change or
// connection in progress on that thread has completed and the lock is free. Pause ends its hold
// before it returns, and Run from stopped pauses with a hold of its own before the pins run, so
// what a start raised goes out with the filter paused and before its first sample; a caller
// reached from there may call any method of the filter or the graph. When such a caller stopped
// the filter, the Run that paused it leaves it stopped (the later request stands).
//
// Failures show as HRESULTs; a failing pin Active during Pause leaves the filter stopped with the
// pins already activated made inactive again.
#pragma once

#include "dshow/DShowCommon.h"
#include "dshow/ComBase.h"
#include "dshow/CritSec.h"
#include "dshow/RefTime.h"

#include <atomic>

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
    friend class CBasePin;

public:
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
    ~CBaseFilter();

    DECLARE_IUNKNOWN
    // IBaseFilter, IMediaFilter, IPersist, IAMovieSetup, IUnknown.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // IMediaFilter
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // Current stream time: the clock's time less m_tStart; VFW_E_NO_CLOCK without a clock.
    virtual HRESULT StreamTime(CRefTime& rtStream);

    BOOL IsActive();   // paused or running
    BOOL IsStopped();  // stopped

    // Makes `call` once the calling thread holds the filter lock no longer: at once outside it,
    // otherwise when the state change or connection in progress on this thread has completed and
    // its outermost hold ended (CCritSec::CallWhenReleased). False, and no call, without memory.
    bool CallWhenSettled(CCritSec::ReleasedCall call, void* context, UINT_PTR first, UINT_PTR second) {
        return m_pLock->CallWhenReleased(call, context, first, second);
    }

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    // Finds a pin by its id (the pin's name).
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // Sends an event to the graph's event sink; E_NOTIMPL when not in a graph. EC_COMPLETE gets
    // this filter's IBaseFilter as its second parameter.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

    IFilterGraph* GetFilterGraph() { return m_pGraph; }

    // Asks the graph to reconnect a pin (IFilterGraph2::ReconnectEx or IFilterGraph::Reconnect).
    HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

    virtual LONG GetPinVersion() { return m_PinVersion; }
    void IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

    // The pins: their count and the n-th (NULL when out of range). Called under m_pLock.
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;

    // IAMovieSetup: registers / unregisters the filter described by GetSetupData with the filter
    // mapper; S_FALSE when there is no setup data.
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;
    virtual const AMOVIESETUP_FILTER* GetSetupData() { return NULL; }

protected:
    std::atomic<FILTER_STATE> m_State;  // written under m_pLock; GetState reads it without
    IReferenceClock* m_pClock;   // one reference held; guarded by m_csClock
    CRefTime m_tStart;           // stream start time given to Run
    CLSID m_clsid;
    CCritSec* m_pLock;           // the filter lock (not owned)
    WCHAR* m_pName;              // name given by JoinFilterGraph (owned)
    IFilterGraph* m_pGraph;      // not AddRef'ed
    IMediaEventSink* m_pSink;    // not AddRef'ed
    volatile LONG m_PinVersion;

private:
    CCritSec m_csClock;
};
