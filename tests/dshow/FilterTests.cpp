// The filter and pin classes on their own: state machine, clock references, pin information,
// the enumerators with out-of-date detection, media types and the worker thread.
#include "TestSource.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

class FilterTest : public testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(NULL, COINIT_MULTITHREADED);
        HRESULT hr = S_OK;
        source = new CTestSource(NULL, &hr, 2);
        ASSERT_EQ(S_OK, hr);
        source->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    }
    void TearDown() override {
        if (filter != NULL) {
            EXPECT_EQ(0u, filter->Release());
        }
        EXPECT_EQ(0, CBaseObject::ObjectsActive());
        CoUninitialize();
    }
    IPin* Pin(int n) { return source->Stream(n); }

    CTestSource* source = NULL;
    IBaseFilter* filter = NULL;
};

TEST_F(FilterTest, StateMachine) {
    FILTER_STATE fs;
    EXPECT_EQ(E_POINTER, filter->GetState(0, NULL));
    struct Step {
        HRESULT (*op)(IBaseFilter*);
        FILTER_STATE expect;
    } steps[] = {
        {[](IBaseFilter* f) { return f->Pause(); }, State_Paused},
        {[](IBaseFilter* f) { return f->Run(0); }, State_Running},
        {[](IBaseFilter* f) { return f->Pause(); }, State_Paused},
        {[](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
        {[](IBaseFilter* f) { return f->Run(0); }, State_Running},  // stopped -> running via paused
        {[](IBaseFilter* f) { return f->Run(0); }, State_Running},
        {[](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
        {[](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        EXPECT_EQ(S_OK, steps[i].op(filter));
        ASSERT_EQ(S_OK, filter->GetState(0, &fs));
        EXPECT_EQ(steps[i].expect, fs);
    }
    // Unconnected pins start no streaming thread.
    EXPECT_EQ(0, source->Stream(0)->threadsCreated.load());
}

TEST_F(FilterTest, SyncSourceReferencesAndStreamTime) {
    CCountingClock clock;
    CRefTime t;
    EXPECT_EQ(VFW_E_NO_CLOCK, source->StreamTime(t));
    IReferenceClock* got = reinterpret_cast<IReferenceClock*>(1);
    ASSERT_EQ(S_OK, filter->GetSyncSource(&got));
    EXPECT_EQ(NULL, got);
    EXPECT_EQ(E_POINTER, filter->GetSyncSource(NULL));

    ASSERT_EQ(S_OK, filter->SetSyncSource(&clock));
    EXPECT_EQ(2, clock.refs);
    ASSERT_EQ(S_OK, filter->GetSyncSource(&got));
    EXPECT_EQ(&clock, got);
    EXPECT_EQ(3, clock.refs);
    got->Release();

    clock.now = 1000;
    ASSERT_EQ(S_OK, filter->Run(400));
    ASSERT_EQ(S_OK, source->StreamTime(t));
    EXPECT_EQ(600, t.m_time);
    filter->Stop();

    ASSERT_EQ(S_OK, filter->SetSyncSource(NULL));
    EXPECT_EQ(1, clock.refs);
    ASSERT_EQ(S_OK, filter->SetSyncSource(&clock));
    filter->Release();  // the destructor releases the clock exactly once
    filter = NULL;
    EXPECT_EQ(1, clock.refs);
}

TEST_F(FilterTest, InterfacesAndInformation) {
    struct {
        const IID* iid;
        HRESULT hr;
    } cases[] = {{&IID_IUnknown, S_OK},     {&IID_IBaseFilter, S_OK}, {&IID_IMediaFilter, S_OK},
                 {&IID_IPersist, S_OK},     {&IID_IAMovieSetup, S_OK}, {&IID_IPin, E_NOINTERFACE},
                 {&IID_IMemAllocator, E_NOINTERFACE}};
    for (auto& c : cases) {
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.hr, filter->QueryInterface(*c.iid, &p));
        if (c.hr == S_OK) {
            EXPECT_EQ(1u, static_cast<IUnknown*>(p)->Release()) << "one count for every interface";
        } else {
            EXPECT_EQ(NULL, p);
        }
    }
    CLSID clsid;
    ASSERT_EQ(S_OK, filter->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_TestSource, clsid));

    FILTER_INFO info;
    ASSERT_EQ(S_OK, filter->QueryFilterInfo(&info));
    EXPECT_STREQ(L"", info.achName);
    EXPECT_EQ(NULL, info.pGraph);
    EXPECT_EQ(E_NOTIMPL, source->NotifyEvent(EC_COMPLETE, 0, 0));
    IAMovieSetup* setup = NULL;
    ASSERT_EQ(S_OK, filter->QueryInterface(IID_IAMovieSetup, reinterpret_cast<void**>(&setup)));
    EXPECT_EQ(S_FALSE, setup->Register()) << "no setup data";
    setup->Release();

    // Joining a graph keeps the name and hands out the graph with a reference.
    IFilterGraph* graph = NULL;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, NULL, CLSCTX_INPROC_SERVER, IID_IFilterGraph,
                                     reinterpret_cast<void**>(&graph)));
    ASSERT_EQ(S_OK, graph->AddFilter(filter, L"joined"));
    ASSERT_EQ(S_OK, filter->QueryFilterInfo(&info));
    EXPECT_STREQ(L"joined", info.achName);
    EXPECT_EQ(graph, info.pGraph);
    info.pGraph->Release();
    ASSERT_EQ(S_OK, graph->RemoveFilter(filter));
    ASSERT_EQ(S_OK, filter->QueryFilterInfo(&info));
    EXPECT_EQ(NULL, info.pGraph);
    graph->Release();
}

TEST_F(FilterTest, FindPinAndPinInformation) {
    struct {
        LPCWSTR id;
        int pin;  // -1: not found
    } cases[] = {{L"Out0", 0}, {L"Out1", 1}, {L"1", 0}, {L"2", 1}, {L"3", -1}, {L"0", -1}, {L"Out", -1}, {L"", -1}};
    for (auto& c : cases) {
        IPin* p = reinterpret_cast<IPin*>(1);
        HRESULT hr = filter->FindPin(c.id, &p);
        if (c.pin < 0) {
            EXPECT_EQ(VFW_E_NOT_FOUND, hr) << c.id;
            EXPECT_EQ(NULL, p);
        } else {
            EXPECT_EQ(S_OK, hr) << c.id;
            EXPECT_EQ(Pin(c.pin), p);
            p->Release();
        }
    }
    EXPECT_EQ(E_POINTER, filter->FindPin(L"Out0", NULL));

    IPin* pin = Pin(0);
    // Pins count on their filter.
    EXPECT_EQ(2u, pin->AddRef());
    EXPECT_EQ(1u, pin->Release());
    PIN_INFO pi;
    ASSERT_EQ(S_OK, pin->QueryPinInfo(&pi));
    EXPECT_EQ(filter, pi.pFilter);
    EXPECT_STREQ(L"Out0", pi.achName);
    EXPECT_EQ(PINDIR_OUTPUT, pi.dir);
    pi.pFilter->Release();
    LPWSTR id = NULL;
    ASSERT_EQ(S_OK, pin->QueryId(&id));
    EXPECT_STREQ(L"Out0", id);
    CoTaskMemFree(id);
    PIN_DIRECTION dir;
    ASSERT_EQ(S_OK, pin->QueryDirection(&dir));
    EXPECT_EQ(PINDIR_OUTPUT, dir);

    IPin* peer = reinterpret_cast<IPin*>(1);
    EXPECT_EQ(VFW_E_NOT_CONNECTED, pin->ConnectedTo(&peer));
    EXPECT_EQ(NULL, peer);
    AM_MEDIA_TYPE mt;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, pin->ConnectionMediaType(&mt));
    EXPECT_EQ(S_FALSE, pin->Disconnect());
    EXPECT_EQ(E_UNEXPECTED, pin->EndOfStream());
    EXPECT_EQ(E_UNEXPECTED, pin->BeginFlush());
    CMediaType good, bad(&MEDIATYPE_Audio);
    MakeTestMediaType(&good, 1);
    EXPECT_EQ(S_OK, pin->QueryAccept(&good));
    EXPECT_EQ(S_FALSE, pin->QueryAccept(&bad));
    // Two output pins cannot connect.
    EXPECT_EQ(VFW_E_INVALID_DIRECTION, pin->Connect(Pin(1), &good));
    EXPECT_EQ(VFW_E_NOT_CONNECTED, pin->ConnectedTo(&peer));
    IQualityControl* qc = NULL;
    ASSERT_EQ(S_OK, pin->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&qc)));
    Quality q = {Famine, 500, 0, 0};
    EXPECT_EQ(E_NOTIMPL, qc->Notify(filter, q));
    qc->Release();
}

