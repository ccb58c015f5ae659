// A start that fails: where its box shows and where nobody could see one,
// and what standard error says of a settings file that cannot be used.
#include "Desktop.h"
#include "ProgramFixture.h"
#include "ReadmeExample.h"
#include "TempFolder.h"
#include "XvfbServer.h"

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kSettingsFolder = "/opt/kwvirplx";
const std::string kSettingsFile = kSettingsFolder + "/kwvirp.ini";
const char* const kBoxTitle = "VIRP-TUIO-Server";
// The box's two lines; when no box can show, they go to standard error after the failure lines.
const std::vector<std::string> kBoxText = {
    "VIRP-TUIO-Server failed to start due to a critical error.",
    "Reason: Could not initialize the VIRP.",
};
const std::string kNoSettingsFile = "There is no settings file " + kSettingsFile + ".";

// Standard error of a failed start: the lines before the box, then those given.
std::vector<std::string> failureLines(const std::vector<std::string>& then)
{
    // The first two lines of standard error in every failed start; the callers' lines follow them.
    std::vector<std::string> lines = {"Critical error: KWApiOpen failure.  Cannot receive touch events from the VIRP.",
                                      "Failed to connect to the VIRP! exiting..."};
    lines.insert(lines.end(), then.begin(), then.end());
    return lines;
}

std::vector<std::string> withBoxText(std::vector<std::string> lines)
{
    lines.insert(lines.end(), kBoxText.begin(), kBoxText.end());
    return lines;
}

bool hasLineContaining(const std::vector<std::string>& lines, const std::string& part)
{
    // True when any line holds `part` anywhere in it, not only as a whole line.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

enum class Screen { None, Xvfb };
enum class Cause { NoSettingsFile, NoDaemon };

// One way of starting without a usable settings file or daemon, and whether a box window appears.
struct ScreenCase {
    const char* name;
    Screen screen;
    std::vector<std::string> environment;  // besides no platform chosen
    std::vector<std::string> arguments;
    Cause cause;
    bool boxShows;  // then a SIGTERM ends it
};

// Lets the test framework print a row by its name.
void PrintTo(const ScreenCase& row, std::ostream* out)
{
    *out << row.name;
}

class StartFailureTest : public ProgramFixture, public ::testing::WithParamInterface<ScreenCase> {
protected:
    std::unique_ptr<ChildProcess> start(const ScreenCase& row)
    {
        ChildOptions options = ErrorsApart(row.environment);
        // Without DISPLAY the program has no X server; the Xvfb case undoes this removal and
        // points DISPLAY at the fake one instead.
        options.removed = {"DISPLAY"};
        if (row.screen == Screen::Xvfb) {
            xvfb = std::make_unique<XvfbServer>();
            desktop = std::make_unique<Desktop>(xvfb->display());
            options.removed = {};
            options.environment.push_back("DISPLAY=" + xvfb->display());
        }
        // Applied after DISPLAY is added, so the Xvfb address stays in the environment the child
        // gets.
        options.environment = programEnvironment(options.environment);
        // Unless the row chooses a platform, any inherited QT_QPA_PLATFORM is removed so it cannot
        // decide the case.
        if (!hasLineContaining(row.environment, "QT_QPA_PLATFORM="))
            options.removed.push_back("QT_QPA_PLATFORM");
        std::vector<std::string> arguments = row.arguments;
        // The program's path goes first, ahead of the row's arguments.
        arguments.insert(arguments.begin(), VIRP_TUIO_SERVER);
        return std::make_unique<ChildProcess>(arguments, options);
    }

    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<Desktop> desktop;
};

TEST_P(StartFailureTest, EndsAtOnceWhereNobodySeesTheBoxAndWithTheSignalThatClosesOne)
{
    const ScreenCase& row = GetParam();
    // The daemon is stopped or the settings file deleted, never both.
    if (row.cause == Cause::NoDaemon)
        daemon.stop();
    else
        ASSERT_EQ(unlink(kSettingsFile.c_str()), 0);
    const std::vector<std::string> settingsLine =
        row.cause == Cause::NoSettingsFile ? std::vector<std::string>{kNoSettingsFile} : std::vector<std::string>{};
    auto program = start(row);

    // A visible box keeps the program running, so a SIGTERM must end it; its text must then appear
    // only in the box, not on standard error.
    if (row.boxShows) {
        ASSERT_TRUE(waitForErrorLines(*program, failureLines(settingsLine))) << joined(program->errorLines());
        ASSERT_TRUE(desktop->waitForWindowNamed(kBoxTitle, kPatience)) << "no box on the screen";
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitForExit(), SIGTERM);
        EXPECT_TRUE(waitForErrorLines(*program, {"Received Terminated... exiting..."}));
        EXPECT_FALSE(hasLineContaining(program->errorLines(), kBoxText[1])) << "the box's text went to the box";
    } else {
        // With no box to show, the program ends by itself with 0 and writes the box's text to
        // standard error.
        EXPECT_EQ(program->waitForExit(), 0) << "the box waits where nobody sees it";
        EXPECT_TRUE(waitForErrorLines(*program, withBoxText(failureLines(settingsLine))))
            << joined(program->errorLines());
        // Without a daemon, the settings file is fine and must not be mentioned.
        if (row.cause == Cause::NoDaemon) {
            EXPECT_FALSE(hasLineContaining(program->errorLines(), "settings file")) << joined(program->errorLines());
        }
    }
    // No case reaches the running state.
    EXPECT_FALSE(hasLineContaining(program->errorLines(), "Running..."));
}

