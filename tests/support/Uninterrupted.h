#pragma once

// Waiting system calls that a signal (a fuzzer's SIGALRM, a child's SIGCHLD)
// must not cut short: each is retried on EINTR.

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

// Calls `call` again for as long as it fails with EINTR.
template <typename Call>
auto Uninterrupted(Call call) -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// poll() that keeps waiting through signals, for the time that is left.
inline int PollUninterrupted(pollfd* fds, nfds_t count, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const int ready = ::poll(fds, count, timeoutMs);
        if (ready >= 0 || errno != EINTR)
            return ready;
        if (timeoutMs > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<long long>(left.count(), 0));
        }
    }
}

inline pid_t WaitpidUninterrupted(pid_t pid, int* status, int options = 0)
{
    return Uninterrupted([&] { return ::waitpid(pid, status, options); });
}
