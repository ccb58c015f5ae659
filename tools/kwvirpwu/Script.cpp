/*
 * Holds a test's scripted reply behaviour under one mutex. Each setter replaces one setting, and
 * the daemon reads the settings through the getters, planFor and takeDrop. planFor and takeDrop
 * also use up one-shot state, so each must be called once per request or data frame.
 */
#include "Script.h"

namespace kwvirpwu {

void Script::setReplyHandler(RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyHandler = std::move(handler);
}

RequestHandler Script::replyHandler() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the handler can run without the lock held.
    return m_replyHandler;
}

void Script::setReplyDelay(std::uint64_t code, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A zero or negative delay removes the entry, and planFor then gives the default delay of
    // zero.
    if (delay.count() > 0)
        m_replyDelays[code] = delay;
    else
        m_replyDelays.erase(code);
}

void Script::setNoReply(std::uint64_t code, bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (silent)
        m_silentCodes.insert(code);
    else
        m_silentCodes.erase(code);
}

void Script::setNoReplyTo(std::uint64_t code, int nth)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nth > 0)
        m_silentIn[code] = nth;
    else
        m_silentIn.erase(code);
}

ReplyPlan Script::planFor(std::uint64_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ReplyPlan plan;
    plan.silent = m_silentCodes.count(code) != 0;
    const auto countdown = m_silentIn.find(code);
    // The countdown drops by one for each request of the code; e.g. setNoReplyTo(c, 2) leaves the
    // next request answered and silences the one after it, and then the entry is removed.
    if (countdown != m_silentIn.end() && --countdown->second == 0) {
        plan.silent = true;
        m_silentIn.erase(countdown);
    }
    const auto found = m_replyDelays.find(code);
    if (found != m_replyDelays.end())
        plan.delay = found->second;
    return plan;
}

void Script::setAnswerAnnouncements(bool answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerAnnouncements = answer;
}

bool Script::answersAnnouncements() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answerAnnouncements;
}

void Script::setAckMode(AckMode mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ackMode = mode;
}

AckMode Script::ackMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ackMode;
}

void Script::dropOnNextRequest(bool reset, int frames)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropsLeft = frames;
    m_dropWithReset = reset;
}

std::optional<bool> Script::takeDrop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dropsLeft <= 0)
        return std::nullopt;
    --m_dropsLeft;
    // Every dropped frame uses the same reset choice, the one given to the last dropOnNextRequest.
    return m_dropWithReset;
}

}  // namespace kwvirpwu
