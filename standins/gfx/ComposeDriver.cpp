#include "ComposeDriver.h"

#include <cstring>

#include "ComposeRecords.h"
#include "GfxState.h"
#include "PixelStore.h"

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

bool ReadGuid(const void* input, uint32_t size, GUID* guid) {
    if (!input || size < sizeof(GUID)) return false;
    std::memcpy(guid, input, sizeof(GUID));
    return true;
}

HRESULT WriteU32List(void* output, uint32_t size, const uint32_t* values, uint32_t count) {
    if (!output || size < count * 4) return E_INVALIDARG;
    std::memcpy(output, values, count * 4);
    return S_OK;
}

} // namespace

ComposeDriver::ComposeDriver(bool aux) : m_aux(aux), m_running(!aux), m_counters{1, 2, 3, 4} {}

ComposeDriver::~ComposeDriver() { SetRunning(false); }

void ComposeDriver::SetRunning(bool running) {
    if (m_aux && running != m_running) AddCount(KVGFX_COUNT_SERVICES_RUNNING, running ? 1 : -1);
    m_running = running;
}

HRESULT ComposeDriver::Call(uint32_t function, void* input, uint32_t inputSize, void* output,
                            uint32_t outputSize, PixelStore* target) {
    CountFunctionCall(function);
    HRESULT hr = FaultResult(KVGFX_FAULT_FUNCTION(function));
    if (FAILED(hr)) return hr;
    if (function >= kAuxAccelGuidCount && function <= kAuxDestroyService)
        return m_aux ? Auxiliary(function, input, inputSize, output, outputSize) : E_INVALIDARG;
    if (function >= kComposeFormatCount && function <= kComposeExecute) {
        if (!m_running) return E_FAIL;
        return Compose(function, input, inputSize, output, outputSize, target);
    }
    return E_INVALIDARG;
}

