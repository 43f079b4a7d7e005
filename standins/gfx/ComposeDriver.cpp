#include "ComposeDriver.h"

#include <cstring>

#include "ComposeRecords.h"
#include "GfxState.h"
#include "PixelStore.h"
#include "Received.h"
#include "RecordFuzz.h"

namespace kvgfx {
namespace {

const uint32_t kNV12 = MAKEFOURCC('N', 'V', '1', '2');
const uint32_t kDefaultCaps = 4096u | (4096u << 16);
const uint32_t kFormatCount0 = 3;
const uint32_t kFormatCount1 = 2;

bool ListsComposeAccel() { return !FaultHit(KVGFX_FAULT_NO_COMPOSE_ACCEL); }

uint32_t ComposeCaps() {
    int64_t v = 0;
    return FaultHit(KVGFX_FAULT_COMPOSE_CAPS, &v) ? static_cast<uint32_t>(v) : kDefaultCaps;
}

// A buffer of a call is either absent (null and size 0, when `size` is 0) or present with exactly
// the size its record has: the driver reads and writes records by their fixed layout, so a
// buffer sent in the wrong direction, short or oversized is a malformed call.
bool Exactly(const void* buffer, uint32_t bufferSize, uint32_t size) {
    return size == 0 ? buffer == nullptr && bufferSize == 0 : buffer != nullptr && bufferSize == size;
}

bool AllZero(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool ReadGuid(const void* input, uint32_t size, GUID* guid) {
    if (!Exactly(input, size, sizeof(GUID))) return false;
    std::memcpy(guid, input, sizeof(GUID));
    return true;
}

HRESULT WriteU32List(void* output, uint32_t size, const uint32_t* values, uint32_t count) {
    if (!Exactly(output, size, count * 4)) return E_INVALIDARG;
    if (count) std::memcpy(output, values, count * 4);
    return S_OK;
}

// The size of the heap block that starts at `p`, or 0 when `p` starts no block of this process's
// heaps (a stack or static buffer, which the driver cannot measure and trusts).
SIZE_T HeapBlockSize(const void* p) {
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < n && i < 64; ++i) {
        SIZE_T size = HeapSize(heaps[i], 0, p);
        if (size != SIZE_T(-1)) return size;
    }
    return 0;
}

// The driver writes `size` bytes at `address`: the address must not be null, and a heap block
// there must hold them. This is what catches two array addresses sent the wrong way round,
// which a real driver would answer with a silent overrun of the smaller allocation.
bool WritableArray(uint64_t address, uint32_t size) {
    if (address == 0) return false;
    SIZE_T block = HeapBlockSize(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)));
    return block == 0 || block >= size;
}

bool Overlap(uint64_t a, uint32_t aSize, uint64_t b, uint32_t bSize) { return a < b + bSize && b < a + aSize; }

} // namespace

ComposeDriver::ComposeDriver(bool aux)
    : m_aux(aux), m_running(!aux), m_counters{1, 2, 3, 4}, m_reportedCount0(kFormatCount0),
      m_reportedCount1(kFormatCount1) {}

ComposeDriver::~ComposeDriver() { SetRunning(false); }

void ComposeDriver::SetRunning(bool running) {
    if (m_aux && running != m_running) AddCount(KVGFX_COUNT_SERVICES_RUNNING, running ? 1 : -1);
    m_running = running;
}

HRESULT ComposeDriver::Call(uint32_t function, void* input, uint32_t inputSize, void* output,
                            uint32_t outputSize, PixelStore* target) {
    CountFunctionCall(function);
    const void* createParams = nullptr;
    if (function == kAuxCreateService && output && outputSize >= sizeof(ComposeCreateBlock)) {
        ComposeCreateBlock block;
        std::memcpy(&block, output, sizeof(block));
        createParams = reinterpret_cast<const void*>(static_cast<uintptr_t>(block.params));
    }
    RecordDriverCall(function, input, inputSize, output, outputSize, createParams);
    WaitIfHeld(function);
    HRESULT hr = FaultResult(KVGFX_FAULT_FUNCTION(function));
    if (FAILED(hr)) return hr;
    if (function >= kAuxAccelGuidCount && function <= kAuxDestroyService)
        return m_aux ? Auxiliary(function, input, inputSize, output, outputSize) : E_INVALIDARG;
    if (function >= kComposeFormatCount && function <= kComposeExecute) {
        if (!m_running) return E_FAIL;
        const HRESULT served = Compose(function, input, inputSize, output, outputSize, target);
        // 0x104 writes its answers into the record it was sent; the others into the output.
        return function == kComposeExecute ? FuzzComposeAnswer(function, input, inputSize, served)
                                           : FuzzComposeAnswer(function, output, outputSize, served);
    }
    return E_INVALIDARG;
}

