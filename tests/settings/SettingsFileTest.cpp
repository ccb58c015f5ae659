/*
 * Tests the settings file layer against a scratch folder tree. It covers parsing by the file
 * rules, finding the file in search order, refusing files that are untrustworthy or not regular,
 * DWORD and escaped-text conversion, re-reading on change, waiting for and giving up on incomplete
 * files, restoring from backups, and flushing. The SettingsTest fixture routes the fixed folders
 * through TestSeams, counts the pauses between read attempts, and moves into work so relative
 * lookups hit the scratch copy. Reset clears the global state before and after each test, and Use
 * writes a file and points the setting path at it. Tests then call the public Settings functions
 * and check the global settings map, Path() and pauses_.
 */
#include "settings.h"

#include "Common.h"
#include "Kwapi.h"
#include "SettingSoonReads.h"
#include "StdoutCapture.h"
#include "TempFolder.h"
#include "TestSeams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Points the fixed places into a scratch folder, counts the pauses between
// read attempts and works in <scratch>/work so that "./kwvirp.ini" is ours.
class SettingsTest : public ::testing::Test {
protected:
    // Creates the scratch folders before anything points at them, since settingsIn and chdir both
    // need them to exist; a failed mkdir aborts the test.
    void SetUp() override
    {
        for (const char* sub : {"opt", "tmp", "tmp/kwtemp", "work", "data"})
            ASSERT_EQ(mkdir((scratch_ / sub).c_str(), 0755), 0);
        // The callback replaces the real wait between read attempts. pauses_ therefore counts how
        // many retries a read took, and onPause_ lets a test change the file in the middle of a
        // wait.
        seams_.settingsIn(scratch_ / "opt/", scratch_ / "tmp/", [this] {
            ++pauses_;
            if (onPause_)
                onPause_(pauses_);
        });
        // The working folder belongs to the whole process, so it is saved here and TearDown can
        // return to it for the next test.
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd_ = cwd;
        ASSERT_EQ(chdir((scratch_ / "work").c_str()), 0);
        // Runs after the seams and working folder are in place, so no path, map content or flag
        // from an earlier test leaks in.
        Reset();
    }

    void TearDown() override
    {
        // Cleared again on the way out so this test's forced path, map and flags do not reach the
        // next test.
        Reset();
        EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
    }

    // Puts every global the tests touch back to its starting state: no forced path, an empty map,
    // and noreadhack, gAllowFlushHack and gUnixInstalling all off.
    static void Reset()
    {
        ForceSettings("");
        Settings::SetDriverUpdateDone();
        settings.clear();
        noreadhack = gAllowFlushHack = gUnixInstalling = false;
    }

    // The tests treat an empty path as "no complete file in use" and a non-empty one as the file
    // the reader accepted.
    static const std::string& Path() { return myglobs::theInstance().path; }

    // Writes <scratch>/data/kwvirp.ini and makes it the settings file.
    std::string Use(const std::string& content)
    {
        // The name is the same on every call, so each Use overwrites the previous content and
        // re-points the setting path at the data folder.
        const std::string file = scratch_ / "data/kwvirp.ini";
        WriteFile(file, content);
        Settings::SetSettingPath(scratch_ / "data");
        Settings::SetDriverUpdateDone();
        return file;
    }

    TempFolder scratch_;
    int pauses_ = 0;
    std::function<void(int)> onPause_;

private:
    TestSeams seams_;
    std::string savedCwd_;
};

// Keys are "section\name" in lower case, which is how the tests expect the reader to store them.
typedef std::map<std::string, std::string> Values;

// complete records whether the reader accepted the file; the test checks it through a non-empty
// Path() after the read.
struct ParseCase {
    const char* what;
    std::string content;
    bool complete;
    Values expected;
};

