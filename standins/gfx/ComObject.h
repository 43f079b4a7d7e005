// ComObject<Base...>: the one reference-counting base of every COM object of the graphics
// stand-in, and Com<T>, the small owning pointer for interfaces an object holds.
//
// An object derives from ComObject<Stub_IFoo, Stub_IBar...>; the stubs (ComStubs.h) answer
// every method the object does not serve, the object overrides what it serves and writes its
// own QueryInterface. References are counted atomically (any thread may AddRef/Release); the
// object deletes itself when the count reaches 0. Every live object is counted process-wide
// (KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS)) so tests can find leaks.
//
// ChildObject<Base...> is for objects whose life is tied to an owner (the immediate context
// of a device): AddRef/Release go to the owner, and the owner deletes the child.
#pragma once
#include "EntryTimer.h"
#include "GfxHeaders.h"
#include <atomic>
#include <utility>

namespace kvgfx {

void CountLiveObject(int delta);

template <typename... Base>
class ComObject : public Base... {
public:
    ComObject() { CountLiveObject(1); }
    virtual ~ComObject() { CountLiveObject(-1); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override { const EntryTimer timer; return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const EntryTimer timer;
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

template <typename... Base>
class ChildObject : public Base... {
public:
    explicit ChildObject(IUnknown* owner) : m_owner(owner) {}
    virtual ~ChildObject() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { const EntryTimer timer; return m_owner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { const EntryTimer timer; return m_owner->Release(); }

protected:
    IUnknown* m_owner;
};

// Answers QueryInterface for one interface: true (and *out set, AddRef'd) when riid names I.
template <typename I, typename Self>
bool QueryAs(Self* self, REFIID riid, void** out) {
    if (riid != __uuidof(I)) return false;
    I* p = static_cast<I*>(self);
    p->AddRef();
    *out = p;
    return true;
}

template <typename T>
class Com {
public:
    Com() = default;
    Com(T* p) : m_p(p) { if (m_p) m_p->AddRef(); }           // takes a new reference
    Com(const Com& o) : Com(o.m_p) {}
    Com(Com&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~Com() { reset(); }
    Com& operator=(Com o) { std::swap(m_p, o.m_p); return *this; }
    static Com Adopt(T* p) { Com c; c.m_p = p; return c; }   // keeps the caller's reference
    void reset() { if (m_p) { m_p->Release(); m_p = nullptr; } }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T* detach() { T* p = m_p; m_p = nullptr; return p; }     // hands the reference out

private:
    T* m_p = nullptr;
};

} // namespace kvgfx
