// The real program where no desktop is: no X display at all (as over ssh or
// from a service), or an X server without a system-tray host.
#include "Desktop.h"
#include "ProgramFixture.h"
#include "XvfbServer.h"

#include <csignal>
#include <optional>

namespace {

enum class Screen { None, XvfbWithoutTray };

struct DesktopCase {
    const char* name;
    Screen screen;
    bool daemonRuns;
    std::vector<std::string> arguments;
    // Lines on standard error, in this order; with `only`, nothing else.
    std::vector<std::string> errors;
    bool only;
    // Ends by itself with this status. Nothing: it runs until SIGTERM ends it.
    std::optional<int> status;
    bool forwardsTouches;
};

void PrintTo(const DesktopCase& row, std::ostream* out)
{
    *out << row.name;
}

const char* const kTrayNeedsDesktop =
    "The tray icon needs a desktop, and no X display can be opened: run with --no-icon to go on without it.";
const char* const kNoTray = "No system tray is available yet: the tray icon appears once a system tray starts.";

class WithoutDesktopTest : public ProgramFixture, public ::testing::WithParamInterface<DesktopCase> {
protected:
    // The user chose no Qt platform; the display is the test's own X server or none.
    std::unique_ptr<ChildProcess> start(const DesktopCase& row)
    {
        ChildOptions options = ErrorsApart();
        options.removed = {"QT_QPA_PLATFORM", "DISPLAY"};
        if (row.screen == Screen::XvfbWithoutTray) {
            xvfb = std::make_unique<XvfbServer>();
            // A client of its own keeps the server from ending with the program's last connection.
            desktop = std::make_unique<Desktop>(xvfb->display());
            options.removed = {"QT_QPA_PLATFORM"};
            options.environment.push_back("DISPLAY=" + xvfb->display());
        }
        options.environment = programEnvironment(options.environment);
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.begin(), VIRP_TUIO_SERVER);
        return std::make_unique<ChildProcess>(arguments, options);
    }

    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<Desktop> desktop;
};

TEST_P(WithoutDesktopTest, StartsOrEndsAsOnADesktopAndSaysWhatIsMissingOnStandardError)
{
    const DesktopCase& row = GetParam();
    if (!row.daemonRuns)
        daemon.stop();
    auto program = start(row);

    if (row.status) {
        EXPECT_EQ(program->waitForExit(), *row.status);
        const std::vector<std::string> errors = program->errorLines();
        if (row.only) {
            EXPECT_EQ(errors, row.errors);
        }
        EXPECT_TRUE(waitForErrorLines(*program, row.errors)) << joined(errors);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), "Running..."), 0);
    } else {
        ASSERT_TRUE(waitForErrorLines(*program, row.errors)) << joined(program->errorLines());
        if (row.forwardsTouches) {
            touch(1, 0, 0.25, 0.5);
            EXPECT_TRUE(listener.waitFor(frameWithAlive(1)));
        }
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitForExit(), SIGTERM);
    }
    EXPECT_EQ(program->lines(), std::vector<std::string>{}) << "nothing on standard output";
}

const std::vector<std::string> kStartFailure = {
    "Failed to connect to the VIRP! exiting...",
    "VIRP-TUIO-Server failed to start due to a critical error.",
    "Reason: Could not initialize the VIRP.",
};

INSTANTIATE_TEST_SUITE_P(
    Rows, WithoutDesktopTest,
    ::testing::Values(
        DesktopCase{"Help", Screen::None, true, {"--help"}, usageText(), true, 0, false},
        DesktopCase{"BadOption", Screen::None, true, {"-i", "--frobnicate"}, usageText(), true, 0, false},
        DesktopCase{"NoIcon", Screen::None, true, {"--no-icon"}, {"Running..."}, false, std::nullopt, true},
        DesktopCase{"NoOption", Screen::None, true, {}, {kTrayNeedsDesktop}, true, 0, false},
        DesktopCase{"DaemonAbsent", Screen::None, false, {"-i"}, kStartFailure, false, 0, false},
        DesktopCase{"TuioTargetCannotStart", Screen::None, true, {"-i", "-p", "70000"},
                    {"Failed to initialize TUIO server!", "Could not start the TUIO server on 127.0.0.1:70000",
                     "Running..."},
                    false, std::nullopt, false},
        DesktopCase{"NoTrayHost", Screen::XvfbWithoutTray, true, {}, {"Running...", kNoTray}, false, std::nullopt,
                    true}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

} // namespace
