// The statistics publisher and reader over the shared directory block, which the tests create
// the way the reader's process does in production. The end-to-end case has the reader in a
// second process taking snapshots and deriving values.
#include "statbase.h"
#include "stats/EventChannel.h"
#include "stats/Stats.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays the process that owns the directory block: a fresh all-zero 4452-byte mapping.
class StatsDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(MakeDirectory(sizeof(StatsDirectory))); }
    void TearDown() override { DropDirectory(); }

    bool MakeDirectory(DWORD size)
    {
        DropDirectory();
        m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, kStatsDirectoryName);
        if (m_mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS)
            return false;
        m_directory = static_cast<StatsDirectory*>(MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, 0));
        return m_directory != nullptr;
    }
    void DropDirectory()
    {
        if (m_directory != nullptr)
            UnmapViewOfFile(m_directory);
        if (m_mapping != nullptr)
            CloseHandle(m_mapping);
        m_directory = nullptr;
        m_mapping = nullptr;
    }

    HANDLE m_mapping = nullptr;
    StatsDirectory* m_directory = nullptr;
};

// A view of a publisher's DATA (or DESC) mapping as another process opens it.
class SharedView {
public:
    explicit SharedView(const std::wstring& name)
    {
        m_mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
        if (m_mapping != nullptr)
            m_view = MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, 0);
    }
    ~SharedView()
    {
        if (m_view != nullptr)
            UnmapViewOfFile(m_view);
        if (m_mapping != nullptr)
            CloseHandle(m_mapping);
    }
    template <class T> T* As() { return static_cast<T*>(m_view); }

private:
    HANDLE m_mapping = nullptr;
    void* m_view = nullptr;
};

const std::wstring kVideoData = std::wstring(kVideoSourceStatsName) + L"DATA";
const std::wstring kVideoDesc = std::wstring(kVideoSourceStatsName) + L"DESC";
const std::wstring kStartEventName = std::wstring(kStatsDirectoryName) + L"-STARTEVT";

StatDescriptor Desc(uint32_t type, int32_t a = 0, int32_t b = 0, uint32_t mode = 0, uint32_t scale = 0)
{
    StatDescriptor d = {};
    std::wcscpy(d.name, L"test");
    d.type = type;
    d.operandA = a;
    d.operandB = b;
    d.scaleMode = mode;
    d.scale = scale;
    return d;
}

std::vector<StatDescriptor> SmallTable()
{
    return {Desc(0), Desc(0), Desc(2)};
}

bool IsSet(const std::wstring& eventName)
{
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, eventName.c_str());
    if (event == nullptr)
        return false;
    const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    CloseHandle(event);
    return set;
}

// --- the reader in a second process ---

// Result block the reader child fills in the results channel's data area.
struct ReaderResults {
    uint32_t step;            // written by the test: 1 values ready, 2 publisher gone, 3 quit
    uint32_t count;
    uint32_t stat[kVideoSourceStatCount + 1]; // GetStat(0..44)
    uint32_t derived[kVideoSourceStatCount];  // IsDerivedStat
    uint32_t endEventSeen;
    wchar_t description[kStatsTextChars];
};

bool WaitForStep(volatile ReaderResults* r, uint32_t step)
{
    for (int i = 0; i < 30000; ++i) {
        if (r->step == step)
            return true;
        Sleep(1);
    }
    return false;
}

int RunReader(const wchar_t* resultsName)
{
    EventChannel results;
    if (results.Open(resultsName, 0) != kChannelOk)
        return 30;
    EventChannelHeader* header = nullptr;
    void* data = nullptr;
    results.GetPointers(&header, &data);
    auto* r = static_cast<volatile ReaderResults*>(data);
    auto* out = static_cast<ReaderResults*>(data);

    CVBaseStats reader(L"", 0, nullptr, nullptr);
    out->count = reader.GetStatCount();
    std::wcsncpy(out->description, reader.GetDescription(), kStatsTextChars - 1);
    reader.ResetStats(); // a new period starts here
    results.Signal();

    if (!WaitForStep(r, 1))
        return 31;
    reader.Copy();
    for (int32_t i = 1; i < static_cast<int32_t>(reader.GetStatCount()); ++i)
        reader.ComputeStat(i, 1000); // one second
    for (uint32_t i = 0; i <= kVideoSourceStatCount; ++i)
        out->stat[i] = reader.GetStat(i);
    for (uint32_t i = 1; i < kVideoSourceStatCount; ++i)
        out->derived[i] = reader.IsDerivedStat(i);
    results.Signal();

    if (WaitForSingleObject(reader.GetUpdateEvent(), 30000) == WAIT_OBJECT_0)
        out->endEventSeen = 1;
    results.Signal();
    if (!WaitForStep(r, 3))
        return 32;
    return 0;
}

} // namespace

