/*
 * Tests the export and import of a toolbar as a text file. KWApiSaveToolbar writes a device's
 * stored toolbar together with its calibration values. ImportToolbarFromFile and KWApiLoadToolbar
 * read such a file back as the device's next toolbar; the tests then inspect the values filed
 * through the fixture's Pending, PendingChange, Text and DWORD helpers. The fixture adds Exported,
 * which saves into the scratch folder and returns the text, and ImportFile, which writes given
 * text there and returns its path. The table tests reuse one fixture, so rows that import drop
 * earlier pending changes first.
 */
#include "FileSizeLimit.h"
#include "ToolbarFixture.h"
#include "Watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "KwapiToolbarFile.h"

namespace {

// The calibration section's header; every export starts with it, and the tests put it in front of
// the bodies they import.
const std::string kHeader = "[extra-CONTROLLER_NAME]\n";
// What a toolbar with nothing stored exports as: the header and four calibration lines, each zero.
const std::string kEmptyToolbarFile = kHeader +
                                      "calx0 toolbar TOOLBAR_NUMBER=0x00000000\n"
                                      "calx1 toolbar TOOLBAR_NUMBER=0x00000000\n"
                                      "caly0 toolbar TOOLBAR_NUMBER=0x00000000\n"
                                      "caly1 toolbar TOOLBAR_NUMBER=0x00000000\n";
// Device 3 holds two toolbars in the fixture, so an import there becomes toolbar 2 and files its
// values under this key.
const char kNewToolbarPath[] = "virp\\parameters\\3\\Toolbars\\2";

// text, then a line of x's, size bytes in all.
std::string OfSize(const std::string& text, size_t size)
{
    // size must be larger than text.size(), or the unsigned subtraction wraps. For example,
    // "edge=Top\n" (9 bytes) with size 20 adds 10 x's and a line feed.
    return text + std::string(size - text.size() - 1, 'x') + "\n";
}

}  // namespace

class ToolbarFileTest : public ToolbarTest {
protected:
    std::string Exported(unsigned char device, int toolbar)
    {
        // Each call saves over the same file, so only the latest export is ever read back.
        const std::string path = scratch / "exported.ini";
        EXPECT_EQ(KWApiSaveToolbar(device, toolbar, path.c_str()), 1);
        return ReadFile(path);
    }

    std::string ImportFile(const std::string& content)
    {
        const std::string path = scratch / "import.ini";
        // Each call overwrites the same file, which is why a test that needs two import files at
        // once names the second one itself.
        WriteFile(path, content);
        return path;
    }

    // The reference file: device 2's toolbar 0 must export exactly as this, and it is also the
    // file loaded onto device 3.
    const std::string example_ = ReadFile(TOOLBAR_EXAMPLE);
};

TEST_F(ToolbarFileTest, TheExportWritesTheStoredToolbarAndTheCurrentCalibration)
{
    // The calibration is exported with this pending value, the one the example file holds; the
    // toolbar's own pending value below is not exported.
    KWApiSetSettingDWORD(2, "CalX1 Toolbar 0", 0x1A);
    // Pending changes of the toolbar's own values are not exported.
    KWApiSetSettingSZEx(2, "Toolbars\\0", "Edge", "Left");
    EXPECT_EQ(Exported(2, 0), example_);
}

