/*
 * Exercises the library's life cycle against the fixture's daemon: KWApiInitEx or KWApiInit only
 * reads the settings folder, KWApiOpen connects, announces itself with a DATA_INIT frame and then
 * sends the open request, and KWApiClose and KWApiTerminate undo that so the cycle can run again.
 * Each test observes the outcome through shared fixture state: the daemon's recorded frames,
 * requests and connection count, and globals such as bBlockReads, gTraceLevel and
 * theAceThreadEnded. Open only succeeds after an init has found a complete settings file.
 */
#include "ApiFixture.h"

#include <cstring>

using kwvirpwu::Bytes;
using kwvirpwu::Frame;

namespace {

// One device named Front. WriteSettings ends the file with an <eof> line unless its second
// argument is false, and a file without that line counts as incomplete.
const std::initializer_list<std::string> kOneDevice = {
    "[virp\\parameters]",
    "Number Of Devices=0x1",
    "[virp\\parameters\\1]",
    "Device Name=Front",
};

}  // namespace

// Init only reads the file: there is no connection until open, and open is what clears
// bBlockReads.
TEST_F(ApiTest, InitReadsTheSettingsFolderAndOpenAnnouncesThenSendsTheOpenRequest)
{
    WriteSettings(kOneDevice);
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    EXPECT_EQ(myglobs::theInstance().path, Folder() + "/kwvirp.ini");
    EXPECT_EQ(daemon.connections(), 0) << "Init leaves the link alone";
    char name[16] = "";
    ASSERT_EQ(KWApiGetSettingSZ(1, "Device Name", name, sizeof name), 1);
    EXPECT_STREQ(name, "Front");

    EXPECT_EQ(bBlockReads, 1);
    ASSERT_EQ(KWApiOpen(), 1);
    EXPECT_EQ(bBlockReads, 0);
    EXPECT_EQ(KWApiIsApiActive(), 1);
    // The open request can reach the daemon after KWApiOpen returns, so the test waits for it
    // before reading the recorded frames.
    ASSERT_TRUE(daemon.waitUntil([&] { return CountOf(kOpenRequestCode) == 1; }));

    const std::vector<Frame> frames = daemon.frames();
    EXPECT_EQ(frames.at(0).type, DATA_INIT);
    // The announcement's payload is the characters listed, ending in a NUL.
    EXPECT_EQ(frames.at(0).payload, (Bytes{'v', 'i', 'r', 'p', 0}));
    const kwvirpwu::Request open = daemon.requests().at(0);
    EXPECT_EQ(open.code, kOpenRequestCode);
    EXPECT_EQ(open.device, 0u);
    EXPECT_EQ(open.inLength, 0u);
    EXPECT_EQ(open.outLength, 0u);
}

// Two incomplete states times three trace levels gives six runs, and each run must refuse both
// init and open.
TEST_F(ApiTest, WithoutACompleteSettingsFileNothingOpensAtAnyTraceLevel)
{
    struct Case {
        const char* what;
        bool writeFile;
    };
    const Case cases[] = {{"no settings file", false}, {"no <eof> line", true}};
    for (const Case& c : cases) {
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
            if (c.writeFile)
                WriteSettings(kOneDevice, false);
            gTraceLevel = level;
            StdoutCapture out(scratch / "out.txt");
            EXPECT_EQ(KWApiInitEx(Folder().c_str()), 0);
            EXPECT_EQ(KWApiOpen(), 0);
            const std::string text = out.Text();
            gTraceLevel = 0;
            // At level 0 only the "!healthy" lines are printed. Levels 1 and 2 add the call
            // traces, including the DWORD lookup that init makes.
            const std::string traced = level == 0 ? "" : "KWApiInit - called\nKWApiGetSettingDWORD called\n";
            const std::string opening = level == 0 ? "" : "KWApiOpen - called\n";
            EXPECT_EQ(text, traced + "KWApiInitEx - !healthy\n" + opening + "KWApiOpen - !healthy\n");
            EXPECT_EQ(KWApiIsApiActive(), 0);
            // The file is removed so the next run starts from nothing. In the "no settings file"
            // case there is nothing to remove, and the failed remove is ignored.
            std::remove((scratch / "conf/kwvirp.ini").c_str());
        }
    }
    EXPECT_EQ(daemon.connections(), 0);
    EXPECT_EQ(bBlockReads, 1);
}

