// The program when its daemon dies, never answers, or answers nothing from
// the start: it keeps sending, removes what the loss took, and a signal ends
// it within a few seconds with every cursor removed on the wire.
#include "ProgramFixture.h"

#include <csignal>

#include "ReadDataTypes.h"
#include "Request.h"

namespace {

// Far below the minutes a wait behind unanswered requests used to take.
constexpr std::chrono::seconds kEndPatience{8};

// Object keep-alives after `from`: the send thread's one-second cadence.
TuioListener::Condition keepAlives(std::size_t count, std::size_t from)
{
    return [=](const std::vector<TuioBundle>& bundles) {
        std::size_t seen = 0;
        for (std::size_t i = from; i < bundles.size(); ++i)
            seen += bundles[i].profile == "/tuio/2Dobj" && !bundles[i].isEmptyBundle();
        return seen >= count;
    };
}

class DaemonFaultTest : public ProgramFixture {
protected:
    // Every request the program makes is acknowledged and never answered.
    void silenceDaemon()
    {
        namespace code = kwvirpwu::code;
        for (std::uint64_t silent : {kOpenRequestCode, kGetReadDataTypeCode, kSetReadDataTypeCode, kMousePortInterfaceCode,
                                     kGetRotateCode, kGetProductCode, kProgramConcurrencyCode, kReloadingCode})
            daemon.setNoReply(silent, true);
    }

    bool asksForTouches(int connection) const
    {
        const std::uint64_t touches = kPositionType | kTouchStateType;
        return (ReadDataTypeOf(model, connection) & touches) == touches;
    }

    // A finger down on device 1, sent as the daemon sends.
    bool touchAsAsked(int connection, double x, double y)
    {
        return SendAsAsked(daemon, model, connection,
                           {position(1, 0, x, y), kwvirpwu::makePointerRecord(1, 0, kTouchStateType, 0, 0, 1)});
    }

    void expectQuickEndOnSigterm(ChildProcess& program)
    {
        program.signal(SIGTERM);
        EXPECT_EQ(program.waitForExit(kEndPatience), SIGTERM);
        listener.receivePending();
        EXPECT_TRUE(endsWithEmptyBundles(listener.bundles()));
    }
};

TEST_F(DaemonFaultTest, ADaemonKilledWithFingersDownLosesTheirCursorsAndTheStreamGoesOn)
{
    auto program = startRunning();
    touch(1, 0, 0.25, 0.5);
    touch(1, 1, 0.75, 0.5);
    ASSERT_TRUE(listener.waitFor(frameWithAlive(2)));
    const std::size_t lostAt = listener.bundles().size();
    daemon.stop();
    EXPECT_TRUE(listener.waitFor(frameWithAlive(0, lostAt))) << "cursors held after the loss";
    EXPECT_TRUE(listener.waitFor(keepAlives(3, lostAt)));
    expectQuickEndOnSigterm(*program);
}

// Only the connection ends, the daemon stays up (a proxy between them closing
// it; the library does the same when an acknowledgement is long overdue):
// the new connection is told again which records the program wants. While
// the connection is re-established the program's requests are given up,
// its calibration queries too, which say nothing about calibration: a finger
// put down right after the renewal is on the wire.
TEST_F(DaemonFaultTest, TouchesComeBackWhenTheConnectionIsRenewedWithTheDaemonUp)
{
    struct Cut {
        const char* what;
        std::size_t refusedFor;  // keep-alives before the daemon listens again
    };
    const Cut cuts[] = {
        {"the connection ends", 0},
        {"and new ones are refused for a while", 3},
    };
    auto program = startRunning();
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        const int before = daemon.connections();
        ASSERT_TRUE(daemon.waitUntil([&] { return asksForTouches(before); }, kPatience));
        ASSERT_TRUE(touchAsAsked(before, 0.25, 0.5));
        const std::size_t downAt = listener.bundles().size();
        ASSERT_TRUE(listener.waitFor(frameWithAlive(1, downAt)));
        const std::size_t cutAt = listener.bundles().size();
        if (cut.refusedFor > 0)
            daemon.closeListener();
        daemon.dropConnection();
        EXPECT_TRUE(listener.waitFor(frameWithAlive(0, cutAt))) << "cursor held after the cut";
        if (cut.refusedFor > 0) {
            ASSERT_TRUE(listener.waitFor(keepAlives(cut.refusedFor, cutAt)));
            ASSERT_TRUE(daemon.openListener());
        }

        int renewed = before;
        ASSERT_TRUE(daemon.waitUntil([&] {
            renewed = daemon.connections();
            return renewed > before && asksForTouches(renewed);
        }, kPatience)) << "the new connection was not told the read-data type";
        const std::size_t backAt = listener.bundles().size();
        ASSERT_TRUE(touchAsAsked(renewed, 0.75, 0.5));
        ASSERT_TRUE(listener.waitFor(frameWithAlive(1, backAt))) << "no touch on the wire after the renewal";
        const std::size_t liftAt = listener.bundles().size();
        ASSERT_TRUE(SendAsAsked(daemon, model, renewed, {kwvirpwu::makePointerRecord(1, 0, kTouchStateType, 0, 0, 0)}));
        ASSERT_TRUE(listener.waitFor(frameWithAlive(0, liftAt)));
    }
    expectQuickEndOnSigterm(*program);
}

// Its unanswered calibration query says nothing about calibration: the finger
// stays down until the end.
TEST_F(DaemonFaultTest, ADaemonThatAnswersNoRequestLetsTheStreamGoOnAndTheProgramEnd)
{
    auto program = startRunning();
    touch(1, 0, 0.25, 0.5);
    ASSERT_TRUE(listener.waitFor(frameWithAlive(1)));
    silenceDaemon();
    const std::size_t silencedAt = listener.bundles().size();
    const std::size_t requests = daemon.requests().size();
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.requests().size() >= requests + 3; }, kPatience));
    EXPECT_TRUE(listener.waitFor(keepAlives(3, listener.bundles().size())));
    EXPECT_FALSE(frameWithAlive(0, silencedAt)(listener.bundles())) << "the finger was lifted by the silence";
    EXPECT_TRUE(listener.waitFor(frameWithAlive(1, listener.bundles().size()))) << "its cursor is no longer refreshed";
    expectQuickEndOnSigterm(*program);
}

TEST_F(DaemonFaultTest, ASignalDuringAStartUpThatNothingAnswersEndsTheProgram)
{
    silenceDaemon();
    auto program = startProgram({"-i"});
    ASSERT_TRUE(waitForRequest(kOpenRequestCode));
    expectQuickEndOnSigterm(*program);
    EXPECT_TRUE(program->waitForLine("Received Terminated... exiting..."));
}

}  // namespace
