// The source filter object (see KVSource.h).

#include "filter/KVSource.h"

#include "filter/KVSourceOutputPin.h"
#include "filter/VideoSourceConfig.h"

#include "compose/ComposeDeviceDX11.h"
#include "core/Log.h"
#include "core/ScopeTrace.h"
#include "core/TraceProvider.h"
#include "imgprim/ImgPrim.h"

#include <new>

namespace {
// The name this file's records carry in their trailer.
const char kLogFile[] = "KVSource";
}  // namespace

// {1E719CDE-6B71-40AD-B442-AD02C129B3E2}
const CLSID CLSID_KVSecureSourceFilter = {
    0x1e719cde, 0x6b71, 0x40ad, {0xb4, 0x42, 0xad, 0x02, 0xc1, 0x29, 0xb3, 0xe2}};

std::atomic<CKVSource*> g_pKVSource(nullptr);

namespace {
std::atomic<long> g_liveFilters(0);
}  // namespace

long CKVSource::LiveFilters()
{
    return g_liveFilters.load();
}

CUnknown* WINAPI CKVSource::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    LogPrintfLevelW(kLogFile, __LINE__, KV_LOG_MODULE, 6, L"CKVSource::CreateInstance - Built %ls %ls",
                    L"" __TIME__, L"" __DATE__);
    // A failed initialisation leaves the image primitives on their baseline path; creation goes on.
    (void)ImgInit();
    // The product key into the process-wide record, as it stands; the pin reloads it afresh. A
    // filter made while another lives shares the record that one streams with and leaves it.
    if (LiveFilters() == 0) {
        VideoSourceConfig loaded = SnapshotSourceConfig();
        (void)LoadSourceConfig(&loaded);
        SettingsLock lock;
        g_VideoSourceConfig = loaded;
    }
    ScopeTrace trace(kLogFile, __LINE__, KV_LOG_MODULE, 7, "CKVSource::CreateInstance");
    // Registers the trace provider before the filter's own registration in its constructor. The
    // registration belongs to the filter, whose destructor gives it back; without a filter it is
    // given back here, so that no registration outlives the filters.
    const bool composeTraceRegistered = InitComposeTrace() == 0;

    HRESULT hr = S_OK;
    CKVSource* filter = new (std::nothrow) CKVSource(outer, &hr);
    if (filter != nullptr) {
        filter->m_bComposeTraceRegistered = composeTraceRegistered;
        g_pKVSource.store(filter);
    } else {
        hr = E_OUTOFMEMORY;
        if (composeTraceRegistered) {
            (void)UninitComposeTrace();
        }
    }
    if (phr != nullptr) {
        *phr = hr;
    }
    return filter;
}

CKVSource::CKVSource(LPUNKNOWN outer, HRESULT* phr)
    : CSource(nullptr, outer, CLSID_KVSecureSourceFilter, phr),
      m_pOutputPin(nullptr),
      m_bTraceRegistered(false),
      m_bComposeTraceRegistered(false)
{
    g_liveFilters.fetch_add(1);
    m_bTraceRegistered =
        TraceProviderRegister(&TraceProviderGuid, TraceControlCallback, &g_TraceContext, &g_TraceRegHandle) == 0;

    HRESULT hr = S_OK;
    m_pOutputPin = new (std::nothrow) CKVSourceOutputPin(&hr, this);
    if (phr != nullptr) {
        if (m_pOutputPin == nullptr) {
            *phr = E_OUTOFMEMORY;
        } else if (FAILED(hr)) {
            // The pin exists but could not be set up (for instance not added to the pin array):
            // report it, so that the class factory does not hand out a filter without its pin.
            *phr = hr;
        } else if (SUCCEEDED(*phr)) {
            *phr = S_OK;
        }
    }
}

CKVSource::~CKVSource()
{
    if (m_bTraceRegistered) {
        TraceProviderUnregister(&g_TraceRegHandle);
        m_bTraceRegistered = false;
    }
    ScopeTrace trace(kLogFile, __LINE__, KV_LOG_MODULE, 7, "CKVSource::~CKVSource");
    if (m_bComposeTraceRegistered) {
        (void)UninitComposeTrace();
        m_bComposeTraceRegistered = false;
    }

    delete m_pOutputPin;  // the pin leaves CSource's pin array itself
    m_pOutputPin = nullptr;

    if (m_pClock != nullptr) {
        m_pClock->Release();
        m_pClock = nullptr;
    }

    // Only this filter's own entry is cleared: a newer filter that is still alive keeps it.
    CKVSource* self = this;
    g_pKVSource.compare_exchange_strong(self, nullptr);
    g_liveFilters.fetch_sub(1);
}

STDMETHODIMP CKVSource::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    ScopeTrace trace(kLogFile, __LINE__, KV_LOG_MODULE, 7, "CKVSource::NonDelegatingQueryInterface");
    CheckPointer(ppv, E_POINTER);
    if (IsEqualIID(riid, IID_ISpecifyPropertyPages)) {
        return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    }
    if (IsEqualIID(riid, IID_IKavuFilterInterface)) {
        return GetInterface(static_cast<IKavuFilterInterface*>(this), ppv);
    }
    if (IsEqualIID(riid, IID_IAMFilterMiscFlags)) {
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    }
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

void CKVSource::FireEvent(UINT32 event, UINT32 value)
{
    if (!CallWhenSettled(&CKVSource::DeliverEvent, this, event, value)) {
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 3, "CKVSource::FireEvent - event %u/%u dropped",
                       static_cast<unsigned>(event), static_cast<unsigned>(value));
    }
}

void CKVSource::DeliverEvent(void* filter, UINT_PTR event, UINT_PTR value)
{
    static_cast<CKVSource*>(filter)->CKavuFilterInterface::FireEvent(static_cast<UINT32>(event),
                                                                     static_cast<UINT32>(value));
}

STDMETHODIMP CKVSource::GetPages(CAUUID* pages)
{
    CheckPointer(pages, E_POINTER);
    pages->cElems = 0;
    pages->pElems = nullptr;
    return S_OK;
}

STDMETHODIMP_(ULONG) CKVSource::GetMiscFlags()
{
    return AM_FILTER_MISC_FLAGS_IS_SOURCE;
}