HRESULT ComposeDriver::Auxiliary(uint32_t function, void* input, uint32_t inputSize, void* output,
                                 uint32_t outputSize) {
    GUID accels[2] = {kOtherAcceleratorGuid, kComposeServiceGuid};
    if (function == kAuxAccelGuidCount || function == kAuxAccelGuids) {
        uint32_t count = ListsComposeAccel() ? 2 : 1;
        if (!Exactly(input, inputSize, 0)) return E_INVALIDARG;
        if (function == kAuxAccelGuidCount) return WriteU32List(output, outputSize, &count, 1);
        if (!Exactly(output, outputSize, count * sizeof(GUID))) return E_INVALIDARG;
        std::memcpy(output, accels, count * sizeof(GUID));
        return S_OK;
    }
    GUID guid;
    if (!ReadGuid(input, inputSize, &guid)) return E_INVALIDARG;
    bool compose = guid == kComposeServiceGuid;
    if (!compose && guid != kOtherAcceleratorGuid) return E_INVALIDARG;
    const uint32_t rtFormats[] = {kNV12};
    const uint32_t formats[] = {kNV12, D3DFMT_A8R8G8B8};
    switch (function) {
    case kAuxRTFormatCount: {
        uint32_t n = compose ? 1 : 0;
        return WriteU32List(output, outputSize, &n, 1);
    }
    case kAuxRTFormats:
        return WriteU32List(output, outputSize, rtFormats, compose ? 1 : 0);
    case kAuxFormatCount: {
        uint32_t n = compose ? 2 : 0;
        return WriteU32List(output, outputSize, &n, 1);
    }
    case kAuxFormats:
        return WriteU32List(output, outputSize, formats, compose ? 2 : 0);
    case kAuxQueryCaps: {
        if (!compose) return E_NOTIMPL;
        uint32_t caps = ComposeCaps();
        return WriteU32List(output, outputSize, &caps, 1);
    }
    case kAuxCreateService: {
        if (!compose) return E_NOTIMPL;
        if (!Exactly(output, outputSize, sizeof(ComposeCreateBlock))) return E_INVALIDARG;
        ComposeCreateBlock block;
        std::memcpy(&block, output, sizeof(block));
        if (block.params == 0 || block.reserved != 0) return E_INVALIDARG;
        ComposeCreateParams params;
        std::memcpy(&params, reinterpret_cast<const void*>(static_cast<uintptr_t>(block.params)), sizeof(params));
        SetCount(KVGFX_COUNT_LAST_CREATE_WIDTH, params.width);
        SetCount(KVGFX_COUNT_LAST_CREATE_HEIGHT, params.height);
        SetCount(KVGFX_COUNT_LAST_CREATE_FORMAT, params.format);
        uint32_t caps = ComposeCaps();
        if (params.width == 0 || params.height == 0 || params.width > (caps & 0xFFFF) ||
            params.height > (caps >> 16) || params.format != kNV12 || params.reserved != 0)
            return E_INVALIDARG;
        SetRunning(true);
        return S_OK;
    }
    case kAuxDestroyService:
        if (!compose) return E_NOTIMPL;
        if (!Exactly(output, outputSize, 0)) return E_INVALIDARG;
        SetRunning(false);
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT ComposeDriver::Compose(uint32_t function, void* input, uint32_t inputSize, void* output,
                               uint32_t outputSize, PixelStore* target) {
    if (function == kComposeExecute) {
        // Input only on both transports: the driver answers into the record it was sent.
        if (!Exactly(input, inputSize, sizeof(ComposeExecuteRecord)) || !Exactly(output, outputSize, 0))
            return E_INVALIDARG;
        ComposeExecuteRecord rec;
        std::memcpy(&rec, input, sizeof(rec));
        if (rec.one != 1 || !AllZero(reinterpret_cast<const uint8_t*>(&rec) + 4, sizeof(rec) - 4))
            return E_INVALIDARG;
        if (!target || target->kind() != PixelKind::NV12) return E_INVALIDARG;
        ComposeDesktop(target->data(), target->pitch(), target->width(), target->height());
        int64_t v = 0;
        rec.protectedByte = FaultHit(KVGFX_FAULT_PROTECTED_BYTE, &v) ? static_cast<uint8_t>(v) : 0;
        rec.status = FaultHit(KVGFX_FAULT_COMPOSE_STATUS, &v) ? static_cast<uint32_t>(v) : 0;
        std::memcpy(input, &rec, sizeof(rec));
        return S_OK;
    }

    // 0x100-0x103: the Direct3D 9 transport sends the record as input and takes the answer in
    // the output; the Direct3D 11 transport sends no input and the record as output only.
    static const uint32_t kRecordSize[] = {sizeof(ComposeFormatCounts), sizeof(ComposeFormatsRecord),
                                           sizeof(ComposeCountersRecord), sizeof(ComposeCountersRecord)};
    const uint32_t size = kRecordSize[function - kComposeFormatCount];
    if (!Exactly(input, inputSize, m_aux ? size : 0) || !Exactly(output, outputSize, size)) return E_INVALIDARG;
    const void* sent = m_aux ? input : output;

    switch (function) {
    case kComposeFormatCount: {
        // The caller clears the record the driver fills.
        if (m_aux && !AllZero(sent, size)) return E_INVALIDARG;
        if (FaultHit(KVGFX_FAULT_SKIP_WRITE_0x100)) return S_OK;
        ComposeFormatCounts counts{kFormatCount0, kFormatCount1};
        int64_t v = 0;
        if (FaultHit(KVGFX_FAULT_COUNTS_0x100, &v)) counts = {static_cast<uint32_t>(v), static_cast<uint32_t>(v)};
        std::memcpy(output, &counts, sizeof(counts));
        m_reportedCount0 = counts.n0;
        m_reportedCount1 = counts.n1;
        return S_OK;
    }
    case kComposeFormats: {
        ComposeFormatsRecord rec;
        std::memcpy(&rec, sent, sizeof(rec));
        SetCount(KVGFX_COUNT_LAST_FORMATS_SIZE0, rec.size0);
        SetCount(KVGFX_COUNT_LAST_FORMATS_SIZE1, rec.size1);
        // The arrays are as large as the counts this driver last answered; it fills its own
        // entries at their start.
        const uint64_t size0 = uint64_t(m_reportedCount0) * kFormatEntry0Size;
        const uint64_t size1 = uint64_t(m_reportedCount1) * kFormatEntry1Size;
        if (m_reportedCount0 < kFormatCount0 || m_reportedCount1 < kFormatCount1 || size0 > UINT32_MAX ||
            size1 > UINT32_MAX || rec.size0 != size0 || rec.size1 != size1 || !WritableArray(rec.array0, rec.size0) ||
            !WritableArray(rec.array1, rec.size1) || Overlap(rec.array0, rec.size0, rec.array1, rec.size1) ||
            Overlap(rec.array0, rec.size0, uintptr_t(sent), size) || Overlap(rec.array1, rec.size1, uintptr_t(sent), size))
            return E_INVALIDARG;
        const uint32_t first[kFormatCount0] = {MAKEFOURCC('N', 'V', '1', '2'), MAKEFOURCC('Y', 'V', '1', '2'),
                                               MAKEFOURCC('A', 'R', 'G', 'B')};
        const uint32_t second[kFormatCount1][3] = {{MAKEFOURCC('N', 'V', '1', '2'), 4096, 4096},
                                                   {MAKEFOURCC('A', 'R', 'G', 'B'), 4096, 4096}};
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(rec.array0)), first, sizeof(first));
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(rec.array1)), second, sizeof(second));
        if (m_aux) std::memcpy(output, &rec, sizeof(rec));
        int64_t v = 0;
        if (FaultHit(KVGFX_FAULT_OVERWRITE_0x101, &v)) std::memset(output, static_cast<int>(v & 0xFF), sizeof(rec));
        return S_OK;
    }
    case kComposeReadCounters: {
        if (m_aux && !AllZero(sent, size)) return E_INVALIDARG;
        ComposeCountersRecord rec;
        std::memcpy(rec.counter, m_counters, sizeof(m_counters));
        rec.result = 0;
        std::memcpy(output, &rec, sizeof(rec));
        return S_OK;
    }
    case kComposeWriteCounters: {
        // The caller sends back what 0x102 gave, each counter plus 1; the driver answers in the
        // result word: 0 when they match, 1 when not.
        ComposeCountersRecord rec;
        std::memcpy(&rec, sent, sizeof(rec));
        bool match = true;
        for (int i = 0; i < 4; ++i) match = match && rec.counter[i] == m_counters[i] + 1;
        if (match) std::memcpy(m_counters, rec.counter, sizeof(m_counters));
        int64_t v = 0;
        rec.result = FaultHit(KVGFX_FAULT_RESULT_WORD_0x103, &v) ? static_cast<uint32_t>(v) : (match ? 0u : 1u);
        std::memcpy(output, &rec, sizeof(rec));
        return S_OK;
    }
    }
    return E_INVALIDARG;
}

} // namespace kvgfx
