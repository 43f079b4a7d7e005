#include "core/TraceProvider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

std::set<unsigned> EnabledBits()
{
    std::set<unsigned> bits;
    for (unsigned bit = 0; bit < kTraceEnableBitCount; ++bit) {
        if (TraceEnableBitSet(bit)) {
            bits.insert(bit);
        }
    }
    return bits;
}

std::set<unsigned> AllBits()
{
    std::set<unsigned> bits;
    for (unsigned bit = 0; bit < kTraceEnableBitCount; ++bit) {
        bits.insert(bit);
    }
    return bits;
}

void Disable()
{
    TraceControlCallback(&TraceProviderGuid, 0, 0, 0, 0, nullptr, &g_TraceContext);
}

}  // namespace

TEST(TraceProvider, EnableCallbackSetsBitsByKeyword)
{
    struct Case {
        const char* what;
        ULONGLONG any;
        ULONGLONG all;
        std::set<unsigned> expected;
    } cases[] = {
        {"any with bit 63", 0x8000000000000000ULL, 0, AllBits()},
        {"any 0x2, all 0", 0x2, 0, {0, 1, 2, 3, 7, 8, 9}},
        {"any 0x40000", 0x40000, 0, {1, 16, 17, 19}},
        {"all mask narrows", 0x8000000000000000ULL, 0x8000000000000800ULL, {7, 8, 9, 10, 11, 12, 13, 14, 22}},
        {"nothing asked", 0, 0, {}},
    };
    for (const Case& c : cases) {
        Disable();
        TraceControlCallback(&TraceProviderGuid, 1, 0, c.any, c.all, nullptr, &g_TraceContext);
        EXPECT_EQ(EnabledBits(), c.expected) << c.what;
        EXPECT_EQ(g_TraceContext.IsEnabled, 1u) << c.what;
        EXPECT_EQ(g_TraceContext.MatchAnyKeyword, c.any) << c.what;
        EXPECT_EQ(g_TraceContext.MatchAllKeyword, c.all) << c.what;
    }

    // Bits of events the system writes under any 0x40000: ids 3 and 63 (bit 1), 49 and 50 (bit 19).
    Disable();
    TraceControlCallback(&TraceProviderGuid, 1, 0, 0x40000, 0, nullptr, &g_TraceContext);
    std::vector<USHORT> written;
    const USHORT systemEvents[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 49, 50, 53, 63, 64};
    for (USHORT id : systemEvents) {
        const ULONGLONG keyword = TraceDescriptor(id)->Keyword;
        for (unsigned bit = 0; bit < kTraceEnableBitCount; ++bit) {
            if (g_TraceEnableKeywords[bit] == keyword && TraceEnableBitSet(bit)) {
                written.push_back(id);
                break;
            }
        }
    }
    EXPECT_EQ(written, (std::vector<USHORT>{3, 49, 50, 63}));
}

TEST(TraceProvider, DisableClearsEverythingAndOtherCodesDoNothing)
{
    TraceControlCallback(&TraceProviderGuid, 1, 5, ~0ULL, 0, nullptr, &g_TraceContext);
    TraceControlCallback(&TraceProviderGuid, 2, 0, 0, 0, nullptr, &g_TraceContext);  // capture state
    EXPECT_EQ(EnabledBits(), AllBits());
    Disable();
    EXPECT_TRUE(EnabledBits().empty());
    EXPECT_EQ(g_TraceContext.IsEnabled, 0u);
    EXPECT_EQ(g_TraceContext.Level, 0);
    EXPECT_EQ(g_TraceContext.MatchAnyKeyword, 0u);
    EXPECT_EQ(g_TraceContext.MatchAllKeyword, 0u);
    TraceControlCallback(&TraceProviderGuid, 1, 0, ~0ULL, 0, nullptr, nullptr);  // no context: nothing
    EXPECT_TRUE(EnabledBits().empty());
}

