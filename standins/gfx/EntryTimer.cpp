#include "EntryTimer.h"
#include "GfxControl.h"
#include "GfxHeaders.h"

namespace kvgfx {
namespace {

struct ThreadTotals {
    int depth = 0;
    int64_t start = 0;
    int64_t ticks = 0;
    int64_t entries = 0;
};
thread_local ThreadTotals t_totals;

int64_t Now() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

} // namespace

EntryTimer::EntryTimer() {
    if (t_totals.depth++ == 0) t_totals.start = Now();
}

EntryTimer::~EntryTimer() {
    if (--t_totals.depth == 0) {
        t_totals.ticks += Now() - t_totals.start;
        ++t_totals.entries;
    }
}

void ThreadEntryTime(int64_t* ticks, int64_t* entries) {
    if (ticks) *ticks = t_totals.ticks;
    if (entries) *entries = t_totals.entries;
}

} // namespace kvgfx

KVGFX_API void KvGfx_GetThreadEntryTime(int64_t* ticks, int64_t* entries) { kvgfx::ThreadEntryTime(ticks, entries); }
