#include "compose/ComposeFormatStore.h"

#include <cstdlib>
#include <cstring>

ComposeFormatStore::ComposeFormatStore() : m_counts(nullptr), m_formats(nullptr), m_first(nullptr), m_second(nullptr)
{
}

ComposeFormatStore::~ComposeFormatStore()
{
    Free();
}

HRESULT ComposeFormatStore::PrepareCounts()
{
    if (m_counts == nullptr) {
        m_counts = static_cast<ComposeFormatCounts*>(std::malloc(sizeof(ComposeFormatCounts)));
        if (m_counts == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    std::memset(m_counts, 0, sizeof(ComposeFormatCounts));
    return S_OK;
}

HRESULT ComposeFormatStore::PrepareFormats()
{
    FreeFormats();
    if (m_counts == nullptr) {
        return E_FAIL;
    }
    // Read once: the record stays the driver's to write.
    const uint32_t firstCount = m_counts->firstCount;
    const uint32_t secondCount = m_counts->secondCount;
    if (firstCount > kMaxEntries || secondCount > kMaxEntries) {
        return E_FAIL;
    }
    const uint32_t firstBytes = firstCount * kComposeFirstEntryBytes;
    const uint32_t secondBytes = secondCount * kComposeSecondEntryBytes;
    m_formats = static_cast<ComposeFormats*>(std::calloc(1, sizeof(ComposeFormats)));
    // At least one byte each, so that an empty array still has an address.
    m_first = std::calloc(firstBytes != 0 ? firstBytes : 1, 1);
    m_second = std::calloc(secondBytes != 0 ? secondBytes : 1, 1);
    if (m_formats == nullptr || m_first == nullptr || m_second == nullptr) {
        FreeFormats();
        return E_OUTOFMEMORY;
    }
    m_formats->firstBytes = firstBytes;
    m_formats->secondBytes = secondBytes;
    m_formats->first = m_first;
    m_formats->second = m_second;
    return S_OK;
}

void ComposeFormatStore::FreeFormats()
{
    std::free(m_first);
    std::free(m_second);
    std::free(m_formats);
    m_first = nullptr;
    m_second = nullptr;
    m_formats = nullptr;
}

void ComposeFormatStore::Free()
{
    FreeFormats();
    std::free(m_counts);
    m_counts = nullptr;
}
