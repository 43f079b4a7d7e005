// The filter's state machine, clock, graph membership and setup.
#include "dshow/BaseFilter.h"

#include "dshow/BasePin.h"
#include "dshow/DllEntry.h"
#include "dshow/EnumPins.h"

#include <new>
#include <string.h>

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk),
      m_State(State_Stopped),
      m_pClock(NULL),
      m_clsid(clsid),
      m_pLock(pLock),
      m_pName(NULL),
      m_pGraph(NULL),
      m_pSink(NULL),
      m_PinVersion(1) {}

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* /*phr*/)
    : CBaseFilter(pName, pUnk, pLock, clsid) {}

CBaseFilter::~CBaseFilter() {
    delete[] m_pName;
    if (m_pClock != NULL) {
        m_pClock->Release();
        m_pClock = NULL;
    }
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_IBaseFilter)) {
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    }
    if (IsEqualIID(riid, IID_IMediaFilter)) {
        return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    }
    if (IsEqualIID(riid, IID_IPersist)) {
        return GetInterface(static_cast<IPersist*>(this), ppv);
    }
    if (IsEqualIID(riid, IID_IAMovieSetup)) {
        return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
    CheckPointer(pClsID, E_POINTER);
    *pClsID = m_clsid;
    return NOERROR;
}

STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    // Without the filter lock: a state change holds it while it waits for a streaming thread,
    // which may itself be waiting for a caller of GetState.
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock lock(m_pLock);
    CAutoLock clockLock(&m_csClock);
    if (pClock != NULL) {
        pClock->AddRef();
    }
    if (m_pClock != NULL) {
        m_pClock->Release();
    }
    m_pClock = pClock;
    return NOERROR;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    CheckPointer(pClock, E_POINTER);
    CAutoLock clockLock(&m_csClock);
    if (m_pClock != NULL) {
        m_pClock->AddRef();
    }
    *pClock = m_pClock;
    return NOERROR;
}

STDMETHODIMP CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT hr = NOERROR;
    if (m_State != State_Stopped) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin* pPin = GetPin(c);
            if (pPin == NULL || !pPin->IsConnected()) {
                continue;
            }
            // Every connected pin goes inactive even when an earlier one failed.
            HRESULT hrTmp = pPin->Inactive();
            if (FAILED(hrTmp) && SUCCEEDED(hr)) {
                hr = hrTmp;
            }
        }
    }
    m_State = State_Stopped;
    return hr;
}

STDMETHODIMP CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin* pPin = GetPin(c);
            if (pPin == NULL || !pPin->IsConnected()) {
                continue;
            }
            HRESULT hr = pPin->Active();
            if (FAILED(hr)) {
                // Leave the filter stopped as a whole: the pins activated so far go inactive.
                for (int d = 0; d < c; d++) {
                    CBasePin* pDone = GetPin(d);
                    if (pDone != NULL && pDone->IsConnected()) {
                        pDone->Inactive();
                    }
                }
                return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
    bool stopped = false;
    {
        CAutoLock lock(m_pLock);
        m_tStart = tStart;
        stopped = m_State == State_Stopped;
    }
    if (stopped) {
        // Paused first with a hold of its own, so that what the start deferred (CallWhenSettled)
        // goes out before the pins run, and so before the first sample.
        HRESULT hr = Pause();
        if (FAILED(hr)) {
            return hr;
        }
    }
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        // Code reached from the pause (an event's sink) stopped the filter: that later request stands.
        return S_OK;
    }
    if (m_State != State_Running) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin* pPin = GetPin(c);
            if (pPin == NULL || !pPin->IsConnected()) {
                continue;
            }
            HRESULT hr = pPin->Run(tStart);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime& rtStream) {
    CAutoLock clockLock(&m_csClock);
    if (m_pClock == NULL) {
        return VFW_E_NO_CLOCK;
    }
    REFERENCE_TIME rt = 0;
    HRESULT hr = m_pClock->GetTime(&rt);
    if (FAILED(hr)) {
        return hr;
    }
    rtStream = rt - m_tStart.m_time;
    return S_OK;
}

