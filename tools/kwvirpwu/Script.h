// What a test scripts into the stand-in daemon: the generic reply rule, reply delays, silent
// codes, how data frames are acknowledged, whether announcements are answered and a one-shot
// drop. Everything under one lock; the poll thread reads it frame by frame.
#pragma once

#include "RequestTable.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace kwvirpwu {

enum class AckMode {
    Auto,      // ack every data frame with its id
    Withhold,  // never ack (Daemon::sendAck acks by hand)
    Wrong      // ack with the frame's id + 1
};

// How a request of one code is answered.
struct ReplyPlan {
    bool silent = false;  // acknowledged, never answered
    std::chrono::milliseconds delay{0};
};

class Script {
public:
    // Asked before the request table for every code; nullopt passes the request on.
    void setReplyHandler(RequestHandler handler);
    RequestHandler replyHandler() const;
    void setReplyDelay(std::uint64_t code, std::chrono::milliseconds delay);  // 0 removes it
    void setNoReply(std::uint64_t code, bool silent);
    // One shot: the nth request of the code from now on (1: the next) goes unanswered.
    void setNoReplyTo(std::uint64_t code, int nth);
    // The plan of a request of the code received now; counts it for setNoReplyTo.
    ReplyPlan planFor(std::uint64_t code);

    void setAnswerAnnouncements(bool answer);
    bool answersAnnouncements() const;
    void setAckMode(AckMode mode);
    AckMode ackMode() const;

    // The next `frames` data frames each end their connection (with an RST when `reset`).
    void dropOnNextRequest(bool reset, int frames);
    // Whether to drop on this frame, and with a reset; one shot is used up.
    std::optional<bool> takeDrop();

private:
    mutable std::mutex m_mutex;
    RequestHandler m_replyHandler;
    std::map<std::uint64_t, std::chrono::milliseconds> m_replyDelays;
    std::set<std::uint64_t> m_silentCodes;
    std::map<std::uint64_t, int> m_silentIn;  // requests of the code until the one left unanswered
    bool m_answerAnnouncements = true;
    AckMode m_ackMode = AckMode::Auto;
    int m_dropsLeft = 0;
    bool m_dropWithReset = false;
};

}  // namespace kwvirpwu
