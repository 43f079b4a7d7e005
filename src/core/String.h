#pragma once
// ptk::String: the system's own heap string of wide (UTF-16) characters. The registry key class
// builds key paths with it, loads value names from string tables with it and reads string values
// into it.
//
// A buffer pointer and a capacity in characters; the length is counted afresh each time it is
// needed. A null buffer is the empty string; a buffer holding only a terminator is also empty
// but a different state, which the comparisons tell apart. Every assignment replaces the
// buffer; nothing is shared between objects.
//
// An object belongs to one thread at a time; the class has no lock. Allocation failure raises
// std::bad_alloc; no other operation fails loudly: out-of-range indexes leave the string
// unchanged and answer -1 where a result is defined.

#include <windows.h>  // before the class, so that the LoadString macro names one method everywhere

#include <cstddef>

namespace ptk {

class String {
public:
    String();
    String(const String& other);
    // A null or empty text gives an allocated empty string (capacity 1).
    String(const wchar_t* text);
    // Decimal text of the number.
    String(int number);
    // UTF-8 text; a null or empty text gives a null buffer.
    String(const char* utf8);
    virtual ~String();

    String& operator=(const String& other);
    String& operator=(const wchar_t* text);
    String& operator=(wchar_t* text);
    String& operator=(int number);
    // UTF-8 text; a null or empty text empties the string.
    String& operator=(const char* utf8);

    const wchar_t* c_str() const { return m_buffer; }
    operator const wchar_t*() const { return m_buffer; }
    // Characters before the first terminator; 0 for a null buffer.
    size_t GetLength() const;
    // Characters allocated (0 for a null buffer).
    size_t GetCapacity() const { return m_capacity; }
    // Frees the buffer: null buffer, capacity 0.
    void Empty();

    // Building blocks.
    bool Allocate(size_t n);
    bool Assign(const wchar_t* text);
    bool AssignNumber(int n);
    bool AppendNumber(int n);
    bool Append(const wchar_t* text);
    void ConcatInto(size_t length1, const wchar_t* text1, size_t length2, const wchar_t* text2);
    static int StrLen(const wchar_t* text);
    static const wchar_t* StrStr(const wchar_t* haystack, const wchar_t* needle);

    String& operator+=(const String& other);
    String& operator+=(const wchar_t* text);
    String& operator+=(int number);

    // Buffer access for code that fills the characters itself.
    wchar_t* Reserve(size_t n);
    // Reserve(n), then a terminator at index n - 1. n must be at least 1.
    wchar_t* GetBuffer(size_t n);
    // -1: up to the first terminator. A terminator is written at n when n is below the capacity.
    void ReleaseBuffer(int n = -1);

    // Ordinal / case-insensitive comparison; null buffer against null text 0, null buffer 1,
    // null text -1.
    int Compare(const wchar_t* text) const;
    int CompareNoCase(const wchar_t* text) const;
    // Index of the first occurrence at or after start, or -1.
    int Find(const wchar_t* text, int start = 0) const;
    int FindNoCase(const wchar_t* text, int start = 0) const;
    // Index of the first character of the last occurrence, or -1.
    int ReverseFind(const wchar_t* text) const;

    void MakeUpper();
    void MakeLower();
    void MakeReverse();
    void Truncate(int n);
    void KeepRight(int n);
    void KeepMid(int start, int count);
    // Replaces every non-overlapping occurrence, left to right; returns the count.
    int Replace(const wchar_t* oldText, const wchar_t* newText);

    int ToInt(int defaultValue) const;
    double ToDouble(double defaultValue) const;
    // Windows formats through wvsprintfW (output cut at 1024 characters); an empty result leaves
    // the string unchanged.
    void Format(const wchar_t* format, ...);
    // At most 511 characters; false and unchanged when the resource is missing or empty.
    bool LoadString(HINSTANCE module, UINT id);

private:
    wchar_t* m_buffer;
    size_t m_capacity;
};

// Concatenation into a new allocated string. A null string operand contributes nothing; a null
// text operand gives the allocated empty string.
String operator+(const String& a, const String& b);
String operator+(const String& a, const wchar_t* b);
String operator+(const wchar_t* a, const String& b);

}  // namespace ptk
