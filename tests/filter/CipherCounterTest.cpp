// The cipher counters of a protected stream through a real Wine filter graph (filter -> Sample
// Grabber) over the graphics stand-in (protected surface) and the stand-in encoding library: the
// main and the black-frame encoder encrypt under one key and vector, with black frames switched on
// and off every 250 ms, streams started again, the agent's counter command set back and set ahead,
// and the adaptive-bitrate restarts of a library that offers only API 1.1. No counter block may be
// used twice: the stand-in library's record of the key-stream range of every unit it handed out
// shows none used twice, and every delivered sample is one of those units at its own counter. The
// record of the counters used under a vector lasts as long as the process: a filter made after one
// was released, under the same vector, starts past every block the first one used, even when the
// agent sets its counter to 0; under a new vector it may start at 0. The streams are left for
// LifecycleStreamCheck.sh, which decrypts each unit with openssl from the sample's counter and
// decodes the whole stream.
#include "AgentGraphFixture.h"
#include "KavuFilterInterface.h"
#include "standins/agent/AbrStandinControl.h"
#include "standins/gfx/GfxControl.h"
#include "support/VrkRecords.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvtest;

using CipherCounters = kvtest::AgentGraph;

// A counter the agent sets far beyond anything the runs use.
constexpr uint64_t kFarCounter = 1ull << 40;

// The agent's test key for the life of the object: the stream's vector the agent sets is kept
// there for the filters made later.
class ScopedTestKey {
public:
    ScopedTestKey()
    {
        HKEY key = nullptr;
        m_made = RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
                 ERROR_SUCCESS;
        if (m_made) {
            RegCloseKey(key);
        }
    }
    ~ScopedTestKey() { RegDeleteTreeW(HKEY_CURRENT_USER, kPath); }
    bool Made() const { return m_made; }

private:
    static constexpr const wchar_t* kPath = L"Software\\Veloq Corporation\\QorAgentTest";
    bool m_made = false;
};

// One protected run of `seconds` while the agent's thread switches black frames on and off every
// 250 ms (and calls `midway`, when given, after the fourth switch); answers what it delivered,
// checked, and leaves it for the decoder.
std::vector<Delivered> ToggledRun(CipherCounters& t, const std::string& label, double seconds,
                                  const std::function<void()>& midway = nullptr)
{
    std::atomic<bool> done(false);
    std::atomic<int> switches(0);
    std::thread agent([&]() {
        bool on = false;
        while (!done.load()) {
            Sleep(250);
            on = !on;
            t.Set(VIDEO_FILTER_SET_BLACK_FRAME, on ? 1 : 0, on ? 1 : 0);
            if (++switches == 4 && midway) {
                midway();
            }
        }
        t.Set(VIDEO_FILTER_SET_BLACK_FRAME, 0, 0);
    });
    std::vector<Delivered> samples = t.RunFor(size_t(seconds * 10), seconds);
    done = true;
    agent.join();
    EXPECT_GE(switches.load(), 4) << label;
    t.CheckRun(samples, true);
    t.SaveForDecode(label, samples);
    return samples;
}

// Every delivered sample is one of the library's units, at its counter and of its size, under `iv`.
void CheckSamplesAreUnits(const std::vector<Delivered>& delivered, const std::vector<VrkStandinCipherRange>& ranges,
                          const uint8_t* iv, const char* label)
{
    size_t matched = 0;
    for (const Delivered& d : delivered) {
        const uint64_t blocks = (d.data.size() + 15) / 16;
        for (const VrkStandinCipherRange& r : ranges) {
            if (r.counter == d.cipherCounter && r.blocks == blocks && std::memcmp(r.iv, iv, 8) == 0) {
                ++matched;
                break;
            }
        }
    }
    EXPECT_EQ(matched, delivered.size()) << label << ": every sample carries the starting counter of its unit";
}

// The stand-in's record of every unit's key stream: units of both encoders' sessions, switching
// from one to the other at least `switches` times; no counter block of the stream's vector used
// twice; every delivered sample one of the units, at its counter and of its size.
void CheckNoCounterBlockUsedTwice(const std::vector<Delivered>& delivered, size_t switches)
{
    uint32_t used = 0;
    const std::vector<VrkStandinCipherRange> ranges = VrkRecords::Instance().CipherRanges(&used);
    ASSERT_EQ(ranges.size(), used) << "the library kept every range";
    ASSERT_GE(ranges.size(), delivered.size());
    size_t changes = 0;
    for (size_t i = 1; i < ranges.size(); ++i) {
        changes += ranges[i].session != ranges[i - 1].session ? 1 : 0;
    }
    EXPECT_GE(changes, switches) << "units of the main and the black-frame encoder interleaved";
    EXPECT_EQ(FirstReusedCounterBlock(ranges), "");
    for (const VrkStandinCipherRange& r : ranges) {
        EXPECT_EQ(std::memcmp(r.iv, kStreamIV, 8), 0) << "the stream's vector, unit at " << r.counter;
    }
    CheckSamplesAreUnits(delivered, ranges, kStreamIV, "stream");
}

