/*
 * Runs the receiver end to end: settings are written through the fixture, the daemon sends pointer
 * records over loopback, and the TUIO datagrams that reach the UDP targets are decoded and checked
 * frame by frame. Tests cover sending on the tick and sending at once ("virp rate"), several
 * devices on one target, paused forwarding, quit records, and which settings reads each record
 * causes. They also cover races in which a record's preference read meets a server reload, using
 * ApiLock and the settings hooks to hold the read while the rest goes on.
 */
#include "ReceiverFixture.h"

#include <QTimer>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "Common.h"
#include "PollUntil.h"
#include "StdoutCapture.h"
#include "prefs.h"

namespace {

// Raw 16-bit coordinates as a record carries them; the cursor gets them divided by 65535, so
// 0x8000 becomes about 0.500008 and 0xffff becomes 1.0.
constexpr uint64_t kX = 0x8000;
constexpr uint64_t kY = 0x4000;
constexpr float kNormalX = 0x8000 / 65535.0f;
constexpr float kNormalY = 0x4000 / 65535.0f;

// Key names as the library's trace prints them for text reads.
const char* const kOwnHost = "tuio displays have own host";
const char* const kHost = "tuio host";
const char* const kNumber = "a number";   // the port: the trace names no number it reads
const char* const kVirpRate = "tuio send packets at virp rate";

// The settings reads in the library's trace, in order: the name of each text
// read, kNumber for each number read.
std::vector<std::string> SettingsReadsIn(const std::string& trace)
{
    // Splits the captured trace into lines first, so the two-lines-ahead lookup can be
    // bounds-checked.
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::string> reads;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A number read counts once, as kNumber. For a text read, the key is two lines below the
        // call; the i + 2 guard skips a call cut off at the end of the trace.
        if (lines[i] == "KWApiGetSettingDWORD called")
            reads.push_back(kNumber);
        else if (lines[i] == "KWApiGetSettingSZ called" && i + 2 < lines.size())
            reads.push_back(lines[i + 2]);   // after "... called for -"
    }
    return reads;
}

class ReceiverTest : public ReceiverFixture {
protected:
    // One device into targets[0]; the rate preference as given.
    void OpenOn(const char* virpRate, int devices = 1)
    {
        // Devices are written as "0x" plus their decimal count, which is the same value for up to
        // nine devices.
        WriteSettings({"[virp\\parameters]", "Number Of Devices=0x" + std::to_string(devices),
                       "tuio host=127.0.0.1", PortLine(targets[0].port()),
                       std::string("tuio send packets at virp rate=") + virpRate});
        OpenSession();
        // Consumes the start datagrams of the new server, so later reads see only what the records
        // cause.
        ExpectEmptyBundles(targets[0]);
    }

    // Forces one send and returns the next cursor frame. When none comes, the test fails and the
    // caller gets an empty frame, so its own checks fail rather than crash.
    CursorFrame Tick()
    {
        KWSendTUIOPacket();
        const std::optional<CursorFrame> frame = NextCursorFrame(targets[0]);
        EXPECT_TRUE(frame.has_value()) << "the tick sends a frame";
        return frame.value_or(CursorFrame());
    }

    // The tick reports no change: at most the refreshes of a server idle
    // for a second go out.
    void ExpectNoChangeOnTheTick(const std::vector<int32_t>& alive = {})
    {
        KWSendTUIOPacket();
        // Drains everything pending. Object bundles are skipped, and each cursor frame must carry
        // no "set" and exactly the given alive ids. Nothing pending passes as well.
        while (targets[0].pending()) {
            for (const DecodedBundle& bundle : NextBundles(targets[0])) {
                if (bundle.messages.at(0).path != "/tuio/2Dcur")
                    continue;
                const CursorFrame frame = FrameOf(bundle);
                EXPECT_TRUE(frame.sets.empty());
                EXPECT_EQ(frame.alive, alive);
            }
        }
    }

    // The settings reads the library makes while `act` runs.
    std::vector<std::string> SettingsReadsWhile(const std::function<void()>& act)
    {
        // The trace level is raised only around act, so reads made by setup or delivery checks
        // outside it are not counted.
        StdoutCapture capture(scratch / "trace");
        KWApiSetApiTraceLevel(1);
        act();
        KWApiSetApiTraceLevel(0);
        return SettingsReadsIn(capture.Text());
    }

