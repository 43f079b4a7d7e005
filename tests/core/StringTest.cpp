#include "core/String.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <new>

using ptk::String;

TEST(String, NullAndAllocatedEmptyAreDifferentStates)
{
    String null;
    EXPECT_EQ(null.GetLength(), 0u);
    EXPECT_EQ(null.c_str(), nullptr);
    EXPECT_EQ(null.Compare(L""), 1);
    EXPECT_EQ(null.Compare(nullptr), 0);

    String empty(L"");
    EXPECT_EQ(empty.GetLength(), 0u);
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_EQ(empty.c_str()[0], L'\0');
    EXPECT_EQ(empty.GetCapacity(), 1u);
    EXPECT_EQ(empty.Compare(L""), 0);
    EXPECT_EQ(empty.Compare(nullptr), -1);

    String copyOfNull(null);
    EXPECT_EQ(copyOfNull.c_str(), nullptr);
}

TEST(String, Utf8ConversionCapacities)
{
    String ascii("hello");
    EXPECT_EQ(ascii.GetLength(), 5u);
    EXPECT_EQ(ascii.GetCapacity(), 7u);
    EXPECT_EQ(ascii.Compare(L"hello"), 0);

    // "grüß" is 4 characters, 6 UTF-8 bytes.
    String umlaut("gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(umlaut.Compare(L"gr\u00FC\u00DF"), 0);
    EXPECT_EQ(umlaut.GetCapacity(), 6u);

    EXPECT_EQ(String(static_cast<const char*>(nullptr)).c_str(), nullptr);
    EXPECT_EQ(String("").c_str(), nullptr);

    String assigned(L"keep");
    assigned = "";
    EXPECT_EQ(assigned.c_str(), nullptr);
}

TEST(String, NumbersAppendAndGrowth)
{
    String s(-2147483647 - 1);
    EXPECT_EQ(s.Compare(L"-2147483648"), 0);
    s = 42;
    s += L"/";
    s += 7;
    EXPECT_EQ(s.Compare(L"42/7"), 0);

    // Appending grows over the old capacity, not the old length.
    String grown;
    grown.GetBuffer(10);
    wcscpy(const_cast<wchar_t*>(grown.c_str()), L"ab");
    grown.Append(L"cd");
    EXPECT_EQ(grown.Compare(L"abcd"), 0);
    EXPECT_EQ(grown.GetCapacity(), 10u + 2 + 1);

    String self(L"xy");
    self += self;
    EXPECT_EQ(self.Compare(L"xyxy"), 0);
    self = self.c_str();
    EXPECT_EQ(self.Compare(L"xyxy"), 0);
}

TEST(String, ConcatenationWithNullOperands)
{
    const String abc(L"abc");
    const String null;
    struct Case {
        String result;
        const wchar_t* expected;
    } cases[] = {
        {abc + String(L"def"), L"abcdef"},
        {abc + L"def", L"abcdef"},
        {L"def" + abc, L"defabc"},
        {abc + null, L"abc"},
        {null + abc, L"abc"},
        // A null text empties the result, whatever the string operand holds.
        {abc + static_cast<const wchar_t*>(nullptr), L""},
        {static_cast<const wchar_t*>(nullptr) + abc, L""},
        {null + static_cast<const wchar_t*>(nullptr), L""},
        {null + null, L""},
        {String(L"") + L"", L""},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.result.c_str(), nullptr) << c.expected;
        EXPECT_STREQ(c.result.c_str(), c.expected);
    }
}

TEST(String, FindBounds)
{
    const String s(L"abcabc");
    struct Case {
        const wchar_t* text;
        int start;
        int expected;
    } cases[] = {
        {L"bc", 0, 1}, {L"bc", 2, 4}, {L"bc", 5, -1}, {L"", 6, 6},   {L"c", 6, -1},
        {L"a", 7, -1}, {L"a", -1, -1}, {nullptr, 0, -1}, {L"abcabcx", 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.Find(c.text, c.start), c.expected) << (c.text ? c.text : L"(null)") << " from " << c.start;
    }
    EXPECT_EQ(String().Find(L"a", 0), -1);
    EXPECT_EQ(s.FindNoCase(L"CA", 0), 2);
}

