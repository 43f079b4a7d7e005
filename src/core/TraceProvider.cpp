#include "core/TraceProvider.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// {CEC41307-E705-4B59-810A-56B17C8F77CE}
const GUID TraceProviderGuid = {0xcec41307, 0xe705, 0x4b59, {0x81, 0x0a, 0x56, 0xb1, 0x7c, 0x8f, 0x77, 0xce}};

namespace {

// Every keyword carries bit 63, so a session asking for bit 63 turns every enable bit on.
constexpr ULONGLONG kKeywordBase = 0x8000000000000000ULL;
constexpr ULONGLONG kKeywords[kTraceEnableBitCount] = {
    kKeywordBase + 0x0A,     kKeywordBase + 0x16000E, kKeywordBase + 0x0E,     kKeywordBase + 0x10000F,
    kKeywordBase + 0xA0,     kKeywordBase + 0xE0,     kKeywordBase + 0x260,    kKeywordBase + 0x806,
    kKeywordBase + 0x100806, kKeywordBase + 0x2806,   kKeywordBase + 0x860,    kKeywordBase + 0x2860,
    kKeywordBase + 0x204800, kKeywordBase + 0x4800,   kKeywordBase + 0x3800,   kKeywordBase + 0x10000,
    kKeywordBase + 0x70000,  kKeywordBase + 0x50000,  kKeywordBase + 0x20000,  kKeywordBase + 0x40000,
    kKeywordBase + 0x80000,  kKeywordBase + 0x400000, kKeywordBase + 0x2800,
};

// Channel 0 and level 0 throughout; the keyword is that of the event's enable bit.
constexpr EVENT_DESCRIPTOR Descriptor(USHORT id, UCHAR version, UCHAR opcode, USHORT task, unsigned enableBit)
{
    return EVENT_DESCRIPTOR{id, version, 0, 0, opcode, task, kKeywords[enableBit]};
}

}  // namespace

const ULONGLONG g_TraceEnableKeywords[kTraceEnableBitCount] = {
    kKeywords[0],  kKeywords[1],  kKeywords[2],  kKeywords[3],  kKeywords[4],  kKeywords[5],
    kKeywords[6],  kKeywords[7],  kKeywords[8],  kKeywords[9],  kKeywords[10], kKeywords[11],
    kKeywords[12], kKeywords[13], kKeywords[14], kKeywords[15], kKeywords[16], kKeywords[17],
    kKeywords[18], kKeywords[19], kKeywords[20], kKeywords[21], kKeywords[22],
};

const UCHAR g_TraceEnableLevels[kTraceEnableBitCount] = {};

ULONG g_TraceEnableBits[(kTraceEnableBitCount - 1) / 32 + 1] = {};

REGHANDLE g_TraceRegHandle = 0;

TracePlatform g_TracePlatform = {&EventRegister, &EventUnregister, &EventWrite};

TraceContext g_TraceContext = {
    0, 0, 0, 0, 0, 0, 0, 0, kTraceEnableBitCount, g_TraceEnableBits, g_TraceEnableKeywords, g_TraceEnableLevels,
};