    static void ExpectSet(const CursorFrame& frame, int32_t sessionId, float x, float y)
    {
        // A frame must hold exactly one "set"; the id and both coordinates are then compared.
        ASSERT_EQ(frame.sets.size(), 1u);
        EXPECT_EQ(frame.sets[0].sessionId, sessionId);
        EXPECT_FLOAT_EQ(frame.sets[0].x, x);
        EXPECT_FLOAT_EQ(frame.sets[0].y, y);
    }
};

}  // namespace

TEST_F(ReceiverTest, ContactBecomesACursorOnTheNextTick)
{
    // "false" sends only on the tick.
    OpenOn("false");
    Deliver({At(1, 3, kX, kY)});
    ExpectNoChangeOnTheTick();   // a contact that is up only moves its last position

    // State 0x80 is nonzero, so it counts as a touch-down; the contact becomes session 0 at the
    // position it had while up.
    Deliver({Down(1, 3, 0x80)});
    EXPECT_FALSE(targets[0].pending()) << "frames wait for the tick";
    CursorFrame frame = Tick();
    EXPECT_EQ(frame.alive, std::vector<int32_t>{0});
    ExpectSet(frame, 0, kNormalX, kNormalY);

    Deliver({At(1, 3, 0xffff, 0)});
    frame = Tick();
    EXPECT_EQ(frame.alive, std::vector<int32_t>{0});
    ExpectSet(frame, 0, 1.0f, 0.0f);

    Deliver({Down(1, 3)});
    ExpectNoChangeOnTheTick({0});   // a repeated touch-down

    Deliver({Up(1, 3)});
    frame = Tick();
    EXPECT_TRUE(frame.alive.empty());
    EXPECT_TRUE(frame.sets.empty());

    // Ups and moves of a contact already up change nothing.
    Deliver({Up(1, 3), At(1, 3, 1, 1)});
    ExpectNoChangeOnTheTick();
}

TEST_F(ReceiverTest, AtVirpRateEveryChangeIsSentAtOnce)
{
    // "TRUE" works here, since the rate preference is read case-insensitively.
    OpenOn("TRUE");
    Deliver({At(1, 0, kX, kY)});
    EXPECT_FALSE(targets[0].pending()) << "a position of a contact that is up sends nothing";

    Deliver({Down(1, 0)});
    // The frame arrives without a tick, and exactly one.
    std::optional<CursorFrame> frame = NextCursorFrame(targets[0]);
    ASSERT_TRUE(frame);
    ExpectSet(*frame, 0, kNormalX, kNormalY);
    EXPECT_FALSE(targets[0].pending());

    Deliver({At(1, 0, 0, 0xffff)});
    frame = NextCursorFrame(targets[0]);
    ASSERT_TRUE(frame);
    ExpectSet(*frame, 0, 0.0f, 1.0f);

    Deliver({Down(1, 0)});
    EXPECT_FALSE(targets[0].pending()) << "nothing changed";

    Deliver({Up(1, 0)});
    frame = NextCursorFrame(targets[0]);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->alive.empty());
    ExpectNoChangeOnTheTick();   // the tick has nothing left to send
}

TEST_F(ReceiverTest, ANewContactStartsAtTheOriginUntilItsFirstPosition)
{
    OpenOn("false");
    // No position has been seen for contact 7, so its cursor starts at 0,0.
    Deliver({Down(1, 7)});
    ExpectSet(Tick(), 0, 0.0f, 0.0f);
    Deliver({At(1, 7, kX, kY)});
    ExpectSet(Tick(), 0, kNormalX, kNormalY);
}

TEST_F(ReceiverTest, EqualContactNumbersOfTwoDevicesAreTwoCursorsOnOneTarget)
{
    OpenOn("false", 2);
    // Contact 0 of device 1 and contact 0 of device 2 get sessions 0 and 1.
    Deliver({At(1, 0, kX, kY), Down(1, 0), At(2, 0, 0, 0), Down(2, 0)});
    CursorFrame frame = Tick();
    EXPECT_EQ(frame.alive, (std::vector<int32_t>{0, 1}));
    ASSERT_EQ(frame.sets.size(), 2u);

    Deliver({Up(1, 0), At(2, 0, kX, kY)});
    frame = Tick();
    EXPECT_EQ(frame.alive, std::vector<int32_t>{1}) << "device 2's touch stays down";
    // The move of device 2's contact shows up as the only "set", on session 1.
    ExpectSet(frame, 1, kNormalX, kNormalY);
}