// OffscreenOptionOnADesktop shows that "-platform offscreen" keeps the box away even when a
// display exists.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailureTest,
    ::testing::Values(
        ScreenCase{"NoDisplay", Screen::None, {}, {"-i"}, Cause::NoSettingsFile, false},
        ScreenCase{"OffscreenChosen", Screen::None, {"QT_QPA_PLATFORM=offscreen"}, {"-i"}, Cause::NoSettingsFile,
                   false},
        ScreenCase{"MinimalChosen", Screen::None, {"QT_QPA_PLATFORM=minimal"}, {"-i"}, Cause::NoSettingsFile, false},
        ScreenCase{"OffscreenOptionOnADesktop", Screen::Xvfb, {}, {"-platform", "offscreen", "-i"},
                   Cause::NoSettingsFile, false},
        ScreenCase{"OffscreenChosenWithoutDaemon", Screen::None, {"QT_QPA_PLATFORM=offscreen"}, {"-i"},
                   Cause::NoDaemon, false},
        ScreenCase{"BoxOnADesktop", Screen::Xvfb, {}, {"-i"}, Cause::NoSettingsFile, true}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

// Settings files that cannot be used, each made from the daemon's complete one.
constexpr uid_t kOtherUser = 4242;

void removeFile()
{
    unlink(kSettingsFile.c_str());
}
void dropEofLine()
{
    std::string example = readmeExampleFile();
    ASSERT_FALSE(example.empty()) << "README.md shows no complete file";
    // Cuts the file from its last "<eof>" line to the end, leaving the rest complete.
    example.erase(example.rfind("<eof>\n"));
    WriteFile(kSettingsFile, example);
}
void readableByItsOwnerOnly()
{
    ASSERT_EQ(chmod(kSettingsFile.c_str(), 0600), 0);
}
// The settings file becomes a symbolic link owned by kOtherUser; lchown changes the link's owner,
// not its target's.
void linkOfAnotherUser()
{
    const std::string target = kSettingsFolder + "/kwvirp-real.ini";
    ASSERT_EQ(rename(kSettingsFile.c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), kSettingsFile.c_str()), 0);
    ASSERT_EQ(lchown(kSettingsFile.c_str(), kOtherUser, kOtherUser), 0);
}
// Both the folder and the file become writable by all.
void writableByAllInAFolderOfAll()
{
    ASSERT_EQ(chmod(kSettingsFolder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(kSettingsFile.c_str(), 0666), 0);
}

// One unusable settings file: how to make it, whether the program runs as kOtherUser, and the line
// expected on standard error.
struct SettingsCase {
    const char* name;
    void (*prepare)();
    bool asOtherUser;
    std::string line;  // on standard error
};

void PrintTo(const SettingsCase& row, std::ostream* out)
{
    *out << row.name;
}

class SettingsProblemTest : public ProgramFixture, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsProblemTest, AFailedStartNamesTheSettingsFileAndWhy)
{
    const SettingsCase& row = GetParam();
    row.prepare();
    std::vector<std::string> arguments = {VIRP_TUIO_SERVER, "-i"};
    // setpriv starts the program as kOtherUser with no extra groups, so it cannot read the file
    // that readableByItsOwnerOnly makes mode 0600.
    if (row.asOtherUser)
        arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser),
                                             "--regid=" + std::to_string(kOtherUser), "--clear-groups"});
    ChildProcess program(arguments, ErrorsApart(programEnvironment()));

    // No display here, so no box can show and the program must end by itself within 40 s.
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(40)), 0);
    EXPECT_TRUE(waitForErrorLines(program, withBoxText(failureLines({row.line})))) << joined(program.errorLines());
    EXPECT_EQ(program.count("KWApiOpen - !healthy"), 1u) << joined(program.lines());
    // The refusal comes before any open request reaches the daemon.
    EXPECT_EQ(requestCount(kOpenRequestCode), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsProblemTest,
    ::testing::Values(
        SettingsCase{"NoFile", removeFile, false, kNoSettingsFile},
        SettingsCase{"NoEofLine", dropEofLine, false,
                     "The settings file " + kSettingsFile + " has no \"<eof>\" line."},
        SettingsCase{"UnreadableForTheUser", readableByItsOwnerOnly, true,
                     "The settings file " + kSettingsFile + " is refused: the reader may not read it."},
        SettingsCase{"LinkOfAnotherUser", linkOfAnotherUser, false,
                     "The settings file " + kSettingsFile + " is refused: a link of another user's."},
        SettingsCase{"WritableByAllInAFolderOfAll", writableByAllInAFolderOfAll, false,
                     "The settings file " + kSettingsFile +
                         " is refused: a file that is another user's or others may write, in a folder others may "
                         "write."}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

}  // namespace
