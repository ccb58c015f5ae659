// Supervision by the real program: daemon restarts, rotation, calibration and
// the frontmost application.
#include "Desktop.h"
#include "ProgramFixture.h"

#include "XvfbServer.h"

#include <cmath>
#include <csignal>
#include <unistd.h>

namespace {

const char kCalibrationProgram[] = "VIRP - KWCALIB";

// A cursor frame after `from` in which the finger at about (x, y) is down.
TuioListener::Condition frameWithCursorAt(float x, float y, std::size_t from = 0)
{
    return [=](const std::vector<TuioBundle>& bundles) {
        for (std::size_t i = from; i < bundles.size(); ++i)
            for (const TuioSet& set : bundles[i].sets)
                if (bundles[i].isCursorFrame() && std::fabs(set.x - x) < 0.01f && std::fabs(set.y - y) < 0.01f)
                    return true;
        return false;
    };
}

bool anyCursorAt(const std::vector<TuioBundle>& bundles, float x, float y)
{
    return frameWithCursorAt(x, y)(bundles);
}

std::unique_ptr<ChildProcess> startDaemonProgram(std::vector<std::string> arguments = {"--demo", "--verbose"})
{
    arguments.insert(arguments.begin(), KWVIRPWU_PROGRAM);
    return std::make_unique<ChildProcess>(arguments);
}

// The program's first daemon check has run, which remembers the daemon's id:
// it sends the mouse-emulation state a second time.
bool waitForFirstDaemonCheck(ChildProcess& daemon)
{
    return daemon.waitForLine("mouse-port interface on") && daemon.waitForLine("mouse-port interface on");
}

TEST(DaemonRestart, WhileAFingerIsDownTheProgramReconnectsReleasesItAndTouchesFlowAgain)
{
    TuioListener listener;
    auto daemon = startDaemonProgram();
    // The program starts once the daemon listens: its first opening gives
    // up after its 10 s wait, which a slow start under load could outlast.
    ASSERT_TRUE(daemon->waitForLineContaining("listening on 127.0.0.1:4141"));
    ChildProcess program({VIRP_TUIO_SERVER, "-i"}, programEnvironment());
    ASSERT_TRUE(waitForFirstDaemonCheck(*daemon));
    ASSERT_TRUE(listener.waitFor(frameWithAlive(1, listener.bundles().size())));
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->waitForExit());
    const std::size_t killedAt = listener.bundles().size();

    daemon = startDaemonProgram();
    EXPECT_TRUE(program.waitForLine("kwvirpwu pid changed, is now " + std::to_string(daemon->pid()) +
                                    ". Reinitializing connection to VIRP."))
        << joined(program.lines());
    ASSERT_TRUE(listener.waitFor(frameWithAlive(0, killedAt)));
    const std::size_t releasedAt = listener.bundles().size();
    EXPECT_TRUE(listener.waitFor(frameWithAlive(1, releasedAt)));
    EXPECT_EQ(program.count("Failed to reinitialize the VIRP after kwvirpwu restarted."), 0u);
}

class DaemonProcessTest : public ProgramFixture {};

// A kwvirpwu process that serves another port stands for the daemon's process.
TEST_F(DaemonProcessTest, AFailedReopeningAfterANewDaemonIdIsLoggedAndTheProgramGoesOn)
{
    auto first = startDaemonProgram({"--port", "4142"});
    auto program = startRunning();
    // The first daemon check remembers the first id.
    ASSERT_TRUE(waitForMousePortRequests(2));
    first->signal(SIGKILL);
    ASSERT_TRUE(first->waitForExit());
    daemon.setAnswerAnnouncements(false);
    auto second = startDaemonProgram({"--port", "4143"});

    EXPECT_TRUE(program->waitForLine("kwvirpwu pid changed, is now " + std::to_string(second->pid()) +
                                     ". Reinitializing connection to VIRP."));
    EXPECT_TRUE(program->waitForLine("Failed to reinitialize the VIRP after kwvirpwu restarted."));
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(), SIGTERM);
}

class SupervisionTest : public ProgramFixture {};

TEST_F(SupervisionTest, ARotationChangeIsActedOnOnce)
{
    auto program = startRunning();
    touch(1, 0, 0.25, 0.5);
    ASSERT_TRUE(listener.waitFor(frameWithCursorAt(0.25f, 0.5f)));

    model.setAnswer(kGetRotateCode, 1, 90);
    ASSERT_TRUE(program->waitForLine("VIRP device rotation has changed, updating..."));
    // Two more rotation checks of both devices find nothing new.
    const std::size_t checked = requestCount(kGetRotateCode);
    ASSERT_TRUE(waitForRequest(kGetRotateCode, checked + 4));
    EXPECT_EQ(program->count("VIRP device rotation has changed, updating..."), 1u);

    const std::size_t from = listener.bundles().size();
    move(1, 0, 0.25, 0.5);
    EXPECT_TRUE(listener.waitFor(frameWithCursorAt(0.5f, 0.25f, from)));
}

TEST_F(SupervisionTest, CalibrationPausesForwardingAndItsEndResumesIt)
{
    auto program = startRunning({"-i"});
    touch(1, 0, 0.1, 0.1);
    ASSERT_TRUE(listener.waitFor(frameWithAlive(1)));
    ASSERT_TRUE(waitForMousePortRequests(1));

    model.setProgramRunning(kCalibrationProgram, true);
    const std::size_t calibrationStart = listener.bundles().size();
    ASSERT_TRUE(listener.waitFor(frameWithAlive(0, calibrationStart)));
    ASSERT_TRUE(daemon.waitUntil([&] { return mousePortRequests().back() == 0; }));
    touch(1, 1, 0.7, 0.7);   // not forwarded
    // One more calibration check has seen the record arrive first.
    ASSERT_TRUE(waitForRequest(kProgramConcurrencyCode, requestCount(kProgramConcurrencyCode) + 1));

    model.setProgramRunning(kCalibrationProgram, false);
    ASSERT_TRUE(daemon.waitUntil([&] { return mousePortRequests().back() == 1; }));
    touch(1, 2, 0.3, 0.3);
    ASSERT_TRUE(listener.waitFor(frameWithCursorAt(0.3f, 0.3f)));
    EXPECT_FALSE(anyCursorAt(listener.bundles(), 0.7f, 0.7f));
    EXPECT_EQ(cursorFrames(listener.bundles()).back().alive.size(), 1u);
}

TEST_F(SupervisionTest, AnExcludedFrontmostApplicationTurnsMouseEmulationOff)
{
    XvfbServer xvfb;
    Desktop desktop(xvfb.display());
    ChildProcess excluded({"/bin/sleep", "60"});
    const Desktop::Window excludedWindow = desktop.windowOf(excluded.pid());
    const Desktop::Window ownWindow = desktop.windowOf(getpid());
    desktop.activate(ownWindow);

    auto program = startRunning({"-i", "-n", "tool", "sleep", "-m", "1"}, {"DISPLAY=" + xvfb.display()});
    ASSERT_TRUE(waitForMousePortRequests(1));
    EXPECT_EQ(mousePortRequests().back(), 1);

    desktop.activate(excludedWindow);
    EXPECT_TRUE(daemon.waitUntil([&] { return mousePortRequests().back() == 0; }));
    desktop.activate(ownWindow);
    EXPECT_TRUE(daemon.waitUntil([&] { return mousePortRequests().back() == 1; }));
}

} // namespace
