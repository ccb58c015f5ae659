#pragma once

#include <functional>
#include <vector>

// The system calls that body makes, as the kernel sees them: body runs on a
// thread of its own under a seccomp filter that hands each of its calls to
// the calling thread, which notes the call's number and lets it go on. Calls
// of threads that body starts count too; the set-up of the thread's memory
// arena at its first allocation does not. Throws when the kernel offers no
// such filter.
std::vector<int> SystemCallsOf(const std::function<void()>& body);

// ThreadSanitizer's runtime makes system calls of its own while it holds
// locks of its own, which the counting thread's calls may need: a count can
// then wait for ever. Calls are counted in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSystemCallsCounted = false;
#else
constexpr bool kSystemCallsCounted = true;
#endif
