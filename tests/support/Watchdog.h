#pragma once

// For a call that must return at once (a FIFO or a device it must not wait
// on): when it is still running after a generous limit, the test process
// ends with a line on standard error, so a regression fails instead of
// hanging the suite.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

template <typename Call>
auto ReturnsInTime(const std::string& what, Call call, std::chrono::seconds limit = std::chrono::seconds(20))
    -> decltype(call())
{
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, limit, [&] { return returned; })) {
            std::fprintf(stderr, "%s: still running after %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
        }
    });
    const auto result = call();
    {
        std::lock_guard<std::mutex> lock(mutex);
        returned = true;
    }
    changed.notify_one();
    watchdog.join();
    return result;
}
