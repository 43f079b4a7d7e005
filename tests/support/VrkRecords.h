#pragma once
// What the stand-in encoding library received, as a test reads it (standins/vrk/library/
// VrkStandinControl.h): the library beside the executable is loaded once by the test itself and
// kept for the whole process, so its records outlive the product's sessions; the records are
// then compared with the byte images a test builds from the tables the product must follow.
// Header-only; call from any thread. A library that is not there shows as Ok() false.
#include "standins/vrk/library/VrkStandinControl.h"
#include "support/TestFiles.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvtest {

class VrkRecords {
public:
    // The hardware library under its default name beside this executable.
    static VrkRecords& Instance()
    {
        static VrkRecords* records = new VrkRecords((ExeDirW() + L"\\libvrkhw64.dll").c_str());
        return *records;
    }

    bool Ok() const { return m_get != nullptr && m_reset != nullptr && m_count != nullptr; }
    void Reset() const
    {
        if (Ok()) m_reset();
    }
    uint32_t Sessions() const { return Ok() ? m_count() : 0; }
    // Sessions of the library open now, and initialised encoders on them.
    struct Open {
        uint32_t sessions = 0;
        uint32_t encoders = 0;
    };
    Open OpenNow() const
    {
        Open open;
        if (m_open != nullptr) m_open(&open.sessions, &open.encoders);
        return open;
    }
    // Session `which` (0, 1, ... in opening order since Reset; -1 the newest); false when none.
    bool Get(int32_t which, VrkStandinReceived& out) const { return Ok() && m_get(which, &out) != FALSE; }
    // The key-stream ranges of the protected units handed out since Reset, in order; `used`
    // receives how many there were (more than the list holds when the library kept only the first).
    std::vector<VrkStandinCipherRange> CipherRanges(uint32_t* used = nullptr) const
    {
        std::vector<VrkStandinCipherRange> ranges;
        const uint32_t n = m_ranges != nullptr ? m_ranges(nullptr, 0) : 0;
        ranges.resize(n < kVrkStandinCipherRangesKept ? n : kVrkStandinCipherRangesKept);
        if (!ranges.empty()) m_ranges(ranges.data(), uint32_t(ranges.size()));
        if (used != nullptr) *used = n;
        return ranges;
    }

private:
    explicit VrkRecords(const wchar_t* path) : m_module(LoadLibraryW(path))
    {
        if (m_module == nullptr) return;
        m_get = reinterpret_cast<PFN_VRKStandin_GetReceived>(GetProcAddress(m_module, "VRKStandin_GetReceived"));
        m_reset = reinterpret_cast<PFN_VRKStandin_ResetReceived>(GetProcAddress(m_module, "VRKStandin_ResetReceived"));
        m_count = reinterpret_cast<PFN_VRKStandin_SessionCount>(GetProcAddress(m_module, "VRKStandin_SessionCount"));
        m_ranges =
            reinterpret_cast<PFN_VRKStandin_GetCipherRanges>(GetProcAddress(m_module, "VRKStandin_GetCipherRanges"));
        m_open = reinterpret_cast<PFN_VRKStandin_GetOpenCounts>(GetProcAddress(m_module, "VRKStandin_GetOpenCounts"));
    }
    HMODULE m_module;
    PFN_VRKStandin_GetReceived m_get = nullptr;
    PFN_VRKStandin_ResetReceived m_reset = nullptr;
    PFN_VRKStandin_SessionCount m_count = nullptr;
    PFN_VRKStandin_GetCipherRanges m_ranges = nullptr;
    PFN_VRKStandin_GetOpenCounts m_open = nullptr;
};

// A byte image of a record: zeros, with the fields a table names written at their offsets,
// little-endian. Compared whole, so a field at the wrong offset or of the wrong width, or a byte
// that should have stayed 0, shows as the first differing offset.
class ByteImage {
public:
    explicit ByteImage(size_t size) : m_bytes(size, 0) {}
    ByteImage& U16(size_t offset, uint32_t value) { return Put(offset, value, 2); }
    ByteImage& U32(size_t offset, uint64_t value) { return Put(offset, value, 4); }
    ByteImage& U64(size_t offset, uint64_t value) { return Put(offset, value, 8); }
    ByteImage& Bytes(size_t offset, const void* data, size_t n)
    {
        std::memcpy(&m_bytes[offset], data, n);
        return *this;
    }
    ByteImage& FourCC(size_t offset, const char* text) { return Bytes(offset, text, 4); }
    // The header of an extension buffer: its id and whole size.
    ByteImage& Header(const char* id) { return FourCC(0, id).U32(4, m_bytes.size()); }
    const std::vector<uint8_t>& Get() const { return m_bytes; }

private:
    ByteImage& Put(size_t offset, uint64_t value, size_t width)
    {
        for (size_t i = 0; i < width; ++i) m_bytes[offset + i] = uint8_t(value >> (8 * i));
        return *this;
    }
    std::vector<uint8_t> m_bytes;
};

// "" when `actual` (size bytes) equals the image except at the offsets in `skip` (pointers the
// test cannot know), else the first differing offset with both values.
inline std::string DiffImage(const ByteImage& expected, const void* actual, size_t size,
                             const std::vector<size_t>& skip = {})
{
    const std::vector<uint8_t>& e = expected.Get();
    const uint8_t* a = static_cast<const uint8_t*>(actual);
    if (e.size() != size) return "size " + std::to_string(size) + " instead of " + std::to_string(e.size());
    for (size_t i = 0; i < size; ++i) {
        bool skipped = false;
        for (size_t s : skip) skipped = skipped || (i >= s && i < s + 8);
        if (!skipped && e[i] != a[i]) {
            return "offset " + std::to_string(i) + ": " + std::to_string(a[i]) + " instead of " + std::to_string(e[i]);
        }
    }
    return std::string();
}

// "" when no counter block of one IV lies in two of the key-stream ranges, else the first two
// ranges (in the order they were used) that share a block.
inline std::string FirstReusedCounterBlock(const std::vector<VrkStandinCipherRange>& ranges)
{
    std::vector<size_t> order(ranges.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int iv = std::memcmp(ranges[a].iv, ranges[b].iv, 8);
        return iv != 0 ? iv < 0 : ranges[a].counter < ranges[b].counter;
    });
    auto describe = [&](size_t i) {
        return "unit " + std::to_string(i) + " (session " + std::to_string(ranges[i].session) + ", counter " +
               std::to_string(ranges[i].counter) + ", " + std::to_string(ranges[i].blocks) + " blocks)";
    };
    for (size_t k = 1; k < order.size(); ++k) {
        const VrkStandinCipherRange& before = ranges[order[k - 1]];
        const VrkStandinCipherRange& after = ranges[order[k]];
        if (std::memcmp(before.iv, after.iv, 8) == 0 && after.counter - before.counter < before.blocks) {
            const size_t first = order[k - 1] < order[k] ? order[k - 1] : order[k];
            const size_t second = order[k - 1] < order[k] ? order[k] : order[k - 1];
            return describe(first) + " and " + describe(second);
        }
    }
    return std::string();
}

} // namespace kvtest
