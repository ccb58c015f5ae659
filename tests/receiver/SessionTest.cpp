/*
 * Tests opening, closing and rotation handling of the receiver session against the fixture's
 * daemon and model. SessionTest adds helpers that read the daemon's request and event logs and,
 * under gTUIOmutex, the deviceData map the library fills. Each test writes a settings file, sets
 * the model's rotation answers per device and opens the session. It then checks daemon requests,
 * debug log lines, device state or the TUIO cursor frames arriving at targets[0]. Table-driven
 * cases run in order on one fixture, so each starts from the state the previous one left.
 */
#include "ReceiverFixture.h"

#include <QFileInfo>

#include <algorithm>
#include <set>

#include "DebugLog.h"
#include "GivenUpRequests.h"

namespace {

// A successful open in the first test logs exactly this line and nothing else.
const char* const kFallbackWarning =
    "Warning: KWApiDefaultSettingsPath did not return valid path to kwvirp.ini. "
    "Using platform default instead.";
// Each failed open in the failure test must log this line exactly once.
const char* const kOpenFailure =
    "Critical error: KWApiOpen failure.  Cannot receive touch events from the VIRP.";

std::string RotatedCalibrationLine(unsigned degrees)
{
    char line[48];
    // The angle becomes eight upper-case hex digits, so 90 gives "rotatedcalibration=0x0000005A".
    std::snprintf(line, sizeof line, "rotatedcalibration=0x%8.8X", degrees);
    return line;
}

class SessionTest : public ReceiverFixture {
protected:
    void SetUp() override
    {
        ReceiverFixture::SetUp();
        char folder[1024] = "";
        KWApiDefaultSettingsPath(folder);
        // Skipping when that folder already holds kwvirp.ini keeps results independent of a file
        // outside the scratch folder; the path is joined without a separator, so the folder
        // reported must end in one.
        if (QFileInfo::exists(QString(folder) + "kwvirp.ini"))
            GTEST_SKIP() << "this machine has a settings file in " << folder;
    }

    std::set<uint64_t> DevicesAskedFor(uint64_t code) const
    {
        std::set<uint64_t> devices;
        // Repeated requests for one device collapse, and the set orders devices ascending, so a
        // device asked twice still equals {1, 2}.
        for (const kwvirpwu::Request& request : daemon.requests())
            if (request.code == code)
                devices.insert(request.device);
        return devices;
    }

    static std::pair<uint32_t, uint32_t> RotationsOf(unsigned char device)
    {
        QMutexLocker lock(&gTUIOmutex);
        const KWDeviceData& state = deviceData[device];
        // The pair holds the stored calibration first and the reported rotation second, the order
        // every expectation uses.
        return {state.rotatedCalibration, state.rotation};
    }

    static std::vector<unsigned char> KnownDevices()
    {
        QMutexLocker lock(&gTUIOmutex);
        const QList<unsigned char> keys = deviceData.keys();
        return std::vector<unsigned char>(keys.begin(), keys.end());
    }

    bool DaemonSawTheClose() const
    {
        // True once any daemon event line contains "closed by the client"; otherwise whatever
        // waitUntil gives when it stops waiting.
        return daemon.waitUntil([&] {
            const std::vector<std::string> events = daemon.events();
            return std::any_of(events.begin(), events.end(), [](const std::string& line) {
                return line.find("closed by the client") != std::string::npos;
            });
        });
    }

    // Global mode into targets[0], each change sent at once.
    void WriteForwardingSettings(int devices)
    {
        // The count is written as decimal digits after 0x, so it reads as intended only from 0 to
        // 9.
        WriteSettings({"[virp\\parameters]", "Number Of Devices=0x" + std::to_string(devices),
                       "tuio host=127.0.0.1", PortLine(targets[0].port()),
                       "tuio send packets at virp rate=true"});
    }
};

}  // namespace

