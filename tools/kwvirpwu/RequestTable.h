// Request handling of the stand-in daemon: one handler per request code. The driver model and
// the controller simulators each install the handlers of their codes; a test may put its own in
// place of any. Thread-safe; the daemon calls a handler on its poll thread without the table's
// lock held, so a handler may change the table.
#pragma once

#include "FrameCodec.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace kwvirpwu {

// One request: a data frame holding {code, device, inLength, outLength} and the input bytes.
struct Request {
    std::uint64_t code = 0;
    std::uint64_t device = 0;
    std::uint64_t inLength = 0;
    std::uint64_t outLength = 0;
    Bytes input;
    std::uint16_t frameId = 0;
    int connection = 0;  // the connection it came on (1 for the first accepted, then counting)
    std::chrono::steady_clock::time_point received{};  // when the daemon logged it
};

// The reply bytes (without the kind byte) for a request; nullopt leaves the reply to the
// daemon's default (outLength zero bytes).
using RequestHandler = std::function<std::optional<Bytes>(const Request&)>;

class RequestTable {
public:
    // Replaces the code's handler; an empty handler removes it.
    void set(std::uint64_t code, RequestHandler handler);
    // The code's handler, empty when it has none.
    RequestHandler find(std::uint64_t code) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, RequestHandler> m_handlers;
};

}  // namespace kwvirpwu
