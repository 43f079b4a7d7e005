// Fuzz harness: the statistics directory, the publisher's descriptor and value mappings and the
// event channel's mapping, written with random words by a peer while the product's publisher,
// readers and both channel ends work on them.
//
// The peer is a thread of this process with its own views of every mapping (as another process
// would have); it writes random and edge-case words at random offsets of each view for the whole
// case. Meanwhile the main thread publishes (CStats and its accessors), attaches and detaches
// readers (CVBaseStats with a count of 0: snapshot, derive, read, reset), and opens, signals,
// polls and closes an event channel whose creator also lives here. A channel end must never
// report more data than its mapping holds; every call is watched; handles and committed memory
// must stay flat.
//
// Every 16th case, with the peer stopped and the memory sane again, a new publisher and reader
// and a new channel must work exactly: the reader sees the publisher's count and values, the
// channel's data size is the one it was created with.
#include "FuzzSupport.h"

#include "statbase.h"
#include "stats/EventChannel.h"
#include "stats/Stats.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

using kvfuzz::FuzzRun;
using kvfuzz::Rng;
using kvfuzz::Watched;

namespace {

size_t RegionSize(const void* p)
{
    MEMORY_BASIC_INFORMATION info = {};
    return p != nullptr && VirtualQuery(p, &info, sizeof(info)) == sizeof(info) ? info.RegionSize : 0;
}

// The peer's own view of a named mapping.
struct PeerView {
    HANDLE mapping = nullptr;
    uint8_t* base = nullptr;
    size_t size = 0;
};

PeerView OpenPeerView(const std::wstring& name)
{
    PeerView v;
    v.mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (v.mapping != nullptr) {
        v.base = static_cast<uint8_t*>(MapViewOfFile(v.mapping, FILE_MAP_WRITE, 0, 0, 0));
        v.size = RegionSize(v.base);
    }
    return v;
}

void ClosePeerView(PeerView& v)
{
    if (v.base != nullptr) {
        UnmapViewOfFile(v.base);
    }
    if (v.mapping != nullptr) {
        CloseHandle(v.mapping);
    }
    v = PeerView();
}

// The writing peer: scribbles on its views between Start and Stop.
class Peer {
public:
    explicit Peer(uint64_t seed) : m_rng(seed)
    {
        m_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        m_thread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
    }
    ~Peer()
    {
        m_quit = 1;
        SetEvent(m_go);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_go);
        CloseHandle(m_idle);
        for (PeerView& v : m_views) {
            ClosePeerView(v);
        }
    }
    // Only while stopped.
    void SetViews(std::vector<PeerView> views)
    {
        for (PeerView& v : m_views) {
            ClosePeerView(v);
        }
        m_views = std::move(views);
    }
    void Start()
    {
        m_stop = 0;
        ResetEvent(m_idle);
        SetEvent(m_go);
    }
    void Stop()
    {
        m_stop = 1;
        WaitForSingleObject(m_idle, INFINITE);
    }
    uint64_t Writes() const { return m_writes; }

private:
    static DWORD WINAPI Main(void* self)
    {
        static_cast<Peer*>(self)->Loop();
        return 0;
    }
    void Loop()
    {
        for (;;) {
            WaitForSingleObject(m_go, INFINITE);
            if (m_quit) {
                return;
            }
            while (!m_stop) {
                for (PeerView& v : m_views) {
                    if (v.base == nullptr || v.size < 4) {
                        continue;
                    }
                    // Mostly the first page, where every header, slot and descriptor lives.
                    const size_t limit = m_rng.Percent(80) && v.size > 4096 ? 4096 : v.size;
                    const size_t at = m_rng.Below(static_cast<uint32_t>(limit / 4)) * 4;
                    *reinterpret_cast<volatile uint32_t*>(v.base + at) = m_rng.Edgy32();
                    ++m_writes;
                }
                if (m_rng.Percent(5)) {
                    SwitchToThread();
                }
            }
            ResetEvent(m_go);
            SetEvent(m_idle);
        }
    }

