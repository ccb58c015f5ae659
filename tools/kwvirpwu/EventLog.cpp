/*
 * Records what the daemon saw under one mutex. Each add stores its item only while keeping is on
 * and then calls note, which raises a change counter and wakes waitUntil. The connection count and
 * the change counter keep counting when keeping is off and after clear.
 */
#include "EventLog.h"

namespace kwvirpwu {

void EventLog::addFrame(Frame frame)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_keep)
            m_frames.push_back(std::move(frame));
    }
    // Called after the lock is released, because note takes the same non-recursive mutex.
    note();
}

void EventLog::addRequest(Request request)
{
    request.received = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_keep)
            m_requests.push_back(std::move(request));
    }
    note();
}

void EventLog::add(const std::string& line)
{
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_keep)
            m_events.push_back(line);
        // Copied under the lock and called after it, so a sink may call back into the log without
        // deadlocking.
        sink = m_sink;
    }
    note();
    if (sink)
        sink(line);
}

int EventLog::addConnection()
{
    int number;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Pre-increment from 0, so the first connection gets 1.
        number = ++m_connections;
    }
    note();
    return number;
}

void EventLog::note()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Raised under the lock before notifying, so a waiter holding the old count sees the
        // change.
        ++m_changes;
    }
    m_changed.notify_all();
}

std::vector<Frame> EventLog::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

std::size_t EventLog::frameCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.size();
}

std::vector<Request> EventLog::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<std::string> EventLog::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

int EventLog::connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool EventLog::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // seen is taken before the condition runs unlocked, so a note during that run changes
        // m_changes, the wait returns at once and the condition is checked again. False only when
        // the deadline passes with no further change.
        const std::uint64_t seen = m_changes;
        lock.unlock();
        const bool holds = condition();
        lock.lock();
        if (holds)
            return true;
        if (!m_changed.wait_until(lock, deadline, [&] { return m_changes != seen; }))
            return false;
    }
}

void EventLog::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The connection count and the change counter stay, and no note is sent.
    m_frames.clear();
    m_requests.clear();
    m_events.clear();
}

void EventLog::setKeep(bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keep = keep;
}

void EventLog::setSink(Sink sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

}  // namespace kwvirpwu
