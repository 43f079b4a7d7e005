// The agent's threads of the race harness: each issues a seeded sequence of valid and invalid
// control calls (the groups of RaceFuzz.h) with a few milliseconds between them, while the
// driver's thread starts and stops the graph.
//
// Registrations are the agent's own bookkeeping and serialised by it (one lock around each
// SET_CHUNK_CALLBACK and SetEventSink), so that the harness knows which callback and sink are
// current. Every registration has a number; once the call that replaced or removed it has
// returned, the registration is retired: a call of a retired callback or sink, or one still
// running at that moment, is a failure (the agent frees what the call uses). The one exception
// is an unregistration from inside the call itself, which must return at once.
#include "RaceFuzz.h"

#include "KavuFilterInterface.h"
#include "stats/Notify.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace racefuzz {

namespace {

using kvfuzz::FuzzRun;
using kvfuzz::GuardedBuffer;
using kvfuzz::Rng;
using kvfuzz::Watched;

// How long the slow callback and the slow sink take, in milliseconds.
constexpr DWORD kSlowCallMs = 15;
// An unregistration from inside a call must return within this (it must not wait for itself).
constexpr ULONGLONG kInsideReturnMs = 1000;
// A registration numbered t lives in slot t % kPool, so number 65 takes over slot 1 from number 1.
// A slot's contents describe only the latest number that used it.
constexpr int kPool = 64;
constexpr uint64_t kPrintedRepeats = 3;

// Frame sizes the agents ask for: small, and some that are not multiples of 16.
const uint32_t kSizes[][2] = {{320, 240}, {176, 144}, {240, 136}, {160, 120}};

// Packs a number into the pointer-sized argument of SetParam. In a 32-bit build the cast to
// uintptr_t keeps only the low half of a 64-bit value.
void* Arg(uint64_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

// One slot of the bookkeeping. Agent threads write it under the lock while the filter's threads
// read it without the lock, hence the atomics.
struct Registration {
    std::atomic<uint64_t> token{0};
    std::atomic<bool> slow{false};
    // Good for one attempt: the first call that sees it clears it, whether or not the
    // unregistration then takes place.
    std::atomic<bool> inside{false};
    std::atomic<int> inFlight{0};
};

class AgentSink;

// Guarded buffers of each argument size, one set per thread.
struct Buffers {
    // u16 carries the two-byte codec settings, u32 the codec's fourcc and the answers of queries 1
    // to 4, u64 the answer of query 5.
    GuardedBuffer u16{2}, u32{4}, u64{8};
};

}  // namespace

// State shared by the agent threads, the driver's thread and the filter's calls. It outlives each
// filter: Start and Stop may alternate while the numbering, the counts and the sinks carry on.
struct Agents::Impl {
    Impl(FuzzRun& r, uint32_t g, int n) : run(r), groups(g), threadCount(n) { InitializeCriticalSection(&lock); }
    ~Impl() { DeleteCriticalSection(&lock); }

    FuzzRun& run;
    const uint32_t groups;
    const int threadCount;
    // Null while no filter is being driven; Stop takes that as nothing to end.
    std::atomic<IKavuFilterInterface*> control{nullptr};
    std::atomic<bool> stop{false};
    uint64_t generation = 0;  // one more at each Start (a new filter)
    std::vector<HANDLE> threads;
    AgentCounts counts;

    // Guards the registrations' bookkeeping below and is held across each registering call.
    CRITICAL_SECTION lock;
    // One counter numbers callbacks and sinks alike. It is raised before use, so the first number
    // is 1 and 0 stays free for none, and it is not reset by Start, so numbers stay unique from
    // one filter to the next.
    uint64_t nextToken = 0;
    uint64_t currentCallback = 0;  // 0: none
    uint64_t currentSink = 0;
    // Registrations numbered up to these are retired.
    std::atomic<uint64_t> callbackRetired{0};
    std::atomic<uint64_t> sinkRetired{0};
    Registration callbacks[kPool];
    // Made once by the Agents constructor and kept until the Impl goes; registering a sink only
    // rewrites its reg, so the pointers handed to the filter stay valid throughout.
    std::unique_ptr<AgentSink> sinks[kPool];

