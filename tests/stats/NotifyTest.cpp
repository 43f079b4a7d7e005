// Notification records as the agent receives them: layout, codes, order, registration.
#include "stats/Notify.h"
#include "support/Gate.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Received {
    void* context;
    unsigned char bytes[32];
};

std::vector<Received> g_received;

void Recorder(void* context, const NotifyRecord* record)
{
    Received r;
    r.context = context;
    std::memcpy(r.bytes, record, sizeof(r.bytes));
    g_received.push_back(r);
}

uint32_t U32At(const unsigned char* b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
}
uint64_t U64At(const unsigned char* b, size_t off)
{
    uint64_t v;
    std::memcpy(&v, b + off, 8);
    return v;
}

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_received.clear();
        SetNotifyCallback(&Recorder, &m_context);
    }
    void TearDown() override { SetNotifyCallback(nullptr, nullptr); }
    int m_context = 0;
};

TEST_F(NotifyTest, EncodeFinishedRecordLayout)
{
    PostNotifyEncodeFinished(7, 1500, 4000);
    ASSERT_EQ(g_received.size(), 1u);
    unsigned char expected[32] = {};
    expected[8] = 2;
    expected[16] = 7;
    const uint32_t us = 1500, kbps = 4000;
    std::memcpy(expected + 24, &us, 4);
    std::memcpy(expected + 28, &kbps, 4);
    EXPECT_EQ(0, std::memcmp(expected, g_received[0].bytes, 32));
    EXPECT_EQ(g_received[0].context, &m_context);
}

// Every frame poster: its code, where the frame number lands and its arguments.
TEST_F(NotifyTest, FramePostersFillCodeFrameAndArguments)
{
    struct Case {
        void (*post)();
        uint32_t code;
        uint64_t frame;
        uint32_t arg1, arg2;
    };
    const Case cases[] = {
        {[] { PostNotifyFrameStarted(0xFFFFFFFFu); }, 3, 0xFFFFFFFFull, 0, 0},
        {[] { PostNotifyFrameSkipped(100); }, 4, 100, 0, 0},
        {[] { PostNotifyComposeFinished(5, 300); }, 1, 5, 300, 0},
        {[] { PostNotifyEncodeFinished(6, 700, 12000); }, 2, 6, 700, 12000},
        {[] { PostNotifyKeyFrameEncoded(8, 900); }, 0x80000001u, 8, 900, 0},
        {[] { PostNotifyCode80000000(9, 0xDEADBEEF); }, 0x80000000u, 9, 0xDEADBEEF, 0},
        // Frame numbers are sent modulo 2^40.
        {[] { PostNotifyFrameSkipped((uint64_t(1) << 40) + 3); }, 4, 3, 0, 0},
        {[] { PostNotifyComposeFinished(0xFFFFFFFFFFFFFFFFull, 1); }, 1, kNotifyUnitMask, 1, 0},
    };
    for (const Case& c : cases) {
        g_received.clear();
        c.post();
        ASSERT_EQ(g_received.size(), 1u);
        const unsigned char* b = g_received[0].bytes;
        SCOPED_TRACE(c.code);
        EXPECT_EQ(U32At(b, 0), 0u);
        EXPECT_EQ(U32At(b, 4), 0u);
        EXPECT_EQ(U32At(b, 8), c.code);
        EXPECT_EQ(U32At(b, 12), 0u);
        EXPECT_EQ(U64At(b, 16), c.frame);
        EXPECT_EQ(U32At(b, 24), c.arg1);
        EXPECT_EQ(U32At(b, 28), c.arg2);
    }
}

TEST_F(NotifyTest, ValueRecordIsKindOne)
{
    PostNotifyValue(0x12345678);
    ASSERT_EQ(g_received.size(), 1u);
    const unsigned char* b = g_received[0].bytes;
    EXPECT_EQ(U32At(b, 0), 1u);
    EXPECT_EQ(U32At(b, 4), 0u);
    EXPECT_EQ(U64At(b, 8), 0x12345678ull);
    for (int i = 16; i < 32; ++i) {
        EXPECT_EQ(b[i], 0) << i;
    }
}

TEST_F(NotifyTest, NothingWithoutOrAfterNullRegistration)
{
    SetNotifyCallback(nullptr, &m_context);
    PostNotifyFrameStarted(1);
    PostNotifyValue(1);
    EXPECT_TRUE(g_received.empty());
}

TEST_F(NotifyTest, NullContextIsPassedAndRegistrationReplaces)
{
    SetNotifyCallback(&Recorder, nullptr);
    PostNotifyFrameStarted(1);
    int other = 0;
    SetNotifyCallback(&Recorder, &other);
    PostNotifyFrameStarted(2);
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].context, nullptr);
    EXPECT_EQ(g_received[1].context, &other);
}

// A callback may register a new pair while it runs; the next record goes to the new pair.
void Reregistering(void* context, const NotifyRecord* record)
{
    Recorder(context, record);
    SetNotifyCallback(&Recorder, nullptr);
}

TEST_F(NotifyTest, CallbackMayRegisterWhileCalled)
{
    SetNotifyCallback(&Reregistering, &m_context);
    PostNotifyFrameStarted(1);
    PostNotifyFrameStarted(2);
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].context, &m_context);
    EXPECT_EQ(g_received[1].context, nullptr);
}

