/*
 * Drives the receiver's TUIO server collection through the exported calls and checks how settings
 * become servers. Global mode makes one shared server, per-device mode makes one server per
 * distinct target, and a server that failed to start is kept. Each test writes settings through
 * the fixture, opens the link, then starts, reloads or tears down the servers while watching the
 * targets, the status text, the debug log and standard error. Failure warnings are message boxes
 * that need the Qt event loop, so RunClosingBoxes installs a BoxCloser on the application to
 * record and close every box until a condition holds. Direct access to the collection takes
 * gTUIOmutex.
 */
#include "ReceiverFixture.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>

#include "DebugLog.h"
#include "Namespace.h"
#include "prefs.h"

namespace {

// What was seen of one box once shown: icon, title, text, button texts in the box's order, and
// whether it had a parent.
struct BoxSeen {
    QMessageBox::Icon icon;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    bool hasParent;
};

// Records every message box shown and closes it.
class BoxCloser : public QObject {
public:
    // Watches every application event; on a box's Show it counts the box's finishing and queues
    // the recording and closing to run after the show completes. Returning false lets every event
    // reach its receiver.
    bool eventFilter(QObject* object, QEvent* event) override
    {
        auto* box = qobject_cast<QMessageBox*>(object);
        if (box != nullptr && event->type() == QEvent::Show) {
            // done(0) below emits finished, which counts the close and lets the running loop check
            // whether it may stop; onClosed must be set before any box appears, since calling an
            // empty std::function throws.
            connect(box, &QDialog::finished, this, [this] {
                ++closed;
                onClosed();
            });
            // Once shown, with the button the box adds for itself.
            QMetaObject::invokeMethod(box, [this, box] {
                record(*box);
                box->done(0);
            }, Qt::QueuedConnection);
        }
        return false;
    }

    // Copies everything out of the box, since the box is closed right after and may then be
    // deleted.
    void record(const QMessageBox& box)
    {
        std::vector<std::string> buttons;
        for (QAbstractButton* button : box.buttons())
            buttons.push_back(button->text().toStdString());
        seen.push_back({box.icon(), box.windowTitle().toStdString(), box.text().toStdString(),
                        buttons, box.parent() != nullptr});
    }

    std::vector<BoxSeen> seen;
    // closed counts every box that finished, however it was closed; seen holds only the boxes
    // whose queued recording ran.
    int closed = 0;
    std::function<void()> onClosed;
};

// Runs the event loop, closing every box shown, until `done` holds (asked
// after each box and every 10 ms) or 20 s have passed.
std::vector<BoxSeen> RunClosingBoxes(const std::function<bool(const BoxCloser&)>& done)
{
    // closer lives on this stack frame, so the filter is removed before returning and cannot catch
    // later tests' boxes.
    BoxCloser closer;
    qApp->installEventFilter(&closer);
    QEventLoop loop;
    // The 20 s single-shot timer ends the loop even when done never holds, so a test fails by its
    // expectations rather than hanging.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // done is also polled every 10 ms, besides after each close, because it may wait on something
    // other than a box, such as a packet arriving.
    QTimer check;
    const auto quitWhenDone = [&] {
        if (done(closer))
            loop.quit();
    };
    QObject::connect(&check, &QTimer::timeout, quitWhenDone);
    closer.onClosed = quitWhenDone;
    limit.start(20000);
    check.start(10);
    // When done already holds, the loop is never entered; the posted events below still run.
    if (!done(closer))
        loop.exec();
    // Whatever was queued with the expected boxes has run by now.
    QCoreApplication::sendPostedEvents();
    // Posted events sent outside a loop leave deferred deletions alone unless asked for, so boxes
    // that delete themselves on close are destroyed here, before tests count top-level widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qApp->removeEventFilter(&closer);
    return closer.seen;
}

// Runs the event loop until the expected boxes have been shown and closed.
std::vector<BoxSeen> CloseBoxes(int expected)
{
    // CloseBoxes(0) holds at once, so the loop is not run and only events already posted are
    // processed.
    return RunClosingBoxes([expected](const BoxCloser& closer) { return closer.closed >= expected; });
}

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    // getline drops each newline, and a trailing one gives no empty last line: "a\nb\n" gives
    // {"a", "b"}.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines that begin with the text.
std::vector<std::string> LinesBeginning(const std::vector<std::string>& lines, const std::string& begin)
{
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(begin, 0) == 0)
            found.push_back(line);
    return found;
}

