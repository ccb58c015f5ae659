/*
 * Tests the Linux helpers against real processes, clocks and a private X server. The process tests
 * start children whose command lines are built from a per-run name. The tests then check which
 * process, if any, a name lookup returns. The clock tests bracket each call between readings of a
 * reference clock. The front-window tests start a fresh Xvfb for each case, point DISPLAY at it
 * only for that case, arrange windows and compare the reported executable name.
 */
#include "ChildProcess.h"
#include "Desktop.h"
#include "XvfbServer.h"

#include "linux/linuxMisc.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>

#include <unistd.h>

namespace {

// A name no other process on this machine carries.
std::string uniqueName()
{
    // The test's own pid keeps the name from clashing with a concurrent run, for example
    // "kwProbe4711".
    return "kwProbe" + std::to_string(getpid());
}

std::string programFileName(pid_t pid)
{
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program;
    // cmdline holds NUL-separated arguments, so this reads argv[0] only.
    std::getline(cmdline, program, '\0');
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so "cat" stays "cat"; "/opt/kw/cat"
    // gives "cat".
    return program.substr(program.rfind('/') + 1);
}

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    // This gives each instantiated case its name as the gtest suffix.
    return info.param.name;
}

// --- process scan -----------------------------------------------------------

struct ProcessCase {
    const char* name;
    // Builds the child's argv from the name being looked up, so each case sets how argv[0] relates
    // to it.
    std::function<std::vector<std::string>(const std::string&)> argv;   // from the wanted name
    bool found;
};

void PrintTo(const ProcessCase& c, std::ostream* out)
{
    *out << c.name;
}

class GetPIDByNameTest : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(GetPIDByNameTest, MatchesTheProgramFileNameExactly)
{
    const std::string wanted = uniqueName();
    EchoingCat child(GetParam().argv(wanted));
    // Only a program file name equal to the wanted one may match; otherwise the lookup must return
    // -1.
    EXPECT_EQ(getPIDByName(QString::fromStdString(wanted)), GetParam().found ? child.pid() : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, GetPIDByNameTest,
    ::testing::Values(
        ProcessCase{"FullPathWithArguments",
                    [](const std::string& n) {
                        return std::vector<std::string>{"/opt/kw/bin/" + n, "-u", "-"};
                    },
                    true},
        ProcessCase{"BareName", [](const std::string& n) { return std::vector<std::string>{n}; },
                    true},
        ProcessCase{"OtherCase",
                    [](const std::string& n) {
                        // With "kwProbe4711" this gives "/opt/KWProbe4711", which differs only in
                        // letter case.
                        return std::vector<std::string>{"/opt/KW" + n.substr(2)};
                    },
                    false},
        ProcessCase{"LongerName",
                    [](const std::string& n) { return std::vector<std::string>{n + "x", "-"}; },
                    false},
        ProcessCase{"NameAsFolder",
                    [](const std::string& n) {
                        // The wanted name appears here only as a folder; the file name is "cat".
                        return std::vector<std::string>{"/opt/" + n + "/cat"};
                    },
                    false}),
    caseName<ProcessCase>);

TEST(GetPIDByName, PathsAndTheEmptyNameMatchNothing)
{
    const std::string wanted = uniqueName();
    EchoingCat child({"/opt/kw/" + wanted});
    // The process's argv[0] is this very path, yet a wanted name with a slash finds nothing.
    EXPECT_EQ(getPIDByName(QString::fromStdString("/opt/kw/" + wanted)), -1);
    EXPECT_EQ(getPIDByName(QString()), -1);
}

TEST(GetPIDByName, ZombieIsSkipped)
{
    const std::string wanted = uniqueName();
    EchoingCat child({wanted});
    child.killToZombie();
    // Killed but not yet reaped, the child still has a /proc entry.
    EXPECT_EQ(getPIDByName(QString::fromStdString(wanted)), -1);
}

TEST(GetPIDByName, OneOfTwoMatchesIsReturned)
{
    const std::string wanted = uniqueName();
    EchoingCat first({wanted});
    EchoingCat second({"/usr/local/" + wanted, "-"});
    const int32_t pid = getPIDByName(QString::fromStdString(wanted));
    // The test does not fix which of the two processes is returned.
    EXPECT_TRUE(pid == first.pid() || pid == second.pid()) << pid;
}

TEST(GetVIRPProcessId, FindsAProcessNamedKwvirpwu)
{
    EchoingCat daemon({"/opt/kwvirplx/kwvirpwu", "-"});
    // Another daemon may run on this machine; any match must be one.
    const int32_t pid = getVIRPProcessId();
    ASSERT_GT(pid, 0);
    // The test checks only the program file name, since the pid may belong to a different daemon.
    EXPECT_EQ(programFileName(pid), "kwvirpwu");
}

// --- clock and time tag -----------------------------------------------------

constexpr double secondsFrom1900To1970 = 2208988800.0;
// A tag keeps seconds in its upper 32 bits and fractions of a second in the lower 32, so 2^32
// units make one second.
constexpr double tagUnitsPerSecond = 4294967296.0;

double monotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Converts to seconds as a double so it can be compared with secondsClock directly.
    return now.tv_sec + now.tv_nsec / 1e9;
}

TEST(OscCurrentTime, FirstTagIsTheWallClockSecond)
{
    const time_t before = time(nullptr);
    const uint64_t tag = oscCurrentTime();
    const time_t after = time(nullptr);
    // The upper 32 bits count seconds from 1900, so they must lie between the wall-clock seconds
    // taken around the call, shifted by the 1900-to-1970 offset.
    EXPECT_GE(tag >> 32, static_cast<uint64_t>(before + secondsFrom1900To1970));
    EXPECT_LE(tag >> 32, static_cast<uint64_t>(after + secondsFrom1900To1970));
}

