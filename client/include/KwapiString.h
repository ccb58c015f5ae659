#pragma once

// The library's text type, as the library's own functions take and give it.

#include <atomic>
#include <cstddef>

// A text whose body is shared by its copies and counts its owners. In-place
// changes (ToUpper, ToLower, SetAt, operator[]) are seen by every sharer; the
// building operations make new bodies.
//
// A text pointer handed out by the conversion to const char* stays readable
// after the last String holding it is gone, until the next OnIdle. Only that
// conversion hands a text out: the building operations and the comparisons
// read the texts for the call alone, and a body whose text was never handed
// out is freed with its last String.
//
// Counts and the idle list are safe to use from several threads; the text of
// a shared body is not synchronised.
class String {
public:
    typedef int (*CompareFunction)(const char*, const char*);

    // The longest text a body holds; longer texts throw std::length_error.
    static constexpr int kMaxLength = 0x7ffffffe;

    String();
    String(const char* text);  // a null text counts as empty
    String(const String& other);  // shares the body; compares case-insensitively
    ~String();

    String& operator=(const String& other);  // shares; keeps this comparison
    String& operator=(const char* text);

    void ReleaseActualString();
    void Empty();

    String& operator+=(const String& other);
    String operator+(const String& other) const;
    friend String operator+(const char* text, const String& string);

    int GetLength() const;
    bool IsEmpty() const;
    operator const char*() const;
    // The text without handing it out: for a use that ends while this
    // string still holds its body.
    const char* Text() const;
    char& operator[](int index);  // 0 to the length; no bounds check

    // Each compares with this string's comparison, this text first.
    bool operator==(const String& other) const;
    bool operator!=(const String& other) const;
    bool operator<(const String& other) const;
    bool operator<=(const String& other) const;
    bool operator>(const String& other) const;
    bool operator>=(const String& other) const;
    bool operator==(const char* other) const;
    bool operator!=(const char* other) const;

    void MakeCaseSensitive();
    void MakeCaseInsensitive();

    String Left(int count) const;
    String Mid(int position, int count) const;  // count -1: up to the end
    String Right(int count) const;

    void ToUpper();
    void ToLower();
    String SetAt(int position, char c);  // positions outside the text are ignored

    static String IToString(int value);
    static String IToStringX(int value);

    static int Init();
    static void OnIdle();

    static int IdleListSize();
    static int IdleListCapacity();
    // Bodies made less bodies freed, those waiting on the idle list included.
    static long LiveBodies();

private:
    struct ActualString {
        int m_Length;
        int m_Capacity;
        char* m_Data;
        std::atomic<long> m_RefCount;
        std::atomic<bool> m_HandedOut;
    };

    struct Adopt {};
    String(Adopt, ActualString* body);  // takes over a new body

    static ActualString* Build(const char* first, size_t firstLength,
                               const char* second = "", size_t secondLength = 0);
    static void Free(ActualString* body);
    static void Defer(ActualString* body);
    const char* HandOut() const;
    int Compare(const String& other) const;

    ActualString* m_ActualString;
    CompareFunction m_Compare;

    static ActualString** m_IdleList;
    static int m_IdleListCapacity;
    static int m_IdleListSize;
};