TEST_F(ReceiverTest, PausedForwardingLiftsEveryTouchAndIgnoresRecords)
{
    OpenOn("true");
    // Two contacts go down, sent at once as two frames.
    Deliver({At(1, 1, kX, kY), Down(1, 1), Down(1, 2)});
    ASSERT_TRUE(NextCursorFrame(targets[0]));
    ASSERT_TRUE(NextCursorFrame(targets[0]));

    // Lifting every touch is sent on the next tick as an empty alive list.
    SetForwarding(false);
    CursorFrame frame = Tick();
    EXPECT_TRUE(frame.alive.empty());
    // While paused, nothing is sent. The move of contact 1 is still recorded, but the Down of
    // contact 3 and the Up of contact 2 leave the touching flags as the pause set them.
    Deliver({At(1, 1, 0x1000, 0x2000), Down(1, 3), Up(1, 2)});
    EXPECT_FALSE(targets[0].pending());
    {
        QMutexLocker lock(&gTUIOmutex);
        EXPECT_EQ(deviceData[1].touching, (KWContactFlags{{1, false}, {2, false}}));
    }

    SetForwarding(true);
    ExpectNoChangeOnTheTick();
    // Sessions 0 and 1 are spent, so the new touch is session 2, at the position recorded during
    // the pause.
    Deliver({Down(1, 1)});
    frame = NextCursorFrame(targets[0]).value_or(CursorFrame());
    // Where it moved during the pause, not where it was before it.
    ExpectSet(frame, 2, 0x1000 / 65535.0f, 0x2000 / 65535.0f);
}

TEST_F(ReceiverTest, RecordsOfADeviceWithoutServerAreTrackedButGoNowhere)
{
    // Only device 1 has a section, so device 4 gets no server of its own.
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x1", "tuio displays have own host=true",
                   "tuio send packets at virp rate=true",
                   DeviceSection(1), "tuio host=127.0.0.1", PortLine(targets[0].port())});
    OpenSession();
    ExpectEmptyBundles(targets[0]);
    Deliver({At(4, 2, kX, kY), Down(4, 2)});
    EXPECT_FALSE(targets[0].pending());
    QMutexLocker lock(&gTUIOmutex);
    // Device 4's touch and normalised position are kept all the same.
    EXPECT_EQ(deviceData[4].touching, (KWContactFlags{{2, true}}));
    EXPECT_EQ(deviceData[4].lastPos[2], KWPosition(0x8000 / 65535.0, 0x4000 / 65535.0));
}

TEST_F(ReceiverTest, TouchesDownWhenTheSettingsMoveTheirDeviceEndOnTheirServer)
{
    // Writes both device sections, sending devices 1 and 2 to targets first and second. more adds
    // a general line.
    const auto route = [&](int first, int second, const std::string& more) {
        WriteSettings({"[virp\\parameters]", "Number Of Devices=0x2", "tuio displays have own host=true",
                       "tuio send packets at virp rate=true", more,
                       DeviceSection(1), "tuio host=127.0.0.1", PortLine(targets[first].port()),
                       DeviceSection(2), "tuio host=127.0.0.1", PortLine(targets[second].port())});
    };
    route(0, 1, "");
    OpenSession();
    ExpectEmptyBundles(targets[0]);
    ExpectEmptyBundles(targets[1]);
    Deliver({At(1, 0, kX, kY), Down(1, 0), Down(1, 1)});
    ASSERT_TRUE(NextCursorFrame(targets[0]));
    ASSERT_EQ(NextCursorFrame(targets[0]).value_or(CursorFrame()).alive, (std::vector<int32_t>{0, 1}));

    // A different size, so the file is read again whatever its time stamp.
    route(1, 0, "tuio hide cursor=false");
    // After the swap, contact 0's move and up still go to targets[0], the server it went down on,
    // and contact 1 stays alive there.
    Deliver({At(1, 0, 0, 0), Up(1, 0)});
    ExpectSet(NextCursorFrame(targets[0]).value_or(CursorFrame()), 0, 0.0f, 0.0f);
    EXPECT_EQ(NextCursorFrame(targets[0]).value_or(CursorFrame()).alive, std::vector<int32_t>{1});
    EXPECT_FALSE(targets[1].pending());

    SetForwarding(false);
    // The forced release of contact 1 also lands on targets[0].
    EXPECT_TRUE(Tick().alive.empty()) << "the release reaches the server the touch is on";
    SetForwarding(true);
    Deliver({Down(1, 2)});
    // A fresh server numbers from 0, so the new touch is session 0 on targets[1].
    EXPECT_EQ(NextCursorFrame(targets[1]).value_or(CursorFrame()).alive, std::vector<int32_t>{0})
        << "a new touch goes where the settings say";
}

