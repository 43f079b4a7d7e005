// EntryTimer: counts the time each thread spends inside the stand-in's entry points (the exported
// functions and the COM methods it implements), so a benchmark can tell the stand-in's share of
// a frame from the product's. One EntryTimer is the first statement of every such entry point;
// calls nested inside an entry point (one method calling another) are counted once, by the
// outermost timer. The unserved stub methods (ComStubs.h) do nothing and are not counted.
//
// Per thread, no lock: each thread adds to its own totals, which KvGfx_GetThreadEntryTime reads
// for the calling thread (performance-counter ticks and the number of outermost entries).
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

// The calling thread's totals so far.
void ThreadEntryTime(int64_t* ticks, int64_t* entries);

} // namespace kvgfx
