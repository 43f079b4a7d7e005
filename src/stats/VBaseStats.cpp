#include "statbase.h"

#include "core/Log.h"
#include "stats/NamedObjectSecurity.h"
#include "stats/ViewSize.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace {

// Bounded copy that always terminates: at most chars - 1 characters of source.
void CopyText(wchar_t* target, const wchar_t* source, std::size_t chars)
{
    std::size_t i = 0;
    if (source != nullptr) {
        for (; i + 1 < chars && source[i] != L'\0'; ++i)
            target[i] = source[i];
    }
    target[i] = L'\0';
}

const StatDescriptor kInvalidStatName = {L"INVALID STAT SPECIFIER", 0, 0, 0, 0, 0, {}};

// Shown when a computed size does not fit a mapping's 32-bit size.
constexpr DWORD kSizeTooLarge = ERROR_ARITHMETIC_OVERFLOW;
// Shown when an existing mapping is smaller than the block it must hold.
constexpr DWORD kMappingTooSmall = ERROR_INSUFFICIENT_BUFFER;

// Maps all of `mapping` for reading and writing when it holds at least `bytes` (a mapping that
// already existed keeps its own size); otherwise nullptr, with the reason in *error.
void* MapAtLeast(HANDLE mapping, uint64_t bytes, DWORD* error)
{
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    *error = GetLastError();
    if (view != nullptr && MappedViewSize(view) < bytes) {
        UnmapViewOfFile(view);
        view = nullptr;
        *error = kMappingTooSmall;
    }
    return view;
}

// The publisher makes its descriptor and data mappings; a reader only opens the ones its publisher
// made, so the count it read from the directory (written by other processes) is bounded by their
// real size instead of making mappings and arrays of whatever size the count says.
HANDLE MakeOrOpenMapping(bool publisher, const wchar_t* name, uint64_t bytes, SECURITY_ATTRIBUTES* security)
{
    if (!publisher)
        return OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    return CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, static_cast<DWORD>(bytes), name);
}

} // namespace

