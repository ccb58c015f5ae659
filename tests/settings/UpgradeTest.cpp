/*
 * Tests Settings::Upgrade, which merges the settings file of an older installation into the
 * current one. Each test writes the older and current files into a scratch folder, points the
 * settings path at the current folder, runs the upgrade with standard output captured, then checks
 * the in-memory map, what was printed and the files left on disk. The fixture resets the global
 * settings state before and after each test, and the table-driven test rebuilds the folders and
 * resets again for every case. When the flush switch is on and nothing was reported, the written
 * file is read back and must give the same map.
 */
#include "settings.h"

#include "FileSizeLimit.h"
#include "SettingSoonReads.h"
#include "StdoutCapture.h"
#include "TempFolder.h"
#include "TestSeams.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace {

// Keys are section and name joined by a backslash, in lower case, as the expected maps are
// compared with settings.ToMap().
typedef std::map<std::string, std::string> Values;

// A settings file of the lines given, closed by "<eof>" unless incomplete.
std::string Ini(std::initializer_list<std::string> lines, bool complete = true)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    // Leaving out the closing "<eof>" line is how the cases build a file that must be treated as
    // incomplete.
    return complete ? text + "<eof>\n" : text;
}

// The current installation in <scratch>/current, the older one in
// <scratch>/older; the fixed places point into the scratch folder.
class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdir fails on an existing folder, so anything recreating these folders must empty the
        // scratch folder first.
        for (const char* sub : {"opt", "tmp", "current", "older"})
            ASSERT_EQ(mkdir((scratch / sub).c_str(), 0755), 0);
        // The fixed places resolve into scratch/opt and scratch/tmp, so the backup case can plant
        // a file in the installation folder.
        seams_.settingsIn(scratch / "opt/", scratch / "tmp/");
        Reset();
    }

    void TearDown() override
    {
        Reset();
    }

    // Clears the settings map, the read-suppression flag and the flush switch so no test or case
    // sees another's leftovers.
    static void Reset()
    {
        ForceSettings("");
        Settings::SetDriverUpdateDone();
        settings.clear();
        noreadhack = gAllowFlushHack = false;
    }

    std::string CurrentFile() const { return scratch / "current/kwvirp.ini"; }
    std::string OlderFile() const { return scratch / "older/kwvirp.ini"; }

    // Makes the current file the settings file; the merge reads it.
    void UseCurrent(const std::string& content)
    {
        // The file is written before the path points at it.
        WriteFile(CurrentFile(), content);
        Settings::SetSettingPath(scratch / "current");
        Settings::SetDriverUpdateDone();
    }

    // The upgrade from the older folder; what it printed.
    std::string Upgrade()
    {
        // The capture file lies outside the current folder, so the check that the current folder
        // holds only the settings file stays true.
        StdoutCapture out(scratch / "out.txt");
        Settings::Upgrade(scratch / "older");
        return out.Text();
    }

    TempFolder scratch;

private:
    TestSeams seams_;
};

const std::string kCurrent = Ini({
    "[VIRP]",
    "Primary Monitor Height=0x300",
    "Primary Monitor Width=0x400",
    "Version=5",
    "[virp\\parameters]",
    "Number Of Devices=0x2",
    "[virp\\parameters\\1]",
    "Rotate=0x0000005A",
    "Device Name=Current one",
    "ControllerBindKey=U:1:2",
});

// The older file with the number-of-devices line and monitor lines given.
std::string Older(const std::string& devicesLine, bool monitor = true, bool complete = true)
{
    // "loose=1" outside any section, "old global", the controller\ts001 section and the
    // eight-digit section have no counterpart in Merged, so the merge must drop them, while
    // controllerx and the nine-digit section must be kept; blank lines stand in for the monitor
    // lines when they are off.
    return Ini({"loose=1",
                "[virp]",
                monitor ? "primary monitor height=0x438" : "",
                monitor ? "primary monitor width=0x780" : "",
                "version=4",
                "old global=1",
                "[virp\\parameters]",
                devicesLine,
                "Old General=1",
                "[virp\\parameters\\1]",
                "rotate=0x10E",
                "Device Name=Old one",
                "Old Only=yes",
                "[virp\\parameters\\controller\\ts001]",
                "Controller Type=Old controller",
                "[virp\\parameters\\controllerx]",
                "k=kept",
                "[12345678]",
                "k=dropped",
                "[123456789]",
                "k=kept",
                "[virp\\parameters\\2]",
                "primary monitor width=0x10",
                "Rotate=0xB4"},
               complete);
}

