/*
 * Tests CStore's list of pending setting changes against a settings file written into a scratch
 * folder. Each test sets values, deletions and branches through CStore, then inspects
 * CStoreData::theData directly through Pending and Record and reads back through CStore::Get.
 * SetUp writes the file, points Settings at it, empties the list and installs RecordCallback, so
 * every modification signal lands in callbackArguments; TearDown removes the callback and empties
 * the list again. Later tests save the list with SaveToFile and load it with LoadFromFile,
 * including byte images built by Little, TextField and RecordBytes, to check the format, the merge
 * rules and the refusal of bad or foreign files. The last tests cover the path builders,
 * multi-line text translation and KWSplitString.
 */
#include "Store.h"
#include "linux.h"
#include "settings.h"

#include "FileSizeLimit.h"
#include "TempFolder.h"
#include "TestSeams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The section most tests write under; it matches the first section of kSettings, so reads of its
// names can fall through to the file.
const char kGeneral[] = "virp\\parameters";

const char kSettings[] =
    "[virp\\parameters]\n"
    "number of devices=0x00000002\n"
    "tuio host=127.0.0.1\n"
    "[virp\\parameters\\1]\n"
    "device name=Main\n"
    "[virp\\parameters\\controller\\TS007]\n"
    "Calibration Points=0x00000009\n"
    "[control panel\\mouse]\n"
    "doubleclickspeed=500\n"
    "<eof>\n";

// Every argument the store's modified callback was called with, in order; SetUp and the case loops
// clear it, so each check sees only its own calls. A 1 follows each signalled change, and a 0
// follows ClearAndDestroy, as DeletionsAppendWithoutSearching checks.
std::vector<int> callbackArguments;

// Installed by SetUp as the property-page modified callback; it only appends, so the order of the
// signals is kept.
void RecordCallback(int modified)
{
    callbackArguments.push_back(modified);
}

// Copies the String into a std::string through its const char* conversion, so gtest can compare
// and print it.
std::string Text(const String& s)
{
    return static_cast<const char*>(s);
}

// A settings file in a scratch folder and an empty pending list.
class StoreTest : public ::testing::Test {
protected:
    // The seams point the settings places at the scratch folder before the file is written and
    // Settings is pointed at it. The store is then emptied and set to compare with the file:
    // theRetain 0 records only changed values, and theReadRegistry 1 lets Get fall back to the
    // file. callbackArguments is cleared last, so nothing from setup remains in it.
    void SetUp() override
    {
        seams_.settingsIn(scratch_ / "", scratch_ / "");
        settingsFile_ = scratch_ / "kwvirp.ini";
        WriteFile(settingsFile_, kSettings);
        Settings::SetSettingPath(scratch_.path());
        Settings::SetDriverUpdateDone();
        CStore::ClearAndDestroy();
        CStore::theRetain = 0;
        CStore::theReadRegistry = 1;
        CStore::SetPropertyPageModifiedCallback(RecordCallback);
        callbackArguments.clear();
    }

    // The callback is removed before the clear, so the clear signals nothing into
    // callbackArguments. theRetain is put back because RetainRecordsEveryWrite sets it to 1.
    void TearDown() override
    {
        CStore::SetPropertyPageModifiedCallback(nullptr);
        CStore::ClearAndDestroy();
        CStore::theRetain = 0;
        ForceSettings("");
        String::OnIdle();
    }

    // Both helpers read CStoreData::theData, the pending list, directly. Record checks no range,
    // so tests assert Pending before they index it.
    static int Pending() { return CStoreData::theData.m_Size; }
    static CStoreData& Record(int i) { return *CStoreData::theData.m_Data[i]; }

    // The pending record at i has that key and text.
    static void ExpectRecord(int i, unsigned long hive, const char* path, const char* name, const char* text)
    {
        // The index is traced, so a failure names the record that differs.
        SCOPED_TRACE(i);
        EXPECT_EQ(Record(i).hive, hive);
        EXPECT_EQ(Text(Record(i).path), path);
        EXPECT_EQ(Text(Record(i).name), name);
        EXPECT_EQ(Text(Record(i).szValue), text);
    }

    TempFolder scratch_;
    std::string settingsFile_;

private:
    TestSeams seams_;
};

// Get answers from a pending record before the file and matches path and name in any letter case,
// while the hive must match exactly.
TEST_F(StoreTest, ReadsSeePendingChangesFirst)
{
    // Before any Set both reads come from kSettings; Number Of Devices finds number of devices in
    // the file despite the different case.
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "none", 1)), "127.0.0.1");
    EXPECT_EQ(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "Number Of Devices", 0ul, 1), 2u);

    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "10.0.0.1");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "Number Of Devices", 3ul);

    // A read in another letter case of both path and name still finds the pending record.
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, "VIRP\\Parameters", "TUIO Host", "none", 1)),
              "10.0.0.1");
    EXPECT_EQ(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "number of devices", 0ul, 1), 3u);
    // Another hive is another record key; the file has no hives.
    EXPECT_EQ(Text(CStore::Get(HKEY_CURRENT_USER, kGeneral, "tuio host", "none", 1)), "127.0.0.1");
    EXPECT_EQ(ReadFile(settingsFile_), kSettings);  // nothing is written to the file

    // With theReadRegistry at 0, Get stops falling back to the file. The pending tuio host is
    // still found, but device name, which exists only in the file, and a missing name both give
    // their defaults, none and 4.
    CStore::theReadRegistry = 0;
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "none", 1)), "10.0.0.1");
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, "virp\\parameters\\1", "device name", "none", 1)),
              "none");
    EXPECT_EQ(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "missing", 4ul, 1), 4u);
}

