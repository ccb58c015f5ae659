#pragma once

#include <chrono>

// Waits by reading the clock, which makes no system call: for a thread whose
// system calls are counted between the steps it spaces.
inline void SpinUntil(std::chrono::steady_clock::time_point until)
{
    while (std::chrono::steady_clock::now() < until) {
    }
}
