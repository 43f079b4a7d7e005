#include "EntryTimer.h"

#include <windows.h>

#include <atomic>

namespace vrkstandin {
namespace {

struct ThreadTotals {
  int depth = 0;
  int64_t start = 0, clockStart = 0;
  int64_t graphicsTicks = 0, graphicsClock = 0;   // the graphics stand-in's counts at the start
  int64_t ticks = 0, clockUnits = 0, entries = 0;
};
thread_local ThreadTotals t_totals;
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

// The graphics stand-in's counts for this thread; 0 when the process has no graphics stand-in.
void GraphicsCounts(int64_t* ticks, int64_t* clockUnits) {
  using Reader = void(__cdecl*)(int64_t*, int64_t*, int64_t*);
  static const Reader reader = [] {
    HMODULE gfx = GetModuleHandleW(L"kvgfx.dll");
    return gfx ? reinterpret_cast<Reader>(reinterpret_cast<void*>(GetProcAddress(gfx, "KvGfx_GetThreadEntryTime"))) : nullptr;
  }();
  *ticks = 0;
  *clockUnits = 0;
  if (reader) reader(ticks, clockUnits, nullptr);
}

}  // namespace

EntryTimer::EntryTimer() {
  if (t_totals.depth++ == 0) {
    GraphicsCounts(&t_totals.graphicsTicks, &t_totals.graphicsClock);
    t_totals.clockStart = ClockNow();
    t_totals.start = Now();
  }
}

EntryTimer::~EntryTimer() {
  if (--t_totals.depth == 0) {
    const int64_t now = Now(), clockNow = ClockNow();
    int64_t graphicsTicks = 0, graphicsClock = 0;
    GraphicsCounts(&graphicsTicks, &graphicsClock);
    t_totals.ticks += (now - t_totals.start) - (graphicsTicks - t_totals.graphicsTicks);
    t_totals.clockUnits += (clockNow - t_totals.clockStart) - (graphicsClock - t_totals.graphicsClock);
    ++t_totals.entries;
  }
}

}  // namespace vrkstandin

extern "C" void WINAPI VRKStandin_GetThreadEntryTime(int64_t* ticks, int64_t* clockUnits, int64_t* entries) {
  if (ticks) *ticks = vrkstandin::t_totals.ticks;
  if (clockUnits) *clockUnits = vrkstandin::t_totals.clockUnits;
  if (entries) *entries = vrkstandin::t_totals.entries;
}

extern "C" void WINAPI VRKStandin_SetEntryClock(VrkStandinEntryClock clock) { vrkstandin::g_clock.store(clock); }