// Each case starts from an empty list and is compared with kSettings. A Set records and signals 1
// only when its value differs from the file's: text compares exactly, so a trailing blank or
// another letter case counts. For a missing name, what the case names call the unset marker and
// the DWORD sentinel count as equal and record nothing, while empty text and 0 are recorded.
TEST_F(StoreTest, OnlyAChangedValueIsRecorded)
{
    const struct {
        const char* what;
        const char* name;
        const char* text;  // null: a DWORD Set of number
        unsigned long number;
        bool recorded;
    } cases[] = {
        {"text equal to the file's", "tuio host", "127.0.0.1", 0, false},
        {"text with a trailing blank", "tuio host", "127.0.0.1 ", 0, true},
        {"text differing in letter case", "device name", "MAIN", 0, true},
        {"empty text for a missing name", "new name", "", 0, true},
        {"the unset marker for a missing name", "new name", "__**__", 0, false},
        {"DWORD equal to the file's", "number of devices", nullptr, 2, false},
        {"DWORD differing", "number of devices", nullptr, 5, true},
        {"DWORD sentinel for a missing name", "new name", nullptr, 98765432, false},
        {"DWORD zero for a missing name", "new name", nullptr, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CStore::ClearAndDestroy();
        callbackArguments.clear();
        // device name exists only under virp\\parameters\\1, so its cases go there to be compared
        // with Main; every other name uses kGeneral.
        const char* path = std::string(c.name) == "device name" ? "virp\\parameters\\1" : kGeneral;
        if (c.text)
            CStore::Set(HKEY_LOCAL_MACHINE, path, c.name, c.text);
        else
            CStore::Set(HKEY_LOCAL_MACHINE, path, c.name, c.number);
        EXPECT_EQ(Pending(), c.recorded ? 1 : 0);
        EXPECT_EQ(callbackArguments, c.recorded ? std::vector<int>{1} : std::vector<int>{});
    }
}

// Any letter case of one key keeps a single record, and the last Set's spelling of path and name
// is stored, here kGeneral and Tuio Host. The third Set equals the pending b, so it overwrites
// without signalling: three Sets give two signals.
TEST_F(StoreTest, ASecondSetOverwritesTheOneRecord)
{
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "a");
    CStore::Set(HKEY_LOCAL_MACHINE, "VIRP\\PARAMETERS", "TUIO HOST", "b");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "Tuio Host", "b");  // same value: overwritten, not signalled
    ASSERT_EQ(Pending(), 1);
    EXPECT_EQ(Text(Record(0).path), kGeneral);
    EXPECT_EQ(Text(Record(0).name), "Tuio Host");
    EXPECT_EQ(Text(Record(0).szValue), "b");
    EXPECT_EQ(Record(0).type, CStoreData::TypeText);
    EXPECT_EQ(callbackArguments, (std::vector<int>{1, 1}));

    // Back to the file's value: still a pending change.
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "127.0.0.1");
    EXPECT_EQ(Pending(), 1);
    EXPECT_EQ(Text(Record(0).szValue), "127.0.0.1");

    // The first DWORD Set adds a second record and signals. The repeat equals the pending 4 and
    // signals nothing, so the signal count goes from 3 to 4.
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "number of devices", 4ul);
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "number of devices", 4ul);
    EXPECT_EQ(Pending(), 2);
    EXPECT_EQ(callbackArguments.size(), 4u);
}