TEST_F(ToolbarFileTest, ValuesAreSortedByNameAndEachStaysOnItsLine)
{
    // A section below the toolbar's is not the toolbar's.
    WriteToolbarSettings({"[virp\\parameters\\2\\Toolbars\\0]", "ActionData:0:0=Go", "a=1", "a:b=2",
                          "[virp\\parameters\\2\\Toolbars\\0\\Deeper]", "deep=1"});
    // Stored directly, this value holds line feeds and a fake rows entry. The export escapes the
    // line feeds as backslash-n so the value stays on one line, and the import keeps those escapes
    // as two characters each.
    Settings::SetSettingSZ("virp\\parameters\\2\\toolbars\\0\\sound:0:0", "a\nb\nrows=0x00000009");
    // Names come out lower-cased and sorted bytewise, so "a:b" follows "a" and "actiondata" comes
    // before "columns". The Deeper section's entry is left out.
    const std::string expected = kHeader +
                                 "calx0 toolbar TOOLBAR_NUMBER=0x00000010\n"
                                 "calx1 toolbar TOOLBAR_NUMBER=0x00000000\n"
                                 "caly0 toolbar TOOLBAR_NUMBER=0x00000020\n"
                                 "caly1 toolbar TOOLBAR_NUMBER=0x00000000\n"
                                 "\n"
                                 "[extra-toolbar-CONTROLLER_NAME\\TOOLBAR_NUMBER]\n"
                                 "a=1\n"
                                 "a:b=2\n"
                                 "actiondata:0:0=Go\n"
                                 "columns=0x00000001\n"
                                 "edge=None\n"
                                 "rows=0x00000001\n"
                                 "sound:0:0=a\\nb\\nrows=0x00000009\n"
                                 "styles=*\n"
                                 "toolbar=Main\n";
    const std::string exported = Exported(2, 0);
    ASSERT_EQ(exported, expected);

    // Imported onto device 3, the file becomes toolbar 2 and rows stays 1, so the escaped value
    // did not start a line of its own.
    ASSERT_EQ(ImportToolbarFromFile(3, ImportFile(exported).c_str()), 2);
    EXPECT_EQ(DWORD(3, "Toolbars\\2", "Rows"), 1u);
    EXPECT_EQ(Text(3, "Toolbars\\2", "sound:0:0"), "a\\nb\\nrows=0x00000009");
}

TEST_F(ToolbarFileTest, AToolbarWithNothingStoredGivesOnlyTheCalibrationSection)
{
    // Toolbar 7 of device 2 has nothing stored, yet the export still succeeds and writes only
    // zeroed calibration.
    EXPECT_EQ(Exported(2, 7), kEmptyToolbarFile);
}

TEST_F(ToolbarFileTest, AFileThatCannotBeWrittenWholeIsAFailure)
{
    struct Row {
        const char* what;
        std::string path;
        int toolbar;
        rlim_t sizeLimit;
    };
    // Only a regular file is written: a FIFO would block the open, with the
    // library lock and the settings mutex held, until a reader came.
    const std::string fifo = scratch / "fifo.ini";
    // This FIFO is opened for reading below, so an open for writing would not block; the save must
    // still refuse it and write nothing into it.
    const std::string readFifo = scratch / "read.ini";
    const std::string random = scratch / "random.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
    // Reaching /dev/urandom through a link in the scratch folder checks that naming a device
    // through a link does not get round the refusal.
    ASSERT_EQ(symlink("/dev/urandom", random.c_str()), 0);
    // O_NONBLOCK lets this open return without a writer. The reader is read at the end to show
    // that nothing arrived.
    const int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Row rows[] = {
        {"missing folder", scratch / "missing/toolbar.ini", 0, RLIM_INFINITY},
        {"short file", scratch / "short.ini", 0, 64},
        {"negative toolbar", scratch / "negative.ini", -1, RLIM_INFINITY},
        {"FIFO", fifo, 0, RLIM_INFINITY},
        {"FIFO with a reader", readFifo, 0, RLIM_INFINITY},
        {"/dev/zero", "/dev/zero", 0, RLIM_INFINITY},
        {"link to /dev/urandom", random, 0, RLIM_INFINITY},
        {"folder", scratch.path(), 0, RLIM_INFINITY},
    };
    for (const Row& row : rows) {
        // The short-file row's 64-byte limit stops the write partway, and that must count as a
        // failure; the other rows run without a limit.
        FileSizeLimit limit(row.sizeLimit);
        // ReturnsInTime aborts the test process if the save blocks, as an open for writing on a
        // FIFO without a reader would.
        EXPECT_EQ(ReturnsInTime(row.what, [&] { return KWApiSaveToolbar(2, row.toolbar, row.path.c_str()); }), 0)
            << row.what;
    }
    // A write that fails leaves nothing behind, not even a temporary file.
    for (const std::string& name : Entries(scratch.path()))
        EXPECT_NE(name.compare(0, 9, "short.ini"), 0) << name;
    EXPECT_FALSE(FileExists(scratch / "negative.ini"));
    char byte;
    // With no writer left and nothing written, read returns 0, the end-of-file result.
    EXPECT_EQ(read(reader, &byte, 1), 0) << "the FIFO's reader got nothing";
    close(reader);
}

