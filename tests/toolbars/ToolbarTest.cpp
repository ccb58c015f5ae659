/*
 * Tests the toolbar calls of the settings library against a settings file written by the fixture.
 * Each test rewrites that file through WriteToolbarSettings and calls the library, often several
 * times. It then checks four kinds of result: return values, what reads give back, the pending
 * change records in CStoreData::theData, and the requests or printed lines the calls produce. A
 * read gives back a value that is still pending, so DropPendingChanges also undoes what earlier
 * calls wrote. Calls that talk to the daemon need Open first.
 */
#include "ToolbarFixture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <thread>

namespace {


// The eleven text keys of a cell, in the order ClearToolbarCell records them.
const char* const kCellTexts[] = {"ActionData", "ActionData2", "ActionType", "ImageNormal", "ImagePressed",
                                  "ImageToggled", "Press", "Sound", "ReleaseSound", "toggleitem", "togglevalue"};
// The nine DWORD keys of a cell, recorded after the texts; their index is the key field of
// CellDWORD, so it stays below 16.
const char* const kCellDWORDs[] = {"toggle", "SoundRelease", "Enabled", "Confirm", "OSK",
                                   "Rotate0", "Rotate180", "Rotate270", "Rotate90"};

// Calibration keys live on the device key as "<key> Toolbar <n>", not under the toolbar's own
// subkey.
const char* const kCalibrations[] = {"CalX0", "CalX1", "CalY0", "CalY1"};

std::string Cell(const char* key, int row, int column)
{
    // Cell values are stored under "key:row:column", e.g. Cell("Press", 1, 2) is "Press:1:2".
    return std::string(key) + ":" + std::to_string(row) + ":" + std::to_string(column);
}

// Values of their own for each toolbar, cell and DWORD key, and for each
// toolbar's calibration values, so a value filed under another name shows.
unsigned long CellDWORD(int toolbar, int row, int column, size_t key)
{
    // Each field takes four bits, so rows and columns must stay below 16. Toolbar 2, row 1, column
    // 0, key 3 gives 0x3000 | 0x100 | 0x0 | 3 = 0x3103.
    return static_cast<unsigned long>((toolbar + 1) << 12 | row << 8 | column << 4) | key;
}

unsigned long Calibration(int toolbar, size_t key)
{
    // Toolbar 2 with key 1 (CalX1) gives (3 << 4) | 1 = 0x31; the toolbar part starts at 1, so no
    // value is zero.
    return static_cast<unsigned long>((toolbar + 1) << 4) | key;
}

std::string Hex(unsigned long value)
{
    // Room for "0x", sixteen hex digits and the NUL; the digits come out in upper case, e.g.
    // 0x3103.
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
}

// Device 1's toolbars Top (grid 1 x 1), Mid (1 x 2) and Low (2 x 1), each
// cell's values naming their toolbar and cell, and calibration values.
std::vector<std::string> ThreeToolbars()
{
    struct Toolbar {
        const char* name;
        int rows;
        int columns;
    };
    const Toolbar toolbars[] = {{"Top", 1, 1}, {"Mid", 1, 2}, {"Low", 2, 1}};
    // Device 1 has no toolbars in kToolbarSettings, so these lines alone define them.
    std::vector<std::string> lines = {"[virp\\parameters\\1]", "Number Of Toolbars=0x3"};
    // Calibration values come first, all on the device key, e.g. "CalY0 Toolbar 2=0x32".
    for (int t = 0; t < 3; ++t)
        for (size_t key = 0; key < std::size(kCalibrations); ++key)
            lines.push_back(std::string(kCalibrations[key]) + " Toolbar " + std::to_string(t) + "=" +
                            Hex(Calibration(t, key)));
    for (int t = 0; t < 3; ++t) {
        const Toolbar& toolbar = toolbars[t];
        lines.push_back("[virp\\parameters\\1\\Toolbars\\" + std::to_string(t) + "]");
        lines.push_back(std::string("Toolbar=") + toolbar.name);
        lines.push_back(std::string("Edge=Edge of ") + toolbar.name);
        lines.push_back(std::string("Styles=Styles of ") + toolbar.name);
        // "0x" followed by the decimal count is right only because rows and columns stay below 10.
        lines.push_back("Rows=0x" + std::to_string(toolbar.rows));
        lines.push_back("Columns=0x" + std::to_string(toolbar.columns));
        for (int r = 0; r < toolbar.rows; ++r)
            for (int c = 0; c < toolbar.columns; ++c) {
                // Text values name toolbar and cell, e.g. "Low ActionData:1:0", so a moved value
                // shows where it came from.
                for (const char* key : kCellTexts)
                    lines.push_back(Cell(key, r, c) + "=" + toolbar.name + " " + Cell(key, r, c));
                for (size_t key = 0; key < std::size(kCellDWORDs); ++key)
                    lines.push_back(Cell(kCellDWORDs[key], r, c) + "=" + Hex(CellDWORD(t, r, c, key)));
            }
    }
    return lines;
}

// Returns the text up to and including its count-th newline, or all of it when it has fewer; for
// "a\nb\nc" and 2 this is "a\nb\n", and a count of 0 gives "".
std::string FirstLines(const std::string& text, long count)
{
    size_t end = 0;
    for (long i = 0; i < count; ++i) {
        end = text.find('\n', end);
        if (end == std::string::npos)
            return text;
        ++end;
    }
    return text.substr(0, end);
}

}  // namespace

