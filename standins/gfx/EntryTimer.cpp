#include "EntryTimer.h"
#include "GfxControl.h"
#include "GfxHeaders.h"

#include <atomic>

namespace kvgfx {
namespace {

struct ThreadTotals {
    int depth = 0;
    int64_t start = 0, clockStart = 0;
    int64_t ticks = 0, clockUnits = 0, entries = 0;
};
thread_local ThreadTotals t_totals;
std::atomic<KvGfxEntryClock> g_clock{nullptr};

int64_t Now() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

int64_t ClockNow() {
    const KvGfxEntryClock clock = g_clock.load();
    return clock ? clock() : 0;
}

} // namespace

EntryTimer::EntryTimer() {
    if (t_totals.depth++ == 0) {
        t_totals.clockStart = ClockNow();
        t_totals.start = Now();
    }
}

EntryTimer::~EntryTimer() {
    if (--t_totals.depth == 0) {
        t_totals.ticks += Now() - t_totals.start;
        t_totals.clockUnits += ClockNow() - t_totals.clockStart;
        ++t_totals.entries;
    }
}

} // namespace kvgfx

KVGFX_API void KvGfx_SetEntryClock(KvGfxEntryClock clock) { kvgfx::g_clock.store(clock); }

KVGFX_API void KvGfx_GetThreadEntryTime(int64_t* ticks, int64_t* clockUnits, int64_t* entries) {
    if (ticks) *ticks = kvgfx::t_totals.ticks;
    if (clockUnits) *clockUnits = kvgfx::t_totals.clockUnits;
    if (entries) *entries = kvgfx::t_totals.entries;
}