// The whole text of the warning box for a target on port 70000, which lies outside the port range.
const char* const kFailureText =
    "VIRP-TUIO-Server failed to start due to a critical error.\n"
    "Reason: Could not start the TUIO server on 127.0.0.1:70000\n"
    "Try configuring the TUIO server to use a different host and port in the Settings window.";

int VisibleWindows()
{
    int visible = 0;
    // Each visible flag adds as 0 or 1.
    for (const QWidget* widget : QApplication::topLevelWidgets())
        visible += widget->isVisible();
    return visible;
}

class CollectionTest : public ReceiverFixture {
protected:
    // Initializes the API on the fixture's folder and opens it; both calls report success as 1.
    void OpenLink()
    {
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
        ASSERT_EQ(KWApiOpen(), 1);
    }

    TUIOServer* ServerOf(unsigned char device)
    {
        // Takes gTUIOmutex for the lookup, since the collection is shared.
        QMutexLocker lock(&gTUIOmutex);
        return servers.getTUIOServerForDevice(device);
    }
};

}  // namespace

TEST_F(CollectionTest, GlobalModeSendsEveryDeviceToTheGeneralTarget)
{
    // Only the global port, targets[0], is expected in use: without the per-device switch, the
    // targets[1] ports of devices 1 and 2 are ignored.
    WriteSettings({
        "[virp\\parameters]", "Number Of Devices=0x3", "tuio host=127.0.0.1", PortLine(targets[0].port()),
        DeviceSection(1), PortLine(targets[1].port()),
        DeviceSection(2), PortLine(targets[1].port()),
    });
    OpenLink();
    EXPECT_TRUE(KWInitializeTUIOServer());
    ExpectEmptyBundles(targets[0]);
    TUIOServer* server = ServerOf(0);
    ASSERT_NE(server, nullptr);
    // Devices 3 and 9 have no section, yet every device is expected to map to the one server found
    // for device 0.
    for (unsigned char device : {1, 2, 3, 9})
        EXPECT_EQ(ServerOf(device), server) << int(device);
    EXPECT_EQ(TUIOStatusString().toStdString(),
              "TUIO Server running on 127.0.0.1:" + std::to_string(targets[0].port()));
    EXPECT_EQ(RequestsOf(kGetProductCode), 0u) << "global mode enumerates no device";
    EXPECT_FALSE(targets[1].pending());
    EXPECT_TRUE(CloseBoxes(0).empty());

    // Tearing down is expected to send one more empty bundle to targets[0] and to leave the status
    // as not running.
    KWDeinitializeTUIO();
    ExpectEmptyBundles(targets[0]);
    EXPECT_EQ(TUIOStatusString(), "TUIO server not running");
}

TEST_F(CollectionTest, PerDeviceModeMakesOneServerPerTargetAndDevicesShareIt)
{
    // Devices 1 and 3 name targets[0], and devices 2 and 5 name targets[1]. Device 5 lies beyond
    // the count of 3 and device 6 has no section, so the lookups below show how devices outside
    // the enumeration are matched.
    WriteSettings({
        "[virp\\parameters]", "Number Of Devices=0x3", "tuio displays have own host=true",
        DeviceSection(1), "tuio host=127.0.0.1", PortLine(targets[0].port()),
        DeviceSection(2), "tuio host=127.0.0.1", PortLine(targets[1].port()),
        DeviceSection(3), "tuio host=127.0.0.1", PortLine(targets[0].port()),
        DeviceSection(5), "tuio host=127.0.0.1", PortLine(targets[1].port()),
    });
    OpenLink();
    EXPECT_TRUE(KWInitializeTUIOServer());
    ExpectEmptyBundles(targets[0]);
    ExpectEmptyBundles(targets[1]);
    EXPECT_FALSE(targets[0].pending()) << "devices 1 and 3 share one server";
    EXPECT_NE(ServerOf(1), nullptr);
    EXPECT_EQ(ServerOf(3), ServerOf(1));
    EXPECT_NE(ServerOf(2), ServerOf(1));
    EXPECT_EQ(ServerOf(5), ServerOf(2)) << "a device met later shares a matching server";
    EXPECT_EQ(ServerOf(6), nullptr) << "a device met later whose target has no server";
    EXPECT_EQ(TUIOStatusString(), "Multiple TUIO servers running");
}

