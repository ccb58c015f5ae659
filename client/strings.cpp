/*
 * Implements a reference-counted text whose body and characters share one allocation made by
 * Build, with each String holding one reference to it. When the last reference goes, the body is
 * freed at once, or parked on a mutex-guarded idle list if its characters were ever handed out as
 * a raw pointer. OnIdle frees every parked body together, so a pointer from HandOut or the const
 * char* conversion stays readable until the first OnIdle after the last String lets go.
 * Concatenations and slices always build a fresh body, while ToUpper, ToLower, SetAt and
 * operator[] write into the current body in place.
 */
#include "strings.h"

#include "linux.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// First capacity of the idle list; it doubles from here, so the 1025th deferral moves the 1024
// entries into 2048 slots.
constexpr int kIdleListStep = 1024;

// Guards the idle list; taken for short steps only and never while calling out.
std::mutex idleListMutex;

// Bodies made by Build and not yet freed, parked ones included; relaxed ordering, since it is only
// read as a count.
std::atomic<long> liveBodies{0};

}  // namespace

// The idle list and its size and capacity are read and written only under idleListMutex.
String::ActualString** String::m_IdleList = nullptr;
int String::m_IdleListCapacity = 0;
int String::m_IdleListSize = 0;

String::ActualString* String::Build(const char* first, size_t firstLength,
                                    const char* second, size_t secondLength)
{
    // The second test subtracts instead of adding, so the total is checked without being formed
    // and cannot wrap before the int cast below.
    const size_t limit = kMaxLength;
    if (firstLength > limit || secondLength > limit - firstLength)
        throw std::length_error("String: text too long");
    const int length = static_cast<int>(firstLength + secondLength);
    // The text follows its body in one allocation.
    void* block = ::operator new(sizeof(ActualString) + length + 1);
    char* data = static_cast<char*>(block) + sizeof(ActualString);
    std::memcpy(data, first, firstLength);
    std::memcpy(data + firstLength, second, secondLength);
    data[length] = '\0';
    // Starts with one reference, which the caller takes over through the Adopt constructor; the
    // capacity counts the NUL.
    ActualString* body = new (block) ActualString{length, length + 1, data, {1}, {false}};
    liveBodies.fetch_add(1, std::memory_order_relaxed);
    return body;
}

void String::Free(ActualString* body)
{
    body->~ActualString();
    ::operator delete(body);
    liveBodies.fetch_sub(1, std::memory_order_relaxed);
}

void String::Defer(ActualString* body)
{
    std::lock_guard<std::mutex> lock(idleListMutex);
    // The list doubles beyond its first block: the readers of the touch
    // path defer texts at the record rate, and growing by a fixed step
    // would copy the whole list every step.
    if (m_IdleListSize == m_IdleListCapacity) {
        const int capacity = m_IdleListCapacity == 0 ? kIdleListStep : 2 * m_IdleListCapacity;
        ActualString** list = new (std::nothrow) ActualString*[capacity];
        if (list == nullptr)
            return;  // out of memory: the body stays allocated so its text stays readable
        std::copy(m_IdleList, m_IdleList + m_IdleListSize, list);
        delete[] m_IdleList;
        m_IdleList = list;
        m_IdleListCapacity = capacity;
    }
    m_IdleList[m_IdleListSize++] = body;
}

// Takes over the reference Build gave the body without adding one; every String starts
// case-insensitive.
String::String(Adopt, ActualString* body) : m_ActualString(body), m_Compare(stricmp) {}

String::String() : String(Adopt(), Build("", 0)) {}

String::String(const char* text)
    : String(Adopt(), text ? Build(text, std::strlen(text)) : Build("", 0))
{
}

// Shares the body, but the comparison mode is not copied: a copy of a case-sensitive String
// compares case-insensitively.
String::String(const String& other) : m_ActualString(other.m_ActualString), m_Compare(stricmp)
{
    if (m_ActualString)
        m_ActualString->m_RefCount.fetch_add(1, std::memory_order_relaxed);
}

String::~String()
{
    ReleaseActualString();
}

String& String::operator=(const String& other)
{
    if (this == &other)
        return *this;
    // The new reference is added before the old one is dropped, so a body both Strings share never
    // reaches zero in between; this string keeps its own comparison mode.
    if (other.m_ActualString)
        other.m_ActualString->m_RefCount.fetch_add(1, std::memory_order_relaxed);
    ReleaseActualString();
    m_ActualString = other.m_ActualString;
    return *this;
}

String& String::operator=(const char* text)
{
    // Built before the release: the text may belong to this string's body.
    ActualString* body = text ? Build(text, std::strlen(text)) : Build("", 0);
    ReleaseActualString();
    m_ActualString = body;
    return *this;
}

