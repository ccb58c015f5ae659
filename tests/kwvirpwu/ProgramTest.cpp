// The kwvirpwu program: options, verbose lines, its settings folder, ending on SIGINT and SIGTERM.
#include "ChildProcess.h"
#include "Request.h"
#include "SettingsRecordBytes.h"
#include "TempFolder.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace kwtest;

namespace {

// The program with its standard output and error apart.
class Program : public ChildProcess {
public:
    // Puts the program path in front of the arguments and keeps standard error on its own stream,
    // so errorLine reads only what the program writes there.
    explicit Program(std::vector<std::string> arguments)
        : ChildProcess(withProgram(std::move(arguments)), ErrorsApart())
    {
    }

    // Each reader waits at most kwtest::kPatience and gives an empty optional when nothing arrives
    // in time.
    std::optional<std::string> outputLine() { return nextLine(kwtest::kPatience); }
    std::optional<std::string> errorLine() { return nextErrorLine(kwtest::kPatience); }
    std::optional<int> exitStatus() { return waitForExit(kwtest::kPatience); }

private:
    static std::vector<std::string> withProgram(std::vector<std::string> arguments)
    {
        // The path becomes the first argument, and the given arguments follow in their order.
        arguments.insert(arguments.begin(), KWVIRPWU_PROGRAM);
        return arguments;
    }
};

// Reads output lines until one contains `part`.
bool seesLine(Program& program, const std::string& part)
{
    // Stops on an empty optional, when no line comes within the patience. Lines read here are used
    // up, so a later call starts after the matched line.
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
    // rfind with position 0 tests whether the line starts with the prefix.
    if (!listening || listening->rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "no listening line: " << listening.value_or("(none)");
        // ADD_FAILURE records the line that was seen. The 0 lets the caller's ASSERT_NE stop the
        // test.
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(listening->substr(prefix.size())));
}

TEST(Program, BadOptionsPrintTheUsageAndExitWithTwo)
{
    // The cases cover a missing value, a port above 65535, trailing non-digits, an empty value, an
    // unknown option and a stray positional argument. Every one must give the same usage line.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--port"}, {"--port", "65536"}, {"--port", "41x"}, {"--port", ""}, {"extra"},
        {"--settings"}, {"--settings", ""},
    };
    for (const auto& arguments : cases) {
        // Several cases share "--port" or "--settings" as their first argument and so share that
        // trace label.
        SCOPED_TRACE(arguments.front());
        Program program(arguments);
        EXPECT_EQ(program.errorLine(), std::string("usage: kwvirpwu [--port N] [--verbose] [--settings <folder>]"));
        // Exit status 2 marks bad options. A settings folder that cannot be made gives 1 instead.
        EXPECT_EQ(program.exitStatus(), 2);
    }
}

TEST(Program, ServesVerboselyUntilSigintOrSigterm)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempFolder folder;
        // Port 0 lets the program take any free port, which listeningPort then reads back.
        Program program({"--port", "0", "--verbose", "--settings", folder.path()});
        const std::uint16_t port = listeningPort(program);
        ASSERT_NE(port, 0);

        TestClient client(port);
        ASSERT_EQ(client.connectError(), 0);
        client.announce();
        // Frame id 7, device 2, no input and an output capacity of 4 reappear in the verbose
        // request line checked below.
        client.sendRequest(7, kGetRotateCode, 2, {}, 4);
        const std::optional<RawFrame> answer = client.readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->payload, text("1"));
        // seesLine uses up lines, so the accepted line must come before the request line.
        EXPECT_TRUE(seesLine(program, "connection 1 accepted from 127.0.0.1:"));
        EXPECT_TRUE(seesLine(program, "request code 0x1b2470 device 2 in 0 out 4 (connection 1, frame 7)"));

        ASSERT_EQ(::kill(program.pid(), signal), 0);
        // Either signal must end the program with status 0.
        EXPECT_EQ(program.exitStatus(), 0);
    }
}

TEST(Program, WritesTheDefaultSettingsIntoANewFolderAndRunsAHealthySuite)
{
    TempFolder scratch;
    // Neither level of this nested path exists, so the program has to create both.
    const std::string folder = scratch / "opt/kwvirplx";
    Program program({"--port", "0", "--verbose", "--settings", folder});
    const std::uint16_t port = listeningPort(program);
    ASSERT_NE(port, 0);
    // The settings line follows directly after the listening line.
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
    // The whole file is compared, down to its closing "<eof>" line.
    EXPECT_EQ(ReadFile(folder + "/kwvirp.ini"), defaults);

    TestClient client(port);
    ASSERT_EQ(client.connectError(), 0);
    client.announce();
    ASSERT_TRUE(client.readFrame());
    EXPECT_EQ(client.call(1, kGetRotateCode, 1, {}, 8), Bytes(8, 0));
    EXPECT_EQ(client.call(2, kGetProductCode, 2, {}, 8), LittleEndian(1, 8));
    // The Rotate value 90 is written as 0x0000005A in the verbose line and in the file.
    EXPECT_EQ(client.call(3, kSettingsChangesCode, 0, recordBytes(dwordRecord(1, 1, "Rotate", 90)), 0), Bytes{});
    EXPECT_TRUE(seesLine(program, "kwvirp.ini: [virp\\parameters\\1] Rotate=0x0000005A"));
    const std::string changed = ReadFile(folder + "/kwvirp.ini");
    // The new key is added at the end of device 1's section, just before the header of section 2.
    EXPECT_NE(changed.find("Initialise=0x00000001\nRotate=0x0000005A\n[virp\\parameters\\2]"), std::string::npos)
        << changed;

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.exitStatus(), 0);
}

TEST(Program, KeepsTheSettingsFileItFinds)
{
    TempFolder folder;
    const std::string mine = "[virp\\parameters]\nNumber Of Devices=0x00000001\n";
    // An existing file with only one device must be left byte for byte.
    WriteFile(folder / "kwvirp.ini", mine);
    Program program({"--port", "0", "--verbose", "--settings", folder.path()});
    ASSERT_NE(listeningPort(program), 0);
    EXPECT_EQ(program.outputLine(), "settings in " + folder.path() + "/kwvirp.ini");
    // The program must not fill in the defaults that the file lacks.
    EXPECT_EQ(ReadFile(folder / "kwvirp.ini"), mine);
}

TEST(Program, ASettingsFolderThatCannotBeMadeEndsItWithOne)
{
    TempFolder folder;
    // A plain file stands where a folder is needed, so creating folder/file/kwvirplx fails.
    WriteFile(folder / "file", "");
    Program program({"--port", "0", "--settings", folder / "file/kwvirplx"});
    // The message names folder/file, the part that is not a folder, and gives the system's reason.
    EXPECT_EQ(program.errorLine(),
              "kwvirpwu: cannot create the settings folder " + (folder / "file") + ": Not a directory");
    EXPECT_EQ(program.exitStatus(), 1);
}

}  // namespace
