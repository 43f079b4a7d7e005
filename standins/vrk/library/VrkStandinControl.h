#pragma once
// Control API of the stand-in encoding library: what each session received from the application,
// so a test compares every field the product sent with the tables it must follow.
//
// Sessions are numbered in the order the library opened them (VRKInit), from 0 after the last
// VRKStandin_ResetReceived, which also forgets the key-stream ranges. A record outlives its session, but not the module: a test that reads
// records after the product closed its sessions keeps its own reference to the library
// (LoadLibraryW of the same full path) for as long as it needs them. The newest 64 sessions are
// kept; older numbers answer "not found".
//
// Threads: the records are guarded by one lock of the library; the exports may be called from
// any thread while the product encodes.

#include "dispatcher/VrkApi.h"

#include <windows.h>

#include <cstdint>

// Extension buffers by id, in this slot order.
enum VrkStandinExtSlot : uint32_t {
  kVrkExtZnop = 0,
  kVrkExtKavu = 1,
  kVrkExtCdop = 2,
  kVrkExtCdo2 = 3,
  kVrkExtDdip = 4,
  kVrkExtCosp = 5,
  kVrkExtVsin = 6,
  kVrkExtSlots = 7,
};

// One parameter record as a call received it, with copies of the buffers its list named.
struct VrkStandinParams {
  uint32_t calls;              // calls of this entry point that reached the record checks
  int32_t lastStatus;          // what the last of them answered
  vrkVideoParam param;         // the record as received (ExtBuffers is the caller's pointer)
  uint32_t listIds[16];        // BufferId of each list entry, in list order (at most 16)
  uint32_t listSizes[16];      // and its BufferSz
  uint32_t present[kVrkExtSlots];   // 1 when the list held a buffer of that id
  uint8_t ext[kVrkExtSlots][128];   // its bytes (BufferSz of them, at most 128)
  uint8_t cospSps[200];        // the "COSP" blocks' bytes as received (SPSBufSize / PPSBufSize)
  uint8_t cospPps[200];
};

// Everything one session received.
struct VrkStandinReceived {
  vrkIMPL impl;                  // the implementation request of VRKInit
  VRKVersion version;            // the version asked for
  uint32_t handleType;           // SetHandle's type (0: none)
  uint32_t allocatorSet;         // 1 after SetFrameAllocator with a record
  vrkFrameAllocator allocator;   // that record
  VrkStandinParams queryIOSurf;
  VrkStandinParams init;
  VrkStandinParams reset;
  uint32_t encodeCloses;         // VRKVideoENCODE_Close calls that closed an initialised encoder
  uint32_t encodeCalls;          // EncodeFrameAsync calls with a surface
  uint32_t ctrlCalls;            // of which with an encode control
  vrkEncodeCtrl lastCtrl;        // the last encode control received
  vrkFrameSurface lastSurface;   // the last input surface received
  uint32_t idrPictures;          // IDR pictures written
  uint32_t intraPictures;        // non-IDR intra pictures written
  uint32_t recoveryPointSeis;    // recovery-point SEI messages written
  uint32_t syncCalls;            // SyncOperation calls
  uint32_t lastSyncWait;         // the wait of the last one, in ms
  // The application allocator's callbacks, as the library called them.
  uint32_t externalAllocs;       // Alloc with VRK_MEMTYPE_EXTERNAL_FRAME
  uint32_t internalAllocs;       // Alloc with VRK_MEMTYPE_INTERNAL_FRAME
  uint16_t lastExternalType;     // Type of the last external request
  uint16_t lastInternalType;     // Type of the last internal request
  uint32_t locks;                // Lock calls that succeeded
  uint32_t unlocks;              // Unlock calls
  uint32_t frees;                // Free calls
  uint32_t inputsFromExternalPool;  // input frames whose resource an external Alloc handed over
  uint32_t referenceMismatches;  // reference frames read back through Lock unlike what was written
  // With the setting SHARED_DECODER_FRAMES: the decoder frames asked for twice, the first answer
  // given back at once, the second one's frames read at Init and before every picture.
  uint32_t decoderAllocs;        // Alloc with VRK_MEMTYPE_FROM_DECODE
  uint32_t decoderFrameReads;    // frames of the kept answer found as they were handed over (and locked)
  uint32_t decoderFrameMismatches;  // frames of the kept answer that had changed or could not be locked
  // What of the session is open now: 1 from VRKInit until VRKClose, and for the encoder from an
  // Init that initialised it until its Close (or the session's).
  uint32_t sessionOpen;
  uint32_t encoderOpen;
};

// One access unit's use of the key stream: the counter blocks IV || counter .. IV || counter +
// blocks - 1 (the counter big-endian in the block, as the library writes it), in the order the
// units were handed to the application, over every session of the module.
struct VrkStandinCipherRange {
  uint8_t iv[8];
  uint64_t counter;   // first block's counter, host order
  uint64_t blocks;    // 16-byte blocks of the unit
  uint32_t session;   // the session's record number
  uint32_t reserved;
};

// Copies the record of session `which` (0, 1, ... in opening order; -1 the newest, -2 the one
// before, ...). Returns FALSE, leaving *out alone, when there is no such session.
typedef BOOL(WINAPI* PFN_VRKStandin_GetReceived)(int32_t which, VrkStandinReceived* out);
// Forgets every record; the next session opened is number 0.
typedef void(WINAPI* PFN_VRKStandin_ResetReceived)();
// Sessions opened since the last reset.
typedef uint32_t(WINAPI* PFN_VRKStandin_SessionCount)();
// Sessions of the module open now, and initialised encoders on them, whenever they were opened
// (VRKStandin_ResetReceived leaves these counts alone). Either pointer may be null.
typedef void(WINAPI* PFN_VRKStandin_GetOpenCounts)(uint32_t* sessions, uint32_t* encoders);
// The key-stream ranges used since the last reset (VrkStandinCipherRange): copies the first
// min(capacity, kept) into out (which may be null with capacity 0) and answers how many were used
// in all. The first kVrkStandinCipherRangesKept are kept; a count above that tells the caller the
// list is incomplete.
constexpr uint32_t kVrkStandinCipherRangesKept = 16384;
typedef uint32_t(WINAPI* PFN_VRKStandin_GetCipherRanges)(VrkStandinCipherRange* out, uint32_t capacity);

// Time the calling thread has spent inside the library's exported functions (nested entries
// counted once; time inside the graphics stand-in left out, see EntryTimer.h): in
// performance-counter ticks, in units of the clock installed with VRKStandin_SetEntryClock (0
// without one), and the number of outermost entries. Any pointer may be null.
typedef int64_t (*VrkStandinEntryClock)(void);
typedef void(WINAPI* PFN_VRKStandin_GetThreadEntryTime)(int64_t* ticks, int64_t* clockUnits, int64_t* entries);
// Installs a clock read at every outermost entry and exit (null removes it).
typedef void(WINAPI* PFN_VRKStandin_SetEntryClock)(VrkStandinEntryClock clock);