// A link is followed only where no other user can have placed it: it and
// its folder are ours or root's, and the folder is not one all may write (a
// group that may write a folder of ours is an admin group).
TEST_F(ToolbarFileTest, ALinkIsFollowedOnlyWhereNobodyElseCanHavePlacedIt)
{
    // Giving a link to this uid with lchown needs root, so the last row fails when the test runs
    // without it.
    constexpr uid_t kNobody = 65534;
    struct Row {
        const char* what;
        mode_t folderMode;
        bool othersLink;
        bool followed;
    };
    const Row rows[] = {
        {"our link in our folder", 0755, false, true},
        {"our link in a folder all may write", 01777, false, false},
        {"our link in a folder the group may write", 0770, false, true},
        {"another user's link in our folder", 0755, true, false},
    };
    const std::string target = scratch / "target.ini";
    const std::string exported = Exported(2, 0);
    // Each row gets a folder of its own (links0, links1, ...), so the mode set for one row cannot
    // affect the next.
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const std::string folder = scratch / ("links" + std::to_string(i));
        const std::string link = folder + "/toolbar.ini";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // chmod runs after mkdir because the umask reduces mkdir's mode; 01777 is sticky and
        // writable by all.
        ASSERT_EQ(chmod(folder.c_str(), row.folderMode), 0);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        if (row.othersLink) {
            ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0) << "needs root";
        }

        // Drops the previous row's changes, so Pending counts only this row's import.
        DropPendingChanges();
        WriteFile(target, example_);
        EXPECT_EQ(ImportToolbarFromFile(3, link.c_str()), row.followed ? 2 : -1) << row.what;
        // A followed import leaves ten pending changes, the same ten values that the load test
        // sees sent for this example file.
        EXPECT_EQ(Pending(), row.followed ? 10 : 0) << row.what;

        WriteFile(target, "kept\n");
        EXPECT_EQ(KWApiSaveToolbar(2, 0, link.c_str()), row.followed ? 1 : 0) << row.what;
        // A refused save must leave the target as it was, with its "kept" line.
        EXPECT_EQ(ReadFile(target), row.followed ? exported : "kept\n") << row.what;
    }
}

