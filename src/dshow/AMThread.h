// CAMThread: a worker thread driven by a one-slot command queue.
//
// A client thread sends a command with CallWorker, which blocks until the worker answers it with
// Reply. The worker (ThreadProc, in the derived class) waits for commands with GetRequest or polls
// with CheckRequest; the command event is manual-reset and stays signalled from CallWorker until
// Reply, so polling does not consume it. m_AccessLock serialises clients, so only one command is
// outstanding at a time. If the worker thread has ended, CallWorker returns E_FAIL instead of
// waiting for a reply that can never come. Create fails (FALSE) while a thread exists.
// The worker thread runs with COM initialised (multithreaded) when that succeeds.
#pragma once

#include "dshow/DShowCommon.h"
#include "dshow/AMEvent.h"
#include "dshow/CritSec.h"

class CAMThread {
public:
    explicit CAMThread(HRESULT* phr = NULL);
    virtual ~CAMThread();

    // Starts the worker thread; FALSE if one is already running or the thread cannot be created.
    BOOL Create();
    // Sends a command and waits for the worker's reply; E_FAIL when there is no live worker.
    DWORD CallWorker(DWORD dwParam);
    // Waits for the worker thread to end and closes its handle.
    void Close();
    BOOL ThreadExists() const { return m_hThread != NULL; }

    // Worker side: block for the next command / poll for one / answer the current one.
    DWORD GetRequest();
    BOOL CheckRequest(DWORD* pParam);
    void Reply(DWORD dw);

    // The command event: signalled while a command waits for its reply.
    HANDLE GetRequestHandle() const { return m_EventSend; }
    DWORD GetRequestParam() const { return m_dwParam; }

    static HRESULT CoInitializeHelper();

    CCritSec m_AccessLock;  // serialises CallWorker callers
    CCritSec m_WorkerLock;  // for the derived class's worker state

protected:
    virtual DWORD ThreadProc() = 0;

    HANDLE m_hThread;

private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    CAMEvent m_EventSend;      // manual-reset: a command is pending
    CAMEvent m_EventComplete;  // auto-reset: the worker replied
    volatile DWORD m_dwParam;
    volatile DWORD m_dwReturnVal;
    volatile LONG m_requestPending;  // 1 from just before CallWorker's Set until Reply

    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;
};
