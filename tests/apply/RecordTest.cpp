/*
 * Checks how MakeSettingsChangeRecord turns one stored settings change into a _KWVIRPReg record. A
 * parameterised test runs each row of kRows through it. For rows that are sent, it compares the
 * record's category, device, sub-index, sub-key, name and value with the row. A second test feeds
 * names and text values at the edge of what a record holds and checks which part is reported in
 * unfit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "IOCtl.h"
#include "Store.h"
#include "linux.h"

namespace {

// One settings change as a row describes it. Rows give their value in dword when the type is 0 and
// in text when it is 1, and a nonzero deleteMark marks a deletion.
struct Change {
    const char* path;
    const char* name;
    int type;
    const char* text;
    unsigned long dword;
    unsigned char deleteMark;
};

// Expected outcome for one change. sent tells whether a record is made at all; category, device,
// subIndex and subKey are checked only when it is.
struct Row {
    const char* label;
    Change change;
    bool sent;
    int category;
    uint64_t device;
    uint64_t subIndex;
    const char* subKey;
};

const char kVideoMain[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Control\\Video\\Main\\0000";
const char kDisplayDriver[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Services\\smimini\\Device0";

// Paths appear in both upper and lower case, so the mapping must ignore case. The number after
// parameters becomes device, and the number after a Calibration Styles, toolbars or Macros key
// becomes subIndex: virp\parameters\3\Calibration Styles\7 gives device 3 and sub-index 7.
const Row kRows[] = {
    {"General", {"VIRP\\Parameters", "Number Of Devices", 0, "", 3, 0}, true, 2, 0, 0, ""},
    {"Global", {"virp", "Language", 1, "EN", 0, 0}, true, 7, 0, 0, ""},
    {"Device", {"virp\\parameters\\12", "Rotate", 0, "", 2, 0}, true, 1, 12, 0, ""},
    {"Controller", {"virp\\parameters\\controller\\TS004", "Controller Type", 1, "USB", 0, 0}, true, 3, 0, 0, ""},
    {"CalibrationStyle", {"virp\\parameters\\3\\Calibration Styles\\7", "Name", 1, "Fine", 0, 0}, true, 5, 3, 7, ""},
    {"Toolbar", {"virp\\parameters\\4\\toolbars\\2", "Rows", 0, "", 5, 0}, true, 6, 4, 2, ""},
    {"Macro", {"virp\\parameters\\5\\Macros\\9", "Text", 1, "abc", 0, 0}, true, 8, 5, 9, ""},
    {"DisplayDriver", {kDisplayDriver, "Mode", 0, "", 1, 0}, true, 10, 0, 0, ""},
    {"VideoTail", {kVideoMain, "Width", 0, "", 800, 0}, true, 11, 0, 0, "main\\0000"},
    {"MouseNeverSent", {"Control Panel\\Mouse", "DoubleClickSpeed", 0, "", 500, 0}, false, 0, 0, 0, ""},
    {"DesktopNeverSent", {"control panel\\desktop", "DoubleClickHeight", 0, "", 4, 0}, false, 0, 0, 0, ""},
    {"DeletionNotSent", {"virp\\parameters\\1", "Rotate", 0, "", 0, 1}, false, 0, 0, 0, ""},
    {"NotificationOnlyNotSent", {"virp\\parameters\\1", "DoubleClickSpeed", 0, "", 1, 0}, false, 0, 0, 0, ""},
};

class SettingsChangeRecordTest : public ::testing::TestWithParam<Row> {};

TEST_P(SettingsChangeRecordTest, CategoryAndAddressFollowThePath)
{
    const Row& row = GetParam();
    CStoreData change;
    change.path = row.change.path;
    change.name = row.change.name;
    change.type = row.change.type;
    change.szValue = row.change.text;
    change.dwordValue = row.change.dword;
    change.hive = HKEY_LOCAL_MACHINE;
    change.deleteMark = row.change.deleteMark;

    _KWVIRPReg record;
    // Filling the record with 0xAB first shows that every checked field, including whichever form
    // of the value is unused, is written rather than left over.
    std::memset(&record, 0xAB, sizeof record);
    // unfit must stay null for every row here, since no part is too long.
    const char* unfit = nullptr;
    ASSERT_EQ(MakeSettingsChangeRecord(change, record, &unfit), row.sent);
    EXPECT_EQ(unfit, nullptr);
    if (!row.sent)
        return;
    EXPECT_EQ(record.category, row.category);
    EXPECT_EQ(record.device, row.device);
    EXPECT_EQ(record.subIndex, row.subIndex);
    EXPECT_STREQ(record.subKey, row.subKey);
    EXPECT_STREQ(record.name, row.change.name);
    EXPECT_EQ(record.valueType, row.change.type);
    // A DWORD change must leave value empty and a text change must leave dwordValue 0, so only one
    // form of the value is carried.
    if (row.change.type == CStoreData::TypeDWORD) {
        EXPECT_EQ(record.dwordValue, row.change.dword);
        EXPECT_EQ(record.value[0], 0);
    } else {
        EXPECT_STREQ(reinterpret_cast<const char*>(record.value), row.change.text);
        EXPECT_EQ(record.dwordValue, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SettingsChangeRecordTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });

TEST(SettingsChangeRecordUnfitTest, APartTooLongForTheRecordIsNamedAndNotSent)
{
    struct Unfit {
        const char* path;
        std::string name;
        int type;
        std::string text;
        const char* field;
    } rows[] = {
        {"virp\\parameters\\1", std::string(1024, 'n'), 0, "", "name"},
        {"virp\\parameters\\1", "Label", 1, std::string(4096, 't'), "text value"},
        {"virp\\parameters\\1", "Label", 1, std::string(4095, 't'), nullptr},
    };
    // A 1024-character name and a 4096-character text are refused with that part named in unfit,
    // while a 4095-character text is still accepted.
    for (const Unfit& row : rows) {
        CStoreData change;
        change.path = row.path;
        change.name = row.name.c_str();
        change.type = row.type;
        change.szValue = row.text.c_str();
        _KWVIRPReg record;
        const char* unfit = nullptr;
        // The name length is streamed so a failing row can be told apart in the output.
        EXPECT_EQ(MakeSettingsChangeRecord(change, record, &unfit), row.field == nullptr) << row.name.size();
        if (row.field != nullptr) {
            EXPECT_STREQ(unfit, row.field);
        }
    }
}

}  // namespace