    Rng m_rng;
    HANDLE m_go, m_idle, m_thread;
    volatile LONG m_stop = 1;
    volatile LONG m_quit = 0;
    volatile uint64_t m_writes = 0;
    std::vector<PeerView> m_views;
};

// This process plays the owner of the statistics directory, as the agent's reader process does.
class Directory {
public:
    Directory()
    {
        m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(StatsDirectory),
                                       kStatsDirectoryName);
        m_view = m_mapping != nullptr ? static_cast<StatsDirectory*>(MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, 0))
                                      : nullptr;
    }
    ~Directory()
    {
        if (m_view != nullptr) {
            UnmapViewOfFile(m_view);
        }
        if (m_mapping != nullptr) {
            CloseHandle(m_mapping);
        }
    }
    bool Ok() const { return m_view != nullptr; }
    void Clear() { std::memset(m_view, 0, sizeof(StatsDirectory)); }

private:
    HANDLE m_mapping;
    StatsDirectory* m_view;
};

void ExerciseReader(FuzzRun& run, Rng& rng)
{
    std::unique_ptr<CVBaseStats> reader;
    {
        Watched w(run, "CVBaseStats reader constructor");
        reader.reset(new CVBaseStats(L"", 0, L"", nullptr));
    }
    Watched w(run, "CVBaseStats reader calls");
    ULONGLONG t0 = GetTickCount64();
    auto lap = [&](const char* what) {
        const ULONGLONG t = GetTickCount64();
        if (run.Opts().verbose && t - t0 > 100)
            std::printf("slow: %s %llu ms (count %u)\n", what, t - t0, reader->GetStatCount());
        t0 = t;
    };
    const uint32_t count = reader->GetStatCount();
    const wchar_t* description = reader->GetDescription();
    if (description == nullptr || wcsnlen(description, kStatsTextChars) >= kStatsTextChars) {
        run.Fail("a reader's description is not a terminated text of at most %u characters", kStatsTextChars - 1);
    }
    lap("description");
    reader->Copy();
    lap("copy");
    const uint32_t shown = count < 64 ? count : 64;
    for (uint32_t i = 0; i < shown + 2; ++i) {
        const StatDescriptor* d = reader->GetStatName(i);
        if (d == nullptr || wcsnlen(d->name, kStatsNameChars) >= kStatsNameChars) {
            run.Fail("descriptor %u of a reader is not a terminated name", i);
        }
        if (i < count) {
            reader->ComputeStat(static_cast<int32_t>(i), rng.Edgy32());
            (void)reader->IsDerivedStat(i);
        }
        (void)reader->GetStat(i);
        lap("stat");
    }
    (void)reader->GetStat(rng.Edgy32());
    lap("getstat");
    reader->ResetStats();
    lap("reset");
    (void)reader->GetUpdateEvent();
}

void ExercisePublisher(CStats& stats, Rng& rng)
{
    stats.SetStats1And2(rng.Edgy32(), rng.Edgy32());
    stats.AccumulateFrameStats(rng.Edgy32(), rng.Edgy32(), rng.Edgy32());
    stats.AccumulateStat32(rng.Edgy32());
    stats.AccumulateStat38(rng.Edgy32());
    stats.IncrementStat17();
    stats.AddToStat23(rng.Edgy32());
    stats.SetStat31(rng.Next64());
}

// The opener's view of the channel: the size it reports must lie inside its mapping.
void ExerciseOpener(FuzzRun& run, const wchar_t* name, EventChannel& creator)
{
    EventChannel opener;
    Watched w(run, "EventChannel opener");
    if (opener.Open(name, 0) != kChannelOk) {
        return;  // a header that claims too much is refused: fine
    }
    EventChannelHeader* header = nullptr;
    void* data = nullptr;
    opener.GetPointers(&header, &data);
    const size_t mapped = RegionSize(header);
    for (int i = 0; i < 4; ++i) {
        const uint32_t size = opener.GetDataSize();
        if (uint64_t(size) + kEventChannelHeaderSize > mapped) {
            run.Fail("an opened channel reports %u data bytes in a mapping of %zu", size, mapped);
            break;
        }
        // A consumer reads what the channel says it holds.
        volatile uint8_t sum = 0;
        for (uint32_t b = 0; b < size; b += 61) {
            sum = static_cast<uint8_t>(sum + static_cast<const volatile uint8_t*>(data)[b]);
        }
        creator.Signal();
        (void)opener.Poll();
        (void)opener.IsPeerAlive();
        (void)opener.GetVersion();
        (void)opener.GetHeaderSize();
    }
    opener.Close();
}