TEST_F(SettingsTest, ParsesLinesByTheFileRules)
{
    const std::string install = GetSettingsFolder();
    // Adding "k=" gives a line of 65,534 characters (2 + 65,532), the longest line the cases
    // expect to be read in one piece. Appending "j=w" gives 65,537 characters: the first piece is
    // exactly "k=" plus longValue, and the rest, "j=w", is read as a line of its own.
    const std::string longValue(65532, 'a');
    // Adding "k=" gives exactly 1,048,576 characters before the line feed. The first piece yields
    // k=longValue, and the later pieces are all 'a' with no '=', so they are skipped. One more 'a'
    // makes the whole line too long, and it is skipped entirely.
    const std::string mebibyteLine((1 << 20) - 2, 'a');  // with "k=" before it
    // A complete file replaces the map whole; an incomplete one leaves it as it was.
    const Values kBefore = {{"before\\k", "kept"}};
    // Every incomplete case expects kBefore, since a file the reader rejects must leave the map
    // exactly as it was.
    const ParseCase cases[] = {
        {"sections, and lines after <eof> count", "[A]\nX=1\n<eof>\n[b]\ny=2\n", true,
         {{"a\\x", "1"}, {"b\\y", "2"}}},
        {"blanks around = kept, trailing blanks stripped", "[S]\nName = Value  \n<eof>\n", true,
         {{"s\\name ", " Value"}}},
        {"first = splits, no section yet", "a=b=c\n<eof>\n", true, {{"\\a", "b=c"}}},
        {"section line stripped first", "[Section] \nk=v\n<eof>\n", true, {{"section\\k", "v"}}},
        {"last character of a section line dropped", "[abc\nk=v\n<eof>\n", true, {{"ab\\k", "v"}}},
        {"lone bracket is the empty section", "[\nk=v\n<eof>\n", true, {{"\\k", "v"}}},
        {"names lower-cased, values kept", "[Dev]\nMyName=MiXeD Case\n<eof>\n", true,
         {{"dev\\myname", "MiXeD Case"}}},
        {"CR LF lines", "[S]\r\nk=v\r\n<eof>\r\n", true, {{"s\\k", "v"}}},
        {"mixed trailing CR, LF and blanks", "[s]\nk=v \r \r\n<eof> \r\n", true, {{"s\\k", "v"}}},
        {"last duplicate wins", "[s]\nk=1\n[S]\nK=2\n<eof>\n", true, {{"s\\k", "2"}}},
        {"empty lines and lines without = skipped", "\n   \nno equals\n[s]\n\nk=v\n<eof>\n", true,
         {{"s\\k", "v"}}},
        {"leading blanks kept", " [s]\n k = v\n<eof>\n", true, {{"\\ k ", " v"}}},
        {"virp folder replaced", "[a]\nvirp folder=%24%\\%APPDIR%\n[b]\nVirp Folder=%24%\\%APPDIR%\n"
                                 "[c]\nvirp folder=/usr/local/\n[d]\nvirp folder=%24%\\%appdir%\n<eof>\n",
         true,
         {{"a\\virp folder", install}, {"b\\virp folder", install},
          {"c\\virp folder", "/usr/local/"}, {"d\\virp folder", "%24%\\%appdir%"}}},
        {"<eof> is case-sensitive", "[s]\nk=v\n<EOF>\n", false, kBefore},
        {"<eof> must stand alone", "[s]\nk=v\n<eof> x\n <eof>\nx<eof>\n", false, kBefore},
        {"<eof> needs its line feed", "[s]\nk=v\n<eof>", false, kBefore},
        {"a last line without line feed is not read", "[s]\nk=v\n<eof>\nj=w", true, {{"s\\k", "v"}}},
        {"a line of 65,534 characters is read whole", "[s]\nk=" + longValue + "\n<eof>\n", true,
         {{"s\\k", longValue}}},
        {"longer lines are read in pieces", "[s]\nk=" + longValue + "j=w\n<eof>\n", true,
         {{"s\\k", longValue}, {"s\\j", "w"}}},
        {"a line of 1 MiB is still read in pieces", "[s]\nk=" + mebibyteLine + "\nj=w\n<eof>\n", true,
         {{"s\\k", longValue}, {"s\\j", "w"}}},
        {"a longer line is skipped whole", "[s]\nk=" + mebibyteLine + "a\nj=w\n<eof>\n", true,
         {{"s\\j", "w"}}},
    };
    // settings is reset to kBefore on every pass, so an incomplete case can show the map untouched
    // rather than carried over from the previous case.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        settings = kBefore;
        Use(c.content);
        Settings::ReadSettings();
        EXPECT_EQ(settings.ToMap(), c.expected);
        EXPECT_EQ(!Path().empty(), c.complete);
    }
}

// Healthy only looks for "<eof>" anywhere in the text, while the reader needs it alone on a line
// ending in a line feed. This file satisfies the first check but not the second.
TEST_F(SettingsTest, HealthyLooksForEofAnywhere)
{
    Use("[s]\nk=v\n<eof>");
    EXPECT_TRUE(Settings::Healthy());
    Settings::ReadSettings();  // incomplete for the reader
    // An incomplete file is retried 15 times, with a pause before each retry, before the reader
    // gives up and clears the path.
    EXPECT_EQ(pauses_, 15);
    EXPECT_TRUE(Path().empty());
    // Once the give-up has cleared the path, Healthy reports false as well.
    EXPECT_FALSE(Settings::Healthy());

    EXPECT_FALSE(TestFile((scratch_ / "missing").c_str()));
    WriteFile(scratch_ / "text", "a<eof>b");
    EXPECT_TRUE(TestFile((scratch_ / "text").c_str()));
    // The file is 8 bytes with a zero after the first byte; the search stops at that zero, so the
    // "<eof>" after it is never seen.
    WriteFile(scratch_ / "zero", std::string("a\0<eof>\n", 8));  // searched up to the first zero
    EXPECT_FALSE(TestFile((scratch_ / "zero").c_str()));
}

struct LocateCase {
    const char* what;
    std::vector<std::string> present;  // relative to the scratch folder
    std::string expected;              // "" for ./kwvirp.ini
};

TEST_F(SettingsTest, LocatesTheFileInSearchOrder)
{
    const std::string installed = "opt/kwvirp.ini";
    const std::string local = "work/kwvirp.ini";
    const std::string temporary = "tmp/kwtemp/kwvirp.ini";
    const LocateCase cases[] = {
        {"installation folder first", {installed, local, temporary}, scratch_ / installed},
        {"then the working folder", {local, temporary}, "./kwvirp.ini"},
        {"then the temporary folder", {temporary}, scratch_ / temporary},
        {"else the working folder, missing or not", {}, "./kwvirp.ini"},
    };
    for (const LocateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // All three places are cleared on each pass so that only the files in c.present exist
        // during the lookup.
        for (const std::string& name : {installed, local, temporary})
            unlink((scratch_ / name).c_str());
        for (const std::string& name : c.present)
            WriteFile(scratch_ / name, "[s]\nk=v\n<eof>\n");
        // The forced path is cleared so LocateSettings searches from scratch instead of keeping
        // the previous pass's result.
        ForceSettings("");
        Settings::LocateSettings();
        EXPECT_EQ(Path(), c.expected);
    }

    // While installing, none of the three usual places counts and only tmp/kwtemp/opt/kwvirplx is
    // searched. When nothing is there the path stays empty instead of falling back to
    // "./kwvirp.ini".
    gUnixInstalling = true;  // only the installer's copy counts
    ForceSettings("");
    Settings::LocateSettings();
    EXPECT_EQ(Path(), "");
    for (const char* sub : {"tmp/kwtemp/opt", "tmp/kwtemp/opt/kwvirplx"})
        ASSERT_EQ(mkdir((scratch_ / sub).c_str(), 0755), 0);
    WriteFile(scratch_ / "tmp/kwtemp/opt/kwvirplx/kwvirp.ini", "<eof>\n");
    Settings::LocateSettings();
    EXPECT_EQ(Path(), scratch_ / "tmp/kwtemp/opt/kwvirplx/kwvirp.ini");
}

