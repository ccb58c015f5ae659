// The desktop and input-feature requests of the KWApi family: event selector,
// keyboard areas, stencils, draw and morph states, desktop metrics, backlight,
// sounds and playback.

#include "Kwapi.h"

#include <cstring>
#include <memory>

#include "Common.h"
#include "IOCtl.h"
#include "Request.h"

namespace {

// The longest date, in characters, whose wide form and terminator still fit the request input;
// with the 4-byte wchar_t of Linux, each character takes four bytes of it.
constexpr size_t kLongestDate = kMaxRequestInput / sizeof(wchar_t) - 1;
// The largest count KWApiGet64BitExeName accepts: one more than the number of wide characters the
// request input holds.
constexpr int kMostExeNameCharacters = kMaxRequestInput / sizeof(wchar_t) + 1;
// A sound file name is sent with its terminator, so the length + 1 bytes copied stay within
// kRegValueSize.
constexpr size_t kLongestSoundFile = kRegValueSize - 1;
// Each address string gets four bytes of the eight-byte input, zero-padded, and has no terminator
// when it is four or more characters long.
constexpr size_t kIPFieldSize = 4;

// The backlight state last asked for; read and written under the library lock.
unsigned char svState = 0;

// An 8-byte answer into a local that starts at 0, copied out once answered.
unsigned char LocalQuery(const char* function, uint64_t code, unsigned long* value)
{
    ApiLock lock;
    TraceCalled(function);
    return AnsweredQuery(code, 0, value);
}

// The low 32 bits of an 8-byte answer; 0 without one.
unsigned int LowAnswer(const char* function, uint64_t code)
{
    uint64_t answer = 0;
    const unsigned char result = LockedRequest(function, code, 0, {}, OutputInto(&answer));
    // Only a result of exactly 1 counts as answered, so a caller cannot tell an answer of 0 from a
    // failed request.
    return result == 1 ? static_cast<uint32_t>(answer) : 0;
}

// The state goes in the first of four 8-byte words, the other three zero, and the call is not
// traced.
unsigned char SetState(uint64_t code, unsigned int state)
{
    const uint64_t input[] = {state, 0, 0, 0};
    return LockedRequest(kNoTrace, code, 0, InputOf(input));
}

// The answer lands on the caller's state, so a short one replaces only its low bytes.
unsigned char GetState(uint64_t code, unsigned int* state)
{
    ApiLock lock;
    // Without an open driver, the state is cleared and 0 returned without a request.
    if (!CIOCtl::IsDriverOpen()) {
        *state = 0;
        return 0;
    }
    // Seeding the answer with the caller's value is what keeps the bytes a short answer does not
    // cover; starting at 0 would clear them.
    uint64_t answer = *state;
    const unsigned char result = SendRequest(code, 0, {}, OutputInto(&answer));
    *state = static_cast<uint32_t>(answer);
    return result;
}

unsigned char SendFlag(const char* function, uint64_t code, int flag)
{
    // Sent as a 4-byte input, unlike KWApiSetScreenSaverMode, which widens its int to eight bytes.
    const int32_t input = flag;
    return LockedRequest(function, code, 0, InputOf(input));
}

// One settings-change record holding only a device and the start of its value,
// through the records form. The caller holds the lock.
int SendRecord(uint64_t code, unsigned char device, const void* value, size_t length)
{
    // std::make_unique<T>() value-initialises, so for a plain struct the rest of the record starts
    // zeroed; the unique_ptr frees it after the call.
    auto record = std::make_unique<_KWVIRPReg>();
    record->device = device;
    // The length is the caller's bound: length + 1 for a sound file name, 20 bytes for the
    // playback values.
    std::memcpy(record->value, value, length);
    return CIOCtl::IoControl(code, record.get(), 1);
}

}  // namespace

unsigned char KWApiGetEventSelectorState(unsigned long* state)
{
    return LocalQuery(__func__, kGetEventSelectorStateCode, state);
}

