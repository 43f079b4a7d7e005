// Default implementation of the filter's control interface (see KavuFilterInterfaceImpl.h).

#include "filter/KavuFilterInterfaceImpl.h"

#include "core/Log.h"

namespace {
// The name this class's records carry in their trailer.
const char kLogFile[] = "..\\Include\\KavuFilterInterface";
}  // namespace

CKavuFilterInterface::CKavuFilterInterface()
{
    LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 7, "CKavuFilterInterface::CKavuFilterInterface");
}

CKavuFilterInterface::~CKavuFilterInterface()
{
    LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 7, "CKavuFilterInterface::~CKavuFilterInterface");
}

STDMETHODIMP CKavuFilterInterface::GetEventSink(IKavuFilterEventSink** sink)
{
    if (sink == nullptr) {
        return E_POINTER;
    }
    *sink = static_cast<IKavuFilterEventSink*>(m_eventSink.Target());
    return S_OK;
}

STDMETHODIMP CKavuFilterInterface::SetEventSink(IKavuFilterEventSink* sink)
{
    m_eventSink.Set(sink, nullptr);
    return S_OK;
}

STDMETHODIMP CKavuFilterInterface::GetParam(UINT32 id, void* p1, void* p2)
{
    return S_OK;
}

STDMETHODIMP CKavuFilterInterface::SetParam(UINT32 id, void* p1, void* p2)
{
    return S_OK;
}

void CKavuFilterInterface::FireEvent(UINT32 event, UINT32 value)
{
    const CallbackSlot::Call call(m_eventSink);
    IKavuFilterEventSink* const sink = static_cast<IKavuFilterEventSink*>(call.Target());
    if (sink != nullptr) {
        sink->NotifyEvent(event, value);
    }
}