TEST_F(ToolbarFileTest, AnImportBecomesTheNextToolbarOnceAndExportsAgain)
{
    Open();
    // Starting from -5 shows whether the load writes the number back.
    int toolbar = -5;
    ASSERT_EQ(KWApiLoadToolbar(3, TOOLBAR_EXAMPLE, &toolbar), 1);
    EXPECT_EQ(toolbar, 2);
    // Nothing stays pending after KWApiLoadToolbar, because its values were sent to the daemon, as
    // the records below show.
    EXPECT_EQ(Pending(), 0);
    const std::set<std::string> toolbarNames = {"toolbar", "edge", "styles", "columns", "rows"};
    for (const Bytes& record : RecordsSent()) {
        // A record holds the value's name as a C string at offset 280. Its first 8 bytes hold the
        // device, 3, and the 8 bytes at offset 8 hold the toolbar number: 2 for the five toolbar
        // values and 0 for calibration.
        const bool inToolbar = toolbarNames.count(reinterpret_cast<const char*>(&record[280])) != 0;
        EXPECT_EQ(FromLittleEndian(record, 0, 8), 3u) << Described(record);
        EXPECT_EQ(FromLittleEndian(record, 20, 4), inToolbar ? 6u : 1u) << Described(record);
        EXPECT_EQ(FromLittleEndian(record, 8, 8), inToolbar ? 2u : 0u) << Described(record);
    }
    EXPECT_EQ(RecordsSent().size(), 10u);

    // What the daemon stored.
    EXPECT_EQ(StoredDWORD(3, "Number Of Toolbars"), 3u);
    EXPECT_EQ(Text(3, "Toolbars\\2", "Toolbar"), "Main");
    EXPECT_EQ(Text(3, "Toolbars\\2", "Edge"), "None");
    EXPECT_EQ(Text(3, "Toolbars\\2", "Styles"), "*");
    EXPECT_EQ(DWORD(3, "Toolbars\\2", "Columns"), 1u);
    EXPECT_EQ(DWORD(3, "Toolbars\\2", "Rows"), 1u);
    EXPECT_EQ(StoredDWORD(3, "CalX0 Toolbar 2"), 0x10u);
    EXPECT_EQ(StoredDWORD(3, "CalX1 Toolbar 2"), 0x1Au);
    EXPECT_EQ(StoredDWORD(3, "CalY0 Toolbar 2"), 0x20u);
    // The raw read with the default "absent" shows that CalY1's zero was stored as the text
    // "0x00000000" and not left out.
    EXPECT_EQ(Settings::GetSettingSZ("virp\\parameters\\3\\caly1 toolbar 2", "absent"), "0x00000000");
    // Toolbar 0 keeps its name, so the import added a toolbar rather than overwriting one.
    EXPECT_EQ(Text(3, "Toolbars\\0", "Toolbar"), "Left");

    // The stale text shows that the refused load writes the clashing name; loading the same file
    // again clashes with the toolbar "Main" it just made.
    std::snprintf(gDuplicateToolbarName, sizeof gDuplicateToolbarName, "stale");
    ASSERT_EQ(KWApiLoadToolbar(3, TOOLBAR_EXAMPLE, &toolbar), 0);
    EXPECT_EQ(toolbar, -1);
    EXPECT_STREQ(gDuplicateToolbarName, "Main");
    EXPECT_EQ(StoredDWORD(3, "Number Of Toolbars"), 3u);

    // The loaded toolbar exports back exactly as the file it came from.
    EXPECT_EQ(Exported(3, 2), example_);
}

TEST_F(ToolbarFileTest, ADuplicateNameWritesNoValue)
{
    // toolbar=Right clashes with a toolbar device 3 already has, so the import returns -1. Neither
    // the edge line before it nor the rows line after it is filed.
    ASSERT_EQ(ImportToolbarFromFile(3, ImportFile(kHeader + "edge=Top\ntoolbar=Right\nrows=0x5\n").c_str()), -1);
    EXPECT_STREQ(gDuplicateToolbarName, "Right");
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(DeviceDWORD(3, "Number Of Toolbars"), 2u);
}

// A new toolbar's number must be one that lookups find: a stored count that
// leaves no room below kMaxToolbars refuses the import before it records
// anything, and the refusal is reported as one.
TEST_F(ToolbarFileTest, AnImportGetsANumberThatLookupsFindOrIsRefused)
{
    const std::string duplicate = ImportFile(kHeader + "edge=Top\ntoolbar=Dup\n");
    const std::string fresh = scratch / "fresh.ini";
    WriteFile(fresh, kHeader + "edge=Top\ntoolbar=Fresh\n");
    // Each row stores the toolbar count in a different form; whether there is room is judged
    // against kMaxToolbars.
    for (const StoredToolbarCount& row : kStoredToolbarCounts) {
        SCOPED_TRACE(row.text);
        DropPendingChanges();
        WriteToolbarSettings(row.Lines());
        daemon.clearLogs();
        const bool room = row.count < kMaxToolbars;

        std::snprintf(gDuplicateToolbarName, sizeof gDuplicateToolbarName, "stale");
        EXPECT_EQ(ImportToolbarFromFile(3, duplicate.c_str()), -1);
        // Without room, the refusal comes before any name check, so the name is set to empty
        // instead of "Dup". The stale text shows the name is written in both cases.
        EXPECT_STREQ(gDuplicateToolbarName, room ? "Dup" : "");
        EXPECT_EQ(Pending(), 0);

        int toolbar = 7;
        EXPECT_EQ(KWApiLoadToolbar(3, fresh.c_str(), &toolbar), room ? 1 : 0);
        if (room) {
            // The new number follows the last toolbar that lookups find, not the stored count, so
            // the lookup by name finds it.
            EXPECT_EQ(toolbar, row.LastFound() + 1);
            EXPECT_EQ(KWApiGetNamedToolbar(3, "Fresh"), toolbar);
        } else {
            EXPECT_EQ(toolbar, -1);
            EXPECT_TRUE(RecordsSent().empty());
            // A refusal sends nothing and leaves the stored count exactly as written, text
            // included.
            EXPECT_EQ(Settings::GetSettingSZ("virp\\parameters\\3\\number of toolbars", ""), row.text);
        }
    }
}

