// The real program on a kiosk whose network comes up after the program:
// its TUIO target's address is added once the program runs.
#include "Namespace.h"
#include "PollUntil.h"
#include "ProgramFixture.h"

#include <algorithm>
#include <csignal>

namespace {

class LateTargetTest : public ProgramFixture {};

std::size_t linesBeginning(const std::vector<std::string>& lines, const std::string& begin)
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(begin, 0) == 0; }));
}

TEST_F(LateTargetTest, AStrokeBegunBeforeTheTargetsAddressExistsReachesItOnceItDoes)
{
    const char* const address = "192.168.1.20";
    auto program = startRunning({"-i", "-b", address, "-p", "3333"});
    // The touch goes in before the target's address exists, so the stroke is already alive when
    // the target appears.
    touch(1, 0, 0.25, 0.5);
    ASSERT_TRUE(PollUntil([&] { return linesBeginning(program->lines(), "TUIOServer: cannot start on ") > 0; },
                          kPatience))
        << "the first start fails";

    // The address is added only after the failed start has been logged, so the frames that follow
    // show the program reaching a target that was missing when it started.
    LoopbackAddress late(address);
    TuioListener target(address, 3333);
    EXPECT_TRUE(target.waitFor(frameWithAlive(1))) << "the stroke reaches the target";
    move(1, 0, 0.75, 0.5);
    EXPECT_TRUE(target.waitFor([](const std::vector<TuioBundle>& bundles) {
        const TuioBundle& last = bundles.back();
        // The threshold sits just under the 0.75 sent, so a reported x that is not exactly 0.75
        // still counts as the move having arrived.
        return last.isCursorFrame() && !last.sets.empty() && last.sets.back().x > 0.74f;
    }));
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(), SIGTERM);

    const std::vector<std::string> lines = program->lines();
    // Exactly one failed start and one "no route" line, and no "TUIOServer error:" line at all,
    // over the whole run, not just up to the retry.
    EXPECT_EQ(linesBeginning(lines, "Failed to initialize TUIO server!"), 1u);
    EXPECT_EQ(linesBeginning(lines, "TUIOServer: cannot start on 192.168.1.20:3333: no route to the host"), 1u);
    EXPECT_EQ(linesBeginning(lines, "TUIOServer error:"), 0u);
    // Bundles that came after the last wait are collected before checking that the empty bundles
    // close the stream.
    target.receivePending();
    EXPECT_TRUE(endsWithEmptyBundles(target.bundles()));
}

}  // namespace