    void Fail(const char* who, const char* format, ...);
    std::mutex repeatsLock;
    // Keyed by the address of the format string, not its text, which works because the callers
    // pass literals. All failures found by OneCall's expect share one format and therefore one
    // count, whichever setting they concern.
    std::map<const char*, uint64_t> repeats;
    static DWORD WINAPI ThreadMain(void* param);
    void Loop(int index);
    void OneCall(int index, Rng& rng, Buffers& buffers, uint64_t call);

    // Must run under `lock`.
    void RegisterCallback(Rng& rng, int choice);
    void RegisterSink(Rng& rng, int choice);
    void RetireCallback(uint64_t upTo, uint64_t previous, bool fromInside);
    void RetireSink(uint64_t upTo, uint64_t previous, bool fromInside);
    IKavuFilterEventSink* SinkOf(uint64_t token);

    static void Callback(void* context, const NotifyRecord* record);
    void OnCallback(uint64_t token);
    void OnEvent(AgentSink* sink, UINT32 event, UINT32 value);
};

namespace {

// The callback is a static function whose context holds only the registration's number, and a sink
// holds only its slot, so both find the agents through this pointer. That allows one Agents object
// at a time.
Agents::Impl* g_agents = nullptr;

// Forwards events to OnEvent. NotifyEvent brings no context, so the sink passes itself and its
// number is read from reg.
class AgentSink : public IKavuFilterEventSink {
public:
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        if (g_agents != nullptr) {
            g_agents->OnEvent(this, event, value);
        }
        return S_OK;
    }
    Registration reg;
};


}  // namespace

void Agents::Impl::Fail(const char* who, const char* format, ...)
{
    // One fault tends to fail every later call of its kind: the first few of a kind are printed,
    // the rest counted (each still a failure of the run).
    {
        std::lock_guard<std::mutex> hold(repeatsLock);
        // With a limit of 3, the first three failures of a format go on to be printed and the
        // fourth and later ones are only counted. The lock is released before the text is built.
        if (++repeats[format] > kPrintedRepeats) {
            run.CountFailure();
            return;
        }
    }
    char text[768];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    run.Fail("%s: %s (seed %llu)", who, text, static_cast<unsigned long long>(run.Opts().seed));
}

// Runs under the lock once the filter has returned from the registering call. `upTo` becomes the
// highest retired number, and `previous` is the callback that was current until then. The number
// is stored before inFlight is read, so a call that begins later is reported by OnCallback while
// one already running is reported here.
void Agents::Impl::RetireCallback(uint64_t upTo, uint64_t previous, bool fromInside)
{
    callbackRetired = upTo;
    // From inside, the calling callback is itself counted in inFlight, so the test would report
    // the very call that is allowed to go on.
    if (previous != 0 && !fromInside && callbacks[previous % kPool].inFlight.load() != 0) {
        Fail("agent", "a call of the notification callback %llu is still running after SET_CHUNK_CALLBACK replaced "
                      "it and returned",
             static_cast<unsigned long long>(previous));
    }
}

void Agents::Impl::RetireSink(uint64_t upTo, uint64_t previous, bool fromInside)
{
    sinkRetired = upTo;
    if (previous != 0 && !fromInside && sinks[previous % kPool]->reg.inFlight.load() != 0) {
        Fail("agent", "a call of the event sink %llu is still running after SetEventSink replaced it and returned",
             static_cast<unsigned long long>(previous));
    }
}

IKavuFilterEventSink* Agents::Impl::SinkOf(uint64_t token)
{
    // Zero needs its own case: slot 0 holds a real sink, used by numbers 64, 128 and so on.
    return token != 0 ? sinks[token % kPool].get() : nullptr;
}