TEST_F(SessionTest, OpeningUsesThePlatformFolderRegistersAndReadsEveryRotation)
{
    // Device 3 is logically deleted, so only devices 1 and 2 are asked and kept; device 2 has no
    // section, so its calibration stays 0 beside the reported 180, while device 1 pairs
    // calibration 90 with reported 270.
    WriteSettings({
        "[virp\\parameters]", "Number Of Devices=0x3",
        DeviceSection(1), RotatedCalibrationLine(90),
        DeviceSection(3), "Logically Deleted=0x1", RotatedCalibrationLine(180),
    });
    model.setAnswer(kGetRotateCode, 1, 270);
    model.setAnswer(kGetRotateCode, 2, 180);
    DebugLog log;
    ASSERT_TRUE(KWInitializeVIRP());
    EXPECT_EQ(log.lines(), std::vector<std::string>{kFallbackWarning});
    // Opening leaves 0x203 as the model's answer for kGetReadDataTypeCode; closing resets it to 0.
    EXPECT_EQ(model.answer(kGetReadDataTypeCode), 0x203u);
    EXPECT_TRUE(AnyDataCallbacks());
    EXPECT_EQ(DevicesAskedFor(kGetRotateCode), (std::set<uint64_t>{1, 2}));
    EXPECT_EQ(KnownDevices(), (std::vector<unsigned char>{1, 2}));
    EXPECT_EQ(RotationsOf(1), std::make_pair(90u, 270u));
    EXPECT_EQ(RotationsOf(2), std::make_pair(0u, 180u));
}

