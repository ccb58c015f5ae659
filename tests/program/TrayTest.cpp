// The tray icon of the real program under an X server with a tray host.
#include "ProgramFixture.h"
#include "TrayHost.h"

#include <csignal>

namespace {

// Builds on ProgramFixture. Its `tray` member is constructed after the base, so every test gets
// its own X server with a tray host already waiting.
class TrayTest : public ProgramFixture {
protected:
    std::unique_ptr<ChildProcess> startOnDesktop(std::vector<std::string> arguments = {})
    {
        // The program is pointed at the private X server and forced onto xcb.
        return startRunning(std::move(arguments), {"DISPLAY=" + tray.display(), "QT_QPA_PLATFORM=xcb"});
    }

    TrayHost tray;
};

TEST_F(TrayTest, TheIconDocksAClickOpensItsMenuAndQuitEndsTheProgram)
{
    auto program = startOnDesktop();
    const std::optional<ScreenRect> menu = tray.clickForMenu();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(tray.desktop.saveScreenshot(SCREENSHOT_DIR "/tray-menu.png"));

    // "&Quit" is the last entry.
    tray.desktop.click(menu->x + menu->width / 2, menu->y + menu->height - 8);
    EXPECT_EQ(program->waitForExit(), 0);
    EXPECT_EQ(program->count("Exiting..."), 1u);
    // Datagrams still queued are read first, so the check sees the last two bundles the program
    // sent before exiting.
    listener.receivePending();
    EXPECT_TRUE(endsWithEmptyBundles(listener.bundles()));
    EXPECT_EQ(mousePortRequests().back(), 1);
}

TEST_F(TrayTest, WithoutTheIconOptionNothingDocks)
{
    auto program = startOnDesktop({"-b", "127.0.0.1", "-i"});
    // By the first daemon check an icon would long have docked.
    ASSERT_TRUE(waitForMousePortRequests(2));
    // A zero wait checks only what is docked at this moment.
    EXPECT_FALSE(tray.desktop.waitForDockedIcons(1, std::chrono::milliseconds(0)));
}

TEST(LateTrayHost, TheIconDocksOnceATrayHostStarts)
{
    kwvirpwu::Daemon daemon{kwvirpwu::kDefaultPort};
    kwvirpwu::DriverModel model{"/opt/kwvirplx"};
    std::string error;
    ASSERT_TRUE(model.writeDefaultSettings(error)) << error;
    model.install(daemon);
    ASSERT_TRUE(daemon.start());
    // The X server starts without a tray host. The program has to report that no tray is available
    // before the host starts, so the icon can only dock afterwards.
    TrayHost tray(false);
    ChildProcess program({VIRP_TUIO_SERVER},
                         ErrorsApart(programEnvironment({"DISPLAY=" + tray.display(), "QT_QPA_PLATFORM=xcb"})));
    ASSERT_TRUE(waitForErrorLines(
        program, {"Running...", "No system tray is available yet: the tray icon appears once a system tray starts."}))
        << joined(program.errorLines());
    tray.startHost();
    EXPECT_TRUE(tray.desktop.waitForDockedIcons(1, kPatience)) << "no icon docked";
    program.signal(SIGTERM);
    // Ended by the signal, the program is expected to report SIGTERM as its status.
    EXPECT_EQ(program.waitForExit(), SIGTERM);
}

} // namespace
