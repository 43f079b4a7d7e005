#pragma once
// The system's Event Tracing for Windows provider {CEC41307-E705-4B59-810A-56B17C8F77CE}: its
// registration, the enable callback, the enable-bit test, the event descriptors and one write
// function (template) per payload shape. No manifest is carried; consumers decode events by id
// and payload layout.
//
// Threads: the platform calls `TraceControlCallback` on its own threads; it writes the context and
// the enable-bit word without a lock (each is a plain word; a write racing a disable is harmless).
// Event writers on the streaming thread test one enable bit with `TraceEnableBitSet` before they
// build any payload, so a disabled event costs one bit test. Templates keep their data items on
// the caller's stack and make one platform call.
//
// Registration is process-wide and counted: every `TraceProviderRegister` that returns 0 must be
// balanced by one `TraceProviderUnregister`; the provider leaves the platform with the last one,
// so destroying one of two filters does not silence the other. A lock guards the count and the
// handle; it is never held while events are written.
//
// Failures: registration and write statuses are returned (Win32 error codes) and the system
// ignores them; tracing never changes the frame path's behaviour.

#include <windows.h>
#include <evntprov.h>

// The provider's identity.
extern const GUID TraceProviderGuid;

// The record the enable callback maintains, in the layout trace tools expect of a provider context.
struct TraceContext {
    ULONGLONG RegistrationHandle;   // not used by the system, 0
    ULONGLONG Logger;               // not used by the system, 0
    ULONGLONG MatchAnyKeyword;
    ULONGLONG MatchAllKeyword;
    ULONG Flags;                    // not used by the system, 0
    ULONG IsEnabled;                // 1 while a session has the provider enabled
    UCHAR Level;                    // session level, 0 meaning all levels
    UCHAR Reserve;
    USHORT EnableBitsCount;         // 23
    ULONG* EnableBitMask;           // one 32-bit word, bits 0 to 22
    const ULONGLONG* EnableKeyWords;// keyword of each enable bit
    const UCHAR* EnableLevel;       // level of each enable bit, all 0
};

constexpr unsigned kTraceEnableBitCount = 23;

// Process-wide provider state.
extern REGHANDLE g_TraceRegHandle;
extern TraceContext g_TraceContext;
extern ULONG g_TraceEnableBits[(kTraceEnableBitCount - 1) / 32 + 1];
extern const ULONGLONG g_TraceEnableKeywords[kTraceEnableBitCount];
extern const UCHAR g_TraceEnableLevels[kTraceEnableBitCount];

// The enable bits that the system's events use.
enum TraceEnableBit : unsigned {
    kTraceBitFrame = 0,              // frame production start/end (ids 1, 2)
    kTraceBitCompose = 1,            // compose begin, compose state (ids 3, 63)
    kTraceBitEncode = 2,             // compose end, encode, read-out, sample filled (4-8, 53, 64)
    kTraceBitStats = 3,              // per-frame statistics (id 9)
    kTraceBitPanelSelfRefresh = 19,  // pacing wait enters/leaves panel self-refresh (ids 49, 50)
};

// True while the given enable bit is set by a session.
inline bool TraceEnableBitSet(unsigned bit)
{
    return (g_TraceEnableBits[bit / 32] & (1UL << (bit % 32))) != 0;
}

// The ids of the events the system writes.
enum TraceEventId : USHORT {
    kTraceEvtFrameStart = 1,
    kTraceEvtFrameEnd = 2,
    kTraceEvtComposeBegin = 3,
    kTraceEvtComposeEnd = 4,
    kTraceEvtEncodeBegin = 5,
    kTraceEvtEncodeEnd = 6,
    kTraceEvtReadoutBegin = 7,
    kTraceEvtReadoutEnd = 8,
    kTraceEvtStats = 9,
    kTraceEvtPsrEnter = 49,
    kTraceEvtPsrLeave = 50,
    kTraceEvtSampleFilled = 53,
    kTraceEvtComposeState = 63,
    kTraceEvtEncodeFailed = 64,
};

// The descriptor table: version 0 of ids 1 to 64 (index id - 1), and the version-1 descriptors of
// ids 21, 28, 41, 42 and 44 (in that order).
constexpr unsigned kTraceDescriptorCount = 64;
constexpr unsigned kTraceDescriptorV1Count = 5;
extern const EVENT_DESCRIPTOR TraceEventDescriptors[kTraceDescriptorCount];
extern const EVENT_DESCRIPTOR TraceEventDescriptorsV1[kTraceDescriptorV1Count];

// The version-0 descriptor of an id from 1 to 64.
inline PCEVENT_DESCRIPTOR TraceDescriptor(unsigned id)
{
    return &TraceEventDescriptors[id - 1];
}