// A key is the hive (exact), the path and the name (in any letter case); a
// key's record keeps its place, and the last write of it wins.
TEST_F(StoreTest, RecordsKeepTheirOrderAndTheLastValueOfEachKey)
{
    // Eight writes over five keys. Writes 1, 3 and 8 share a key, and so do writes 2 and 6, which
    // differ from the first group only by hive. 2value under \\1 and value under \\12 stay apart,
    // so neither path nor name is matched by prefix.
    const struct {
        unsigned long hive;
        const char* path;
        const char* name;
        const char* value;
    } writes[] = {
        {HKEY_LOCAL_MACHINE, kGeneral, "alpha", "1"},
        {HKEY_CURRENT_USER, kGeneral, "alpha", "2"},
        {HKEY_LOCAL_MACHINE, "VIRP\\Parameters", "ALPHA", "3"},
        {HKEY_LOCAL_MACHINE, "virp\\parameters\\1", "2value", "4"},
        {HKEY_LOCAL_MACHINE, "virp\\parameters\\12", "value", "5"},
        {HKEY_CURRENT_USER, "Virp\\Parameters", "Alpha", "6"},
        {HKEY_LOCAL_MACHINE, kGeneral, "beta", "7"},
        {HKEY_LOCAL_MACHINE, kGeneral, "alpha", "8"},
    };
    for (const auto& write : writes)
        CStore::Set(write.hive, write.path, write.name, write.value);

    // Each record keeps the place of its key's first write but the path, the name spelling and the
    // value of its last write: the HKEY_CURRENT_USER record shows Virp\\Parameters and Alpha from
    // write 6. Each record is then read back in another letter case.
    const struct {
        unsigned long hive;
        const char* path;
        const char* name;
        const char* value;
        const char* readPath;  // read back with these
        const char* readName;
    } expected[] = {
        {HKEY_LOCAL_MACHINE, kGeneral, "alpha", "8", "VIRP\\PARAMETERS", "Alpha"},
        {HKEY_CURRENT_USER, "Virp\\Parameters", "Alpha", "6", kGeneral, "ALPHA"},
        {HKEY_LOCAL_MACHINE, "virp\\parameters\\1", "2value", "4", "virp\\parameters\\1", "2VALUE"},
        {HKEY_LOCAL_MACHINE, "virp\\parameters\\12", "value", "5", "virp\\parameters\\12", "Value"},
        {HKEY_LOCAL_MACHINE, kGeneral, "beta", "7", kGeneral, "BETA"},
    };
    ASSERT_EQ(Pending(), 5);
    for (int i = 0; i < 5; ++i) {
        ExpectRecord(i, expected[i].hive, expected[i].path, expected[i].name, expected[i].value);
        EXPECT_EQ(Text(CStore::Get(expected[i].hive, expected[i].readPath, expected[i].readName, "none", 1)),
                  expected[i].value);
    }
}

// Every ASCII letter matches its other case in path and name: a key written
// in one case is read and overwritten in the other.
TEST_F(StoreTest, EveryLetterMatchesItsOtherCase)
{
    // For each of the 26 letters and both directions, the list is emptied and a key is written
    // that differs only in the case of that one letter, in its last path part and in its name. The
    // key is read back and overwritten; a single record holding second proves both lookups
    // matched.
    for (char upper = 'A'; upper <= 'Z'; ++upper) {
        const char lower = static_cast<char>(upper - 'A' + 'a');
        for (const bool upperFirst : {true, false}) {
            const std::string written(1, upperFirst ? upper : lower);
            const std::string read(1, upperFirst ? lower : upper);
            SCOPED_TRACE("written " + written + ", read " + read);
            CStore::ClearAndDestroy();
            const std::string writtenPath = std::string(kGeneral) + "\\" + written;
            const std::string readPath = std::string(kGeneral) + "\\" + read;
            CStore::Set(HKEY_LOCAL_MACHINE, writtenPath.c_str(), ("key " + written).c_str(), "first");
            EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, readPath.c_str(), ("key " + read).c_str(), "none", 1)),
                      "first");
            CStore::Set(HKEY_LOCAL_MACHINE, readPath.c_str(), ("key " + read).c_str(), "second");
            ASSERT_EQ(Pending(), 1);
            EXPECT_EQ(Text(Record(0).szValue), "second");
        }
    }
}

// After a clear nothing of the old list is found: every key starts a new
// record, and a Set after two deletions of its key fills the first of them.
TEST_F(StoreTest, RecordsAfterAClearStartANewList)
{
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "alpha", "1");
    CStore::DeleteRegistryValueCached(HKEY_LOCAL_MACHINE, kGeneral, "beta");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "10.0.0.1");
    CStore::ClearAndDestroy();
    ASSERT_EQ(Pending(), 0);
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "alpha", "none", 1)), "none");
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "none", 1)), "127.0.0.1");

    // In the new list, TUIO HOST and alpha start records. The two deletions of beta, in different
    // letter cases, append two records with deleteMark 1, and the Set of beta then fills the first
    // of them: it takes the value 3 and keeps its deleteMark 1, while the second stays an empty
    // deletion.
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "TUIO HOST", "10.0.0.2");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "alpha", "2");
    CStore::DeleteRegistryValueCached(HKEY_LOCAL_MACHINE, kGeneral, "beta");
    CStore::DeleteRegistryValueCached(HKEY_LOCAL_MACHINE, "VIRP\\PARAMETERS", "Beta");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "beta", "3");
    ASSERT_EQ(Pending(), 4);
    const struct {
        const char* name;
        const char* value;
        unsigned char deleteMark;
    } expected[] = {
        {"TUIO HOST", "10.0.0.2", 0},
        {"alpha", "2", 0},
        {"beta", "3", 1},
        {"Beta", "", 1},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Text(Record(i).name), expected[i].name);
        EXPECT_EQ(Text(Record(i).szValue), expected[i].value);
        EXPECT_EQ(Record(i).deleteMark, expected[i].deleteMark);
    }
    // Both deletion records match BETA; Get answers 3 from the filled one rather than the empty
    // one after it.
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "BETA", "none", 1)), "3");
}