// Choice 0 removes the callback, 1 registers the fast one and 2 the slow one. The slot is filled
// in before SetParam because the filter may call from another thread before SetParam has returned.
void Agents::Impl::RegisterCallback(Rng& rng, int choice)
{
    IKavuFilterInterface* c = control;
    uint64_t token = 0;
    if (choice != 0) {
        token = ++nextToken;
        Registration& r = callbacks[token % kPool];
        r.token = token;
        r.slow = choice == 2;
        r.inside = (groups & kGroupInside) != 0 && rng.Percent(15);
    }
    HRESULT hr;
    {
        Watched w(run, choice == 0 ? "SetParam(46, null)" : "SetParam(46, callback)");
        // The function is the same for each registration; the number sent as its context is what
        // lets OnCallback tell a current call from a retired one.
        hr = c->SetParam(VIDEO_FILTER_SET_CHUNK_CALLBACK, token != 0 ? reinterpret_cast<void*>(&Callback) : nullptr,
                         Arg(token));
    }
    if (hr != S_OK) {
        Fail("agent", "SET_CHUNK_CALLBACK answered %#lx", static_cast<unsigned long>(hr));
    }
    const uint64_t previous = currentCallback;
    currentCallback = token;
    // If callback 7 is replaced by number 9, everything up to 8 is retired; 8 was a sink's number
    // and no callback carries it. With null, everything handed out so far is retired.
    RetireCallback(token != 0 ? token - 1 : nextToken, previous, false);
}

// Works as RegisterCallback does, with the sink object of the slot in place of a context. Leaving
// the filter without a sink is counted as a gap, also when Stop does it.
void Agents::Impl::RegisterSink(Rng& rng, int choice)
{
    IKavuFilterInterface* c = control;
    uint64_t token = 0;
    if (choice != 0) {
        token = ++nextToken;
        AgentSink* sink = sinks[token % kPool].get();
        sink->reg.token = token;
        sink->reg.slow = choice == 2;
        sink->reg.inside = (groups & kGroupInside) != 0 && rng.Percent(15);
    }
    HRESULT hr;
    {
        Watched w(run, choice == 0 ? "SetEventSink(null)" : "SetEventSink(sink)");
        hr = c->SetEventSink(SinkOf(token));
    }
    if (hr != S_OK) {
        Fail("agent", "SetEventSink answered %#lx", static_cast<unsigned long>(hr));
    }
    if (token == 0) {
        ++counts.sinkGaps;
    }
    const uint64_t previous = currentSink;
    currentSink = token;
    RetireSink(token != 0 ? token - 1 : nextToken, previous, false);
}