// Device 0 ignores the subkey, an empty or null subkey gives the plain device key, and a
// 300-character subkey is appended whole, not cut.
TEST_F(ToolbarTest, KeyForDeviceExAddsTheSubKeyOnlyToADevice)
{
    struct Row {
        unsigned char device;
        const char* subKey;
        const char* key;
    };
    const std::string longSubKey(300, 'k');
    const std::string longKey = "virp\\parameters\\3\\" + longSubKey;
    const Row rows[] = {
        {3, "Toolbars\\0", "virp\\parameters\\3\\Toolbars\\0"},
        {0, "Toolbars\\0", "virp\\parameters"},
        {3, "", "virp\\parameters\\3"},
        {3, nullptr, "virp\\parameters\\3"},
        {255, "Macros\\1", "virp\\parameters\\255\\Macros\\1"},
        {3, longSubKey.c_str(), longKey.c_str()},
    };
    for (const Row& row : rows)
        EXPECT_STREQ(KeyForDeviceEx(row.device, row.subKey), row.key) << int(row.device);
}

// A value read through a subkey comes from the section "<device key>\<subkey>". Setting it records
// a pending change under that full path, which later reads return. Device 0 again drops the
// subkey, so "Spare" is filed under "virp\parameters".
TEST_F(ToolbarTest, SubKeyValuesAreReadAndRecordedUnderTheSubKey)
{
    EXPECT_EQ(Text(2, "Toolbars\\0", "Toolbar"), "Main");
    EXPECT_EQ(DWORD(2, "Toolbars\\0", "Rows"), 1u);
    EXPECT_EQ(DWORD(2, "", "Number Of Toolbars"), 1u);
    EXPECT_EQ(DWORD(0, "Toolbars\\0", "Number Of Devices"), 4u);

    EXPECT_EQ(KWApiSetSettingSZEx(2, "Toolbars\\0", "Edge", "Left"), 1);
    EXPECT_EQ(KWApiSetSettingDWORDEx(2, "Toolbars\\0", "Rows", 4), 1);
    EXPECT_EQ(KWApiSetSettingDWORDEx(0, "Toolbars\\0", "Spare", 5), 1);
    ASSERT_NE(PendingChange("virp\\parameters\\2\\Toolbars\\0", "Edge"), nullptr);
    EXPECT_STREQ(PendingChange("virp\\parameters\\2\\Toolbars\\0", "Edge")->szValue, "Left");
    ASSERT_NE(PendingChange("virp\\parameters\\2\\Toolbars\\0", "Rows"), nullptr);
    EXPECT_EQ(PendingChange("virp\\parameters\\2\\Toolbars\\0", "Rows")->dwordValue, 4u);
    ASSERT_NE(PendingChange("virp\\parameters", "Spare"), nullptr);
    EXPECT_EQ(Text(2, "Toolbars\\0", "Edge"), "Left");
    EXPECT_EQ(DWORD(2, "Toolbars\\0", "Rows"), 4u);
}

// For the invalid device 9, the DWORD get fails without touching its output and the set records
// nothing. The text set and get still work, and the get returns the text just set.
TEST_F(ToolbarTest, OnlyTheDWORDAccessorsCheckTheDevice)
{
    unsigned long value = 77;
    EXPECT_EQ(KWApiGetSettingDWORDEx(kInvalidDevice, "Toolbars\\0", "Rows", &value), 0);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(KWApiSetSettingDWORDEx(kInvalidDevice, "Toolbars\\0", "Rows", 3), 0);
    EXPECT_EQ(Pending(), 0);

    EXPECT_EQ(KWApiSetSettingSZEx(kInvalidDevice, "Toolbars\\0", "Edge", "Top"), 1);
    EXPECT_EQ(Text(kInvalidDevice, "Toolbars\\0", "Edge"), "Top");
}

TEST_F(ToolbarTest, ATextIsCopiedOnlyWithRoomForItsNul)
{
    char buffer[8] = "xxxxxxx";
    // "Main" with its NUL needs 5 bytes; with 4 the call fails and leaves the buffer as it was.
    EXPECT_EQ(KWApiGetSettingSZEx(2, "Toolbars\\0", "Toolbar", buffer, 4), 0);
    EXPECT_STREQ(buffer, "xxxxxxx");
    EXPECT_EQ(KWApiGetSettingSZEx(2, "Toolbars\\0", "Toolbar", buffer, 5), 1);
    EXPECT_STREQ(buffer, "Main");
}

