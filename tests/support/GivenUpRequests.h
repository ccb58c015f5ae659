#pragma once

// The ways the library gives up a request, each wrapped around a call made
// while it holds: a reply later than the waiting limit, a connection being
// re-established, a daemon that counts as silent; and the ordinary prompt
// reply, for the tables that hold the faults against it. After each way the
// link answers again.

#include <functional>
#include <vector>

#include "Daemon.h"
#include "DaemonRequests.h"
#include "HeldReply.h"
#include "IOCtl.h"
#include "Kwapi.h"
#include "PollUntil.h"
#include "TestSeams.h"

namespace givenup {

struct Way {
    const char* name;
    bool givesUp;
    // Makes the way hold, runs the call, and returns once the link answers
    // again; false when the way could not be set up or undone.
    std::function<bool(kwvirpwu::Daemon&, const std::function<void()>& call)> around;
};

// A request whose answer does not matter, to tell when the link answers.
inline bool Harmless()
{
    return KWApiMousePortInterfaceEnable(1) == 1;
}

inline bool AnswersAgain(kwvirpwu::Daemon& daemon)
{
    return RepeatUntilAnswered(daemon, Harmless);
}

inline HeldReply::Match AnyRequest()
{
    return [](const kwvirpwu::Request&) { return true; };
}

inline bool Prompt(kwvirpwu::Daemon&, const std::function<void()>& call)
{
    call();
    return true;
}

// Held on the daemon until the caller has given up; the reply then comes late.
inline bool LateReply(kwvirpwu::Daemon& daemon, const std::function<void()>& call)
{
    {
        TestSeams shortAnswers;
        shortAnswers.answersInLinkSeconds();
        HeldReply held(daemon, AnyRequest());
        call();
    }
    return AnswersAgain(daemon);
}

// The connection cut and refused meanwhile, so the call is made while the
// library tries to connect again.
inline bool LinkDown(kwvirpwu::Daemon& daemon, const std::function<void()>& call)
{
    daemon.closeListener();
    daemon.dropConnection();
    if (!PollUntil([] { return !theLinkUp; }, std::chrono::seconds(10)))
        return false;
    call();
    return daemon.openListener() && AnswersAgain(daemon);
}

// A request left unanswered makes the daemon silent; the call is refused at
// once. Its own reply cannot come meanwhile: the daemon is held.
inline bool Silent(kwvirpwu::Daemon& daemon, const std::function<void()>& call)
{
    {
        TestSeams shortAnswers;
        shortAnswers.answersInLinkSeconds();
        HeldReply held(daemon, AnyRequest());
        if (Harmless() || !theDaemonSilent)
            return false;
        call();
    }
    return AnswersAgain(daemon);
}

inline const std::vector<Way>& all()
{
    static const std::vector<Way> ways = {
        {"prompt reply", false, Prompt},
        {"reply later than the limit", true, LateReply},
        {"connection being re-established", true, LinkDown},
        {"silent daemon", true, Silent},
    };
    return ways;
}

}  // namespace givenup
