// CSourceStream: an output pin of a CSource with its own streaming thread.
//
// The thread is created when the pin becomes active (Active, on the stopped->paused edge, after
// the allocator was committed) and ends when it becomes inactive (Inactive decommits the
// allocator first, so that a thread waiting for a buffer wakes up, then sends stop and exit).
// It runs ThreadProc: wait for CMD_INIT, OnThreadCreate (a failure is answered to Active and ends
// the thread), then commands; on CMD_PAUSE/CMD_RUN it runs DoBufferProcessingLoop, which calls
// OnThreadStartPlay and then, until a command arrives: get a sample, FillBuffer, deliver it on
// S_OK (unless a stop arrived meanwhile: then it goes nowhere), end of stream on S_FALSE, or end
// of stream plus EC_ERRORABORT to the graph on a failure.
// OnThreadDestroy runs when the thread ends.
//
// Threads: Active/Inactive run on the graph's thread under the filter lock (m_pFilter's state
// lock); FillBuffer and the OnThread* hooks run on the streaming thread without it, except
// OnThreadStartAnswered, which Active calls on the graph's thread. The graph's thread waits for
// the streaming thread in Active and Inactive, so nothing that may call back into the filter or
// the graph is called from the streaming thread while it starts; what its start found goes out
// from OnThreadStartAnswered through the filter's CallWhenSettled, once the pause has completed.
#pragma once

#include "dshow/AMThread.h"
#include "dshow/BaseOutputPin.h"
#include "dshow/Source.h"

class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    virtual ~CSourceStream();

protected:
    CSource* m_pFilter;  // the owning filter

    // Fills one sample: S_OK deliver, S_FALSE end of stream, failure abort.
    virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;

    // Hooks on the streaming thread: at its start, at its end, before the loop starts pushing.
    virtual HRESULT OnThreadCreate() { return NOERROR; }
    virtual HRESULT OnThreadDestroy() { return NOERROR; }
    virtual HRESULT OnThreadStartPlay() { return NOERROR; }
    // On the graph's thread in Active, with the filter lock held, once the new thread has answered
    // its start (`started`: OnThreadCreate's result; after a failure the thread has ended and the
    // buffers are given back) and before the first pause command reaches it. What the start found
    // and must reach code that may call back into the filter or the graph is handed from here to
    // the filter's CallWhenSettled, which makes the call once the pause has completed and the lock
    // is free; never on the thread the graph's thread waits for.
    virtual void OnThreadStartAnswered(HRESULT started) {}

public:
    // Commit the allocator and start the thread / decommit and end the thread.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // The thread's commands.
    enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
    HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
    HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
    using CBaseOutputPin::Run;

protected:
    Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
    BOOL CheckRequest(Command* pCom) { return CAMThread::CheckRequest(reinterpret_cast<DWORD*>(pCom)); }

    DWORD ThreadProc() override;
    virtual HRESULT DoBufferProcessingLoop();

    // Media types: by default the pin has exactly one, GetMediaType(CMediaType*), and accepts
    // only a type equal to it.
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    virtual HRESULT GetMediaType(CMediaType* pMediaType) { return E_UNEXPECTED; }

public:
    STDMETHODIMP QueryId(LPWSTR* Id) override;
};
