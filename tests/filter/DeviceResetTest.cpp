// Graphics-device resets through a real Wine filter graph (filter -> Sample Grabber) over the
// graphics stand-in and the stand-in encoding library: runs that end after the agent reported a
// device reset, then a plain run, then the filter released. A reset run's library sessions and
// encoders are not closed, since their Close would go into the device that was reset, and the
// library offers no other way to end them: they stay open for the life of the process, the main
// and the black-frame encoder's of every reset run, and nothing more. What the library still holds
// of the released pin, its frame-allocator record, reaches nothing of it: a call through it answers
// "missing handle". A run without a reset closes its own sessions.
//
// Its own executable: the sessions it leaves open stay for the rest of the process.
#include "AgentGraphFixture.h"
#include "KavuFilterInterface.h"
#include "support/VrkRecords.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace kvtest;

using DeviceReset = kvtest::AgentGraph;

constexpr uint32_t kResetRuns = 10;

// A run opens a library session for each encoder it starts: the main and, on the Direct3D 11
// path, the black-frame encoder.
uint32_t SessionsPerRun(const DeviceReset& t)
{
    return t.Dx11() ? 2u : 1u;
}

// One run in which the agent reports a device reset once frames flow; then the stop.
void RunWithDeviceReset(DeviceReset& t)
{
    t.m_recorder.Take();
    ASSERT_TRUE(SUCCEEDED(t.m_control->Run()));
    EXPECT_TRUE(t.WaitForSamples(5));
    EXPECT_EQ(t.Set(VIDEO_FILTER_SET_TDR_RESTART), S_OK);
    EXPECT_LT(t.TimedStop(), 1.0);
    t.CheckRun(t.m_recorder.Take(), false);
}

void TenResetRunsThenThePinReleased(DeviceReset& t)
{
    VrkRecords& records = VrkRecords::Instance();
    const uint32_t perRun = SessionsPerRun(t);
    const VrkRecords::Open before = records.OpenNow();
    records.Reset();
    for (uint32_t run = 0; run < kResetRuns; ++run) {
        SCOPED_TRACE(run);
        RunWithDeviceReset(t);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    const uint32_t resetSessions = records.Sessions();
    EXPECT_EQ(resetSessions, kResetRuns * perRun);
    t.CheckRun(t.RunFor(5), false);
    t.m_g.Close();
    EXPECT_EQ(t.ReleaseFilter(), 0u);

    // What stays open: the session and the encoder of each encoder of every reset run.
    const VrkRecords::Open after = records.OpenNow();
    EXPECT_EQ(after.sessions, before.sessions + kResetRuns * perRun);
    EXPECT_EQ(after.encoders, before.encoders + kResetRuns * perRun);
    const uint32_t opened = records.Sessions();
    ASSERT_EQ(opened, resetSessions + perRun) << "the plain run's sessions, and the released pin opened none";
    for (uint32_t i = 0; i < opened; ++i) {
        SCOPED_TRACE(i);
        VrkStandinReceived r = {};
        ASSERT_TRUE(records.Get(int32_t(i), r));
        const bool resetRun = i < resetSessions;
        EXPECT_EQ(r.sessionOpen, resetRun ? 1u : 0u);
        EXPECT_EQ(r.encoderOpen, resetRun ? 1u : 0u);
        if (resetRun) {
            // The record the open session holds reaches nothing of the released pin.
            ASSERT_EQ(r.allocatorSet, 1u);
            EXPECT_EQ(r.allocator.Free(r.allocator.pthis, nullptr), VRK_ERR_INVALID_HANDLE);
            vrkFrameAllocRequest request = {};
            vrkFrameAllocResponse response = {};
            EXPECT_EQ(r.allocator.Alloc(r.allocator.pthis, &request, &response), VRK_ERR_INVALID_HANDLE);
        }
    }
}

TEST_P(DeviceReset, Scenario)
{
    ASSERT_TRUE(VrkRecords::Instance().Ok());
    GetParam().body(*this);
}

const AgentScenario kScenarios[] = {
    {"TenResetRunsThenThePinReleased", 11, TenResetRunsThenThePinReleased},
    {"TenResetRunsThenThePinReleased", 9, TenResetRunsThenThePinReleased},
};

INSTANTIATE_TEST_SUITE_P(Agent, DeviceReset, ::testing::ValuesIn(kScenarios), AgentScenarioName);

}  // namespace