// The style name is matched without regard to case and only on the device key; a null subkey
// counts as empty. A match copies the style's values into the device key, and reading the name
// back gives the stored spelling "Fine". An unknown style fails and records nothing.
TEST_F(ToolbarTest, TheCalibrationStyleNameInTheDeviceKeyActivatesAStyle)
{
    WriteToolbarSettings({"[virp\\parameters\\3]", "Number Of Calibration Styles=0x1",
                          "[virp\\parameters\\3\\Calibration Styles\\0]", "Calibration Style=Fine",
                          "Calibration Background=0x0", "Calibration Points=0x1", "CalX0=0x100", "CalY0=0x200",
                          "RefX0=0x300", "RefY0=0x400"});
    struct Row {
        const char* subKey;
        const char* style;
        int result;
    };
    const Row rows[] = {{"", "Fine", 1}, {nullptr, "fine", 1}, {"", "Coarse", 0}};
    for (const Row& row : rows) {
        // Each row starts with no pending changes, so the failing row's count of 0 is its own.
        DropPendingChanges();
        EXPECT_EQ(KWApiSetSettingSZEx(3, row.subKey, "Calibration Style", row.style), row.result) << row.style;
        if (row.result == 0) {
            EXPECT_EQ(Pending(), 0);
            continue;
        }
        EXPECT_EQ(Text(3, "", "Calibration Style"), "Fine");
        EXPECT_EQ(DeviceDWORD(3, "CalX0"), 0x100u);
        EXPECT_EQ(DeviceDWORD(3, "RefY0"), 0x400u);
    }
}

// A subkey, a name in another case, or a trailing space each make an ordinary text setting. Each
// gives exactly one pending change and no copied style values.
TEST_F(ToolbarTest, OtherFormsOfTheCalibrationStyleNameRecordAText)
{
    struct Row {
        const char* subKey;
        const char* name;
        const char* path;
    };
    const Row rows[] = {
        {"Toolbars\\0", "Calibration Style", "virp\\parameters\\3\\Toolbars\\0"},
        {"", "calibration style", "virp\\parameters\\3"},
        {"", "Calibration Style ", "virp\\parameters\\3"},
    };
    for (const Row& row : rows) {
        DropPendingChanges();
        EXPECT_EQ(KWApiSetSettingSZEx(3, row.subKey, row.name, "Fine"), 1) << row.name;
        const CStoreData* change = PendingChange(row.path, row.name);
        ASSERT_NE(change, nullptr) << row.name;
        EXPECT_STREQ(change->szValue, "Fine");
        EXPECT_EQ(Pending(), 1);
    }
}

// Device 1 starts with none. An add writes five values under "Toolbars\0" and the new count, six
// changes in all. Names are compared with case: "Main" again is refused with no change, while
// "main" becomes toolbar 1.
TEST_F(ToolbarTest, AnAddedToolbarHasTheDefaultsAndANameIsAddedOnce)
{
    EXPECT_EQ(KWApiAddToolbar(1, "Main"), 1);
    EXPECT_EQ(Text(1, "Toolbars\\0", "Toolbar"), "Main");
    EXPECT_EQ(Text(1, "Toolbars\\0", "Edge"), "None");
    EXPECT_EQ(Text(1, "Toolbars\\0", "Styles"), "*");
    EXPECT_EQ(DWORD(1, "Toolbars\\0", "Columns"), 1u);
    EXPECT_EQ(DWORD(1, "Toolbars\\0", "Rows"), 1u);
    EXPECT_EQ(DeviceDWORD(1, "Number Of Toolbars"), 1u);
    const int changes = Pending();
    EXPECT_EQ(changes, 6);

    EXPECT_EQ(KWApiAddToolbar(1, "Main"), 0);
    EXPECT_EQ(Pending(), changes);
    EXPECT_EQ(KWApiAddToolbar(1, "main"), 1);
    EXPECT_EQ(Text(1, "Toolbars\\1", "Toolbar"), "main");
    EXPECT_EQ(DeviceDWORD(1, "Number Of Toolbars"), 2u);
}

// Toolbar 2 holds a 19-character name and toolbar 3 a 20-character one. Lookup matches case
// exactly and finds the first only. An empty or unknown name gives -1.
TEST_F(ToolbarTest, TheNameLookupReadsNamesOfUpTo19Characters)
{
    const std::string nineteen(19, 'n');
    const std::string twenty(20, 't');
    WriteToolbarSettings({"[virp\\parameters\\3]", "Number Of Toolbars=0x4", "[virp\\parameters\\3\\Toolbars\\2]",
                          "Toolbar=" + nineteen, "[virp\\parameters\\3\\Toolbars\\3]", "Toolbar=" + twenty});
    struct Row {
        std::string name;
        int toolbar;
    };
    const Row rows[] = {{"Left", 0}, {"Right", 1}, {"right", -1}, {nineteen, 2}, {twenty, -1}, {"", -1}, {"Top", -1}};
    for (const Row& row : rows)
        EXPECT_EQ(KWApiGetNamedToolbar(3, row.name.c_str()), row.toolbar) << row.name;
    // The 20-character name is not seen, so it can be added once more.
    EXPECT_EQ(KWApiAddToolbar(3, twenty.c_str()), 1);
    // The unseen name is added as toolbar 4, so the count goes from 4 to 5.
    EXPECT_EQ(DeviceDWORD(3, "Number Of Toolbars"), 5u);
}