void Append(std::vector<Delivered>& all, const std::vector<Delivered>& run)
{
    all.insert(all.end(), run.begin(), run.end());
}

// The protected surface from the next run on: after a first (clear) run, each run starts with the
// surface's protected state as it is then.
void ProtectNextRuns(CipherCounters& t)
{
    t.CheckRun(t.RunFor(3), false);
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
}

// Black frames interleaved with the desktop, the counter set back to 0 during the run and before
// the next one (a new stream of both encoders), then set ahead: the run after it starts exactly
// there.
void BlackFramesRestartsAndTheCounterCommand(CipherCounters& t)
{
    VrkRecords::Instance().Reset();
    ProtectNextRuns(t);
    std::vector<Delivered> all;
    uint64_t zero = 0;
    Append(all, ToggledRun(t, "run0", 2.5, [&] {
               EXPECT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_CIPHER_COUNTER, &zero, nullptr), S_OK);
           }));
    ASSERT_FALSE(::testing::Test::HasFailure());

    ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_CIPHER_COUNTER, &zero, nullptr), S_OK);
    UINT64 next = 0;
    ASSERT_EQ(t.m_ctl->GetParam(VIDEO_FILTER_QUERY_CIPHER_COUNTER, &next, nullptr), S_OK);
    EXPECT_GT(next, all.back().cipherCounter) << "a counter set back leaves the next start past what was used";
    const std::vector<Delivered> second = ToggledRun(t, "run1", 2.0);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0].cipherCounter, next) << "the new stream starts where the query said";
    Append(all, second);

    uint64_t ahead = kFarCounter;
    ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_CIPHER_COUNTER, &ahead, nullptr), S_OK);
    const std::vector<Delivered> third = ToggledRun(t, "run2", 1.5);
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(third[0].cipherCounter, kFarCounter) << "a counter set ahead is where the next stream starts";
    Append(all, third);

    EXPECT_FALSE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCRYPTION_ERROR));
    CheckNoCounterBlockUsedTwice(all, 3 * 4);
}

// A library that offers only API 1.1 restarts the main encoder at every bitrate change of the
// adaptive-bitrate plug-in (a GOP of one frame: changes at every other GOP start), with black
// frames between.
void AdaptiveBitrateRestarts(CipherCounters& t)
{
    ScopedVariable api("VRK_STANDIN_MAX_API", "1.1");
    const std::wstring folder = AbrStandinFolder(L"full");
    HMODULE agent = LoadLibraryExW((folder + L"KavuAgent.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    HMODULE plugin =
        LoadLibraryExW((folder + L"KavuAdaptiveBitrate.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto getState =
        plugin != nullptr ? reinterpret_cast<PFN_AbrStandin_GetState>(GetProcAddress(plugin, "AbrStandin_GetState"))
                          : nullptr;
    if (agent != nullptr && plugin != nullptr && getState != nullptr) {
        VrkRecords::Instance().Reset();
        ProtectNextRuns(t);
        uint16_t gop = 1;
        EXPECT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_GOP_SIZE, &gop, nullptr), S_OK);
        EXPECT_EQ(t.Set(VIDEO_FILTER_SET_BITRATE, 4000000, 6000000), S_OK);
        EXPECT_EQ(t.Set(VIDEO_FILTER_SET_ADAPTIVE_BITRATE, 1), S_OK);
        AbrStandinState before = {};
        getState(&before);
        const std::vector<Delivered> samples = ToggledRun(t, "abr", 3.0);
        AbrStandinState after = {};
        getState(&after);
        EXPECT_GE(after.newEncodeValueSetCalls, before.newEncodeValueSetCalls + 5) << "bitrate restarts";
        EXPECT_FALSE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCRYPTION_ERROR));
        CheckNoCounterBlockUsedTwice(samples, 4);
    } else {
        ADD_FAILURE() << "the adaptive-bitrate stand-ins are not beside the executable";
    }
    if (plugin != nullptr) {
        FreeLibrary(plugin);
    }
    if (agent != nullptr) {
        FreeLibrary(agent);
    }
}

// How the agent starts filter B's stream after filter A's was released.
struct NextFilter {
    const char* label;
    bool newVector;     // B's agent sets a vector of its own (else B takes A's from the registry)
    bool counterZero;   // B's agent sets its counter to 0 before the stream
};

