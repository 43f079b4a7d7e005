// EntryTimer: counts the time each thread spends inside the stand-in's entry points (the exported
// functions and the COM methods it implements), so a benchmark can tell the stand-in's share of
// a frame from the product's. One EntryTimer is the first statement of every such entry point;
// calls nested inside an entry point (one method calling another) are counted once, by the
// outermost timer. The unserved stub methods (ComStubs.h) do nothing and are not counted.
//
// Two measures: the performance counter (elapsed time), and optionally a clock the benchmark
// installs with KvGfx_SetEntryClock (its thread processor-time clock, so that it can subtract
// processor time from processor time).
//
// Per thread, no lock: each thread adds to its own totals, which KvGfx_GetThreadEntryTime reads
// for the calling thread. The installed clock is one process-wide pointer (atomic).
#pragma once
#include <cstdint>

namespace kvgfx {

class EntryTimer {
public:
    EntryTimer();
    ~EntryTimer();
    EntryTimer(const EntryTimer&) = delete;
    EntryTimer& operator=(const EntryTimer&) = delete;
};

} // namespace kvgfx