TEST_F(ToolbarTest, RemovingAToolbarMovesTheLaterOnesAndClearsTheLastCells)
{
    struct Row {
        const char* removed;
        std::vector<const char*> kept;  // names of toolbars 0 and 1 afterwards
    };
    const Row rows[] = {{"Mid", {"Top", "Low"}}, {"Low", {"Top", "Mid"}}};
    for (const Row& row : rows) {
        DropPendingChanges();
        // Written again for every row so each removal starts from the same three toolbars.
        WriteToolbarSettings(ThreeToolbars());
        ASSERT_EQ(KWApiRemoveToolbar(1, row.removed), 1) << row.removed;
        // Removing from three toolbars leaves a stored count of 2 whichever one goes.
        EXPECT_EQ(DeviceDWORD(1, "Number Of Toolbars"), 2u);
        for (int t = 0; t < 2; ++t)
            EXPECT_EQ(Text(1, ("Toolbars\\" + std::to_string(t)).c_str(), "Toolbar"), row.kept[t]);

        if (std::string(row.removed) == "Mid") {
            // Low, with its grid of 2 x 1, its cells and calibration values, is number 1 now.
            EXPECT_EQ(Text(1, "Toolbars\\1", "Edge"), "Edge of Low");
            EXPECT_EQ(Text(1, "Toolbars\\1", "Styles"), "Styles of Low");
            EXPECT_EQ(DWORD(1, "Toolbars\\1", "Rows"), 2u);
            EXPECT_EQ(DWORD(1, "Toolbars\\1", "Columns"), 1u);
            for (int r = 0; r < 2; ++r) {
                for (const char* key : kCellTexts)
                    EXPECT_EQ(Text(1, "Toolbars\\1", Cell(key, r, 0).c_str()), "Low " + Cell(key, r, 0));
                for (size_t key = 0; key < std::size(kCellDWORDs); ++key)
                    EXPECT_EQ(DWORD(1, "Toolbars\\1", Cell(kCellDWORDs[key], r, 0).c_str()), CellDWORD(2, r, 0, key));
            }
            // The moved calibration values of Low are now filed under "Toolbar 1", holding
            // Calibration(2, key).
            for (size_t key = 0; key < std::size(kCalibrations); ++key)
                EXPECT_EQ(DeviceDWORD(1, std::string(kCalibrations[key]) + " Toolbar 1"), Calibration(2, key))
                    << kCalibrations[key];
            // Mid's second column lies outside Low's grid and stays.
            EXPECT_EQ(Text(1, "Toolbars\\1", "ActionData:0:1"), "Mid ActionData:0:1");
        } else {
            // Removing the last toolbar moves nothing, so toolbar 1 keeps Mid's values and gets no
            // pending change.
            EXPECT_EQ(Text(1, "Toolbars\\1", "Edge"), "Edge of Mid");
            EXPECT_EQ(PendingChange("virp\\parameters\\1\\Toolbars\\1", "Edge"), nullptr);
        }
        // The old last toolbar keeps its own values but its cells are cleared.
        EXPECT_EQ(Text(1, "Toolbars\\2", "Toolbar"), "Low");
        for (size_t key = 0; key < std::size(kCalibrations); ++key)
            EXPECT_EQ(DeviceDWORD(1, std::string(kCalibrations[key]) + " Toolbar 2"), Calibration(2, key));
        // Only rows 0 and 1 of column 0 are checked, the cells of Low's 2 x 1 grid.
        for (int r = 0; r < 2; ++r) {
            for (const char* key : kCellTexts)
                EXPECT_EQ(Text(1, "Toolbars\\2", Cell(key, r, 0).c_str()), "");
            for (const char* key : kCellDWORDs)
                EXPECT_EQ(DWORD(1, "Toolbars\\2", Cell(key, r, 0).c_str()), 0u);
        }
    }
}

// The values a toolbar holds are looked up among its stored names in order:
// the first and the last name of the moved toolbar's section move too.
TEST_F(ToolbarTest, TheFirstAndLastStoredNamesOfAMovedToolbarMove)
{
    // Toolbar 1 has no name line, and its section starts with ActionData and ends with
    // togglevalue, while Rows and Columns sit between them.
    DropPendingChanges();
    WriteToolbarSettings({"[virp\\parameters\\1]", "Number Of Toolbars=0x2", "[virp\\parameters\\1\\Toolbars\\0]",
                          "Toolbar=Top", "Rows=0x1", "Columns=0x1", "[virp\\parameters\\1\\Toolbars\\1]",
                          "ActionData:0:0=first", "Columns=0x1", "Rows=0x1", "togglevalue:0:0=last"});
    ASSERT_EQ(KWApiRemoveToolbar(1, "Top"), 1);
    EXPECT_EQ(Text(1, "Toolbars\\0", "ActionData:0:0"), "first");
    EXPECT_EQ(Text(1, "Toolbars\\0", "togglevalue:0:0"), "last");
    EXPECT_EQ(Text(1, "Toolbars\\1", "ActionData:0:0"), "");
    EXPECT_EQ(Text(1, "Toolbars\\1", "togglevalue:0:0"), "");
}