BOOL CBaseFilter::IsActive() {
    CAutoLock lock(m_pLock);
    return m_State == State_Paused || m_State == State_Running;
}

BOOL CBaseFilter::IsStopped() { return m_State == State_Stopped; }

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    CEnumPins* pEnum = new (std::nothrow) CEnumPins(this, NULL);
    *ppEnum = pEnum;
    if (pEnum == NULL) {
        return E_OUTOFMEMORY;
    }
    pEnum->AddRef();
    return NOERROR;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    CheckPointer(ppPin, E_POINTER);
    *ppPin = NULL;
    CheckPointer(Id, E_POINTER);
    CAutoLock lock(m_pLock);
    int cPins = GetPinCount();
    for (int i = 0; i < cPins; i++) {
        CBasePin* pPin = GetPin(i);
        if (pPin != NULL && pPin->Name() != NULL && wcscmp(pPin->Name(), Id) == 0) {
            *ppPin = pPin;
            pPin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    CheckPointer(pInfo, E_POINTER);
    CAutoLock lock(m_pLock);
    pInfo->achName[0] = L'\0';
    if (m_pName != NULL) {
        wcsncpy(pInfo->achName, m_pName, MAX_FILTER_NAME - 1);
        pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
    }
    pInfo->pGraph = m_pGraph;
    if (m_pGraph != NULL) {
        m_pGraph->AddRef();
    }
    return NOERROR;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    CAutoLock lock(m_pLock);
    // The graph holds the filter, so the filter keeps plain pointers to the graph and its event
    // sink: references here would keep both alive for ever.
    m_pGraph = pGraph;
    m_pSink = NULL;
    if (m_pGraph != NULL) {
        IMediaEventSink* pSink = NULL;
        if (SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) &&
            pSink != NULL) {
            m_pSink = pSink;
            pSink->Release();
        }
    }
    delete[] m_pName;
    m_pName = NULL;
    if (pName != NULL) {
        size_t len = wcslen(pName) + 1;
        m_pName = new (std::nothrow) WCHAR[len];
        if (m_pName == NULL) {
            return E_OUTOFMEMORY;
        }
        memcpy(m_pName, pName, len * sizeof(WCHAR));
    }
    return NOERROR;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
    if (pVendorInfo != NULL) {
        *pVendorInfo = NULL;
    }
    return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    IMediaEventSink* pSink = m_pSink;
    if (pSink == NULL) {
        return E_NOTIMPL;
    }
    if (EventCode == EC_COMPLETE) {
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    }
    return pSink->Notify(EventCode, EventParam1, EventParam2);
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt) {
    IFilterGraph* pGraph = m_pGraph;
    if (pGraph == NULL) {
        return E_NOINTERFACE;
    }
    IFilterGraph2* pGraph2 = NULL;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(&pGraph2)))) {
        HRESULT hr = pGraph2->ReconnectEx(pPin, pmt);
        pGraph2->Release();
        return hr;
    }
    return pGraph->Reconnect(pPin);
}

// Registers or unregisters through the old filter mapper, as IAMovieSetup asks.
static HRESULT SetupWithMapper(const AMOVIESETUP_FILTER* psetupdata, BOOL bRegister) {
    HRESULT hrCoInit = CoInitialize(NULL);
    IFilterMapper* pIFM = NULL;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper, NULL, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                                  reinterpret_cast<void**>(&pIFM));
    if (SUCCEEDED(hr)) {
        hr = AMovieSetupRegisterFilter(psetupdata, pIFM, bRegister);
        pIFM->Release();
    }
    if (SUCCEEDED(hrCoInit)) {
        CoUninitialize();
    }
    return hr;
}

STDMETHODIMP CBaseFilter::Register() {
    const AMOVIESETUP_FILTER* psetupdata = GetSetupData();
    if (psetupdata == NULL) {
        return S_FALSE;
    }
    return SetupWithMapper(psetupdata, TRUE);
}

STDMETHODIMP CBaseFilter::Unregister() {
    const AMOVIESETUP_FILTER* psetupdata = GetSetupData();
    if (psetupdata == NULL) {
        return S_FALSE;
    }
    return SetupWithMapper(psetupdata, FALSE);
}