// A user id other than the test's own, used for the foreign-owner and foreign-folder plants; only
// root can chown to it.
constexpr uid_t kNobody = 65534;

// Each way a file can be planted at a shared or relative place; the test expects only Good to be
// read.
enum class Plant { Good, Symlink, GroupWritable, OtherWritable, ForeignOwner, Folder, ForeignFolder, StickyFolder };

TEST_F(SettingsTest, SharedAndRelativePlacesNeedATrustworthyFile)
{
    const struct {
        Plant plant;
        bool used;
    } plants[] = {{Plant::Good, true},           {Plant::Symlink, false},
                  {Plant::GroupWritable, false}, {Plant::OtherWritable, false},
                  {Plant::ForeignOwner, false},  {Plant::Folder, false},
                  {Plant::ForeignFolder, false}, {Plant::StickyFolder, false}};
    const std::string content = "[s]\nk=planted\n<eof>\n";
    WriteFile(scratch_ / "elsewhere.ini", content);
    chmod((scratch_ / "elsewhere.ini").c_str(), 0644);

    // Runs every plant both in the working folder (the relative place) and in tmp/kwtemp (the
    // shared place).
    for (const char* place : {"work/kwvirp.ini", "tmp/kwtemp/kwvirp.ini"}) {
        for (const auto& p : plants) {
            SCOPED_TRACE(std::string(place) + " plant " + std::to_string(static_cast<int>(p.plant)));
            if ((p.plant == Plant::ForeignOwner || p.plant == Plant::ForeignFolder) && geteuid() != 0)
                continue;  // only root can hand a file to someone else
            const std::string file = scratch_ / place;
            const std::string folder = file.substr(0, file.rfind('/'));
            std::remove(file.c_str());
            // Folder ownership and mode are set on every pass, so only the ForeignFolder and
            // StickyFolder plants see an unusual folder.
            ASSERT_EQ(chown(folder.c_str(), p.plant == Plant::ForeignFolder ? kNobody : geteuid(), -1), 0);
            ASSERT_EQ(chmod(folder.c_str(), p.plant == Plant::StickyFolder ? 01777 : 0755), 0);
            switch (p.plant) {
            case Plant::Symlink:
                // The link points at a well-formed file with the same content, so refusing it can
                // only be because of the link itself.
                ASSERT_EQ(symlink((scratch_ / "elsewhere.ini").c_str(), file.c_str()), 0);
                break;
            case Plant::Folder:
                ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
                break;
            default:
                WriteFile(file, content);
                // 0664 makes the file group-writable and 0646 other-writable; every other plant
                // gets a plain 0644.
                chmod(file.c_str(), p.plant == Plant::GroupWritable   ? 0664
                                    : p.plant == Plant::OtherWritable ? 0646
                                                                      : 0644);
                if (p.plant == Plant::ForeignOwner) {
                    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
                }
            }
            // Reset clears the path, so the GetSettingSZ below has to locate and judge the planted
            // file anew.
            Reset();
            EXPECT_EQ(Settings::GetSettingSZ("s\\k", "default"), p.used ? "planted" : "default");
            // Restores the folder to our ownership and 0755 so the next pass can remove and
            // rewrite the file.
            ASSERT_EQ(chown(folder.c_str(), geteuid(), -1), 0);
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        }
        std::remove((scratch_ / place).c_str());
    }
}

// Lookups ignore case, and reads accept a lowercase "0x" with hex digits, ignoring anything after
// them. "0X", plain decimal, a bare "0x", an empty value and non-hex letters all fall back to the
// default 7, as does a missing key.
TEST_F(SettingsTest, DwordTexts)
{
    Use("[s]\nhex=0x1F\ntail=0x0000001Fzz\ncapital=0X1F\ndecimal=31\nbare=0x\nempty=\n"
        "letters=0xZZ\nlarge=0xffffffff\n<eof>\n");
    const struct {
        const char* key;
        unsigned long expected;
    } cases[] = {{"s\\hex", 31},       {"S\\HEX", 31},      {"s\\tail", 31},
                 {"s\\capital", 7},    {"s\\decimal", 7},   {"s\\bare", 7},
                 {"s\\empty", 7},      {"s\\letters", 7},   {"s\\large", 0xffffffffUL},
                 {"s\\missing", 7}};
    for (const auto& c : cases)
        EXPECT_EQ(Settings::GetSettingDWORD(c.key, 7), c.expected) << c.key;

    const struct {
        unsigned long value;
        const char* text;
    } stored[] = {{31, "0x0000001F"}, {0xABCDEF, "0x00ABCDEF"}, {(1UL << 32) + 5, "0x00000005"}};
    for (const auto& s : stored) {
        // Returns 1 because a file is in use; LocalChangesNeedAFileInUse shows 0 when there is
        // none.
        EXPECT_EQ(Settings::SetSettingDWORD("S\\Stored", s.value), 1);
        EXPECT_EQ(settings.Find("s\\stored").value_or("<none>"), s.text);
        EXPECT_EQ(Settings::GetSettingDWORD("s\\stored", 7), s.value & 0xffffffffUL);
    }
}