TEST_F(FilterTest, EnumPins) {
    IEnumPins* e = NULL;
    ASSERT_EQ(S_OK, filter->EnumPins(&e));
    IPin* pins[3] = {};
    ULONG n = 99;
    EXPECT_EQ(S_FALSE, e->Next(3, pins, &n));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(Pin(0), pins[0]);
    EXPECT_EQ(Pin(1), pins[1]);
    pins[0]->Release();
    pins[1]->Release();
    EXPECT_EQ(E_INVALIDARG, e->Next(2, pins, NULL));
    EXPECT_EQ(S_FALSE, e->Next(1, pins, NULL));

    ASSERT_EQ(S_OK, e->Reset());
    EXPECT_EQ(S_OK, e->Skip(1));
    IEnumPins* clone = NULL;
    ASSERT_EQ(S_OK, e->Clone(&clone));
    ASSERT_EQ(S_OK, clone->Next(1, pins, NULL));
    EXPECT_EQ(Pin(1), pins[0]);
    pins[0]->Release();
    EXPECT_EQ(S_FALSE, e->Skip(5));

    // A pin added after the enumerators were made: both notice until reset.
    source->AddStream(L"Out2");
    EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, e->Next(1, pins, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, e->Skip(1));
    EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, clone->Next(1, pins, NULL));
    ASSERT_EQ(S_OK, e->Reset());
    EXPECT_EQ(S_OK, e->Next(3, pins, &n));
    EXPECT_EQ(3u, n);
    for (ULONG i = 0; i < n; i++) {
        pins[i]->Release();
    }
    clone->Release();
    e->Release();
}