// With the memory sane again, a fresh publisher, reader and channel work exactly.
void CheckSane(FuzzRun& run, Directory& directory, const wchar_t* channelName)
{
    Watched w(run, "sane publisher, reader and channel");
    directory.Clear();
    {
        CStats stats;
        stats.SetStats1And2(640, 480);
        CVBaseStats reader(L"", 0, L"", nullptr);
        if (reader.GetStatCount() != kVideoSourceStatCount) {
            run.Fail("after sane memory a reader sees %u statistics, not %u", reader.GetStatCount(),
                     kVideoSourceStatCount);
        } else {
            reader.Copy();
            if (reader.GetStat(1) != 640 || reader.GetStat(2) != 480) {
                run.Fail("after sane memory a reader reads %u x %u, not 640 x 480", reader.GetStat(1), reader.GetStat(2));
            }
        }
    }
    EventChannel creator, opener;
    if (creator.Create(channelName, 100) != kChannelOk || opener.Open(channelName, 0) != kChannelOk ||
        opener.GetDataSize() != 100) {
        run.Fail("after sane memory a new channel of 100 bytes does not open with 100 bytes");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    FuzzRun run("shared_memory_fuzz", argc, argv, 1000);
    Rng& rng = run.Random();
    Directory directory;
    if (!directory.Ok()) {
        run.Fail("cannot create the statistics directory");
        return run.Finish();
    }
    wchar_t channelName[64];
    std::swprintf(channelName, 64, L"Local\\KvFuzzChannel%lu", GetCurrentProcessId());
    const std::wstring desc = std::wstring(kVideoSourceStatsName) + L"DESC";
    const std::wstring data = std::wstring(kVideoSourceStatsName) + L"DATA";
    Peer peer(run.Opts().seed * 7919u + 1);

    for (uint64_t i = 0; i < run.Opts().cases; ++i) {
        run.BeginCase(i, "peer writes while publisher, readers and channel work");
        if (rng.Percent(50)) {
            directory.Clear();
        }
        std::unique_ptr<CStats> stats;
        EventChannel creator;
        {
            Watched w(run, "CStats constructor and EventChannel::Create");
            stats.reset(new CStats());
            creator.Create(channelName, rng.Percent(50) ? rng.Below(64) : rng.Below(20000));
        }
        std::vector<PeerView> views;
        views.push_back(OpenPeerView(kStatsDirectoryName));
        views.push_back(OpenPeerView(desc));
        views.push_back(OpenPeerView(data));
        views.push_back(OpenPeerView(channelName));
        peer.SetViews(std::move(views));
        peer.Start();

        const uint32_t steps = 1 + rng.Below(6);
        for (uint32_t s = 0; s < steps; ++s) {
            switch (rng.Below(3)) {
            case 0: ExerciseReader(run, rng); break;
            case 1: {
                Watched w(run, "CStats accessors");
                ExercisePublisher(*stats, rng);
                break;
            }
            default: ExerciseOpener(run, channelName, creator); break;
            }
        }

        peer.Stop();
        peer.SetViews({});
        {
            Watched w(run, "CStats destructor and EventChannel::Close");
            stats.reset();
            creator.Close();
        }
        if (i % 16 == 15) {
            CheckSane(run, directory, channelName);
        }
        if (i == 50) {
            run.MarkResources();
        }
    }
    run.CheckResources(16, 16u << 20);
    std::printf("peer writes: %llu\n", static_cast<unsigned long long>(peer.Writes()));
    return run.Finish();
}
