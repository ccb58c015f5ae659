// Command-line options of the real program, seen on the wire and by the daemon.
#include "ProgramFixture.h"

#include <csignal>
#include <set>

namespace {

using Arguments = std::vector<std::string>;

// Starts the program without waiting for the daemon, for arguments that never get it running; the
// program's path goes in front as argv[0].
ChildProcess runWithArguments(Arguments arguments)
{
    arguments.insert(arguments.begin(), VIRP_TUIO_SERVER);
    return ChildProcess(arguments, programEnvironment());
}

// Each case, "-h" and "--help" included, must print exactly the usage text and exit with status 0;
// SCOPED_TRACE puts the arguments into any failure.
TEST(Options, EveryArgumentErrorPrintsTheUsageTextAndEndsWithStatusZero)
{
    // Unknown options, missing values (-b, a final -p), a stray word, an empty argument, the "="
    // form, -m values that are neither on/off nor 1/0, -r 10, -c of, -n with no names, a bare
    // "-psn" and a lone "-".
    const std::vector<Arguments> cases = {
        {"-h"}, {"--help"}, {"-i", "-h"}, {"-x"}, {"--bogus", "value"}, {"-b"}, {"-p", "1", "-p"}, {"word"},
        {""}, {"--port=3333"}, {"-m", "2"}, {"-m", "-1"}, {"-m", "yes"}, {"-r", "10"}, {"-c", "of"}, {"-n"},
        {"-psn"}, {"-i", "-", "x"},
    };
    for (const Arguments& arguments : cases) {
        SCOPED_TRACE(joined(arguments));
        ChildProcess program = runWithArguments(arguments);
        EXPECT_EQ(program.waitForExit(), 0);
        EXPECT_EQ(program.lines(), usageText());
    }
}

class OptionsTest : public ProgramFixture {
protected:
    // The first mouse-port state the program sends.
    std::int64_t firstMousePortState(const Arguments& arguments)
    {
        // The logs are cleared so front() is this run's first request, since one test calls this
        // several times.
        daemon.clearLogs();
        auto program = startRunning(arguments);
        EXPECT_TRUE(waitForMousePortRequests(1));
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitForExit(), SIGTERM);
        // -1 when no request came, which none of the expected states equals.
        return mousePortRequests().empty() ? -1 : mousePortRequests().front();
    }

    // Cursor frames on the wire for `moves` moves of one finger sent in one burst.
    std::size_t framesForBurst(const Arguments& arguments, int moves)
    {
        auto program = startRunning(arguments);
        // The touch starts at x 0; the burst then moves to i/moves, e.g. for 50 moves 0.02, 0.04,
        // ..., 1.0, and only the last one, at 1.0, passes the 0.999 wait below.
        touch(1, 0, 0.0, 0.5);
        EXPECT_TRUE(listener.waitFor(frameWithAlive(1)));
        const std::size_t before = cursorFrames(listener.bundles()).size();
        std::vector<kwvirpwu::PointerRecord> burst;
        for (int i = 1; i <= moves; ++i)
            burst.push_back(position(1, 0, static_cast<double>(i) / moves, 0.5));
        // The whole burst goes in one sendPointerData call.
        daemon.sendPointerData(burst);
        EXPECT_TRUE(listener.waitFor([](const std::vector<TuioBundle>& bundles) {
            const TuioBundle& last = bundles.back();
            return last.isCursorFrame() && !last.sets.empty() && last.sets.back().x > 0.999f;
        }));
        // Frames counted from after the touch's frame, so only the burst's frames remain.
        return cursorFrames(listener.bundles()).size() - before;
    }
};

TEST_F(OptionsTest, AcceptedFormsRunTheProgram)
{
    // Accepted: on/off in any case and 1/0, -c and --hide-cursor, -psn_ with a suffix, -n taking
    // names up to the next option, and -i before or after the other options.
    const std::vector<Arguments> cases = {
        {"-i", "-m", "on"}, {"-i", "--mouse-emulation", "OFF"}, {"-i", "-m", "1"}, {"-i", "-m", "0"},
        {"-i", "-c", "On"}, {"--hide-cursor", "0", "-i"}, {"-i", "-r", "off"}, {"-psn_0_12345", "-i"},
        {"-n", "a", "b", "-i"}, {"-n", "-i"}, {"--no-icon", "--no-mouse-in-apps", "x", "--use-virp-rate", "1"},
    };
    for (const Arguments& arguments : cases) {
        SCOPED_TRACE(joined(arguments));
        auto program = startRunning(arguments);
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitForExit(), SIGTERM);
    }
}