TEST(TraceProvider, LevelAndKeywordTest)
{
    TraceContext context = g_TraceContext;
    context.Level = 3;
    context.MatchAnyKeyword = 0x6;
    context.MatchAllKeyword = 0x4;
    EXPECT_FALSE(TraceLevelKeywordEnabled(&context, 4, 0));
    EXPECT_TRUE(TraceLevelKeywordEnabled(&context, 3, 0));
    EXPECT_TRUE(TraceLevelKeywordEnabled(&context, 0, 0x4));
    EXPECT_FALSE(TraceLevelKeywordEnabled(&context, 0, 0x2));  // lacks the all-mask
    EXPECT_FALSE(TraceLevelKeywordEnabled(&context, 0, 0x8));
    context.Level = 0;
    EXPECT_TRUE(TraceLevelKeywordEnabled(&context, 200, 0xC));
}

TEST(TraceProvider, DescriptorTable)
{
    std::set<ULONGLONG> keywords(g_TraceEnableKeywords, g_TraceEnableKeywords + kTraceEnableBitCount);
    for (unsigned id = 1; id <= kTraceDescriptorCount; ++id) {
        const EVENT_DESCRIPTOR& d = *TraceDescriptor(id);
        EXPECT_EQ(d.Id, id);
        EXPECT_EQ(d.Version, 0);
        EXPECT_EQ(d.Channel, 0);
        EXPECT_EQ(d.Level, 0);
        EXPECT_GE(d.Task, 1);
        EXPECT_LE(d.Task, 34);
        EXPECT_TRUE(keywords.count(d.Keyword)) << id;
    }
    // The events the system writes: id, task, opcode, enable bit.
    const struct {
        USHORT id, task;
        UCHAR opcode;
        unsigned bit;
    } written[] = {
        {1, 1, 1, 0},   {2, 1, 2, 0},   {3, 2, 1, 1},    {4, 2, 2, 2},    {5, 3, 1, 2},
        {6, 3, 2, 2},   {7, 4, 1, 2},   {8, 4, 2, 2},    {9, 5, 0, 3},    {49, 26, 22, 19},
        {50, 26, 23, 19}, {53, 29, 0, 2}, {63, 2, 30, 1}, {64, 3, 30, 2},
    };
    for (const auto& w : written) {
        const EVENT_DESCRIPTOR& d = *TraceDescriptor(w.id);
        EXPECT_EQ(d.Task, w.task) << w.id;
        EXPECT_EQ(d.Opcode, w.opcode) << w.id;
        EXPECT_EQ(d.Keyword, g_TraceEnableKeywords[w.bit]) << w.id;
    }
    const struct {
        USHORT id, task;
        UCHAR opcode;
        unsigned bit;
    } v1[] = {{21, 12, 1, 7}, {28, 16, 1, 10}, {41, 23, 0, 14}, {42, 24, 15, 17}, {44, 24, 17, 17}};
    for (unsigned i = 0; i < kTraceDescriptorV1Count; ++i) {
        const EVENT_DESCRIPTOR& d = TraceEventDescriptorsV1[i];
        EXPECT_EQ(d.Id, v1[i].id);
        EXPECT_EQ(d.Version, 1);
        EXPECT_EQ(d.Task, v1[i].task);
        EXPECT_EQ(d.Opcode, v1[i].opcode);
        EXPECT_EQ(d.Keyword, g_TraceEnableKeywords[v1[i].bit]);
    }
    EXPECT_EQ(TraceDescriptor(21)->Keyword, g_TraceEnableKeywords[8]);
}

