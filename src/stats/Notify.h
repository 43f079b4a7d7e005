#pragma once
// Per-frame notifications towards the agent.
//
// The agent registers one callback function with a context pointer (the control command
// VIDEO_FILTER_SET_CHUNK_CALLBACK calls `SetNotifyCallback`); from then on the frame producers call
// it synchronously, on the thread that produces frames (the pin's streaming thread), with a
// 32-byte `NotifyRecord` that lives on the poster's stack for the duration of the call. There is
// one callback per process; registering again replaces it and a null function stops the
// notifications.
//
// Threads and locks: `SetNotifyCallback` runs on an agent thread while the streaming thread may be
// posting. The function and its context are kept as one pair in a CallbackSlot: a poster copies
// the pair before it calls out, so no record ever reaches a new function with the old context, and
// no lock of ours is held while the callback runs, so a callback may itself register or post.
// `SetNotifyCallback` returns only when no call to the function it replaced is still running
// (then the agent may free the old context), except when it is called from inside the callback,
// where it returns at once. A slow callback delays the frame being made.
//
// Failure: posting reports nothing; without a callback a post does nothing.

#include <cstddef>
#include <cstdint>

// The record handed to the agent: 32 bytes, little-endian; every byte not named is 0.
//  kind 0 (frame event): kind at 0, code at 8, frame number in the low 40 bits of the 64-bit unit
//                        at 16, first argument at 24, second argument at 28;
//  kind 1 (value event): kind at 0, value in the low 40 bits of the 64-bit unit at 8.
struct NotifyRecord {
    uint32_t kind;
    uint32_t zero4;
    uint32_t code;      // kind 0: NotifyCode; kind 1: low half of the value unit
    uint32_t zero12;    // kind 1: high half of the value unit
    uint64_t frameUnit; // kind 0: frame number, bits 0-39
    uint32_t arg1;
    uint32_t arg2;
};
static_assert(sizeof(NotifyRecord) == 32, "NotifyRecord is 32 bytes");
static_assert(offsetof(NotifyRecord, kind) == 0, "kind at 0");
static_assert(offsetof(NotifyRecord, code) == 8, "code at 8");
static_assert(offsetof(NotifyRecord, frameUnit) == 16, "frame unit at 16");
static_assert(offsetof(NotifyRecord, arg1) == 24, "first argument at 24");
static_assert(offsetof(NotifyRecord, arg2) == 28, "second argument at 28");

enum NotifyKind : uint32_t {
    kNotifyKindFrame = 0,
    kNotifyKindValue = 1,
};

// Codes of kind-0 records.
enum NotifyCode : uint32_t {
    kNotifyComposeFinished = 1,        // arg1 compose time in microseconds
    kNotifyEncodeFinished = 2,         // arg1 encode time in microseconds, arg2 target bitrate (kbps)
    kNotifyFrameStarted = 3,
    kNotifyFrameSkipped = 4,
    kNotifyCode80000000 = 0x80000000u, // arg1 a caller's value
    kNotifyKeyFrameEncoded = 0x80000001u, // arg1 encode time in microseconds
};

// Frame numbers and values travel as unsigned 40-bit numbers.
constexpr uint64_t kNotifyUnitMask = (uint64_t(1) << 40) - 1;

// The agent's function: (context as registered, record valid during the call).
typedef void (*NotifyCallback)(void* context, const NotifyRecord* record);

// Stores the function and its context as one pair; a null function stops the notifications.
// Returns when no call to the earlier pair runs on another thread (see above).
void SetNotifyCallback(NotifyCallback callback, void* context);

// Calls the registered function with (context, record); nothing when none is registered.
void DispatchNotify(const NotifyRecord* record);

// Posters: each clears a record, fills it and dispatches it.
void PostNotifyFrameStarted(uint32_t frameNumber);
void PostNotifyFrameSkipped(uint64_t frameNumber);
void PostNotifyComposeFinished(uint64_t frameNumber, uint32_t composeMicroseconds);
void PostNotifyEncodeFinished(uint64_t frameNumber, uint32_t encodeMicroseconds, uint32_t targetBitrate);
void PostNotifyKeyFrameEncoded(uint64_t frameNumber, uint32_t encodeMicroseconds);
void PostNotifyCode80000000(uint64_t frameNumber, uint32_t value);
void PostNotifyValue(uint32_t value);
