// Fuzz harness: the filter's control interface, GetParam and SetParam with every id 0-63 and
// null, small, huge, negative, non-finite and random arguments, in every state of a filter's
// life: before any setting, connected, running, between runs.
//
// Arguments follow each command's documented shape: a value or flag is any 64-bit number; an
// argument read through a pointer is null or points to a buffer of exactly the documented size
// between guard pages (so a read or write one byte beyond faults), filled with edge-case data;
// a callback is null or this harness's own. Every call is watched (over a second is a failure).
//
// One round is one filter: a batch of random calls in each state; after the connected, running
// and between-runs batches the filter is set sanely and run, and must stream at the requested
// rate. A filter that asked for a restart (its stream event), or whose settings cannot be made
// sane again, is replaced by a new one, which must then stream. Handles and committed memory must
// stay flat over the rounds.
#include "FuzzGraph.h"
#include "FuzzSupport.h"

#include "KavuFilterInterface.h"
#include "filter/KVSourceOutputPin.h"

#include <cstdio>
#include <cstring>
#include <memory>

using kvfuzz::FuzzGraph;
using kvfuzz::FuzzRun;
using kvfuzz::GuardedBuffer;
using kvfuzz::Rng;
using kvfuzz::Watched;

namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr double kFps = 30.0;
// The stream must reach this share of the requested rate (a loose floor: the machine is shared).
constexpr double kRateFloor = 0.5;

// How a command reads each of its two arguments.
enum Shape : uint8_t {
    kValue,     // the argument itself (value, flag or 64-bit value)
    kNone,      // not read
    kU16,       // -> u16
    kU32,       // -> u32
    kU64,       // -> u64
    kDouble,    // -> double
    kBytes6,    // -> 6 bytes
    kBytes8,    // -> 8 bytes
    kNull,      // must be null or a valid object (an interface the filter would call): null here
    kCallback,  // null or this harness's callback
};

struct Command {
    Shape p1, p2;
};

// SetParam ids 0-63; ids without a command take any values.
Command SetShape(uint32_t id)
{
    switch (id) {
    case 0: case 2: case 4: case 23: return {kU32, kNone};
    case 7: return {kBytes8, kNone};
    case 17: return {kBytes6, kNone};
    case 19: case 20: case 38: return {kDouble, kNone};
    case 22: case 24: case 25: case 26: case 28: case 29: return {kU16, kNone};
    case 30: return {kNull, kNone};
    case 37: return {kValue, kDouble};
    case 46: return {kCallback, kValue};
    case 48: return {kDouble, kDouble};
    case 54: return {kU64, kNone};
    default: return {kValue, kValue};
    }
}

size_t ShapeBytes(Shape s)
{
    switch (s) {
    case kU16: return 2;
    case kU32: return 4;
    case kU64: case kDouble: case kBytes8: return 8;
    case kBytes6: return 6;
    default: return 0;
    }
}

void HarnessCallback(void*, const void*) {}

// Guarded buffers of each documented size, reused (a fresh allocation per call would dominate).
class Buffers {
public:
    uint8_t* For(Shape s, int slot)
    {
        const size_t bytes = ShapeBytes(s);
        std::unique_ptr<GuardedBuffer>& b = m_buffers[slot][bytes];
        if (!b) {
            b.reset(new GuardedBuffer(bytes));
        }
        return b->Data();
    }

private:
    std::unique_ptr<GuardedBuffer> m_buffers[2][9];
};

uint64_t EdgyValue(Rng& rng)
{
    switch (rng.Below(6)) {
    case 0: return 0;
    case 1: return static_cast<uint64_t>(-static_cast<int64_t>(rng.Below(1000)));  // negative
    case 2: return 0xFFFFFFFFull << (32 * rng.Below(2));                           // huge
    case 3: return rng.Next64();
    case 4: return rng.Below(100);                                                   // small
    default: return rng.Edgy32();
    }
}

void* MakeArg(Rng& rng, Buffers& buffers, Shape s, int slot)
{
    switch (s) {
    case kValue: return reinterpret_cast<void*>(static_cast<uintptr_t>(EdgyValue(rng)));
    case kNone: return rng.Percent(50) ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(rng.Next64()));
    case kNull: return nullptr;
    case kCallback: return rng.Percent(50) ? nullptr : reinterpret_cast<void*>(&HarnessCallback);
    default: break;
    }
    if (rng.Percent(10)) {
        return nullptr;
    }
    uint8_t* p = buffers.For(s, slot);
    if (s == kDouble) {
        const double d = rng.EdgyDouble();
        std::memcpy(p, &d, sizeof(d));
    } else if (s == kU16 || s == kU32 || s == kU64) {
        const uint64_t v = rng.Percent(50) ? EdgyValue(rng) : rng.Edgy32();
        std::memcpy(p, &v, ShapeBytes(s));
    } else {
        rng.Fill(p, ShapeBytes(s));
    }
    return p;
}