// --- Registration against calls running on other threads ---------------------------------------

using kvtest::Gate;

// The context of a callback that an agent frees once it unregistered it. Each call marks its
// entry, waits for `release` (if one is given), takes 15 ms like a slow agent's callback, and marks
// its end; a call that runs after `freed` was set is counted as a use after free.
struct Held {
    Gate entered;
    std::atomic<Gate*> release{nullptr};
    // Whether a call unregisters the callback from inside, after its 15 ms.
    std::atomic<bool> unregisterInside{false};
    Gate unregisteredInside;
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    std::atomic<bool> freed{false};
    std::atomic<int> usedAfterFree{0};
};

void HeldCallback(void* context, const NotifyRecord*)
{
    Held* held = static_cast<Held*>(context);
    held->usedAfterFree += held->freed ? 1 : 0;
    ++held->running;
    ++held->calls;
    Gate* const release = held->release;
    held->entered.Open();
    if (release != nullptr) {
        release->Wait();
    }
    Sleep(15);
    if (held->unregisterInside) {
        SetNotifyCallback(nullptr, nullptr);
        held->unregisteredInside.Open();
    }
    held->usedAfterFree += held->freed ? 1 : 0;
    --held->running;
}

void Ignore(void*, const NotifyRecord*) {}

// Registers `held` with its first call held at `release` and starts a streaming thread whose post
// makes that call; returns the thread once the call runs.
std::thread HeldCallOnAnotherThread(Held& held, Gate& release)
{
    held.release = &release;
    SetNotifyCallback(&HeldCallback, &held);
    std::thread poster([] { PostNotifyFrameStarted(1); });
    EXPECT_TRUE(held.entered.Wait()) << "no call";
    held.release = nullptr;  // later calls just take their 15 ms
    return poster;
}

// An agent thread unregisters (or replaces) the callback while a call to it runs on the streaming
// thread, then frees its context: the call has ended when the registration returns.
TEST(NotifyRegistrationTest, ReturnsOnlyWhenTheReplacedCallbacksCallHasEnded)
{
    struct Case {
        const char* name;
        NotifyCallback replacement;
    } cases[] = {{"unregistered", nullptr}, {"replaced", &Ignore}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 10; ++round) {
            Held held;
            Gate release;
            std::thread poster = HeldCallOnAnotherThread(held, release);
            // The call still has its 15 ms to go when the registration starts.
            release.Open();
            SetNotifyCallback(c.replacement, nullptr);
            const int runningAtReturn = held.running;
            held.freed = true;
            PostNotifyFrameStarted(2);
            poster.join();
            EXPECT_EQ(runningAtReturn, 0) << "round " << round;
            EXPECT_EQ(held.usedAfterFree, 0) << "round " << round;
            EXPECT_EQ(held.calls, 1) << "round " << round;
        }
    }
    SetNotifyCallback(nullptr, nullptr);
}

// Two streaming threads are inside the callback at once: no lock of ours is held around the call.
// One of them unregisters from inside while the other's call stays open until that has returned:
// from inside a call the registration waits for no call at all.
TEST(NotifyRegistrationTest, CallsRunTogetherAndOneMayUnregisterFromInside)
{
    Held first;
    Gate firstRelease;
    std::thread holder = HeldCallOnAnotherThread(first, firstRelease);

    // The second call runs beside the first, and unregisters from inside.
    first.unregisterInside = true;
    std::thread inside([] { PostNotifyFrameStarted(2); });
    const bool returned = first.unregisteredInside.Wait();
    firstRelease.Open();
    inside.join();
    holder.join();
    EXPECT_TRUE(returned) << "a second call did not run beside the first or its unregistration waited for the first";
    EXPECT_EQ(first.calls, 2);

    // Nothing is called any more.
    PostNotifyFrameStarted(3);
    EXPECT_EQ(first.calls, 2);
}

// While a replacement waits for the old callback's call, a call to the new callback starts and
// lasts until the replacement has returned: the replacement waits only for calls to the old pair,
// so a steady stream of new calls never holds it.
TEST(NotifyRegistrationTest, ReplacementDoesNotWaitForCallsToTheNewCallback)
{
    Held old;
    Gate oldRelease;
    std::thread oldPoster = HeldCallOnAnotherThread(old, oldRelease);

    Held fresh;
    Gate replaced;
    fresh.release = &replaced;
    std::thread agent([&] {
        SetNotifyCallback(&HeldCallback, &fresh);
        replaced.Open();
    });
    // The new pair is in place once a post reaches it; that call then waits for the replacement.
    std::thread newPoster([&] {
        for (int i = 0; i < 1000 && fresh.calls == 0 && !replaced.IsOpen(); ++i) {
            PostNotifyFrameStarted(2);
            Sleep(1);
        }
    });
    const bool newCallRan = fresh.entered.Wait();
    oldRelease.Open();
    const bool returned = replaced.Wait();
    replaced.Open();  // frees the new call if the replacement is stuck on it
    agent.join();
    newPoster.join();
    oldPoster.join();
    EXPECT_TRUE(newCallRan);
    EXPECT_TRUE(returned) << "the replacement waited for a call to the new callback";
    SetNotifyCallback(nullptr, nullptr);
}

} // namespace
