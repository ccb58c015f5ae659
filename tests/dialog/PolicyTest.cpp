// Mouse-emulation policy, touch enabling and the rebuild after the settings
// dialog, against the stand-in daemon and TUIO targets read with liblo.
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>

#include "../receiver/ReceiverFixture.h"
#include "DialogWidgets.h"
#include "prefs.h"
#include "Request.h"
#include "settingsdialog.h"

namespace {

// The program whose running flag the calibration test toggles and whose concurrency query it
// inspects.
const char* const kCalibration = "VIRP - KWCALIB";

class PolicyTest : public ReceiverFixture {
protected:
    // Both reasons are turned back on so that a failing test cannot leave forwarding paused for
    // the tests after it.
    void TearDown() override
    {
        // The reasons last for the process.
        for (const char* reason : {"calibrate", "activate"})
            KWSetTouchesEnabled(reason, true);
        ReceiverFixture::TearDown();
    }

    // Writes one device aimed at the first target's port, plus the given general lines, and opens
    // the session. It then consumes the empty bundles that reach that target first and loads the
    // settings.
    void OpenWith(std::vector<std::string> general)
    {
        std::vector<std::string> lines = {"[virp\\parameters]", "Number Of Devices=0x1", "tuio host=127.0.0.1",
                                          PortLine(targets[0].port())};
        lines.insert(lines.end(), general.begin(), general.end());
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        WriteFile(SettingsPath(), text + "<eof>\n");
        OpenSession();
        ExpectEmptyBundles(targets[0]);
        KWLoadSettings();
    }

    // The mouse-port value the daemon received from the call, which must send
    // exactly one request.
    template <class Call>
    std::optional<int32_t> MousePortAfter(Call call)
    {
        // The test fails unless the call made exactly one mouse-port request. The value returned
        // is the one the driver model last stored, so a value that did not change must still be
        // sent again.
        const size_t before = RequestsOf(kMousePortInterfaceCode);
        call();
        EXPECT_EQ(RequestsOf(kMousePortInterfaceCode), before + 1);
        return model.mousePortInterface();
    }

    // Sends one packet and reads the cursor frame it produces at the first target.
    std::optional<CursorFrame> Tick()
    {
        KWSendTUIOPacket();
        return NextCursorFrame(targets[0]);
    }

    static bool Touching(unsigned char device, int contact)
    {
        QMutexLocker lock(&gTUIOmutex);
        return deviceData[device].touching.value(contact);
    }
};

// Front name, '/'-separated exclusion list, mouse-emulation switch, pause, and the mouse-port
// value expected.
struct PolicyCase {
    const char* front;
    const char* excluded;
    bool mouseEmulation;
    bool paused;
    int32_t expected;
};

}  // namespace

TEST_F(PolicyTest, MouseEmulationFollowsTheFrontApplicationTheListTheSwitchAndThePause)
{
    OpenWith({});
    // One trailing ".exe" is stripped in any case, and the name is then compared case-sensitively
    // with each list entry. "Tool.EXE" matches "Other/Tool" and gives 0, "tool" against "Tool"
    // gives 1, and "Tool.exe.exe" leaves "Tool.exe" and gives 1. With the switch off or the
    // touches paused, the result is 0 whatever is in front.
    const PolicyCase cases[] = {
        {"Tool.exe", "Tool", true, false, 0},
        {"Tool.EXE", "Other/Tool", true, false, 0},
        {"Tool", "Tool", true, false, 0},
        {"tool", "Tool", true, false, 1},
        {"Tool.exe", "tool", true, false, 1},
        {"Viewer", "Tool", true, false, 1},
        {"", "Tool", true, false, 1},
        {"Tool.exe.exe", "Tool", true, false, 1},
        {"Toolexe", "Tool", true, false, 1},
        {"Viewer", "Tool", false, false, 0},
        {"Tool", "Tool", false, false, 0},
        {"Viewer", "", true, true, 0},
        {"Tool", "Tool", true, true, 0},
        {"Viewer", "", false, true, 0},
    };
    for (const PolicyCase& row : cases) {
        SCOPED_TRACE(std::string(row.front) + " in front of [" + row.excluded + "]" +
                     (row.mouseEmulation ? ", switch on" : ", switch off") + (row.paused ? ", paused" : ""));
        prefSetSetting("tuio apps without mouse emulation", QString(row.excluded).split('/'), KWPrefStringList, 0);
        prefSetSetting("tuio mouse emulation", row.mouseEmulation, KWPrefBool, 0);
        // Each step goes through MousePortAfter, so the reload, the pause change and the front
        // change must each send one mouse-port request.
        MousePortAfter([] { KWLoadSettings(); });
        MousePortAfter([&] { KWSetTouchesEnabled("calibrate", !row.paused); });
        EXPECT_EQ(MousePortAfter([&] { KWFrontProcessChanged(row.front); }), row.expected);
        // The periodic check must reach the same value as the front change did.
        EXPECT_EQ(MousePortAfter([] { KWUpdateMouseEmulation(); }), row.expected) << "the periodic check";
    }
}