int RunChild(const wchar_t* mode, const wchar_t* argument)
{
    if (std::wcscmp(mode, L"reader") == 0)
        return RunReader(argument);
    return 99;
}

TEST_F(StatsDirectoryTest, ReaderInAnotherProcessDerivesTheVideoSourceStatistics)
{
    const std::wstring resultsName = UniqueLocalName(L"KvStatsResults");
    EventChannel results;
    ASSERT_EQ(kChannelOk, results.Create(resultsName.c_str(), sizeof(ReaderResults)));
    EventChannelHeader* header = nullptr;
    void* data = nullptr;
    results.GetPointers(&header, &data);
    auto* r = static_cast<ReaderResults*>(data);

    auto stats = std::make_unique<CStats>();
    ASSERT_EQ(kVideoSourceStatCount, stats->GetStatCount());
    EXPECT_TRUE(IsSet(kStartEventName));

    // Before the reader's period starts.
    stats->SetStats1And2(1920, 1080);
    stats->AccumulateFrameStats(1000, 500, 2000);
    stats->AccumulateFrameStats(1000, 500, 2000);
    stats->AccumulateStat38(5000);
    stats->AddToStat23(7);

    HANDLE child = StartChild(L"reader", resultsName);
    ASSERT_NE(nullptr, child);
    ASSERT_EQ(kChannelOk, results.Wait());
    EXPECT_EQ(1u, m_directory->slots[0].publisherAttached);
    EXPECT_EQ(1u, m_directory->slots[0].readerAttached);
    EXPECT_EQ(kVideoSourceStatCount, r->count);
    EXPECT_STREQ(L"Video source", r->description);

    // One second of the new period: three frames.
    const uint32_t times[3][3] = {{10, 5, 40}, {20, 6, 50}, {30, 7, 60}};
    for (const auto& t : times)
        stats->AccumulateFrameStats(t[0], t[1], t[2]);
    for (uint32_t size : {1000u, 3000u, 2000u})
        stats->AccumulateStat38(size);
    stats->AccumulateStat32(100);
    stats->AccumulateStat32(300);
    stats->AddToStat23(50);
    stats->IncrementStat43();
    r->step = 1;
    ASSERT_EQ(kChannelOk, results.Wait());

    struct Expect {
        uint32_t index;
        uint32_t value;
    } expected[] = {
        {1, 1920}, {2, 1080}, {3, 5},
        {4, 300},                   // 3 frames in 1000 ms: 3 fps x 100
        {6, 20}, {7, 1000}, {8, 30}, // compose: period average, maximum since start, period maximum
        {9, 50}, {10, 2000}, {11, 60},
        {12, 6}, {13, 500}, {14, 7},
        {23, 50},                   // 50 in one second
        {32, 2}, {33, 200}, {34, 100}, {35, 300}, {36, 100}, {37, 300},
        {38, 2000}, {39, 1000}, {40, 5000}, {41, 1000}, {42, 3000},
        {43, 1},
        {44, 0},                    // not a statistic
    };
    for (const Expect& e : expected)
        EXPECT_EQ(e.value, r->stat[e.index]) << "statistic " << e.index;
    EXPECT_EQ(0u, r->derived[3]);
    EXPECT_EQ(1u, r->derived[4]);
    EXPECT_EQ(1u, r->derived[8]);
    EXPECT_EQ(0u, r->derived[39]);

    stats.reset();
    EXPECT_EQ(0u, m_directory->slots[0].publisherAttached); // publisher gone while read
    EXPECT_EQ(1u, m_directory->slots[0].readerAttached);
    EXPECT_FALSE(IsSet(kStartEventName));
    ASSERT_EQ(kChannelOk, results.Wait());
    EXPECT_EQ(1u, r->endEventSeen);
    r->step = 3;
    EXPECT_EQ(0u, FinishChild(child));
    EXPECT_EQ(0u, m_directory->slots[0].readerAttached);
}

