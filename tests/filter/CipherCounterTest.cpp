// The cipher counters of a protected stream through a real Wine filter graph (filter -> Sample
// Grabber) over the graphics stand-in (protected surface) and the stand-in encoding library: the
// main and the black-frame encoder encrypt under one key and vector, with black frames switched on
// and off every 250 ms, streams started again, the agent's counter command set back and set ahead,
// and the adaptive-bitrate restarts of a library that offers only API 1.1. No counter block may be
// used twice: the stand-in library's record of the key-stream range of every unit it handed out
// shows none used twice, and every delivered sample is one of those units at its own counter. The
// streams are left for LifecycleStreamCheck.sh, which decrypts each unit with openssl from the
// sample's counter and decodes the whole stream.
#include "AgentGraphFixture.h"
#include "KavuFilterInterface.h"
#include "standins/agent/AbrStandinControl.h"
#include "standins/gfx/GfxControl.h"
#include "support/VrkRecords.h"

#include <windows.h>

#include <gtest/gtest.h>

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
    size_t matched = 0;
    for (const Delivered& d : delivered) {
        const uint64_t blocks = (d.data.size() + 15) / 16;
        for (const VrkStandinCipherRange& r : ranges) {
            if (r.counter == d.cipherCounter && r.blocks == blocks) {
                ++matched;
                break;
            }
        }
    }
    EXPECT_EQ(matched, delivered.size()) << "every sample carries the starting counter of its unit";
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

TEST_P(CipherCounters, Scenario)
{
    ASSERT_TRUE(VrkRecords::Instance().Ok());
    GetParam().body(*this);
}

// The black-frame encoder runs on Direct3D 11 surfaces: the scenarios are on that path.
const AgentScenario kScenarios[] = {
    {"BlackFramesRestartsAndTheCounterCommand", 11, BlackFramesRestartsAndTheCounterCommand},
    {"AdaptiveBitrateRestarts", 11, AdaptiveBitrateRestarts},
};

INSTANTIATE_TEST_SUITE_P(Protected, CipherCounters, ::testing::ValuesIn(kScenarios), AgentScenarioName);

}  // namespace
