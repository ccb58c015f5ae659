/*
 * Every request that is sent goes through SendRequestWithField, which copies the input into a
 * zeroed heap request and passes it with the caller's output buffer to CIOCtl::IoControl. The
 * other helpers add pieces on top: the API lock and call trace, device checks, and conversion
 * between narrow and wide text. Some also use a local answer buffer, so a failed request leaves
 * the caller's value untouched.
 */
#include "Request.h"

#include <cstring>
#include <memory>
#include <vector>

#include "IOCtl.h"
#include "Kwapi.h"
#include "KwapiPrivate.h"
#include "Store.h"

unsigned char SendRequest(uint64_t code, int device, Input in, Output out, unsigned long& returnLength)
{
    // The device is cut to its low byte, so 0x1ff is sent as 0xff.
    return SendRequestWithField(code, static_cast<unsigned char>(device), in, out, returnLength);
}

unsigned char SendRequestWithField(uint64_t code, uint64_t deviceField, Input in, Output out,
                                   unsigned long& returnLength)
{
    // Both refusals happen before anything is allocated.
    if (!CIOCtl::IsDriverOpen() || in.length > kMaxRequestInput)
        return 0;
    // 64 KiB of input: too large for a thread's stack.
    auto request = std::make_unique<_IoctlRequest>();
    request->code = code;
    request->device = deviceField;
    request->inLength = in.length;
    // The reply goes to the caller's buffer, bounded by its capacity.
    request->outLength = out.capacity;
    request->outBuffer = out.buffer;
    // An empty Input has null bytes, and memcpy must not be given null even for zero length.
    if (in.length != 0)
        std::memcpy(request->data, in.bytes, in.length);
    return static_cast<unsigned char>(CIOCtl::IoControl(*request, returnLength));
}

unsigned char AskWideText(uint64_t code, uint64_t deviceField, char* text, int count)
{
    // The last character stays zero: the narrowed text ends within count.
    std::vector<wchar_t> wide(static_cast<size_t>(count), 0);
    // The capacity leaves out the last element. For example, with count 10 the reply gets at most
    // 9 wide characters, and element 9 stays zero.
    const unsigned char result =
        SendRequestWithField(code, deviceField, {}, {wide.data(), sizeof(wchar_t) * (wide.size() - 1)});
    // text is written only after an answer, so a failed request leaves it as it was.
    if (result != 0)
        _W2T(text, wide.data());
    return result;
}

unsigned char LockedRequest(const char* function, uint64_t code, int device, Input in, Output out)
{
    ApiLock lock;
    TraceCalled(function);
    return SendRequest(code, device, in, out);
}

unsigned char ValidatedRequest(const char* function, uint64_t code, int device, Input in, Output out)
{
    ApiLock lock;
    TraceCalled(function);
    // The check comes after the lock and trace, so refused calls are still traced.
    if (!CIOCtl::IsDriverOpen() || !KWApiValidateDevice(device))
        return 0;
    return SendRequest(code, device, in, out);
}

unsigned char AnsweredQuery(uint64_t code, int device, unsigned long* value)
{
    uint64_t answer = 0;
    const unsigned char result = SendRequest(code, device, {}, OutputInto(&answer));
    // Only a result of exactly 1 stores; any other nonzero result leaves *value unchanged.
    if (result == 1)
        *value = answer;
    return result;
}

unsigned char ZeroedQuery(const char* function, uint64_t code, int device, unsigned long* value)
{
    ApiLock lock;
    TraceCalled(function);
    // The value is zeroed only here; a failure inside AnsweredQuery leaves it untouched.
    if (!CIOCtl::IsDriverOpen()) {
        *value = 0;
        return 0;
    }
    return AnsweredQuery(code, device, value);
}

unsigned char SendWideText(const char* function, uint64_t code, int device, const char* text, Output out)
{
    ApiLock lock;
    TraceCalled(function);
    // The size is the length plus one, so the widened text keeps its terminating zero.
    std::vector<wchar_t> wide(std::strlen(text) + 1);
    _T2W(wide.data(), text);
    return SendRequest(code, device, {wide.data(), sizeof(wchar_t) * wide.size()}, out);
}

unsigned char ErrorCount(const char* function, uint64_t code, unsigned char device, unsigned long* count)
{
    ApiLock lock;
    TraceCalled(function);
    if (!CIOCtl::IsDriverOpen()) {
        *count = 0;
        return 0;
    }
    // A device with no "Enabled" value reads as 0, so it counts as disabled and gets a count of 0
    // with success.
    if (ReadDWORD(DevicePath(device), "Enabled", 0) == 0) {
        *count = 0;
        return 1;
    }
    return AnsweredQuery(code, device, count);
}
