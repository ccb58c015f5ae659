#pragma once

// What the stand-in daemon has received, by request code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Daemon.h"
#include "PollUntil.h"

inline std::vector<kwvirpwu::Request> RequestsOf(const kwvirpwu::Daemon& daemon, std::uint64_t code)
{
    std::vector<kwvirpwu::Request> found;
    for (const kwvirpwu::Request& request : daemon.requests())
        if (request.code == code)
            found.push_back(request);
    return found;
}

inline std::size_t CountOf(const kwvirpwu::Daemon& daemon, std::uint64_t code)
{
    return RequestsOf(daemon, code).size();
}

// The codes of every request received, in order.
inline std::vector<std::uint64_t> CodesOf(const kwvirpwu::Daemon& daemon)
{
    std::vector<std::uint64_t> codes;
    for (const kwvirpwu::Request& request : daemon.requests())
        codes.push_back(request.code);
    return codes;
}

// Repeats a request until it is answered (answered() true). A request made
// while the link is down, or while the daemon counts as silent, fails at
// once, but its frame still goes out: each next try waits until the daemon
// has the last one, so the link's queue stays short.
inline bool RepeatUntilAnswered(const kwvirpwu::Daemon& daemon, const std::function<bool()>& answered,
                                std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return PollUntil(
        [&] {
            const std::size_t before = daemon.requests().size();
            if (answered())
                return true;
            daemon.waitUntil([&] { return daemon.requests().size() > before; });
            return false;
        },
        limit);
}