TEST_F(ToolbarFileTest, EachValueIsFiledByItsForm)
{
    enum Form { DWORDValue, TextValue, Absent };
    struct Expect {
        std::string name;
        Form form;
        unsigned long dword;
        std::string text;
    };
    struct Row {
        const char* what;
        std::string body;  // after the header line
        std::vector<Expect> values;
    };
    // 1008 a's: after "actiondata:0:0=" (15 characters) the line fills 1023 characters.
    // "sound:0:0=x" on the same line is then read as a line of its own.
    const std::string longValue(1023 - 15, 'a');
    // "0x" followed by anything else makes a DWORD, with 0 when no digits follow; "0x" alone or
    // "0X1A" stay text. Trailing blanks and the carriage return are trimmed but leading ones are
    // kept. The value is everything after the first "=". The last repeat wins, and a later header
    // does not stop the filing.
    const Row rows[] = {
        {"hex DWORD", "rows=0x1A\n", {{"rows", DWORDValue, 26, ""}}},
        {"lower-case digits", "rows=0x0000001f\n", {{"rows", DWORDValue, 31, ""}}},
        {"no digits", "rows=0xZZ\n", {{"rows", DWORDValue, 0, ""}}},
        {"0x alone", "edge=0x\n", {{"edge", TextValue, 0, "0x"}}},
        {"upper-case X", "edge=0X1A\n", {{"edge", TextValue, 0, "0X1A"}}},
        {"trailing blanks", "edge=Left  \r\n", {{"edge", TextValue, 0, "Left"}}},
        {"leading blanks", "edge=  Left\n", {{"edge", TextValue, 0, "  Left"}}},
        {"more equals signs", "edge=a=b\n", {{"edge", TextValue, 0, "a=b"}}},
        {"last line without its end", "edge=Left\nrows=0x2", {{"edge", TextValue, 0, "Left"}, {"rows", Absent, 0, ""}}},
        {"line without equals sign", "edge\n\n", {{"edge", Absent, 0, ""}}},
        {"repeated entry", "edge=A\nedge=B\n", {{"edge", TextValue, 0, "B"}}},
        {"later header", "edge=A\n[extra-toolbar]\nrows=0x3\n", {{"edge", TextValue, 0, "A"}, {"rows", DWORDValue, 3, ""}}},
        {"name key not in lower case", "Toolbar=Left\n", {{"Toolbar", TextValue, 0, "Left"}}},
        {"long line", "actiondata:0:0=" + longValue + "sound:0:0=x\n",
         {{"actiondata:0:0", TextValue, 0, longValue}, {"sound:0:0", TextValue, 0, "x"}}},
        {"name of another toolbar but for its case", "toolbar=RIGHT\n", {{"toolbar", TextValue, 0, "RIGHT"}}},
        {"file of two megabytes", OfSize("edge=Top\n", 2 << 20), {{"edge", TextValue, 0, "Top"}}},
    };
    for (const Row& row : rows) {
        DropPendingChanges();
        // Each row's body becomes toolbar 2 of device 3 and raises the device's count to 3.
        ASSERT_EQ(ImportToolbarFromFile(3, ImportFile(kHeader + row.body).c_str()), 2) << row.what;
        EXPECT_EQ(DeviceDWORD(3, "Number Of Toolbars"), 3u) << row.what;
        for (const Expect& value : row.values) {
            // Looks up the change under the new toolbar's key by the name as written in the file,
            // case included.
            const CStoreData* change = PendingChange(kNewToolbarPath, value.name);
            if (value.form == Absent) {
                EXPECT_EQ(change, nullptr) << row.what;
                continue;
            }
            ASSERT_NE(change, nullptr) << row.what;
            EXPECT_STREQ(change->name, value.name.c_str()) << row.what;
            EXPECT_EQ(change->type, value.form == DWORDValue ? CStoreData::TypeDWORD : CStoreData::TypeText) << row.what;
            // Both fields are compared for every form: a DWORD change keeps empty text, and a text
            // change keeps 0.
            EXPECT_EQ(change->dwordValue, value.dword) << row.what;
            EXPECT_EQ(std::string(change->szValue), value.text) << row.what;
        }
    }
}

