// The bound of the process's cipher counter records through a real Wine filter graph (filter ->
// Sample Grabber) over the graphics stand-in (protected surface) and the stand-in encoding
// library. The process remembers the counter blocks used under at most
// KVCipherCounterSource::kMaxVectors vectors and never forgets one. With the table full, a stream
// under a new vector is refused with the encryption-error event: no unit of it goes out and the
// library encrypts none. A vector the table holds streams on, past its own blocks.
//
// The table is filled in this process through the counter sources the encoders use, a stream's
// record per vector, as that many protected streams would fill it. Its own executable: the table
// stays full for the rest of the process.
#include "AgentGraphFixture.h"
#include "KavuFilterInterface.h"
#include "encoder/CipherCounterSource.h"
#include "standins/gfx/GfxControl.h"
#include "support/VrkRecords.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace kvtest;

using CounterBound = kvtest::AgentGraph;

// Vectors of the filling streams: 5A 5A 5A 5A and a number; and the refused one.
void FillerVector(uint32_t n, uint8_t iv[8])
{
    std::memset(iv, 0x5A, 4);
    for (int i = 0; i < 4; ++i) {
        iv[4 + i] = uint8_t(n >> (24 - 8 * i));
    }
}
const uint8_t kNewIV[8] = {0xC3, 0xC3, 0xC3, 0xC3, 0x00, 0x00, 0x00, 0x01};

size_t UnitsWithData(const std::vector<Delivered>& samples)
{
    size_t n = 0;
    for (const Delivered& d : samples) {
        n += d.data.empty() ? 0 : 1;
    }
    return n;
}

void NewVectorPastTheBound(CounterBound& t)
{
    VrkRecords::Instance().Reset();
    KvGfx_SetFault(KVGFX_FAULT_PROTECTED_BYTE, 1, 0, -1);
    ASSERT_NO_FATAL_FAILURE(t.ReplaceFilter());
    ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_STREAM_IV, const_cast<uint8_t*>(kStreamIV), nullptr), S_OK);
    t.CheckRun(t.RunFor(5), true);

    // Every other record taken: the table then refuses one more new vector.
    KVCipherCounterSource filler;
    uint32_t made = 0;
    uint8_t iv[8];
    for (FillerVector(made, iv); made < KVCipherCounterSource::kMaxVectors && filler.BeginStream(iv);
         FillerVector(made, iv)) {
        ++made;
    }
    EXPECT_LT(made, KVCipherCounterSource::kMaxVectors) << "the fixture's vector holds a record";
    EXPECT_FALSE(filler.BeginStream(kNewIV));

    t.m_events.Clear();
    ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_STREAM_IV, const_cast<uint8_t*>(kNewIV), nullptr), S_OK);
    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    const DWORD start = GetTickCount();
    while (!t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCRYPTION_ERROR) && GetTickCount() - start < 20000) {
        Sleep(5);
    }
    EXPECT_TRUE(t.m_events.Has(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCRYPTION_ERROR));
    Sleep(200);
    EXPECT_LT(t.TimedStop(), 1.0);
    EXPECT_EQ(UnitsWithData(t.m_recorder.Take()), 0u) << "no unit of the refused stream goes out";
    for (const VrkStandinCipherRange& r : VrkRecords::Instance().CipherRanges()) {
        EXPECT_NE(std::memcmp(r.iv, kNewIV, 8), 0) << "the library encrypted a unit under the refused vector";
    }

    // The fixture's vector still streams, past its own blocks.
    ASSERT_EQ(t.m_ctl->SetParam(VIDEO_FILTER_SET_STREAM_IV, const_cast<uint8_t*>(kStreamIV), nullptr), S_OK);
    t.CheckRun(t.RunFor(5), true);
    EXPECT_EQ(FirstReusedCounterBlock(VrkRecords::Instance().CipherRanges()), "");
}

TEST_P(CounterBound, Scenario)
{
    ASSERT_TRUE(VrkRecords::Instance().Ok());
    GetParam().body(*this);
}

const AgentScenario kScenarios[] = {
    {"NewVectorPastTheBound", 11, NewVectorPastTheBound},
    {"NewVectorPastTheBound", 9, NewVectorPastTheBound},
};

INSTANTIATE_TEST_SUITE_P(Protected, CounterBound, ::testing::ValuesIn(kScenarios), AgentScenarioName);

}  // namespace
