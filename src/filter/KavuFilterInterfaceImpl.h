#pragma once
// CKavuFilterInterface: the default implementation of the control interface (KavuFilterInterface.h),
// a base class of the filter.
//
// It keeps the event sink and raises events on it; GetParam and SetParam do nothing and answer
// S_OK (the filter overrides both); the IUnknown operations are left to the derived class, which
// answers them for the whole object.
//
// Threads: SetEventSink runs on the agent's threads, FireEvent on the filter's streaming thread,
// on the thread connecting the pin or on the graph's thread after a start. The sink is kept in a
// CallbackSlot: FireEvent calls it without a lock of its own held (a derived filter that raises
// events under its own locks defers them past those, see CKVSource::FireEvent), and SetEventSink
// (a new sink or null) returns only when no event to the sink it replaced is still being
// delivered, so the agent may free that sink once it returned; SetEventSink made from inside
// NotifyEvent returns at once.

#include "KavuFilterInterface.h"
#include "stats/CallbackSlot.h"

class CKavuFilterInterface : public IKavuFilterInterface {
public:
    CKavuFilterInterface();
    virtual ~CKavuFilterInterface();

    STDMETHODIMP GetEventSink(IKavuFilterEventSink** sink) override;
    STDMETHODIMP SetEventSink(IKavuFilterEventSink* sink) override;
    STDMETHODIMP GetParam(UINT32 id, void* p1, void* p2) override;
    STDMETHODIMP SetParam(UINT32 id, void* p1, void* p2) override;

    // Calls the sink's NotifyEvent when a sink is set; otherwise the event is dropped.
    virtual void FireEvent(UINT32 event, UINT32 value);

protected:
    CallbackSlot m_eventSink;
};