HRESULT ComposeDriver::Auxiliary(uint32_t function, void* input, uint32_t inputSize, void* output,
                                 uint32_t outputSize) {
    GUID accels[2] = {kOtherAcceleratorGuid, kComposeServiceGuid};
    if (function == kAuxAccelGuidCount || function == kAuxAccelGuids) {
        uint32_t count = ListsComposeAccel() ? 2 : 1;
        if (function == kAuxAccelGuidCount) return WriteU32List(output, outputSize, &count, 1);
        if (!output || outputSize < count * sizeof(GUID)) return E_INVALIDARG;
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
        return compose ? WriteU32List(output, outputSize, rtFormats, 1) : S_OK;
    case kAuxFormatCount: {
        uint32_t n = compose ? 2 : 0;
        return WriteU32List(output, outputSize, &n, 1);
    }
    case kAuxFormats:
        return compose ? WriteU32List(output, outputSize, formats, 2) : S_OK;
    case kAuxQueryCaps: {
        if (!compose) return E_NOTIMPL;
        uint32_t caps = ComposeCaps();
        return WriteU32List(output, outputSize, &caps, 1);
    }
    case kAuxCreateService: {
        if (!compose) return E_NOTIMPL;
        if (!output || outputSize < sizeof(ComposeCreateBlock)) return E_INVALIDARG;
        ComposeCreateBlock block;
        std::memcpy(&block, output, sizeof(block));
        if (block.params == 0) return E_INVALIDARG;
        ComposeCreateParams params;
        std::memcpy(&params, reinterpret_cast<const void*>(static_cast<uintptr_t>(block.params)), sizeof(params));
        SetCount(KVGFX_COUNT_LAST_CREATE_WIDTH, params.width);
        SetCount(KVGFX_COUNT_LAST_CREATE_HEIGHT, params.height);
        SetCount(KVGFX_COUNT_LAST_CREATE_FORMAT, params.format);
        uint32_t caps = ComposeCaps();
        if (params.width == 0 || params.height == 0 || params.width > (caps & 0xFFFF) ||
            params.height > (caps >> 16) || params.format != kNV12)
            return E_INVALIDARG;
        SetRunning(true);
        return S_OK;
    }
    case kAuxDestroyService:
        if (!compose) return E_NOTIMPL;
        SetRunning(false);
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT ComposeDriver::Compose(uint32_t function, void* input, uint32_t inputSize, void* output,
                               uint32_t outputSize, PixelStore* target) {
    switch (function) {
    case kComposeFormatCount: {
        if (!output || outputSize < sizeof(ComposeFormatCounts)) return E_INVALIDARG;
        if (FaultHit(KVGFX_FAULT_SKIP_WRITE_0x100)) return S_OK;
        ComposeFormatCounts counts{kFormatCount0, kFormatCount1};
        int64_t v = 0;
        if (FaultHit(KVGFX_FAULT_COUNTS_0x100, &v)) counts = {static_cast<uint32_t>(v), static_cast<uint32_t>(v)};
        std::memcpy(output, &counts, sizeof(counts));
        return S_OK;
    }
    case kComposeFormats: {
        if (!output || outputSize < sizeof(ComposeFormatsRecord)) return E_INVALIDARG;
        ComposeFormatsRecord rec;
        std::memcpy(&rec, output, sizeof(rec));
        SetCount(KVGFX_COUNT_LAST_FORMATS_SIZE0, rec.size0);
        SetCount(KVGFX_COUNT_LAST_FORMATS_SIZE1, rec.size1);
        if (rec.size0 < kFormatCount0 * kFormatEntry0Size || rec.size1 < kFormatCount1 * kFormatEntry1Size ||
            rec.array0 == 0 || rec.array1 == 0)
            return E_INVALIDARG;
        const uint32_t first[kFormatCount0] = {MAKEFOURCC('N', 'V', '1', '2'), MAKEFOURCC('Y', 'V', '1', '2'),
                                               MAKEFOURCC('A', 'R', 'G', 'B')};
        const uint32_t second[kFormatCount1][3] = {{MAKEFOURCC('N', 'V', '1', '2'), 4096, 4096},
                                                   {MAKEFOURCC('A', 'R', 'G', 'B'), 4096, 4096}};
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(rec.array0)), first, sizeof(first));
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(rec.array1)), second, sizeof(second));
        int64_t v = 0;
        if (FaultHit(KVGFX_FAULT_OVERWRITE_0x101, &v)) std::memset(output, static_cast<int>(v & 0xFF), sizeof(rec));
        return S_OK;
    }
    case kComposeReadCounters: {
        if (!output || outputSize < sizeof(ComposeCountersRecord)) return E_INVALIDARG;
        ComposeCountersRecord rec;
        std::memcpy(rec.counter, m_counters, sizeof(m_counters));
        rec.result = 0;
        std::memcpy(output, &rec, sizeof(rec));
        return S_OK;
    }
    case kComposeWriteCounters: {
        // The caller sends back what 0x102 gave, each counter plus 1; the driver answers in the
        // result word: 0 when they match, 1 when not.
        if (!output || outputSize < sizeof(ComposeCountersRecord)) return E_INVALIDARG;
        ComposeCountersRecord rec;
        std::memcpy(&rec, output, sizeof(rec));
        bool match = true;
        for (int i = 0; i < 4; ++i) match = match && rec.counter[i] == m_counters[i] + 1;
        if (match) std::memcpy(m_counters, rec.counter, sizeof(m_counters));
        int64_t v = 0;
        rec.result = FaultHit(KVGFX_FAULT_RESULT_WORD_0x103, &v) ? static_cast<uint32_t>(v) : (match ? 0u : 1u);
        std::memcpy(output, &rec, sizeof(rec));
        return S_OK;
    }
    case kComposeExecute: {
        if (!input || inputSize < sizeof(ComposeExecuteRecord)) return E_INVALIDARG;
        ComposeExecuteRecord rec;
        std::memcpy(&rec, input, sizeof(rec));
        if (rec.one != 1) return E_INVALIDARG;
        if (!target || target->kind() != PixelKind::NV12) return E_INVALIDARG;
        ComposeDesktop(target->data(), target->pitch(), target->width(), target->height());
        int64_t v = 0;
        rec.protectedByte = FaultHit(KVGFX_FAULT_PROTECTED_BYTE, &v) ? static_cast<uint8_t>(v) : 0;
        rec.status = FaultHit(KVGFX_FAULT_COMPOSE_STATUS, &v) ? static_cast<uint32_t>(v) : 0;
        std::memcpy(input, &rec, sizeof(rec));
        return S_OK;
    }
    }
    return E_INVALIDARG;
}

} // namespace kvgfx