// On read only the first "\n" escape becomes a line feed; on write only the first line feed is
// escaped, so "x\ny\nz" is stored as "x\\ny\nz".
TEST_F(SettingsTest, FirstEscapedLineFeedBecomesALineFeed)
{
    Use("[s]\nk=a\\nb\\nc\n<eof>\n");
    EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "a\nb\\nc");
    EXPECT_EQ(Settings::GetSettingSZ("s\\missing", "fallback"), "fallback");

    EXPECT_EQ(Settings::SetSettingSZ("S\\New", "x\ny\nz"), 1);
    EXPECT_EQ(settings.Find("s\\new").value_or("<none>"), "x\\ny\nz");
    EXPECT_EQ(Settings::GetSettingSZ("s\\new", ""), "x\ny\nz");
}

// A change made while a file is in use goes into the map only and leaves the file as it is; with
// no file anywhere the call returns 0 and the map gets nothing.
TEST_F(SettingsTest, LocalChangesNeedAFileInUse)
{
    Use("[s]\nk=v\n<eof>\n");
    EXPECT_EQ(Settings::SetSettingSZ("s\\k", "local"), 1);
    EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "local");  // the file has not changed

    Reset();  // no file anywhere
    EXPECT_EQ(Settings::SetSettingSZ("s\\k", "lost"), 0);
    EXPECT_FALSE(settings.Contains("s\\k"));
}

// With noreadhack on, a set stores into the map without first re-reading the changed file, so k
// keeps the old "1". Once it is off, a later read picks up "22".
TEST_F(SettingsTest, NoReadHackStoresWithoutReReading)
{
    const std::string file = Use("[s]\nk=1\n<eof>\n");
    EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "1");
    WriteFile(file, "[s]\nk=22\n<eof>\n");
    noreadhack = true;
    EXPECT_EQ(Settings::SetSettingSZ("s\\other", "x"), 1);
    EXPECT_EQ(settings.Find("s\\k").value_or("<none>"), "1");
    noreadhack = false;
    EXPECT_TRUE(SettingSoonReads("s\\k", "22"));
}

// Sets the access and modification times to the same value, so a test can put a file back to an
// exact nanosecond after rewriting it.
void SetModificationTime(const std::string& file, const timespec& when)
{
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

timespec ModificationTime(const std::string& file)
{
    struct stat status;
    EXPECT_EQ(stat(file.c_str(), &status), 0);
    return status.st_mtim;
}

// Change detection must not rely on a whole-second modification time. A new nanosecond, a new
// size, a new status-change time and a different file renamed into place each have to trigger a
// re-read.
TEST_F(SettingsTest, ReReadsWhenTheFileChangesEvenWithinOneSecond)
{
    const std::string file = Use("[s]\nk=1\n<eof>\n");
    timespec first = ModificationTime(file);
    // Half a second leaves room for +1 ns without moving into the next second.
    first.tv_nsec = 500000000;
    SetModificationTime(file, first);
    EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "1");

    // Same size, same second, another nanosecond.
    WriteFile(file, "[s]\nk=2\n<eof>\n");
    timespec second = first;
    second.tv_nsec += 1;
    SetModificationTime(file, second);
    EXPECT_TRUE(SettingSoonReads("s\\k", "2"));

    // Another size, the same modification time.
    WriteFile(file, "[s]\nk=33\n<eof>\n");
    SetModificationTime(file, second);
    EXPECT_TRUE(SettingSoonReads("s\\k", "33"));

    // Same size and modification time: the status change tells.
    WriteFile(file, "[s]\nk=44\n<eof>\n");
    // The write updates the status-change time, and restoring the modification time does not undo
    // that, so it is the only thing left that differs.
    SetModificationTime(file, second);
    EXPECT_TRUE(SettingSoonReads("s\\k", "44"));

    // Same size and time, but another file renamed over it.
    const std::string replacement = scratch_ / "data/replacement";
    WriteFile(replacement, "[s]\nk=55\n<eof>\n");
    SetModificationTime(replacement, second);
    // The rename puts a different file at the same path with the same size and times.
    ASSERT_EQ(rename(replacement.c_str(), file.c_str()), 0);
    EXPECT_TRUE(SettingSoonReads("s\\k", "55"));
}

// The file lacks "<eof>" until the third pause completes it, so the read succeeds after exactly
// three pauses and the path stays set.
TEST_F(SettingsTest, WaitsForAnIncompleteFileToBeFinished)
{
    const std::string file = Use("[s]\nk=v\n");
    onPause_ = [&file](int pause) {
        if (pause == 3)
            WriteFile(file, "[s]\nk=v\n<eof>\n");
    };
    EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "v");
    EXPECT_EQ(pauses_, 3);
    EXPECT_EQ(Path(), scratch_ / "data/kwvirp.ini");
}

// Once all 15 pauses have passed without "<eof>", the read returns the default and leaves no file
// in use.
TEST_F(SettingsTest, GivesUpOnAFileThatStaysIncomplete)
{
    Use("[s]\nk=v\n");
    EXPECT_EQ(Settings::GetSettingSZ("s\\k", "default"), "default");
    EXPECT_EQ(pauses_, 15);
    EXPECT_TRUE(Path().empty());
}