CVBaseStats::CVBaseStats(const wchar_t* name, uint32_t statCount, const wchar_t* description,
                         const StatDescriptor* table)
    : m_directoryMapping(nullptr)
    , m_startEvent(nullptr)
    , m_endEvent(nullptr)
    , m_directory(nullptr)
    , m_slot(nullptr)
    , m_descMapping(nullptr)
    , m_desc(nullptr)
    , m_dataMapping(nullptr)
    , m_data(nullptr)
    , m_resetValues(nullptr)
    , m_derived(nullptr)
    , m_current(nullptr)
    , m_publisher(statCount > 0)
    , m_statCount(0)
    , m_nameCopies(nullptr)
    , m_descriptionCopy()
{
    NamedObjectSecurity security;
    wchar_t objectName[kStatsObjectNameChars];

    m_directoryMapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, kStatsDirectoryName);
    if (m_directoryMapping == nullptr) {
        KV_LOG(3, "CVBaseStats::CVBaseStats - Could not create file mapping object (%d)", (int)GetLastError());
        return;
    }
    DWORD mapError = 0;
    void* directoryView = MapAtLeast(m_directoryMapping, sizeof(StatsDirectory), &mapError);
    if (directoryView == nullptr) {
        KV_LOG(3, "CVBaseStats::CVBaseStats - Could not map view of file (%d)", (int)mapError);
        CloseHandle(m_directoryMapping);
        m_directoryMapping = nullptr;
        return;
    }
    m_directory = static_cast<StatsDirectory*>(directoryView);

    std::swprintf(objectName, kStatsObjectNameChars, L"%ls-STARTEVT", kStatsDirectoryName);
    m_startEvent = CreateEventW(security.Get(), TRUE, FALSE, objectName);

    uint8_t signature[kStatsSignatureSize];
    for (uint32_t i = 0; i < kStatsSignatureSize; ++i)
        signature[i] = static_cast<uint8_t>(i + 1);
    if (std::memcmp(m_directory->signature, signature, kStatsSignatureSize) != 0) {
        std::memset(m_directory, 0, sizeof(StatsDirectory));
        std::memcpy(m_directory->signature, signature, kStatsSignatureSize);
    }

    // The base name of the publisher's objects: its own name, or (reader) the slot's, copied
    // with a bound because the slot is written by another process.
    wchar_t baseName[kStatsTextChars] = {};
    uint32_t count = statCount;
    if (m_publisher) {
        CopyText(baseName, name, kStatsTextChars);
        for (uint32_t i = 0; i < kStatsSlotCount; ++i) {
            StatsSlot* slot = &m_directory->slots[i];
            if (slot->readerAttached != 0)
                continue;
            // Taking the publisher word 0 -> 1 in one step keeps two publishers that start at
            // the same instant off the same slot.
            if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&slot->publisherAttached), 1, 0) != 0)
                continue;
            // The reader word was 0 when looked at and no reader claims a slot without a
            // publisher, so it is left alone: a reader may have claimed it since the exchange.
            slot->statCount = statCount;
            CopyText(slot->description, description, kStatsTextChars);
            CopyText(slot->name, name, kStatsTextChars);
            std::swprintf(objectName, kStatsObjectNameChars, L"%lsENDEVT", baseName);
            m_endEvent = CreateEventW(security.Get(), TRUE, FALSE, objectName);
            m_slot = slot;
            break;
        }
    } else {
        count = 0;
        for (uint32_t i = 0; i < kStatsSlotCount; ++i) {
            StatsSlot* slot = &m_directory->slots[i];
            if (slot->publisherAttached != 1)
                continue;
            // Taking the reader word 0 -> 1 in one step keeps two readers off the same slot; the
            // word is this reader's from here on, and a failure below gives it back.
            if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&slot->readerAttached), 1, 0) != 0)
                continue;
            CopyText(baseName, slot->name, kStatsTextChars);
            std::swprintf(objectName, kStatsObjectNameChars, L"%lsENDEVT", baseName);
            m_endEvent = CreateEventW(security.Get(), TRUE, FALSE, objectName);
            m_slot = slot;
            count = slot->statCount;
            break;
        }
    }

    // Descriptor mapping.
    const uint64_t descBytes = uint64_t(count) * sizeof(StatDescriptor);
    std::swprintf(objectName, kStatsObjectNameChars, L"%lsDESC", baseName);
    if (descBytes <= 0xFFFFFFFFu) {
        m_descMapping = MakeOrOpenMapping(m_publisher, objectName, descBytes, security.Get());
    } else {
        SetLastError(kSizeTooLarge);
    }
    if (m_descMapping == nullptr) {
        KV_LOG(3, "CVBaseStats::CVBaseStats - Could not create file mapping object (%d)", (int)GetLastError());
        AbandonSlot(true);
        return;
    }
    void* descView = MapAtLeast(m_descMapping, descBytes, &mapError);
    if (descView == nullptr) {
        KV_LOG(3, "CVBaseStats::CVBaseStats - Could not map view of file (%d)", (int)mapError);
        CloseHandle(m_descMapping);
        m_descMapping = nullptr;
        AbandonSlot(true);
        return;
    }
    m_desc = static_cast<StatDescriptor*>(descView);
    if (m_publisher)
        std::memcpy(m_desc, table, static_cast<std::size_t>(descBytes));

    // Data mapping.
    const uint64_t dataBytes = uint64_t(count) * sizeof(uint32_t);
    std::swprintf(objectName, kStatsObjectNameChars, L"%lsDATA", baseName);
    m_dataMapping = MakeOrOpenMapping(m_publisher, objectName, dataBytes, security.Get());
    if (m_dataMapping == nullptr) {
        KV_LOG(3, "CVBaseStats::CVBaseStats - Could not create file mapping object (%d)", (int)GetLastError());
        AbandonSlot(true);
        return;
    }
    void* dataView = MapAtLeast(m_dataMapping, dataBytes, &mapError);
    if (dataView == nullptr) {
        KV_LOG(3, "CVBaseStats::CVBaseStats - Could not map view of file (%d)", (int)mapError);
        CloseHandle(m_dataMapping);
        m_dataMapping = nullptr;
        AbandonSlot(false);
        return;
    }
    uint32_t* data = static_cast<uint32_t*>(dataView);

    if (m_publisher) {
        std::memset(data, 0, static_cast<std::size_t>(dataBytes));
        for (uint32_t i = 1; i < count; ++i) {
            if (m_desc[i].type == kStatMinimum || m_desc[i].type == kStatPeriodMinimum)
                data[i] = kStatsMinimumUnset;
        }
    }

    m_resetValues = new (std::nothrow) uint32_t[count]();
    m_derived = new (std::nothrow) uint32_t[count]();
    m_current = new (std::nothrow) uint32_t[count]();
    m_nameCopies = new (std::nothrow) StatDescriptor[count]();
    if (m_resetValues == nullptr || m_derived == nullptr || m_current == nullptr || m_nameCopies == nullptr) {
        // Out of memory: the object stays without values, as after any other failure.
        delete[] m_resetValues;
        delete[] m_derived;
        delete[] m_current;
        delete[] m_nameCopies;
        m_resetValues = m_derived = m_current = nullptr;
        m_nameCopies = nullptr;
        UnmapViewOfFile(dataView);
        CloseHandle(m_dataMapping);
        m_dataMapping = nullptr;
        AbandonSlot(false);
        return;
    }
    m_data = data;
    m_statCount = count;

    // A reader holds its slot since it claimed it.
    if (m_publisher && m_startEvent != nullptr)
        SetEvent(m_startEvent);
}