// One random GetParam or SetParam.
void OneCall(FuzzRun& run, Rng& rng, Buffers& buffers, IKavuFilterInterface* control)
{
    const uint32_t id = rng.Below(64);
    static char what[64];
    if (rng.Percent(15)) {
        // Queries write a u32 (ids 1-4) or a u64 (id 5) through p1; other ids write nothing.
        const Shape out = id == 5 ? kU64 : kU32;
        void* p1 = rng.Percent(10) ? nullptr : buffers.For(id >= 1 && id <= 5 ? out : kU64, 0);
        std::snprintf(what, sizeof(what), "GetParam(%u)", id);
        Watched w(run, what);
        const HRESULT hr = control->GetParam(id, p1, nullptr);
        const HRESULT expected = id == 0 || id > 5 ? VIDEO_FILTER_RESULT_INVALID_QUERY : p1 == nullptr ? E_POINTER : S_OK;
        if (hr != expected) {
            run.Fail("GetParam(%u, %p) answered %#lx, not %#lx", id, p1, static_cast<unsigned long>(hr),
                     static_cast<unsigned long>(expected));
        }
        return;
    }
    const Command shape = SetShape(id);
    void* p1 = MakeArg(rng, buffers, shape.p1, 0);
    void* p2 = MakeArg(rng, buffers, shape.p2, 1);
    std::snprintf(what, sizeof(what), "SetParam(%u, %p, %p)", id, p1, p2);
    Watched w(run, what);
    const HRESULT hr = control->SetParam(id, p1, p2);
    // Ids without a command change nothing and answer S_OK; 0 and 2 answer 87 without their value.
    const bool noCommand = id == 1 || id == 8 || id == 12 || id > 54;
    if (noCommand && hr != S_OK) {
        run.Fail("SetParam(%u), an id without a command, answered %#lx", id, static_cast<unsigned long>(hr));
    }
    if ((id == 0 || id == 2) && p1 == nullptr && hr != VIDEO_FILTER_RESULT_MISSING_ARGUMENT) {
        run.Fail("SetParam(%u) without its value answered %#lx, not 87", id, static_cast<unsigned long>(hr));
    }
}

void Batch(FuzzRun& run, Rng& rng, Buffers& buffers, IKavuFilterInterface* control, uint64_t calls, uint64_t* done)
{
    for (uint64_t i = 0; i < calls; ++i) {
        OneCall(run, rng, buffers, control);
        ++*done;
    }
}

// Sane settings, then a run that must stream at the requested rate. A filter that asked for a
// restart or whose settings cannot all be made sane again (a Direct3D version other than 9 or 11
// can never be changed back) still runs, watched, and is then replaced: the new one must stream.
bool StreamsSanely(FuzzRun& run, FuzzGraph& graph, uint64_t* replaced)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = attempt == 1;
        if (fresh) {
            ++*replaced;
            if (!graph.Create()) {
                return false;
            }
        }
        const bool sane = graph.SetSanely(kWidth, kHeight, kFps);
        if (fresh && (!sane || FAILED(graph.Connect()))) {
            run.Fail("a new filter cannot be set sanely and connected");
            return false;
        }
        graph.Stop();
        const uint32_t restartsBefore = graph.Counter().restartRequests;
        const HRESULT hr = graph.Run();
        const double rate = SUCCEEDED(hr) ? graph.MeasureRate(1500) : 0.0;
        graph.Stop();
        const bool restartAsked = graph.Counter().restartRequests > restartsBefore;
        if (run.Opts().verbose) {
            std::printf("stream check: run %#lx, %.1f frames per second, settings %s, restart %s\n",
                        static_cast<unsigned long>(hr), rate, sane ? "sane" : "refused", restartAsked ? "asked" : "no");
        }
        if (rate >= kFps * kRateFloor) {
            return true;
        }
        if (!fresh && (!sane || restartAsked)) {
            continue;  // the agent makes a new filter
        }
        run.Fail("a sanely set %s streams %.1f frames per second (run %#lx), %.0f asked", fresh ? "new filter" : "filter",
                 rate, static_cast<unsigned long>(hr), kFps);
        return false;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    FuzzRun run("control_fuzz", argc, argv, 4000);
    Rng& rng = run.Random();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kvfuzz::KeepEncodingLibraryLoaded();
    Buffers buffers;
    uint64_t calls = 0, replaced = 0, rounds = 0;
    // A round's calls over its four states; a round costs about four seconds of streaming.
    const uint64_t perState = run.Opts().cases < 10000 ? (run.Opts().cases + 3) / 4 : 2500;
    {
        FuzzGraph graph(run);
        while (calls < run.Opts().cases) {
            run.BeginCase(calls, "round: before any setting");
            if (!graph.Create()) {
                break;
            }
            Batch(run, rng, buffers, graph.Control(), perState, &calls);

            run.BeginCase(calls, "round: connected");
            graph.SetSanely(kWidth, kHeight, kFps);
            if (FAILED(graph.Connect())) {
                run.Fail("a sanely set filter does not connect");
                break;
            }
            Batch(run, rng, buffers, graph.Control(), perState, &calls);
            if (!StreamsSanely(run, graph, &replaced)) {
                break;
            }

            run.BeginCase(calls, "round: running");
            graph.SetSanely(kWidth, kHeight, kFps);
            graph.Run();
            Batch(run, rng, buffers, graph.Control(), perState, &calls);
            graph.Stop();
            if (!StreamsSanely(run, graph, &replaced)) {
                break;
            }

            run.BeginCase(calls, "round: between runs");
            Batch(run, rng, buffers, graph.Control(), perState, &calls);
            if (!StreamsSanely(run, graph, &replaced)) {
                break;
            }
            ++rounds;
            if (rounds == 2) {
                run.MarkResources();
            } else if (rounds % 10 == 0) {
                run.CheckResources(64, 64u << 20);
            }
            std::printf("round %llu: %llu calls, %llu filters replaced\n", static_cast<unsigned long long>(rounds),
                        static_cast<unsigned long long>(calls), static_cast<unsigned long long>(replaced));
            std::fflush(stdout);
        }
        graph.Destroy();
    }
    run.SetCasesRun(calls);
    run.CheckResources(64, 64u << 20);
    std::printf("control calls: %llu, filters replaced after a restart request or refused settings: %llu\n",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(replaced));
    CoUninitialize();
    return run.Finish();
}