// With theRetain 1 the file compare is skipped, so Sets equal to the file are recorded and
// signalled. A key still keeps one record, so three Sets give two records and three signals.
TEST_F(StoreTest, RetainRecordsEveryWrite)
{
    CStore::theRetain = 1;
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "127.0.0.1");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "127.0.0.1");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "number of devices", 2ul);
    EXPECT_EQ(Pending(), 2);
    EXPECT_EQ(callbackArguments, (std::vector<int>{1, 1, 1}));
}

// Text Sets of the double-click names, in any letter case, are moved to HKEY_CURRENT_USER: height
// and width go to control panel\\desktop, speed to control panel\\mouse. NotifyChanges gives 1
// only for the speed records. Nothing is then pending at the place the Set named.
TEST_F(StoreTest, DoubleClickValuesAreRedirected)
{
    const struct {
        const char* name;
        const char* path;
        int notify;
    } cases[] = {
        {"DoubleClickHeight", "control panel\\desktop", 0},
        {"doubleclickwidth", "control panel\\desktop", 0},
        {"DoubleClickSpeed", "control panel\\mouse", 1},
        {"DOUBLECLICKSPEED", "control panel\\mouse", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CStore::ClearAndDestroy();
        CStore::Set(HKEY_LOCAL_MACHINE, "virp\\parameters\\2", c.name, "600");
        ASSERT_EQ(Pending(), 1);
        EXPECT_EQ(Record(0).hive, HKEY_CURRENT_USER);
        EXPECT_EQ(Text(Record(0).path), c.path);
        EXPECT_EQ(CStore::NotifyChanges(&Record(0)), c.notify);
        EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, "virp\\parameters\\2", c.name, "none", 1)), "none");
        EXPECT_EQ(Text(CStore::Get(HKEY_CURRENT_USER, c.path, c.name, "none", 1)), "600");
    }

    // The redirected current value is the one compared with.
    CStore::ClearAndDestroy();
    // 500 equals the file's doubleclickspeed under control panel\\mouse, so nothing is recorded,
    // even though the Set names kGeneral.
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "DoubleClickSpeed", "500");
    EXPECT_EQ(Pending(), 0);

    // Numbers are not redirected.
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "DoubleClickSpeed", 600ul);
    ASSERT_EQ(Pending(), 1);
    EXPECT_EQ(Record(0).hive, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(Text(Record(0).path), kGeneral);
}

// A record answers with its own type only. After the DWORD Set, tuio host reads as empty text.
// After the text Set, number of devices reads as 0, not as the default 1 or the file's 2.
TEST_F(StoreTest, RecordsAnswerWithTheirUnsetFieldsAsEmpty)
{
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", 7ul);
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "number of devices", "three");
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "none", 1)), "");
    EXPECT_EQ(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "number of devices", 1ul, 1), 0u);
}

// The first binary Set is recorded without a file compare; later Sets are compared with the
// pending bytes and length. The repeat of the same bytes signals nothing, while a changed byte and
// then a shorter length each signal, so four Sets give three signals. The record keeps the last
// two bytes, {1, 2}.
TEST_F(StoreTest, BinaryChangesAreAlwaysRecordedAndCompareByBytes)
{
    const unsigned char bytes[] = {1, 2, 3};
    const unsigned char other[] = {1, 2, 4};
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "blob", bytes, 3);
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "blob", bytes, 3);
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "blob", other, 3);
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "blob", other, 2);
    ASSERT_EQ(Pending(), 1);
    EXPECT_EQ(callbackArguments, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(Record(0).type, CStoreData::TypeBinary);
    ASSERT_EQ(Record(0).binaryLength, 2);
    EXPECT_EQ(Record(0).binaryData[1], 2);
}

