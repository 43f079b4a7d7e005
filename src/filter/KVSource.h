#pragma once
// CKVSource: the "KV Secure Source Filter", the DirectShow source filter that the agent inserts
// into its graph by CLSID.
//
// It owns the single output pin CKVSourceOutputPin, answers the standard filter interfaces
// through CSource (IBaseFilter, IMediaFilter, IPersist, IAMovieSetup), declares itself a source
// (IAMFilterMiscFlags), has no property pages (ISpecifyPropertyPages) and carries the agent's
// control interface IKavuFilterInterface (event sink from CKavuFilterInterface; the numbered
// queries and settings answered by the filter itself, GetParam and SetParam). Every interface part
// forwards its IUnknown methods to the owner, so one reference count covers the whole object
// (the outer object's when aggregated).
//
// Threads: COM creates and releases the filter on the agent's threads; the graph's state changes
// (stop, pause, run) and the pin's connection calls are serialised by CSource's state lock; the
// agent calls the control interface on its own threads while the filter raises events through
// FireEvent: the sink is called without our locks held (an event raised under the state lock, by a
// connection or a start, goes out once that has completed and the lock is free), and replacing or
// clearing it waits for the events in flight (see CKavuFilterInterface). The agent's settings have
// one writer, the control commands, which store them under the settings lock (SettingsLock,
// VideoSourceConfig.h); the pin's threads only copy them under that lock (KVSourceOutputPin.h).
//
// Failure: creation reports E_OUTOFMEMORY when the filter or its pin cannot be allocated (the
// class factory then deletes the half-made filter); every method answers an HRESULT.

#include "dshow/Streams.h"

#include "filter/KavuFilterInterfaceImpl.h"

#include <atomic>

class CKVSourceOutputPin;

// {1E719CDE-6B71-40AD-B442-AD02C129B3E2}
extern const CLSID CLSID_KVSecureSourceFilter;

class CKVSource : public CSource,
                  public ISpecifyPropertyPages,
                  public CKavuFilterInterface,
                  public IAMFilterMiscFlags {
public:
    // The creation function of the module's class table: logs the build, initialises the image
    // primitives, then builds a filter and makes it the process-wide filter. Returns the filter
    // or null; *phr (when given) is E_OUTOFMEMORY without a filter or pin, else the result the
    // construction reported.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    CKVSource(LPUNKNOWN outer, HRESULT* phr);
    ~CKVSource() override;

    // The IUnknown methods of every interface part go to the owner.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ISpecifyPropertyPages: no pages.
    STDMETHODIMP GetPages(CAUUID* pages) override;

    // IAMFilterMiscFlags: AM_FILTER_MISC_FLAGS_IS_SOURCE.
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

    // IKavuFilterInterface queries (VIDEO_FILTER_QUERY_ codes). An id without a query answers the
    // plain number 22 and writes nothing; a null answer pointer answers E_POINTER.
    STDMETHODIMP GetParam(UINT32 id, void* p1, void* p2) override;
    // IKavuFilterInterface settings (VIDEO_FILTER_SET_ codes): mostly stores, under the settings
    // lock, into the output pin's record of the agent's settings (PinSettings) and the process-wide
    // configuration; a run copies them when it starts (and each frame the settings a frame reads),
    // so a change applies at the next run or frame. The capture-mode switch is written under the
    // pin's m_csCaptureMode, the frame-request counter only with interlocked operations, and a new
    // vsync time is stored before the pin's auto-reset vsync event is signalled. An id without a
    // command is logged and answers S_OK.
    STDMETHODIMP SetParam(UINT32 id, void* p1, void* p2) override;

    // Raises an event to the agent's sink: at once on a thread that does not hold the state lock
    // (the streaming thread), otherwise once the connection or state change in progress on this
    // thread has completed and the lock is free (CallWhenSettled), in the order raised.
    void FireEvent(UINT32 event, UINT32 value) override;

    CKVSourceOutputPin* OutputPin() const { return m_pOutputPin; }

    // Filters of this class alive in the process (counted from the start of construction to the
    // end of destruction).
    static long LiveFilters();

private:
    // The deferred delivery of one event (context: the filter).
    static void DeliverEvent(void* filter, UINT_PTR event, UINT_PTR value);

    CKVSourceOutputPin* m_pOutputPin;  // owned; also in CSource's pin array
    bool m_bTraceRegistered;           // this filter holds one registration of the trace provider
    bool m_bComposeTraceRegistered;    // and the one CreateInstance made for it (InitComposeTrace)
};

// The newest filter made by CKVSource::CreateInstance, or null. A filter's destructor clears it
// when it names that filter. (Each pin reaches its own filter's clock through its filter.)
extern std::atomic<CKVSource*> g_pKVSource;
