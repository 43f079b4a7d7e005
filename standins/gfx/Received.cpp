#include "Received.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "GfxControl.h"

static_assert(sizeof(D3DPRESENT_PARAMETERS) == sizeof(KvGfxD3D9Device::presentParameters),
              "present parameters are copied as they are");

namespace kvgfx {
namespace {

struct Store {
    std::mutex lock;
    std::map<uint32_t, KvGfxDriverCall> calls;
    KvGfxD3D9Device device{};
};

Store& R() {
    static Store* s = new Store;  // never destroyed, like the rest of the process state
    return *s;
}

void CopyHead(uint8_t (&dst)[32], const void* src, uint32_t size) {
    if (src) std::memcpy(dst, src, std::min<uint32_t>(size, sizeof(dst)));
}

} // namespace

void RecordDriverCall(uint32_t function, const void* input, uint32_t inputSize, const void* output,
                      uint32_t outputSize, const void* createParams) {
    KvGfxDriverCall c{};
    c.inputSize = inputSize;
    c.outputSize = outputSize;
    c.hasInput = input != nullptr;
    c.hasOutput = output != nullptr;
    c.sameBuffer = input != nullptr && input == output;
    CopyHead(c.input, input, inputSize);
    CopyHead(c.output, output, outputSize);
    if (createParams) std::memcpy(c.createParams, createParams, sizeof(c.createParams));
    Store& s = R();
    std::lock_guard<std::mutex> g(s.lock);
    c.calls = s.calls[function].calls + 1;
    s.calls[function] = c;
}

void RecordD3D9Device(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags, const D3DPRESENT_PARAMETERS* pp) {
    KvGfxD3D9Device d{};
    d.adapter = adapter;
    d.deviceType = static_cast<uint32_t>(type);
    d.behaviourFlags = flags;
    d.focusWindow = reinterpret_cast<uintptr_t>(focus);
    if (pp) std::memcpy(d.presentParameters, pp, sizeof(d.presentParameters));
    Store& s = R();
    std::lock_guard<std::mutex> g(s.lock);
    d.calls = s.device.calls + 1;
    s.device = d;
}

void ResetReceived() {
    Store& s = R();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.clear();
    s.device = KvGfxD3D9Device{};
}

} // namespace kvgfx

using namespace kvgfx;

extern "C" {

KVGFX_API int KvGfx_GetLastDriverCall(uint32_t code, KvGfxDriverCall* out) {
    if (!out) return -1;
    Store& s = R();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.calls.find(code);
    *out = it == s.calls.end() ? KvGfxDriverCall{} : it->second;
    return it == s.calls.end() ? -1 : 0;
}

KVGFX_API int KvGfx_GetLastD3D9Device(KvGfxD3D9Device* out) {
    if (!out) return -1;
    Store& s = R();
    std::lock_guard<std::mutex> g(s.lock);
    *out = s.device;
    return s.device.calls == 0 ? -1 : 0;
}

} // extern "C"
