#pragma once
// A one-shot gate between two threads: Open lets every Wait through until Reset; Wait answers
// false when the gate stayed shut for `ms`. Any thread may call any member.
#include <windows.h>

namespace kvtest {

class Gate {
public:
    Gate() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Gate() { CloseHandle(m_event); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void Open() { SetEvent(m_event); }
    void Reset() { ResetEvent(m_event); }
    bool IsOpen() const { return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }
    bool Wait(DWORD ms = 10000) { return WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0; }

private:
    HANDLE m_event;
};

}  // namespace kvtest