TEST_F(FilterTest, EnumMediaTypes) {
    CTestStream* stream = source->Stream(0);
    stream->extraTypes = 2;
    IEnumMediaTypes* e = NULL;
    ASSERT_EQ(S_OK, stream->EnumMediaTypes(&e));
    AM_MEDIA_TYPE* types[4] = {};
    ULONG n = 0;
    EXPECT_EQ(S_FALSE, e->Next(4, types, &n));
    ASSERT_EQ(3u, n);
    for (ULONG i = 0; i < n; i++) {
        EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB32, types[i]->subtype));
        EXPECT_EQ(stream->config.period * (i + 1),
                  reinterpret_cast<VIDEOINFOHEADER*>(types[i]->pbFormat)->AvgTimePerFrame);
        DeleteMediaType(types[i]);
    }
    ASSERT_EQ(S_OK, e->Reset());
    EXPECT_EQ(S_FALSE, e->Skip(4));
    ASSERT_EQ(S_OK, e->Reset());
    EXPECT_EQ(S_OK, e->Skip(1));
    IEnumMediaTypes* clone = NULL;
    ASSERT_EQ(S_OK, e->Clone(&clone));
    ASSERT_EQ(S_OK, clone->Next(1, types, NULL));
    EXPECT_EQ(stream->config.period * 2, reinterpret_cast<VIDEOINFOHEADER*>(types[0]->pbFormat)->AvgTimePerFrame);
    DeleteMediaType(types[0]);

    stream->IncrementTypeVersion();
    EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, e->Next(1, types, &n));
    EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, e->Skip(1));
    IEnumMediaTypes* stale = reinterpret_cast<IEnumMediaTypes*>(1);
    EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, clone->Clone(&stale));
    EXPECT_EQ(NULL, stale);
    ASSERT_EQ(S_OK, e->Reset());
    ASSERT_EQ(S_OK, e->Next(1, types, NULL));
    DeleteMediaType(types[0]);
    clone->Release();
    e->Release();
}