// Each deletion appends a record, even a second deletion of the same key. A branch deletion
// records the path with an empty name. ClearAndDestroy frees the array, leaving m_Data null, and
// signals 0.
TEST_F(StoreTest, DeletionsAppendWithoutSearching)
{
    CStore::DeleteRegistryValueCached(HKEY_LOCAL_MACHINE, kGeneral, "tuio host");
    CStore::DeleteRegistryValueCached(HKEY_LOCAL_MACHINE, kGeneral, "tuio host");
    CStore::RegDeleteBranchCached(HKEY_LOCAL_MACHINE, "virp\\parameters\\1");
    ASSERT_EQ(Pending(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Record(i).deleteMark, 1);
    EXPECT_EQ(Text(Record(1).name), "tuio host");
    EXPECT_EQ(Text(Record(2).path), "virp\\parameters\\1");
    EXPECT_EQ(Text(Record(2).name), "");
    EXPECT_EQ(callbackArguments, (std::vector<int>{1, 1, 1}));

    CStore::ClearAndDestroy();
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(CStoreData::theData.m_Data, nullptr);
    EXPECT_EQ(callbackArguments.back(), 0);
}

TEST_F(StoreTest, SavedListLoadsBackThroughSet)
{
    const unsigned char bytes[] = {9, 9};
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "10.1.1.1");
    CStore::Set(HKEY_LOCAL_MACHINE, "virp\\parameters\\1", "rotate", 0x90ul);
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "DoubleClickWidth", "8");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "blob", bytes, 2);
    const std::string file = scratch_ / "pending.bin";
    ASSERT_EQ(CStore::SaveToFile(file.c_str()), 1);

    // 8-byte count, then 47 bytes per record plus its three texts.
    const size_t texts = (15 + 9 + 8) + (17 + 6) + (21 + 16 + 1) + (15 + 4);
    EXPECT_EQ(ReadFile(file).size(), 8 + 4 * 47 + texts);
    // The count is little-endian: 4 in the first byte, then seven zero bytes.
    EXPECT_EQ(ReadFile(file).substr(0, 8), std::string("\x04\0\0\0\0\0\0\0", 8));

    CStore::ClearAndDestroy();
    // Records come back in their saved order. The record from the kGeneral DoubleClickWidth Set is
    // under HKEY_CURRENT_USER and control panel\\desktop, as Set stored it.
    ASSERT_EQ(CStore::LoadFromFile(file.c_str()), 1);
    ASSERT_EQ(Pending(), 4);
    const struct {
        unsigned long hive;
        const char* path;
        const char* name;
        int type;
        const char* text;
        unsigned long number;
    } expected[] = {
        {HKEY_LOCAL_MACHINE, kGeneral, "tuio host", 1, "10.1.1.1", 0},
        {HKEY_LOCAL_MACHINE, "virp\\parameters\\1", "rotate", 0, "", 0x90},
        {HKEY_CURRENT_USER, "control panel\\desktop", "DoubleClickWidth", 1, "8", 0},
        {HKEY_LOCAL_MACHINE, kGeneral, "blob", 0, "", 0},  // binary comes back as a number
    };
    for (int i = 0; i < 4; ++i) {
        ExpectRecord(i, expected[i].hive, expected[i].path, expected[i].name, expected[i].text);
        EXPECT_EQ(Record(i).type, expected[i].type) << i;
        EXPECT_EQ(Record(i).dwordValue, expected[i].number) << i;
    }

    // Loading merges with what is pending.
    ASSERT_EQ(CStore::LoadFromFile(file.c_str()), 1);
    // The four keys are already pending, so each keeps its one record and the count stays 4. A
    // missing file and a folder that does not exist both give 0.
    EXPECT_EQ(Pending(), 4);
    EXPECT_EQ(CStore::LoadFromFile((scratch_ / "missing").c_str()), 0);
    EXPECT_EQ(CStore::SaveToFile((scratch_ / "no/folder").c_str()), 0);
}

// A full disk: the process may write no further than the size of the good
// file, so the larger new list cannot be written whole.
TEST_F(StoreTest, AFailedSaveKeepsThePreviousFile)
{
    // One hundred records with the value one are saved as the good file. All hundred values then
    // grow to two, longer, so the new list is larger than the good file.
    for (int i = 0; i < 100; ++i)
        CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, ("value " + std::to_string(i)).c_str(), "one");
    const std::string file = scratch_ / "pending.bin";
    ASSERT_EQ(CStore::SaveToFile(file.c_str()), 1);
    const std::string good = ReadFile(file);
    const std::set<std::string> entries = Entries(scratch_.path());
    for (int i = 0; i < 100; ++i)
        CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, ("value " + std::to_string(i)).c_str(), "two, longer");

    int saved_;
    {
        // The limit object lives only for this block, so the checks after it run without it.
        const FileSizeLimit full(good.size());
        saved_ = CStore::SaveToFile(file.c_str());
    }

    // The save fails. The file is the good image byte for byte, the folder lists the same entries,
    // and the file still loads all hundred records with one as the last value.
    EXPECT_EQ(saved_, 0);
    EXPECT_EQ(ReadFile(file), good);
    EXPECT_EQ(Entries(scratch_.path()), entries) << "no temporary file left behind";
    CStore::ClearAndDestroy();
    ASSERT_EQ(CStore::LoadFromFile(file.c_str()), 1);
    ASSERT_EQ(Pending(), 100);
    EXPECT_EQ(Text(Record(99).szValue), "one");
}

