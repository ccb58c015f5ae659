/*
 * Checks the settings getters and setters after the fixture has written a file with a distinct
 * Where and Level in each section a getter can read: global, general, per device and per
 * controller. The getters are shown resolving device numbers, controller numbers and a device's
 * default controller to sections, and following different rules for short buffers. Setters and
 * cached deletions go into the pending store CStoreData::theData and are read back from there,
 * while the file itself stays untouched. Each test starts from SetUp, which writes the file and
 * requires init to succeed.
 */
#include "ApiFixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Size of the scratch buffers. Filled() is what such a buffer looks like when nothing was written
// to it.
constexpr int kBuffer = 12;

std::string Filled()
{
    return std::string(kBuffer, 'X');
}

// A value in each place a getter reads from.
const std::initializer_list<std::string> kPlaces = {
    "[virp]",
    "Where=global",
    "Level=0x1",
    "[virp\\parameters]",
    "Where=general",
    "Level=0x2",
    "[virp\\parameters\\2]",
    "Where=device 2",
    "Level=0x3",
    "Controller Id=0x7",
    "EnumeratedSerial#=SN-2",
    "[virp\\parameters\\3]",
    "Decimal=12",
    "[virp\\parameters\\controller\\TS007]",
    "Where=controller 7",
    "Level=0x4",
    "[virp\\parameters\\controller\\TS234]",
    "Where=controller 234",
    "Level=0x5",
    "[virp\\parameters\\controller\\TS000]",
    "Where=controller 0",
    "Level=0x6",
};

}  // namespace

class SettingsAccessTest : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        WriteSettings(kPlaces);
        // Every test needs a successful init, so a failure here stops the test.
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    }
};

TEST_F(SettingsAccessTest, EachGetterReadsItsPlace)
{
    typedef std::function<int(char*, int)> TextGetter;
    typedef std::function<int(unsigned long*)> DWORDGetter;
    struct Case {
        const char* what;
        TextGetter text;
        DWORDGetter dword;
        const char* where;
        unsigned long level;
    };
    // Key names match regardless of case, as with "where" and "LEVEL". Device 258 reads device 2's
    // section because only the low 8 bits count (258 & 0xFF = 2). Controller numbers become a TS
    // section of three digits, so 7 becomes TS007 and 1234 becomes TS234. A default follows the
    // device's Controller Id, and a device without one uses TS000. Missing values still return 1,
    // with empty text and 0. "12" has no 0x prefix, so it reads as DWORD 0.
    const Case cases[] = {
        {"device 0 is the general path", [](char* b, int n) { return KWApiGetSettingSZ(0, "Where", b, n); },
         [](unsigned long* v) { return KWApiGetSettingDWORD(0, "Level", v); }, "general", 2},
        {"device 2", [](char* b, int n) { return KWApiGetSettingSZ(2, "where", b, n); },
         [](unsigned long* v) { return KWApiGetSettingDWORD(2, "LEVEL", v); }, "device 2", 3},
        {"only the low 8 bits of a device count", [](char* b, int n) { return KWApiGetSettingSZ(258, "Where", b, n); },
         [](unsigned long* v) { return KWApiGetSettingDWORD(258, "Level", v); }, "device 2", 3},
        {"global", [](char* b, int n) { return KWApiGetGlobalSettingSZ("Where", b, n); },
         [](unsigned long* v) { return KWApiGetGlobalSettingDWORD("Level", v); }, "global", 1},
        {"controller 7", [](char* b, int n) { return KWApiGetControllerSZ(7, "Where", b, n); },
         [](unsigned long* v) { return KWApiGetControllerDWORD(7, "Level", v); }, "controller 7", 4},
        {"controller 1234 keeps its last three digits",
         [](char* b, int n) { return KWApiGetControllerSZ(1234, "Where", b, n); },
         [](unsigned long* v) { return KWApiGetControllerDWORD(1234, "Level", v); }, "controller 234", 5},
        {"default of device 2: its controller id 7", [](char* b, int n) { return KWApiGetDefaultSZ(2, "Where", b, n); },
         [](unsigned long* v) { return KWApiGetDefaultDWORD(2, "Level", v); }, "controller 7", 4},
        {"default of a device without controller id", [](char* b, int n) { return KWApiGetDefaultSZ(5, "Where", b, n); },
         [](unsigned long* v) { return KWApiGetDefaultDWORD(5, "Level", v); }, "controller 0", 6},
        {"missing values", [](char* b, int n) { return KWApiGetSettingSZ(4, "Where", b, n); },
         [](unsigned long* v) { return KWApiGetSettingDWORD(4, "Level", v); }, "", 0},
        {"decimal text is no DWORD", [](char* b, int n) { return KWApiGetSettingSZ(3, "Decimal", b, n); },
         [](unsigned long* v) { return KWApiGetSettingDWORD(3, "Decimal", v); }, "12", 0},
    };
    for (const Case& c : cases) {
        char text[32];
        std::memset(text, 'X', sizeof text);
        EXPECT_EQ(c.text(text, sizeof text), 1) << c.what;
        EXPECT_STREQ(text, c.where) << c.what;
        unsigned long level = 99;
        EXPECT_EQ(c.dword(&level), 1) << c.what;
        EXPECT_EQ(level, c.level) << c.what;
    }
    // The serial comes from device 2's EnumeratedSerial# value.
    char serial[16] = "";
    EXPECT_EQ(KWApiReadSerialNumber(2, serial, sizeof serial), 1);
    EXPECT_STREQ(serial, "SN-2");
}