// The current values with the older ones carried over, n devices and the monitor given.
Values Merged(const std::string& devices, std::optional<std::pair<std::string, std::string>> monitor)
{
    // Current values win where both files have a key (device 1's rotate and name), keys only the
    // older file has are added, and the device count is written as eight hex digits, so "0x3"
    // becomes "0x00000003".
    Values merged = {
        {"virp\\version", "5"},
        {"virp\\parameters\\number of devices", devices},
        {"virp\\parameters\\old general", "1"},
        {"virp\\parameters\\1\\rotate", "0x0000005A"},
        {"virp\\parameters\\1\\device name", "Current one"},
        {"virp\\parameters\\1\\controllerbindkey", "U:1:2"},
        {"virp\\parameters\\1\\old only", "yes"},
        {"virp\\parameters\\controllerx\\k", "kept"},
        {"123456789\\k", "kept"},
        {"virp\\parameters\\2\\primary monitor width", "0x10"},
        {"virp\\parameters\\2\\rotate", "0xB4"},
    };
    // The monitor keys take the older file's values, not the current ones, and are absent
    // altogether when the older file has none.
    if (monitor) {
        merged["virp\\primary monitor height"] = monitor->first;
        merged["virp\\primary monitor width"] = monitor->second;
    }
    return merged;
}

const Values kCurrentValues = {
    {"virp\\primary monitor height", "0x300"},
    {"virp\\primary monitor width", "0x400"},
    {"virp\\version", "5"},
    {"virp\\parameters\\number of devices", "0x2"},
    {"virp\\parameters\\1\\rotate", "0x0000005A"},
    {"virp\\parameters\\1\\device name", "Current one"},
    {"virp\\parameters\\1\\controllerbindkey", "U:1:2"},
};

// One row of the table; with flush set and nothing reported, the file is reread afterwards and
// must give expected again.
struct MergeCase {
    const char* what;
    std::string current;
    std::optional<std::string> older;  // none: no older file
    bool flush;
    Values expected;  // the map after the merge
    bool reported;    // a line on standard output, and the current file as it was
    std::optional<std::string> backup;  // a backup beside the older file and in the installation folder
    bool full = false;  // no file may grow beyond the current file's size
};

TEST_F(UpgradeTest, MergesTheOlderFileIntoTheCurrentOne)
{
    const std::pair<std::string, std::string> olderMonitor = {"0x438", "0x780"};
    Values oneDevice = Merged("0x00000001", olderMonitor);
    // With a single device, device 1's bind key is emptied and its rotation reset, overriding the
    // current file's U:1:2 and 0x0000005A.
    oneDevice["virp\\parameters\\1\\controllerbindkey"] = "";
    oneDevice["virp\\parameters\\1\\rotate"] = "0x00000000";
    // An incomplete current file leaves an empty map; a missing or incomplete older file leaves
    // only the current values and a report.
    const MergeCase cases[] = {
        {"current values win, older ones are added, global and controller sections dropped", kCurrent,
         Older("Number Of Devices=0x3"), true, Merged("0x00000003", olderMonitor), false, std::nullopt},
        {"the same merge stays in the map without the flush switch", kCurrent, Older("Number Of Devices=0x3"),
         false, Merged("0x00000003", olderMonitor), false, std::nullopt},
        {"the monitor keys vanish when the older file lacks them", kCurrent,
         Older("Number Of Devices=0x3", false), true, Merged("0x00000003", std::nullopt), false, std::nullopt},
        {"no number of devices in the older file gives 0", kCurrent, Older(""), true,
         Merged("0x00000000", olderMonitor), false, std::nullopt},
        {"a decimal number of devices gives 0", kCurrent, Older("Number Of Devices=3"), true,
         Merged("0x00000000", olderMonitor), false, std::nullopt},
        {"one device: its bind key emptied and its rotation 0", kCurrent, Older("Number Of Devices=0x1"), true,
         oneDevice, false, std::nullopt},
        {"no older file", kCurrent, std::nullopt, true, kCurrentValues, true, std::nullopt},
        {"an incomplete older file", kCurrent, Older("Number Of Devices=0x3", true, false), true,
         kCurrentValues, true, std::nullopt},
        {"an incomplete older file is not recovered from a backup", kCurrent,
         Older("Number Of Devices=0x3", true, false), true, kCurrentValues, true, Ini({"[virp\\parameters\\5]", "b=1"})},
        {"an incomplete current file", Ini({"[virp\\parameters\\1]", "Rotate=0x5A"}, false),
         Older("Number Of Devices=0x3"), true, {}, true, std::nullopt},
        {"a flush that fails is reported, the merge kept in memory", kCurrent, Older("Number Of Devices=0x3"),
         true, Merged("0x00000003", olderMonitor), true, std::nullopt, true},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once per test, so each case empties the scratch folder, recreates the
        // subfolders and resets the globals itself.
        scratch.Empty();
        for (const char* sub : {"opt", "tmp", "current", "older"})
            ASSERT_EQ(mkdir((scratch / sub).c_str(), 0755), 0);
        Reset();
        if (c.older)
            WriteFile(OlderFile(), *c.older);
        if (c.backup) {
            // The backup would add a parameters\5 section; kCurrentValues lacks it, so the case
            // proves no backup is used.
            WriteFile(scratch / "older/kwvirp.ini.bak.20260101", *c.backup);
            WriteFile(scratch / "opt/kwvirp.ini.bak.20260101", *c.backup);
        }
        UseCurrent(c.current);
        gAllowFlushHack = c.flush;

        // Held in an optional so the size limit is active only around the upgrade and is gone
        // before the checks read and reread files.
        std::optional<FileSizeLimit> full;
        if (c.full)
            full.emplace(c.current.size());
        const std::string printed = Upgrade();
        full.reset();

        EXPECT_EQ(settings.ToMap(), c.expected);
        if (c.reported)
            EXPECT_EQ(printed.rfind("Settings::Upgrade - ", 0), 0u) << printed;
        else
            EXPECT_EQ(printed, "");
        // Every case must leave the read-suppression flag off after the upgrade.
        EXPECT_FALSE(noreadhack);
        // The older file is never changed, and is never created when absent.
        if (c.older)
            EXPECT_EQ(ReadFile(OlderFile()), *c.older);
        else
            EXPECT_FALSE(FileExists(OlderFile()));
        // No backup or temporary file may be left in the current folder.
        EXPECT_EQ(Entries(scratch / "current"), std::set<std::string>{"kwvirp.ini"});
        // Without a flush, or after a reported failure, the current file must be byte for byte
        // what the case wrote.
        if (!c.flush || c.reported) {
            EXPECT_EQ(ReadFile(CurrentFile()), c.current);
            continue;
        }
        EXPECT_EQ(myglobs::theInstance().path, CurrentFile());
        // Clearing the map and rereading from disk proves the flush wrote the merged values, not
        // just kept them in memory.
        settings.clear();
        Settings::SetDriverUpdateDone();
        Settings::ReadSettings();
        EXPECT_EQ(settings.ToMap(), c.expected) << "the file written";
    }
}