// Every cell value of both toolbars, read in its own type over a grid larger
// than either, after a removal and again after the daemon has stored it.
// Some values are absent, some hold an empty text or a zero, some lie
// outside their toolbar's grid.
TEST_F(ToolbarTest, EveryReadAfterARemovalAndItsApplyIsTheMovedOrClearedValue)
{
    // Keyed by value name; DWORD values are held as hex text and parsed at the read.
    typedef std::map<std::string, std::string> Cells;  // name -> stored text
    Cells top;
    for (const char* key : kCellTexts)
        top[Cell(key, 0, 0)] = std::string("top ") + key;
    for (size_t key = 0; key < std::size(kCellDWORDs); ++key)
        top[Cell(kCellDWORDs[key], 0, 0)] = Hex(CellDWORD(0, 0, 0, key));
    // Row 1, column 1 lies outside Low's 2 x 1 grid, so toolbar 0 must keep these after the move.
    top[Cell("ActionData", 1, 1)] = "a11";
    top[Cell("toggle", 1, 1)] = "0x7";
    // Low holds an empty text, a zero DWORD, values that are absent and Press:0:1 outside its own
    // grid.
    const Cells low = {{Cell("Sound", 1, 0), "s10"}, {Cell("OSK", 1, 0), "0x3"}, {Cell("ActionData2", 1, 0), ""},
                       {Cell("Enabled", 1, 0), "0x0"}, {Cell("Press", 0, 1), "outside the grid"}};
    // Reads cover 3 x 3 cells, beyond both grids, so absent cells are checked too.
    const int lowRows = 2, lowColumns = 1, readRows = 3, readColumns = 3;

    std::vector<std::string> lines = {"[virp\\parameters\\1]", "Number Of Toolbars=0x2",
                                      "[virp\\parameters\\1\\Toolbars\\0]", "Toolbar=Top", "Rows=0x2", "Columns=0x2"};
    for (const auto& cell : top)
        lines.push_back(cell.first + "=" + cell.second);
    for (const char* line : {"[virp\\parameters\\1\\Toolbars\\1]", "Toolbar=Low", "Rows=0x2", "Columns=0x1"})
        lines.push_back(line);
    for (const auto& cell : low)
        lines.push_back(cell.first + "=" + cell.second);
    WriteToolbarSettings(lines);

    // Within Low's grid toolbar 0 takes Low's cells and toolbar 1 is cleared;
    // outside it both keep what they held.
    Cells expected[2] = {top, low};
    // Absent and cleared give the same read ("" or 0), so erasing a name stands for both. Toolbar
    // 1 keeps only what lies outside Low's grid, here Press:0:1.
    for (int r = 0; r < lowRows; ++r)
        for (int c = 0; c < lowColumns; ++c) {
            std::vector<const char*> keys(std::begin(kCellTexts), std::end(kCellTexts));
            keys.insert(keys.end(), std::begin(kCellDWORDs), std::end(kCellDWORDs));
            for (const char* key : keys) {
                const std::string name = Cell(key, r, c);
                const auto moved = low.find(name);
                if (moved != low.end())
                    expected[0][name] = moved->second;
                else
                    expected[0].erase(name);
                expected[1].erase(name);
            }
        }
    // A missing name must read as "" or 0; a stored DWORD text such as "0x7" is parsed in base 16.
    const auto expectReads = [&](const char* when) {
        for (int t = 0; t < 2; ++t) {
            const std::string subKey = "Toolbars\\" + std::to_string(t);
            for (int r = 0; r < readRows; ++r)
                for (int c = 0; c < readColumns; ++c) {
                    for (const char* key : kCellTexts) {
                        const auto held = expected[t].find(Cell(key, r, c));
                        EXPECT_EQ(Text(1, subKey.c_str(), Cell(key, r, c).c_str()),
                                  held == expected[t].end() ? "" : held->second)
                            << when << " " << subKey << " " << Cell(key, r, c);
                    }
                    for (const char* key : kCellDWORDs) {
                        const auto held = expected[t].find(Cell(key, r, c));
                        EXPECT_EQ(DWORD(1, subKey.c_str(), Cell(key, r, c).c_str()),
                                  held == expected[t].end() ? 0 : std::stoul(held->second, nullptr, 16))
                            << when << " " << subKey << " " << Cell(key, r, c);
                    }
                }
        }
        EXPECT_EQ(Text(1, "Toolbars\\0", "Toolbar"), "Low") << when;
        EXPECT_EQ(DeviceDWORD(1, "Number Of Toolbars"), 1u) << when;
    };

    ASSERT_EQ(KWApiRemoveToolbar(1, "Top"), 1);
    expectReads("after the removal");
    // Apply sends the pending changes to the daemon, which needs the open link; once nothing is
    // pending, the reads come from stored values.
    Open();
    ASSERT_EQ(KWApiApply(), 1);
    ASSERT_EQ(Pending(), 0);
    expectReads("after the apply");
}

TEST_F(ToolbarTest, ClearingACellRecordsElevenTextsThenNineDWORDs)
{
    // Device 3, toolbar 1, row 2, column 5, as the path and names checked below show.
    ClearToolbarCell(3, 1, 2, 5);
    // Eleven texts plus nine DWORDs make twenty changes, even though the cell held nothing before.
    ASSERT_EQ(Pending(), 20);
    for (int i = 0; i < 20; ++i) {
        const CStoreData* change = CStoreData::theData.m_Data[i];
        const bool text = i < 11;
        EXPECT_STREQ(change->path, "virp\\parameters\\3\\Toolbars\\1");
        EXPECT_EQ(std::string(change->name), Cell(text ? kCellTexts[i] : kCellDWORDs[i - 11], 2, 5));
        EXPECT_EQ(change->type, text ? CStoreData::TypeText : CStoreData::TypeDWORD);
        EXPECT_STREQ(change->szValue, "");
        EXPECT_EQ(change->dwordValue, 0u);
    }
}

TEST_F(ToolbarTest, RemovingAnUnknownNameChangesNothing)
{
    // Device 3 has "Left" but not "left", and device 1 has no toolbars, so both removals fail.
    EXPECT_EQ(KWApiRemoveToolbar(3, "left"), 0);
    EXPECT_EQ(KWApiRemoveToolbar(1, "Left"), 0);
    EXPECT_EQ(Pending(), 0);
}

