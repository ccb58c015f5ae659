// Start-up and shut-down of the real program.
#include "HeldReply.h"
#include "ProgramFixture.h"

#include <csignal>

namespace {


// One way of ending the program and what is expected of it: `status` is compared with waitForExit,
// so for the signals it is the signal number itself, and an empty `line` means no line is waited
// for.
struct Ending {
    const char* name;
    int signal;          // 0: a pointer-data record of type 0x200
    int status;
    const char* line;    // the program's line on receiving it, if any
};

class LifecycleTest : public ProgramFixture {};

class EndingTest : public ProgramFixture, public ::testing::WithParamInterface<Ending> {
protected:
    // A zero signal is never sent as a signal; the program is ended through the daemon with a quit
    // pointer record instead.
    void end(const Ending& ending, ChildProcess& program)
    {
        if (ending.signal != 0)
            program.signal(ending.signal);
        else
            daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, kQuitType)});
    }
};

TEST_F(LifecycleTest, StartsWithTheEmptyBundlesThenSendsFrames)
{
    auto program = startRunning({"-i"});
    // The two empty bundles come at start, before any touch; the checks below find one per
    // profile, cursors first.
    ASSERT_TRUE(listener.waitFor([](const auto& b) { return emptyBundleCount(b) == 2; }));
    touch(1, 0, 0.25, 0.5);
    ASSERT_TRUE(listener.waitFor(frameWithAlive(1)));
    const std::vector<TuioBundle>& bundles = listener.bundles();
    EXPECT_TRUE(bundles[0].isEmptyBundle());
    EXPECT_TRUE(bundles[1].isEmptyBundle());
    EXPECT_EQ(bundles[0].profile, "/tuio/2Dcur");
    EXPECT_EQ(bundles[1].profile, "/tuio/2Dobj");
    // The last cursor frame is the one holding the touch at 0.25, 0.5.
    const TuioBundle frame = cursorFrames(bundles).back();
    ASSERT_EQ(frame.sets.size(), 1u);
    EXPECT_NEAR(frame.sets[0].x, 0.25, 0.001);
    EXPECT_NEAR(frame.sets[0].y, 0.5, 0.001);
    EXPECT_EQ(program->count("Running..."), 1u);
}

TEST_P(EndingTest, EndsAfterTheSendThreadWithTheMousePortOnTheLinkClosedAndTheEmptyBundlesLast)
{
    const Ending& ending = GetParam();
    // Mouse emulation off, so the only request to enable it is the shut-down's.
    auto program = startRunning({"-i", "-m", "0"});
    touch(1, 0, 0.5, 0.5);
    ASSERT_TRUE(listener.waitFor(frameWithAlive(1)));
    // The daemon holds its reply to the request that turns the mouse port on, which here only
    // shut-down sends, so the program is stopped partway through ending.
    HeldReply mousePortOn(daemon, mousePortEnable(1));
    end(ending, *program);

    ASSERT_TRUE(mousePortOn.waitUntilHeld());
    listener.receivePending();
    // Taken while the reply is held: after the exit exactly two more bundles must have come than
    // this.
    const std::size_t beforeClosing = listener.bundles().size();
    EXPECT_EQ(emptyBundleCount(listener.bundles()), 2) << "servers deleted before the link was closed";
    // The contact is still alive in the last frame: the touch was never lifted before the ending.
    EXPECT_EQ(cursorFrames(listener.bundles()).back().alive.size(), 1u);
    mousePortOn.release();

    EXPECT_EQ(program->waitForExit(), ending.status);
    listener.receivePending();
    const std::vector<TuioBundle>& bundles = listener.bundles();
    // The send thread had stopped: the touch released at the close never became a frame.
    ASSERT_EQ(bundles.size(), beforeClosing + 2);
    EXPECT_TRUE(endsWithEmptyBundles(bundles));
    // An empty `line` has '\0' as its first character, so the QuitRecord case waits for no line.
    if (*ending.line) {
        EXPECT_TRUE(program->waitForLine(ending.line));
    }
    EXPECT_TRUE(program->waitForLine("Exiting..."));
    EXPECT_TRUE(daemon.waitUntil([&] {
        const auto events = daemon.events();
        return std::find(events.begin(), events.end(), "connection 1 closed by the client") != events.end();
    }));
    // With -m 0 the first request sent 0, so a final 1 is the enable sent at shut-down.
    EXPECT_EQ(mousePortRequests().back(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingTest,
    ::testing::Values(Ending{"QuitRecord", 0, 0, ""},
                      Ending{"Sighup", SIGHUP, SIGHUP, "Received Hangup... exiting..."},
                      Ending{"Sigint", SIGINT, SIGINT, "Received Interrupt... exiting..."},
                      Ending{"Sigquit", SIGQUIT, SIGQUIT, "Received Quit... exiting..."},
                      Ending{"Sigterm", SIGTERM, SIGTERM, "Received Terminated... exiting..."}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, ASignalDuringTheOpeningEndsTheProgramOnceTheEventLoopRuns)
{
    // The reply to the open request is held so the signal arrives while the program is still
    // opening.
    HeldReply opening(daemon, requestWithCode(kOpenRequestCode));
    auto program = startProgram({"-i"});
    ASSERT_TRUE(opening.waitUntilHeld());
    program->signal(SIGTERM);
    opening.release();
    EXPECT_EQ(program->waitForExit(), SIGTERM);
    // "Running..." still appears: the signal takes effect only once the event loop runs.
    EXPECT_TRUE(program->waitForLine("Running..."));
    EXPECT_TRUE(program->waitForLine("Received Terminated... exiting..."));
    EXPECT_TRUE(program->waitForLine("Exiting..."));
}

TEST_F(LifecycleTest, ASignalEndsTheProgramWhileTheDaemonIsAway)
{
    auto program = startRunning();
    daemon.stop();
    program->signal(SIGTERM);
    // With the daemon stopped the signal must still end the program; the wait is 100 seconds
    // rather than the default.
    EXPECT_EQ(program->waitForExit(std::chrono::seconds(100)), SIGTERM);
    EXPECT_TRUE(program->waitForLine("Received Terminated... exiting..."));
}

} // namespace
