// EntryTimer: counts the time each thread spends inside the library's entry points, so a
// benchmark can tell the library's share of a frame from the product's. One EntryTimer is the
// first statement of every exported function; nested entries are counted once, by the outermost
// timer. Time the library spends inside the graphics stand-in (kvgfx.dll, when the process has
// it: copying and mapping a Direct3D 11 input surface) is left out, because the graphics stand-in
// counts it itself; a benchmark adds the two counts.
//
// Per thread, no lock: each thread adds to its own totals, which the export
// VrkStandin_GetThreadEntryTime (listed in the .def) reads for the calling thread (performance-counter ticks and the
// number of outermost entries).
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

extern "C" void VrkStandin_GetThreadEntryTime(int64_t* ticks, int64_t* entries);
