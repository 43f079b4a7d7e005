// RecordFuzz: the compose service's record-fuzz mode (KvGfx_SetRecordFuzz). While it is on, a
// share of the compose calls 0x100-0x104 come back from a driver gone wrong: after the call has
// been served, random bytes are written into its output record (the whole record or one word of
// it; for 0x101 also into the two arrays, within the sizes the caller gave) and the result is
// replaced by a random one. Seeded, so a run replays exactly.
//
// Any thread may call these; the mode's state has its own lock.
#pragma once
#include <cstdint>
#include "GfxHeaders.h"

namespace kvgfx {

// Called by the driver after serving compose code `function`; answers the result to return.
// `record`/`recordSize` is the record the driver writes back (the output buffer, or for 0x104
// the input record).
HRESULT FuzzComposeAnswer(uint32_t function, void* record, uint32_t recordSize, HRESULT served);

// Back to off (KvGfx_Reset).
void ResetRecordFuzz();

} // namespace kvgfx