TEST_F(PolicyTest, ExeIsStrippedFromTheFrontNameIgnoringCase)
{
    // Only a dotted ".exe" at the very end is stripped. ".exe" becomes empty, "exe" and "Toolexe"
    // stay as they are, and a trailing space stops the match.
    const std::vector<std::pair<QString, QString>> names = {
        {"Tool.exe", "Tool"}, {"Tool.EXE", "Tool"}, {"Tool.eXe", "Tool"}, {"Tool", "Tool"},
        {"Tool.exe.exe", "Tool.exe"}, {".exe", ""}, {"exe", "exe"}, {"Toolexe", "Toolexe"}, {"Tool.exe ", "Tool.exe "},
    };
    for (const auto& name : names)
        EXPECT_EQ(KWRemoveExeFromProcessName(name.first), name.second) << name.first.toStdString();
    // The stripped name is the one stored as the front process.
    KWFrontProcessChanged("Viewer.Exe");
    EXPECT_EQ(frontProcessName, "Viewer");
}

TEST_F(PolicyTest, DeactivatedApplicationLeavesTheMouseToTheDriver)
{
    // With the switch off the mouse port starts at 0. Deactivating sets it to 1 and stops the TUIO
    // server, whose target gets empty bundles. Activating restores both.
    OpenWith({"tuio mouse emulation=false"});
    EXPECT_EQ(model.mousePortInterface(), 0);
    KWDeactivateApplication();
    EXPECT_EQ(model.mousePortInterface(), 1);
    EXPECT_EQ(TUIOStatusString(), "TUIO server not running");
    ExpectEmptyBundles(targets[0]);
    KWActivateApplication();
    EXPECT_EQ(model.mousePortInterface(), 0);
    EXPECT_TRUE(TUIOStatusString().startsWith("TUIO Server running on 127.0.0.1:"));
}

TEST_F(PolicyTest, CalibrationRunsWhenTheDaemonAnswersZeroOrTheLinkIsClosed)
{
    OpenWith({});
    // While the link is open, the model's running flag decides the answer.
    model.setProgramRunning(kCalibration, true);
    EXPECT_TRUE(KWVIRPIsCalibrating());
    model.setProgramRunning(kCalibration, false);
    EXPECT_FALSE(KWVIRPIsCalibrating());
    const std::vector<kwvirpwu::Request> requests = daemon.requests();
    const auto query = std::find_if(requests.rbegin(), requests.rend(),
                                    [](const kwvirpwu::Request& request) { return request.code == kProgramConcurrencyCode; });
    ASSERT_NE(query, requests.rend());
    // The query ends in a NUL, which the + 1 below counts.
    const std::string text = "VIRP - KWCALIB|N|Y|N";
    EXPECT_EQ(query->input, kwvirpwu::Bytes(text.c_str(), text.c_str() + text.size() + 1));

    // With the link closed the call answers true without sending a query.
    KWApiClose();
    const size_t before = RequestsOf(kProgramConcurrencyCode);
    EXPECT_TRUE(KWVIRPIsCalibrating());
    EXPECT_EQ(RequestsOf(kProgramConcurrencyCode), before);
}

