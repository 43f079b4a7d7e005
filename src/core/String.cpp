#include "core/String.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace ptk {

namespace {

// A new buffer of n characters; the caller frees the old one afterwards, so that a source text
// inside the old buffer stays readable while it is copied.
wchar_t* NewBuffer(size_t n)
{
    return new wchar_t[n];
}

}  // namespace

String::String() : m_buffer(nullptr), m_capacity(0) {}

String::String(const String& other) : m_buffer(nullptr), m_capacity(0)
{
    Assign(other.m_buffer);
}

String::String(const wchar_t* text) : m_buffer(nullptr), m_capacity(0)
{
    const int length = StrLen(text);
    Allocate(static_cast<size_t>(length) + 1);
    if (length > 0) {
        std::memcpy(m_buffer, text, static_cast<size_t>(length) * sizeof(wchar_t));
    }
    m_buffer[length] = L'\0';
}

String::String(int number) : m_buffer(nullptr), m_capacity(0)
{
    AssignNumber(number);
}

String::String(const char* utf8) : m_buffer(nullptr), m_capacity(0)
{
    *this = utf8;
}

String::~String()
{
    delete[] m_buffer;
}

String& String::operator=(const String& other)
{
    Assign(other.m_buffer);
    return *this;
}

String& String::operator=(const wchar_t* text)
{
    Assign(text);
    return *this;
}

String& String::operator=(wchar_t* text)
{
    Assign(text);
    return *this;
}

String& String::operator=(int number)
{
    AssignNumber(number);
    return *this;
}

String& String::operator=(const char* utf8)
{
    if (utf8 == nullptr || utf8[0] == '\0') {
        Empty();
        return *this;
    }
    // The converted length counts the terminator; one more character is allocated.
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (needed <= 0) {
        Empty();
        return *this;
    }
    Allocate(static_cast<size_t>(needed) + 1);
    const int converted = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, m_buffer, needed + 1);
    m_buffer[converted > 0 ? converted - 1 : 0] = L'\0';
    return *this;
}

size_t String::GetLength() const
{
    return m_buffer != nullptr ? wcsnlen(m_buffer, m_capacity) : 0;
}

void String::Empty()
{
    delete[] m_buffer;
    m_buffer = nullptr;
    m_capacity = 0;
}

bool String::Allocate(size_t n)
{
    wchar_t* buffer = NewBuffer(n);
    delete[] m_buffer;
    m_buffer = buffer;
    m_capacity = n;
    return true;
}

bool String::Assign(const wchar_t* text)
{
    if (text == nullptr) {
        Empty();
        return true;
    }
    const size_t length = std::wcslen(text);
    wchar_t* buffer = NewBuffer(length + 1);
    std::memcpy(buffer, text, (length + 1) * sizeof(wchar_t));
    delete[] m_buffer;
    m_buffer = buffer;
    m_capacity = length + 1;
    return true;
}

bool String::AssignNumber(int n)
{
    wchar_t digits[12];
    _itow_s(n, digits, 12, 10);
    return Assign(digits);
}

bool String::AppendNumber(int n)
{
    wchar_t digits[12];
    _itow_s(n, digits, 12, 10);
    return Append(digits);
}

bool String::Append(const wchar_t* text)
{
    if (text == nullptr) {
        return true;
    }
    const size_t addLength = std::wcslen(text);
    const size_t oldLength = GetLength();
    const size_t capacity = m_capacity + addLength + 1;
    wchar_t* buffer = NewBuffer(capacity);
    if (oldLength > 0) {
        std::memcpy(buffer, m_buffer, oldLength * sizeof(wchar_t));
    }
    std::memcpy(buffer + oldLength, text, (addLength + 1) * sizeof(wchar_t));
    delete[] m_buffer;
    m_buffer = buffer;
    m_capacity = capacity;
    return true;
}

void String::ConcatInto(size_t length1, const wchar_t* text1, size_t length2, const wchar_t* text2)
{
    if (length1 + length2 == 0) {
        return;
    }
    wchar_t* buffer = NewBuffer(length1 + length2 + 1);
    if (length1 > 0) {
        std::memcpy(buffer, text1, length1 * sizeof(wchar_t));
    }
    if (length2 > 0) {
        std::memcpy(buffer + length1, text2, length2 * sizeof(wchar_t));
    }
    buffer[length1 + length2] = L'\0';
    delete[] m_buffer;
    m_buffer = buffer;
    m_capacity = length1 + length2 + 1;
}