TEST_F(StatsDirectoryTest, FirstObjectSignsTheDirectoryAndLaterOnesLeaveIt)
{
    std::memset(m_directory, 0x77, sizeof(StatsDirectory)); // not signed: all of it is cleared
    {
        const auto table = SmallTable();
        CVBaseStats publisher(L"Local\\KvSign", 3, L"first", table.data());
        for (uint32_t i = 0; i < kStatsSignatureSize; ++i)
            EXPECT_EQ(i + 1, m_directory->signature[i]);
        EXPECT_EQ(0, m_directory->unused[0]);
        EXPECT_EQ(0u, m_directory->slots[19].statCount);
        EXPECT_EQ(3u, m_directory->slots[0].statCount);
        EXPECT_STREQ(L"first", m_directory->slots[0].description);
        EXPECT_STREQ(L"Local\\KvSign", m_directory->slots[0].name);
        m_directory->unused[0] = 0x55;
        m_directory->slots[7].statCount = 9;
        CVBaseStats reader(L"", 0, nullptr, nullptr);
        EXPECT_EQ(0x55, m_directory->unused[0]);
        EXPECT_EQ(9u, m_directory->slots[7].statCount);
        EXPECT_STREQ(L"first", reader.GetDescription());
    }
}

TEST_F(StatsDirectoryTest, TwentyFirstPublisherHasNoSlot)
{
    const auto table = SmallTable();
    std::vector<std::unique_ptr<CVBaseStats>> publishers;
    for (int i = 0; i < 20; ++i) {
        const std::wstring name = L"Local\\KvFull" + std::to_wstring(i);
        publishers.push_back(std::make_unique<CVBaseStats>(name.c_str(), 3, L"full", table.data()));
        EXPECT_EQ(3u, publishers.back()->GetStatCount());
        EXPECT_STREQ(name.c_str(), m_directory->slots[i].name);
    }
    CVBaseStats extra(L"Local\\KvFullExtra", 3, L"extra", table.data());
    EXPECT_EQ(0u, extra.GetStatCount());
    EXPECT_STREQ(L"", extra.GetDescription());
    EXPECT_EQ(0u, extra.GetStat(1));
    EXPECT_STREQ(L"INVALID STAT SPECIFIER", extra.GetStatName(1)->name);
}

TEST_F(StatsDirectoryTest, ReadersTakePublishedSlotsInOrderAndSkipHeldOnes)
{
    const auto table = SmallTable();
    auto a = std::make_unique<CVBaseStats>(L"Local\\KvOrderA", 3, L"A", table.data());
    CVBaseStats b(L"Local\\KvOrderB", 3, L"B", table.data());
    CVBaseStats first(L"", 0, nullptr, nullptr);
    CVBaseStats second(L"", 0, nullptr, nullptr);
    CVBaseStats third(L"", 0, nullptr, nullptr);
    EXPECT_STREQ(L"A", first.GetDescription());
    EXPECT_STREQ(L"B", second.GetDescription());
    EXPECT_EQ(3u, second.GetStatCount());
    EXPECT_STREQ(L"", third.GetDescription());
    EXPECT_EQ(0u, third.GetStatCount());

    // A slot whose publisher left while read is not claimable until its reader detaches.
    a.reset();
    EXPECT_EQ(0u, m_directory->slots[0].publisherAttached);
    EXPECT_EQ(1u, m_directory->slots[0].readerAttached);
    CVBaseStats c(L"Local\\KvOrderC", 3, L"C", table.data());
    EXPECT_STREQ(L"C", m_directory->slots[2].description);
    EXPECT_EQ(0u, m_directory->slots[0].publisherAttached);
}

