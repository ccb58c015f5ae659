#include "SystemCalls.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The most calls noted; reserved before the body runs.
constexpr size_t kMostCalls = 1 << 20;

// Every call of the thread goes to the listener; returns the listener or -1.
int ListenToThisThread()
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    sock_filter everything[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)};
    sock_fprog program = {1, everything};
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

}  // namespace

std::vector<int> SystemCallsOf(const std::function<void()>& body)
{
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        throw std::runtime_error(std::string("no seccomp notifications: ") + std::strerror(errno));

    // The measured thread may make no call the listener has not seen: it
    // hands over the listener and the marks around body through atomics.
    std::atomic<int> listener{-2};
    std::atomic<size_t> noted{0};
    size_t first = 0;
    size_t last = 0;
    std::thread measured([&] {
        const int fd = ListenToThisThread();
        listener = fd;
        if (fd < 0)
            return;
        // The thread's first allocation sets up its memory arena: not body's.
        void* volatile block = std::malloc(64);
        std::free(block);
        first = noted;
        body();
        last = noted;
    });
    while (listener == -2)
        std::this_thread::yield();
    const int fd = listener;
    if (fd < 0) {
        measured.join();
        throw std::runtime_error("no seccomp listener");
    }

    // The loop below allocates nothing: the measured thread may stop in a
    // call while it holds a lock of the allocator (the sanitizers' allocators
    // map memory under their locks), and an allocation here would wait for
    // that lock for ever.
    std::vector<int> calls;
    calls.reserve(kMostCalls);
    size_t dropped = 0;
    std::vector<char> request(sizes.seccomp_notif);
    std::vector<char> response(sizes.seccomp_notif_resp);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno == EINTR)
            continue;
        if ((ready.revents & POLLIN) == 0)
            break;  // the measured thread has ended
        std::memset(request.data(), 0, request.size());
        auto* call = reinterpret_cast<seccomp_notif*>(request.data());
        if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, call) != 0)
            continue;
        if (calls.size() < kMostCalls)
            calls.push_back(call->data.nr);
        else
            ++dropped;
        ++noted;
        std::memset(response.data(), 0, response.size());
        auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
        answer->id = call->id;
        answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, answer);
    }
    measured.join();
    close(fd);
    if (dropped != 0)
        throw std::runtime_error("more than " + std::to_string(kMostCalls) + " system calls");
    return std::vector<int>(calls.begin() + first, calls.begin() + last);
}