TEST(MediaTypeTest, CopyCompareAndMatch) {
    CMediaType a;
    EXPECT_FALSE(a.IsValid());
    EXPECT_TRUE(a.IsPartiallySpecified());
    MakeTestMediaType(&a, 333333);
    EXPECT_TRUE(a.IsValid());
    EXPECT_FALSE(a.IsPartiallySpecified());
    CMediaType b(a);
    EXPECT_TRUE(a == b);
    EXPECT_NE(a.Format(), b.Format()) << "deep copy";
    reinterpret_cast<VIDEOINFOHEADER*>(b.Format())->AvgTimePerFrame = 1;
    EXPECT_TRUE(a != b);
    b = a;
    EXPECT_TRUE(a == b);

    CMediaType partial(&MEDIATYPE_Video);
    EXPECT_TRUE(a.MatchesPartial(&partial));
    partial.SetSubtype(&MEDIASUBTYPE_RGB24);
    EXPECT_FALSE(a.MatchesPartial(&partial));

    AM_MEDIA_TYPE* copy = CreateMediaType(&a);
    ASSERT_TRUE(copy != NULL);
    EXPECT_EQ(a.cbFormat, copy->cbFormat);
    EXPECT_EQ(0, memcmp(a.pbFormat, copy->pbFormat, a.cbFormat));
    DeleteMediaType(copy);
    DeleteMediaType(NULL);

    a.SetSampleSize(0);
    EXPECT_FALSE(a.IsFixedSize());
    EXPECT_EQ(0u, a.GetSampleSize());
    a.InitMediaType();
    EXPECT_EQ(NULL, a.Format());
    EXPECT_EQ(1u, a.GetSampleSize());
}

// A worker that echoes commands, or ends at once.
class CEchoThread : public CAMThread {
public:
    bool endAtOnce = false;
    DWORD ThreadProc() override {
        if (endAtOnce) {
            return 0;
        }
        for (;;) {
            DWORD cmd = GetRequest();
            Reply(cmd + 1);
            if (cmd == 0) {
                return 0;
            }
        }
    }
};

TEST(AMThreadTest, CommandsAndAnEndedWorker) {
    CEchoThread t;
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), t.CallWorker(5)) << "no thread yet";
    ASSERT_TRUE(t.Create());
    EXPECT_FALSE(t.Create()) << "one thread at a time";
    EXPECT_EQ(6u, t.CallWorker(5));
    EXPECT_FALSE(t.CheckRequest(NULL)) << "a replied command is no longer pending";
    EXPECT_EQ(1u, t.CallWorker(0));
    t.Close();
    EXPECT_FALSE(t.ThreadExists());

    // A worker that ended without answering: the caller gets E_FAIL instead of hanging.
    CEchoThread ended;
    ended.endAtOnce = true;
    ASSERT_TRUE(ended.Create());
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), ended.CallWorker(7));
    ended.Close();
}

// A worker in the streaming thread's pattern: one command taken with GetRequest, the next found by
// polling CheckRequest, and so on. Every poll that reports a command must report a new one: a poll
// that reports the command just answered would make the worker answer a command nobody sent.
class CPollingThread : public CAMThread {
public:
    LONG staleReports = 0;
    DWORD ThreadProc() override {
        DWORD last = GetRequest();
        Reply(last);
        while (last != 0) {
            DWORD next = 0;
            while (!CheckRequest(&next) || next == last) {
                if (next == last) {
                    InterlockedIncrement(&staleReports);
                    next = 0;
                }
            }
            Reply(next);
            last = next;
            if (last != 0) {
                last = GetRequest();
                Reply(last);
            }
        }
        return 0;
    }
};

