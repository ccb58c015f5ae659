// The kwvirpwu program: options, verbose lines, its settings folder, ending on SIGINT and SIGTERM.
#include "SettingsRecordBytes.h"
#include "TestClient.h"

#include "../support/TempFolder.h"
#include "../support/Uninterrupted.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kwtest;

namespace {

using Clock = std::chrono::steady_clock;

// The program running with its standard output and error on pipes.
class Program {
public:
    explicit Program(std::vector<std::string> arguments)
    {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        arguments.insert(arguments.begin(), KWVIRPWU_PROGRAM);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, KWVIRPWU_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("posix_spawn failed");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }

    ~Program()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            WaitpidUninterrupted(m_pid, nullptr);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // The next line of standard output, without its newline.
    std::optional<std::string> outputLine() { return line(m_out, m_outBuffer); }
    std::optional<std::string> errorLine() { return line(m_err, m_errBuffer); }

    // The exit status once the program has ended, or nullopt after the timeout.
    std::optional<int> exitStatus(milliseconds timeout = kPatience)
    {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (pidfd < 0)
            return std::nullopt;
        pollfd entry{pidfd, POLLIN, 0};
        const bool ended = PollUninterrupted(&entry, 1, static_cast<int>(timeout.count())) == 1;
        ::close(pidfd);
        int status = 0;
        if (!ended || WaitpidUninterrupted(m_pid, &status) != m_pid)
            return std::nullopt;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return m_pid; }

private:
    static std::optional<std::string> line(int fd, std::string& buffer)
    {
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            const std::size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string found = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return found;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd entry{fd, POLLIN, 0};
            if (left <= 0 || PollUninterrupted(&entry, 1, static_cast<int>(left)) != 1)
                return std::nullopt;
            char chunk[512];
            const ssize_t got = Uninterrupted([&] { return ::read(fd, chunk, sizeof chunk); });
            if (got <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outBuffer;
    std::string m_errBuffer;
};

// Reads output lines until one contains `part`.
bool seesLine(Program& program, const std::string& part)
{
    while (const std::optional<std::string> line = program.outputLine())
        if (line->find(part) != std::string::npos)
            return true;
    return false;
}

// The port from the program's first output line, 0 when the line is not that.
std::uint16_t listeningPort(Program& program)
{
    const std::optional<std::string> listening = program.outputLine();
    const std::string prefix = "listening on 127.0.0.1:";
    if (!listening || listening->rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "no listening line: " << listening.value_or("(none)");
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(listening->substr(prefix.size())));
}

TEST(Program, BadOptionsPrintTheUsageAndExitWithTwo)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--port"}, {"--port", "65536"}, {"--port", "41x"}, {"--port", ""}, {"extra"},
        {"--settings"}, {"--settings", ""},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.front());
        Program program(arguments);
        EXPECT_EQ(program.errorLine(), std::string("usage: kwvirpwu [--port N] [--verbose] [--settings <folder>]"));
        EXPECT_EQ(program.exitStatus(), 2);
    }
}

TEST(Program, ServesVerboselyUntilSigintOrSigterm)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempFolder folder;
        Program program({"--port", "0", "--verbose", "--settings", folder.path()});
        const std::uint16_t port = listeningPort(program);
        ASSERT_NE(port, 0);

        TestClient client(port);
        ASSERT_EQ(client.connectError(), 0);
        client.announce();
        client.sendRequest(7, 0x1b2470, 2, {}, 4);
        const std::optional<RawFrame> answer = client.readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->payload, text("1"));
        EXPECT_TRUE(seesLine(program, "connection 1 accepted from 127.0.0.1:"));
        EXPECT_TRUE(seesLine(program, "request code 0x1b2470 device 2 in 0 out 4 (connection 1, frame 7)"));

        ASSERT_EQ(::kill(program.pid(), signal), 0);
        EXPECT_EQ(program.exitStatus(), 0);
    }
}

TEST(Program, WritesTheDefaultSettingsIntoANewFolderAndRunsAHealthySuite)
{
    TempFolder scratch;
    const std::string folder = scratch / "opt/kwvirplx";
    Program program({"--port", "0", "--verbose", "--settings", folder});
    const std::uint16_t port = listeningPort(program);
    ASSERT_NE(port, 0);
    EXPECT_EQ(program.outputLine(), "settings in " + folder + "/kwvirp.ini");
    const std::string defaults = "[virp\\parameters]\n"
                                 "Number Of Devices=0x00000002\n"
                                 "[virp\\parameters\\1]\n"
                                 "Device Name=Touch screen 1\n"
                                 "Controller Type=Touch controller\n"
                                 "PortType=0x00000003\n"
                                 "Enabled=0x00000001\n"
                                 "Initialise=0x00000001\n"
                                 "[virp\\parameters\\2]\n"
                                 "Device Name=Touch screen 2\n"
                                 "Controller Type=Touch controller\n"
                                 "PortType=0x00000003\n"
                                 "Enabled=0x00000001\n"
                                 "Initialise=0x00000001\n"
                                 "<eof>\n";
    EXPECT_EQ(ReadFile(folder + "/kwvirp.ini"), defaults);

    TestClient client(port);
    ASSERT_EQ(client.connectError(), 0);
    client.announce();
    ASSERT_TRUE(client.readFrame());
    EXPECT_EQ(client.call(1, 0x1b2470, 1, {}, 8), Bytes(8, 0));
    EXPECT_EQ(client.call(2, 0x1b24cc, 2, {}, 8), littleEndian(1, 8));
    EXPECT_EQ(client.call(3, kSettingsChangesCode, 0, recordBytes(dwordRecord(1, 1, "Rotate", 90)), 0), Bytes{});
    EXPECT_TRUE(seesLine(program, "kwvirp.ini: [virp\\parameters\\1] Rotate=0x0000005A"));
    const std::string changed = ReadFile(folder + "/kwvirp.ini");
    EXPECT_NE(changed.find("Initialise=0x00000001\nRotate=0x0000005A\n[virp\\parameters\\2]"), std::string::npos)
        << changed;

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.exitStatus(), 0);
}

TEST(Program, KeepsTheSettingsFileItFinds)
{
    TempFolder folder;
    const std::string mine = "[virp\\parameters]\nNumber Of Devices=0x00000001\n";
    WriteFile(folder / "kwvirp.ini", mine);
    Program program({"--port", "0", "--verbose", "--settings", folder.path()});
    ASSERT_NE(listeningPort(program), 0);
    EXPECT_EQ(program.outputLine(), "settings in " + folder.path() + "/kwvirp.ini");
    EXPECT_EQ(ReadFile(folder / "kwvirp.ini"), mine);
}

TEST(Program, ASettingsFolderThatCannotBeMadeEndsItWithOne)
{
    TempFolder folder;
    WriteFile(folder / "file", "");
    Program program({"--port", "0", "--settings", folder / "file/kwvirplx"});
    EXPECT_EQ(program.errorLine(),
              "kwvirpwu: cannot create the settings folder " + (folder / "file") + ": Not a directory");
    EXPECT_EQ(program.exitStatus(), 1);
}

}  // namespace