// Descriptor(id, version, opcode, task, enable bit of the keyword).
const EVENT_DESCRIPTOR TraceEventDescriptors[kTraceDescriptorCount] = {
    Descriptor(1, 0, 1, 1, 0),
    Descriptor(2, 0, 2, 1, 0),
    Descriptor(3, 0, 1, 2, 1),
    Descriptor(4, 0, 2, 2, 2),
    Descriptor(5, 0, 1, 3, 2),
    Descriptor(6, 0, 2, 3, 2),
    Descriptor(7, 0, 1, 4, 2),
    Descriptor(8, 0, 2, 4, 2),
    Descriptor(9, 0, 0, 5, 3),
    Descriptor(10, 0, 1, 6, 4),
    Descriptor(11, 0, 2, 6, 4),
    Descriptor(12, 0, 1, 7, 4),
    Descriptor(13, 0, 2, 7, 4),
    Descriptor(14, 0, 0, 8, 5),
    Descriptor(15, 0, 1, 9, 6),
    Descriptor(16, 0, 2, 9, 6),
    Descriptor(17, 0, 1, 10, 6),
    Descriptor(18, 0, 2, 10, 6),
    Descriptor(19, 0, 1, 11, 7),
    Descriptor(20, 0, 2, 11, 7),
    Descriptor(21, 0, 1, 12, 8),
    Descriptor(22, 0, 2, 12, 8),
    Descriptor(23, 0, 1, 13, 7),
    Descriptor(24, 0, 2, 13, 7),
    Descriptor(25, 0, 0, 14, 9),
    Descriptor(26, 0, 1, 15, 10),
    Descriptor(27, 0, 2, 15, 10),
    Descriptor(28, 0, 1, 16, 10),
    Descriptor(29, 0, 2, 16, 10),
    Descriptor(30, 0, 1, 17, 10),
    Descriptor(31, 0, 2, 17, 10),
    Descriptor(32, 0, 0, 18, 11),
    Descriptor(33, 0, 1, 19, 12),
    Descriptor(34, 0, 2, 19, 12),
    Descriptor(35, 0, 13, 20, 13),
    Descriptor(36, 0, 14, 20, 13),
    Descriptor(37, 0, 11, 20, 13),
    Descriptor(38, 0, 12, 20, 13),
    Descriptor(39, 0, 0, 21, 14),
    Descriptor(40, 0, 0, 22, 14),
    Descriptor(41, 0, 0, 23, 14),
    Descriptor(42, 0, 15, 24, 15),
    Descriptor(43, 0, 16, 24, 16),
    Descriptor(44, 0, 17, 24, 17),
    Descriptor(45, 0, 18, 24, 17),
    Descriptor(46, 0, 19, 25, 18),
    Descriptor(47, 0, 20, 25, 18),
    Descriptor(48, 0, 21, 25, 18),
    Descriptor(49, 0, 22, 26, 19),
    Descriptor(50, 0, 23, 26, 19),
    Descriptor(51, 0, 0, 27, 0),
    Descriptor(52, 0, 0, 28, 4),
    Descriptor(53, 0, 0, 29, 2),
    Descriptor(54, 0, 0, 30, 13),
    Descriptor(55, 0, 0, 31, 13),
    Descriptor(56, 0, 24, 32, 20),
    Descriptor(57, 0, 25, 32, 20),
    Descriptor(58, 0, 26, 33, 21),
    Descriptor(59, 0, 27, 33, 21),
    Descriptor(60, 0, 28, 33, 21),
    Descriptor(61, 0, 29, 33, 21),
    Descriptor(62, 0, 0, 34, 22),
    Descriptor(63, 0, 30, 2, 1),
    Descriptor(64, 0, 30, 3, 2),};

const EVENT_DESCRIPTOR TraceEventDescriptorsV1[kTraceDescriptorV1Count] = {
    Descriptor(21, 1, 1, 12, 7),
    Descriptor(28, 1, 1, 16, 10),
    Descriptor(41, 1, 0, 23, 14),
    Descriptor(42, 1, 15, 24, 17),
    Descriptor(44, 1, 17, 24, 17),};