TEST_F(OptionsTest, BindAddressAndTheLastPortChooseTheTarget)
{
    TuioListener target("127.0.0.9", 4000);
    auto program = startRunning({"-i", "--bind-address", "127.0.0.9", "-p", "9", "--port", "4000"});
    touch(1, 0, 0.5, 0.5);
    EXPECT_TRUE(target.waitFor(frameWithAlive(1)));
    EXPECT_EQ(emptyBundleCount(target.bundles()), 2);
    listener.receivePending();
    EXPECT_TRUE(listener.bundles().empty());
}

TEST_F(OptionsTest, ANumberWithTextAfterItIsThePort)
{
    TuioListener target("127.0.0.1", 4001);
    // A leading space and plus sign are accepted and the trailing text ignored, so the port is
    // 4001.
    auto program = startRunning({"-i", "-p", " +4001xyz"});
    EXPECT_TRUE(target.waitFor([](const auto& bundles) { return emptyBundleCount(bundles) == 2; }));
}

TEST_F(OptionsTest, MouseEmulationOverrideIsWhatTheDaemonIsTold)
{
    EXPECT_EQ(firstMousePortState({"-i"}), 1);
    EXPECT_EQ(firstMousePortState({"-i", "-m", "0"}), 0);
    // The last -m wins: "off" then "on" gives 1.
    EXPECT_EQ(firstMousePortState({"-m", "off", "-i", "-m", "on"}), 1);
}

TEST_F(OptionsTest, AtTheVirpRateEveryMoveIsAFrame)
{
    // With -r 1 each of the 50 moves becomes its own frame.
    EXPECT_EQ(framesForBurst({"-i", "-r", "1"}, 50), 50u);
}

TEST_F(OptionsTest, AtSixtyHertzABurstOfMovesLeavesInAFewFrames)
{
    // One frame per tick at most: the burst is read within a few ticks.
    EXPECT_LT(framesForBurst({"-i"}, 200), 50u);
}

TEST_F(OptionsTest, AtSixtyHertzAtMostOneFramePerTickReachesTheWire)
{
    auto program = startRunning({"-i"});
    touch(1, 0, 0.0, 0.5);
    ASSERT_TRUE(listener.waitFor(frameWithAlive(1)));
    // 3000 moves, each in its own sendPointerData call, unlike the single burst above.
    const int moves = 3000;
    for (int i = 1; i <= moves; ++i)
        move(1, 0, static_cast<double>(i) / moves, 0.5);
    ASSERT_TRUE(listener.waitFor([](const std::vector<TuioBundle>& bundles) {
        const TuioBundle& last = bundles.back();
        return last.isCursorFrame() && !last.sets.empty() && last.sets.back().x > 0.999f;
    }));
    // The send loop starts after the servers' empty bundles; a late tick may
    // follow the one before at once, but no more ticks than fit since then.
    const std::vector<TuioBundle>& bundles = listener.bundles();
    const std::vector<TuioBundle> frames = cursorFrames(bundles);
    // Frames are counted by frame number, so frames sharing a number count once.
    std::set<int32_t> numbers;
    for (const TuioBundle& frame : frames)
        numbers.insert(frame.fseq);
    // Taking arrival in seconds, as the factor 60 for sixty hertz implies: e.g. 0.5 s from the
    // first bundle to the last frame gives 30 ticks, allowing at most 31 frame numbers.
    const double ticks = (frames.back().arrival - bundles.front().arrival) * 60.0;
    EXPECT_LE(static_cast<double>(numbers.size()), ticks + 1.0);
    // And fewer than 300 frame numbers for the 3000 moves.
    EXPECT_LT(numbers.size(), static_cast<std::size_t>(moves) / 10);
}
} // namespace
