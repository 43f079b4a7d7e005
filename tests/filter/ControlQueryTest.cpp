// The control queries through the filter's IKavuFilterInterface: the answer of each query, the
// plain result 22 for an id without a query, the null answer pointer, and their log lines.
#include "ControlTestSupport.h"

#include "display/DisplayTopology.h"
#include "display/DisplayTypes.h"

#include <windows.h>

#include <cstdio>

using controltest::Arg;
using controltest::ControlTest;

namespace {

using ControlQuery = ControlTest;

TEST_F(ControlQuery, IdsWithoutAQueryAnswer22AndWriteNothing)
{
    for (const UINT32 id : {0u, 6u, 7u, 0x55u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        const size_t from = LogMark();
        uint64_t answer = 0x1122334455667788ull;
        EXPECT_EQ(m_ctl->GetParam(id, &answer, nullptr), 22);
        EXPECT_EQ(answer, 0x1122334455667788ull);
        char line[64];
        std::snprintf(line, sizeof(line), "Error: invalid GetParam ID - %#x", id);
        EXPECT_NE(Logged(line, 3, from), std::string::npos);
    }
}

TEST_F(ControlQuery, NullAnswerPointerLogsAfterTheEntryLineAndRunsNoQuery)
{
    struct Case {
        UINT32 id;
        const char* entered;      // level 6, or null
        const char* nullPointer;  // level 3, or null
    };
    const Case cases[] = {
        {1, nullptr, "Error: CKVSource::GetParam(VIDEO_FILTER_QUERY_ISCURSORVISIBLE) - Param1 is NULL"},
        {2, "CKVSource::GetParam (VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE) entered",
         "Error: CKVSource::GetParam(VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE) - Param1 == NULL"},
        {3, "CKVSource::GetParam (VIDEO_FILTER_QUERY_ISMODESTALLED) entered",
         "Error: CKVSource::GetParam(VIDEO_FILTER_QUERY_ISMODESTALLED) - Param1 == NULL"},
        {4, "CKVSource::GetParam (VIDEO_FILTER_QUERY_ACTIVEGPU) entered",
         "Error: CKVSource::GetParam(VIDEO_FILTER_QUERY_ACTIVEGPU) - Param1 == NULL"},
        {5, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const size_t from = LogMark();
        EXPECT_EQ(m_ctl->GetParam(c.id, nullptr, nullptr), E_POINTER);
        size_t at = from;
        if (c.entered != nullptr) {
            at = Logged(c.entered, 6, at);
            ASSERT_NE(at, std::string::npos);
        }
        if (c.nullPointer != nullptr) {
            EXPECT_NE(Logged(c.nullPointer, 3, at), std::string::npos);
        }
        const std::string since = LoggedSince(from);
        EXPECT_EQ(since.find("retVal"), std::string::npos) << since;  // the query did not run
        if (c.id == 5) {
            EXPECT_EQ(since.find("GetParam"), std::string::npos) << since;
        }
    }
}

TEST_F(ControlQuery, DriverAndStalledStateAnswerZeroWithoutADriverConnection)
{
    struct Case {
        UINT32 id;
        const char* result;  // level 6, or null
    };
    const Case cases[] = {
        {1, nullptr},
        {3, "GetParam(VIDEO_FILTER_QUERY_ISMODESTALLED) - retVal = 0"},
        {4, "GetParam(VIDEO_FILTER_QUERY_ACTIVEGPU) - retVal = 0"},
    };
    // The driver never accepts a cursor request here, so showing the cursor changes nothing.
    const uint32_t show = 1;
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CURSORVISIBLE, const_cast<uint32_t*>(&show), nullptr), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const size_t from = LogMark();
        uint32_t answer = 0xA5A5A5A5u;
        EXPECT_EQ(m_ctl->GetParam(c.id, &answer, nullptr), S_OK);
        EXPECT_EQ(answer, 0u);
        if (c.result != nullptr) {
            EXPECT_NE(Logged(c.result, 6, from), std::string::npos);
        }
    }
}

// Reads the REG_DWORD "ModeData" of the product key; false when absent.
bool ReadModeData(DWORD* value)
{
    DWORD size = sizeof(*value);
    return RegGetValueW(HKEY_CURRENT_USER, L"Software\\Veloq Corporation\\Veloq Kavu", L"ModeData", RRF_RT_REG_DWORD,
                        nullptr, value, &size) == ERROR_SUCCESS;
}

TEST_F(ControlQuery, ModeCompatibilityIsAnsweredAndStoredAsModeData)
{
    const int expected = IsCurrentModeKavuCompatible();
    const DisplayMode current = GetCurrentMode();
    const size_t from = LogMark();
    uint32_t answer = 0xA5A5A5A5u;
    EXPECT_EQ(m_ctl->GetParam(VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE, &answer, nullptr), S_OK);
    EXPECT_EQ(answer, static_cast<uint32_t>(expected));

    const size_t at = Logged("CKVSource::GetParam (VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE) entered", 6, from);
    ASSERT_NE(at, std::string::npos);
    const std::string result = "GetParam(VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE) - retVal = " + std::to_string(expected);
    EXPECT_NE(Logged(result, 6, at), std::string::npos);

    DWORD modeData = 0xFFFFFFFFu;
    ASSERT_TRUE(ReadModeData(&modeData));
    EXPECT_EQ(modeData, expected != 0 ? (current.width << 16) | current.height : 0u);
}

// The query answers the counter the next encoder start or restart begins at: with no unit
// encrypted yet, the counter the agent set last, on a plain or an encrypted stream's set-up alike,
// anywhere in the 64-bit range. (Units reserve their counter blocks, after which the next start
// lies past them; the encoder and graph tests show that.)
TEST_F(ControlQuery, CipherCounterIsTheNextStart)
{
    const uint8_t iv[8] = {};
    struct Case {
        bool encryptedStream;
        uint64_t counter;
    };
    const Case cases[] = {
        {false, 0x1000ull},
        {true, 0ull},
        {true, 0x1000ull},
        {true, 0xFFFFFFFF00000000ull},
        {true, 0xFFFFFFFFFFFFFFFFull},
        {true, 0x20ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        if (c.encryptedStream) {
            m_pin->m_Encoder.SetDefaultParams(1, 1, iv);  // what the pin does as an encrypted stream starts
        }
        EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CIPHER_COUNTER, const_cast<uint64_t*>(&c.counter), nullptr), S_OK);
        uint64_t answer = 0;
        EXPECT_EQ(m_ctl->GetParam(VIDEO_FILTER_QUERY_CIPHER_COUNTER, &answer, nullptr), S_OK);
        EXPECT_EQ(answer, c.counter);
    }
    // A missing counter changes nothing.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CIPHER_COUNTER, nullptr, nullptr), E_POINTER);
    uint64_t answer = 0;
    EXPECT_EQ(m_ctl->GetParam(VIDEO_FILTER_QUERY_CIPHER_COUNTER, &answer, nullptr), S_OK);
    EXPECT_EQ(answer, 0x20ull);
}

using FilterTrace = ControlTest;

// The filter's QueryInterface is a traced scope: entry and exit at level 7 for an interface it
// hands out, one it refuses and a null out pointer alike.
TEST_F(FilterTrace, QueryInterfaceWritesEntryAndExitAtLevelSeven)
{
    const IID unknownIid = {0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}};
    struct Case {
        const IID* iid;
        bool nullOut;
        HRESULT expected;
    } cases[] = {
        {&IID_IAMFilterMiscFlags, false, S_OK},
        {&unknownIid, false, E_NOINTERFACE},
        {&IID_IKavuFilterInterface, true, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const size_t from = LogMark();
        IUnknown* out = nullptr;
        EXPECT_EQ(m_filter->NonDelegatingQueryInterface(*c.iid, c.nullOut ? nullptr : reinterpret_cast<void**>(&out)),
                  c.expected);
        if (out != nullptr) {
            out->Release();
        }
        const size_t entered = Logged(">>[CKVSource::NonDelegatingQueryInterface]", 7, from);
        ASSERT_NE(entered, std::string::npos);
        EXPECT_NE(Logged("<<[CKVSource::NonDelegatingQueryInterface]", 7, entered), std::string::npos);
    }
}

}  // namespace