// Derivation rules, on a publisher with its own descriptors and a reader in this process.
TEST_F(StatsDirectoryTest, ReaderDerivesEachStatisticType)
{
    const std::vector<StatDescriptor> table = {
        Desc(0),
        Desc(kStatPlain),                                   // 1
        Desc(kStatRate, 0, 0, kStatScaleMultiply, 1000),     // 2: change per second
        Desc(kStatRatio, 0, 1),                             // 3: change / derived 1
        Desc(kStatRatio, 0, -1),                            // 4: change / current 1
        Desc(kStatDerived, -1, 0, kStatScaleDivide, 10),     // 5: current 1 / 10
        Desc(kStatRate, 1),                                 // 6: derived 1 per ms
        Desc(kStatRate, 0, 0, kStatScaleMultiply, 100000),   // 7: large product
        Desc(kStatRatio, 99, 0),                            // 8: operand names no statistic
        Desc(kStatRatio, 0, -99),                           // 9: divisor names no statistic
        Desc(kStatRatio, 0, 10),                            // 10: divisor derived 0
        Desc(kStatPlain, 0, 0, kStatScaleMultiply, 3),       // 11: change x 3
        Desc(kStatRatio, INT32_MIN, 1),                     // 12
    };
    const uint32_t count = static_cast<uint32_t>(table.size());
    CVBaseStats publisher(L"Local\\KvDerive", count, L"derive", table.data());
    SharedView view(L"Local\\KvDeriveDATA");
    uint32_t* d = view.As<uint32_t>();
    ASSERT_NE(nullptr, d);
    const uint32_t before[13] = {0, 10, 5, 100, 100, 0, 0, 0, 7, 7, 7, 4, 3};
    std::memcpy(d, before, sizeof(before));

    CVBaseStats reader(L"", 0, nullptr, nullptr);
    ASSERT_EQ(count, reader.GetStatCount());
    reader.ResetStats();
    const uint32_t after[13] = {0, 30, 25, 500, 700, 0, 0, 50005, 9, 9, 9, 6, 3};
    std::memcpy(d, after, sizeof(after));

    reader.Copy();
    for (int32_t i = 1; i < static_cast<int32_t>(count); ++i)
        reader.ComputeStat(i, 1000);
    struct Expect {
        uint32_t index;
        uint32_t value;
    } expected[] = {
        {1, 30},                  // plain: current value
        {2, 20},                  // 20 in 1000 ms x 1000
        {3, 20},                  // 400 / 20
        {4, 20},                  // 600 / 30
        {5, 3},                   // 30 / 10
        {6, 0},                   // 20 / 1000
        {7, 5000500},             // 50005 x 100000 / 1000: the product is beyond 32 bits
        {8, 0}, {9, 0}, {10, 0},   // unknown operand, unknown divisor, divisor 0
        {11, 6},
        {12, 0},
    };
    for (const Expect& e : expected)
        EXPECT_EQ(e.value, reader.GetStat(e.index)) << "statistic " << e.index;

    // No elapsed time: a rate keeps the value it had (the reset value right after a snapshot).
    reader.Copy();
    reader.ComputeStat(2, 0);
    EXPECT_EQ(5u, reader.GetStat(2));
    EXPECT_EQ(0u, reader.IsDerivedStat(1));
    EXPECT_EQ(1u, reader.IsDerivedStat(2));
    EXPECT_EQ(0u, reader.GetStat(count));
}