TEST_F(SessionTest, OpeningFailsWithoutACompleteSettingsFileOrADaemon)
{
    seams.answersInLinkSeconds();
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    // The cases share one fixture in order: no file at all, a file lacking its "<eof>" line, then
    // a complete file with the daemon stopped.
    const Case cases[] = {
        {"no settings file", [] {}},
        {"no <eof> line", [this] { WriteFile(SettingsPath(), "[virp\\parameters]\nNumber Of Devices=0x1\n"); }},
        {"no daemon", [this] {
             WriteSettings({"[virp\\parameters]", "Number Of Devices=0x1"});
             daemon.stop();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        DebugLog log;
        EXPECT_FALSE(KWInitializeVIRP());
        EXPECT_EQ(log.count(kOpenFailure), 1u);
        EXPECT_FALSE(AnyDataCallbacks());
        EXPECT_TRUE(KnownDevices().empty());
    }
    // No failed open reached the daemon, not even the first two, while it was still running.
    EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(SessionTest, ClosingReleasesEveryTouchAndEndsTheSessionKeepingTheDeviceState)
{
    WriteForwardingSettings(1);
    model.setAnswer(kGetRotateCode, 1, 90);
    // clearLogs makes the mouse-port request count per round, and KWDeinitializeTUIO at the end
    // lets the second round start its TUIO server afresh.
    for (bool restoreMouse : {false, true}) {
        SCOPED_TRACE(restoreMouse ? "restoring the mouse" : "leaving the mouse");
        daemon.clearLogs();
        ASSERT_TRUE(KWInitializeVIRP());
        ASSERT_TRUE(KWInitializeTUIOServer());
        ExpectEmptyBundles(targets[0]);
        ASSERT_TRUE(daemon.sendPointerData({Down(1, 1), Down(1, 2)}));
        // The first frame after the two downs is skipped; the next must list both touches as
        // alive.
        ASSERT_TRUE(NextCursorFrame(targets[0]));
        const std::optional<CursorFrame> down = NextCursorFrame(targets[0]);
        ASSERT_TRUE(down);
        ASSERT_EQ(down->alive.size(), 2u);

        KWDeinitializeVIRP(restoreMouse);
        EXPECT_EQ(model.answer(kGetReadDataTypeCode), 0u);
        EXPECT_FALSE(AnyDataCallbacks());
        EXPECT_EQ(RequestsOf(kMousePortInterfaceCode), restoreMouse ? 1u : 0u);
        EXPECT_EQ(model.mousePortInterface(), restoreMouse ? std::optional<int32_t>(1) : std::nullopt);
        EXPECT_EQ(KWApiIsApiActive(), 0);
        EXPECT_TRUE(DaemonSawTheClose());

        // A packet sent after the close carries no live cursors, while device 1 keeps its reported
        // rotation of 90.
        KWSendTUIOPacket();
        const std::optional<CursorFrame> frame = NextCursorFrame(targets[0]);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->alive.empty()) << "the touches were released";
        EXPECT_EQ(RotationsOf(1), std::make_pair(0u, 90u));
        KWDeinitializeTUIO();
        ExpectEmptyBundles(targets[0]);
    }
}

TEST_F(SessionTest, ARotationChangeIsSeenUntilTheRotationsAreReadAgain)
{
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x2"});
    OpenSession();
    EXPECT_FALSE(KWRotationHasChanged());

    struct Change {
        const char* what;
        std::function<void()> make;
        unsigned char device;
        std::pair<uint32_t, uint32_t> rotations;   // calibration, reported
    };
    // Device 5 lies beyond the two declared devices and becomes known only because a touch from it
    // is delivered before its rotation changes.
    const Change changes[] = {
        {"the daemon turns device 2", [this] { model.setAnswer(kGetRotateCode, 2, 90); }, 2, {0, 90}},
        {"to an odd angle", [this] { model.setAnswer(kGetRotateCode, 2, 45); }, 2, {0, 45}},
        {"device 1's calibration", [] { KWApiSetSettingDWORD(1, "rotatedcalibration", 180); }, 1, {180, 0}},
        {"a device met only through its touches", [this] {
             Deliver({At(5, 0, 1, 1)});
             model.setAnswer(kGetRotateCode, 5, 270);
         }, 5, {0, 270}},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        EXPECT_TRUE(KWRotationHasChanged());
        EXPECT_TRUE(KWRotationHasChanged()) << "the check stores nothing";
        // Only KWGetRotationData stores what the check saw, giving the pair expected for the
        // changed device.
        KWGetRotationData();
        EXPECT_EQ(RotationsOf(change.device), change.rotations);
        EXPECT_FALSE(KWRotationHasChanged()) << "one change is acted on once";
    }
}

// Device 1 is turned by 90 degrees: while its rotation cannot be read, its
// touches keep that turn.
TEST_F(SessionTest, ARotationThatCannotBeReadStaysAsLastKnown)
{
    WriteForwardingSettings(1);
    model.setAnswer(kGetRotateCode, 1, 90);
    OpenSession();
    ExpectEmptyBundles(targets[0]);
    for (const givenup::Way& way : givenup::all()) {
        SCOPED_TRACE(way.name);
        // Starts true so that a check which never runs inside way.around fails the expectation
        // below.
        bool changed = true;
        ASSERT_TRUE(way.around(daemon, [&] {
            changed = KWRotationHasChanged();
            KWGetRotationData();
        }));
        EXPECT_FALSE(changed);
        EXPECT_EQ(RotationsOf(1), std::make_pair(0u, 90u));
        // Reported rotation 90 maps (x, y) to (65535 - y, x): (0x8000, 0x4000) arrives at (0xbfff,
        // 0x8000). Down, move and up each give a frame; only the middle one is checked.
        Deliver({Down(1, 0), At(1, 0, 0x8000, 0x4000), Up(1, 0)});
        ASSERT_TRUE(NextCursorFrame(targets[0]));
        const std::optional<CursorFrame> moved = NextCursorFrame(targets[0]);
        ASSERT_TRUE(moved);
        ASSERT_EQ(moved->sets.size(), 1u);
        EXPECT_FLOAT_EQ(moved->sets[0].x, 0xbfff / 65535.0f);
        EXPECT_FLOAT_EQ(moved->sets[0].y, 0x8000 / 65535.0f);
        ASSERT_TRUE(NextCursorFrame(targets[0]));
    }
}

TEST_F(SessionTest, WithoutKnownDevicesTheRotationCheckAsksNothing)
{
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x0"});
    ASSERT_TRUE(KWInitializeVIRP());
    // Counted after opening, so only requests made by the check itself could change the number.
    const size_t before = daemon.requests().size();
    EXPECT_FALSE(KWRotationHasChanged());
    EXPECT_EQ(daemon.requests().size(), before);
}

TEST_F(SessionTest, TouchesFollowEachDevicesRotations)
{
    struct Device {
        unsigned rotatedCalibration;
        unsigned rotation;
        float x;   // of the position (0x8000, 0x4000)
        float y;
    };
    // For (0x8000, 0x4000): calibration 90 alone gives (y, 65535 - x) = (0x4000, 0x7fff); reported
    // 90 alone gives (0xbfff, 0x8000); 180 with 180 and 45 with 45 leave it unchanged; 270 with 90
    // gives (65535 - x, 65535 - y) = (0x7fff, 0xbfff).
    const Device devices[] = {
        {0, 0, 0x8000 / 65535.0f, 0x4000 / 65535.0f},
        {90, 0, 0x4000 / 65535.0f, 0x7fff / 65535.0f},
        {0, 90, 0xbfff / 65535.0f, 0x8000 / 65535.0f},
        {180, 180, 0x8000 / 65535.0f, 0x4000 / 65535.0f},
        {270, 90, 0x7fff / 65535.0f, 0xbfff / 65535.0f},
        {45, 45, 0x8000 / 65535.0f, 0x4000 / 65535.0f},
    };
    std::vector<std::string> lines = {"[virp\\parameters]", "Number Of Devices=0x6", "tuio host=127.0.0.1",
                                      PortLine(targets[0].port()), "tuio send packets at virp rate=true"};
    for (int i = 0; i < 6; ++i) {
        lines.push_back(DeviceSection(i + 1));
        lines.push_back(RotatedCalibrationLine(devices[i].rotatedCalibration));
        model.setAnswer(kGetRotateCode, i + 1, devices[i].rotation);
    }
    // Written directly with its "<eof>" line because the lines are built at run time, which
    // WriteSettings' initializer list cannot take.
    WriteFile(SettingsPath(), [&] {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text + "<eof>\n";
    }());
    OpenSession();
    ExpectEmptyBundles(targets[0]);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("device " + std::to_string(i + 1));
        const uint8_t device = static_cast<uint8_t>(i + 1);
        Deliver({Down(device, 0), At(device, 0, 0x8000, 0x4000), Up(device, 0)});
        ASSERT_TRUE(NextCursorFrame(targets[0]));
        const std::optional<CursorFrame> moved = NextCursorFrame(targets[0]);
        ASSERT_TRUE(moved);
        ASSERT_EQ(moved->sets.size(), 1u);
        EXPECT_FLOAT_EQ(moved->sets[0].x, devices[i].x);
        EXPECT_FLOAT_EQ(moved->sets[0].y, devices[i].y);
        ASSERT_TRUE(NextCursorFrame(targets[0]));
    }

    // Calibration 0 with reported 180 maps the same point to (65535 - x, 65535 - y).
    model.setAnswer(kGetRotateCode, 1, 180);
    ASSERT_TRUE(KWRotationHasChanged());
    KWGetRotationData();
    Deliver({Down(1, 0), At(1, 0, 0x8000, 0x4000)});
    ASSERT_TRUE(NextCursorFrame(targets[0]));
    const std::optional<CursorFrame> turned = NextCursorFrame(targets[0]);
    ASSERT_TRUE(turned);
    ASSERT_EQ(turned->sets.size(), 1u);
    EXPECT_FLOAT_EQ(turned->sets[0].x, 0x7fff / 65535.0f);
    EXPECT_FLOAT_EQ(turned->sets[0].y, 0xbfff / 65535.0f);
}

TEST_F(SessionTest, DeviceNamesOfTheVisibleDevices)
{
    WriteSettings({
        "[virp\\parameters]", "Number Of Devices=0x5",
        DeviceSection(1), "Device Name=Front",
        DeviceSection(3), "Device Name=Front",
        DeviceSection(4), "Device Name=Wall", "Logically Deleted=0x1",
        DeviceSection(5), "Device Name=Tête",
    });
    ASSERT_TRUE(KWInitializeVIRP());
    // Device 2 has no section and gets an empty name; devices 1 and 3 share "Front" and the map
    // keeps 3; deleted device 4 is left out; device 5's name is read as UTF-8.
    const QMap<QString, unsigned char> expected = {
        {"", 2}, {"Front", 3}, {QString::fromUtf8("Tête"), 5}};
    EXPECT_EQ(KWGetDeviceNames(), expected);
}
