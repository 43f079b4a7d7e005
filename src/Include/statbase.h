#pragma once
// Statistics in named shared memory, shared with the agent and its statistics reader.
//
// A directory block ("Global\VeloqKavuStatsSharedMemory", made by the reader's process) lists up
// to 20 publishers. Each publisher N owns two mappings: N + "DESC" (one `StatDescriptor` per
// statistic: name, type, how to derive it) and N + "DATA" (one unsigned 32-bit value per
// statistic), and a manual-reset end event N + "ENDEVT" that it signals when it goes away. The
// directory's manual-reset start event is set while at least one publisher is attached.
// Statistic 0 is never used.
//
// `CVBaseStats` is both sides: constructed with a stat count above 0 it publishes (claims the
// first free directory slot and fills it); with 0 it reads (attaches to the first published slot
// that has no reader) and offers snapshots (`Copy`), derivation in increasing index order
// (`ComputeStat`), `GetStat` and period resets (`ResetStats`).
//
// Threads and locks: there is no lock. A publisher writes values with plain 32-bit stores from
// the threads that produce them; a reader snapshots at its own pace and accepts a torn snapshot.
// One object is used by one thread at a time, except that a publisher's value stores may come
// from several threads. Publishers claim slots with an interlocked exchange of the slot's
// publisher word and readers with one of its reader word, so two publishers (or two readers)
// starting at once never share a slot. A reader whose construction fails gives its reader word
// back at once and later touches nothing of the slot.
//
// Failure: the constructor reports nothing. Each failure is logged at level 3 and leaves an
// object without a slot or without values: its count is 0, its description empty, `GetStat`
// answers 0, and destroying it is safe. Sizes and names read from the shared blocks (written by
// other processes) are checked against the mappings before use.

#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr wchar_t kStatsDirectoryName[] = L"Global\\VeloqKavuStatsSharedMemory";
constexpr uint32_t kStatsSlotCount = 20;
constexpr uint32_t kStatsTextChars = 50;        // slot description and name, with the terminator
constexpr uint32_t kStatsNameChars = 60;        // descriptor name, with the terminator
constexpr uint32_t kStatsObjectNameChars = 70;  // buffer for the per-publisher object names
constexpr uint32_t kStatsSignatureOffset = 4240;
constexpr uint32_t kStatsSignatureSize = 20;    // the bytes 1, 2, ..., 20
constexpr uint32_t kStatsMinimumUnset = 0xFFFFFFFFu; // start value of minimum statistics

// One directory slot (212 bytes).
struct StatsSlot {
    uint32_t statCount;          // 0 after a failed publication
    uint32_t publisherAttached;  // 1 while a publisher holds the slot
    uint32_t readerAttached;     // 1 while a reader holds the slot
    wchar_t description[kStatsTextChars];
    wchar_t name[kStatsTextChars]; // base name of the publisher's own objects
};
static_assert(sizeof(StatsSlot) == 212, "a directory slot is 212 bytes");
static_assert(offsetof(StatsSlot, description) == 12, "description at 12");
static_assert(offsetof(StatsSlot, name) == 112, "name at 112");

// The directory block (4452 bytes).
struct StatsDirectory {
    StatsSlot slots[kStatsSlotCount];
    uint8_t signature[kStatsSignatureSize];
    uint8_t unused[192];
};
static_assert(sizeof(StatsDirectory) == 4452, "the directory block is 4452 bytes");
static_assert(offsetof(StatsDirectory, signature) == kStatsSignatureOffset, "signature at 4240");

enum StatType : uint32_t {
    kStatPlain = 0,        // current value
    kStatMaximum = 1,      // maximum since start
    kStatMinimum = 2,      // minimum since start (starts at 0xFFFFFFFF)
    kStatRate = 3,         // A per elapsed time
    kStatRatio = 4,        // A / B
    kStatDerived = 5,      // derived value of A
    kStatPeriodMaximum = 6, // maximum since the last reset (reset to 0)
    kStatPeriodMinimum = 7, // minimum since the last reset (reset to 0xFFFFFFFF)
};

enum StatScaleMode : uint32_t {
    kStatScaleNone = 0,
    kStatScaleMultiply = 1,
    kStatScaleDivide = 2,
};

// One statistic's descriptor (148 bytes). Operands: 0 = this statistic (for B: the constant 1);
// n > 0 = derived value of statistic n; n < 0 = current value of statistic -n.
struct StatDescriptor {
    wchar_t name[kStatsNameChars];
    uint32_t type;
    int32_t operandA;
    int32_t operandB;
    uint32_t scaleMode;
    uint32_t scale;
    uint8_t zero[8];
};
static_assert(sizeof(StatDescriptor) == 148, "a descriptor is 148 bytes");
static_assert(offsetof(StatDescriptor, type) == 120, "type at 120");
static_assert(offsetof(StatDescriptor, scale) == 136, "scale at 136");

class CVBaseStats {
public:
    // name and description: at most 49 characters. statCount 0 makes a reader (table unused).
    CVBaseStats(const wchar_t* name, uint32_t statCount, const wchar_t* description,
                const StatDescriptor* table);
    ~CVBaseStats();
    CVBaseStats(const CVBaseStats&) = delete;
    CVBaseStats& operator=(const CVBaseStats&) = delete;

    // The slot's description, or an empty text without a slot.
    virtual const wchar_t* GetDescription();
    // The slot's stat count, or 0 without a slot.
    virtual uint32_t GetStatCount();
    // Fills the derived value of statistic index (below the count) for an elapsed time.
    virtual void ComputeStat(int32_t index, uint32_t elapsed);
    // The descriptor (name first), or one named "INVALID STAT SPECIFIER" for an index not below
    // the count. The record stays valid for the object's life.
    virtual const StatDescriptor* GetStatName(uint32_t index);
    // Current value (types 0, 1, 2, 6, 7) or derived value (3, 4, 5); 0 for a bad index.
    virtual uint32_t GetStat(uint32_t index);
    // 0 for types 0, 1 and 2, else 1; index below the count.
    virtual uint32_t IsDerivedStat(uint32_t index);
    // Snapshot: current values from the data area, derived values from the reset values.
    virtual void Copy();
    // New period: period maxima to 0, period minima to 0xFFFFFFFF, then the data area becomes the
    // reset values.
    virtual void ResetStats();
    // The slot's end event.
    virtual HANDLE GetUpdateEvent();

protected:
    // The publisher's value array in its data mapping, or null when construction failed.
    uint32_t* PublishedValues() { return m_data; }

private:
    uint32_t OperandValue(int32_t operand, bool isB, int32_t index) const;
    // After a failed construction: a publisher keeps its slot (with a stat count of 0 when
    // clearPublisherCount); a reader gives its claimed reader word back and holds no slot.
    void AbandonSlot(bool clearPublisherCount);

    HANDLE m_directoryMapping;
    HANDLE m_startEvent;
    HANDLE m_endEvent;
    StatsDirectory* m_directory;
    StatsSlot* m_slot;
    HANDLE m_descMapping;
    StatDescriptor* m_desc;
    HANDLE m_dataMapping;
    uint32_t* m_data;
    uint32_t* m_resetValues;
    uint32_t* m_derived;
    uint32_t* m_current;
    bool m_publisher;
    // The count the views and arrays above were made for; 0 unless construction completed.
    uint32_t m_statCount;
    // Terminated copies of what callers read as text, refreshed from shared memory on each call.
    StatDescriptor* m_nameCopies;
    wchar_t m_descriptionCopy[kStatsTextChars];
};
