#include "GfxState.h"
#include "DesktopCache.h"
#include "RecordFuzz.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ComObject.h"
#include "Desktop.h"
#include "Received.h"

namespace kvgfx {
namespace {

struct Fault {
    int64_t value;
    int32_t skip;
    int32_t count;  // -1: unlimited
};

struct State {
    std::mutex lock;
    std::map<int, Fault> faults;
    std::map<uint32_t, int64_t> functionCalls;
    int64_t counters[32] = {};
    KvGfxAdapterList adapters = KVGFX_ADAPTERS_MAKER;
    uint32_t pitchAlignment = 256;
    KvGfxDesktopMode mode = KVGFX_DESKTOP_MOVING;
    uint32_t seed = 0;
    std::vector<uint8_t> image;
    uint32_t imageWidth = 0, imageHeight = 0;
    // The hold of one driver function code: armed until a call reaches it; `held` is set while
    // that call waits, `release` lets it go (both manual-reset, made by the first hold, never
    // closed: a process that never holds has none).
    bool holdArmed = false;
    uint32_t holdCode = 0;
    uint32_t holdMaxMs = 0;
    HANDLE held = nullptr;
    HANDLE release = nullptr;

    void ResetLocked() {
        faults.clear();
        functionCalls.clear();
        int64_t live = counters[KVGFX_COUNT_LIVE_OBJECTS];
        std::fill(std::begin(counters), std::end(counters), 0);
        counters[KVGFX_COUNT_LIVE_OBJECTS] = live;  // objects alive now stay counted
        adapters = KVGFX_ADAPTERS_MAKER;
        pitchAlignment = 256;
        mode = KVGFX_DESKTOP_MOVING;
        seed = 0;
        image.clear();
        imageWidth = imageHeight = 0;
        // A call still held goes on.
        holdArmed = false;
        if (release != nullptr) {
            SetEvent(release);
            ResetEvent(held);
        }
    }
};

State& S() {
    static State* s = new State;  // never destroyed: objects may outlive static destruction
    return *s;
}

} // namespace

void CountLiveObject(int delta) { AddCount(KVGFX_COUNT_LIVE_OBJECTS, delta); }

bool FaultHit(KvGfxFault fault, int64_t* value) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.faults.find(fault);
    if (it == s.faults.end()) return false;
    Fault& f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (value) *value = f.value;
    if (f.count > 0 && --f.count == 0) s.faults.erase(it);
    return true;
}

HRESULT FaultResult(KvGfxFault fault) {
    int64_t v = 0;
    if (!FaultHit(fault, &v)) return S_OK;
    return v == 0 ? E_FAIL : static_cast<HRESULT>(v);
}

void AddCount(KvGfxCounter counter, int64_t delta) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.counters[counter] += delta;
}

void SetCount(KvGfxCounter counter, int64_t value) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.counters[counter] = value;
}

void CountFunctionCall(uint32_t code) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.functionCalls[code];
}

void WaitIfHeld(uint32_t code) {
    State& s = S();
    DWORD maxMs = 0;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.holdArmed || s.holdCode != code) return;
        s.holdArmed = false;
        maxMs = s.holdMaxMs;
        SetEvent(s.held);
    }
    // Outside the lock: every other entry point of the stand-in keeps answering meanwhile.
    WaitForSingleObject(s.release, maxMs);
}

KvGfxAdapterList AdapterList() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.adapters;
}

uint32_t PitchFor(uint32_t rowBytes) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    uint32_t a = s.pitchAlignment;
    return (rowBytes + a - 1) & ~(a - 1);
}

