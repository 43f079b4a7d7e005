#pragma once
// CallbackSlot: one registration of something the agent hands in to be called back (the
// notification callback with its context, a filter's event sink), with the rule the agent relies
// on to free what it registered: replacing or clearing the registration returns only when no call
// to the earlier one is still running.
//
// Who calls it: the agent's threads register (`Set`); the threads that produce frames or raise
// events call out through a `Call` object made on their own stack, one per call:
//
//     CallbackSlot::Call call(slot);
//     if (call.Target() != nullptr) { ... call it with call.Context() ... }
//
// A `Call` copies the target and its context as one pair and counts as running from its
// construction until its destruction.
//
// Threads and locks: one slim reader/writer lock guards the pair, its generation and the list of
// running calls (intrusive, each node on its caller's stack). The lock is never held while the
// agent's code runs, so calls on several threads run at the same time and a callback may post,
// call out again or register. `Set` waits on a condition variable, releasing the lock, until
// every call that copied an earlier pair has ended; calls that copied the new pair are not waited
// for. A `Set` made on a thread that is itself inside a call of this slot does not wait at all,
// so a callback may unregister itself (its own call, and any other still running, may then end
// after `Set` returned). A `Set` must not be made while holding a lock that a running callback
// may need, and two callbacks that each clear the other's slot from inside at the same time wait
// for each other.
//
// Failure: none; every operation succeeds. The object is constant-initialised (a global slot is
// ready before any constructor runs) and must outlive every `Call` on it.

#include <windows.h>

class CallbackSlot {
public:
    constexpr CallbackSlot() = default;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    // Registers `target` with `context` (a null target clears the slot) and returns when no call
    // to an earlier registration runs on another thread, or at once when made from inside a call.
    void Set(void* target, void* context);

    // The target registered now (null when none); waits for nothing.
    void* Target() const;

    // One call in flight: from construction (which copies the registered pair) to destruction.
    class Call {
    public:
        explicit Call(CallbackSlot& slot);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        void* Target() const { return m_target; }
        void* Context() const { return m_context; }

    private:
        friend class CallbackSlot;
        CallbackSlot& m_slot;
        void* m_target;
        void* m_context;
        unsigned long long m_generation;  // of the pair copied
        DWORD m_thread;
        Call* m_prev;
        Call* m_next;
    };

private:
    // Under m_lock: whether a running call was made on `thread`.
    bool RunsOnThread(DWORD thread) const;
    // Under m_lock: whether a running call copied a pair older than `generation`.
    bool RunsOlderThan(unsigned long long generation) const;

    mutable SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_callEnded = CONDITION_VARIABLE_INIT;
    void* m_target = nullptr;
    void* m_context = nullptr;
    unsigned long long m_generation = 0;  // counts the registrations
    Call* m_running = nullptr;            // calls with a target, newest first
    unsigned m_waiters = 0;               // Set calls waiting for m_callEnded
};