// /dev/full is a character device on which every write fails: SaveToFile gives 0 and leaves it a
// device. Through a link the save succeeds, the link stays a link, and the target real.bin then
// loads one record.
TEST_F(StoreTest, SaveReplacesOnlyARegularFile)
{
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "10.1.1.1");
    EXPECT_EQ(CStore::SaveToFile("/dev/full"), 0);
    struct stat status;
    ASSERT_EQ(stat("/dev/full", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << "a device is left as it is";

    // A link stays a link; the file it names takes the list.
    const std::string real = scratch_ / "real.bin";
    const std::string link = scratch_ / "link.bin";
    WriteFile(real, "old");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(CStore::SaveToFile(link.c_str()), 1);
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    CStore::ClearAndDestroy();
    ASSERT_EQ(CStore::LoadFromFile(real.c_str()), 1);
    EXPECT_EQ(Pending(), 1);
}

// A folder that anyone may write, as /tmp: what another user planted there
// is neither read nor written through; a file of ours there is used.
TEST_F(StoreTest, ALinkOfAnotherUsersIsNeitherReadNorWrittenThrough)
{
    // Giving the link and the file to kNobody needs the privilege to change owners, so the asserts
    // below expect the test to run with it.
    constexpr uid_t kNobody = 65534;
    const std::string shared = scratch_ / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    // 01777 makes the folder writable by everyone with the sticky bit, the mode /tmp has.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "10.1.1.1");
    const std::string victim = scratch_ / "private.bin";
    ASSERT_EQ(CStore::SaveToFile(victim.c_str()), 1);
    const std::string kept = ReadFile(victim);

    // A link owned by kNobody points at victim, and theirs.bin, also owned by kNobody, holds a
    // valid list. Loading through either gives 0 and adds nothing; saving through the link gives
    // 0, leaves victim unchanged and leaves the link a link.
    const std::string link = shared + "/pending.bin";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    const std::string theirs = shared + "/theirs.bin";
    WriteFile(theirs, kept);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    CStore::ClearAndDestroy();
    EXPECT_EQ(CStore::LoadFromFile(link.c_str()), 0);
    EXPECT_EQ(CStore::LoadFromFile(theirs.c_str()), 0);
    EXPECT_EQ(Pending(), 0);

    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio port", 3334ul);
    EXPECT_EQ(CStore::SaveToFile(link.c_str()), 0);
    EXPECT_EQ(ReadFile(victim), kept);
    struct stat status;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));

    // A file this process creates in the same folder is written, owned by the effective user with
    // mode 0644, and loads back.
    const std::string ours = shared + "/ours.bin";
    ASSERT_EQ(CStore::SaveToFile(ours.c_str()), 1);
    ASSERT_EQ(lstat(ours.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    CStore::ClearAndDestroy();
    ASSERT_EQ(CStore::LoadFromFile(ours.c_str()), 1);
    EXPECT_EQ(Pending(), 1);
}

// Writes the lowest bytes of value, least significant first: Little(0x0D05, 2) gives 0x05 then
// 0x0D, and Little(4, 8) gives a 4 and seven zeros.
std::string Little(uint64_t value, int bytes)
{
    std::string data;
    for (int i = 0; i < bytes; ++i)
        data += static_cast<char>(value >> (8 * i));
    return data;
}

// Builds a text as the file stores it: an 8-byte length, the characters and a terminating zero.
// The length is passed apart from the text, so cases can claim a negative, too long or too short
// one, and terminated false leaves the zero off.
std::string TextField(const std::string& text, int64_t length, bool terminated = true)
{
    return Little(static_cast<uint64_t>(length), 8) + text + (terminated ? std::string(1, '\0') : "");
}

// Builds one text record as LoadFromFile reads it: a 20-byte head of an 8-byte zero, a 4-byte one
// and the 8-byte HKEY_LOCAL_MACHINE, then path, name and value as TextField with their true
// lengths.
std::string RecordBytes(const std::string& path, const std::string& name, const std::string& value)
{
    return Little(0, 8) + Little(1, 4) + Little(HKEY_LOCAL_MACHINE, 8) +
           TextField(path, path.size()) + TextField(name, name.size()) +
           TextField(value, value.size());
}

// Loading merges each record into the list as a Set would: a key keeps the
// place of its first record (one pending before the load included, a
// deletion too), the last value wins, and a value equal to the stored one
// adds nothing.
TEST_F(StoreTest, LoadKeepsTheOrderAndTheLastValueOfEachKey)
{
    // Before the load, alpha is pending and beta is deleted. ALPHA takes record 0 with value 2,
    // and beta fills the deletion, which keeps its mark. gamma, then Gamma, share record 2, which
    // ends with 4 and Gamma's spelling of the path. DoubleClickSpeed 600 is redirected. The first
    // tuio host equals the file's value and adds nothing, so the second one starts record 4.
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "alpha", "pending");
    CStore::DeleteRegistryValueCached(HKEY_LOCAL_MACHINE, kGeneral, "beta");
    const std::string file = scratch_ / "pending.bin";
    WriteFile(file, Little(7, 8) + RecordBytes(kGeneral, "gamma", "1") + RecordBytes(kGeneral, "ALPHA", "2") +
                        RecordBytes(kGeneral, "beta", "3") + RecordBytes(kGeneral, "tuio host", "127.0.0.1") +
                        RecordBytes("VIRP\\Parameters", "Gamma", "4") +
                        RecordBytes(kGeneral, "DoubleClickSpeed", "600") +
                        RecordBytes(kGeneral, "tuio host", "10.0.0.9"));
    ASSERT_EQ(CStore::LoadFromFile(file.c_str()), 1);

    const struct {
        unsigned long hive;
        const char* path;
        const char* name;
        const char* text;
        unsigned char deleteMark;
    } expected[] = {
        {HKEY_LOCAL_MACHINE, kGeneral, "ALPHA", "2", 0},
        {HKEY_LOCAL_MACHINE, kGeneral, "beta", "3", 1},
        {HKEY_LOCAL_MACHINE, "VIRP\\Parameters", "Gamma", "4", 0},
        {HKEY_CURRENT_USER, "control panel\\mouse", "DoubleClickSpeed", "600", 0},
        {HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "10.0.0.9", 0},
    };
    ASSERT_EQ(Pending(), 5);
    for (int i = 0; i < 5; ++i) {
        ExpectRecord(i, expected[i].hive, expected[i].path, expected[i].name, expected[i].text);
        EXPECT_EQ(Record(i).deleteMark, expected[i].deleteMark) << i;
    }
    // After the load the list is searched as before.
    EXPECT_EQ(Text(CStore::Get(HKEY_LOCAL_MACHINE, kGeneral, "GAMMA", "", 1)), "4");
    // gamma 5 overwrites record 2 rather than adding a record, so the count stays 5.
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "gamma", "5");
    EXPECT_EQ(Pending(), 5);
}