TEST(AMThreadTest, PollingNeverReportsAnAnsweredCommand) {
    CPollingThread t;
    ASSERT_TRUE(t.Create());
    const DWORD commands = 20000;
    for (DWORD i = 1; i <= commands; ++i) {
        const DWORD answer = t.CallWorker(i);
        if (answer != i) {
            ADD_FAILURE() << "command " << i << " answered with " << answer;
            break;
        }
    }
    EXPECT_EQ(0u, t.CallWorker(0));
    t.Close();
    EXPECT_EQ(0, t.staleReports);
}

// A filter of two pins that count activations; the second can refuse to become active.
class CTwoPinFilter : public CBaseFilter {
public:
    class CPin : public CBasePin {
    public:
        CPin(CTwoPinFilter* f, HRESULT* phr, LPCWSTR name) : CBasePin(NAME("pin"), f, &f->m_lock, phr, name, PINDIR_OUTPUT) {}
        ~CPin() override { m_Connected = NULL; }
        void FakeConnect(IPin* peer) { m_Connected = peer; }  // no reference: test only
        HRESULT Active() override {
            if (FAILED(activeResult)) {
                return activeResult;
            }
            active++;
            if (onActive) {
                onActive();
            }
            return S_OK;
        }
        HRESULT Inactive() override { active--; return S_OK; }
        HRESULT Run(REFERENCE_TIME) override { runs++; return S_OK; }
        HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
        STDMETHODIMP BeginFlush() override { return S_OK; }
        STDMETHODIMP EndFlush() override { return S_OK; }
        int active = 0;
        int runs = 0;
        HRESULT activeResult = S_OK;
        std::function<void()> onActive;  // on the activating thread, under the filter lock
    };
    CTwoPinFilter(HRESULT* phr) : CBaseFilter(NAME("two pins"), NULL, &m_lock, CLSID_NULL), a(this, phr, L"a"), b(this, phr, L"b") {}
    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override { return n == 0 ? static_cast<CBasePin*>(&a) : n == 1 ? &b : NULL; }
    CCritSec m_lock;
    CPin a, b;
};

TEST(BaseFilterTest, FailedPauseLeavesEveryPinInactive) {
    HRESULT hr = S_OK;
    CTwoPinFilter* f = new CTwoPinFilter(&hr);
    f->NonDelegatingAddRef();
    f->a.FakeConnect(&f->b);
    f->b.FakeConnect(&f->a);
    f->b.activeResult = E_OUTOFMEMORY;
    EXPECT_EQ(E_OUTOFMEMORY, f->Pause());
    FILTER_STATE fs;
    f->GetState(0, &fs);
    EXPECT_EQ(State_Stopped, fs);
    EXPECT_EQ(0, f->a.active) << "the pin activated before the failure went inactive again";
    f->b.activeResult = S_OK;
    EXPECT_EQ(S_OK, f->Run(0));
    EXPECT_EQ(1, f->a.active);
    EXPECT_EQ(1, f->b.active);
    EXPECT_EQ(S_OK, f->Stop());
    EXPECT_EQ(0, f->a.active);
    EXPECT_EQ(0, f->b.active);
    f->NonDelegatingRelease();
    EXPECT_EQ(0, CBaseObject::ObjectsActive());
}

// What a pin's activation defers for code that may call back into the filter goes out once the
// pause has completed: on the thread that ran the filter, with the filter paused and its lock free,
// before the pins run; a stop made from there stands when Run returns.
struct Settled {
    CTwoPinFilter* filter = NULL;
    bool stopInside = false;
    int calls = 0;
    FILTER_STATE state = State_Running;
    int runsBefore = -1;
    bool lockFree = false;
    DWORD thread = 0;
};

