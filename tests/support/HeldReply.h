#pragma once

// Holds the daemon's answer to one kind of request until the test lets it go,
// so the test can look at the wire while the program waits for that answer.

#include "Daemon.h"
#include "Request.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class HeldReply {
public:
    using Match = std::function<bool(const kwvirpwu::Request&)>;

    // The handler keeps the state alive: the daemon may still be in it, or
    // about to call it, when this object goes.
    HeldReply(kwvirpwu::Daemon& daemon, Match match)
        : daemon(daemon), state(std::make_shared<State>(std::move(match)))
    {
        daemon.setReplyHandler([state = state](const kwvirpwu::Request& request) {
            if (state->match(request))
                state->hold();
            return std::optional<kwvirpwu::Bytes>();
        });
    }
    ~HeldReply()
    {
        release();
        daemon.setReplyHandler(nullptr);
    }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;

    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, std::chrono::seconds(20), [this] { return state->holding; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->released = true;
        state->changed.notify_all();
    }

private:
    struct State {
        explicit State(Match match) : match(std::move(match)) {}

        // On the daemon's poll thread: the daemon answers nothing meanwhile.
        void hold()
        {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }

        const Match match;
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };

    kwvirpwu::Daemon& daemon;
    const std::shared_ptr<State> state;
};

inline HeldReply::Match mousePortEnable(std::int32_t value)
{
    return [value](const kwvirpwu::Request& request) {
        return request.code == kMousePortInterfaceCode && request.input.size() >= 4 && request.input[0] == value;
    };
}

inline HeldReply::Match requestWithCode(std::uint64_t code)
{
    return [code](const kwvirpwu::Request& request) { return request.code == code; };
}
