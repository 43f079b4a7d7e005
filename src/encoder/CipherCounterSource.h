#pragma once
// KVCipherCounterSource: where the cipher counters of a stream come from. Counter-mode encryption
// is safe only while no counter block repeats under one key and initialisation vector. The
// product never sees the key, so the rule is kept per vector, for the life of the process: one
// process-wide table holds, for every vector a stream of this process encrypted under, the end of
// the counter blocks reserved under it (one high-water mark; blocks below it count as used).
//
// Every encoder that encrypts (the main and the black-frame encoder of every output pin, of every
// filter the process makes) starts its library session at the counter its source names, and every
// encrypted access unit reserves the counter blocks it used before it may go out. So no counter
// block is used twice under one vector: not by a pin's two encoders, not across encoder restarts or
// streams, not by a filter made after another one under the same vector was released, and not
// after the agent's counter command (which can move the next start forward, never back into blocks
// already used). A receiver needs nothing new: each unit carries its starting counter.
//
// One source serves one output pin (its two encoders share it). It keeps the agent's requested
// counter and the table record of the vector its current stream encrypts under (BeginStream); a
// vector new to the process starts a record of its own, at counter 0. The table holds at most
// kMaxVectors vectors and never forgets one (a forgotten vector's blocks could be used again): a
// stream under a new vector past that bound gets no record, and every reservation of it is
// refused, so none of its units goes out. The module stays loaded once it holds a record, so that
// the table lives as long as the process.
//
// The counter space is never wrapped: a reservation that would pass its end is refused.
//
// Threads: the streaming threads begin streams, reserve and read the next start; the agent's
// threads set the requested counter and read the next start through the control interface. One
// process-wide lock guards the table and the fields of every source, held only for the few
// instructions of each call; nothing is called under it.
//
// Failure: BeginStream answers false for a new vector when the table is full; Reserve answers
// false, reserving nothing, for blocks that are not all unused, that would pass the end of the
// counter space, or of a stream without a record.

#include <windows.h>

#include <cstdint>

class KVCipherCounterSource {
public:
    // The vectors the process-wide table records at most: 4096 records of 16 bytes.
    static constexpr uint32_t kMaxVectors = 4096;

    KVCipherCounterSource();
    KVCipherCounterSource(const KVCipherCounterSource&) = delete;
    KVCipherCounterSource& operator=(const KVCipherCounterSource&) = delete;

    // The stream that starts now encrypts under `iv` (8 bytes): its reservations go to the
    // vector's record, made when the vector is new. False, leaving the stream without a record,
    // when the vector is new and the table full.
    bool BeginStream(const uint8_t* iv);
    // True while the current stream has its vector's record.
    bool HasStreamRecord() const;
    // The counter an encoder of the current stream started now begins at: the agent's requested
    // counter, or the end of the blocks reserved under the stream's vector when that lies further on.
    uint64_t NextStart() const;
    // The same for a stream that would begin now under `iv` (a vector without a record: the
    // requested counter).
    uint64_t NextStartUnder(const uint8_t* iv) const;
    // True when a unit of the current stream starting at `counter` would use no reserved block.
    bool IsUnused(uint64_t counter) const;
    // Reserves blocks counter .. counter + blocks - 1 (blocks at least 1) under the current
    // stream's vector: false, nothing reserved, when any of them lies below the end of what was
    // reserved before, the range would pass the end of the counter space, or the stream has no
    // record.
    bool Reserve(uint64_t counter, uint64_t blocks);
    // The agent's counter for the next start (last one set wins; the next start never goes back
    // below the blocks reserved).
    void Request(uint64_t counter);

private:
    static constexpr uint32_t kNoRecord = 0xFFFFFFFFu;
    uint32_t m_record;      // the current stream's record in the table, or kNoRecord
    uint64_t m_requested;   // the agent's counter for the next start
};
