#include "RecordFuzz.h"

#include <cstring>
#include <mutex>

#include "ComposeRecords.h"
#include "GfxControl.h"

namespace kvgfx {
namespace {

// The arrays of 0x101 are written only when the caller's sizes are believable.
const uint32_t kLargestArrayFill = 1u << 20;

struct FuzzState {
    std::mutex lock;
    uint64_t rng = 0;
    uint32_t percent = 0;
    uint64_t hits = 0;

    uint32_t Next() {
        rng ^= rng >> 12;
        rng ^= rng << 25;
        rng ^= rng >> 27;
        return static_cast<uint32_t>((rng * 0x2545F4914F6CDD1Dull) >> 32);
    }
    void Fill(void* p, uint32_t size) {
        uint8_t* b = static_cast<uint8_t*>(p);
        for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(Next());
    }
};

FuzzState& F() {
    static FuzzState* s = new FuzzState;  // never destroyed, like the rest of the state
    return *s;
}

HRESULT RandomResult(FuzzState& f, HRESULT served) {
    static const HRESULT kResults[] = {S_OK, S_FALSE, E_FAIL, E_INVALIDARG, E_OUTOFMEMORY, E_POINTER};
    const uint32_t pick = f.Next() % 10;
    if (pick < 4) return served;
    if (pick < 4 + 6) {
        const uint32_t i = pick - 4;
        return i < 5 ? kResults[i] : static_cast<HRESULT>(f.Next());
    }
    return served;
}

} // namespace

HRESULT FuzzComposeAnswer(uint32_t function, void* record, uint32_t recordSize, HRESULT served) {
    FuzzState& f = F();
    std::lock_guard<std::mutex> g(f.lock);
    if (f.percent == 0 || f.Next() % 100 >= f.percent) return served;
    ++f.hits;
    if (record != nullptr && recordSize >= 4) {
        if (function == kComposeFormats && recordSize >= sizeof(ComposeFormatsRecord) && SUCCEEDED(served)) {
            ComposeFormatsRecord rec;
            std::memcpy(&rec, record, sizeof(rec));
            if (rec.size0 <= kLargestArrayFill && rec.size1 <= kLargestArrayFill) {
                f.Fill(reinterpret_cast<void*>(static_cast<uintptr_t>(rec.array0)), rec.size0);
                f.Fill(reinterpret_cast<void*>(static_cast<uintptr_t>(rec.array1)), rec.size1);
            }
        }
        if (f.Next() % 2 == 0) {
            f.Fill(record, recordSize);
        } else {
            const uint32_t at = (f.Next() % (recordSize / 4)) * 4;
            f.Fill(static_cast<uint8_t*>(record) + at, 4);
        }
    }
    return RandomResult(f, served);
}

void ResetRecordFuzz() {
    FuzzState& f = F();
    std::lock_guard<std::mutex> g(f.lock);
    f.percent = 0;
    f.hits = 0;
}

} // namespace kvgfx

using namespace kvgfx;

extern "C" {

KVGFX_API void KvGfx_SetRecordFuzz(uint64_t seed, uint32_t percent) {
    FuzzState& f = F();
    std::lock_guard<std::mutex> g(f.lock);
    f.rng = seed != 0 ? seed : 0x9E3779B97F4A7C15ull;
    f.percent = percent > 100 ? 100 : percent;
    f.hits = 0;
}

KVGFX_API uint64_t KvGfx_GetRecordFuzzHits(void) {
    FuzzState& f = F();
    std::lock_guard<std::mutex> g(f.lock);
    return f.hits;
}

} // extern "C"