namespace {

// Registrations are counted per handle, so that each filter's own unregistration removes only its
// own share. A handful of handles is plenty: the system has one provider.
struct Registration {
    PREGHANDLE handle;
    ULONG count;
};
SRWLOCK g_registrationLock = SRWLOCK_INIT;
Registration g_registrations[8] = {};

Registration* FindRegistration(PREGHANDLE handle)
{
    for (Registration& r : g_registrations) {
        if (r.handle == handle) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

ULONG TraceProviderRegister(LPCGUID providerId, PENABLECALLBACK callback, PVOID context, PREGHANDLE handle)
{
    if (handle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    AcquireSRWLockExclusive(&g_registrationLock);
    ULONG status = ERROR_SUCCESS;
    Registration* registration = FindRegistration(handle);
    if (*handle != 0) {
        if (registration != nullptr) {
            ++registration->count;
        }
    } else {
        Registration* slot = registration != nullptr ? registration : FindRegistration(nullptr);
        if (slot == nullptr) {
            status = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            REGHANDLE registered = 0;
            status = g_TracePlatform.Register(providerId, callback, context, &registered);
            if (status == ERROR_SUCCESS) {
                *handle = registered;
                slot->handle = handle;
                slot->count = 1;
            }
        }
    }
    ReleaseSRWLockExclusive(&g_registrationLock);
    return status;
}

ULONG TraceProviderUnregister(PREGHANDLE handle)
{
    if (handle == nullptr) {
        return ERROR_SUCCESS;
    }
    AcquireSRWLockExclusive(&g_registrationLock);
    ULONG status = ERROR_SUCCESS;
    if (*handle != 0) {
        Registration* registration = FindRegistration(handle);
        if (registration != nullptr && registration->count > 1) {
            --registration->count;
        } else {
            status = g_TracePlatform.Unregister(*handle);
            *handle = 0;
            if (registration != nullptr) {
                registration->handle = nullptr;
                registration->count = 0;
            }
        }
    }
    ReleaseSRWLockExclusive(&g_registrationLock);
    return status;
}

namespace {
// The platform's control codes for enabling and disabling a provider.
constexpr ULONG kControlDisable = 0;
constexpr ULONG kControlEnable = 1;
}  // namespace

void NTAPI TraceControlCallback(LPCGUID sourceId, ULONG controlCode, UCHAR level, ULONGLONG matchAnyKeyword,
                                ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR filterData, PVOID context)
{
    TraceContext* trace = static_cast<TraceContext*>(context);
    if (trace == nullptr) {
        return;
    }
    switch (controlCode) {
    case kControlEnable:
        trace->Level = level;
        trace->MatchAnyKeyword = matchAnyKeyword;
        trace->MatchAllKeyword = matchAllKeyword;
        trace->IsEnabled = 1;
        for (USHORT bit = 0; bit < trace->EnableBitsCount; ++bit) {
            const ULONG mask = 1UL << (bit % 32);
            if (TraceLevelKeywordEnabled(trace, trace->EnableLevel[bit], trace->EnableKeyWords[bit])) {
                trace->EnableBitMask[bit / 32] |= mask;
            } else {
                trace->EnableBitMask[bit / 32] &= ~mask;
            }
        }
        break;
    case kControlDisable:
        trace->IsEnabled = 0;
        trace->Level = 0;
        trace->MatchAnyKeyword = 0;
        trace->MatchAllKeyword = 0;
        if (trace->EnableBitsCount > 0) {
            std::memset(trace->EnableBitMask, 0, (((trace->EnableBitsCount - 1) / 32) + 1) * sizeof(ULONG));
        }
        break;
    default:
        break;
    }
}

bool TraceLevelKeywordEnabled(const TraceContext* context, UCHAR level, ULONGLONG keyword)
{
    if (context->Level != 0 && context->Level < level) {
        return false;
    }
    if (keyword == 0) {
        return true;
    }
    return (keyword & context->MatchAnyKeyword) != 0 && (keyword & context->MatchAllKeyword) == context->MatchAllKeyword;
}

void TraceEventDataDescCreate(PEVENT_DATA_DESCRIPTOR item, const void* data, ULONG size)
{
    item->Ptr = reinterpret_cast<ULONGLONG>(data);
    item->Size = size;
    item->Reserved = 0;
}

void TraceBuildPayload_U32(TracePayload& p, const ULONG& a)
{
    p.Add(&a, sizeof(ULONG));
}

void TraceBuildPayload_2U32(TracePayload& p, const ULONG& a, const ULONG& b)
{
    p.Add(&a, sizeof(ULONG));
    p.Add(&b, sizeof(ULONG));
}

void TraceBuildPayload_3U32(TracePayload& p, const ULONG& a, const ULONG& b, const ULONG& c)
{
    TraceBuildPayload_2U32(p, a, b);
    p.Add(&c, sizeof(ULONG));
}

void TraceBuildPayload_6U32(TracePayload& p, const ULONG& a, const ULONG& b, const ULONG& c, const ULONG& d,
                            const ULONG& e, const ULONG& f)
{
    TraceBuildPayload_3U32(p, a, b, c);
    TraceBuildPayload_3U32(p, d, e, f);
}

void TraceBuildPayload_U32_F64(TracePayload& p, const ULONG& a, const double& b)
{
    p.Add(&a, sizeof(ULONG));
    p.Add(&b, sizeof(double));
}

void TraceBuildPayload_U32_F64_U32(TracePayload& p, const ULONG& a, const double& b, const ULONG& c)
{
    TraceBuildPayload_U32_F64(p, a, b);
    p.Add(&c, sizeof(ULONG));
}

void TraceBuildPayload_3U32_U64(TracePayload& p, const ULONG& a, const ULONG& b, const ULONG& c, const double& d)
{
    TraceBuildPayload_3U32(p, a, b, c);
    p.Add(&d, sizeof(double));
}

void TraceBuildPayload_2U32_2U64(TracePayload& p, const ULONG& a, const ULONG& b, const ULONGLONG& c,
                                 const double& d)
{
    TraceBuildPayload_2U32(p, a, b);
    p.Add(&c, sizeof(ULONGLONG));
    p.Add(&d, sizeof(double));
}

void TraceBuildPayload_Stats(TracePayload& p, const ULONG& a, const ULONG& b, const ULONG& c, const ULONG& d,
                             const ULONG& e, const ULONG& f, const double& g, const double& h, const double& i,
                             const ULONG& j, const ULONG& k)
{
    TraceBuildPayload_6U32(p, a, b, c, d, e, f);
    p.Add(&g, sizeof(double));
    p.Add(&h, sizeof(double));
    p.Add(&i, sizeof(double));
    p.Add(&j, sizeof(ULONG));
    p.Add(&k, sizeof(ULONG));
}

namespace {

ULONG WritePayload(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, TracePayload& p)
{
    return g_TracePlatform.Write(handle, descriptor, p.count, p.count > 0 ? p.items : nullptr);
}

}  // namespace

ULONG TraceEventWrite_NoData(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor)
{
    return g_TracePlatform.Write(handle, descriptor, 0, nullptr);
}

ULONG TraceEventWrite_U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a)
{
    TracePayload p;
    TraceBuildPayload_U32(p, a);
    return WritePayload(handle, descriptor, p);
}

ULONG TraceEventWrite_2U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b)
{
    TracePayload p;
    TraceBuildPayload_2U32(p, a, b);
    return WritePayload(handle, descriptor, p);
}

ULONG TraceEventWrite_3U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONG c)
{
    TracePayload p;
    TraceBuildPayload_3U32(p, a, b, c);
    return WritePayload(handle, descriptor, p);
}

ULONG TraceEventWrite_6U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONG c, ULONG d,
                           ULONG e, ULONG f)
{
    TracePayload p;
    TraceBuildPayload_6U32(p, a, b, c, d, e, f);
    return WritePayload(handle, descriptor, p);
}

