#pragma once
// Checks of the driver calls the compose devices made, as the graphics stand-in recorded them:
// which buffers each function code carried and what its records held when they arrived.
#include "GfxControl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace composedriver {

// The buffers one function code must carry: sizes in bytes (0: no buffer) and whether input and
// output are the one record.
struct DriverBuffers {
    uint32_t code;
    uint32_t inputSize;
    uint32_t outputSize;
    bool sameRecord;
};

// The last call of `code`; a test failure when the code was never called.
inline KvGfxDriverCall LastDriverCall(uint32_t code)
{
    KvGfxDriverCall call;
    EXPECT_EQ(KvGfx_GetLastDriverCall(code, &call), 0) << "code 0x" << std::hex << code << " was not called";
    return call;
}

inline void ExpectBuffers(const DriverBuffers* table, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const DriverBuffers& b = table[i];
        SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << b.code);
        const KvGfxDriverCall call = LastDriverCall(b.code);
        EXPECT_EQ(call.inputSize, b.inputSize);
        EXPECT_EQ(call.hasInput != 0, b.inputSize != 0);
        EXPECT_EQ(call.outputSize, b.outputSize);
        EXPECT_EQ(call.hasOutput != 0, b.outputSize != 0);
        EXPECT_EQ(call.sameBuffer != 0, b.sameRecord);
    }
}

// The u32 at `offset` of a recorded buffer.
inline uint32_t U32At(const uint8_t* bytes, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, bytes + offset, sizeof(v));
    return v;
}

// The counters 0x103 sends back are those 0x102 answered, each plus 1, with the result word 0;
// the 0x104 record is 1 and zeros. `record` is where each transport carries its record.
inline void ExpectCountersAndComposeRecords(bool recordsAsInput)
{
    const KvGfxDriverCall read = LastDriverCall(0x102);
    const KvGfxDriverCall write = LastDriverCall(0x103);
    const uint8_t* sent = recordsAsInput ? write.input : write.output;
    // The stand-in driver's counters start at 1, 2, 3, 4.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(U32At(sent, 4 * i), i + 2) << "counter " << i;
    }
    EXPECT_EQ(U32At(sent, 16), 0u);
    if (recordsAsInput) {
        const uint8_t zero[20] = {};
        EXPECT_EQ(std::memcmp(read.input, zero, sizeof(zero)), 0) << "0x102 record not cleared";
    }
    const KvGfxDriverCall compose = LastDriverCall(0x104);
    uint8_t expected[24] = {1};
    EXPECT_EQ(std::memcmp(compose.input, expected, sizeof(expected)), 0) << "0x104 record";
}

// The 0x101 record: sizes of three 4-byte and two 12-byte entries (the stand-in's counts), two
// distinct array addresses.
inline void ExpectFormatsRecord(const uint8_t* record)
{
    EXPECT_EQ(U32At(record, 0), 3u * 4u);
    EXPECT_EQ(U32At(record, 4), 2u * 12u);
    uint64_t first, second;
    std::memcpy(&first, record + 8, 8);
    std::memcpy(&second, record + 16, 8);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
}

} // namespace composedriver