TEST_F(UpgradeTest, MergesTheCurrentFilesNewestContent)
{
    WriteFile(OlderFile(), Older("Number Of Devices=0x1"));
    UseCurrent(kCurrent);
    // Loads the original file once, so the rewrite below is a change the settings must notice.
    EXPECT_EQ(Settings::GetSettingSZ("virp\\Version", ""), "5");
    WriteFile(CurrentFile(), Ini({"[virp\\parameters\\1]", "Device Name=Renamed meanwhile", "Rotate=0xB4"}));
    // Waits until the settings see the rewritten file, so the upgrade must merge from this newest
    // content rather than the first read.
    ASSERT_TRUE(SettingSoonReads("virp\\parameters\\1\\device name", "Renamed meanwhile"));

    EXPECT_EQ(Upgrade(), "");

    EXPECT_EQ(settings.Find("virp\\parameters\\1\\device name").value_or("<none>"), "Renamed meanwhile");
    // The rewritten file has no version, and the older file's virp section is not carried over, so
    // the key is absent.
    EXPECT_FALSE(settings.Contains("virp\\version"));
    // The older file has one device, so device 1's rotation is reset even though the rewritten
    // file says 0xB4.
    EXPECT_EQ(settings.Find("virp\\parameters\\1\\rotate").value_or("<none>"), "0x00000000");
}

TEST_F(UpgradeTest, WithoutFlushTheMergeLastsUntilTheFileChanges)
{
    WriteFile(OlderFile(), Older("Number Of Devices=0x3"));
    UseCurrent(kCurrent);
    // The flush switch is off, so the merge lives only in memory.
    Upgrade();

    EXPECT_EQ(Settings::GetSettingSZ("virp\\parameters\\1\\Old Only", "none"), "yes");
    EXPECT_EQ(Settings::GetSettingDWORD("virp\\parameters\\Number Of Devices", 0), 3u);

    WriteFile(CurrentFile(), kCurrent + "[virp\\parameters\\3]\nx=1\n<eof>\n");
    EXPECT_TRUE(SettingSoonReads("virp\\parameters\\3\\x", "1"));
    // Once the changed file is reread, the older-only key and the merged device count of 3 are
    // gone and the file's 0x2 is back.
    EXPECT_EQ(Settings::GetSettingSZ("virp\\parameters\\1\\Old Only", "none"), "none");
    EXPECT_EQ(Settings::GetSettingDWORD("virp\\parameters\\Number Of Devices", 0), 2u);
}

}  // namespace
