#pragma once
// A shared-memory channel between two processes: a named, page-file backed mapping that starts
// with a 20-byte `EventChannelHeader` followed by a data area whose layout the two parties agree
// on, and an auto-reset event named <channel name>!NewEventData that tells the peer that
// something new is there.
//
// One party calls `Create` (it is the creator), the other `Open`. Each writes only its own alive
// word in the header: 1 while attached, 0 after an orderly `Close`; `IsPeerAlive` reads the
// peer's. A peer that died without closing still reads as alive.
//
// Threads and locks: there is no lock. An object is used by one thread at a time; the data area
// is not synchronised by the channel. One `Signal` releases one `Wait`er or is consumed by one
// successful `Poll`.
//
// Failure: every operation answers a small unsigned status (below); nothing is logged. A failed
// `Create` or `Open` leaves the object closed and releases what it made. `GetPointers` and the
// header getters need an open channel (`CheckOpen` tests that first).

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The header at the start of the mapping; little-endian, shared between processes.
struct EventChannelHeader {
    uint32_t version;      // 1
    uint32_t headerSize;   // 20
    uint32_t dataSize;     // bytes of data area after the header
    uint32_t creatorAlive; // 1 from creation until the creator closes, then 0
    uint32_t openerAlive;  // 1 from opening until the opener closes, then 0
};
static_assert(sizeof(EventChannelHeader) == 20, "the channel header is 20 bytes");
static_assert(offsetof(EventChannelHeader, dataSize) == 8, "data size at 8");
static_assert(offsetof(EventChannelHeader, creatorAlive) == 12, "creator alive at 12");
static_assert(offsetof(EventChannelHeader, openerAlive) == 16, "opener alive at 16");

constexpr uint32_t kEventChannelVersion = 1;
constexpr uint32_t kEventChannelHeaderSize = 20;
// The companion event's name is the channel name, "!", then this suffix.
constexpr wchar_t kEventChannelEventSuffix[] = L"NewEventData";

enum EventChannelStatus : uint32_t {
    kChannelOk = 0,
    kChannelCannotCreateMapping = 1,
    kChannelCannotMapView = 2,
    kChannelCannotOpenMapping = 3,
    kChannelWaitFailed = 4,
    kChannelNotOpen = 6,
    kChannelSignalFailed = 7,
};

class EventChannel {
public:
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // Creates (or attaches to an existing) mapping of name, sized dataSize + 20, writes the header
    // and creates the companion event. A failure to create the event is not reported: later
    // signals then fail with 7. Fails with 1 when the mapping cannot be created (also when
    // dataSize + 20 does not fit 32 bits) and 2 when it cannot be mapped or an existing mapping
    // of that name is too small for the header and data area. An open object is closed first.
    uint32_t Create(const wchar_t* name, uint32_t dataSize);
    // Opens the creator's mapping and event; the data size comes from the header (the argument
    // is ignored), read once. Fails with 3 when no mapping of that name exists and 2 when it
    // cannot be mapped, its header is not written yet (no version 1) or claims more data than
    // the mapping holds. An open object is closed first.
    uint32_t Open(const wchar_t* name, uint32_t dataSize);

    uint32_t Signal();  // 0, or 7 when the event cannot be set
    uint32_t Poll();    // 1 when the event was signalled (and is now cleared), else 0
    uint32_t Wait();    // blocks until signalled: 0, or 4 for any other outcome
    uint32_t GetPointers(EventChannelHeader** header, void** data); // 0
    uint32_t Close();   // 0; clears this side's alive word and signals the peer
    uint32_t IsPeerAlive(); // the peer's alive word, or 0 when this side is not open

    uint32_t GetVersion();    // header words, read from the mapping
    uint32_t GetHeaderSize();
    // The data size this side checked against its mapping when it created or opened the
    // channel (0 when not open), not the header word, which the peer can rewrite.
    uint32_t GetDataSize();
    uint32_t CheckOpen();     // 0 when open, 6 when not

    // Creates or opens the event named name + "!" + suffix with the named-object security.
    // *alreadyExisted tells whether it existed before. Null on failure.
    static HANDLE CreateNamedEvent(const wchar_t* name, const wchar_t* suffix, BOOL manualReset,
                                   BOOL* alreadyExisted);

private:
    void Clear();

    uint32_t m_open;
    uint32_t m_creator;
    HANDLE m_event;
    HANDLE m_mapping;
    EventChannelHeader* m_header;
    uint8_t* m_data;
    uint32_t m_dataSize;
};