TEST_F(StatsDirectoryTest, VideoSourcePublishesItsDescriptorsAndStartValues)
{
    CStats stats;
    SharedView data(kVideoData);
    SharedView desc(kVideoDesc);
    const uint32_t* d = data.As<uint32_t>();
    const StatDescriptor* table = desc.As<StatDescriptor>();
    ASSERT_NE(nullptr, d);
    ASSERT_NE(nullptr, table);
    for (uint32_t i = 0; i < kVideoSourceStatCount; ++i) {
        const bool minimum = i == 34 || i == 36 || i == 39 || i == 41;
        EXPECT_EQ(minimum ? 0xFFFFFFFFu : 0u, d[i]) << "statistic " << i;
    }
    struct Row {
        uint32_t index;
        uint32_t type;
        int32_t a;
        int32_t b;
        uint32_t mode;
        uint32_t scale;
    } rows[] = {
        {4, 3, 3, 0, 1, 100000}, {6, 4, 0, 3, 0, 0}, {9, 4, 0, 3, 0, 0}, {12, 4, 0, 3, 0, 0},
        {38, 4, 0, 3, 0, 0}, {33, 4, 0, 32, 0, 0}, {7, 1, 0, 0, 0, 0}, {10, 1, 0, 0, 0, 0},
        {13, 1, 0, 0, 0, 0}, {35, 1, 0, 0, 0, 0}, {40, 1, 0, 0, 0, 0}, {8, 6, 0, 0, 0, 0},
        {11, 6, 0, 0, 0, 0}, {14, 6, 0, 0, 0, 0}, {37, 6, 0, 0, 0, 0}, {42, 6, 0, 0, 0, 0},
        {23, 3, 0, 0, 1, 1000}, {24, 3, 0, 0, 1, 1000}, {34, 2, 0, 0, 0, 0}, {39, 2, 0, 0, 0, 0},
        {36, 7, 0, 0, 0, 0}, {41, 7, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {43, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        const StatDescriptor& s = table[row.index];
        EXPECT_EQ(row.type, s.type) << row.index;
        EXPECT_EQ(row.a, s.operandA) << row.index;
        EXPECT_EQ(row.b, s.operandB) << row.index;
        EXPECT_EQ(row.mode, s.scaleMode) << row.index;
        EXPECT_EQ(row.scale, s.scale) << row.index;
    }
    EXPECT_STREQ(L"", table[0].name);
    EXPECT_STREQ(L"", table[29].name);
    EXPECT_STREQ(L"Screen Width", stats.GetStatName(1)->name);
    EXPECT_STREQ(L"Inter frame samples)", stats.GetStatName(32)->name);
    EXPECT_STREQ(L"Frame size avg", stats.GetStatName(38)->name);
    EXPECT_STREQ(L"IDR requested", stats.GetStatName(43)->name);
    EXPECT_STREQ(L"INVALID STAT SPECIFIER", stats.GetStatName(44)->name);
    EXPECT_STREQ(L"Video source", stats.GetDescription());
    EXPECT_EQ(1, stats.Initialize());
}

// Frame sizes: every value updates each extreme it passes, so the first value of a stream is
// minimum and maximum at once, and a falling sequence still records its maximum.
TEST_F(StatsDirectoryTest, FrameSizeExtremesFollowEveryValue)
{
    struct Case {
        std::vector<uint32_t> sizes;
        uint32_t sum, min, max, periodMin, periodMax;
    } cases[] = {
        {{900}, 900, 900, 900, 900, 900},
        {{900, 900}, 1800, 900, 900, 900, 900},
        {{900, 800, 700}, 2400, 700, 900, 700, 900},
        {{100, 300, 200}, 600, 100, 300, 100, 300},
    };
    for (const Case& c : cases) {
        CStats stats;
        SharedView data(kVideoData);
        const uint32_t* d = data.As<uint32_t>();
        ASSERT_NE(nullptr, d);
        for (uint32_t size : c.sizes)
            stats.AccumulateStat38(size);
        EXPECT_EQ(c.sum, d[38]);
        EXPECT_EQ(c.min, d[39]);
        EXPECT_EQ(c.max, d[40]);
        EXPECT_EQ(c.periodMin, d[41]);
        EXPECT_EQ(c.periodMax, d[42]);
        EXPECT_EQ(0u, d[3]); // frame sizes do not count frames
    }
}

TEST_F(StatsDirectoryTest, AccessorsWriteTheirStatistics)
{
    CStats stats;
    SharedView data(kVideoData);
    const uint32_t* d = data.As<uint32_t>();
    ASSERT_NE(nullptr, d);
    stats.SetStats1And2(1280, 720);
    stats.SetStat5(5);
    stats.SetStat15(15);
    stats.SetStat16(16);
    stats.SetStat19(19);
    stats.SetStat20(20);
    stats.SetStat21(21);
    stats.SetStat25(25);
    stats.SetStat26(26);
    stats.SetStat27(27);
    stats.SetStat30(30);
    stats.SetStat31(0x1234567890ull);
    stats.IncrementStat17();
    stats.IncrementStat22();
    stats.IncrementStat22();
    stats.IncrementStat43();
    stats.AddToStat18(18);
    stats.AddToStat23(23);
    stats.AddToStat24(24);
    stats.AddToStat28(28);
    const uint32_t expected[][2] = {
        {1, 1280}, {2, 720}, {5, 5}, {15, 15}, {16, 16}, {19, 19}, {20, 20}, {21, 21}, {25, 25},
        {26, 26}, {27, 27}, {30, 30}, {31, 0x34567890u}, {17, 1}, {22, 2}, {43, 1}, {18, 18},
        {23, 23}, {24, 24}, {28, 28}, {29, 0},
    };
    for (const auto& e : expected)
        EXPECT_EQ(e[1], d[e[0]]) << "statistic " << e[0];
}

TEST_F(StatsDirectoryTest, ResetStartsNewPeriodExtremesOnly)
{
    CStats stats;
    SharedView data(kVideoData);
    const uint32_t* d = data.As<uint32_t>();
    ASSERT_NE(nullptr, d);
    stats.AccumulateFrameStats(10, 20, 30);
    stats.AccumulateStat32(40);
    stats.AccumulateStat38(900);
    stats.ResetStats();
    EXPECT_EQ(900u, d[39]);
    EXPECT_EQ(900u, d[40]);
    EXPECT_EQ(0xFFFFFFFFu, d[41]);
    EXPECT_EQ(0u, d[42]);
    EXPECT_EQ(0xFFFFFFFFu, d[36]);
    for (uint32_t periodMax : {8u, 11u, 14u, 37u})
        EXPECT_EQ(0u, d[periodMax]) << periodMax;
    EXPECT_EQ(10u, d[7]);
    EXPECT_EQ(1u, d[3]);
}

// Shared words that another process may have written wrongly never take the object outside
// its own mappings and arrays.
TEST_F(StatsDirectoryTest, ReaderDistrustsTheSharedBlocks)
{
    const auto table = SmallTable();
    CVBaseStats publisher(L"Local\\KvTamper", 3, L"tamper", table.data());
    m_directory->slots[0].statCount = 100000; // more than its mappings hold
    {
        CVBaseStats reader(L"", 0, nullptr, nullptr);
        EXPECT_EQ(0u, reader.GetStatCount());
        EXPECT_EQ(0u, reader.GetStat(5));
        reader.Copy();
        reader.ResetStats();
    }
    m_directory->slots[0].statCount = 3;

    // A slot filled by hand: name and description without terminators.
    StatsSlot& slot = m_directory->slots[1];
    slot.statCount = 2;
    slot.publisherAttached = 1;
    for (uint32_t i = 0; i < kStatsTextChars; ++i) {
        slot.description[i] = L'D';
        slot.name[i] = L'N';
    }
    m_directory->slots[0].readerAttached = 1; // so the reader picks slot 1
    // The mappings its publisher would have made under the (cut) name.
    const std::wstring base(kStatsTextChars - 1, L'N');
    HANDLE desc = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * sizeof(StatDescriptor),
                                     (base + L"DESC").c_str());
    HANDLE data = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * sizeof(uint32_t),
                                     (base + L"DATA").c_str());
    CVBaseStats reader(L"", 0, nullptr, nullptr);
    CloseHandle(desc);
    CloseHandle(data);
    EXPECT_EQ(2u, reader.GetStatCount());
    EXPECT_EQ(std::wstring(kStatsTextChars - 1, L'D'), reader.GetDescription());
    m_directory->slots[0].readerAttached = 0;
}