TEST(OscCurrentTime, AdvancesWithTheMonotonicClock)
{
    // Makes an earlier call so that the two measured calls are not the first.
    oscCurrentTime();
    const double startLow = secondsClock();
    const uint64_t first = oscCurrentTime();
    const double startHigh = secondsClock();
    sleepForSeconds(0.05);
    const double endLow = secondsClock();
    const uint64_t second = oscCurrentTime();
    const double endHigh = secondsClock();
    // For example, 0.05 s of advance is about 214,748,365 units, which divide back to 0.05.
    const double advanced = static_cast<double>(second - first) / tagUnitsPerSecond;
    // The double behind a tag resolves about half a microsecond.
    EXPECT_GE(advanced, endLow - startHigh - 2e-6);
    // The outer readings bound the longest possible interval and the inner ones the shortest.
    EXPECT_LE(advanced, endHigh - startLow + 2e-6);
}

TEST(SecondsClock, ReadsTheMonotonicClock)
{
    const double before = monotonicNow();
    const double now = secondsClock();
    const double after = monotonicNow();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(SleepForSeconds, SleepsTheFractionOfASecond)
{
    const double before = secondsClock();
    sleepForSeconds(0.0125);
    const double slept = secondsClock() - before;
    EXPECT_GE(slept, 0.0125);
    // A second of slack allows for scheduling delays, but an extra whole second taken from the
    // fraction would fail.
    EXPECT_LT(slept, 1.0);   // no whole second from the fraction
}

// --- frontmost window -------------------------------------------------------

class EnvironmentVariable {
public:
    // Keeps name as a pointer, so the caller's string must outlive the object; here it is always a
    // literal.
    EnvironmentVariable(const char* name, const char* value) : name(name)
    {
        // A unique_ptr tells apart "was unset" and "was set to empty", so the destructor restores
        // exactly the old state.
        if (const char* old = getenv(name))
            saved = std::make_unique<std::string>(old);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    std::unique_ptr<std::string> saved;
};

struct FrontCase {
    const char* name;
    // Arranges the desktop; app is the pid of a running /bin/cat.
    std::function<void(Desktop&, pid_t app)> arrange;
    const char* expected;
};

void PrintTo(const FrontCase& c, std::ostream* out)
{
    *out << c.name;
}

class FrontProcessTest : public ::testing::TestWithParam<FrontCase> {};

TEST_P(FrontProcessTest, NameOfTheFrontWindowsExecutable)
{
    XvfbServer server;
    // DISPLAY points at the private server only while this test runs.
    EnvironmentVariable display("DISPLAY", server.display().c_str());
    Desktop desktop(server.display());
    // argv[0] differs from the executable: the name must come from /proc/PID/exe.
    EchoingCat app({"not-the-executable"});
    // The case arranges windows for the cat process, whose argv[0] does not name its executable.
    GetParam().arrange(desktop, app.pid());
    EXPECT_EQ(getFrontProcessName().toStdString(), GetParam().expected);
}

const FrontCase frontCases[] = {
    {"ActiveWindow",
     [](Desktop& d, pid_t app) {
         const Window w = d.createWindow();
         d.setPid(w, app);
         d.activate(w);
     },
     "cat"},
    {"ActiveWindowBeforeFocus",
     [](Desktop& d, pid_t app) {
         const Window active = d.createWindow();
         const Window focused = d.createWindow();
         d.setPid(active, app);
         // The focused window carries this test's pid, so the expected "cat" shows that the active
         // window wins.
         d.setPid(focused, static_cast<unsigned long>(getpid()));
         d.focus(focused);
         d.activate(active);
     },
     "cat"},
    {"ActiveWindowWithoutPid",
     [](Desktop& d, pid_t) { d.activate(d.createWindow()); }, ""},
    {"ActiveWindowGone",
     [](Desktop& d, pid_t app) {
         const Window w = d.createWindow();
         d.setPid(w, app);
         d.activate(w);
         // The active window then names a window that no longer exists.
         d.destroy(w);
     },
     ""},
    {"PidOfNoProcess",
     [](Desktop& d, pid_t) {
         const Window w = d.createWindow();
         // Names a pid that belongs to no running process.
         d.setPid(w, 0x7ffffff0);
         d.activate(w);
     },
     ""},
    {"NoActiveWindowUsesFocus",
     [](Desktop& d, pid_t app) {
         const Window w = d.createWindow();
         d.setPid(w, app);
         d.focus(w);
     },
     "cat"},
    {"ActiveWindowNoneUsesFocus",
     [](Desktop& d, pid_t app) {
         const Window w = d.createWindow();
         d.setPid(w, app);
         d.focus(w);
         // Setting the active window to None still falls back to the focused window.
         d.activate(None);
     },
     "cat"},
    {"FocusPointerRootWithoutAtoms", [](Desktop&, pid_t) {}, ""},
    {"FocusNone", [](Desktop& d, pid_t) { d.focus(None); }, ""},
};

INSTANTIATE_TEST_SUITE_P(Desktops, FrontProcessTest, ::testing::ValuesIn(frontCases),
                         caseName<FrontCase>);

TEST(FrontProcess, EmptyWithoutAnXServer)
{
    EnvironmentVariable display("DISPLAY", nullptr);
    // With DISPLAY unset, no X connection can be made and the name stays empty.
    EXPECT_EQ(getFrontProcessName().toStdString(), "");
}

} // namespace