// The platform's event-tracing functions, which the provider reaches only through this one table.
// It starts out holding the system's own; whoever must see what the provider hands the platform
// (Wine keeps no trace sessions to read back) puts its own functions in and restores the table.
struct TracePlatform {
    decltype(&EventRegister) Register;
    decltype(&EventUnregister) Unregister;
    decltype(&EventWrite) Write;
};
extern TracePlatform g_TracePlatform;

// Registration. Register returns 0 without a platform call when the provider is registered
// already (and counts the call); Unregister returns 0 when nothing is registered.
ULONG TraceProviderRegister(LPCGUID providerId, PENABLECALLBACK callback, PVOID context, PREGHANDLE handle);
ULONG TraceProviderUnregister(PREGHANDLE handle);

// The enable callback (`context` is a TraceContext; nothing happens when it is null).
void NTAPI TraceControlCallback(LPCGUID sourceId, ULONG controlCode, UCHAR level, ULONGLONG matchAnyKeyword,
                                ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR filterData, PVOID context);

// Whether a session with the context's level and masks asks for an event of this level and keyword.
bool TraceLevelKeywordEnabled(const TraceContext* context, UCHAR level, ULONGLONG keyword);

// Describes one data item: pointer, size, reserved 0.
void TraceEventDataDescCreate(PEVENT_DATA_DESCRIPTOR item, const void* data, ULONG size);

// The payload of one event: its data items, which point at the caller's values, back to back.
struct TracePayload {
    static constexpr ULONG kMaxItems = 11;
    EVENT_DATA_DESCRIPTOR items[kMaxItems];
    ULONG count = 0;

    void Add(const void* data, ULONG size)
    {
        TraceEventDataDescCreate(&items[count++], data, size);
    }
    // Total payload bytes.
    ULONG Bytes() const
    {
        ULONG total = 0;
        for (ULONG i = 0; i < count; ++i) {
            total += items[i].Size;
        }
        return total;
    }
};

// Payload builders behind the templates. The items point at the referenced values, which must stay
// alive until the payload is written.
void TraceBuildPayload_U32(TracePayload& p, const ULONG& a);
void TraceBuildPayload_2U32(TracePayload& p, const ULONG& a, const ULONG& b);
void TraceBuildPayload_3U32(TracePayload& p, const ULONG& a, const ULONG& b, const ULONG& c);
void TraceBuildPayload_6U32(TracePayload& p, const ULONG& a, const ULONG& b, const ULONG& c, const ULONG& d,
                            const ULONG& e, const ULONG& f);
void TraceBuildPayload_U32_F64(TracePayload& p, const ULONG& a, const double& b);
void TraceBuildPayload_U32_F64_U32(TracePayload& p, const ULONG& a, const double& b, const ULONG& c);
void TraceBuildPayload_3U32_U64(TracePayload& p, const ULONG& a, const ULONG& b, const ULONG& c, const double& d);
void TraceBuildPayload_2U32_2U64(TracePayload& p, const ULONG& a, const ULONG& b, const ULONGLONG& c,
                                 const double& d);
void TraceBuildPayload_Stats(TracePayload& p, const ULONG& a, const ULONG& b, const ULONG& c, const ULONG& d,
                             const ULONG& e, const ULONG& f, const double& g, const double& h, const double& i,
                             const ULONG& j, const ULONG& k);

// Payload templates: one event with the fields as separate data items; each returns EventWrite's
// status. Payload bytes: NoData 0, U32 4, 2U32 8, 3U32 12, 6U32 24, U32_F64 12, U32_F64_U32 16,
// 3U32_U64 20 (the 8-byte field is a double), 2U32_2U64 24 (a 64-bit integer, then a double),
// Stats 56.
ULONG TraceEventWrite_NoData(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor);
ULONG TraceEventWrite_U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a);
ULONG TraceEventWrite_2U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b);
ULONG TraceEventWrite_3U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONG c);
ULONG TraceEventWrite_6U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONG c, ULONG d,
                           ULONG e, ULONG f);
ULONG TraceEventWrite_U32_F64(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, double b);
ULONG TraceEventWrite_U32_F64_U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, double b, ULONG c);
ULONG TraceEventWrite_3U32_U64(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONG c, double d);
ULONG TraceEventWrite_2U32_2U64(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONGLONG c,
                                double d);
ULONG TraceEventWrite_Stats(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONG c, ULONG d,
                            ULONG e, ULONG f, double g, double h, double i, ULONG j, ULONG k);

// Text marks in the kernel's trace (no code of the system calls them).
// Sends a buffer through NTDLL's "EtwSetMark"; a non-zero status when it cannot be found.
ULONG CallEtwSetMark(void* buffer, ULONG size);
// Sends a 32-bit flag word 0 followed by the text and its terminator; true on status 0.
bool EtwSetMarkText(const char* text);
bool EtwSetMarkPrintf(const char* format, ...);