void Agents::Impl::Callback(void* context, const NotifyRecord*)
{
    if (g_agents != nullptr) {
        g_agents->OnCallback(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
    }
}

// Runs on the filter's threads without the lock. It first judges whether the number may still be
// called, then marks the call as running for as long as it may use the slot.
void Agents::Impl::OnCallback(uint64_t token)
{
    ++counts.callbackCalls;
    if (token == 0 || token <= callbackRetired) {
        Fail("callback", "the notification callback %llu was called after SET_CHUNK_CALLBACK had replaced it and "
                         "returned",
             static_cast<unsigned long long>(token));
        // Leaves before touching the slot, which may already belong to a newer registration.
        return;
    }
    Registration& r = callbacks[token % kPool];
    ++r.inFlight;
    if (r.slow) {
        Sleep(kSlowCallMs);
    }
    // Only a try: an agent thread may hold the lock inside a registering call that is waiting for
    // this very callback to end, and blocking here would then deadlock. The exchange comes first,
    // so a failed try uses up the attempt.
    if (r.inside.exchange(false) && TryEnterCriticalSection(&lock)) {
        // Another registration may have become current by now; removing that one from here would
        // not be an unregistration from inside its own call.
        if (currentCallback == token) {
            const ULONGLONG start = GetTickCount64();
            const HRESULT hr = control.load()->SetParam(VIDEO_FILTER_SET_CHUNK_CALLBACK, nullptr, nullptr);
            const ULONGLONG took = GetTickCount64() - start;
            if (hr != S_OK || took > kInsideReturnMs) {
                Fail("callback", "SET_CHUNK_CALLBACK(null) from inside the callback answered %#lx after %llu ms",
                     static_cast<unsigned long>(hr), took);
            }
            currentCallback = 0;
            // All numbers so far are retired, this one included, although its call is still
            // running; `true` keeps that from being reported.
            RetireCallback(nextToken, token, true);
        }
        LeaveCriticalSection(&lock);
    }
    // Comes last, so that the slow wait and the unregistration both count as part of the running
    // call.
    --r.inFlight;
}

// The sink's counterpart of OnCallback. An event on a retired sink is reported and left out of the
// restart count, though it still counts as an event.
void Agents::Impl::OnEvent(AgentSink* sink, UINT32 event, UINT32 value)
{
    const uint64_t token = sink->reg.token;
    ++counts.events;
    if (token <= sinkRetired) {
        Fail("sink", "the event sink %llu got event %u/%u after SetEventSink had replaced it and returned",
             static_cast<unsigned long long>(token), event, value);
        return;
    }
    ++sink->reg.inFlight;
    // A failed start or frame, an encryption error and the restart wait all leave the pin waiting
    // for the agent's restart.
    if (event == VIDEO_FILTER_STREAM_EVENT &&
        (value == VIDEO_FILTER_ENCODE_ERROR || value == VIDEO_FILTER_ENCRYPTION_ERROR ||
         value == VIDEO_FILTER_RESTART_REQUEST)) {
        ++counts.restartEvents;
    }
    if (sink->reg.slow) {
        Sleep(kSlowCallMs);
    }
    // The same single try as in OnCallback, for the same reason: SetEventSink on an agent thread
    // may be waiting for this event to return.
    if (sink->reg.inside.exchange(false) && TryEnterCriticalSection(&lock)) {
        if (currentSink == token) {
            const ULONGLONG start = GetTickCount64();
            const HRESULT hr = control.load()->SetEventSink(nullptr);
            const ULONGLONG took = GetTickCount64() - start;
            if (hr != S_OK || took > kInsideReturnMs) {
                Fail("sink", "SetEventSink(null) from inside the sink answered %#lx after %llu ms",
                     static_cast<unsigned long>(hr), took);
            }
            // This removal bypasses RegisterSink, so the gap has to be counted here.
            ++counts.sinkGaps;
            currentSink = 0;
            RetireSink(nextToken, token, true);
        }
        LeaveCriticalSection(&lock);
    }
    --sink->reg.inFlight;
}

DWORD WINAPI Agents::Impl::ThreadMain(void* param)
{
    // The pair was allocated by Start for this thread alone, which copies it and frees it.
    auto* p = static_cast<std::pair<Impl*, int>*>(param);
    Impl* self = p->first;
    const int index = p->second;
    delete p;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    self->Loop(index);
    CoUninitialize();
    return 0;
}

void Agents::Impl::Loop(int index)
{
    // Agent threads take the watch slots from 1 upwards, so that each has its own and slot 0 is
    // not used by them.
    FuzzRun::UseWatchSlot(1 + index);
    // Each thread's sequence of calls follows from the seed alone.
    Rng rng(run.Opts().seed * 0x9E3779B97F4A7C15ull + 0x1234567ull * static_cast<uint64_t>(index + 1) +
            0x51ED27ull * generation);
    Buffers buffers;
    uint64_t call = 0;
    // The flag is looked at between calls, so a thread ends after its current call and a sleep of
    // at most 3 ms.
    while (!stop) {
        OneCall(index, rng, buffers, call++);
        ++counts.calls;
        Sleep(rng.Below(4));
    }
}

// Draws one group by weight and issues one call from it. Apart from the registrations and
// GetEventSink, the calls are made without the lock, so several agents can be inside the filter at
// once.
void Agents::Impl::OneCall(int index, Rng& rng, Buffers& buffers, uint64_t call)
{
    IKavuFilterInterface* c = control;
    char who[64];
    std::snprintf(who, sizeof(who), "agent %d call %llu", index, static_cast<unsigned long long>(call));

    // The groups' shares of the calls.
    static const struct {
        uint32_t group;
        uint32_t weight;
    } kShares[] = {
        {kGroupEncoded, 8}, {kGroupSize, 2}, {kGroupCallback, 6}, {kGroupDx, 4}, {kGroupDxInvalid, 1},
        {kGroupSink, 5},    {kGroupCodec, 10}, {kGroupQuery, 6},
    };
    // Only the enabled groups count, so leaving some out raises the share of the rest; with all of
    // them the total is 42. The inside group has no share because it only alters registrations.
    uint32_t total = 0;
    for (const auto& s : kShares) {
        total += (groups & s.group) != 0 ? s.weight : 0;
    }
    // Reached when no group with a share is enabled, for instance with the inside group alone;
    // there is then nothing to draw from.
    if (total == 0) {
        return;
    }
    uint32_t pick = rng.Below(total);
    uint32_t group = 0;
    // Takes each weight off the pick until it falls within one. With all groups on, 13 passes
    // encoded (leaving 5) and size (leaving 3), and 3 is below 6, so the callback group is chosen.
    for (const auto& s : kShares) {
        if ((groups & s.group) == 0) {
            continue;
        }
        if (pick < s.weight) {
            group = s.group;
            break;
        }
        pick -= s.weight;
    }

    // Success means exactly S_OK, so S_FALSE is reported as well; where a failure is wanted, any
    // failing code will do.
    auto expect = [&](const char* what, HRESULT hr, bool wantSuccess) {
        if (wantSuccess ? hr != S_OK : SUCCEEDED(hr)) {
            Fail(who, "%s answered %#lx, %s expected", what, static_cast<unsigned long>(hr),
                 wantSuccess ? "S_OK" : "a failure");
        }
    };
    auto set = [&](const char* what, UINT32 id, void* p1, void* p2) {
        Watched w(run, what);
        return c->SetParam(id, p1, p2);
    };

    switch (group) {
    case kGroupEncoded: {
        // Half of the modes are 0, a quarter 1, and the rest odd numbers, where `| 1u` rules out
        // another 0. All of them must be accepted.
        const uint64_t mode = rng.Percent(50) ? 0 : (rng.Percent(50) ? 1 : rng.Edgy32() | 1u);
        expect("SetParam(6)", set("SetParam(6)", VIDEO_FILTER_SET_ENCODED_STREAM, Arg(mode), Arg(rng.Next())), true);
        break;
    }
    case kGroupSize: {
        if (rng.Percent(60)) {
            const auto& s = kSizes[rng.Below(4)];
            expect("SetParam(45, valid size)", set("SetParam(45)", VIDEO_FILTER_SET_RESOLUTION, Arg(s[0]), Arg(s[1])),
                   true);
        } else {
            // Sizes with a zero side or a side that is too large. The last pair also has a product
            // that wraps to 0 in 32 bits.
            static const uint32_t kBad[][2] = {{0, 240}, {320, 0}, {0, 0}, {16385, 240}, {320, 0xFFFFFFFFu},
                                               {0x80000000u, 0x80000000u}};
            const auto& b = kBad[rng.Below(6)];
            expect("SetParam(45, invalid size)", set("SetParam(45)", VIDEO_FILTER_SET_RESOLUTION, Arg(b[0]), Arg(b[1])),
                   false);
        }
        break;
    }
    case kGroupCallback: {
        const int choice = static_cast<int>(rng.Below(3));  // null, fast, slow
        // Held from the choice of the number until the old one is retired, so that two agents
        // cannot register in one order and keep their books in the other.
        EnterCriticalSection(&lock);
        RegisterCallback(rng, choice);
        LeaveCriticalSection(&lock);
        break;
    }
    case kGroupDx: {
        const uint32_t dx = rng.Percent(50) ? 9 : 11;
        expect("SetParam(50, 9 or 11)", set("SetParam(50)", VIDEO_FILTER_SET_DX_VERSION, Arg(dx), nullptr), true);
        break;
    }
    case kGroupDxInvalid: {
        static const uint32_t kBad[] = {0, 1, 8, 10, 12, 0xFFFFFFFFu};
        // Setting bit 8 makes a random version at least 256, so it can never be 9 or 11, which
        // would be accepted.
        const uint32_t dx = rng.Percent(80) ? kBad[rng.Below(6)] : (rng.Next() | 0x100u);
        expect("SetParam(50, another version)", set("SetParam(50)", VIDEO_FILTER_SET_DX_VERSION, Arg(dx), nullptr),
               false);
        break;
    }
    case kGroupSink: {
        EnterCriticalSection(&lock);
        if (rng.Percent(20)) {
            // Starts as a value that is neither null nor a sink, so an answer that leaves it
            // untouched is noticed even when no sink is set. The lock keeps currentSink from
            // changing between the call and the comparison.
            IKavuFilterEventSink* now = reinterpret_cast<IKavuFilterEventSink*>(1);
            HRESULT hr;
            {
                Watched w(run, "GetEventSink");
                hr = c->GetEventSink(&now);
            }
            if (hr != S_OK || now != SinkOf(currentSink)) {
                Fail(who, "GetEventSink answered %#lx and %p, the sink set is %p", static_cast<unsigned long>(hr),
                     static_cast<void*>(now), static_cast<void*>(SinkOf(currentSink)));
            }
        } else {
            RegisterSink(rng, static_cast<int>(rng.Below(3)));  // null, plain, slow
        }
        LeaveCriticalSection(&lock);
        break;
    }
    case kGroupCodec: {
        static const UINT32 kIds[] = {15, 22, 23, 24, 25, 26, 28, 29, 40, 41, 43, 44};
        const UINT32 id = kIds[rng.Below(12)];
        char what[32];
        std::snprintf(what, sizeof(what), "SetParam(%u)", id);
        // Ids 22 to 29 take the address of their value; the others take the values themselves in
        // the two arguments.
        const bool pointer = id >= 22 && id <= 29;
        if (pointer && rng.Percent(5)) {
            const HRESULT hr = set(what, id, nullptr, nullptr);
            if (hr != E_POINTER) {
                Fail(who, "%s without its argument answered %#lx, not E_POINTER", what, static_cast<unsigned long>(hr));
            }
            break;
        }
        if (id == VIDEO_FILTER_SET_CODEC) {
            const bool valid = rng.Percent(70);
            uint32_t fourcc = valid ? MAKEFOURCC('A', 'V', 'C', ' ') : rng.Next();
            // A random draw of this code is turned into 0, so that it is never sent where a
            // failure is expected.
            if (fourcc == MAKEFOURCC('M', 'P', 'G', '2')) {
                fourcc = 0;
            }
            std::memcpy(buffers.u32.Data(), &fourcc, 4);
            expect(what, set(what, id, buffers.u32.Data(), nullptr), valid);
        } else if (pointer) {
            static const uint16_t kProfiles[] = {66, 77, 100};
            static const uint16_t kLevels[] = {30, 31, 40, 41, 51};
            // Any 16-bit value to begin with. Only a profile or level from the lists must be
            // accepted; the answer to other values is not judged, the call merely has to return.
            uint16_t v = static_cast<uint16_t>(rng.Edgy32());
            bool known = false;
            if (id == VIDEO_FILTER_SET_PROFILE && rng.Percent(75)) {
                v = kProfiles[rng.Below(3)];
                known = true;
            } else if (id == VIDEO_FILTER_SET_LEVEL && rng.Percent(75)) {
                v = kLevels[rng.Below(5)];
                known = true;
            } else if (id == VIDEO_FILTER_SET_RATE_CONTROL && rng.Percent(75)) {
                v = static_cast<uint16_t>(1 + rng.Below(3));
            } else if (id == VIDEO_FILTER_SET_GOP_SIZE && rng.Percent(75)) {
                static const uint16_t kGops[] = {1, 15, 30, 60, 300};
                v = kGops[rng.Below(5)];
            }
            std::memcpy(buffers.u16.Data(), &v, 2);
            const HRESULT hr = set(what, id, buffers.u16.Data(), nullptr);
            if (known) {
                expect(what, hr, true);
            }
        } else {
            // Id 15 mostly gets 0 or 4000000 with 6000000 as the second value, the others mostly 0
            // or 1. The answers are not judged.
            const uint64_t a = rng.Percent(70) ? rng.Below(2) * (id == 15 ? 4000000u : 1u) : rng.Edgy32();
            const uint64_t b = id == 15 ? (rng.Percent(70) ? 6000000u : rng.Edgy32()) : 0u;
            set(what, id, Arg(a), Arg(b));
        }
        break;
    }
    case kGroupQuery: {
        if (rng.Percent(70)) {
            // Four in five ids are the valid 1 to 5; the rest are 0 or lie between 6 and 65.
            const UINT32 id = rng.Percent(80) ? 1 + rng.Below(5) : (rng.Percent(50) ? 0 : 6 + rng.Below(60));
            void* out = rng.Percent(10) ? nullptr : (id == 5 ? buffers.u64.Data() : buffers.u32.Data());
            HRESULT hr;
            {
                Watched w(run, "GetParam");
                hr = c->GetParam(id, out, nullptr);
            }
            // The id is judged before the pointer: id 7 with a null pointer must give the
            // invalid-query result, not E_POINTER.
            const HRESULT expected =
                id == 0 || id > 5 ? VIDEO_FILTER_RESULT_INVALID_QUERY : out == nullptr ? E_POINTER : S_OK;
            if (hr != expected) {
                Fail(who, "GetParam(%u, %p) answered %#lx, not %#lx", id, out, static_cast<unsigned long>(hr),
                     static_cast<unsigned long>(expected));
            }
        } else {
            static const UINT32 kNoCommand[] = {1, 8, 12, 55, 60, 63};
            const UINT32 id = kNoCommand[rng.Below(6)];
            expect("SetParam(id without a command)",
                   set("SetParam(id without a command)", id, Arg(rng.Next64()), Arg(rng.Next64())), true);
        }
        break;
    }
    default:
        break;
    }
}

// The sinks and g_agents are in place before any Start, since the filter may call as soon as
// something is registered.
Agents::Agents(FuzzRun& run, uint32_t groups, int threads) : m_impl(new Impl(run, groups, threads))
{
    for (auto& sink : m_impl->sinks) {
        sink.reset(new AgentSink());
    }
    g_agents = m_impl;
}

Agents::~Agents()
{
    // Must come first: until the callback and the sink are unregistered, the filter may still call
    // into g_agents and the Impl.
    Stop();
    g_agents = nullptr;
    delete m_impl;
}

void Agents::Start(IKavuFilterInterface* control)
{
    m_impl->control = control;
    m_impl->stop = false;
    ++m_impl->generation;
    for (int i = 0; i < m_impl->threadCount; ++i) {
        // Registered before the first thread exists, so the agents begin with a sink in place.
        // With a thread count of 0 none is registered.
        if (i == 0) {
            // The agent starts with a sink of its own, as it would.
            kvfuzz::Rng first(m_impl->run.Opts().seed);
            EnterCriticalSection(&m_impl->lock);
            m_impl->RegisterSink(first, 1);
            LeaveCriticalSection(&m_impl->lock);
        }
        m_impl->threads.push_back(CreateThread(nullptr, 0, Impl::ThreadMain, new std::pair<Impl*, int>(m_impl, i), 0,
                                               nullptr));
    }
}

void Agents::Stop()
{
    // Covers a Stop without a Start and a second Stop, such as the destructor's after the driver's
    // own.
    if (m_impl->control == nullptr) {
        return;
    }
    m_impl->stop = true;
    {
        // The threads must have ended before the final unregistration, or one of them could
        // register a callback or sink again afterwards.
        Watched w(m_impl->run, "the agent threads' end");
        for (HANDLE t : m_impl->threads) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
    }
    m_impl->threads.clear();
    // Needed only as an argument: choice 0 draws no numbers.
    kvfuzz::Rng unused(1);
    EnterCriticalSection(&m_impl->lock);
    m_impl->RegisterCallback(unused, 0);
    m_impl->RegisterSink(unused, 0);
    LeaveCriticalSection(&m_impl->lock);
    // Cleared only now, because both registering methods call the filter through it.
    m_impl->control = nullptr;
    // The table is not cleared between starts, so the totals cover the object's whole life: ten
    // failures of one format give 7 more here.
    for (const auto& r : m_impl->repeats) {
        if (r.second > kPrintedRepeats) {
            std::printf("race_fuzz: %llu more failures like \"%s\"\n",
                        static_cast<unsigned long long>(r.second - kPrintedRepeats), r.first);
        }
    }
}

AgentCounts& Agents::Counts()
{
    return m_impl->counts;
}

}  // namespace racefuzz
