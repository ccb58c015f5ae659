/*
 * Defines the library-wide state that the header declares, along with the helpers that use it. The
 * mutex behind ApiLock is set up by the static LibraryLock's constructor and torn down by its
 * destructor. So ApiLock works only while that object lives. The last error text has its own
 * mutex, apart from the library lock. Tracing goes to standard output and is gated by gTraceLevel.
 */
#include "Common.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "linux.h"

namespace {

struct LibraryLock {
    LibraryLock() { InitializeCriticalSection(&KWApiCriticalSection); }
    ~LibraryLock() { DeleteCriticalSection(&KWApiCriticalSection); }
};

}  // namespace

// Created in this order and destroyed in the reverse one.
pthread_mutex_t KWApiCriticalSection;
static LibraryLock theLibraryLock;
KWCArray<StlRect, StlRect&> theScaleRects;

std::atomic<int> gTraceLevel{0};
std::atomic<unsigned char> healthy{0};
std::atomic<int> gInstalling{0};
unsigned long dummy = 0;
std::atomic<unsigned char> gShowBootLoaders{0};

namespace {
// The last error of the EEPROM and controller-action calls.
std::mutex theLastErrorMutex;
std::string gLastError;
}  // namespace

void SetLastErrorText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(theLastErrorMutex);
    gLastError = text;
}

std::string LastErrorText()
{
    std::lock_guard<std::mutex> lock(theLastErrorMutex);
    return gLastError;
}

ApiLock::ApiLock()
{
    EnterCriticalSection(&KWApiCriticalSection);
}

ApiLock::~ApiLock()
{
    LeaveCriticalSection(&KWApiCriticalSection);
}

void Trace(const char* line, int level)
{
    // A null line prints nothing, while lines of level 0 print even at trace level 0.
    if (gTraceLevel >= level && line != kNoTrace)
        std::puts(line);
}

void TraceCalled(const char* function)
{
    if (gTraceLevel > 0 && function != kNoTrace)
        std::printf("%s called\n", function);
}

void TraceDashCalled(const char* function)
{
    if (gTraceLevel > 0 && function != kNoTrace)
        std::printf("%s - called\n", function);
}

int CopyWhole(const String& text, char* buffer, int length)
{
    // A five-character text needs a length of at least 6; with 5 it returns 0 and leaves the
    // buffer untouched.
    if (length < text.GetLength() + 1)
        return 0;
    std::memcpy(buffer, text.Text(), text.GetLength() + 1);
    return 1;
}

void CopyAtMost(const char* text, char* buffer, int length)
{
    if (length > 0)
        std::strncpy(buffer, text, static_cast<size_t>(length));
}

void OutputDebugStringWithInt(const char* format, int value)
{
    // Room for the format plus 32 characters for the number; snprintf cuts off anything longer
    // rather than overrunning.
    std::vector<char> line(std::strlen(format) + 32);
    std::snprintf(line.data(), line.size(), format, value);
    std::fputs(line.data(), stdout);
}

void TraceWithInt(int level, const char* format, int value)
{
    if (gTraceLevel >= level)
        OutputDebugStringWithInt(format, value);
}

String SpliceAtToken(const String& text, const String& token, const String& replacement)
{
    const char* found = std::strstr(text.Text(), token.Text());
    if (found == nullptr)
        return text;
    const int at = static_cast<int>(found - text.Text());
    // For text "a{x}b", token "{x}" and replacement "Z", found is at 1, giving "a" + "Z" + "b".
    return text.Left(at) + replacement + text.Mid(at + token.GetLength(), -1);
}
