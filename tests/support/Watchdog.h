#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// Runs call on a thread of its own and waits for it to return, at most limit:
// true once it has returned. When the limit passes first the thread is left
// running, so a call that never returns fails its test instead of hanging the
// suite. Whatever the call writes must stay alive after a time-out: hand it a
// shared_ptr, not a reference to the test's locals.
template <typename Call>
bool ReturnsWithin(std::chrono::milliseconds limit, Call call)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool returned = false;
    };
    const auto done = std::make_shared<Done>();
    std::thread([done, call]() mutable {
        call();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->returned = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->changed.wait_for(lock, limit, [&] { return done->returned; });
}
