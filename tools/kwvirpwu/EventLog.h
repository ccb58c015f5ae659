// What the stand-in daemon received and did: the frames and requests received, the number of
// connections accepted and a text log of events, with a wait for a condition on them.
// Thread-safe.
#pragma once

#include "RequestTable.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kwvirpwu {

// One frame received from a client, in arrival order (acks and keep-alives included).
struct Frame {
    std::uint8_t type = 0;
    std::uint16_t id = 0;
    std::uint64_t length = 0;  // the header's length field (an ack's payload is never read)
    Bytes payload;
    int connection = 0;  // 1 for the first connection accepted, then counting
};

class EventLog {
public:
    using Sink = std::function<void(const std::string&)>;

    void addFrame(Frame frame);
    void addRequest(Request request);
    // An event line, also handed to the sink (on the calling thread, without the lock).
    void add(const std::string& line);
    // Counts a connection accepted and returns its number.
    int addConnection();
    // Wakes the waits: something changed that a condition may look at.
    void note();

    std::vector<Frame> frames() const;
    std::size_t frameCount() const;
    std::vector<Request> requests() const;
    std::vector<std::string> events() const;
    int connections() const;

    // True once condition() holds; it is evaluated without the lock, again after every note.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

    void clear();  // empties frames, requests and events
    void setKeep(bool keep);  // false: frames, requests and events are no longer kept
    void setSink(Sink sink);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::uint64_t m_changes = 0;
    std::vector<Frame> m_frames;
    std::vector<Request> m_requests;
    std::vector<std::string> m_events;
    bool m_keep = true;
    int m_connections = 0;
    Sink m_sink;
};

}  // namespace kwvirpwu
