// Load, session, unload, as the product's output pin lives it: the dispatcher loads the library
// for a session opened on one thread, long-lived streaming threads encode through it, and the
// session's close unloads the library while those threads still run. Round after round, the
// process's handles, committed private memory and the bytes in use in its heaps stay flat:
// nothing the library keeps per thread or per load (its C++ runtime's own blocks too) may outlive
// its unload. Nothing else in this process holds the library, so every close really
// unloads it.

#include "LibraryTestSupport.h"
#include "support/ProcessMemory.h"
#include "support/WorkerThread.h"

#include <memory>
#include <vector>

using namespace vrktest;
using kvtest::WorkerThread;

namespace {

constexpr int kW = 160;
constexpr int kH = 96;

bool LibraryLoaded() { return GetModuleHandleW(L"libvrkhw64.dll") != nullptr; }

// One session: opened and initialised here, a frame encoded on each worker in turn, closed here.
void SessionRound(std::vector<std::unique_ptr<WorkerThread>>& workers) {
  VRKSession* session = OpenSession();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(LibraryLoaded());
  EncoderParams p(kW, kH);
  ASSERT_EQ(VRKVideoENCODE_Init(session, &p.par), VRK_ERR_NONE);
  SystemFrame frame(kW, kH);
  Output out(256 * 1024);
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i]->Run([&] {
      frame.Fill(int(i));
      vrkFrameSurface surface = frame.Surface(p.par);
      EXPECT_EQ(EncodeOne(session, &surface, &out.bs, i == 0), VRK_ERR_NONE) << "worker " << i;
      EXPECT_GT(out.TakePlain().size(), 0u) << "worker " << i;
    });
  }
  EXPECT_EQ(VRKVideoENCODE_Close(session), VRK_ERR_NONE);
  EXPECT_EQ(VRKClose(session), VRK_ERR_NONE);
  EXPECT_FALSE(LibraryLoaded()) << "the session's close unloads the library";
}

TEST(LibraryUnload, RoundsOfLoadEncodeUnloadOnLiveThreadsLeaveHandlesAndMemoryFlat) {
  ASSERT_FALSE(LibraryLoaded());
  std::vector<std::unique_ptr<WorkerThread>> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(std::make_unique<WorkerThread>());

  constexpr int kRounds = 12;
  kvtest::ProcessResources baseline;
  kvtest::HeapCensus heapsBaseline;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    SessionRound(workers);
    if (::testing::Test::HasFatalFailure()) return;
    // The first rounds may grow the process's own heaps and loader tables once.
    if (round == 1) {
      baseline = kvtest::MeasureProcessResources();
      heapsBaseline = kvtest::TakeHeapCensus();
    }
  }
  const kvtest::ProcessResources end = kvtest::MeasureProcessResources();
  const kvtest::HeapCensus heapsEnd = kvtest::TakeHeapCensus();
  // Three threads over ten rounds: a per-thread leak of even one handle would show as 30.
  EXPECT_LE(end.handles, baseline.handles + 2) << "handles " << baseline.handles << " -> " << end.handles;
  EXPECT_LE(end.privateBytes, baseline.privateBytes + 1024u * 1024u)
      << "private bytes " << baseline.privateBytes << " -> " << end.privateBytes;
  // The heaps' committed pages absorb many rounds of a small leak; the blocks in use show it.
  EXPECT_LE(heapsEnd.busyBytes, heapsBaseline.busyBytes + 32u * 1024u)
      << "heap bytes in use " << heapsBaseline.busyBytes << " -> " << heapsEnd.busyBytes << ", blocks "
      << heapsBaseline.busyBlocks << " -> " << heapsEnd.busyBlocks;
}

}  // namespace