// Every prefix, from 0 bytes up to one byte short of the whole two-record file, is loaded into an
// emptied list and must give 0.
TEST_F(StoreTest, LoadRejectsEveryTruncation)
{
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "tuio host", "10.1.1.1");
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "number of devices", 6ul);
    const std::string file = scratch_ / "pending.bin";
    ASSERT_EQ(CStore::SaveToFile(file.c_str()), 1);
    const std::string whole = ReadFile(file);

    const std::string cut = scratch_ / "cut.bin";
    for (size_t length = 0; length < whole.size(); ++length) {
        WriteFile(cut, whole.substr(0, length));
        CStore::ClearAndDestroy();
        EXPECT_EQ(CStore::LoadFromFile(cut.c_str()), 0) << length << " bytes";
        EXPECT_LE(Pending(), 1) << length << " bytes";  // at most the whole first record
    }
}

// Each crafted image is loaded into an emptied list. The count must be non-negative and no more
// than the records present: 2^62 and 2 both fail for one record. A text length must be
// non-negative, within the file and below 32000, since 31999 characters load and 32000 fail, and
// must be followed by its terminator. Length 3 over abcd finds d where the zero should be.
TEST_F(StoreTest, LoadChecksCountsAndLengthsAgainstTheFile)
{
    const std::string good = RecordBytes(kGeneral, "tuio host", "10.2.2.2");
    const std::string longest(31999, 'x');
    const struct {
        const char* what;
        std::string content;
        int result;
        int pending;
    } cases[] = {
        {"one good record", Little(1, 8) + good, 1, 1},
        {"no records", Little(0, 8), 1, 0},
        {"negative count", Little(static_cast<uint64_t>(-1), 8) + good, 0, 0},
        {"count beyond the file", Little(1ULL << 62, 8) + good, 0, 0},
        {"count one too many", Little(2, 8) + good, 0, 0},
        {"negative text length",
         Little(1, 8) + Little(0, 8) + Little(1, 4) + Little(HKEY_LOCAL_MACHINE, 8) +
             TextField("", -5) + TextField("", 0) + TextField("", 0) + std::string(64, '\0'),
         0, 0},
        {"text length beyond the file",
         Little(1, 8) + Little(0, 8) + Little(1, 4) + Little(HKEY_LOCAL_MACHINE, 8) +
             TextField("abc", 30000) + std::string(40, 'z'),
         0, 0},
        {"text longer than the buffer",
         Little(1, 8) + RecordBytes(kGeneral, "value", longest + "y"), 0, 0},
        {"longest text", Little(1, 8) + RecordBytes(kGeneral, "value", longest), 1, 1},
        {"text without its terminator",
         Little(1, 8) + Little(0, 8) + Little(1, 4) + Little(HKEY_LOCAL_MACHINE, 8) +
             TextField("abcd", 3) + TextField("n", 1) + TextField("v", 1),
         0, 0},
    };
    const std::string file = scratch_ / "crafted.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CStore::ClearAndDestroy();
        WriteFile(file, c.content);
        EXPECT_EQ(CStore::LoadFromFile(file.c_str()), c.result);
        EXPECT_EQ(Pending(), c.pending);
    }
}

