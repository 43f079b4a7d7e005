#pragma once
// The race suite: what the agent's other threads do at the wrong moment, through a real Wine graph.
// One fixture (the agent graph's, AgentGraphFixture.h) and one TEST_P; each topic's file
// (RaceTest<Topic>.cpp) instantiates it with its own table of AgentScenario rows. A race scenario
// provokes its interleaving on purpose (a barrier, a callback or sink that blocks until the other
// thread has acted), so that it fails every time the fault is there, never by luck of timing.
#include "AgentGraphFixture.h"

#include <windows.h>

namespace kvtest {

class Race : public AgentGraph {};

// A one-shot gate between two threads: Open lets every Wait through; Wait answers false when the
// gate stayed shut for `ms`.
class Gate {
public:
    Gate() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Gate() { CloseHandle(m_event); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void Open() { SetEvent(m_event); }
    void Reset() { ResetEvent(m_event); }
    bool Wait(DWORD ms = 10000) { return WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0; }

private:
    HANDLE m_event;
};

}  // namespace kvtest