TEST_F(ToolbarTest, StoredCountsBeyondTheLimitEndTheLoops)
{
    // A stored count of 0xFFFFFFFF must not make lookup or removal run over that many toolbars;
    // both just report the name as unknown.
    WriteToolbarSettings({"[virp\\parameters\\3]", "Number Of Toolbars=0xFFFFFFFF", "[virp\\parameters\\3\\Toolbars\\1]",
                          "Rows=0xFFFFFFFF", "Columns=0x1"});
    EXPECT_EQ(KWApiGetNamedToolbar(3, "Nowhere"), -1);
    EXPECT_EQ(KWApiRemoveToolbar(3, "Nowhere"), 0);

    // Cells already clear record nothing; only rows 255 and 256 hold a value.
    std::vector<std::string> grid = {"[virp\\parameters\\3\\Toolbars\\1]", "Rows=0xFFFFFFFF", "Columns=0x1"};
    // Rows 0 to 256, with a value only in ActionData of rows 255 and 256.
    for (int row = 0; row <= 256; ++row) {
        for (const char* key : kCellTexts)
            grid.push_back(Cell(key, row, 0) + "=" + (row >= 255 && key == kCellTexts[0] ? "set" : ""));
        for (const char* key : kCellDWORDs)
            grid.push_back(Cell(key, row, 0) + "=0x0");
    }
    WriteToolbarSettings(grid);
    // Right is the last of device 3's two toolbars, so its own cells are cleared. Clearing stops
    // after row 255 although the stored row count is 0xFFFFFFFF.
    ASSERT_EQ(KWApiRemoveToolbar(3, "Right"), 1);
    EXPECT_NE(PendingChange("virp\\parameters\\3\\Toolbars\\1", "ActionData:255:0"), nullptr);
    EXPECT_EQ(PendingChange("virp\\parameters\\3\\Toolbars\\1", "ActionData:256:0"), nullptr);
    // The clear of ActionData:255:0 and the new count make the two changes.
    EXPECT_EQ(Pending(), 2);
    EXPECT_EQ(DeviceDWORD(3, "Number Of Toolbars"), 1u);
}

// No toolbar numbered kMaxToolbars or more is used, whatever the stored
// count: lookups stop below it, a toolbar is added only below it, and a
// removal whose renumbering would reach beyond it is refused. A refusal
// records nothing.
TEST_F(ToolbarTest, ToolbarNumbersStayBelowTheBoundWhateverTheStoredCount)
{
    for (const StoredToolbarCount& row : kStoredToolbarCounts) {
        SCOPED_TRACE(row.text);
        DropPendingChanges();
        WriteToolbarSettings(row.Lines());
        // Dup is stored at index min(count, kMaxToolbars) - 1. With the bound of 256 that the
        // fixture's comment gives, a count of 300 puts it at 255 and a count of 255 at 254.
        EXPECT_EQ(KWApiGetNamedToolbar(3, "Dup"), row.LastFound());

        // Only the 0xFF row has room; there Fresh becomes toolbar 255, one past Dup.
        const bool room = row.count < kMaxToolbars;
        EXPECT_EQ(KWApiAddToolbar(3, "Fresh"), room ? 1 : 0);
        EXPECT_EQ(KWApiGetNamedToolbar(3, "Fresh"), room ? row.LastFound() + 1 : -1);
        if (!room) {
            EXPECT_EQ(Pending(), 0);
        }

        // Dropping the add's changes brings the count back to the stored one before the removal is
        // checked.
        DropPendingChanges();
        // With 256 stored, Dup is toolbar 255 and its removal leaves 255; with 257 or more the
        // removal is refused.
        const bool renumbered = row.count <= kMaxToolbars;
        EXPECT_EQ(KWApiRemoveToolbar(3, "Dup"), renumbered ? 1 : 0);
        if (renumbered) {
            EXPECT_EQ(DeviceDWORD(3, "Number Of Toolbars"), row.count - 1);
        } else {
            EXPECT_EQ(Pending(), 0);
        }
    }
}

TEST_F(ToolbarTest, ARemovalHoldsTheLibraryLockBetweenItsChanges)
{
    WriteToolbarSettings(ThreeToolbars());
    // Static so the capture-less callback and its thread can reach them.
    static std::atomic<bool> checked;
    static std::atomic<bool> otherThreadLocked;
    checked = false;
    otherThreadLocked = false;
    // At the removal's first change, without the level of that change's own
    // call, another thread must still find the lock taken.
    CStore::SetPropertyPageModifiedCallback([](int modified) {
        // Only the first call that reports a change is checked; exchange makes later calls return
        // at once.
        if (modified == 0 || checked.exchange(true))
            return;
        // Dropping one level leaves the lock free only if the removal holds no outer level of its
        // own. Trylock in the other thread then shows which case holds, and re-entering puts the
        // level back for the change's call.
        LeaveCriticalSection(&KWApiCriticalSection);
        std::thread other([] {
            if (pthread_mutex_trylock(&KWApiCriticalSection) == 0) {
                otherThreadLocked = true;
                pthread_mutex_unlock(&KWApiCriticalSection);
            }
        });
        other.join();
        EnterCriticalSection(&KWApiCriticalSection);
    });
    ASSERT_EQ(KWApiRemoveToolbar(1, "Top"), 1);
    // Cleared so the callback does not run in later tests.
    CStore::SetPropertyPageModifiedCallback(nullptr);
    EXPECT_TRUE(checked);
    EXPECT_FALSE(otherThreadLocked);
}