int String::StrLen(const wchar_t* text)
{
    return text != nullptr ? lstrlenW(text) : 0;
}

const wchar_t* String::StrStr(const wchar_t* haystack, const wchar_t* needle)
{
    // An empty needle is found at the haystack's start, as the C library defines (not every
    // runtime does so for an empty haystack).
    if (needle != nullptr && needle[0] == L'\0') {
        return haystack;
    }
    return std::wcsstr(haystack, needle);
}

String& String::operator+=(const String& other)
{
    Append(other.m_buffer);
    return *this;
}

String& String::operator+=(const wchar_t* text)
{
    Append(text);
    return *this;
}

String& String::operator+=(int number)
{
    AppendNumber(number);
    return *this;
}

wchar_t* String::Reserve(size_t n)
{
    if (n > m_capacity) {
        wchar_t* buffer = NewBuffer(n);
        if (m_buffer != nullptr) {
            std::memcpy(buffer, m_buffer, m_capacity * sizeof(wchar_t));
        }
        delete[] m_buffer;
        m_buffer = buffer;
        m_capacity = n;
    }
    return m_buffer;
}

wchar_t* String::GetBuffer(size_t n)
{
    if (n < 1) {
        n = 1;
    }
    Reserve(n);
    m_buffer[n - 1] = L'\0';
    return m_buffer;
}

void String::ReleaseBuffer(int n)
{
    if (m_buffer == nullptr || m_capacity == 0) {
        return;
    }
    size_t end;
    if (n < 0) {
        // Counted within the buffer; a buffer filled to the end is cut at its last character.
        end = wcsnlen(m_buffer, m_capacity);
        if (end >= m_capacity) {
            end = m_capacity - 1;
        }
    } else {
        end = static_cast<size_t>(n);
    }
    if (end < m_capacity) {
        m_buffer[end] = L'\0';
    }
}

int String::Compare(const wchar_t* text) const
{
    if (m_buffer == nullptr) {
        return text == nullptr ? 0 : 1;
    }
    if (text == nullptr) {
        return -1;
    }
    return std::wcscmp(m_buffer, text);
}

int String::CompareNoCase(const wchar_t* text) const
{
    if (m_buffer == nullptr) {
        return text == nullptr ? 0 : 1;
    }
    if (text == nullptr) {
        return -1;
    }
    return _wcsicmp(m_buffer, text);
}

int String::Find(const wchar_t* text, int start) const
{
    if (text == nullptr || m_buffer == nullptr || start < 0) {
        return -1;
    }
    if (static_cast<size_t>(start) > GetLength()) {
        return -1;
    }
    const wchar_t* hit = StrStr(m_buffer + start, text);
    return hit != nullptr ? static_cast<int>(hit - m_buffer) : -1;
}

int String::FindNoCase(const wchar_t* text, int start) const
{
    if (text == nullptr || m_buffer == nullptr) {
        return -1;
    }
    String upper(*this);
    String upperText(text);
    upper.MakeUpper();
    upperText.MakeUpper();
    return upper.Find(upperText.c_str(), start);
}