TEST(TraceProvider, PayloadSizesAndLayout)
{
    const ULONG a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, j = 7, k = 8;
    const double x = 1.25, y = 2.5, z = 3.75;
    const ULONGLONG big = 0x1122334455667788ULL;
    struct Case {
        const char* name;
        TracePayload payload;
        std::vector<ULONG> sizes;
    };
    std::vector<Case> cases(9);
    cases[0].name = "U32";
    TraceBuildPayload_U32(cases[0].payload, a);
    cases[0].sizes = {4};
    cases[1].name = "2U32";
    TraceBuildPayload_2U32(cases[1].payload, a, b);
    cases[1].sizes = {4, 4};
    cases[2].name = "3U32";
    TraceBuildPayload_3U32(cases[2].payload, a, b, c);
    cases[2].sizes = {4, 4, 4};
    cases[3].name = "6U32";
    TraceBuildPayload_6U32(cases[3].payload, a, b, c, d, e, f);
    cases[3].sizes = {4, 4, 4, 4, 4, 4};
    cases[4].name = "U32_F64";
    TraceBuildPayload_U32_F64(cases[4].payload, a, x);
    cases[4].sizes = {4, 8};
    cases[5].name = "U32_F64_U32";
    TraceBuildPayload_U32_F64_U32(cases[5].payload, a, x, b);
    cases[5].sizes = {4, 8, 4};
    cases[6].name = "3U32_U64";
    TraceBuildPayload_3U32_U64(cases[6].payload, a, b, c, x);
    cases[6].sizes = {4, 4, 4, 8};
    cases[7].name = "2U32_2U64";
    TraceBuildPayload_2U32_2U64(cases[7].payload, a, b, big, x);
    cases[7].sizes = {4, 4, 8, 8};
    cases[8].name = "Stats";
    TraceBuildPayload_Stats(cases[8].payload, a, b, c, d, e, f, x, y, z, j, k);
    cases[8].sizes = {4, 4, 4, 4, 4, 4, 8, 8, 8, 4, 4};
    const ULONG expectedBytes[] = {4, 8, 12, 24, 12, 16, 20, 24, 56};
    for (size_t i = 0; i < cases.size(); ++i) {
        const TracePayload& p = cases[i].payload;
        EXPECT_EQ(p.Bytes(), expectedBytes[i]) << cases[i].name;
        ASSERT_EQ(p.count, cases[i].sizes.size()) << cases[i].name;
        for (ULONG item = 0; item < p.count; ++item) {
            EXPECT_EQ(p.items[item].Size, cases[i].sizes[item]) << cases[i].name << " item " << item;
            EXPECT_EQ(p.items[item].Reserved, 0u);
        }
    }

    // The sample-filled layout: frame, length, a 64-bit integer, then a double.
    const TracePayload& filled = cases[7].payload;
    ULONGLONG gotBig = 0;
    double gotDouble = 0;
    std::memcpy(&gotBig, reinterpret_cast<const void*>(filled.items[2].Ptr), 8);
    std::memcpy(&gotDouble, reinterpret_cast<const void*>(filled.items[3].Ptr), 8);
    EXPECT_EQ(gotBig, big);
    EXPECT_EQ(gotDouble, x);
    // The statistics layout ends with the two 32-bit fields after the three doubles.
    const TracePayload& stats = cases[8].payload;
    EXPECT_EQ(*reinterpret_cast<const ULONG*>(stats.items[10].Ptr), k);
    EXPECT_EQ(*reinterpret_cast<const double*>(stats.items[8].Ptr), z);
}

TEST(TraceProvider, RegistrationIsCountedAcrossFilters)
{
    REGHANDLE handle = 0;
    // Two filters, each registering twice (creation function and constructor).
    ASSERT_EQ(TraceProviderRegister(&TraceProviderGuid, TraceControlCallback, &g_TraceContext, &handle), 0u);
    const REGHANDLE first = handle;
    ASSERT_NE(first, 0u);
    EXPECT_EQ(TraceProviderRegister(&TraceProviderGuid, TraceControlCallback, &g_TraceContext, &handle), 0u);
    EXPECT_EQ(TraceProviderRegister(&TraceProviderGuid, TraceControlCallback, &g_TraceContext, &handle), 0u);
    EXPECT_EQ(TraceProviderRegister(&TraceProviderGuid, TraceControlCallback, &g_TraceContext, &handle), 0u);
    EXPECT_EQ(handle, first);

    // The first filter goes: its two unregistrations leave the provider to the second.
    EXPECT_EQ(TraceProviderUnregister(&handle), 0u);
    EXPECT_EQ(TraceProviderUnregister(&handle), 0u);
    EXPECT_EQ(handle, first);
    EXPECT_EQ(TraceEventWrite_NoData(handle, TraceDescriptor(kTraceEvtFrameStart)), 0u);

    EXPECT_EQ(TraceProviderUnregister(&handle), 0u);
    EXPECT_EQ(TraceProviderUnregister(&handle), 0u);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(TraceProviderUnregister(&handle), 0u);  // harmless
    EXPECT_EQ(handle, 0u);
}

