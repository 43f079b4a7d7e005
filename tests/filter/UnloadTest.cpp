// The product DLL unloaded and loaded again under an agent's long-lived threads: an agent's
// threads create the filter, query and command it through its control interface and release it;
// once DllCanUnloadNow answers S_OK the DLL is freed, and the next round loads it again, while
// the threads live on. Nothing the DLL (or the runtime linked into it) keeps per calling thread may
// outlive the unload, so round after round the process's handles stay flat, and so do the bytes
// in use in its heaps (what the runtime takes at each load included).

#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KavuFilterInterface.h"
#include "support/ProcessMemory.h"
#include "support/WorkerThread.h"
#include "tests/filter/FilterTestSupport.h"

using namespace kvtest;

namespace {

bool ProductLoaded() { return GetModuleHandleW(L"KVSecureSourceFilter.dll") != nullptr; }

IKavuFilterInterface* CreateControl(const ProductDll& dll)
{
    IClassFactory* factory = nullptr;
    EXPECT_EQ(dll.GetClassObject(kFilterClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    if (factory == nullptr) {
        return nullptr;
    }
    IKavuFilterInterface* control = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKavuFilterInterface, reinterpret_cast<void**>(&control)), S_OK);
    factory->Release();
    return control;
}

// The queries and a command an agent sends without a graph or a driver connection.
void QueryAndCommand(IKavuFilterInterface* control)
{
    const uint32_t show = 1;
    EXPECT_EQ(control->SetParam(VIDEO_FILTER_SET_CURSORVISIBLE, const_cast<uint32_t*>(&show), nullptr), S_OK);
    for (const UINT32 id : {VIDEO_FILTER_QUERY_ISCURSORVISIBLE, VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE,
                            VIDEO_FILTER_QUERY_ISMODESTALLED, VIDEO_FILTER_QUERY_ACTIVEGPU}) {
        uint32_t answer = 0;
        EXPECT_EQ(control->GetParam(id, &answer, nullptr), S_OK) << "query " << id;
    }
    uint64_t counter = 0;
    EXPECT_EQ(control->GetParam(VIDEO_FILTER_QUERY_CIPHER_COUNTER, &counter, nullptr), S_OK);
}

// One round: the first worker loads the DLL and creates the filter, each worker queries and
// commands it, the first releases it and frees the DLL once it may be unloaded.
void LoadUseUnloadRound(std::vector<std::unique_ptr<WorkerThread>>& workers)
{
    std::unique_ptr<ProductDll> dll;
    IKavuFilterInterface* control = nullptr;
    workers[0]->Run([&] {
        dll = std::make_unique<ProductDll>();
        control = CreateControl(*dll);
    });
    ASSERT_NE(dll->Module(), nullptr) << "product DLL not found beside the test";
    ASSERT_NE(control, nullptr);
    for (size_t i = 0; i < workers.size(); ++i) {
        SCOPED_TRACE(i);
        workers[i]->Run([&] { QueryAndCommand(control); });
    }
    workers[0]->Run([&] {
        EXPECT_EQ(control->Release(), 0u);
        EXPECT_EQ(dll->CanUnloadNow(), S_OK) << "the DLL must be unloadable once its objects are gone";
        dll.reset();
    });
    EXPECT_FALSE(ProductLoaded()) << "nothing else holds the product DLL, so freeing it unloads it";
}

TEST(ProductUnload, RoundsOfLoadUseUnloadOnLiveAgentThreadsLeaveHandlesAndHeapsFlat)
{
    ASSERT_FALSE(ProductLoaded());
    std::vector<std::unique_ptr<WorkerThread>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_unique<WorkerThread>());
        workers.back()->Run([] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); });
    }

    constexpr int kRounds = 12;
    ProcessResources baseline;
    HeapCensus heapsBaseline;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        LoadUseUnloadRound(workers);
        if (::testing::Test::HasFatalFailure()) {
            break;
        }
        // The first rounds may grow the process's own heaps and loader tables once.
        if (round == 1) {
            baseline = MeasureProcessResources();
            heapsBaseline = TakeHeapCensus();
        }
    }
    const ProcessResources end = MeasureProcessResources();
    const HeapCensus heapsEnd = TakeHeapCensus();
    for (auto& worker : workers) {
        worker->Run([] { CoUninitialize(); });
    }
    // Three threads over ten rounds: a record kept per thread and load would show as 30 handles.
    EXPECT_LE(end.handles, baseline.handles + 2) << "handles " << baseline.handles << " -> " << end.handles;
    // The heaps' committed pages absorb many rounds of a small leak; the blocks in use show it.
    EXPECT_LE(heapsEnd.busyBytes, heapsBaseline.busyBytes + 32u * 1024u)
        << "heap bytes in use " << heapsBaseline.busyBytes << " -> " << heapsEnd.busyBytes << ", blocks "
        << heapsBaseline.busyBlocks << " -> " << heapsEnd.busyBlocks;
}

}  // namespace
