#include "ReceivedRecords.h"

#include "VrkStandinControl.h"

#include <cstring>
#include <vector>

namespace vrkstandin {

namespace {

constexpr uint32_t kKept = 64;

struct Table {
  SRWLOCK lock = SRWLOCK_INIT;
  uint32_t opened = 0;  // sessions opened since the last reset
  VrkStandinReceived records[kKept] = {};
  uint32_t rangesUsed = 0;  // key-stream ranges used since the last reset
  uint32_t openSessions = 0;  // sessions open now, whenever opened
  uint32_t openEncoders = 0;  // initialised encoders on them
};

Table& TheTable() {
  static Table table;
  return table;
}

// The first kVrkStandinCipherRangesKept key-stream ranges, guarded by the table's lock. A module
// global (made when the library loads, freed when it unloads), so that the table itself stays
// constant-initialised.
std::vector<VrkStandinCipherRange> g_ranges;

bool Kept(const Table& t, uint32_t number) { return number < t.opened && t.opened - number <= kKept; }

struct ExtKind {
  uint32_t id;
  uint32_t size;
};
const ExtKind kExtKinds[kVrkExtSlots] = {
    {VRK_EXTBUFF_ZERN_PARAMS, sizeof(vrkExtZernParams)},   {VRK_EXTBUFF_KAVU, sizeof(vrkExtKavuBuffer)},
    {VRK_EXTBUFF_CODING_OPTION, sizeof(vrkExtCodecOptions)}, {VRK_EXTBUFF_CODING_OPTION2, sizeof(vrkExtCodecOptions2)},
    {VRK_EXTBUFF_DRIVER_PARAMS, sizeof(vrkExtDriverParams)}, {VRK_EXTBUFF_HEADER_BUFFERS, sizeof(vrkExtHeaderBuffers)},
    {VRK_EXTBUFF_SIGNAL_INFO, sizeof(vrkExtSignalInfo)},
};

}  // namespace

int ExtSlotOf(uint32_t bufferId) {
  for (int i = 0; i < int(kVrkExtSlots); ++i) {
    if (kExtKinds[i].id == bufferId) return i;
  }
  return -1;
}

uint32_t ExtSizeOf(int slot) { return slot >= 0 && slot < int(kVrkExtSlots) ? kExtKinds[slot].size : 0; }

uint32_t OpenRecord(vrkIMPL impl, VRKVersion version) {
  Table& t = TheTable();
  AcquireSRWLockExclusive(&t.lock);
  const uint32_t number = t.opened++;
  VrkStandinReceived& r = t.records[number % kKept];
  std::memset(&r, 0, sizeof(r));
  r.impl = impl;
  r.version = version;
  ReleaseSRWLockExclusive(&t.lock);
  return number;
}

void UpdateRecord(uint32_t number, void (*update)(VrkStandinReceived& record, const void* context),
                  const void* context) {
  Table& t = TheTable();
  AcquireSRWLockExclusive(&t.lock);
  if (Kept(t, number)) update(t.records[number % kKept], context);
  ReleaseSRWLockExclusive(&t.lock);
}

namespace {
void NoteOpen(uint32_t number, bool open, uint32_t Table::*count, uint32_t VrkStandinReceived::*flag) {
  Table& t = TheTable();
  AcquireSRWLockExclusive(&t.lock);
  t.*count += open ? 1u : uint32_t(-1);
  if (Kept(t, number)) t.records[number % kKept].*flag = open ? 1u : 0u;
  ReleaseSRWLockExclusive(&t.lock);
}
}  // namespace

void NoteSessionOpen(uint32_t number, bool open) {
  NoteOpen(number, open, &Table::openSessions, &VrkStandinReceived::sessionOpen);
}

void NoteEncoderOpen(uint32_t number, bool open) {
  NoteOpen(number, open, &Table::openEncoders, &VrkStandinReceived::encoderOpen);
}

void RecordCipherRange(uint32_t session, const uint8_t iv[8], uint64_t counter, uint64_t blocks) {
  Table& t = TheTable();
  AcquireSRWLockExclusive(&t.lock);
  if (g_ranges.size() < kVrkStandinCipherRangesKept) {
    VrkStandinCipherRange r = {};
    std::memcpy(r.iv, iv, 8);
    r.counter = counter;
    r.blocks = blocks;
    r.session = session;
    g_ranges.push_back(r);
  }
  if (t.rangesUsed != 0xFFFFFFFFu) ++t.rangesUsed;
  ReleaseSRWLockExclusive(&t.lock);
}

void CopyParams(const vrkVideoParam& par, int32_t status, VrkStandinParams& out) {
  const uint32_t calls = out.calls + 1;
  std::memset(&out, 0, sizeof(out));
  out.calls = calls;
  out.lastStatus = status;
  out.param = par;
  if (!par.ExtBuffers) return;
  for (uint16_t i = 0; i < par.NumExtBuffers; ++i) {
    const vrkExtBuffer* b = par.ExtBuffers[i];
    if (!b) continue;
    if (i < 16) {
      out.listIds[i] = b->BufferId;
      out.listSizes[i] = b->BufferSz;
    }
    const int slot = ExtSlotOf(b->BufferId);
    // Only a buffer of its own size is known to be that large.
    if (slot < 0 || b->BufferSz != ExtSizeOf(slot)) continue;
    out.present[slot] = 1;
    std::memcpy(out.ext[slot], b, b->BufferSz);
    if (slot == int(kVrkExtCosp)) {
      const auto* cosp = reinterpret_cast<const vrkExtHeaderBuffers*>(b);
      if (cosp->SPSBuffer) std::memcpy(out.cospSps, cosp->SPSBuffer, cosp->SPSBufSize < 200 ? cosp->SPSBufSize : 200);
      if (cosp->PPSBuffer) std::memcpy(out.cospPps, cosp->PPSBuffer, cosp->PPSBufSize < 200 ? cosp->PPSBufSize : 200);
    }
  }
}

}  // namespace vrkstandin

