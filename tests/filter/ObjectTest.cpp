// The filter object linked directly: the process-wide filter pointer across several filters and
// the control part's event path.

#include "filter/KVSource.h"

#include "core/TraceProvider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace {

// The next allocation of a filter object fails (the platform's out-of-memory answer), once.
thread_local bool t_failFilterAllocation = false;

}  // namespace

// This executable's nothrow allocation: the standard one, except for the failure armed above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (t_failFilterAllocation && size == sizeof(CKVSource)) {
        t_failFilterAllocation = false;
        return nullptr;
    }
    return std::malloc(size != 0 ? size : 1);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

// Creates a filter the way the class factory does and holds one reference.
CKVSource* MakeFilter()
{
    HRESULT hr = E_FAIL;
    CUnknown* object = CKVSource::CreateInstance(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    if (object == nullptr) {
        return nullptr;
    }
    object->NonDelegatingAddRef();
    return static_cast<CKVSource*>(object);
}

void Drop(CKVSource* filter)
{
    EXPECT_EQ(filter->NonDelegatingRelease(), 0u);
}

TEST(ObjectTest, FilterPointerNamesTheNewestLiveFilter)
{
    CKVSource* first = MakeFilter();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(g_pKVSource.load(), first);
    EXPECT_NE(first->OutputPin(), nullptr);

    CKVSource* second = MakeFilter();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_pKVSource.load(), second);

    // The older filter going away must not take the newer one's entry with it.
    Drop(first);
    EXPECT_EQ(g_pKVSource.load(), second);
    Drop(second);
    EXPECT_EQ(g_pKVSource.load(), nullptr);

    // The newest going first clears the pointer.
    first = MakeFilter();
    second = MakeFilter();
    Drop(second);
    EXPECT_EQ(g_pKVSource.load(), nullptr);
    Drop(first);
    EXPECT_EQ(g_pKVSource.load(), nullptr);
}

class RecordingSink : public IKavuFilterEventSink {
public:
    STDMETHODIMP NotifyEvent(UINT32 event, UINT32 value) override
    {
        events.emplace_back(event, value);
        return S_OK;
    }
    std::vector<std::pair<UINT32, UINT32>> events;
};

TEST(ObjectTest, EventsReachTheSinkOnlyWhileOneIsSet)
{
    CKVSource* filter = MakeFilter();
    ASSERT_NE(filter, nullptr);
    RecordingSink sink;

    filter->FireEvent(VIDEO_BLACK_FRAMES_COMPLETED, 0);  // no sink: dropped
    ASSERT_EQ(filter->SetEventSink(&sink), S_OK);
    filter->FireEvent(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_STREAM_ENCRYPTED);
    filter->FireEvent(VIDEO_BLACK_FRAMES_COMPLETED, 0);
    ASSERT_EQ(filter->SetEventSink(nullptr), S_OK);
    filter->FireEvent(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_STREAM_CLEAR);

    const std::vector<std::pair<UINT32, UINT32>> expected = {{29u, 5u}, {66u, 0u}};
    EXPECT_EQ(sink.events, expected);
    Drop(filter);
}

// A filter that cannot be allocated leaves no registration of the trace provider behind: the one
// made for it is given back.
TEST(ObjectTest, FailedFilterAllocationGivesTheTraceRegistrationBack)
{
    ASSERT_EQ(g_TraceRegHandle, 0u);
    t_failFilterAllocation = true;
    HRESULT hr = S_OK;
    EXPECT_EQ(CKVSource::CreateInstance(nullptr, &hr), nullptr);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_FALSE(t_failFilterAllocation);
    EXPECT_EQ(g_TraceRegHandle, 0u);

    CKVSource* filter = MakeFilter();
    ASSERT_NE(filter, nullptr);
    EXPECT_NE(g_TraceRegHandle, 0u);
    Drop(filter);
    EXPECT_EQ(g_TraceRegHandle, 0u);
}

// A filter created while the provider could not be registered gives back nothing at its end, so
// it never takes away the registration of a filter that still lives.
TEST(ObjectTest, FilterWithoutARegistrationGivesNoneBack)
{
    ASSERT_EQ(g_TraceRegHandle, 0u);
    // Every place for a registration taken by another provider handle.
    REGHANDLE others[8] = {};
    for (REGHANDLE& other : others) {
        ASSERT_EQ(TraceProviderRegister(&TraceProviderGuid, TraceControlCallback, nullptr, &other), 0u);
    }
    CKVSource* unregistered = MakeFilter();
    ASSERT_NE(unregistered, nullptr);
    EXPECT_EQ(g_TraceRegHandle, 0u);
    TraceProviderUnregister(&others[0]);

    CKVSource* registered = MakeFilter();
    ASSERT_NE(registered, nullptr);
    ASSERT_NE(g_TraceRegHandle, 0u);
    Drop(unregistered);
    // The living filter still holds both of its registrations: one more unregistration leaves
    // the provider registered.
    TraceProviderUnregister(&g_TraceRegHandle);
    EXPECT_NE(g_TraceRegHandle, 0u);
    TraceProviderRegister(&TraceProviderGuid, TraceControlCallback, &g_TraceContext, &g_TraceRegHandle);
    Drop(registered);
    EXPECT_EQ(g_TraceRegHandle, 0u);
    for (REGHANDLE& other : others) {
        TraceProviderUnregister(&other);
    }
}

}  // namespace