TEST_F(CollectionTest, SwitchingTheModeReplacesTheServers)
{
    WriteSettings({
        "[virp\\parameters]", "Number Of Devices=0x1", "tuio host=127.0.0.1", PortLine(targets[0].port()),
        DeviceSection(1), "tuio host=127.0.0.1", PortLine(targets[1].port()),
    });
    OpenLink();
    EXPECT_TRUE(KWInitializeTUIOServer());
    ExpectEmptyBundles(targets[0]);

    // The mode is changed in the preferences before the teardown, so the next initialization reads
    // per-device mode and device 1's targets[1].
    prefSetSetting("tuio displays have own host", true, KWPrefBool, 0);
    KWDeinitializeTUIO();
    EXPECT_TRUE(KWInitializeTUIOServer());
    // Each target gets one empty bundle across the teardown and rebuild, and the status names only
    // the new server at targets[1].
    ExpectEmptyBundles(targets[0]);
    ExpectEmptyBundles(targets[1]);
    EXPECT_EQ(TUIOStatusString().toStdString(),
              "TUIO Server running on 127.0.0.1:" + std::to_string(targets[1].port()));
}

TEST_F(CollectionTest, ARebuiltServerContinuesTheFrameSequenceOfItsTarget)
{
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x1", "tuio host=127.0.0.1",
                   PortLine(targets[0].port())});
    OpenLink();
    EXPECT_TRUE(KWInitializeTUIOServer());
    ExpectEmptyBundles(targets[0]);
    // Holds gTUIOmutex only while moving and sending, and releases it before waiting for the frame
    // at targets[0].
    auto frameAfterMoving = [&](double x) {
        {
            QMutexLocker lock(&gTUIOmutex);
            TUIOServer* server = servers.getTUIOServerForDevice(1);
            server->MoveCursor(7, x, 0.5);
            server->SendPacket();
        }
        return NextCursorFrame(targets[0]);
    };
    {
        QMutexLocker lock(&gTUIOmutex);
        servers.getTUIOServerForDevice(1)->AddCursor(7, 0.1, 0.5);
    }
    // Cursor 7 moved to x = 0, 0.1 and 0.2 gives frames numbered 0, 1 and 2.
    for (int32_t fseq = 0; fseq < 3; ++fseq) {
        const std::optional<CursorFrame> frame = frameAfterMoving(0.1 * fseq);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->fseq, fseq);
    }

    // The reload is expected to produce two empty bundles at the same target before the rebuilt
    // server is used.
    KWReloadTUIOServerAndSettings();
    ExpectEmptyBundles(targets[0]);
    ExpectEmptyBundles(targets[0]);
    {
        QMutexLocker lock(&gTUIOmutex);
        // The cursor is added again on the rebuilt server; the next frame is expected to list just
        // that cursor as alive and to continue the sequence from 2 to 3.
        servers.getTUIOServerForDevice(1)->AddCursor(7, 0.3, 0.5);
    }
    const std::optional<CursorFrame> first = frameAfterMoving(0.4);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fseq, 3) << "the old server's last frame was 2";
    EXPECT_EQ(first->alive.size(), 1u);
}

TEST_F(CollectionTest, PerDeviceModeWithoutDevicesHasNoServer)
{
    // TRUE in capitals must still select per-device mode. In global mode the port line would have
    // made a server at targets[0], but here no server and no packet are expected.
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x0", "tuio displays have own host=TRUE",
                   PortLine(targets[0].port())});
    OpenLink();
    EXPECT_TRUE(KWInitializeTUIOServer());
    EXPECT_EQ(ServerOf(0), nullptr);
    EXPECT_EQ(TUIOStatusString(), "TUIO server not running");
    EXPECT_FALSE(targets[0].pending());
}