unsigned char KWApiSetEventSelectorState(unsigned long state)
{
    return LockedRequest(__func__, kSetEventSelectorStateCode, 0, InputOf(state));
}

unsigned char KWApiIgnoreToolbars(int ignore)
{
    return SendFlag(__func__, kIgnoreToolbarsCode, ignore);
}

unsigned char KWApiGetEventSelectorOneHitMode(unsigned long* mode)
{
    return LocalQuery(__func__, kGetEventSelectorOneHitModeCode, mode);
}

unsigned char KWApiSetEventSelectorOneHitMode(unsigned long mode)
{
    return LockedRequest(__func__, kSetEventSelectorOneHitModeCode, 0, InputOf(mode));
}

// Each of the five values is widened to an 8-byte word, making a 40-byte input.
unsigned char KWApiRegisterKeyboard(unsigned long a, unsigned long b, unsigned long c, unsigned long d,
                                    unsigned long e)
{
    const uint64_t input[] = {a, b, c, d, e};
    return LockedRequest(__func__, kRegisterKeyboardCode, 0, InputOf(input));
}

unsigned int KWApiIsTouchingKeyboard()
{
    // 0 means either not touching or no answer.
    return LowAnswer(__func__, kIsTouchingKeyboardCode);
}

unsigned char KWApiUnregisterKeyboard(unsigned long a)
{
    return LockedRequest(__func__, kUnregisterKeyboardCode, 0, InputOf(a));
}

unsigned char KWApiSetVirtualDesktopMetrics(unsigned long a, unsigned long b, unsigned long c,
                                            unsigned long d)
{
    const uint64_t input[] = {a, b, c, d};
    return LockedRequest(__func__, kSetVirtualDesktopMetricsCode, 0, InputOf(input));
}

unsigned char KWApiSetScreenSaverMode(int mode)
{
    // Sign-extended, so -1 is sent as eight bytes of ones.
    const int64_t input = mode;
    return LockedRequest(__func__, kSetScreenSaverModeCode, 0, InputOf(input));
}

unsigned char KWApiPutMem(unsigned long address, unsigned char value)
{
    const uint64_t input[] = {address, value};
    return LockedRequest(__func__, kPutMemCode, 0, InputOf(input));
}

unsigned char KWApiHRXBacklight(int on)
{
    ApiLock lock;
    TraceCalled(__func__);
    // Any nonzero value counts as on: on = 5 gives state 1, and with a last state of 1 the call
    // returns 1 without sending anything.
    const unsigned char state = on != 0 ? 1 : 0;
    if (state == svState)
        return 1;
    // Remembered whether or not the daemon takes it.
    svState = state;
    // The raw value is sent, not the normalised state, so on = 5 sends 5.
    const int64_t input = on;
    const unsigned char result = SendRequest(kHRXBacklightCode, 0, InputOf(input));
    // These calls run with the lock still held, their results are ignored, and only the backlight
    // request's result is returned.
    KWApiMousePortInterfaceEnable(on);
    if (on != 0)
        KWApiSetScreenSaverMode(0);
    return result;
}

unsigned char KWApiRecordMousePosition(unsigned long x, unsigned long y)
{
    // x and y fill the first two of four 8-byte words, and the call is not traced.
    const uint64_t input[] = {x, y, 0, 0};
    return LockedRequest(kNoTrace, kRecordMousePositionCode, 0, InputOf(input));
}

unsigned char KWApiSetDrawState(unsigned int state)
{
    return SetState(kSetDrawStateCode, state);
}

unsigned char KWApiGetDrawState(unsigned int* state)
{
    return GetState(kGetDrawStateCode, state);
}

unsigned char KWApiSetMorphState(unsigned int state)
{
    return SetState(kSetMorphStateCode, state);
}

unsigned char KWApiGetMorphState(unsigned int* state)
{
    return GetState(kGetMorphStateCode, state);
}

unsigned char KWApiEnableStencils(int enable)
{
    return SendFlag(kNoTrace, kEnableStencilsCode, enable);
}

