// The program on the complete settings file that README.md shows.
#include "ProgramFixture.h"
#include "ReadmeExample.h"
#include "TempFolder.h"

#include <cmath>
#include <csignal>

namespace {

// True when any set in any cursor frame lies within 0.001 of x; other bundles are not looked at.
bool anySetAt(const std::vector<TuioBundle>& bundles, float x)
{
    for (const TuioBundle& frame : cursorFrames(bundles))
        for (const TuioSet& set : frame.sets)
            if (std::abs(set.x - x) < 0.001f)
                return true;
    return false;
}

class ReadmeExampleTest : public ProgramFixture {
protected:
    // The daemon keeps a settings file that is there when it starts.
    void SetUp() override
    {
        // The file is written before the fixture's SetUp starts the daemon, as the comment above
        // requires.
        example = readmeExampleFile();
        ASSERT_FALSE(example.empty()) << "README.md shows no complete file";
        WriteFile("/opt/kwvirplx/kwvirp.ini", example);
        ProgramFixture::SetUp();
    }

    std::string example;
    // A second listener on port 3334 for the second display.
    TuioListener secondDisplay{"127.0.0.1", 3334};
};

TEST_F(ReadmeExampleTest, EachDisplaySendsItsTouchesToItsOwnPort)
{
    auto program = startRunning();
    // The settings file is unchanged after the program has started.
    ASSERT_EQ(ReadFile("/opt/kwvirplx/kwvirp.ini"), example);
    touch(1, 0, 0.25, 0.5);
    touch(2, 0, 0.75, 0.5);
    ASSERT_TRUE(listener.waitFor([](const auto& bundles) { return anySetAt(bundles, 0.25f); }));
    ASSERT_TRUE(secondDisplay.waitFor([](const auto& bundles) { return anySetAt(bundles, 0.75f); }));
    const std::size_t first = listener.bundles().size();
    const std::size_t second = secondDisplay.bundles().size();
    // Lifting each touch must give each port a frame with no alive contacts, searched from the
    // sizes taken just above.
    lift(1, 0);
    lift(2, 0);
    EXPECT_TRUE(listener.waitFor(frameWithAlive(0, first)));
    EXPECT_TRUE(secondDisplay.waitFor(frameWithAlive(0, second)));
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(), SIGTERM);
    // After the exit neither port holds a set at the other display's x.
    EXPECT_FALSE(anySetAt(listener.bundles(), 0.75f)) << "the second display's touch reached the first port";
    EXPECT_FALSE(anySetAt(secondDisplay.bundles(), 0.25f)) << "the first display's touch reached the second port";
}

}  // namespace