ULONG TraceEventWrite_U32_F64(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, double b)
{
    TracePayload p;
    TraceBuildPayload_U32_F64(p, a, b);
    return WritePayload(handle, descriptor, p);
}

ULONG TraceEventWrite_U32_F64_U32(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, double b, ULONG c)
{
    TracePayload p;
    TraceBuildPayload_U32_F64_U32(p, a, b, c);
    return WritePayload(handle, descriptor, p);
}

ULONG TraceEventWrite_3U32_U64(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONG c, double d)
{
    TracePayload p;
    TraceBuildPayload_3U32_U64(p, a, b, c, d);
    return WritePayload(handle, descriptor, p);
}

ULONG TraceEventWrite_2U32_2U64(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONGLONG c,
                                double d)
{
    TracePayload p;
    TraceBuildPayload_2U32_2U64(p, a, b, c, d);
    return WritePayload(handle, descriptor, p);
}

ULONG TraceEventWrite_Stats(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG a, ULONG b, ULONG c, ULONG d,
                            ULONG e, ULONG f, double g, double h, double i, ULONG j, ULONG k)
{
    TracePayload p;
    TraceBuildPayload_Stats(p, a, b, c, d, e, f, g, h, i, j, k);
    return WritePayload(handle, descriptor, p);
}

namespace {

using EtwSetMarkFunction = ULONG(WINAPI*)(ULONGLONG session, void* buffer, ULONG size);

// Looked up once; a lost race only repeats the same lookup.
EtwSetMarkFunction g_etwSetMark = nullptr;
bool g_etwSetMarkLooked = false;

}  // namespace

ULONG CallEtwSetMark(void* buffer, ULONG size)
{
    if (!g_etwSetMarkLooked) {
        HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
        if (ntdll != nullptr) {
            g_etwSetMark = reinterpret_cast<EtwSetMarkFunction>(
                reinterpret_cast<void*>(GetProcAddress(ntdll, "EtwSetMark")));
        }
        g_etwSetMarkLooked = true;
    }
    if (g_etwSetMark == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    return g_etwSetMark(0, buffer, size);
}

bool EtwSetMarkText(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    const size_t length = std::strlen(text);
    // A 32-bit flag word (0), the text and its terminator.
    const size_t size = length + 5;
    BYTE* buffer = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (buffer == nullptr) {
        return false;
    }
    std::memcpy(buffer + 4, text, length + 1);
    const ULONG status = CallEtwSetMark(buffer, static_cast<ULONG>(size));
    HeapFree(GetProcessHeap(), 0, buffer);
    return status == 0;
}

bool EtwSetMarkPrintf(const char* format, ...)
{
    if (format == nullptr) {
        return false;
    }
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    bool result = false;
    if (needed >= 0) {
        char* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(needed) + 1));
        if (buffer != nullptr) {
            std::vsnprintf(buffer, static_cast<size_t>(needed) + 1, format, args);
            result = EtwSetMarkText(buffer);
            HeapFree(GetProcessHeap(), 0, buffer);
        }
    }
    va_end(args);
    return result;
}
