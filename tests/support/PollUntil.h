#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Waits for a state that nothing announces: true once the condition holds,
// false when the limit passes first.
inline bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}