unsigned int KWApiAddStencil()
{
    return LowAnswer(kNoTrace, kAddStencilCode);
}

unsigned char KWApiRemoveStencils()
{
    return LockedRequest(kNoTrace, kRemoveStencilsCode, 0);
}

unsigned char KWApiSetStencilPos(int index, unsigned long a, unsigned long b, unsigned long c,
                                 unsigned long d)
{
    // The index is sign-extended, so -1 becomes all ones, followed by the four values and a zero
    // word.
    const uint64_t input[] = {static_cast<uint64_t>(static_cast<int64_t>(index)), a, b, c, d, 0};
    return LockedRequest(kNoTrace, kSetStencilPosCode, 0, InputOf(input));
}

unsigned char KWApiSetStencilInverted(int inverted)
{
    return SendFlag(kNoTrace, kSetStencilInvertedCode, inverted);
}

unsigned char KWApiSetCurrentDate(const char* date)
{
    // A null or too-long date is rejected before any lock is taken; the length is counted in
    // characters.
    if (date == nullptr || std::strlen(date) > kLongestDate)
        return 0;
    return SendWideText(kNoTrace, kSetCurrentDateCode, 0, date);
}

unsigned char KWApiPostIPConnection(const char* first, const char* second)
{
    if (first == nullptr || second == nullptr)
        return 0;
    // For example, "abcdef" is cut to "abcd", and "ab" is followed by two zero bytes.
    char input[2 * kIPFieldSize] = {};
    std::memcpy(input, first, strnlen(first, kIPFieldSize));
    std::memcpy(input + kIPFieldSize, second, strnlen(second, kIPFieldSize));
    return LockedRequest(kNoTrace, kPostIPConnectionCode, 0, InputOf(input));
}

unsigned char KWApiGet64BitExeName(unsigned long id, char* text, int count)
{
    ApiLock lock;
    TraceCalled(__func__);
    // The lock is taken and the call traced before the checks, so rejected calls are traced too;
    // count must lie between 1 and kMostExeNameCharacters.
    if (text == nullptr || count < 1 || count > kMostExeNameCharacters || !CIOCtl::IsDriverOpen())
        return 0;
    // The id goes as the request's second argument.
    return AskWideText(kGet64BitExeNameCode, id, text, count);
}

unsigned char KWApiPlayVIRPSound(unsigned char device, const char* file)
{
    ApiLock lock;
    Trace("KWAPIPlayVIRPSound called");
    if (file == nullptr || !CIOCtl::IsDriverOpen())
        return 0;
    // Scanning stops one character past the limit, so a length of kLongestSoundFile + 1 marks a
    // name that is too long.
    const size_t length = strnlen(file, kLongestSoundFile + 1);
    if (length > kLongestSoundFile)
        return 0;
    // length + 1 copies the terminator, and any nonzero IoControl result is reported as 1.
    return SendRecord(kPlayVIRPSoundCode, device, file, length + 1) != 0 ? 1 : 0;
}

void KWApiInjectPlayback(unsigned char device, int value1, int value2, int value3, int value4, int value5)
{
    ApiLock lock;
    TraceCalled(__func__);
    // Returns nothing, so a closed driver or a failed record goes unreported.
    if (!CIOCtl::IsDriverOpen())
        return;
    // Five 4-byte values, 20 bytes in all, are copied into the record's value without a
    // terminator.
    const int32_t values[] = {value1, value2, value3, value4, value5};
    SendRecord(kInjectPlaybackCode, device, values, sizeof values);
}

unsigned char KWApiEnableZIgnore(int enable)
{
    return SendFlag(__func__, kEnableZIgnoreCode, enable);
}

unsigned char KWApiGenerateEvent(unsigned long a, unsigned long b)
{
    // Each value takes an 8-byte word, and the call is not traced.
    const uint64_t input[] = {a, b};
    return LockedRequest(kNoTrace, kGenerateEventCode, 0, InputOf(input));
}
