// Worker thread with a one-slot command queue.
#include "dshow/AMThread.h"

CAMThread::CAMThread(HRESULT* phr)
    : m_hThread(NULL), m_EventSend(TRUE, phr), m_EventComplete(FALSE, phr), m_dwParam(0), m_dwReturnVal(0), m_requestPending(0) {}

CAMThread::~CAMThread() { Close(); }

HRESULT CAMThread::CoInitializeHelper() { return CoInitializeEx(NULL, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE); }

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
    HRESULT hrCoInit = CoInitializeHelper();
    CAMThread* pThread = static_cast<CAMThread*>(pv);
    DWORD dwReturn = pThread->ThreadProc();
    if (SUCCEEDED(hrCoInit)) {
        CoUninitialize();
    }
    return dwReturn;
}

BOOL CAMThread::Create() {
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists()) {
        return FALSE;
    }
    m_EventSend.Reset();
    InterlockedExchange(&m_requestPending, 0);
    DWORD threadId = 0;
    m_hThread = CreateThread(NULL, 0, CAMThread::InitialThreadProc, this, 0, &threadId);
    return m_hThread != NULL;
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists()) {
        return static_cast<DWORD>(E_FAIL);
    }
    m_dwParam = dwParam;
    // Raised before the event, so that the worker's Reply, which comes after it saw the event,
    // always clears it after this store.
    InterlockedExchange(&m_requestPending, 1);
    m_EventSend.Set();
    // Wait for the reply, or for the thread to end without one (it failed in its start-up or
    // already left its loop): waiting for the reply alone would then hang the caller for ever.
    HANDLE handles[2] = {m_EventComplete, m_hThread};
    DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0) {
        return m_dwReturnVal;
    }
    // The thread ended; a reply it made just before ending still counts.
    if (m_EventComplete.Check()) {
        return m_dwReturnVal;
    }
    InterlockedExchange(&m_requestPending, 0);
    m_EventSend.Reset();
    return static_cast<DWORD>(E_FAIL);
}

void CAMThread::Close() {
    HANDLE hThread = reinterpret_cast<HANDLE>(InterlockedExchangePointer(reinterpret_cast<PVOID*>(&m_hThread), NULL));
    if (hThread != NULL) {
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
}

DWORD CAMThread::GetRequest() {
    m_EventSend.Wait();
    return m_dwParam;
}

// Polled on every frame, and more than once: without a command on its way the flag answers,
// with no kernel call; with one, the event itself (the flag goes up just before it is set).
BOOL CAMThread::CheckRequest(DWORD* pParam) {
    if (InterlockedCompareExchange(&m_requestPending, 0, 0) == 0 ||
        WaitForSingleObject(m_EventSend, 0) != WAIT_OBJECT_0) {
        return FALSE;
    }
    if (pParam != NULL) {
        *pParam = m_dwParam;
    }
    return TRUE;
}

void CAMThread::Reply(DWORD dw) {
    m_dwReturnVal = dw;
    InterlockedExchange(&m_requestPending, 0);
    // Reset before signalling the client: once signalled, the client may send the next command,
    // whose Set must not be undone by this Reset.
    m_EventSend.Reset();
    m_EventComplete.Set();
}
