#pragma once

// What the stand-in daemon has received, by request code.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Daemon.h"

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
