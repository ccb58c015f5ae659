#include "FileSizeLimit.h"
#include "ToolbarFixture.h"

#include <algorithm>
#include <set>

namespace {

const std::string kHeader = "[extra-CONTROLLER_NAME]\n";
const std::string kEmptyToolbarFile = kHeader +
                                      "calx0 toolbar TOOLBAR_NUMBER=0x00000000\n"
                                      "calx1 toolbar TOOLBAR_NUMBER=0x00000000\n"
                                      "caly0 toolbar TOOLBAR_NUMBER=0x00000000\n"
                                      "caly1 toolbar TOOLBAR_NUMBER=0x00000000\n";
const char kNewToolbarPath[] = "virp\\parameters\\3\\Toolbars\\2";

}  // namespace

class ToolbarFileTest : public ToolbarTest {
protected:
    std::string Exported(unsigned char device, int toolbar)
    {
        const std::string path = scratch / "exported.ini";
        EXPECT_EQ(KWApiSaveToolbar(device, toolbar, path.c_str()), 1);
        return ReadFile(path);
    }

    std::string ImportFile(const std::string& content)
    {
        const std::string path = scratch / "import.ini";
        WriteFile(path, content);
        return path;
    }

    const std::string example_ = ReadFile(TOOLBAR_EXAMPLE);
};

TEST_F(ToolbarFileTest, TheExportWritesTheStoredToolbarAndTheCurrentCalibration)
{
    KWApiSetSettingDWORD(2, "CalX1 Toolbar 0", 0x1A);
    // Pending changes of the toolbar's own values are not exported.
    KWApiSetSettingSZEx(2, "Toolbars\\0", "Edge", "Left");
    EXPECT_EQ(Exported(2, 0), example_);
}

TEST_F(ToolbarFileTest, ValuesAreSortedByNameAndEachStaysOnItsLine)
{
    WriteToolbarSettings({"[virp\\parameters\\2\\Toolbars\\0]", "ActionData:0:0=Go", "a=1", "a:b=2"});
    Settings::SetSettingSZ("virp\\parameters\\2\\toolbars\\0\\sound:0:0", "a\nb\nrows=0x00000009");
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

    ASSERT_EQ(ImportToolbarFromFile(3, ImportFile(exported).c_str()), 2);
    EXPECT_EQ(DWORD(3, "Toolbars\\2", "Rows"), 1u);
    EXPECT_EQ(Text(3, "Toolbars\\2", "sound:0:0"), "a\\nb\\nrows=0x00000009");
}

TEST_F(ToolbarFileTest, AToolbarWithNothingStoredGivesOnlyTheCalibrationSection)
{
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
    const Row rows[] = {
        {"missing folder", scratch / "missing/toolbar.ini", 0, RLIM_INFINITY},
        {"short file", scratch / "short.ini", 0, 64},
        {"negative toolbar", scratch / "negative.ini", -1, RLIM_INFINITY},
    };
    for (const Row& row : rows) {
        FileSizeLimit limit(row.sizeLimit);
        EXPECT_EQ(KWApiSaveToolbar(2, row.toolbar, row.path.c_str()), 0) << row.what;
    }
    EXPECT_EQ(ReadFile(scratch / "short.ini").size(), 64u);
    EXPECT_FALSE(FileExists(scratch / "negative.ini"));
}

TEST_F(ToolbarFileTest, AnImportBecomesTheNextToolbarOnceAndExportsAgain)
{
    Open();
    int toolbar = -5;
    ASSERT_EQ(KWApiLoadToolbar(3, TOOLBAR_EXAMPLE, &toolbar), 1);
    EXPECT_EQ(toolbar, 2);
    EXPECT_EQ(Pending(), 0);
    const std::set<std::string> toolbarNames = {"toolbar", "edge", "styles", "columns", "rows"};
    for (const Bytes& record : RecordsSent()) {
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
    EXPECT_EQ(Settings::GetSettingSZ("virp\\parameters\\3\\caly1 toolbar 2", "absent"), "0x00000000");
    EXPECT_EQ(Text(3, "Toolbars\\0", "Toolbar"), "Left");

    std::snprintf(gDuplicateToolbarName, sizeof gDuplicateToolbarName, "stale");
    ASSERT_EQ(KWApiLoadToolbar(3, TOOLBAR_EXAMPLE, &toolbar), 0);
    EXPECT_EQ(toolbar, -1);
    EXPECT_STREQ(gDuplicateToolbarName, "Main");
    EXPECT_EQ(StoredDWORD(3, "Number Of Toolbars"), 3u);

    EXPECT_EQ(Exported(3, 2), example_);
}

TEST_F(ToolbarFileTest, ADuplicateNameWritesNoValue)
{
    ASSERT_EQ(ImportToolbarFromFile(3, ImportFile(kHeader + "edge=Top\ntoolbar=Right\nrows=0x5\n").c_str()), -1);
    EXPECT_STREQ(gDuplicateToolbarName, "Right");
    ASSERT_EQ(Pending(), 1);
    EXPECT_EQ(DeviceDWORD(3, "Number Of Toolbars"), 2u);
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
    const std::string longValue(1023 - 15, 'a');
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
    };
    for (const Row& row : rows) {
        DropPendingChanges();
        ASSERT_EQ(ImportToolbarFromFile(3, ImportFile(kHeader + row.body).c_str()), 2) << row.what;
        EXPECT_EQ(DeviceDWORD(3, "Number Of Toolbars"), 3u) << row.what;
        for (const Expect& value : row.values) {
            const CStoreData* change = PendingChange(kNewToolbarPath, value.name);
            if (value.form == Absent) {
                EXPECT_EQ(change, nullptr) << row.what;
                continue;
            }
            ASSERT_NE(change, nullptr) << row.what;
            EXPECT_STREQ(change->name, value.name.c_str()) << row.what;
            EXPECT_EQ(change->type, value.form == DWORDValue ? CStoreData::TypeDWORD : CStoreData::TypeText) << row.what;
            EXPECT_EQ(change->dwordValue, value.dword) << row.what;
            EXPECT_EQ(std::string(change->szValue), value.text) << row.what;
        }
    }
}

TEST_F(ToolbarFileTest, EntriesBeforeAnyHeaderGoToTheDeviceKey)
{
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
    const Row rows[] = {
        {"device 0", 0, TOOLBAR_EXAMPLE},
        {"invalid device", kInvalidDevice, TOOLBAR_EXAMPLE},
        {"missing file", 3, scratch / "missing.ini"},
        {"folder", 3, scratch.path()},
    };
    for (const Row& row : rows) {
        std::snprintf(gDuplicateToolbarName, sizeof gDuplicateToolbarName, "stale");
        EXPECT_EQ(ImportToolbarFromFile(row.device, row.path.c_str()), -1) << row.what;
        EXPECT_STREQ(gDuplicateToolbarName, "") << row.what;
        EXPECT_EQ(Pending(), 0) << row.what;

        int toolbar = 5;
        EXPECT_EQ(KWApiLoadToolbar(row.device, row.path.c_str(), &toolbar), 0) << row.what;
        EXPECT_EQ(toolbar, -1) << row.what;
        EXPECT_EQ(KWApiLoadToolbar(row.device, row.path.c_str(), nullptr), 0) << row.what;
    }
}
