// EntryTimer: counts the time each thread spends inside the library's entry points, so a
// benchmark can tell the library's share of a frame from the product's. One EntryTimer is the
// first statement of every exported function; nested entries are counted once, by the outermost
// timer. Time the library spends inside the graphics stand-in (kvgfx.dll, when the process has
// it: copying and mapping a Direct3D 11 input surface) is left out, because the graphics stand-in
// counts it itself; a benchmark adds the two counts.
//
// Two measures, as the graphics stand-in keeps them: the performance counter, and optionally a
// clock the benchmark installs with VRKStandin_SetEntryClock (its thread processor-time clock).
//
// Per thread, no lock: each thread adds to its own totals, which VRKStandin_GetThreadEntryTime
// (VrkStandinControl.h) reads for the calling thread. The totals are freed when their thread ends
// or the library is unloaded, whichever comes first. The clock is one process-wide atomic pointer.
#pragma once

#include <cstdint>

namespace vrkstandin {

struct ThreadTotals;

class EntryTimer {
public:
  EntryTimer();
  ~EntryTimer();
  EntryTimer(const EntryTimer&) = delete;
  EntryTimer& operator=(const EntryTimer&) = delete;

private:
  ThreadTotals* const m_totals;  // the calling thread's, or null when they cannot be kept
};

}  // namespace vrkstandin

#include "VrkStandinControl.h"

extern "C" void WINAPI VRKStandin_GetThreadEntryTime(int64_t* ticks, int64_t* clockUnits, int64_t* entries);
extern "C" void WINAPI VRKStandin_SetEntryClock(VrkStandinEntryClock clock);