TEST_F(PolicyTest, ForwardingPausesWhileAnyReasonIsOffAndResumesWhenAllAreOn)
{
    OpenWith({"tuio send packets at virp rate=true"});
    // Two touches go down; the first frame is skipped and the second must list both.
    Deliver({Down(1, 1), Down(1, 2)});
    ASSERT_TRUE(NextCursorFrame(targets[0]));
    ASSERT_EQ(NextCursorFrame(targets[0]).value_or(CursorFrame()).alive.size(), 2u);

    // Turning one reason off sends mouse port 0 and lifts every touch at the next tick. Records
    // delivered while paused are dropped.
    EXPECT_EQ(MousePortAfter([] { KWSetTouchesEnabled("calibrate", false); }), 0);
    const std::optional<CursorFrame> lifted = Tick();
    ASSERT_TRUE(lifted);
    EXPECT_TRUE(lifted->alive.empty()) << "every touch lifted";
    EXPECT_FALSE(Touching(1, 1));
    EXPECT_FALSE(Touching(1, 2));
    Deliver({Down(1, 3), Up(1, 1)});
    EXPECT_FALSE(targets[0].pending()) << "records are dropped while paused";

    // A second reason goes off and then the first comes back on. The port stays 0 and records are
    // still dropped, so every reason must be on before forwarding resumes.
    EXPECT_EQ(MousePortAfter([] { KWSetTouchesEnabled("activate", false); }), 0);
    EXPECT_EQ(MousePortAfter([] { KWSetTouchesEnabled("calibrate", true); }), 0);
    Deliver({Down(1, 3)});
    EXPECT_FALSE(targets[0].pending()) << "one reason is still off";

    // With all reasons on the port returns to 1, and the Down that was dropped before is accepted
    // now.
    EXPECT_EQ(MousePortAfter([] { KWSetTouchesEnabled("activate", true); }), 1);
    Deliver({Down(1, 3)});
    EXPECT_EQ(NextCursorFrame(targets[0]).value_or(CursorFrame()).alive.size(), 1u);
}

TEST_F(PolicyTest, RebuildSendsTheOldServersGoodbyeFirstThenUsesTheStoredValues)
{
    OpenWith({});
    SettingsDialog dialog(nullptr);
    dialog.show();
    // The new port aims the rebuilt server at the second target.
    Find<QLineEdit>(dialog, "tuioPortLineEdit").setText(QString::number(targets[1].port()));
    ClickOk(dialog);
    ASSERT_EQ(dialog.result(), QDialog::Accepted);

    KWReloadTUIOServerAndSettings();
    std::vector<uint64_t> goodbye;
    std::vector<uint64_t> hello;
    // Two datagrams are read from each target. Every goodbye time tag from the old server must be
    // earlier than every time tag from the new one.
    for (int datagram = 0; datagram < 2; ++datagram) {
        for (const DecodedBundle& bundle : NextBundles(targets[0]))
            goodbye.push_back(bundle.timeTag);
        for (const DecodedBundle& bundle : NextBundles(targets[1]))
            hello.push_back(bundle.timeTag);
    }
    ASSERT_EQ(goodbye.size(), 2u);
    ASSERT_EQ(hello.size(), 2u);
    EXPECT_LT(*std::max_element(goodbye.begin(), goodbye.end()), *std::min_element(hello.begin(), hello.end()));
    EXPECT_EQ(TUIOStatusString(), QString("TUIO Server running on 127.0.0.1:%1").arg(targets[1].port()));
    KWSendTUIOPacket();
    EXPECT_FALSE(targets[0].pending()) << "the old target hears nothing more";
}

TEST_F(PolicyTest, RebuildPutsEveryTouchThatIsDownOnTheNewServerAtItsLastPosition)
{
    OpenWith({"tuio send packets at virp rate=true"});
    // One contact goes down and moves to 0x100; the down and the move arrive as two frames.
    Deliver({Down(1, 4), At(1, 4, 0x100, 0x100)});
    ASSERT_EQ(NextCursorFrame(targets[0]).value_or(CursorFrame()).alive.size(), 1u);
    ASSERT_TRUE(NextCursorFrame(targets[0]));

    KWReloadTUIOServerAndSettings();
    ExpectEmptyBundles(targets[0]);   // the old server's
    ExpectEmptyBundles(targets[0]);   // the new one's
    // The rebuild keeps the contact down. On the new server it appears as session 0 at x = 0x100 /
    // 65535.
    EXPECT_TRUE(Touching(1, 4));
    KWSendTUIOPacket();
    CursorFrame frame = NextCursorFrame(targets[0]).value_or(CursorFrame());
    EXPECT_EQ(frame.alive, std::vector<int32_t>{0}) << "a new session on the new server";
    ASSERT_EQ(frame.sets.size(), 1u);
    EXPECT_FLOAT_EQ(frame.sets[0].x, 0x100 / 65535.0f);

    // Stderr is captured to show that the move finds the re-created cursor without any complaint.
    testing::internal::CaptureStderr();
    Deliver({At(1, 4, 0x200, 0x200)});
    frame = NextCursorFrame(targets[0]).value_or(CursorFrame());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the move finds its cursor";
    EXPECT_EQ(frame.alive, std::vector<int32_t>{0});
    ASSERT_EQ(frame.sets.size(), 1u);
    EXPECT_FLOAT_EQ(frame.sets[0].x, 0x200 / 65535.0f);
    // A second Down for a contact that is already down sends nothing.
    Deliver({Down(1, 4)});
    EXPECT_FALSE(targets[0].pending()) << "the contact is down already";
}
