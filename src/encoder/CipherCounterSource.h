#pragma once
// KVCipherCounterSource: the one source of cipher counters of a stream. Every encoder that encrypts
// under the stream's key and initialisation vector (the output pin's main and black-frame encoders)
// starts its library session at the counter this source names, and every encrypted access unit
// reserves the counter blocks it used before it may go out, so that no counter block is used twice
// under one key and vector: not by the two encoders, not across encoder restarts or streams of the
// pin, and not after the agent's counter command (which can move the next start forward, never back
// into blocks already used). A receiver needs nothing new: each unit carries its starting counter.
//
// The source keeps the end of everything reserved (one high-water mark; blocks below it count as
// used) and the counter the agent asked the next start to be at. The counter space is never
// wrapped: a reservation that would pass its end is refused.
//
// Threads: the streaming thread reserves and reads the next start; the agent's threads set and read
// the requested counter through the control interface. One lock guards both fields, held only for
// the few instructions of each call; nothing is called under it.
//
// Failure: Reserve answers false, reserving nothing, for blocks that are not all unused or that
// would pass the end of the counter space.

#include <windows.h>

#include <cstdint>

class KVCipherCounterSource {
public:
    KVCipherCounterSource();
    KVCipherCounterSource(const KVCipherCounterSource&) = delete;
    KVCipherCounterSource& operator=(const KVCipherCounterSource&) = delete;

    // The counter an encoder started now begins at: the agent's requested counter, or the end of
    // the blocks reserved when that lies further on.
    uint64_t NextStart() const;
    // True when a unit starting at `counter` would use no reserved block.
    bool IsUnused(uint64_t counter) const;
    // Reserves blocks counter .. counter + blocks - 1 (blocks at least 1): false, nothing reserved,
    // when any of them lies below the end of what was reserved before or the range would pass the
    // end of the counter space.
    bool Reserve(uint64_t counter, uint64_t blocks);
    // The agent's counter for the next start (last one set wins; the next start never goes back
    // below the blocks reserved).
    void Request(uint64_t counter);

private:
    mutable SRWLOCK m_lock;
    uint64_t m_reservedEnd;  // one past the last block reserved; 0 before any
    uint64_t m_requested;    // the agent's counter for the next start
};