// The control exports.
extern "C" BOOL WINAPI VRKStandin_GetReceived(int32_t which, VrkStandinReceived* out) {
  using namespace vrkstandin;
  if (!out) return FALSE;
  Table& t = TheTable();
  AcquireSRWLockShared(&t.lock);
  const int64_t number = which >= 0 ? int64_t(which) : int64_t(t.opened) + which;
  const bool found = number >= 0 && Kept(t, uint32_t(number));
  if (found) *out = t.records[uint32_t(number) % kKept];
  ReleaseSRWLockShared(&t.lock);
  return found ? TRUE : FALSE;
}

extern "C" void WINAPI VRKStandin_ResetReceived() {
  using namespace vrkstandin;
  Table& t = TheTable();
  AcquireSRWLockExclusive(&t.lock);
  t.opened = 0;
  std::memset(t.records, 0, sizeof(t.records));
  std::vector<VrkStandinCipherRange>().swap(g_ranges);
  t.rangesUsed = 0;
  ReleaseSRWLockExclusive(&t.lock);
}

extern "C" uint32_t WINAPI VRKStandin_GetCipherRanges(VrkStandinCipherRange* out, uint32_t capacity) {
  using namespace vrkstandin;
  Table& t = TheTable();
  AcquireSRWLockShared(&t.lock);
  const uint32_t used = t.rangesUsed;
  if (out) {
    const size_t n = g_ranges.size() < capacity ? g_ranges.size() : capacity;
    if (n != 0) std::memcpy(out, g_ranges.data(), n * sizeof(VrkStandinCipherRange));
  }
  ReleaseSRWLockShared(&t.lock);
  return used;
}

extern "C" void WINAPI VRKStandin_GetOpenCounts(uint32_t* sessions, uint32_t* encoders) {
  using namespace vrkstandin;
  Table& t = TheTable();
  AcquireSRWLockShared(&t.lock);
  if (sessions) *sessions = t.openSessions;
  if (encoders) *encoders = t.openEncoders;
  ReleaseSRWLockShared(&t.lock);
}

extern "C" uint32_t WINAPI VRKStandin_SessionCount() {
  using namespace vrkstandin;
  Table& t = TheTable();
  AcquireSRWLockShared(&t.lock);
  const uint32_t n = t.opened;
  ReleaseSRWLockShared(&t.lock);
  return n;
}
