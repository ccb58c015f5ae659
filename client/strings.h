#pragma once

// The library's shared-body text type and growable array.

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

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

// A text argument of the library's own functions: a NUL-terminated text, or
// a String's text read for the call alone, so passing a String hands
// nothing out.
class TextArgument {
public:
    TextArgument(const char* text) : m_Text(text) {}
    TextArgument(const String& string) : m_Text(string.Text()) {}
    operator const char*() const { return m_Text; }

private:
    const char* m_Text;
};

// A growable array with explicit size, capacity and growth step. Elements are
// relocated bytewise when the storage grows; new elements are value-initialised
// (zero for plain types, empty for String). Users read m_Size and index m_Data.
template <class TYPE, class ARG_TYPE>
class KWCArray {
public:
    KWCArray() = default;
    KWCArray(const KWCArray&) = delete;
    KWCArray& operator=(const KWCArray&) = delete;
    ~KWCArray()
    {
        Destroy(0, m_Size);
        ::operator delete(m_Data);
    }

    // growBy other than -1 becomes the step first; 0 means automatic.
    void SetSize(int newSize, int growBy = -1)
    {
        if (growBy != -1)
            m_GrowBy = growBy;
        if (newSize == 0) {
            Destroy(0, m_Size);
            ::operator delete(m_Data);
            m_Data = nullptr;
            m_Size = m_Capacity = 0;
        } else if (m_Data == nullptr) {
            m_Data = Allocate(newSize);
            Construct(0, newSize);
            m_Size = m_Capacity = newSize;
        } else if (newSize <= m_Capacity) {
            if (newSize > m_Size)
                Construct(m_Size, newSize);
            else
                Destroy(newSize, m_Size);
            m_Size = newSize;
        } else {
            int capacity = m_Capacity + Step();
            if (newSize > capacity)
                capacity = newSize;
            TYPE* data = Allocate(capacity);
            std::memcpy(static_cast<void*>(data), static_cast<const void*>(m_Data),
                        sizeof(TYPE) * m_Size);
            ::operator delete(m_Data);
            m_Data = data;
            Construct(m_Size, newSize);
            m_Size = newSize;
            m_Capacity = capacity;
        }
    }

    void SetAtGrow(int index, ARG_TYPE value)
    {
        if (index >= m_Size) {
            TYPE kept(value);  // value may live in the storage that grows
            SetSize(index + 1);
            m_Data[index] = kept;
        } else {
            m_Data[index] = value;
        }
    }

    // Plain elements only: nothing is destroyed and no storage is freed.
    void RemoveAt(int index, int count)
    {
        static_assert(std::is_trivially_copyable<TYPE>::value,
                      "RemoveAt drops elements without destroying them");
        std::memmove(m_Data + index, m_Data + index + count,
                     sizeof(TYPE) * (m_Size - index - count));
        m_Size -= count;
    }

    TYPE* m_Data = nullptr;
    int m_Size = 0;
    int m_Capacity = 0;
    int m_GrowBy = 0;

private:
    int Step() const
    {
        if (m_GrowBy != 0)
            return m_GrowBy;
        int step = m_Size / 8;
        return step < 4 ? 4 : step > 1024 ? 1024 : step;
    }

    static TYPE* Allocate(int count)
    {
        return static_cast<TYPE*>(::operator new(sizeof(TYPE) * static_cast<size_t>(count)));
    }

    void Construct(int from, int to)
    {
        for (int i = from; i < to; ++i)
            new (m_Data + i) TYPE();
    }

    void Destroy(int from, int to)
    {
        for (int i = from; i < to; ++i)
            m_Data[i].~TYPE();
    }
};