// A reader whose construction fails gives back the slot it claimed and touches nothing else: not
// the publisher's count, and not the reader word that a later reader then holds.
TEST_F(StatsDirectoryTest, FailedReaderTouchesNothingItDidNotClaim)
{
    const auto table = SmallTable();
    CVBaseStats publisher(L"Local\\KvFailedReader", 3, L"P", table.data());
    m_directory->slots[0].statCount = 100000; // more than its mappings hold: the reader fails
    auto failed = std::make_unique<CVBaseStats>(L"", 0, nullptr, nullptr);
    EXPECT_EQ(0u, failed->GetStatCount());
    EXPECT_EQ(nullptr, failed->GetUpdateEvent());
    EXPECT_EQ(100000u, m_directory->slots[0].statCount) << "the publisher's word";
    EXPECT_EQ(0u, m_directory->slots[0].readerAttached) << "given back";

    m_directory->slots[0].statCount = 3;
    CVBaseStats reader(L"", 0, nullptr, nullptr);
    EXPECT_EQ(3u, reader.GetStatCount());
    EXPECT_EQ(1u, m_directory->slots[0].readerAttached);
    failed.reset();
    EXPECT_EQ(1u, m_directory->slots[0].readerAttached) << "still held by the second reader";
}

// Readers that start at the same instant claim one slot each: no slot gets two of them.
TEST_F(StatsDirectoryTest, ReadersStartingTogetherClaimOneSlotEach)
{
    const auto table = SmallTable();
    CVBaseStats first(L"Local\\KvTogetherA", 3, L"A", table.data());
    CVBaseStats second(L"Local\\KvTogetherB", 3, L"B", table.data());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        constexpr int kReaders = 6;
        std::vector<std::unique_ptr<CVBaseStats>> readers(kReaders);
        std::atomic<int> ready(0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kReaders; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < kReaders) {
                }
                readers[i] = std::make_unique<CVBaseStats>(L"", 0, nullptr, nullptr);
            });
        }
        for (std::thread& t : threads)
            t.join();
        std::vector<std::wstring> held;
        for (const auto& r : readers) {
            if (r->GetStatCount() != 0)
                held.push_back(r->GetDescription());
        }
        std::sort(held.begin(), held.end());
        EXPECT_EQ((std::vector<std::wstring>{L"A", L"B"}), held);
        readers.clear();
        EXPECT_EQ(0u, m_directory->slots[0].readerAttached);
        EXPECT_EQ(0u, m_directory->slots[1].readerAttached);
    }
}