TEST_F(ReceiverTest, AQuitRecordEndsTheEventLoopEvenPausedAndBeforeTheLoopRuns)
{
    OpenOn("true");
    SetForwarding(false);
    // The quit arrives while paused and before exec runs; the loop must still end with 0.
    Deliver({kwvirpwu::makePointerRecord(1, 0, kQuitType, kX, kY, 1)});
    // Ends the loop with 1 after ten seconds, so a lost quit fails the test rather than hanging
    // it.
    QTimer limit;   // gone with the test, so no later loop meets it
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0);

    SetForwarding(true);
    Deliver({kwvirpwu::makePointerRecord(1, 0, kQuitType, kX, kY, 1)});
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(targets[0].pending()) << "a quit record moves no cursor";
    QMutexLocker lock(&gTUIOmutex);
    // The quit record leaves contact 0 known but not touching.
    EXPECT_EQ(deviceData[1].touching, (KWContactFlags{{0, false}}));
}

TEST_F(ReceiverTest, TheTargetIsReadOnlyForARecordThatNeedsAServerItsDeviceIsNotOn)
{
    OpenOn("true");
    struct Step {
        const char* what;
        kwvirpwu::PointerRecord record;
        std::vector<std::string> reads;
        std::optional<std::vector<int32_t>> alive;   // of the frame sent at once
        size_t sets = 0;                             // its "set" messages
    };
    // Rows list the settings reads each record causes. A touch-down needing a server reads the
    // target and the rate. Any other change reads only the rate. A record that changes nothing
    // reads nothing.
    const std::vector<std::string> rate = {kVirpRate};
    const std::vector<std::string> targetAndRate = {kOwnHost, kHost, kNumber, kVirpRate};
    const Step steps[] = {
        {"position of a contact that is up", At(1, 0, kX, kY), {}, std::nullopt},
        {"first touch-down", Down(1, 0), targetAndRate, std::vector<int32_t>{0}, 1},
        {"move of a known contact", At(1, 0, 0, 0xffff), rate, std::vector<int32_t>{0}, 1},
        {"repeated touch-down", Down(1, 0), {}, std::nullopt},
        {"second contact down", Down(1, 1), rate, std::vector<int32_t>{0, 1}, 1},
        {"second contact up", Up(1, 1), rate, std::vector<int32_t>{0}},
        {"last contact up", Up(1, 0), rate, std::vector<int32_t>{}},
        {"position after the last up", At(1, 0, kX, kY), {}, std::nullopt},
        {"touch-down once more", Down(1, 0), targetAndRate, std::vector<int32_t>{2}, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(SettingsReadsWhile([&] { Deliver({step.record}); }), step.reads);
        // No frame is expected for this step, so nothing may be pending.
        if (!step.alive) {
            EXPECT_FALSE(targets[0].pending());
            continue;
        }
        const std::optional<CursorFrame> frame = NextCursorFrame(targets[0]);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->alive, *step.alive);
        EXPECT_EQ(frame->sets.size(), step.sets);
    }
}