// "Where" of device 2 is "device 2": 8 characters and the NUL.
TEST_F(SettingsAccessTest, WholeValueGettersFailWithoutCopyingWhenTheBufferIsTooSmall)
{
    typedef std::function<int(char*, int)> Getter;
    // Sets the global Where to the same text as device 2's, so both getters face the same 9-byte
    // value.
    KWApiSetGlobalSettingSZ("Where", "device 2");
    const std::pair<const char*, Getter> getters[] = {
        {"GetSettingSZ", [](char* b, int n) { return KWApiGetSettingSZ(2, "Where", b, n); }},
        {"GetGlobalSettingSZ", [](char* b, int n) { return KWApiGetGlobalSettingSZ("Where", b, n); }},
    };
    struct Case {
        int length;
        int result;
        std::string buffer;
    };
    // Length 9 is the least that fits "device 2" plus its NUL. Anything shorter fails and writes
    // nothing at all.
    const Case cases[] = {
        {9, 1, std::string("device 2\0XXX", kBuffer)},
        {12, 1, std::string("device 2\0XXX", kBuffer)},
        {8, 0, Filled()},
        {1, 0, Filled()},
        {0, 0, Filled()},
        {-1, 0, Filled()},
    };
    for (const auto& getter : getters) {
        for (const Case& c : cases) {
            char buffer[kBuffer];
            std::memset(buffer, 'X', sizeof buffer);
            EXPECT_EQ(getter.second(buffer, c.length), c.result) << getter.first << " length " << c.length;
            EXPECT_EQ(std::string(buffer, kBuffer), c.buffer) << getter.first << " length " << c.length;
        }
    }
    char buffer[kBuffer];
    std::memset(buffer, 'X', sizeof buffer);
    // A missing value is empty text, so a length of 1 is enough for its NUL, while a length of 0
    // fails.
    EXPECT_EQ(KWApiGetSettingSZ(4, "Missing", buffer, 1), 1);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0X", 2));
    EXPECT_EQ(KWApiGetSettingSZ(4, "Missing", buffer, 0), 0);
}

// "Where" of controller 7 is "controller 7": 12 characters.
TEST_F(SettingsAccessTest, ControllerAndDefaultGettersCopyAtMostTheLength)
{
    typedef std::function<int(char*, int)> Getter;
    const std::pair<const char*, Getter> getters[] = {
        {"GetControllerSZ", [](char* b, int n) { return KWApiGetControllerSZ(7, "Where", b, n); }},
        {"GetDefaultSZ", [](char* b, int n) { return KWApiGetDefaultSZ(2, "Where", b, n); }},
    };
    struct Case {
        int length;
        std::string buffer;  // 16 bytes afterwards
    };
    // These getters return 1 for every length and copy like strncpy. Length 12 gives "controller
    // 7" with no NUL, 13 adds the NUL, and 16 pads with NULs. Zero and negative lengths write
    // nothing.
    const Case cases[] = {
        {4, std::string("contXXXXXXXXXXXX", 16)},
        {12, std::string("controller 7XXXX", 16)},
        {13, std::string("controller 7\0XXX", 16)},
        {16, std::string("controller 7\0\0\0\0", 16)},
        {0, std::string(16, 'X')},
        {-3, std::string(16, 'X')},
    };
    for (const auto& getter : getters) {
        for (const Case& c : cases) {
            char buffer[16];
            std::memset(buffer, 'X', sizeof buffer);
            EXPECT_EQ(getter.second(buffer, c.length), 1) << getter.first << " length " << c.length;
            EXPECT_EQ(std::string(buffer, 16), c.buffer) << getter.first << " length " << c.length;
        }
    }
}