void ComposeDesktop(uint8_t* dst, uint32_t pitch, uint32_t width, uint32_t height) {
    State& s = S();
    KvGfxDesktopMode mode;
    uint32_t seed, n;
    std::vector<uint8_t> image;
    uint32_t iw, ih;
    {
        std::lock_guard<std::mutex> g(s.lock);
        mode = s.mode;
        seed = s.seed;
        n = static_cast<uint32_t>(s.counters[KVGFX_COUNT_COMPOSES]++);
        if (mode == KVGFX_DESKTOP_IMAGE) image = s.image;
        iw = s.imageWidth;
        ih = s.imageHeight;
    }
    if (mode == KVGFX_DESKTOP_IMAGE) {
        // The image sits at the top left; what it does not cover is black.
        std::vector<uint8_t> frame(size_t(width) * height * 4, 0);
        for (uint32_t y = 0; y < std::min(height, ih); ++y)
            std::memcpy(&frame[size_t(y) * width * 4], &image[size_t(y) * iw * 4],
                        size_t(std::min(width, iw)) * 4);
        for (size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
        BgraToNV12(frame.data(), width * 4, width, height, dst, pitch);
        return;
    }
    RenderDesktopNV12Cached(seed, width, height, mode == KVGFX_DESKTOP_STATIC ? 0 : n, dst, pitch);
}

} // namespace kvgfx

using namespace kvgfx;

extern "C" {

KVGFX_API void KvGfx_Reset(void) {
    State& s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.ResetLocked();
    }
    ResetReceived();
    ResetRecordFuzz();
}

KVGFX_API void KvGfx_SetFault(KvGfxFault fault, int64_t value, int32_t skip, int32_t count) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (count == 0) {
        s.faults.erase(fault);
        return;
    }
    s.faults[fault] = Fault{value, std::max(skip, 0), count < 0 ? -1 : count};
}

KVGFX_API void KvGfx_ClearFault(KvGfxFault fault) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.faults.erase(fault);
}

KVGFX_API int64_t KvGfx_GetCounter(KvGfxCounter counter) {
    if (counter < 0 || counter >= 32) return 0;
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.counters[counter];
}

KVGFX_API int64_t KvGfx_GetFunctionCalls(uint32_t code) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.functionCalls.find(code);
    return it == s.functionCalls.end() ? 0 : it->second;
}

KVGFX_API void KvGfx_HoldFunction(uint32_t code, uint32_t maxMs) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.release == nullptr) {
        s.held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ResetEvent(s.release);
    ResetEvent(s.held);
    s.holdCode = code;
    s.holdMaxMs = maxMs;
    s.holdArmed = true;
}

KVGFX_API int KvGfx_WaitHeld(uint32_t ms) {
    HANDLE held = nullptr;
    {
        State& s = S();
        std::lock_guard<std::mutex> g(s.lock);
        held = s.held;
    }
    return held != nullptr && WaitForSingleObject(held, ms) == WAIT_OBJECT_0 ? 1 : 0;
}

KVGFX_API void KvGfx_ReleaseHold(void) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.holdArmed = false;
    if (s.release != nullptr) SetEvent(s.release);
}

KVGFX_API void KvGfx_SetAdapters(KvGfxAdapterList list) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.adapters = list;
}

KVGFX_API int KvGfx_SetPitchAlignment(uint32_t alignment) {
    if (alignment == 0 || alignment > 4096 || (alignment & (alignment - 1)) != 0) return -1;
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.pitchAlignment = alignment;
    return 0;
}

KVGFX_API void KvGfx_SetDesktopMode(KvGfxDesktopMode mode) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.mode = mode;
}

KVGFX_API void KvGfx_SetDesktopSeed(uint32_t seed) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.seed = seed;
}

KVGFX_API int KvGfx_SetDesktopImage(const uint8_t* bgra, uint32_t width, uint32_t height,
                                    uint32_t stride) {
    if (!bgra || stride < uint64_t(width) * 4) return -1;
    std::vector<uint8_t> img(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&img[size_t(y) * width * 4], bgra + size_t(y) * stride, size_t(width) * 4);
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.image.swap(img);
    s.imageWidth = width;
    s.imageHeight = height;
    s.mode = KVGFX_DESKTOP_IMAGE;
    return 0;
}

} // extern "C"