TEST_F(ReceiverTest, AMoveGoesOnTheServerBeforeItsPreferenceReadWhichWaitsWithoutTheLock)
{
    OpenOn("true");
    Deliver({At(1, 0, kX, kY), Down(1, 0)});
    ASSERT_TRUE(NextCursorFrame(targets[0]));

    const size_t before = Witness::Seen();
    std::optional<CursorFrame> moved;
    bool ticked = false;
    {
        // The delivered move blocks in its rate read for as long as this scope lasts.
        ApiLock settingsWait;   // every settings read waits for it
        ASSERT_TRUE(daemon.sendPointerData({At(1, 0, 0, 0xffff)}));
        ticked = PollUntil(
            [&] {
                // A bounded tryLock keeps the poll from blocking. The lock can only be taken if
                // the waiting callback does not hold it, and the move is found in the frame only
                // if it was placed before the read.
                if (!gTUIOmutex.tryLock(10))
                    return false;
                servers.sendPackets();
                gTUIOmutex.unlock();
                while (targets[0].pending()) {
                    for (const DecodedBundle& bundle : NextBundles(targets[0]))
                        if (bundle.messages.at(0).path == "/tuio/2Dcur" && !FrameOf(bundle).sets.empty())
                            moved = FrameOf(bundle);
                }
                return moved.has_value();
            },
            std::chrono::seconds(5));
    }
    EXPECT_TRUE(ticked) << "the tick sends the move while the callback waits for the library";
    // Once ApiLock is gone, the callback finishes its read and returns.
    ASSERT_TRUE(Witness::WaitFor(before + 1));
    ExpectSet(moved.value_or(CursorFrame()), 0, 0.0f, 1.0f);
}

TEST_F(ReceiverTest, AServerReplacedWhileTheRatePreferenceIsReadGetsNoSend)
{
    OpenOn("true");
    Deliver({Down(1, 0)});
    ASSERT_TRUE(NextCursorFrame(targets[0]));

    const size_t before = Witness::Seen();
    const KWPosition moved(kX / 65535.0, kY / 65535.0);
    bool waiting = false;
    {
        ApiLock settingsWait;   // every settings read waits for it
        ASSERT_TRUE(daemon.sendPointerData({At(1, 0, kX, kY)}));
        // Polls until the move's position is recorded, meaning the callback has reached its
        // blocked rate read. The reload then replaces the server under it.
        waiting = PollUntil(
            [&] {
                if (!gTUIOmutex.tryLock(10))
                    return false;
                const bool onTheServer = deviceData[1].lastPos.value(0) == moved;
                gTUIOmutex.unlock();
                return onTheServer;
            },
            std::chrono::seconds(5));
        KWReloadTUIOServerAndSettings();   // as the settings dialog does when accepted
    }
    ASSERT_TRUE(waiting) << "the move waits for its preference read";
    ASSERT_TRUE(Witness::WaitFor(before + 1));
    // After the read is released, only the stop and start datagrams arrive; no cursor frame goes
    // to the replaced server or to the new one.
    ExpectEmptyBundles(targets[0]);   // the old server goes
    ExpectEmptyBundles(targets[0]);   // the new one starts
    EXPECT_FALSE(targets[0].pending());
}

TEST_F(ReceiverTest, ATouchDownWhoseTargetReadStraddlesAReloadLandsOnTheNewServer)
{
    const std::vector<std::string> general = {"[virp\\parameters]", "Number Of Devices=0x1",
                                              "tuio host=127.0.0.1", PortLine(targets[0].port()),
                                              "tuio send packets at virp rate=true"};
    OpenOn("true");
    // The settings dialog gives the device a target of its own and is
    // accepted while the touch-down's target is read: the read finds the
    // file half written and waits for it, the reload runs meanwhile.
    std::atomic<bool> reloaded{false};
    // The hook runs when a settings read meets the half-written file. exchange keeps its body to a
    // single run, although more reads can reach it.
    seams.settingsIn(scratch / "opt/", scratch / "tmp/", [&] {
        if (reloaded.exchange(true))
            return;
        // Writes a different file for the reload, then sends device 1 to targets[1] through writes
        // to the store.
        WriteSettings({general[0], general[1], general[2], general[3], general[4], "tuio hide cursor=false"});
        prefSetSetting(kOwnHost, true, KWPrefBool, 0);
        prefSetSetting(kHost, "127.0.0.1", KWPrefString, 1);
        prefSetSetting("tuio port", targets[1].port(), KWPrefInt, 1);
        KWReloadTUIOServerAndSettings();
    });
    // Only the section header, so the touch-down's target read finds the file incomplete.
    WriteSettingsFile(general[0] + "\n");
    testing::internal::CaptureStderr();
    Deliver({At(1, 0, kX, kY), Down(1, 0)});
    Deliver({At(1, 0, 0, 0xffff)});
    // An empty stderr means the later move found a cursor on the server the touch-down used.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the move finds its cursor";
    ASSERT_TRUE(reloaded);

    ExpectEmptyBundles(targets[0]);   // the old server goes
    ExpectEmptyBundles(targets[1]);   // the device's own one starts
    // The touch-down and the move reach the new server, and nothing further goes to the old one.
    std::optional<CursorFrame> frame = NextCursorFrame(targets[1]);
    ASSERT_TRUE(frame) << "the touch-down reaches the new server";
    EXPECT_EQ(frame->alive, std::vector<int32_t>{0});
    ExpectSet(*frame, 0, kNormalX, kNormalY);
    frame = NextCursorFrame(targets[1]);
    ASSERT_TRUE(frame);
    ExpectSet(*frame, 0, 0.0f, 1.0f);
    EXPECT_FALSE(targets[0].pending());
}