void CVBaseStats::AbandonSlot(bool clearPublisherCount)
{
    if (m_slot == nullptr)
        return;
    if (m_publisher) {
        // The publisher keeps its slot; a count of 0 tells readers there is nothing to read.
        if (clearPublisherCount)
            m_slot->statCount = 0;
        return;
    }
    // A reader gives back the reader word it claimed and touches nothing else of the slot.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_slot->readerAttached), 0);
    m_slot = nullptr;
    if (m_endEvent != nullptr) {
        CloseHandle(m_endEvent);
        m_endEvent = nullptr;
    }
}

CVBaseStats::~CVBaseStats()
{
    delete[] m_resetValues;
    delete[] m_derived;
    delete[] m_current;
    delete[] m_nameCopies;
    m_resetValues = m_derived = m_current = nullptr;
    m_nameCopies = nullptr;

    if (m_slot != nullptr) {
        if (m_publisher)
            m_slot->publisherAttached = 0;
        else
            m_slot->readerAttached = 0;
    }
    bool anyPublisher = false;
    if (m_directory != nullptr) {
        for (uint32_t i = 0; i < kStatsSlotCount; ++i) {
            if (m_directory->slots[i].publisherAttached == 1)
                anyPublisher = true;
        }
    }
    if (m_startEvent != nullptr) {
        if (m_publisher && !anyPublisher)
            ResetEvent(m_startEvent);
        CloseHandle(m_startEvent);
    }
    if (m_endEvent != nullptr) {
        if (m_publisher)
            SetEvent(m_endEvent);
        CloseHandle(m_endEvent);
    }

    if (m_directory != nullptr)
        UnmapViewOfFile(m_directory);
    if (m_directoryMapping != nullptr)
        CloseHandle(m_directoryMapping);
    if (m_desc != nullptr)
        UnmapViewOfFile(m_desc);
    if (m_descMapping != nullptr)
        CloseHandle(m_descMapping);
    // The data view may have been mapped by a construction that stopped before keeping it.
    if (m_data != nullptr)
        UnmapViewOfFile(m_data);
    if (m_dataMapping != nullptr)
        CloseHandle(m_dataMapping);
}

const wchar_t* CVBaseStats::GetDescription()
{
    if (m_slot == nullptr)
        return L"";
    CopyText(m_descriptionCopy, m_slot->description, kStatsTextChars);
    return m_descriptionCopy;
}

uint32_t CVBaseStats::GetStatCount()
{
    if (m_slot == nullptr)
        return 0;
    // The slot word belongs to shared memory; never answer more than this object was sized for.
    const uint32_t slotCount = m_slot->statCount;
    return slotCount < m_statCount ? slotCount : m_statCount;
}