// 52 x 52 cells of 20 values export as more than a megabyte.
TEST_F(ToolbarFileTest, TheExportOfABigToolbarImportsBack)
{
    // 52 x 52 cells with 20 keys each store 54080 cell values.
    const int size = 52;
    std::vector<std::string> lines = {"[virp\\parameters\\2\\Toolbars\\0]", "Rows=0x34", "Columns=0x34"};
    const char* const keys[] = {"ActionData", "ActionData2", "ActionType", "ImageNormal", "ImagePressed",
                                "ImageToggled", "Press", "Sound", "ReleaseSound", "toggleitem", "togglevalue",
                                "toggle", "SoundRelease", "Enabled", "Confirm", "OSK", "Rotate0", "Rotate180",
                                "Rotate270", "Rotate90"};
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c)
            for (const char* key : keys)
                lines.push_back(std::string(key) + ":" + std::to_string(r) + ":" + std::to_string(c) + "=value");
    WriteToolbarSettings(lines);
    const std::string exported = Exported(2, 0);
    ASSERT_GT(exported.size(), 1u << 20);

    ASSERT_EQ(ImportToolbarFromFile(3, ImportFile(exported).c_str()), 2);
    // Every cell value, the five of the toolbar's own and the four calibration values.
    EXPECT_EQ(Pending(), size * size * 20 + 5 + 4 + 1);
    EXPECT_EQ(Text(3, "Toolbars\\2", "rotate90:51:51"), "value");
    EXPECT_EQ(Text(3, "Toolbars\\2", "Toolbar"), "Main");
}

// A line without line feeds is read in pieces, each searched for its line
// end once: the bytes searched stay within the file's length, however long
// the line.
TEST_F(ToolbarFileTest, ALongLineWithoutLineFeedsIsSearchedOnce)
{
    // The lengths lie either side of the 1023-character piece, span several pieces, and reach 32
    // MiB. At that size, searching again from each piece's start would go far past the file's
    // length.
    const size_t lengths[] = {1022, 1023, 1024, 5000, 32u << 20};
    for (const size_t length : lengths) {
        SCOPED_TRACE(length);
        // Clears the previous length's changes, so Text reads this import's values.
        CStore::ClearAndDestroy();
        const std::string file = kHeader + "edge=" + std::string(length, 'x') + "\nstyles=*\n";
        // Resets the library's count of bytes searched, so only this import is measured.
        gToolbarFileBytesScanned = 0;
        ASSERT_EQ(ImportToolbarFromFile(3, ImportFile(file).c_str()), 2);
        EXPECT_LE(gToolbarFileBytesScanned, file.size());
        EXPECT_EQ(Text(3, "Toolbars\\2", "Styles"), "*");
        // The line's pieces after the first hold no "=".
        EXPECT_EQ(Text(3, "Toolbars\\2", "edge"), std::string(std::min<size_t>(length, 1023 - 5), 'x'));
    }
}

TEST_F(ToolbarFileTest, EntriesBeforeAnyHeaderGoToTheDeviceKey)
{
    // With no header, the calibration entry and Edge go to the device key itself, TOOLBAR_NUMBER
    // becomes 0, and no toolbar is added.
    const std::string path = ImportFile("calx0 toolbar TOOLBAR_NUMBER=0x5\nEdge=Top\n");
    ASSERT_EQ(ImportToolbarFromFile(3, path.c_str()), 0);
    EXPECT_EQ(DeviceDWORD(3, "calx0 toolbar 0"), 5u);
    EXPECT_NE(PendingChange("virp\\parameters\\3", "Edge"), nullptr);
    EXPECT_EQ(DeviceDWORD(3, "Number Of Toolbars"), 2u);
}