// A writer that is not atomic leaves a prefix of the new file: a cut number,
// a missing key. Giving up on it keeps the last complete file's values, and
// the file, found again in the installation folder, is read again once it
// changes.
TEST_F(SettingsTest, AFileLeftHalfWrittenNeverShows)
{
    // The file is placed in the installation folder, so it is found by searching rather than
    // through Use.
    const std::string file = scratch_ / "opt/kwvirp.ini";
    WriteFile(file, "[s]\nport=0x00000D0D\nhost=127.0.0.1\n<eof>\n");
    EXPECT_EQ(Settings::GetSettingDWORD("s\\port", 0), 0xD0Du);

    const std::string next = "[s]\nport=0x00000D1E\nhost=127.0.0.2\n<eof>\n";
    // Cut just before "1E", so the port reads as a shorter number and host and "<eof>" are
    // missing: a prefix that must never be used.
    WriteFile(file, next.substr(0, next.find("1E")));
    // Polls until the first pause has happened. Every poll must still see the old port, and the
    // wait then runs through all 15 pauses before giving up.
    EXPECT_TRUE(PollUntil(
        [this] {
            EXPECT_EQ(Settings::GetSettingDWORD("s\\port", 0), 0xD0Du);
            return pauses_ > 0;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(pauses_, 15);
    EXPECT_EQ(Settings::GetSettingSZ("s\\host", ""), "127.0.0.1");
    EXPECT_EQ(pauses_, 15);  // unchanged since the give-up: no second wait

    WriteFile(file, next);
    // Once the complete file is written it differs from the abandoned one, so it is read again
    // without another wait.
    EXPECT_TRUE(SettingSoonReadsDWORD("s\\port", 0xD1E));
    EXPECT_EQ(Settings::GetSettingSZ("s\\host", ""), "127.0.0.2");
    EXPECT_EQ(Path(), file);
}

// A missing file is not waited for: the default comes back at once, and the next query searches
// again.
TEST_F(SettingsTest, MissingFileIsRetriedWithoutPausing)
{
    EXPECT_EQ(Settings::GetSettingDWORD("s\\k", 5), 5u);
    EXPECT_EQ(pauses_, 0);
    EXPECT_TRUE(Path().empty());

    WriteFile(scratch_ / "work/kwvirp.ini", "[s]\nk=0x9\n<eof>\n");
    EXPECT_EQ(Settings::GetSettingDWORD("s\\k", 5), 9u);  // the next query starts over
    EXPECT_EQ(Path(), "./kwvirp.ini");
}

// Kinds of non-regular entry put where a settings file or a backup is expected.
enum class Special { Fifo, LinkToZeros, LinkToRandom, Folder };

// Gives the trace label for each kind.
const char* NameOf(Special kind)
{
    switch (kind) {
    case Special::Fifo:
        return "FIFO";
    case Special::LinkToZeros:
        return "link to /dev/zero";
    case Special::LinkToRandom:
        return "link to /dev/urandom";
    case Special::Folder:
        return "folder";
    }
    // Only reached by a value outside the four enumerators.
    return "";
}

// Creates the entry of the given kind at path; a failure stops the calling test through the fatal
// assertion.
void MakeSpecial(Special kind, const std::string& path)
{
    switch (kind) {
    case Special::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
    case Special::LinkToZeros:
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        break;
    case Special::LinkToRandom:
        ASSERT_EQ(symlink("/dev/urandom", path.c_str()), 0);
        break;
    case Special::Folder:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    }
}

const Special kSpecials[] = {Special::Fifo, Special::LinkToZeros, Special::LinkToRandom, Special::Folder};

// A FIFO would block the open for ever, a device would feed the reader without
// end: the installed file counts as missing unless it is a regular file.
TEST_F(SettingsTest, OnlyARegularFileIsRead)
{
    const std::string file = scratch_ / "opt/kwvirp.ini";
    for (Special kind : kSpecials) {
        SCOPED_TRACE(NameOf(kind));
        MakeSpecial(kind, file);
        Reset();
        // The count starts at zero so it reflects only the read in this pass.
        pauses_ = 0;
        EXPECT_EQ(Settings::GetSettingSZ("s\\k", "default"), "default");
        EXPECT_EQ(pauses_, 0) << "not opened, so no wait for the rest of it";
        EXPECT_TRUE(Path().empty());
        // Forces the path to the special entry so Healthy and TestFile are checked on it directly,
        // not through a search.
        ForceSettings(file);
        EXPECT_FALSE(Settings::Healthy());
        EXPECT_FALSE(TestFile(file.c_str()));
        std::remove(file.c_str());
    }
}

// The installation folder lists several backup names, including a folder entry and a name in
// another form, while the data folder holds their contents. The only backup the tests expect to be
// restored is the one holding kRestored. The others are incomplete, have no content in the data
// folder, are listed as a folder, or are named differently.
class RecoveryTest : public SettingsTest {
protected:
    // Backup names are listed in the installation folder; their contents are
    // taken from the settings file's own folder.
    void SetUp() override
    {
        SettingsTest::SetUp();
        for (const char* name : {"kwvirp.ini.bak.20240101", "kwvirp.ini.bak.20250101",
                                 "kwvirp.ini.bak.20260101", "kwvirp.ini.bak.1999"})
            WriteFile(scratch_ / (std::string("opt/") + name), "listed only");
        ASSERT_EQ(mkdir((scratch_ / "opt/kwvirp.ini.bak.2099").c_str(), 0755), 0);

        WriteFile(scratch_ / "data/kwvirp.ini.bak.20240101", kRestored);
        WriteFile(scratch_ / "data/kwvirp.ini.bak.20250101", "[s]\nk=incomplete\n");
        WriteFile(scratch_ / "data/kwvirp.ini.bak.2099", "[s]\nk=from a folder entry\n<eof>\n");
        WriteFile(scratch_ / "data/kwvirp.ini.bak.1999", "[s]\nk=other prefix\n<eof>\n");
        // The snapshot of the data folder lets tests check that recovery leaves no extra file
        // behind.
        before_ = Entries(scratch_ / "data");
    }

    static constexpr const char* kRestored = "[s]\nk=restored\n<eof>\n";
    std::set<std::string> before_;
};

// 12 pauses: eleven plain waits, then recovery before the twelfth. The restored file must keep the
// 0640 mode of the file it replaces.
TEST_F(RecoveryTest, RestoresTheNewestCompleteBackupOfAnIncompleteFile)
{
    const std::string file = Use("[s]\nk=broken\n");
    chmod(file.c_str(), 0640);
    before_.insert("kwvirp.ini");

    EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "restored");
    EXPECT_EQ(pauses_, 12);  // eleven plain waits, then recovery before the twelfth
    EXPECT_EQ(ReadFile(file), kRestored);
    EXPECT_EQ(Entries(scratch_ / "data"), before_);  // no temporary file left behind
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// With no file at all, recovery happens on the first query, with no pause.
TEST_F(RecoveryTest, RestoresAMissingFileAtOnce)
{
    Settings::SetSettingPath(scratch_ / "data");
    EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "restored");
    EXPECT_EQ(pauses_, 0);
    EXPECT_EQ(ReadFile(scratch_ / "data/kwvirp.ini"), kRestored);
    before_.insert("kwvirp.ini");
    EXPECT_EQ(Entries(scratch_ / "data"), before_);
}

// A newer backup that holds "<eof>" but that the reader cannot finish is passed over.
TEST_F(RecoveryTest, PassesOverANewerBackupTheReaderFindsIncomplete)
{
    // Both texts contain "<eof>", but the first lacks the final line feed and the second has it
    // inside a value, so the reader rejects both and the older complete backup wins.
    for (const char* newer : {"[s]\nk=unended\n<eof>", "[s]\nk=<eof>\n"}) {
        SCOPED_TRACE(newer);
        WriteFile(scratch_ / "data/kwvirp.ini.bak.20250101", newer);
        std::remove((scratch_ / "data/kwvirp.ini").c_str());
        Settings::SetSettingPath(scratch_ / "data");
        Settings::SetDriverUpdateDone();
        EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "restored");
        EXPECT_EQ(ReadFile(scratch_ / "data/kwvirp.ini"), kRestored);
    }
}

// Each special entry takes the newest backup name in turn, and each must be passed over in favour
// of the complete one.
TEST_F(RecoveryTest, PassesOverANewerBackupThatIsNotARegularFile)
{
    const std::string newest = scratch_ / "data/kwvirp.ini.bak.20260101";
    for (Special kind : kSpecials) {
        SCOPED_TRACE(NameOf(kind));
        MakeSpecial(kind, newest);
        std::remove((scratch_ / "data/kwvirp.ini").c_str());
        Settings::SetSettingPath(scratch_ / "data");
        Settings::SetDriverUpdateDone();
        EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "restored");
        EXPECT_EQ(ReadFile(scratch_ / "data/kwvirp.ini"), kRestored);
        std::remove(newest.c_str());
    }
}

