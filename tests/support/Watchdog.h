#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Runs a call on a thread of its own and lets the test wait for it to
// return, each wait bounded. A call that never returns is left running, so it
// fails its test instead of hanging the suite. Whatever the call writes must
// stay alive after a time-out: hand it a shared_ptr, not a reference to the
// test's locals.
class Watchdog {
public:
    template <typename Call>
    explicit Watchdog(Call call) : done_(std::make_shared<Done>())
    {
        std::thread([done = done_, call]() mutable {
            call();
            std::lock_guard<std::mutex> lock(done->mutex);
            done->returned = true;
            done->changed.notify_all();
        }).detach();
    }

    // True once the call has returned; false when the limit passes first.
    bool ReturnedWithin(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(done_->mutex);
        return done_->changed.wait_for(lock, limit, [this] { return done_->returned; });
    }

private:
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool returned = false;
    };
    std::shared_ptr<Done> done_;
};

template <typename Call>
bool ReturnsWithin(std::chrono::milliseconds limit, Call call)
{
    return Watchdog(call).ReturnedWithin(limit);
}

// For a call that must return at once (a FIFO or a device it must not wait
// on): its result, or, when it is still running after a generous limit, the
// test process ends with a line on standard error. The call may use the
// test's locals: it has returned, or the process ends, before they go.
template <typename Call>
auto ReturnsInTime(const std::string& what, Call call, std::chrono::seconds limit = std::chrono::seconds(20))
    -> decltype(call())
{
    auto result = std::make_shared<decltype(call())>();
    if (!ReturnsWithin(limit, [result, call]() mutable { *result = call(); })) {
        std::fprintf(stderr, "%s: still running after %lld s\n", what.c_str(), static_cast<long long>(limit.count()));
        std::abort();
    }
    return *result;
}