void String::ReleaseActualString()
{
    ActualString* body = m_ActualString;
    m_ActualString = nullptr;
    // Only the holder that takes the count from 1 to 0 disposes of the body; acq_rel makes the
    // other holders' earlier writes visible to it.
    if (body == nullptr || body->m_RefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // A body whose characters went out as a raw pointer is parked instead of freed, so that
    // pointer stays readable until OnIdle.
    if (body->m_HandedOut.load(std::memory_order_relaxed))
        Defer(body);
    else
        Free(body);
}

void String::Empty()
{
    ReleaseActualString();
}

const char* String::Text() const
{
    // Does not mark the body, so the pointer is good only while this String keeps its body;
    // HandOut is for pointers that must outlive it.
    return m_ActualString ? m_ActualString->m_Data : "";
}

const char* String::HandOut() const
{
    if (m_ActualString == nullptr)
        return "";
    m_ActualString->m_HandedOut.store(true, std::memory_order_relaxed);
    return m_ActualString->m_Data;
}

String& String::operator+=(const String& other)
{
    // Built from both texts before the release, so s += s still reads its own body while it is
    // alive.
    ActualString* body = Build(Text(), GetLength(), other.Text(), other.GetLength());
    ReleaseActualString();
    m_ActualString = body;
    return *this;
}

String String::operator+(const String& other) const
{
    return String(Adopt(), Build(Text(), GetLength(), other.Text(), other.GetLength()));
}

String operator+(const char* text, const String& string)
{
    const char* first = text ? text : "";
    return String(String::Adopt(), String::Build(first, std::strlen(first), string.Text(), string.GetLength()));
}

int String::GetLength() const
{
    return m_ActualString ? m_ActualString->m_Length : 0;
}

bool String::IsEmpty() const
{
    return GetLength() == 0;
}

String::operator const char*() const
{
    return HandOut();
}

char& String::operator[](int index)
{
    return m_ActualString->m_Data[index];
}

int String::Compare(const String& other) const
{
    // Uses this string's mode only, so a == b and b == a can differ when the two Strings have
    // different modes.
    return m_Compare(Text(), other.Text());
}

bool String::operator==(const String& other) const { return Compare(other) == 0; }
bool String::operator!=(const String& other) const { return Compare(other) != 0; }
bool String::operator<(const String& other) const { return Compare(other) < 0; }
bool String::operator<=(const String& other) const { return Compare(other) <= 0; }
bool String::operator>(const String& other) const { return Compare(other) > 0; }
bool String::operator>=(const String& other) const { return Compare(other) >= 0; }

bool String::operator==(const char* other) const
{
    return m_Compare(Text(), other ? other : "") == 0;
}

bool String::operator!=(const char* other) const
{
    return !(*this == other);
}

void String::MakeCaseSensitive()
{
    m_Compare = strcmp;
}

void String::MakeCaseInsensitive()
{
    m_Compare = stricmp;
}

String String::Left(int count) const
{
    const int length = GetLength();
    count = count < 0 ? 0 : count > length ? length : count;
    return String(Adopt(), Build(Text(), count));
}

String String::Mid(int position, int count) const
{
    const int length = GetLength();
    if (position < 0)
        position = 0;
    if (position > length)
        return String();
    const int rest = length - position;
    // Example: with length 5, Mid(3) with count -1 takes the rest, 2 characters; a negative count
    // other than -1 gives empty, and Mid(6) returns early with an empty String.
    count = count == -1 || count > rest ? rest : count < 0 ? 0 : count;
    return String(Adopt(), Build(Text() + position, count));
}

String String::Right(int count) const
{
    const int length = GetLength();
    count = count < 0 ? 0 : count > length ? length : count;
    // Example: "hello".Right(3) starts at Text() + 2 and copies "llo".
    return String(Adopt(), Build(Text() + length - count, count));
}

void String::ToUpper()
{
    if (m_ActualString)
        strupr(m_ActualString->m_Data);
}

void String::ToLower()
{
    if (m_ActualString)
        strlwr(m_ActualString->m_Data);
}

String String::SetAt(int position, char c)
{
    if (m_ActualString && position >= 0 && position < m_ActualString->m_Length)
        m_ActualString->m_Data[position] = c;
    return *this;
}

String String::IToString(int value)
{
    char text[16];
    int length = std::snprintf(text, sizeof text, "%d", value);
    return String(Adopt(), Build(text, length));
}

String String::IToStringX(int value)
{
    char text[16];
    // Printed as unsigned, so -1 gives FFFFFFFF with a 32-bit int instead of a minus sign.
    int length = std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return String(Adopt(), Build(text, length));
}

int String::Init()
{
    return 1;
}

void String::OnIdle()
{
    // Frees every parked body at once; no pointer handed out from them may be used after this
    // call.
    std::lock_guard<std::mutex> lock(idleListMutex);
    for (int i = 0; i < m_IdleListSize; ++i) {
        Free(m_IdleList[i]);
        m_IdleList[i] = nullptr;
    }
    // Only a list grown past its first step is dropped; the next Defer allocates kIdleListStep
    // slots again.
    if (m_IdleListCapacity > kIdleListStep) {
        delete[] m_IdleList;
        m_IdleList = nullptr;
        m_IdleListCapacity = 0;
    }
    m_IdleListSize = 0;
}

int String::IdleListSize()
{
    std::lock_guard<std::mutex> lock(idleListMutex);
    return m_IdleListSize;
}

int String::IdleListCapacity()
{
    std::lock_guard<std::mutex> lock(idleListMutex);
    return m_IdleListCapacity;
}

long String::LiveBodies()
{
    return liveBodies.load(std::memory_order_relaxed);
}
