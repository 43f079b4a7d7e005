#pragma once
// The race suite: what the agent's other threads do at the wrong moment, through a real Wine graph.
// One fixture (the agent graph's, AgentGraphFixture.h) and one TEST_P; each topic's file
// (RaceTest<Topic>.cpp) instantiates it with its own table of AgentScenario rows. A race scenario
// provokes its interleaving on purpose (a barrier, a callback or sink that blocks until the other
// thread has acted), so that it fails every time the fault is there, never by luck of timing.
#include "AgentGraphFixture.h"
#include "support/Gate.h"

#include <windows.h>

namespace kvtest {

class Race : public AgentGraph {};

}  // namespace kvtest