// A new vector for B's stream.
const uint8_t kOtherIV[8] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};

// Filter A streams protected and is released; filter B, made next in the same process, streams
// under A's vector (as a filter made after a release takes it from the registry) or under a new
// one. Under A's vector B starts past every counter block A used, whatever counter the agent set;
// under a new one it starts at 0. No block is used twice under one vector, and every unit of both
// decrypts and decodes (LifecycleStreamCheck.sh).
void FilterAfterAReleasedOne(CipherCounters& t, const NextFilter& how)
{
    const ScopedTestKey testKey;
    ASSERT_TRUE(testKey.Made());
    // With the test key there, the agent's vector is kept for the filters made later.
    ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_STREAM_IV, const_cast<uint8_t*>(kStreamIV), nullptr), S_OK);
    VrkRecords::Instance().Reset();
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
    t.ReplaceFilter();  // connected while the surface is protected: A's first run is encrypted
    const std::string label = std::string(how.label);
    const std::vector<Delivered> a = t.RunFor(20);
    t.CheckRun(a, true);
    t.SaveForDecode(label + "_A", a);
    uint64_t endOfA = 0;
    for (const VrkStandinCipherRange& r : VrkRecords::Instance().CipherRanges()) {
        endOfA = std::max(endOfA, r.counter + r.blocks);
    }

    t.ReplaceFilter();
    // A vector new to the process: one of each scenario row's own.
    uint8_t other[8];
    std::memcpy(other, kOtherIV, sizeof(other));
    other[7] = uint8_t(other[7] ^ t.GetParam().dxVersion);
    const uint8_t* iv = how.newVector ? other : kStreamIV;
    if (how.newVector) {
        ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_STREAM_IV, other, nullptr), S_OK);
    }
    if (how.counterZero) {
        uint64_t zero = 0;
        ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_CIPHER_COUNTER, &zero, nullptr), S_OK);
    }
    UINT64 next = 0;
    ASSERT_EQ(t.m_ctl->GetParam(VIDEO_FILTER_QUERY_CIPHER_COUNTER, &next, nullptr), S_OK);
    if (how.newVector) {
        EXPECT_EQ(next, 0u) << "a new vector starts a record of its own";
    } else {
        EXPECT_GE(next, endOfA) << "B starts past every block A used under the vector";
    }
    const std::vector<Delivered> b = t.RunFor(20);
    t.CheckRun(b, true);
    t.SaveForDecode(label + "_B", b, iv);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0].cipherCounter, next) << "B's stream starts where the query said";

    uint32_t used = 0;
    const std::vector<VrkStandinCipherRange> ranges = VrkRecords::Instance().CipherRanges(&used);
    ASSERT_EQ(ranges.size(), used) << "the library kept every range";
    EXPECT_EQ(FirstReusedCounterBlock(ranges), "");
    CheckSamplesAreUnits(a, ranges, kStreamIV, "A");
    CheckSamplesAreUnits(b, ranges, iv, "B");
    EXPECT_FALSE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCRYPTION_ERROR));
}

void SameVectorAfterRelease(CipherCounters& t)
{
    FilterAfterAReleasedOne(t, {"same", false, false});
}

void SameVectorAfterReleaseCounterZero(CipherCounters& t)
{
    FilterAfterAReleasedOne(t, {"same_zero", false, true});
}

void NewVectorAfterRelease(CipherCounters& t)
{
    FilterAfterAReleasedOne(t, {"new", true, true});
}

TEST_P(CipherCounters, Scenario)
{
    ASSERT_TRUE(VrkRecords::Instance().Ok());
    GetParam().body(*this);
}

// The black-frame encoder runs on Direct3D 11 surfaces: its scenarios are on that path; a filter
// after a released one streams on both.
const AgentScenario kScenarios[] = {
    {"BlackFramesRestartsAndTheCounterCommand", 11, BlackFramesRestartsAndTheCounterCommand},
    {"AdaptiveBitrateRestarts", 11, AdaptiveBitrateRestarts},
    {"SameVectorAfterRelease", 11, SameVectorAfterRelease},
    {"SameVectorAfterRelease", 9, SameVectorAfterRelease},
    {"SameVectorAfterReleaseCounterZero", 11, SameVectorAfterReleaseCounterZero},
    {"SameVectorAfterReleaseCounterZero", 9, SameVectorAfterReleaseCounterZero},
    {"NewVectorAfterRelease", 11, NewVectorAfterRelease},
    {"NewVectorAfterRelease", 9, NewVectorAfterRelease},
};

INSTANTIATE_TEST_SUITE_P(Protected, CipherCounters, ::testing::ValuesIn(kScenarios), AgentScenarioName);

}  // namespace