TEST_F(SettingsAccessTest, WritesArePendingAndReadBackBeforeTheFile)
{
    const std::string before = ReadFile(Folder() + "/kwvirp.ini");
    // A single set is enough to mark the cache dirty.
    EXPECT_EQ(KWApiSettingsCacheDirty(), 0);
    EXPECT_EQ(KWApiSetSettingSZ(2, "Where", "moved"), 1);
    EXPECT_EQ(KWApiSettingsCacheDirty(), 1);
    EXPECT_EQ(KWApiSetSettingDWORD(2, "Level", 0x33), 1);
    EXPECT_EQ(KWApiSetGlobalSettingSZ("Where", "everywhere"), 1);
    EXPECT_EQ(KWApiSetGlobalSettingDWORD("Level", 0x11), 1);
    // This setter takes the full section path, and its value is read back through device 3.
    EXPECT_EQ(KWApiSetSettingSiliconMotion("virp\\parameters\\3", "Level", 0x44), 1);

    char text[16];
    unsigned long value = 0;
    KWApiGetSettingSZ(2, "Where", text, sizeof text);
    EXPECT_STREQ(text, "moved");
    KWApiGetSettingDWORD(2, "Level", &value);
    EXPECT_EQ(value, 0x33u);
    KWApiGetGlobalSettingSZ("Where", text, sizeof text);
    EXPECT_STREQ(text, "everywhere");
    KWApiGetGlobalSettingDWORD("Level", &value);
    EXPECT_EQ(value, 0x11u);
    KWApiGetSettingDWORD(3, "Level", &value);
    EXPECT_EQ(value, 0x44u);
    KWApiGetSettingSZ(0, "Where", text, sizeof text);
    EXPECT_STREQ(text, "general") << "other paths keep their values";

    // Five setter calls leave five pending entries, and the file still holds its old text.
    EXPECT_EQ(CStoreData::theData.m_Size, 5);
    EXPECT_EQ(ReadFile(Folder() + "/kwvirp.ini"), before) << "nothing is written to the file";
}

TEST_F(SettingsAccessTest, CachedDeletionsAreRecorded)
{
    // A branch deletion is recorded with deleteMark 1. Entries keep the order of the calls.
    EXPECT_EQ(KWApiRegDeleteBranchCached(HKEY_LOCAL_MACHINE, "virp\\parameters\\2"), 1);
    KWApiDeleteRegistryValueCached(static_cast<int>(HKEY_LOCAL_MACHINE), "virp\\parameters\\3", "Decimal");
    KWApiDeleteRegistryValueCached(static_cast<int>(HKEY_CURRENT_USER), "control panel\\mouse", "X");
    EXPECT_EQ(KWApiSettingsCacheDirty(), 1);
    ASSERT_EQ(CStoreData::theData.m_Size, 3);
    const CStoreData& branch = *CStoreData::theData.m_Data[0];
    EXPECT_EQ(branch.hive, HKEY_LOCAL_MACHINE);
    EXPECT_STREQ(branch.path, "virp\\parameters\\2");
    EXPECT_EQ(branch.deleteMark, 1);
    // The int hive is widened with its sign.
    EXPECT_EQ(CStoreData::theData.m_Data[1]->hive, 0xFFFFFFFF80000002ul);
    EXPECT_EQ(CStoreData::theData.m_Data[2]->hive, 0xFFFFFFFF80000001ul);
    EXPECT_STREQ(CStoreData::theData.m_Data[1]->name, "Decimal");
}

// The answer is fixed at a process's first question, which another test of
// this binary may have asked: the question is asked in a new process (the
// binary run again for this test alone).
TEST_F(SettingsAccessTest, TolkEditionIsTold)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style runs the child as a fresh run of the binary. The previous style is
    // restored afterwards.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit skips destructors and teardown, so the child removes its scratch folder itself.
    // It reports the answer through its exit code, 0 when IsTolk() returns 1 after the
    // Customisation value was set.
    EXPECT_EXIT(
        {
            KWApiSetSettingSZ(0, "Customisation", "tolksu2");
            const bool tolk = IsTolk() == 1;
            scratch.Remove();
            std::_Exit(tolk ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