// A contact that is down when its device's server comes to exist goes on
// it at its last position, and no move reaches a server without its cursor.
TEST_F(ReceiverTest, AContactDownWhenItsServerComesToExistIsAddedAtItsLastPosition)
{
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x1", "tuio host=127.0.0.1", PortLine(targets[0].port())});
    ASSERT_TRUE(KWInitializeVIRP());
    ASSERT_EQ(KWApiRegisterDataCallback(0, 0, kForwardedTypes, Witness::Callback), 1);
    // Sets the target for every device by writing the general port.
    const auto targetIs = [&](int target) {   // as the settings dialog writes it
        prefSetSetting("tuio port", targets[target].port(), KWPrefInt, 0);
    };
    const auto startOn = [&](int target) {
        targetIs(target);
        ASSERT_TRUE(KWInitializeTUIOServer());
        ExpectEmptyBundles(targets[target]);
    };
    // The last position, 0x1000, 0x2000, is where the cursor must appear once a server exists.
    const auto touch = [&] { Deliver({At(1, 0, kX, kY), Down(1, 0), At(1, 0, 0x1000, 0x2000)}); };
    struct Row {
        const char* what;
        std::function<void()> serversComeAfterTheTouch;   // on targets[1]
    };
    // Three orders: the touch before any server, the touch while its target has no server before a
    // rebuild, and the touch on a server that the rebuild then replaces.
    const Row rows[] = {
        {"at start",
         [&] {
             targetIs(1);
             touch();
             ASSERT_TRUE(KWInitializeTUIOServer());
         }},
        {"after a rebuild, down while its target had no server",
         [&] {
             startOn(0);
             targetIs(1);
             touch();
             KWReloadTUIOServerAndSettings();
         }},
        {"after a rebuild, down on the server replaced",
         [&] {
             startOn(0);
             touch();
             targetIs(1);
             KWReloadTUIOServerAndSettings();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::internal::CaptureStderr();
        // Stderr stays captured through the row so a move that misses its cursor shows up.
        row.serversComeAfterTheTouch();
        ExpectEmptyBundles(targets[1]);
        KWSendTUIOPacket();
        std::optional<CursorFrame> frame = NextCursorFrame(targets[1]);
        ASSERT_TRUE(frame) << "the stroke appears";
        EXPECT_EQ(frame->alive, std::vector<int32_t>{0});
        ExpectSet(*frame, 0, 0x1000 / 65535.0f, 0x2000 / 65535.0f);
        Deliver({At(1, 0, 0, 0xffff)});
        KWSendTUIOPacket();
        frame = NextCursorFrame(targets[1]);
        ASSERT_TRUE(frame);
        ExpectSet(*frame, 0, 0.0f, 1.0f);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "every move finds its cursor";

        // Lifts the touch, stops the servers and drains both targets, so each row starts with no
        // contact down and nothing pending.
        Deliver({Up(1, 0)});
        KWDeinitializeTUIO();
        targets[0].drain();
        targets[1].drain();
    }
}