int String::ReverseFind(const wchar_t* text) const
{
    if (text == nullptr || m_buffer == nullptr) {
        return -1;
    }
    const size_t length = GetLength();
    const size_t textLength = std::wcslen(text);
    if (textLength == 0) {
        // An empty text matches at the end of the reversed string's start.
        return static_cast<int>(length) - 1;
    }
    if (textLength > length) {
        return -1;
    }
    for (size_t i = length - textLength + 1; i-- > 0;) {
        if (std::wmemcmp(m_buffer + i, text, textLength) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void String::MakeUpper()
{
    for (size_t i = 0; m_buffer != nullptr && i < m_capacity && m_buffer[i] != L'\0'; ++i) {
        m_buffer[i] = static_cast<wchar_t>(std::towupper(m_buffer[i]));
    }
}

void String::MakeLower()
{
    for (size_t i = 0; m_buffer != nullptr && i < m_capacity && m_buffer[i] != L'\0'; ++i) {
        m_buffer[i] = static_cast<wchar_t>(std::towlower(m_buffer[i]));
    }
}

void String::MakeReverse()
{
    const size_t length = GetLength();
    for (size_t i = 0; length > 1 && i < length / 2; ++i) {
        const wchar_t c = m_buffer[i];
        m_buffer[i] = m_buffer[length - 1 - i];
        m_buffer[length - 1 - i] = c;
    }
}

void String::Truncate(int n)
{
    const size_t keep = n < 0 ? 0 : static_cast<size_t>(n);
    if (keep < GetLength()) {
        m_buffer[keep] = L'\0';
    }
}

void String::KeepRight(int n)
{
    const size_t keep = n < 0 ? 0 : static_cast<size_t>(n);
    const size_t length = GetLength();
    if (keep < length) {
        std::memmove(m_buffer, m_buffer + (length - keep), (keep + 1) * sizeof(wchar_t));
    }
}

void String::KeepMid(int start, int count)
{
    const size_t from = start < 0 ? 0 : static_cast<size_t>(start);
    const size_t keep = count < 0 ? 0 : static_cast<size_t>(count);
    if (m_buffer == nullptr || from + keep > GetLength()) {
        return;
    }
    std::memmove(m_buffer, m_buffer + from, keep * sizeof(wchar_t));
    m_buffer[keep] = L'\0';
}

int String::Replace(const wchar_t* oldText, const wchar_t* newText)
{
    if (oldText == nullptr || oldText[0] == L'\0' || m_buffer == nullptr) {
        return 0;
    }
    const size_t oldLength = std::wcslen(oldText);
    String result(L"");
    String piece;
    int count = 0;
    const wchar_t* rest = m_buffer;
    for (const wchar_t* hit = StrStr(rest, oldText); hit != nullptr; hit = StrStr(rest, oldText)) {
        piece.ConcatInto(static_cast<size_t>(hit - rest), rest, 0, nullptr);
        if (hit != rest) {
            result.Append(piece.c_str());
        }
        result.Append(newText);
        // The scan goes on behind the whole match, so no part of it stays in the text.
        rest = hit + oldLength;
        ++count;
    }
    if (count == 0) {
        return 0;
    }
    if (*rest != L'\0') {
        result.Append(rest);
    }
    Assign(result.c_str());
    return count;
}

int String::ToInt(int defaultValue) const
{
    if (m_buffer == nullptr || m_buffer[0] == L'\0') {
        return defaultValue;
    }
    return static_cast<int>(std::wcstol(m_buffer, nullptr, 10));
}

double String::ToDouble(double defaultValue) const
{
    if (m_buffer == nullptr || m_buffer[0] == L'\0') {
        return defaultValue;
    }
    return std::wcstod(m_buffer, nullptr);
}

void String::Format(const wchar_t* format, ...)
{
    if (format == nullptr) {
        return;
    }
    wchar_t buffer[4096];
    va_list args;
    va_start(args, format);
    const int written = wvsprintfW(buffer, format, args);
    va_end(args);
    if (written > 0) {
        buffer[written < 4096 ? written : 4095] = L'\0';
        Assign(buffer);
    }
}

bool String::LoadString(HINSTANCE module, UINT id)
{
    wchar_t buffer[512];
    const int length = ::LoadStringW(module, id, buffer, 512);
    if (length <= 0) {
        return false;
    }
    buffer[length < 512 ? length : 511] = L'\0';
    Assign(buffer);
    return true;
}

String operator+(const String& a, const String& b)
{
    String result(L"");
    result.ConcatInto(a.GetLength(), a.c_str(), b.GetLength(), b.c_str());
    return result;
}

// A null text operand makes the whole result the allocated empty string, whatever the string
// operand holds (unlike a null string operand, which contributes nothing).
String operator+(const String& a, const wchar_t* b)
{
    String result(L"");
    if (b != nullptr) {
        result.ConcatInto(a.GetLength(), a.c_str(), static_cast<size_t>(String::StrLen(b)), b);
    }
    return result;
}

String operator+(const wchar_t* a, const String& b)
{
    String result(L"");
    if (a != nullptr) {
        result.ConcatInto(static_cast<size_t>(String::StrLen(a)), a, b.GetLength(), b.c_str());
    }
    return result;
}

}  // namespace ptk