TEST_F(CollectionTest, AFailedServerIsKeptAndReportedOnceWithAWarningBox)
{
    WriteSettings({
        "[virp\\parameters]", "Number Of Devices=0x3", "tuio displays have own host=true",
        DeviceSection(1), "tuio host=127.0.0.1", PortLine(targets[0].port()),
        DeviceSection(2), "tuio host=127.0.0.1", PortLine(70000),
        DeviceSection(3), "tuio host=127.0.0.1", PortLine(70000),
    });
    OpenLink();
    DebugLog log;
    // Initialization returns false when any server fails, yet no box is visible yet, since it
    // needs the event loop.
    EXPECT_FALSE(KWInitializeTUIOServer());
    EXPECT_EQ(VisibleWindows(), 0) << "the box waits for the event loop";
    ExpectEmptyBundles(targets[0]);
    // The failed server stays in the collection, uninitialized, instead of being dropped.
    ASSERT_NE(ServerOf(2), nullptr);
    EXPECT_FALSE(ServerOf(2)->Initialized());
    EXPECT_EQ(ServerOf(3), ServerOf(2));
    EXPECT_EQ(TUIOStatusString(), "Some or all TUIO servers not running");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Failed to initialize TUIO server!",
                                                      "Could not start the TUIO server on 127.0.0.1:70000"}));

    const std::vector<BoxSeen> boxes = CloseBoxes(1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].title, "VIRP-TUIO-Server");
    EXPECT_EQ(boxes[0].text, kFailureText);
    EXPECT_EQ(boxes[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(boxes[0].hasParent);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 0) << "the box deletes itself";
}