void OnSettled(void* context, UINT_PTR, UINT_PTR) {
    Settled* s = static_cast<Settled*>(context);
    s->calls++;
    s->thread = GetCurrentThreadId();
    s->filter->GetState(0, &s->state);
    s->runsBefore = s->filter->a.runs;
    CCritSec* lock = &s->filter->m_lock;
    HANDLE other = CreateThread(NULL, 0, [](LPVOID p) -> DWORD {
        CAutoLock held(static_cast<CCritSec*>(p));
        return 0;
    }, lock, 0, NULL);
    s->lockFree = WaitForSingleObject(other, 5000) == WAIT_OBJECT_0;
    CloseHandle(other);
    if (s->stopInside) {
        s->filter->Stop();
    }
}

TEST(BaseFilterTest, WhatAPauseDefersGoesOutOnceItCompleted) {
    for (bool stopInside : {false, true}) {
        SCOPED_TRACE(stopInside);
        HRESULT hr = S_OK;
        CTwoPinFilter* f = new CTwoPinFilter(&hr);
        f->NonDelegatingAddRef();
        f->a.FakeConnect(&f->b);
        f->b.FakeConnect(&f->a);
        Settled settled;
        settled.filter = f;
        settled.stopInside = stopInside;
        {
            // Deferred under the lock, as a pin's activation does.
            CAutoLock lock(&f->m_lock);
            EXPECT_TRUE(f->m_lock.IsHeldByCurrentThread());
            EXPECT_TRUE(f->CallWhenSettled(OnSettled, &settled, 0, 0));
            EXPECT_EQ(0, settled.calls);
            EXPECT_EQ(S_OK, f->Run(0));
            EXPECT_EQ(0, settled.calls) << "made while a hold of this thread lasts";
        }
        EXPECT_EQ(1, settled.calls);
        EXPECT_FALSE(f->m_lock.IsHeldByCurrentThread());
        EXPECT_TRUE(settled.lockFree);
        EXPECT_EQ(S_OK, f->Stop());

        // Deferred from inside the pause that Run makes from stopped.
        settled = Settled();
        settled.filter = f;
        settled.stopInside = stopInside;
        f->a.runs = 0;
        f->b.onActive = [&settled, f] { f->CallWhenSettled(OnSettled, &settled, 0, 0); };
        EXPECT_EQ(S_OK, f->Run(0));
        EXPECT_EQ(1, settled.calls);
        EXPECT_EQ(GetCurrentThreadId(), settled.thread);
        EXPECT_EQ(State_Paused, settled.state);
        EXPECT_EQ(0, settled.runsBefore);
        EXPECT_TRUE(settled.lockFree);
        FILTER_STATE fs;
        f->GetState(0, &fs);
        EXPECT_EQ(stopInside ? State_Stopped : State_Running, fs);
        EXPECT_EQ(stopInside ? 0 : 1, f->a.active);
        EXPECT_EQ(S_OK, f->Stop());
        f->NonDelegatingRelease();
    }
    EXPECT_EQ(0, CBaseObject::ObjectsActive());
}

TEST(CritSecTest, DeferredCallsRunInOrderAfterTheOutermostRelease) {
    CCritSec lock;
    std::vector<int> made;
    auto record = [](void* context, UINT_PTR first, UINT_PTR) {
        static_cast<std::vector<int>*>(context)->push_back(static_cast<int>(first));
    };
    EXPECT_TRUE(lock.CallWhenReleased(record, &made, 1, 0));
    EXPECT_EQ(std::vector<int>({1}), made) << "not held: at once";
    lock.Lock();
    lock.Lock();
    EXPECT_TRUE(lock.CallWhenReleased(record, &made, 2, 0));
    EXPECT_TRUE(lock.CallWhenReleased(record, &made, 3, 0));
    lock.Unlock();
    EXPECT_EQ(std::vector<int>({1}), made);
    lock.Unlock();
    EXPECT_EQ(std::vector<int>({1, 2, 3}), made);
    EXPECT_FALSE(lock.IsHeldByCurrentThread());
}

}  // namespace