TEST_F(ToolbarFileTest, AnImportIsRefusedBeforeAnythingIsWritten)
{
    struct Row {
        const char* what;
        unsigned char device;
        std::string path;
    };
    // A FIFO would block the open for ever, a device feed the reader without
    // end; a larger file is no toolbar.
    const std::string fifo = scratch / "fifo.ini";
    const std::string random = scratch / "random.ini";
    const std::string large = scratch / "large.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/urandom", random.c_str()), 0);
    WriteFile(large, kHeader + "edge=Top\n");
    // truncate pads with zero bytes up to one more than kLongestToolbarFile, which puts the file
    // just past the size the import accepts.
    ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(kLongestToolbarFile + 1)), 0);
    const Row rows[] = {
        {"device 0", 0, TOOLBAR_EXAMPLE},
        {"invalid device", kInvalidDevice, TOOLBAR_EXAMPLE},
        {"missing file", 3, scratch / "missing.ini"},
        {"folder", 3, scratch.path()},
        {"FIFO", 3, fifo},
        {"/dev/zero", 3, "/dev/zero"},
        {"link to /dev/urandom", 3, random},
        {"file one byte beyond the largest size", 3, large},
    };
    for (const Row& row : rows) {
        std::snprintf(gDuplicateToolbarName, sizeof gDuplicateToolbarName, "stale");
        EXPECT_EQ(ReturnsInTime(row.what, [&] { return ImportToolbarFromFile(row.device, row.path.c_str()); }), -1)
            << row.what;
        // Each refusal clears the duplicate name, replacing the stale text.
        EXPECT_STREQ(gDuplicateToolbarName, "") << row.what;
        EXPECT_EQ(Pending(), 0) << row.what;

        int toolbar = 5;
        EXPECT_EQ(ReturnsInTime(row.what, [&] { return KWApiLoadToolbar(row.device, row.path.c_str(), &toolbar); }),
                  0)
            << row.what;
        EXPECT_EQ(toolbar, -1) << row.what;
        // A null toolbar pointer is accepted too, and the refusal still returns 0.
        EXPECT_EQ(ReturnsInTime(row.what, [&] { return KWApiLoadToolbar(row.device, row.path.c_str(), nullptr); }),
                  0)
            << row.what;
        EXPECT_EQ(StoredDWORD(3, "Number Of Toolbars"), 2u) << row.what;
        // Reads the raw key with a default, so any edge stored for a toolbar 2 would show up.
        EXPECT_EQ(Settings::GetSettingSZ("virp\\parameters\\3\\toolbars\\2\\edge", "none"), "none") << row.what;
    }
}

TEST_F(ToolbarFileTest, EntriesAreFiledBySectionThenNameAndARepeatTakesTheLastValue)
{
    const std::string path = ImportFile(
        "[extra-CONTROLLER_NAME]\nrows=0x1\nedge=Top\ncalx0 toolbar TOOLBAR_NUMBER=0x2\nedge=Low \n");
    ASSERT_EQ(ImportToolbarFromFile(3, path.c_str()), 2);
    std::vector<std::string> filed;
    // Walks the pending changes in stored order. They come out sorted bytewise, with the
    // capitalised count first and edge only once.
    for (int i = 0; i < CStoreData::theData.m_Size; ++i)
        filed.push_back(CStoreData::theData.m_Data[i]->name.Text());
    EXPECT_EQ(filed, (std::vector<std::string>{"Number Of Toolbars", "calx0 toolbar 2", "edge", "rows"}));
    const CStoreData* edge = PendingChange(kNewToolbarPath, "edge");
    ASSERT_NE(edge, nullptr);
    // The last edge line wins, and its trailing blank is trimmed.
    EXPECT_STREQ(edge->szValue.Text(), "Low");
}
