// EntryTimer: counts the time each thread spends inside the library's entry points, so a
// benchmark can tell the library's share of a frame from the product's. One EntryTimer is the
// first statement of every exported function; nested entries are counted once, by the outermost
// timer. Time the library spends inside the graphics stand-in (kvgfx.dll, when the process has
// it: copying and mapping a Direct3D 11 input surface) is left out, because the graphics stand-in
// counts it itself; a benchmark adds the two counts.
//
// Two measures, as the graphics stand-in keeps them: the performance counter, and optionally a
// clock the benchmark installs with VrkStandin_SetEntryClock (its thread processor-time clock).
//
// Per thread, no lock: each thread adds to its own totals, which VrkStandin_GetThreadEntryTime
// (listed in the .def) reads for the calling thread. The clock is one process-wide atomic pointer.
#pragma once

#include <cstdint>

namespace vrkstandin {

class EntryTimer {
public:
  EntryTimer();
  ~EntryTimer();
  EntryTimer(const EntryTimer&) = delete;
  EntryTimer& operator=(const EntryTimer&) = delete;
};

}  // namespace vrkstandin

typedef int64_t (*VrkStandinEntryClock)(void);
// Ticks, clock units (0 without a clock) and outermost entries of the calling thread; any pointer may be null.
extern "C" void VrkStandin_GetThreadEntryTime(int64_t* ticks, int64_t* clockUnits, int64_t* entries);
extern "C" void VrkStandin_SetEntryClock(VrkStandinEntryClock clock);