TEST(String, ReverseFindGivesStartOfLastOccurrence)
{
    const String s(L"a\\b\\cab");
    EXPECT_EQ(s.ReverseFind(L"\\"), 3);
    EXPECT_EQ(s.ReverseFind(L"ab"), 5);
    EXPECT_EQ(s.ReverseFind(L"a\\"), 0);
    EXPECT_EQ(s.ReverseFind(L"zz"), -1);
    EXPECT_EQ(s.ReverseFind(L"a\\b\\cabX"), -1);
    EXPECT_EQ(String().ReverseFind(L"a"), -1);
}

TEST(String, ReplaceCountsAndReplacesWholeMatches)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* from;
        const wchar_t* to;
        int count;
        const wchar_t* expected;
    } cases[] = {
        {L"a.b.c", L".", L"::", 2, L"a::b::c"},
        {L"xaaay", L"aa", L"b", 1, L"xbay"},
        {L"one two one", L"one", L"1", 2, L"1 two 1"},
        {L"abab", L"ab", L"", 2, L""},
        {L"abc", L"", L"x", 0, L"abc"},
        {L"abc", L"z", L"x", 0, L"abc"},
        {L"abc", L"b", nullptr, 1, L"ac"},
    };
    for (const Case& c : cases) {
        String s(c.text);
        EXPECT_EQ(s.Replace(c.from, c.to), c.count) << c.text << " / " << c.from;
        ASSERT_NE(s.c_str(), nullptr);
        EXPECT_STREQ(s.c_str(), c.expected);
    }
}

TEST(String, InPlaceEditsKeepBounds)
{
    String s(L"Hello");
    s.KeepMid(1, 5);  // beyond the end: unchanged
    EXPECT_STREQ(s.c_str(), L"Hello");
    s.KeepMid(1, 3);
    EXPECT_STREQ(s.c_str(), L"ell");
    s.KeepRight(-4);
    EXPECT_STREQ(s.c_str(), L"");

    String t(L"abcdef");
    t.KeepRight(2);
    EXPECT_STREQ(t.c_str(), L"ef");
    t.Truncate(10);
    EXPECT_STREQ(t.c_str(), L"ef");
    t.Truncate(1);
    EXPECT_STREQ(t.c_str(), L"e");

    String u(L"MiXeD");
    u.MakeUpper();
    EXPECT_STREQ(u.c_str(), L"MIXED");
    u.MakeLower();
    EXPECT_STREQ(u.c_str(), L"mixed");
    u.MakeReverse();
    EXPECT_STREQ(u.c_str(), L"dexim");

    String null;
    null.MakeUpper();
    null.MakeReverse();
    null.KeepMid(0, 0);
    null.Truncate(0);
    EXPECT_EQ(null.c_str(), nullptr);
}

TEST(String, BufferAccessAlwaysEndsInsideTheBuffer)
{
    String s;
    wchar_t* buffer = s.GetBuffer(4);
    EXPECT_EQ(buffer[3], L'\0');
    buffer[0] = L'a';
    buffer[1] = L'b';
    buffer[2] = L'c';
    buffer[3] = L'd';  // no terminator left
    s.ReleaseBuffer(-1);
    EXPECT_EQ(s.GetLength(), 3u);
    EXPECT_STREQ(s.c_str(), L"abc");

    s.ReleaseBuffer(1);
    EXPECT_STREQ(s.c_str(), L"a");
}

TEST(String, ConversionsFormatAndLoad)
{
    EXPECT_EQ(String().ToInt(5), 5);
    EXPECT_EQ(String(L"").ToInt(5), 5);
    EXPECT_EQ(String(L"12ab").ToInt(5), 12);
    EXPECT_EQ(String(L"ab").ToInt(5), 0);
    EXPECT_DOUBLE_EQ(String(L"2.5").ToDouble(1.0), 2.5);
    EXPECT_DOUBLE_EQ(String().ToDouble(1.0), 1.0);

    String path(L"previous");
    path.Format(L"SOFTWARE\\%s\\%s", L"Company", L"Product");
    EXPECT_STREQ(path.c_str(), L"SOFTWARE\\Company\\Product");
    path.Format(L"%s", L"");
    EXPECT_STREQ(path.c_str(), L"SOFTWARE\\Company\\Product");

    String loaded(L"previous");
    EXPECT_FALSE(loaded.LoadString(GetModuleHandleW(nullptr), 0x7ABC));
    EXPECT_STREQ(loaded.c_str(), L"previous");

    EXPECT_EQ(String(L"abc").CompareNoCase(L"ABC"), 0);
    EXPECT_LT(String(L"abc").Compare(L"abd"), 0);
}
