#pragma once
// The library's record of what every session received (VrkStandinControl.h): one table for the
// module, guarded by one lock, written by the entry points and read by the control exports.
//
// Threads: any; each operation takes the lock for its whole duration. Nothing fails: a session
// number that fell out of the kept window is ignored.

#include "VrkStandinControl.h"

#include <cstdint>

namespace vrkstandin {

// Starts the record of a new session; returns its number.
uint32_t OpenRecord(vrkIMPL impl, VRKVersion version);

// Calls update(record, context) under the lock, when session `number` is still kept.
void UpdateRecord(uint32_t number, void (*update)(VrkStandinReceived& record, const void* context),
                  const void* context);

// UpdateRecord with any callable taking the record.
template <typename F>
void Update(uint32_t number, const F& f) {
  UpdateRecord(
      number, [](VrkStandinReceived& record, const void* context) { (*static_cast<const F*>(context))(record); }, &f);
}

// The session `number` opened (true) or closed (false): its record's flag and the module's count.
void NoteSessionOpen(uint32_t number, bool open);
// Likewise for the session's encoder being initialised or closed.
void NoteEncoderOpen(uint32_t number, bool open);

// Adds one access unit's key-stream range to the module's list.
void RecordCipherRange(uint32_t session, const uint8_t iv[8], uint64_t counter, uint64_t blocks);

// Copies what `par` holds (the record, its list, the buffers it names and the "COSP" blocks)
// into `out`, counting the call and keeping its status. The list is read defensively: a null
// list or entry, or a size beyond a buffer's slot, copies only what is safe to read.
void CopyParams(const vrkVideoParam& par, int32_t status, VrkStandinParams& out);

// The slot of a buffer id, or -1 for an id this library does not know.
int ExtSlotOf(uint32_t bufferId);
// The exact size of the buffer in a slot.
uint32_t ExtSizeOf(int slot);

}  // namespace vrkstandin
