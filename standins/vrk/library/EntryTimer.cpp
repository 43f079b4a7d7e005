#include "EntryTimer.h"

#include <windows.h>

namespace vrkstandin {
namespace {

struct ThreadTotals {
  int depth = 0;
  int64_t start = 0;
  int64_t graphicsAtStart = 0;
  int64_t ticks = 0;
  int64_t entries = 0;
};
thread_local ThreadTotals t_totals;

int64_t Now() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

// The graphics stand-in's count for this thread, or 0 when the process has no graphics stand-in.
int64_t GraphicsTicks() {
  using Reader = void(__cdecl*)(int64_t*, int64_t*);
  static const Reader reader = [] {
    HMODULE gfx = GetModuleHandleW(L"kvgfx.dll");
    return gfx ? reinterpret_cast<Reader>(reinterpret_cast<void*>(GetProcAddress(gfx, "KvGfx_GetThreadEntryTime"))) : nullptr;
  }();
  int64_t ticks = 0;
  if (reader) reader(&ticks, nullptr);
  return ticks;
}

}  // namespace

EntryTimer::EntryTimer() {
  if (t_totals.depth++ == 0) {
    t_totals.graphicsAtStart = GraphicsTicks();
    t_totals.start = Now();
  }
}

EntryTimer::~EntryTimer() {
  if (--t_totals.depth == 0) {
    t_totals.ticks += (Now() - t_totals.start) - (GraphicsTicks() - t_totals.graphicsAtStart);
    ++t_totals.entries;
  }
}

}  // namespace vrkstandin

extern "C" void VrkStandin_GetThreadEntryTime(int64_t* ticks, int64_t* entries) {
  if (ticks) *ticks = vrkstandin::t_totals.ticks;
  if (entries) *entries = vrkstandin::t_totals.entries;
}