// A slot written by another process names a publisher that never made its mappings, with a count
// of its own: the reader makes no mappings or arrays of that count (a huge one would cost
// gigabytes), it stays without statistics.
TEST_F(StatsDirectoryTest, ReaderMakesNothingForAPublisherThatMappedNothing)
{
    for (uint32_t i = 0; i < kStatsSignatureSize; ++i)
        m_directory->signature[i] = static_cast<uint8_t>(i + 1); // signed: the reader keeps the slots
    StatsSlot& slot = m_directory->slots[0];
    slot.statCount = 5000;
    slot.publisherAttached = 1;
    std::wcscpy(slot.name, L"Local\\KvGhostPublisher");
    {
        CVBaseStats reader(L"", 0, nullptr, nullptr);
        EXPECT_EQ(0u, reader.GetStatCount());
        EXPECT_EQ(0u, reader.GetStat(1));
        HANDLE made = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\KvGhostPublisherDESC");
        EXPECT_EQ(nullptr, made) << "the reader made a descriptor mapping of the slot's count";
        if (made != nullptr)
            CloseHandle(made);
    }
}

TEST_F(StatsDirectoryTest, DirectoryTooSmallLeavesObjectInert)
{
    ASSERT_TRUE(MakeDirectory(4096));
    std::memset(m_directory, 0x33, 4096);
    CStats stats;
    EXPECT_EQ(0u, stats.GetStatCount());
    EXPECT_EQ(0x33, reinterpret_cast<uint8_t*>(m_directory)[4095]);
    stats.AccumulateFrameStats(1, 2, 3);
}

TEST(StatsWithoutDirectory, ObjectIsInertAndSafe)
{
    CStats stats;
    EXPECT_EQ(0u, stats.GetStatCount());
    EXPECT_STREQ(L"", stats.GetDescription());
    EXPECT_EQ(0u, stats.GetStat(3));
    EXPECT_STREQ(L"INVALID STAT SPECIFIER", stats.GetStatName(3)->name);
    EXPECT_EQ(nullptr, stats.GetUpdateEvent());
    stats.Copy();
    stats.ResetStats();
    stats.AccumulateFrameStats(1, 2, 3);
    stats.AccumulateStat32(4);
    stats.AccumulateStat38(5);
    stats.SetStats1And2(6, 7);
    stats.IncrementStat43();
    CVBaseStats reader(L"", 0, nullptr, nullptr);
    EXPECT_EQ(0u, reader.GetStatCount());
}