TEST_F(CollectionTest, StatusTextFollowsTheServers)
{
    struct Case {
        const char* what;
        std::vector<int> ports;   // 0: a port that cannot be connected
        std::string text;
    };
    const int good = targets[0].port();
    const int other = targets[1].port();
    // A port of 0 makes setupTUIOServer return false. A failure among several servers gives the
    // mixed text, while a lone failure reads as not running.
    const Case cases[] = {
        {"none", {}, "TUIO server not running"},
        {"one running", {good}, "TUIO Server running on 127.0.0.1:" + std::to_string(good)},
        {"one failed", {0}, "TUIO server not running"},
        {"two running", {good, other}, "Multiple TUIO servers running"},
        {"two, one failed", {good, 0}, "Some or all TUIO servers not running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own collection, so it starts empty; clearServers must bring every
        // case back to not running.
        TUIOServerCollection collection;
        // The lock is held across setup, status and clearing, as ServerOf holds it for its lookup.
        QMutexLocker lock(&gTUIOmutex);
        for (int port : c.ports)
            EXPECT_EQ(collection.setupTUIOServer("127.0.0.1", port), port != 0);
        EXPECT_EQ(collection.statusString().toStdString(), c.text);
        collection.clearServers();
        EXPECT_EQ(collection.statusString().toStdString(), "TUIO server not running");
    }
}

// Targets whose socket cannot be made or connected at start: each is tried
// again, quietly, until it starts; the touches held meanwhile then go out.
TEST_F(CollectionTest, AServerThatCouldNotStartTriesAgainUntilItStarts)
{
    struct Row {
        const char* what;
        std::string host;
        int port;
        bool appearsLater;    // the host's address is added after the start
        std::string reason;   // on standard error; empty when it starts at once
    };
    // This address is unreachable at start, hence the unreachable-network reason; it becomes
    // reachable once LoopbackAddress is made below.
    const char* const lateAddress = "192.168.1.20";
    const Row rows[] = {
        {"an address added after the start", lateAddress, 3333, true,
         "no route to the host (Network is unreachable)"},
        {"a name that does not resolve", "no-such-display.invalid", 3333, false, "the name does not resolve ("},
        {"a port out of range", "127.0.0.1", 70000, false, "port 70000 is outside 1..65535"},
        {"the ordinary target", "127.0.0.1", targets[0].port(), false, ""},
    };
    const int count = static_cast<int>(std::size(rows));
    // std::to_string writes decimal after the "0x", which matches the hexadecimal count only while
    // it is under 10; here 4 gives "Number Of Devices=0x4".
    std::vector<std::string> lines = {"[virp\\parameters]", "Number Of Devices=0x" + std::to_string(count),
                                      "tuio displays have own host=true"};
    for (int device = 1; device <= count; ++device) {
        const Row& row = rows[device - 1];
        // Device n takes row n-1: its section, host and port.
        for (const std::string& line : {DeviceSection(device), "tuio host=" + row.host, PortLine(row.port)})
            lines.push_back(line);
    }
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    WriteSettingsFile(text + "<eof>\n");
    // The receiver and its data callback are set up before the servers start, and the stroke
    // delivered below goes through them.
    ASSERT_TRUE(KWInitializeVIRP());
    ASSERT_EQ(KWApiRegisterDataCallback(0, 0, kForwardedTypes, Witness::Callback), 1);

    DebugLog log;
    // Standard error is captured from the first start through every retry, so each reason line can
    // be counted.
    testing::internal::CaptureStderr();
    // Three of the four servers fail, so initialization reports false; only the ordinary target
    // answers with an empty bundle.
    EXPECT_FALSE(KWInitializeTUIOServer());
    ExpectEmptyBundles(targets[0]);
    // A stroke on the display whose network is not up yet.
    Deliver({kwvirpwu::makePointerRecord(1, 0, kPositionType, 0x8000, 0x4000), Down(1, 0)});

    // Making the address and a receiver on it lets the late server's retry succeed. The loop
    // closes the failure boxes meanwhile and stops once a packet waits at lateTarget, or after 20
    // s.
    LoopbackAddress late(lateAddress);
    UdpReceiver lateTarget(lateAddress, 3333);
    const std::vector<BoxSeen> boxes = RunClosingBoxes([&](const BoxCloser&) { return lateTarget.pending(); });
    // The first packet is the restarted server's empty bundle; the held touch goes out only with
    // the next explicit send.
    ExpectEmptyBundles(lateTarget);
    KWSendTUIOPacket();
    const std::optional<CursorFrame> frame = NextCursorFrame(lateTarget);
    ASSERT_TRUE(frame) << "the touch held meanwhile goes out";
    EXPECT_EQ(frame->alive, std::vector<int32_t>{0});
    ASSERT_EQ(frame->sets.size(), 1u);
    // Raw positions are divided by 65535, so 0x8000 and 0x4000 become about 0.5 and 0.25.
    EXPECT_FLOAT_EQ(frame->sets[0].x, 0x8000 / 65535.0f);
    EXPECT_FLOAT_EQ(frame->sets[0].y, 0x4000 / 65535.0f);

    const std::vector<std::string> errors = LinesOf(testing::internal::GetCapturedStderr());
    // One socket failure line per failing row, three in all; the ordinary target writes none.
    EXPECT_EQ(LinesBeginning(errors, "Failed to create OSC socket.").size(), 3u);
    int failed = 0;
    for (int device = 1; device <= count; ++device) {
        const Row& row = rows[device - 1];
        SCOPED_TRACE(row.what);
        const std::string target = row.host + ":" + std::to_string(row.port);
        const std::vector<std::string> reasons = LinesBeginning(errors, "TUIOServer: cannot start on " + target + ": ");
        const bool startsAtOnce = row.reason.empty();
        failed += !startsAtOnce;
        // The late-address row ends up initialized after its retry; the unresolved name and the
        // bad port stay uninitialized.
        EXPECT_EQ(ServerOf(static_cast<unsigned char>(device))->Initialized(), startsAtOnce || row.appearsLater);
        ASSERT_EQ(reasons.size(), startsAtOnce ? 0u : 1u) << "written once, however often tried";
        if (!startsAtOnce) {
            // The name row's expected reason stops at "(", so only the start of the resolver's
            // text is compared.
            EXPECT_EQ(reasons[0].rfind("TUIOServer: cannot start on " + target + ": " + row.reason, 0), 0u)
                << reasons[0];
        }
        EXPECT_EQ(log.count("Could not start the TUIO server on " + target), startsAtOnce ? 0u : 1u);
        const size_t boxesOfRow = std::count_if(boxes.begin(), boxes.end(), [&](const BoxSeen& box) {
            return box.text.find("on " + target + "\n") != std::string::npos;
        });
        EXPECT_EQ(boxesOfRow, startsAtOnce ? 0u : 1u);
    }
    // Each failing target adds one generic log line and one box, three of each; the status stays
    // mixed because two servers never start.
    EXPECT_EQ(log.count("Failed to initialize TUIO server!"), static_cast<size_t>(failed));
    EXPECT_EQ(boxes.size(), static_cast<size_t>(failed));
    EXPECT_EQ(TUIOStatusString(), "Some or all TUIO servers not running");
}