namespace {

// What one platform write call received: the handle, the descriptor and each data item's bytes
// (copied during the call, since the items point at the template's stack).
struct CapturedWrite {
    REGHANDLE handle = 0;
    EVENT_DESCRIPTOR descriptor = {};
    bool nullItems = false;
    std::vector<ULONG> sizes;
    std::vector<ULONG> reserved;
    std::vector<unsigned char> bytes;
};
std::vector<CapturedWrite> g_writes;

ULONG WINAPI CaptureWrite(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count, PEVENT_DATA_DESCRIPTOR items)
{
    CapturedWrite w;
    w.handle = handle;
    w.descriptor = *descriptor;
    w.nullItems = items == nullptr;
    for (ULONG i = 0; i < count; ++i) {
        w.sizes.push_back(items[i].Size);
        w.reserved.push_back(items[i].Reserved);
        const unsigned char* data = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(items[i].Ptr));
        w.bytes.insert(w.bytes.end(), data, data + items[i].Size);
    }
    g_writes.push_back(w);
    return 0x5A5A;  // a status the templates must hand back unchanged
}

// Replaces the platform's write for one scope.
class CapturedPlatform {
public:
    CapturedPlatform() : m_saved(g_TracePlatform)
    {
        g_writes.clear();
        g_TracePlatform.Write = &CaptureWrite;
    }
    ~CapturedPlatform() { g_TracePlatform = m_saved; }

private:
    TracePlatform m_saved;
};

// The packed little-endian payload of a template's fields.
class Packed {
public:
    Packed& U32(ULONG v) { return Put(&v, 4); }
    Packed& U64(ULONGLONG v) { return Put(&v, 8); }
    Packed& F64(double v) { return Put(&v, 8); }
    std::vector<unsigned char> bytes;
    std::vector<ULONG> sizes;

private:
    Packed& Put(const void* v, ULONG size)
    {
        const unsigned char* p = static_cast<const unsigned char*>(v);
        bytes.insert(bytes.end(), p, p + size);
        sizes.push_back(size);
        return *this;
    }
};

}  // namespace