uint32_t CVBaseStats::OperandValue(int32_t operand, bool isB, int32_t index) const
{
    if (operand == 0) {
        if (isB)
            return 1;
        return m_current[index] - m_derived[index];
    }
    // Operands come from the publisher's descriptors in shared memory: one that names no
    // statistic of this object reads as 0.
    if (operand > 0)
        return static_cast<uint32_t>(operand) < m_statCount ? m_derived[operand] : 0;
    if (operand == INT32_MIN)
        return 0;
    const uint32_t n = static_cast<uint32_t>(-operand);
    return n < m_statCount ? m_current[n] : 0;
}

void CVBaseStats::ComputeStat(int32_t index, uint32_t elapsed)
{
    const StatDescriptor& d = m_desc[index];
    const uint32_t a = OperandValue(d.operandA, false, index);
    const uint32_t b = OperandValue(d.operandB, true, index);
    const bool multiply = d.scaleMode == kStatScaleMultiply;
    uint32_t& out = m_derived[index];
    switch (d.type) {
    case kStatPlain:
    case kStatMaximum:
    case kStatMinimum:
    case kStatDerived:
    case kStatPeriodMaximum:
    case kStatPeriodMinimum:
        out = multiply ? a * d.scale : a;
        break;
    case kStatRate:
        // The product is formed in 64 bits so that a long period does not wrap it.
        if (elapsed != 0)
            out = static_cast<uint32_t>((multiply ? uint64_t(d.scale) * a : uint64_t(a)) / elapsed);
        break;
    case kStatRatio:
        if (b == 0)
            out = 0;
        else
            out = static_cast<uint32_t>((multiply ? uint64_t(d.scale) * a : uint64_t(a)) / b);
        break;
    default:
        break;
    }
    if (d.scaleMode == kStatScaleDivide && d.scale != 0)
        out = out / d.scale;
}

const StatDescriptor* CVBaseStats::GetStatName(uint32_t index)
{
    if (index >= GetStatCount())
        return &kInvalidStatName;
    StatDescriptor& copy = m_nameCopies[index];
    std::memcpy(&copy, &m_desc[index], sizeof(copy));
    copy.name[kStatsNameChars - 1] = L'\0';
    return &copy;
}

uint32_t CVBaseStats::GetStat(uint32_t index)
{
    if (index >= GetStatCount()) {
        KV_LOG(3, "CVBaseStats::GetStat - Invalid stat specifier");
        return 0;
    }
    switch (m_desc[index].type) {
    case kStatPlain:
    case kStatMaximum:
    case kStatMinimum:
    case kStatPeriodMaximum:
    case kStatPeriodMinimum:
        return m_current[index];
    case kStatRate:
    case kStatRatio:
    case kStatDerived:
        return m_derived[index];
    default:
        return 0;
    }
}

uint32_t CVBaseStats::IsDerivedStat(uint32_t index)
{
    const uint32_t type = m_desc[index].type;
    return (type == kStatPlain || type == kStatMaximum || type == kStatMinimum) ? 0 : 1;
}

void CVBaseStats::Copy()
{
    if (m_current == nullptr) {
        KV_LOG(3, "CVBaseStats::Copy - Stats copy structure is NULL");
        return;
    }
    std::memcpy(m_current, m_data, m_statCount * sizeof(uint32_t));
    std::memcpy(m_derived, m_resetValues, m_statCount * sizeof(uint32_t));
}

void CVBaseStats::ResetStats()
{
    for (uint32_t i = 1; i < m_statCount; ++i) {
        if (m_desc[i].type == kStatPeriodMinimum)
            m_data[i] = kStatsMinimumUnset;
        else if (m_desc[i].type == kStatPeriodMaximum)
            m_data[i] = 0;
    }
    if (m_resetValues != nullptr)
        std::memcpy(m_resetValues, m_data, m_statCount * sizeof(uint32_t));
}

HANDLE CVBaseStats::GetUpdateEvent()
{
    return m_endEvent;
}