// A refused init leaves open refused too. Only a later init, here the plain KWApiInit, that finds
// the complete file lets open succeed.
TEST_F(ApiTest, OpenBeforeInitRefusesAndALaterCompleteFileLetsItOpen)
{
    StdoutCapture out(scratch / "out.txt");
    EXPECT_EQ(KWApiOpen(), 0);
    EXPECT_EQ(out.Text(), "KWApiOpen - !healthy\n");

    WriteSettings(kOneDevice, false);
    EXPECT_EQ(KWApiInitEx(Folder().c_str()), 0);
    EXPECT_EQ(KWApiOpen(), 0);
    WriteSettings(kOneDevice);
    KWApiInit(Folder().c_str());
    EXPECT_EQ(KWApiOpen(), 1);
}

TEST_F(ApiTest, TheSettingsProblemNamesTheFileTriedUntilAnInitFindsAUsableOne)
{
    // The folder is given with a trailing slash, yet the problem text names the file with a single
    // separator.
    KWApiInit((Folder() + "/").c_str());
    const std::string line = "There is no settings file " + Folder() + "/kwvirp.ini.";
    char text[256];
    ASSERT_EQ(KWApiGetSettingsProblem(text, sizeof text), 1);
    EXPECT_EQ(text, line);
    char cut[12];
    std::memset(cut, 'x', sizeof cut);
    // With a length of 10, nine characters and a NUL are written, and byte 10 keeps its 'x'.
    ASSERT_EQ(KWApiGetSettingsProblem(cut, 10), 1);
    EXPECT_EQ(std::string(cut, 11), line.substr(0, 9) + '\0' + 'x');

    WriteSettings(kOneDevice);
    KWApiInit(Folder().c_str());
    std::strcpy(text, "untouched");
    // After a successful init there is no problem to report: the call returns 0 and leaves the
    // buffer as it was.
    EXPECT_EQ(KWApiGetSettingsProblem(text, sizeof text), 0);
    EXPECT_STREQ(text, "untouched");
}

TEST_F(ApiTest, InitWithoutAFolderFindsTheFileInTheInstallFolder)
{
    WriteFile(scratch / "opt/kwvirp.ini", "[virp\\parameters]\nNumber Of Devices=0x4\n<eof>\n");
    // With no folder passed, init falls back to the install folder, where this test wrote the file
    // under scratch/opt.
    ForceSettings("");
    ASSERT_EQ(KWApiInitEx(nullptr), 1);
    unsigned long count = 0;
    KWApiGetSettingDWORD(0, "Number Of Devices", &count);
    EXPECT_EQ(count, 4u);
}

// Each cycle makes a new connection, so the connection count and the open-request count both equal
// the cycle number. Rotate requests made while closed fail, leave their output and send nothing,
// which is why only 3 rotate requests are recorded.
TEST_F(ApiTest, InitOpenCloseTerminateRepeatsInOneProcess)
{
    WriteSettings(kOneDevice);
    daemon.setReply(kGetRotateCode, LittleEndian(90));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
        ASSERT_EQ(KWApiOpen(), 1);
        unsigned long rotation = 0;
        EXPECT_EQ(KWApiGetRotate(1, &rotation), 1);
        EXPECT_EQ(rotation, 90u);
        EXPECT_EQ(daemon.connections(), cycle);
        EXPECT_EQ(CountOf(kOpenRequestCode), static_cast<size_t>(cycle));

        KWApiClose();
        EXPECT_EQ(bBlockReads, 1);
        EXPECT_EQ(KWApiIsApiActive(), 0);
        EXPECT_TRUE(theAceThreadEnded);
        rotation = 7;
        EXPECT_EQ(KWApiGetRotate(1, &rotation), 0);
        EXPECT_EQ(rotation, 7u);
        KWApiTerminate();
    }
    EXPECT_EQ(CountOf(kGetRotateCode), 3u);
}

