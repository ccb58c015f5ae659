#pragma once

// The library's growable array, and the text argument of its own functions.
// String is part of the interface: KwapiString.h.

#include <cstring>
#include <new>
#include <type_traits>

#include "KwapiString.h"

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