// Each template hands the platform one event: the registered handle, the writer's descriptor and
// its fields as separate items, in order, of their widths, with exactly the values given.
TEST(TraceProvider, TemplatesWriteTheirFieldsAsSeparateItems)
{
    ASSERT_EQ(TraceProviderRegister(&TraceProviderGuid, TraceControlCallback, &g_TraceContext, &g_TraceRegHandle), 0u);
    const REGHANDLE h = g_TraceRegHandle;
    ASSERT_NE(h, 0u);
    const ULONG a = 0x11223344, b = 0x55667788, c = 0x99AABBCC, d = 0xDDEEFF01, e = 0x02030405, f = 0x06070809;
    const ULONG j = 0x0A0B0C0D, k = 0xF0E0D0C0;
    const double x = 1.25, y = -2.5e10, z = 3.0e-7;
    const ULONGLONG big = 0x8877665544332211ULL;
    struct Case {
        const char* name;
        USHORT id;
        ULONG (*write)(REGHANDLE, USHORT);
        Packed expected;
    };
    // The writers' pairs of event and template.
    Case cases[] = {
        {"NoData", kTraceEvtFrameStart,
         [](REGHANDLE r, USHORT id) { return TraceEventWrite_NoData(r, TraceDescriptor(id)); }, Packed()},
        {"U32", kTraceEvtEncodeFailed,
         [](REGHANDLE r, USHORT id) { return TraceEventWrite_U32(r, TraceDescriptor(id), 0x11223344); },
         Packed().U32(a)},
        {"2U32", kTraceEvtComposeState,
         [](REGHANDLE r, USHORT id) { return TraceEventWrite_2U32(r, TraceDescriptor(id), 0x11223344, 0x55667788); },
         Packed().U32(a).U32(b)},
        {"3U32", kTraceEvtComposeBegin,
         [](REGHANDLE r, USHORT id) {
             return TraceEventWrite_3U32(r, TraceDescriptor(id), 0x11223344, 0x55667788, 0x99AABBCC);
         },
         Packed().U32(a).U32(b).U32(c)},
        {"6U32", kTraceEvtEncodeBegin,
         [](REGHANDLE r, USHORT id) {
             return TraceEventWrite_6U32(r, TraceDescriptor(id), 0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF01,
                                         0x02030405, 0x06070809);
         },
         Packed().U32(a).U32(b).U32(c).U32(d).U32(e).U32(f)},
        {"U32_F64", kTraceEvtReadoutEnd,
         [](REGHANDLE r, USHORT id) { return TraceEventWrite_U32_F64(r, TraceDescriptor(id), 0x11223344, 1.25); },
         Packed().U32(a).F64(x)},
        {"U32_F64_U32", kTraceEvtComposeEnd,
         [](REGHANDLE r, USHORT id) {
             return TraceEventWrite_U32_F64_U32(r, TraceDescriptor(id), 0x11223344, 1.25, 0x55667788);
         },
         Packed().U32(a).F64(x).U32(b)},
        {"3U32_U64", kTraceEvtEncodeEnd,
         [](REGHANDLE r, USHORT id) {
             return TraceEventWrite_3U32_U64(r, TraceDescriptor(id), 0x11223344, 0x55667788, 0x99AABBCC, -2.5e10);
         },
         Packed().U32(a).U32(b).U32(c).F64(y)},
        {"2U32_2U64", kTraceEvtSampleFilled,
         [](REGHANDLE r, USHORT id) {
             return TraceEventWrite_2U32_2U64(r, TraceDescriptor(id), 0x11223344, 0x55667788, 0x8877665544332211ULL,
                                              3.0e-7);
         },
         Packed().U32(a).U32(b).U64(big).F64(z)},
        {"Stats", kTraceEvtStats,
         [](REGHANDLE r, USHORT id) {
             return TraceEventWrite_Stats(r, TraceDescriptor(id), 0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF01,
                                          0x02030405, 0x06070809, 1.25, -2.5e10, 3.0e-7, 0x0A0B0C0D, 0xF0E0D0C0);
         },
         Packed().U32(a).U32(b).U32(c).U32(d).U32(e).U32(f).F64(x).F64(y).F64(z).U32(j).U32(k)},
    };
    const ULONG payloadBytes[] = {0, 4, 8, 12, 24, 12, 16, 20, 24, 56};
    {
        CapturedPlatform platform;
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            g_writes.clear();
            EXPECT_EQ(c.write(h, c.id), 0x5A5Au);
            ASSERT_EQ(g_writes.size(), 1u);
            const CapturedWrite& w = g_writes[0];
            EXPECT_EQ(w.handle, h);
            EXPECT_EQ(std::memcmp(&w.descriptor, TraceDescriptor(c.id), sizeof(EVENT_DESCRIPTOR)), 0);
            EXPECT_EQ(w.descriptor.Id, c.id);
            EXPECT_EQ(w.sizes, c.expected.sizes);
            EXPECT_EQ(w.bytes, c.expected.bytes);
            EXPECT_EQ(w.bytes.size(), payloadBytes[i]);
            EXPECT_EQ(w.nullItems, c.expected.sizes.empty());
            for (ULONG r : w.reserved) {
                EXPECT_EQ(r, 0u);
            }
        }
    }
    EXPECT_EQ(TraceProviderUnregister(&g_TraceRegHandle), 0u);
    EXPECT_EQ(g_TraceRegHandle, 0u);
}

TEST(TraceProvider, TextMarkWithoutThePlatformFunctionSendsNothing)
{
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "EtwSetMark") != nullptr) {
        GTEST_SKIP() << "the platform has EtwSetMark";
    }
    EXPECT_NE(CallEtwSetMark(nullptr, 0), 0u);
    EXPECT_FALSE(EtwSetMarkText(""));
    EXPECT_FALSE(EtwSetMarkPrintf("frame %d", 3));
}