TEST_F(ToolbarTest, TheMostRecentButtonWinsAndTiesKeepTheLowerOne)
{
    Open();
    // Buttons 1 and 2 tie at 9; the lower number, 1, must win.
    const uint64_t recency[] = {5, 9, 9, 2};
    for (uint64_t button = 0; button < 4; ++button)
        model.setToolbarButtonRecency(1, button, recency[button]);
    // A higher recency on toolbar 0 must not count, since "RIGHT" matches toolbar 1, Right,
    // without regard to case.
    model.setToolbarButtonRecency(0, 3, 100);
    unsigned short button = 77;
    unsigned long value = 77;
    ASSERT_EQ(KWApiGetRecentToolbarButton(3, "RIGHT", 0, 3, &button, &value), 1);
    EXPECT_EQ(button, 1);
    EXPECT_EQ(value, 9u);

    // One request per button from 0 to 3, each asking for 16 bytes.
    const std::vector<Request> sent = RequestsOf(kRecentToolbarButtonCode);
    ASSERT_EQ(sent.size(), 4u);
    for (uint64_t j = 0; j < 4; ++j) {
        EXPECT_EQ(sent[j].device, 3u);
        EXPECT_EQ(sent[j].outLength, 16u);
        // Input: the toolbar number 1, then the button number and a zero, each in the helper's
        // little-endian bytes.
        Bytes input = LittleEndian(1);
        for (uint64_t field : {j, uint64_t(0)}) {
            const Bytes bytes = LittleEndian(field);
            input.insert(input.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(sent[j].input, input) << j;
    }
}

TEST_F(ToolbarTest, TheRecentButtonLookupFindsAnyLengthInAnyCase)
{
    const std::string name = "A Toolbar With A Long Name";
    WriteToolbarSettings({"[virp\\parameters\\3]", "Number Of Toolbars=0x3", "[virp\\parameters\\3\\Toolbars\\2]",
                          "Toolbar=" + name});
    Open();
    model.setToolbarButtonRecency(2, 7, 1);
    // The 26-character name is too long for the named-toolbar lookup, yet the recent-button call
    // finds toolbar 2 by it in another case.
    EXPECT_EQ(KWApiGetNamedToolbar(3, name.c_str()), -1);
    unsigned short button = 0;
    unsigned long value = 0;
    ASSERT_EQ(KWApiGetRecentToolbarButton(3, "a toolbar with a long NAME", 6, 8, &button, &value), 1);
    EXPECT_EQ(button, 7);
    EXPECT_EQ(value, 1u);
}

TEST_F(ToolbarTest, ButtonsUpToTheLastNumberAreAskedAndAnEmptyRangeAsksNone)
{
    Open();
    model.setToolbarButtonRecency(0, 0xFFFF, 4);
    unsigned short button = 77;
    unsigned long value = 77;
    // The range includes its last number: 0xFFFE and 0xFFFF make two requests, and 0xFFFF is found
    // without the counter wrapping.
    ASSERT_EQ(KWApiGetRecentToolbarButton(3, "Left", 0xFFFE, 0xFFFF, &button, &value), 1);
    EXPECT_EQ(button, 0xFFFF);
    EXPECT_EQ(value, 4u);
    EXPECT_EQ(CountOf(kRecentToolbarButtonCode), 2u);

    // A start above the end sends no request, sets both outputs to zero and still returns 1.
    ASSERT_EQ(KWApiGetRecentToolbarButton(3, "Left", 5, 4, &button, &value), 1);
    EXPECT_EQ(button, 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(CountOf(kRecentToolbarButtonCode), 2u);
}

// Each failure prints its line without a raised trace level and leaves the output value at 77.
TEST_F(ToolbarTest, TheRecentButtonFailuresPrintAtEveryLevel)
{
    seams.answersInLinkSeconds();
    struct Row {
        const char* what;
        unsigned char device;
        const char* name;
        bool open;
        bool answered;
        const char* line;
    };
    const Row rows[] = {
        {"invalid device", kInvalidDevice, "Left", true, true, "KWApiGetRecentToolbarButton failed KWApiValidateDevice\n"},
        {"link closed", 3, "Left", false, true, "KWApiGetRecentToolbarButton failed IsDriverOpen\n"},
        {"unknown toolbar", 3, "Top", true, true, "KWApiGetRecentToolbarButton failed toolbar == 0xffffffff\n"},
        {"no reply", 3, "Left", true, false, "KWApiGetRecentToolbarButton failed CIOCtl::IoControl = false\n"},
    };
    for (const Row& row : rows) {
        // Rows run in turn on one link, so it is opened only when a previous row closed it.
        if (row.open && !CIOCtl::IsDriverOpen())
            Open();
        if (!row.open)
            KWApiClose();
        daemon.setNoReply(kRecentToolbarButtonCode, !row.answered);
        model.setToolbarButtonRecency(0, 0, 3);
        unsigned short button = 77;
        unsigned long value = 77;
        StdoutCapture capture(scratch / "stdout");
        EXPECT_EQ(KWApiGetRecentToolbarButton(row.device, row.name, 0, 1, &button, &value), 0) << row.what;
        EXPECT_EQ(capture.Text(), row.line) << row.what;
        EXPECT_EQ(value, 77u) << row.what;
    }
    // Restored so later tests get replies again.
    daemon.setNoReply(kRecentToolbarButtonCode, false);
}

TEST_F(ToolbarTest, EnablingSendsTheDisableFlagAndTheName)
{
    Open();
    const std::string longName(300, 'x');
    struct Row {
        int enable;
        std::string name;
        uint8_t flag;
        const char* logged;
    };
    // Any nonzero enable, such as 7, counts as enabling; only 0 sets the disable flag.
    const Row rows[] = {
        {1, "Main", 0, "toolbar 'Main' of device 3 enabled"},
        {0, "Main", 1, "toolbar 'Main' of device 3 disabled"},
        {7, "Main", 0, "toolbar 'Main' of device 3 enabled"},
        {0, longName, 1, nullptr},
    };
    for (const Row& row : rows) {
        daemon.clearLogs();
        EXPECT_EQ(KWApiEnableToolbar(3, row.name.c_str(), row.enable), 1);
        const std::vector<Request> sent = RequestsOf(kEnableToolbarCode);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].device, 3u);
        EXPECT_EQ(sent[0].outLength, 0u);
        // 260 bytes of input: the flag at byte 0 and the name from byte 4, zero-filled.
        Bytes expected(260, 0);
        expected[0] = row.flag;
        // At most 255 name characters are sent; the 300-character name is cut, and byte 259 stays
        // zero.
        const size_t kept = std::min<size_t>(row.name.size(), 255);
        std::copy(row.name.begin(), row.name.begin() + kept, expected.begin() + 4);
        EXPECT_EQ(sent[0].input, expected) << row.enable;
        if (row.logged) {
            const std::vector<std::string> events = daemon.events();
            EXPECT_NE(std::find(events.begin(), events.end(), row.logged), events.end()) << row.logged;
        }
    }
    KWApiClose();
    // With the link closed the call fails.
    EXPECT_EQ(KWApiEnableToolbar(3, "Main", 1), 0);
}

TEST_F(ToolbarTest, TraceLinesAtLevelOne)
{
    struct Row {
        const char* what;
        std::function<void()> call;
        std::string first;  // the lines the call prints first
        // Calls print nothing at level 0 unless a row says otherwise.
        std::string atLevelZero = "";
    };
    const std::string file = scratch / "toolbar.ini";
    const Row rows[] = {
        {"GetSettingSZEx", [] { char b[8]; KWApiGetSettingSZEx(2, "Toolbars\\0", "Toolbar", b, sizeof b); },
         "KWApiInit - KWApiGetSettingSZ returns -\nMain\n"},
        {"SetSettingSZEx", [] { KWApiSetSettingSZEx(2, "Toolbars\\0", "Edge", "x"); }, "KWApiSetSettingSZEx called\n"},
        {"GetSettingDWORDEx", [] { unsigned long v; KWApiGetSettingDWORDEx(0, "", "Rows", &v); },
         "KWApiGetSettingDWORDEx called\n"},
        {"SetSettingDWORDEx", [] { KWApiSetSettingDWORDEx(0, "", "Rows", 2); }, "KWApiSetSettingDWORDEx called\n"},
        {"GetNamedToolbar", [] { KWApiGetNamedToolbar(2, "Main"); }, "KWApiGetNamedToolbar called\n"},
        {"AddToolbar", [] { KWApiAddToolbar(2, "Main"); }, "KWApiAddToolbar called\n"},
        {"RemoveToolbar", [] { KWApiRemoveToolbar(2, "Top"); }, "KWApiRemoveToolbar called\n"},
        {"GetRecentToolbarButton", [] { unsigned short b; unsigned long v; KWApiGetRecentToolbarButton(2, "Main", 0, 0, &b, &v); },
         "KWApiGetRecentToolbarButton called\n", "KWApiGetRecentToolbarButton failed IsDriverOpen\n"},
        {"EnableToolbar", [] { KWApiEnableToolbar(2, "Main", 1); }, "KWApiEnableToolbar - called\n"},
        {"SaveToolbar", [&file] { KWApiSaveToolbar(2, 0, file.c_str()); }, "KWApiSaveToolbar - called\n"},
        {"LoadToolbar", [] { KWApiLoadToolbar(2, "/nonexistent/toolbar.ini", nullptr); }, "KWApiLoadToolbar - called\n"},
    };
    for (const Row& row : rows) {
        DropPendingChanges();
        gTraceLevel = 1;
        StdoutCapture capture(scratch / "stdout");
        row.call();
        gTraceLevel = 0;
        const std::string text = capture.Text();
        // Only the leading lines are compared, as many as the expected text has newlines, since
        // calls may print more after them.
        EXPECT_EQ(FirstLines(text, std::count(row.first.begin(), row.first.end(), '\n')), row.first) << row.what;
        gTraceLevel = 0;
        // The same call again at level 0, captured on its own.
        StdoutCapture quiet(scratch / "stdout");
        row.call();
        EXPECT_EQ(quiet.Text(), row.atLevelZero) << row.what;
    }
}
