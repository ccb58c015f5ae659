// The send loop's schedule on a clock the test drives.
#include "qmainwidget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

// Every expected tick start is kStart + k * kTick; tick 3, for example, is due at 1000 + 3/60 =
// 1000.05 s.
constexpr double kStart = 1000.0;
constexpr double kTick = 1.0 / 60.0;

// Time passes only in the loop's sleeps and in the ticks' work.
struct TestClock {
    double now = kStart;
    std::vector<double> tickStarts;
    std::vector<double> sleeps;
    // By default a tick takes 2 ms of clock time, well inside its 1/60 s slot, so the loop always
    // has time left to sleep.
    std::function<double(int tick)> work = [](int) { return 0.002; };
    std::function<void(int tick)> afterTick = [](int) {};
    // Runs after the clock has moved on by the sleep, so a test can act as if during it.
    std::function<void()> duringSleep = [] {};
    int finished = 0;
};

void run(TestClock& clock, TUIOThreadWorker& worker)
{
    QObject::connect(&worker, &TUIOThreadWorker::finished, [&clock] { ++clock.finished; });
    // The worker and the connection live on this thread, so finished is counted by the time
    // process returns.
    worker.process();
}

TUIOThreadWorker::Schedule scheduleOn(TestClock& clock)
{
    return {[&clock] { return clock.now; },
            [&clock](double seconds) {
                clock.sleeps.push_back(seconds);
                clock.now += seconds;
                clock.duringSleep();
            },
            [&clock] {
                // The tick's index is the number of ticks run before it: 0 for the first.
                const int tick = static_cast<int>(clock.tickStarts.size());
                clock.tickStarts.push_back(clock.now);
                // A tick is late when this work carries the clock past its next deadline.
                clock.now += clock.work(tick);
                clock.afterTick(tick);
            }};
}

// Runs `ticks` ticks, the stop flag being set after the last one.
TestClock runTicks(int ticks, std::function<double(int)> work)
{
    TestClock clock;
    clock.work = std::move(work);
    TUIOThreadWorker worker(scheduleOn(clock));
    clock.afterTick = [&](int tick) {
        // Setting the flag in tick ticks - 1 makes exactly `ticks` ticks start.
        if (tick == ticks - 1)
            worker.stopRequested = true;
    };
    run(clock, worker);
    return clock;
}

TEST(SendLoop, TickKIsDueKSixtiethsOfASecondAfterTheStart)
{
    // Work alternates between 1 ms and 10 ms, so the sleeps must differ for every start to stay on
    // the 1/60 s grid.
    const TestClock clock = runTicks(120, [](int tick) { return tick % 2 ? 0.010 : 0.001; });
    ASSERT_EQ(clock.tickStarts.size(), 120u);
    for (int k = 0; k < 120; ++k)
        EXPECT_NEAR(clock.tickStarts[static_cast<size_t>(k)], kStart + k * kTick, 1e-9) << "tick " << k;
    EXPECT_EQ(clock.finished, 1);
}

TEST(SendLoop, ALateTickSkipsTheSleepsUntilCaughtUpWithoutMovingTheSchedule)
{
    // Tick 5 ends 34.4 ticks after the start: ticks 6 to 34 are due by then.
    const TestClock clock = runTicks(60, [](int tick) { return tick == 5 ? 29.4 * kTick : 0.0; });
    ASSERT_EQ(clock.tickStarts.size(), 60u);
    const double stallEnd = kStart + 34.4 * kTick;
    int backToBack = 0;
    for (int k = 6; k < 60; ++k) {
        const double start = clock.tickStarts[static_cast<size_t>(k)];
        if (std::fabs(start - stallEnd) < 1e-9)
            ++backToBack;
        else
            EXPECT_NEAR(start, kStart + k * kTick, 1e-9) << "tick " << k;
    }
    // Ticks 6 to 34 make 29 ticks that start together at the stall's end.
    EXPECT_EQ(backToBack, 29);
    // Ticks 5 to 33 end after the next deadline and do not sleep.
    EXPECT_EQ(clock.sleeps.size(), 60u - 29u);
}

TEST(SendLoop, AStopDuringTheSleepEndsTheLoopAfterItWithoutAnotherTick)
{
    TestClock clock;
    TUIOThreadWorker worker(scheduleOn(clock));
    clock.duringSleep = [&] {
        // The stop comes in the sleep after the third tick; three sleeps and no fourth tick show
        // the flag is checked after each sleep.
        if (clock.tickStarts.size() == 3)
            worker.stopRequested = true;
    };
    run(clock, worker);
    EXPECT_EQ(clock.tickStarts.size(), 3u);
    EXPECT_EQ(clock.sleeps.size(), 3u);
    EXPECT_EQ(clock.finished, 1);
}

TEST(SendLoop, AStopBeforeTheStartRunsNoTick)
{
    TestClock clock;
    TUIOThreadWorker worker(scheduleOn(clock));
    // Set before process runs, so the flag is checked before the first tick.
    worker.stopRequested = true;
    run(clock, worker);
    EXPECT_TRUE(clock.tickStarts.empty());
    EXPECT_EQ(clock.finished, 1);
}

} // namespace
