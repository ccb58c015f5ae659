#pragma once

// The library-wide objects every unit of the library may use, and its
// standard-output tracing.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "strings.h"

// The library lock: recursive; serialises most KWApi functions and guards the
// settings store's pending changes.
extern pthread_mutex_t KWApiCriticalSection;

// Holds KWApiCriticalSection for its scope.
class ApiLock {
public:
    ApiLock();
    ~ApiLock();
    ApiLock(const ApiLock&) = delete;
    ApiLock& operator=(const ApiLock&) = delete;
};

// Trace level of the library's standard-output tracing; 0 prints nothing.
// Read by the reactor and reader threads while any thread may set it.
extern std::atomic<int> gTraceLevel;

// A scaling rectangle.
struct StlRect {
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;
};

extern KWCArray<StlRect, StlRect&> theScaleRects;
// The last error of the EEPROM and controller-action calls, read and written
// on any thread.
void SetLastErrorText(const std::string& text);
std::string LastErrorText();
extern std::atomic<unsigned char> healthy;  // the last KWApiInit found a complete settings file
extern std::atomic<int> gInstalling;     // set by KWApiSetInstalling, never cleared
extern unsigned long dummy;              // reply lengths that nobody reads
extern std::atomic<unsigned char> gShowBootLoaders;

// Passed for a trace line to mean "print nothing".
constexpr const char* kNoTrace = nullptr;

// Prints line and a newline when the trace level is at least level.
void Trace(const char* line, int level = 1);

// The call trace of a KWApi function: "<function> called", or "<function> - called"
// for the few that print the dash form. Pass __func__, so the name cannot differ
// from the function's own. kNoTrace prints nothing.
void TraceCalled(const char* function);
void TraceDashCalled(const char* function);

// Copies the text and its NUL; 0 without copying when they do not fit.
int CopyWhole(const String& text, char* buffer, int length);

// strncpy for a length that may be zero or negative.
void CopyAtMost(const char* text, char* buffer, int length);

// Writes format (one %d or %x conversion) filled with value to standard output.
void OutputDebugStringWithInt(const char* format, int value);

// OutputDebugStringWithInt when the trace level is at least level.
void TraceWithInt(int level, const char* format, int value);

// text with the first exact occurrence of token replaced by replacement; an
// empty token matches at the start.
String SpliceAtToken(const String& text, const String& token, const String& replacement);