// The only complete backup is removed first, so nothing qualifies and the broken file must stay as
// it was.
TEST_F(RecoveryTest, KeepsTheFileWhenNoBackupIsComplete)
{
    std::remove((scratch_ / "data/kwvirp.ini.bak.20240101").c_str());
    const std::string file = Use("[s]\nk=broken\n");
    Settings::RecoverSettings();
    EXPECT_EQ(ReadFile(file), "[s]\nk=broken\n");
}

// The text WriteSettingsToFile writes for the map as it is.
std::string WrittenSettings()
{
    FILE* file = tmpfile();
    if (file == nullptr)
        return "no temporary file";
    const bool written = WriteSettingsToFile(file);
    std::rewind(file);
    std::string text;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        text.append(block, got);
    std::fclose(file);
    return written ? text : "not written";
}

// Each section appears once, sections are ordered by their first key, and lines within a section
// are sorted by their text. Every value of the empty section gets its own "[]" line.
TEST_F(SettingsTest, WritesEachSectionOnceWithSortedLines)
{
    const struct {
        const char* what;
        Values values;
        const char* text;
    } cases[] = {
        {"interleaved sections", {{"a\\a", "1"}, {"a\\b\\y", "2"}, {"a\\z", "3"}},
         "[a]\na=1\nz=3\n[a\\b]\ny=2\n<eof>\n"},
        {"the empty section", {{"\\top", "t"}, {"a\\x", "1"}}, "[]\ntop=t\n[a]\nx=1\n<eof>\n"},
        {"lines sorted by their text", {{"s\\a", "1"}, {"s\\a b", "2"}}, "[s]\na b=2\na=1\n<eof>\n"},
        {"nothing", {}, "<eof>\n"},
        // Sections in the order of their first key, a deeper one before its
        // parent when its key sorts first; each value of the empty section
        // under a line of its own; names that sort around "=".
        {"sections of every order",
         {{"\\z", "last of the empty section"},
          {"\\a", "1"},
          {"\\", "empty name, empty section"},
          {"1\\x", "digit section"},
          {"a\\a", "1"},
          {"a\\b\\y", "2"},
          {"a\\z", "3"},
          {"a\\b", "section a, name b"},
          {"a\\b\\c\\d", "deeper"},
          {"a b\\k", "space sorts first"},
          {"a[\\k", "bracket"},
          {"a]\\k", "closing bracket"},
          {"s\\a", "1"},
          {"s\\a b", "2"},
          {"s\\a-", "3"},
          {"s\\a>", "4"},
          {"s\\", "empty name"},
          {"s\\multi", "one\ntwo"},
          {"s\\eq", "x=y=z"},
          {"virp\\parameters\\1\\a", "0x00000001"},
          {"virp\\parameters\\1\\rotate", "0x0000005A"},
          {"virp\\parameters\\1\\toolbars\\0\\edge", "0x00000002"},
          {"virp\\parameters\\10\\rotate", "0x000000B4"},
          {"virp\\parameters\\number of devices", "0x0000000A"},
          {"virp\\version", "5"},
          {"virp\\parameters\\1\\toolbars\\0\\actiondata:0:0", ""}},
         "[1]\nx=digit section\n"
         "[]\n=empty name, empty section\n[]\na=1\n[]\nz=last of the empty section\n"
         "[a b]\nk=space sorts first\n[a[]\nk=bracket\n"
         "[a]\na=1\nb=section a, name b\nz=3\n[a\\b\\c]\nd=deeper\n[a\\b]\ny=2\n"
         "[a]]\nk=closing bracket\n"
         "[s]\n=empty name\na b=2\na-=3\na=1\na>=4\neq=x=y=z\nmulti=one\\ntwo\n"
         "[virp\\parameters\\10]\nrotate=0x000000B4\n"
         "[virp\\parameters\\1]\na=0x00000001\nrotate=0x0000005A\n"
         "[virp\\parameters\\1\\toolbars\\0]\nactiondata:0:0=\nedge=0x00000002\n"
         "[virp\\parameters]\nnumber of devices=0x0000000A\n[virp]\nversion=5\n<eof>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings = c.values;
        EXPECT_EQ(WrittenSettings(), c.text);
    }
}

// file is read first, then stored is assigned directly and change runs with flushing allowed.
// leftOut must vanish after the flush and re-read, and readBack lists the values expected to come
// back altered.
struct LeftOutCase {
    const char* what;
    std::string file;  // read first
    Values stored;     // then put into the map as they stand
    std::set<std::string> leftOut;
    std::vector<std::string> traced;  // the keys left out in key order, as printed
    std::function<void()> change = {};  // then run with the flush switch on
    Values readBack = {};  // values that read back otherwise than they were stored
};

// With no link, applying writes into the local copy and flushes it, which is why callers turn on
// the flush flag first.
void SetAndApplyLocally(int device, const char* name, const char* value)
{
    ASSERT_EQ(KWApiSetSettingSZ(device, name, value), 1);
    KWApiApplyNoReload();  // no link: into the local copy, then flushed
}

// What the reader would take as another key or value, or as a section line
// that files the lines after it elsewhere, is left out of a flush with a
// trace line; everything else reads back as it was, a value without the
// blanks and carriage returns at its end.
TEST_F(SettingsTest, AFlushLeavesOutWhatWouldReadBackAsSomethingElse)
{
    // The older folder holds the file Settings::Upgrade merges from in the upgrade case.
    const std::string older = scratch_ / "older";
    ASSERT_EQ(mkdir(older.c_str(), 0755), 0);
    WriteFile(older + "/kwvirp.ini", "[virp\\parameters]\nNumber Of Devices=0x2\n<eof>\n");
    const std::string nul(1, '\0');
    // 65,533 's' make the section line "[" + name + "]" 65,535 characters long, one more than the
    // reader takes whole; 65,532 's' still fit. The same limit applies to values: "long=" plus
    // 65,530 characters is 65,535, while "longest=" plus 65,526 is 65,534.
    const std::string longSection = std::string(65533, 's') + "\\k";
    const LeftOutCase cases[] = {
        {"a name that begins a section line once split at its last backslash",
         "[virp\\parameters\\1]\nx\\[y=1\nx\\w=3\nz=2\n<eof>\n", {}, {"virp\\parameters\\1\\x\\[y"},
         {"virp\\parameters\\1\\x\\[y"}},
        {"a zero byte in a section", "[virp\\par" + nul + "ameters]\nk=1\nj=2\n[s]\nk=3\n<eof>\n", {},
         {"virp\\par" + nul + "ameters\\j", "virp\\par" + nul + "ameters\\k"},
         {"virp\\par\\x00ameters\\j", "virp\\par\\x00ameters\\k"}},
        {"a zero byte in a name and in a value", "[s]\na" + nul + "b=1\nc=d" + nul + "e\nf=2\n<eof>\n", {},
         {"s\\a" + nul + "b", "s\\c"}, {"s\\a\\x00b", "s\\c"}},
        {"a key without a section", "[s]\nk=1\n<eof>\n", {{"loose", "1"}}, {"loose"}, {"loose"}},
        {"a key in upper case", "[s]\nk=1\n<eof>\n", {{"s\\Key", "1"}}, {"s\\Key"}, {"s\\Key"}},
        {"line feeds in a name and in a section", "[s]\nk=1\n<eof>\n",
         {{"s\\a\nb", "1"}, {"s\n[t]\\k", "2"}, {"s\n<eof>\\k", "3"}},
         {"s\\a\nb", "s\n[t]\\k", "s\n<eof>\\k"}, {"s\\x0A<eof>\\k", "s\\x0A[t]\\k", "s\\a\\x0Ab"}},
        {"= in a name, [ at its start", "[s]\nk=1\n<eof>\n", {{"s\\a=b", "c"}, {"s\\[t]", "d"}},
         {"s\\a=b", "s\\[t]"}, {"s\\[t]", "s\\a=b"}},
        {"blanks and carriage returns at the end of a value", "[s]\nk=1\n<eof>\n",
         {{"s\\blank", "v "},
          {"s\\return", "v\r"},
          {"s\\mixed", "v \r \r"},
          {"s\\inner", "v \r v"},
          {"s\\blanks only", "   "},
          {"s\\line feed", "v\n "}},
         {},
         {},
         {},
         {{"s\\blank", "v"}, {"s\\return", "v"}, {"s\\mixed", "v"}, {"s\\blanks only", ""}, {"s\\line feed", "v\\n"}}},
        {"a device name with a trailing blank, applied into the local copy",
         "[virp\\parameters\\1]\nDevice Name=Lobby kiosk 1\n<eof>\n", {}, {}, {},
         [] { SetAndApplyLocally(1, "Device Name", "Lobby kiosk 2 "); },
         {{"virp\\parameters\\1\\device name", "Lobby kiosk 2"}}},
        {"hosts with a trailing blank and a carriage return, applied into the local copy",
         "[virp\\parameters]\ntuio host=127.0.0.1\n[virp\\parameters\\2]\ntuio host=127.0.0.1\n<eof>\n", {}, {}, {},
         [] {
             SetAndApplyLocally(0, "tuio host", "192.168.1.20 ");
             SetAndApplyLocally(2, "tuio host", "10.0.0.9 \r");
         },
         {{"virp\\parameters\\tuio host", "192.168.1.20"}, {"virp\\parameters\\2\\tuio host", "10.0.0.9"}}},
        {"blanks at the end of current values, through the upgrade merge",
         "[virp\\parameters\\1]\nDevice Name=Lobby kiosk 1\n<eof>\n",
         {{"virp\\parameters\\1\\device name", "Lobby kiosk 2 "}, {"virp\\parameters\\1\\tuio host", "  "}}, {}, {},
         [older] { Settings::Upgrade(older); },
         {{"virp\\parameters\\1\\device name", "Lobby kiosk 2"}, {"virp\\parameters\\1\\tuio host", ""}}},
        {"lines the reader would cut", "[s]\nk=1\n<eof>\n",
         {{"s\\long", std::string(65530, 'a')}, {"s\\longest", std::string(65526, 'a')},
          {std::string(65532, 's') + "\\k", "1"}, {longSection, "1"}},
         {"s\\long", longSection}, {"s\\long", longSection}},
        {"what reads back the same",
         "[]\n=empty\nk=top\n[s]\n=v\n k = v\n<eof>=x\nx=<eof>\ne=a=b\n[[t]\nk=1\n[a=b]\nk=2\n<eof>\n", {}, {},
         {}},
    };
    for (const LeftOutCase& c : cases) {
        SCOPED_TRACE(c.what);
        Use(c.file);
        Settings::ReadSettings();
        for (const auto& stored : c.stored)
            settings.Assign(stored.first, stored.second);
        // Flushing only writes while this flag is on, as FlushWritesOnlyWhileAllowed shows.
        gAllowFlushHack = true;
        if (c.change)
            c.change();
        // The expectation is taken after change runs, so it includes what the apply or upgrade put
        // into the map.
        Values expected = settings.ToMap();
        for (const std::string& key : c.leftOut) {
            // Each left-out key must already be in the map, so a typo in the case fails here
            // instead of passing silently.
            ASSERT_EQ(expected.erase(key), 1u) << "a key of the fixture: " << key;
        }
        for (const auto& value : c.readBack)
            expected[value.first] = value.second;
        std::string traced;
        for (const std::string& key : c.traced)
            traced += "WriteSettingsToFile leaves out " + key + "\n";

        // Trace level 1 makes the flush print one line for each key it leaves out, in key order,
        // and those lines are captured and compared.
        gTraceLevel = 1;
        StdoutCapture out(scratch_ / "out.txt");
        Settings::Flush();
        const std::string printed = out.Text();
        gTraceLevel = 0;
        EXPECT_EQ(printed, traced);

        // Map and state are cleared before the re-read, so the comparison shows exactly what the
        // flushed file holds.
        Settings::SetDriverUpdateDone();
        settings.clear();
        Settings::ReadSettings();
        EXPECT_EQ(settings.ToMap(), expected);
        EXPECT_TRUE(Settings::Healthy());
    }
}

// Without gAllowFlushHack the file stays as it was. With it, the file is rewritten sorted and
// keeps its 0640 mode, and no temporary file is left in the folder.
TEST_F(SettingsTest, FlushWritesOnlyWhileAllowed)
{
    const std::string file = Use("[s]\nk=v\n<eof>\n");
    chmod(file.c_str(), 0640);
    EXPECT_EQ(Settings::SetSettingSZ("s\\k", "changed"), 1);
    EXPECT_EQ(Settings::SetSettingSZ("Other\\Name", "new"), 1);

    FlushSettings();
    EXPECT_EQ(ReadFile(file), "[s]\nk=v\n<eof>\n");

    gAllowFlushHack = true;
    FlushSettings();
    EXPECT_EQ(ReadFile(file), "[other]\nname=new\n[s]\nk=changed\n<eof>\n");
    EXPECT_EQ(Entries(scratch_ / "data"), std::set<std::string>{"kwvirp.ini"});
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    Settings::SetDriverUpdateDone();
    settings.clear();
    EXPECT_EQ(Settings::GetSettingSZ("other\\name", ""), "new");
}

// Every line feed in a flushed value is escaped, so no section or key can be injected. The reader
// decodes only the first escape, so the later ones read back as "\n" text.
TEST_F(SettingsTest, AFlushedValueWithLineFeedsStaysOneSetting)
{
    const std::string file = Use("[s]\nk=v\n<eof>\n");
    EXPECT_EQ(Settings::SetSettingSZ("s\\k", "a\nb\n[x]\ninjected=1"), 1);
    gAllowFlushHack = true;
    FlushSettings();
    EXPECT_EQ(ReadFile(file), "[s]\nk=a\\nb\\n[x]\\ninjected=1\n<eof>\n");

    Settings::SetDriverUpdateDone();
    EXPECT_EQ(Settings::GetSettingSZ("x\\injected", "none"), "none");
    EXPECT_EQ(Settings::GetSettingSZ("s\\k", ""), "a\nb\\n[x]\\ninjected=1") << "the file's rule: the first escape";
}

}  // namespace