// Device 0 gives the general path, and controller entries are TS and three digits: 7 gives TS007,
// and 1234 gives TS234.
TEST_F(StoreTest, SettingsPaths)
{
    const struct {
        String path;
        const char* expected;
    } cases[] = {
        {CStore::GetGeneralParmPath(), "virp\\parameters"},
        {CStore::GetGlobalParmPath(), "virp"},
        {CStore::GetDeviceParmPath(0), "virp\\parameters"},
        {CStore::GetDeviceParmPath(2), "virp\\parameters\\2"},
        {CStore::GetDeviceParmPath(255), "virp\\parameters\\255"},
        {CStore::GetControllerPath(), "virp\\parameters\\controller"},
        {CStore::GetControllerEntryPath(7), "virp\\parameters\\controller\\TS007"},
        {CStore::GetControllerEntryPath(0), "virp\\parameters\\controller\\TS000"},
        {CStore::GetControllerEntryPath(1234), "virp\\parameters\\controller\\TS234"},
        {CStore::GetDriverParmPath(), "System\\CurrentControlSet\\Services\\KWVIRP"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.path), c.expected);
}

// SetDefaultDWORD reads calibration points from controller entry TS007, which is 9 in kSettings,
// despite the different case, and records it under the given path. Entry 8 does not exist, so it
// gives 0 and overwrites the same record.
TEST_F(StoreTest, DefaultDwordComesFromTheControllerEntry)
{
    CStore::SetDefaultDWORD(7, "calibration points", "virp\\parameters\\1");
    ASSERT_EQ(Pending(), 1);
    EXPECT_EQ(Record(0).dwordValue, 9u);
    EXPECT_EQ(Text(Record(0).path), "virp\\parameters\\1");

    CStore::SetDefaultDWORD(8, "calibration points", "virp\\parameters\\1");  // no such entry: 0
    EXPECT_EQ(Record(0).dwordValue, 0u);
}

// IsTolk stays 1 after Customisation changes to Other, so its answer is fixed by the first
// question.
TEST_F(StoreTest, CustomisationAnswerIsFixedAtTheFirstQuestion)
{
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "Customisation", "tolksu2");
    EXPECT_EQ(Text(CStore::GetCustomisation()), "tolksu2");
    EXPECT_EQ(CStore::IsTolk(), 1);
    CStore::Set(HKEY_LOCAL_MACHINE, kGeneral, "Customisation", "Other");
    EXPECT_EQ(CStore::IsTolk(), 1);
}

// TranslateMLStringText turns each CR LF pair into a backslash and n; TranslateMLStringBinary
// turns a backslash followed by n or N into CR LF. A lone CR or LF and a trailing backslash pass
// through unchanged, and the source String is left as it was.
TEST_F(StoreTest, MultiLineTranslations)
{
    const struct {
        const char* text;
        const char* asText;
        const char* asBinary;
    } cases[] = {
        {"a\r\nb", "a\\nb", "a\r\nb"},
        {"a\\nb\\Nc", "a\\nb\\Nc", "a\r\nb\r\nc"},
        {"\r\r\n\n", "\r\\n\n", "\r\r\n\n"},
        {"end\\", "end\\", "end\\"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const String text(c.text);
        EXPECT_EQ(Text(CStore::TranslateMLStringText(text)), c.asText);
        EXPECT_EQ(Text(CStore::TranslateMLStringBinary(text)), c.asBinary);
        EXPECT_EQ(Text(text), c.text);
    }
}

// Fields are appended after the preset before entry. The separator matches in any letter case, as
// and does in oneANDtwoandthree. A trailing separator adds no empty field, but an empty field
// before it is kept. An empty text gives no fields, and an empty separator gives the whole text as
// one field.
TEST(KWSplitStringTest, SplitsAtASeparatorOfAnyLength)
{
    typedef std::vector<std::string> Fields;
    const struct {
        const char* text;
        const char* separator;
        Fields fields;
    } cases[] = {
        {"x,y", ",", {"x", "y"}},
        {",x", ",", {"", "x"}},
        {"x,,y", ",", {"x", "", "y"}},
        {"x,", ",", {"x"}},
        {"x,,", ",", {"x", ""}},
        {"", ",", {}},
        {",", ",", {""}},
        {"a\r\nb\r\n", "\r\n", {"a", "b"}},
        {"a\r\n\r\n", "\r\n", {"a", ""}},
        {"oneANDtwoandthree", "and", {"one", "two", "three"}},
        {"no separator", ";", {"no separator"}},
        {"whole text", "", {"whole text"}},
        {"", "", {}},
        {"ab", "abc", {"ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + c.separator);
        // m_Size and m_Data are read directly; index 0 holds the preset entry, so the split's own
        // fields start at 1.
        KWCArray<String, String> fields;
        fields.SetAtGrow(0, String("before"));
        KWSplitString(fields, c.text, c.separator);
        Fields got;
        for (int i = 1; i < fields.m_Size; ++i)
            got.push_back(Text(fields.m_Data[i]));
        EXPECT_EQ(Text(fields.m_Data[0]), "before");  // fields are appended
        EXPECT_EQ(got, c.fields);
    }
    String::OnIdle();
}

}  // namespace