// A second open while already open is a no-op on the link: there is still one connection, one
// announcement and one open request.
TEST_F(ApiTest, SecondOpenWhileOpenKeepsTheLink)
{
    WriteSettings(kOneDevice);
    InitAndOpen();
    ASSERT_EQ(KWApiOpen(), 1);
    EXPECT_EQ(KWApiMousePortInterfaceEnable(1), 1);
    EXPECT_EQ(daemon.connections(), 1);
    EXPECT_EQ(CountOf(kOpenRequestCode), 1u);
    size_t announcements = 0;
    for (const Frame& frame : daemon.frames())
        announcements += frame.type == DATA_INIT;
    EXPECT_EQ(announcements, 1u);
}

// When the announcement goes unanswered, open fails before any open request is sent. Close still
// traces a terminate and ends the thread. Once answers resume, a fresh open succeeds.
TEST_F(ApiTest, UnansweredAnnouncementFailsTheOpenAndCloseStopsTheReactor)
{
    seams.answersInLinkSeconds();
    WriteSettings(kOneDevice);
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    daemon.setAnswerAnnouncements(false);
    gTraceLevel = 1;
    StdoutCapture out(scratch / "out.txt");
    EXPECT_EQ(KWApiOpen(), 0);
    KWApiClose();
    EXPECT_EQ(out.Text(),
              "KWApiOpen - called\nKWApiOpen - *** Failed ***\nKWApiClose called\nKWApiTerminate - Complete\n");
    EXPECT_TRUE(theAceThreadEnded);
    EXPECT_EQ(CountOf(kOpenRequestCode), 0u);
    EXPECT_EQ(bBlockReads, 1);

    daemon.setAnswerAnnouncements(true);
    EXPECT_EQ(KWApiOpen(), 1);
    EXPECT_TRUE(daemon.waitUntil([&] { return CountOf(kOpenRequestCode) == 1; }));
}

TEST_F(ApiTest, HousekeepingFunctions)
{
    char path[15];
    KWApiDefaultSettingsPath(path);
    // The default path is written with its terminating NUL, 15 bytes in all.
    EXPECT_EQ(std::string(path, sizeof path), std::string("/opt/kwvirplx/\0", 15));

    char ports[46];
    std::memset(ports, 'X', sizeof ports);
    EXPECT_EQ(KWApiGetComPortNames(ports), 1);
    // The nine names take 44 characters plus a NUL, so the 46th byte keeps its 'X'.
    EXPECT_EQ(std::string(ports, 46), std::string("COM1\nCOM2\nCOM3\nCOM4\nCOM5\nCOM6\nCOM7\nCOM8\nCOM9\0X", 46));

    EXPECT_EQ(gInstalling, 0);
    KWApiSetInstalling();
    EXPECT_EQ(gInstalling, 1);

    // Every platform query answers 0 here.
    for (int (*answer)() : {IsNT4Running, IsXPRunning, IsNTRunning, IsW98Running, IsW95Running,
                            IsW2KRunning, IsVistaRunning, IsWin7Running, IsWin8Running,
                            IsWDMRunning, IsWindows64Bit})
        EXPECT_EQ(answer(), 0);
}

// The copy behaves like strncpy with the given length. For "abcd", a length of 3 copies no NUL, 5
// adds one, and 7 pads with NULs. A length of 0 or a negative length writes nothing, and the
// buffer is returned in every case.
TEST_F(ApiTest, LastErrorCopiesAtMostTheLength)
{
    struct Case {
        int length;
        std::string expected;  // the 8-byte buffer afterwards
    };
    const Case cases[] = {
        {3, std::string("abcXXXXX", 8)},
        {4, std::string("abcdXXXX", 8)},
        {5, std::string("abcd\0XXX", 8)},
        {7, std::string("abcd\0\0\0X", 8)},
        {0, "XXXXXXXX"},
        {-1, "XXXXXXXX"},
    };
    SetLastErrorText("abcd");
    for (const Case& c : cases) {
        char buffer[8];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(KWApiGetLastError(buffer, c.length), buffer);
        EXPECT_EQ(std::string(buffer, sizeof buffer), c.expected) << "length " << c.length;
    }
    // Clears the text so later tests start without an error.
    SetLastErrorText("");
}
