#include "EntryTimer.h"

#include <windows.h>

#include <atomic>

namespace vrkstandin {

// One thread's counts, zeroed when allocated.
struct ThreadTotals {
  int depth;
  int64_t start, clockStart;
  int64_t graphicsTicks, graphicsClock;   // the graphics stand-in's counts at the start
  int64_t ticks, clockUnits, entries;
};

namespace {

void WINAPI FreeTotals(void* totals) {
  if (totals) HeapFree(GetProcessHeap(), 0, totals);
}

// Each thread's totals live in a heap block held in a fiber-local slot. The slot's callback frees
// a thread's block when the thread ends, and freeing the slot at unload frees the blocks of the
// threads still running. (A thread_local would go through the static runtime's emulated TLS, whose
// record of each calling thread, a thread handle and an event, is lost at unload while the thread
// still runs.)
class TotalsSlot {
 public:
  TotalsSlot() : m_index(FlsAlloc(&FreeTotals)) {}
  ~TotalsSlot() {
    if (m_index != FLS_OUT_OF_INDEXES) FlsFree(m_index);
  }
  TotalsSlot(const TotalsSlot&) = delete;
  TotalsSlot& operator=(const TotalsSlot&) = delete;

  // The calling thread's totals; null when it has none yet and `create` is false, or when no
  // slot or memory is left (the entries then go uncounted).
  ThreadTotals* Get(bool create) const {
    if (m_index == FLS_OUT_OF_INDEXES) return nullptr;
    auto* totals = static_cast<ThreadTotals*>(FlsGetValue(m_index));
    if (totals || !create) return totals;
    totals = static_cast<ThreadTotals*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ThreadTotals)));
    if (totals && !FlsSetValue(m_index, totals)) {
      FreeTotals(totals);
      totals = nullptr;
    }
    return totals;
  }

 private:
  const DWORD m_index;
};
const TotalsSlot g_totals;
std::atomic<VrkStandinEntryClock> g_clock{nullptr};

int64_t Now() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

int64_t ClockNow() {
  const VrkStandinEntryClock clock = g_clock.load();
  return clock ? clock() : 0;
}

// The graphics stand-in's entry-time reader, looked up once, at the first entry. INIT_ONCE rather
// than a function-local static: the compiler's guard for one goes through the static runtime's
// pthread_once, which leaves a record of the calling thread that an unload loses (see TotalsSlot).
using GraphicsReader = void(__cdecl*)(int64_t*, int64_t*, int64_t*);
INIT_ONCE g_graphicsOnce = INIT_ONCE_STATIC_INIT;
GraphicsReader g_graphicsReader = nullptr;

BOOL CALLBACK FindGraphicsReader(PINIT_ONCE, PVOID, PVOID*) {
  HMODULE gfx = GetModuleHandleW(L"kvgfx.dll");
  if (gfx) {
    g_graphicsReader =
        reinterpret_cast<GraphicsReader>(reinterpret_cast<void*>(GetProcAddress(gfx, "KvGfx_GetThreadEntryTime")));
  }
  return TRUE;
}

// The graphics stand-in's counts for this thread; 0 when the process has no graphics stand-in.
void GraphicsCounts(int64_t* ticks, int64_t* clockUnits) {
  InitOnceExecuteOnce(&g_graphicsOnce, &FindGraphicsReader, nullptr, nullptr);
  *ticks = 0;
  *clockUnits = 0;
  if (g_graphicsReader) g_graphicsReader(ticks, clockUnits, nullptr);
}

}  // namespace

EntryTimer::EntryTimer() : m_totals(g_totals.Get(true)) {
  if (m_totals && m_totals->depth++ == 0) {
    GraphicsCounts(&m_totals->graphicsTicks, &m_totals->graphicsClock);
    m_totals->clockStart = ClockNow();
    m_totals->start = Now();
  }
}

EntryTimer::~EntryTimer() {
  if (m_totals && --m_totals->depth == 0) {
    const int64_t now = Now(), clockNow = ClockNow();
    int64_t graphicsTicks = 0, graphicsClock = 0;
    GraphicsCounts(&graphicsTicks, &graphicsClock);
    m_totals->ticks += (now - m_totals->start) - (graphicsTicks - m_totals->graphicsTicks);
    m_totals->clockUnits += (clockNow - m_totals->clockStart) - (graphicsClock - m_totals->graphicsClock);
    ++m_totals->entries;
  }
}

}  // namespace vrkstandin

extern "C" void WINAPI VRKStandin_GetThreadEntryTime(int64_t* ticks, int64_t* clockUnits, int64_t* entries) {
  const vrkstandin::ThreadTotals* totals = vrkstandin::g_totals.Get(false);
  if (ticks) *ticks = totals ? totals->ticks : 0;
  if (clockUnits) *clockUnits = totals ? totals->clockUnits : 0;
  if (entries) *entries = totals ? totals->entries : 0;
}

extern "C" void WINAPI VRKStandin_SetEntryClock(VrkStandinEntryClock clock) { vrkstandin::g_clock.store(clock); }
