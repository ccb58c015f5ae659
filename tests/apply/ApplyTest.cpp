/*
 * Tests how pending setting changes are applied. It covers which category, device and sub-index
 * each stored path is sent with, and how records are grouped into requests. It also covers when
 * changes reach the daemon and when they stay only local, and how each apply function uses or
 * opens the link. The rest covers the reload-wait polling, the refusal of oversized fields, and
 * the callbacks reported during an apply. Changes are queued either through the public API or
 * straight through CStore inside KWApiCriticalSection. An apply function is then called, and the
 * requests logged by the fixture's daemon and the settings file are inspected.
 */
#include "DriverFixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>

using kwtest::SettingsRecord;

namespace {

// Long paths under which, in the first test, the video key is expected in category 11 and the
// display-driver key in category 10.
const std::string kVideoKey =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Control\\Video";
const std::string kDisplayDriverKey =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Services\\SMIMINI\\Device0";

// Returns a change that stores a DWORD through CStore while holding KWApiCriticalSection.
// Everything is captured by value, so the strings outlive the call that built the change.
std::function<void()> DWORDChange(unsigned long hive, std::string path, std::string name, unsigned long value)
{
    return [=] {
        EnterCriticalSection(&KWApiCriticalSection);
        CStore::Set(hive, path.c_str(), name.c_str(), value);
        LeaveCriticalSection(&KWApiCriticalSection);
    };
}

// Same as DWORDChange, but for a text value.
std::function<void()> TextChange(unsigned long hive, std::string path, std::string name, std::string value)
{
    return [=] {
        EnterCriticalSection(&KWApiCriticalSection);
        CStore::Set(hive, path.c_str(), name.c_str(), value.c_str());
        LeaveCriticalSection(&KWApiCriticalSection);
    };
}

// Binary change, always under HKEY_LOCAL_MACHINE. The byte count is passed as an int.
std::function<void()> BinaryChange(std::string path, std::string name, Bytes value)
{
    return [=] {
        EnterCriticalSection(&KWApiCriticalSection);
        CStore::Set(HKEY_LOCAL_MACHINE, path.c_str(), name.c_str(), value.data(), static_cast<int>(value.size()));
        LeaveCriticalSection(&KWApiCriticalSection);
    };
}

// Copy of a record with its sub-index set. It is used for calibration styles, toolbars and macros,
// whose paths end in a number.
SettingsRecord Numbered(SettingsRecord record, uint64_t subIndex)
{
    record.subIndex = subIndex;
    return record;
}

// Copy of a record with its sub-key set. It is used for the part of a path below the video key.
SettingsRecord WithSubKey(SettingsRecord record, std::string subKey)
{
    record.subKey = std::move(subKey);
    return record;
}

// Reads the name field at byte 280 of a sent record. strnlen keeps the read within 1024 bytes even
// if no terminator is found.
std::string NameOf(const Bytes& record)
{
    const char* name = reinterpret_cast<const char*>(&record[280]);
    return std::string(name, strnlen(name, 1024));
}

}  // namespace

class ApplyTest : public DriverTest {};

TEST_F(ApplyTest, EachSettingsPathTravelsInItsCategory)
{
    struct Row {
        const char* what;
        std::function<void()> change;
        std::optional<SettingsRecord> sent;  // nullopt: passed over
    };
    // HKEY_LOCAL_MACHINE as the unsigned long that the change helpers take.
    const unsigned long HKLM = HKEY_LOCAL_MACHINE;
    // A binary record is built by hand. Its dwordValue here equals the value's length of 4.
    SettingsRecord binary;
    binary.device = 1;
    binary.valueType = 2;
    binary.category = 1;
    binary.name = "Blob";
    binary.value = {1, 2, 0, 3};
    binary.dwordValue = 4;
    // Path matching ignores case: "Virp\\Parameters\\12" gives device 12 and "TOOLBARS" is still a
    // toolbar. Device "-2" is expected as 0xFFFFFFFFFFFFFFFE, which is -2 in 64 bits. A path
    // shorter than the general one falls to category 1 with device 0. The video sub-key "{ABC}" is
    // expected in lower case. The double-click height and speed rows, the current-user mouse key
    // and the deleted value are all passed over, while double-click width as a DWORD is sent.
    const Row rows[] = {
        {"general", DWORDChange(HKLM, "virp\\parameters", "Parked", 7), kwtest::dwordRecord(2, 0, "Parked", 7)},
        {"global", TextChange(HKLM, "VIRP", "Language", "English"), kwtest::textRecord(7, 0, "Language", "English")},
        {"device", DWORDChange(HKLM, "virp\\parameters\\3", "Rotate", 90), kwtest::dwordRecord(1, 3, "Rotate", 90)},
        {"below a device", TextChange(HKLM, "Virp\\Parameters\\12\\Extra", "Note", "x"),
         kwtest::textRecord(1, 12, "Note", "x")},
        {"negative device", DWORDChange(HKLM, "virp\\parameters\\-2", "Odd", 1),
         kwtest::dwordRecord(1, 0xFFFFFFFFFFFFFFFE, "Odd", 1)},
        {"shorter than the general path", DWORDChange(HKLM, "virp\\x", "Short", 2),
         kwtest::dwordRecord(1, 0, "Short", 2)},
        {"calibration style", DWORDChange(HKLM, "virp\\parameters\\3\\Calibration Styles\\2", "Margin", 5),
         Numbered(kwtest::dwordRecord(5, 3, "Margin", 5), 2)},
        {"toolbar", TextChange(HKLM, "virp\\parameters\\4\\TOOLBARS\\1", "Button", "Copy"),
         Numbered(kwtest::textRecord(6, 4, "Button", "Copy"), 1)},
        {"macro", TextChange(HKLM, "virp\\parameters\\2\\macros\\7", "Text", "hello"),
         Numbered(kwtest::textRecord(8, 2, "Text", "hello"), 7)},
        {"controller entry", TextChange(HKLM, static_cast<const char*>(CStore::GetControllerEntryPath(7)),
                                        "Controller Type", "Pad"),
         kwtest::textRecord(3, 0, "Controller Type", "Pad")},
        {"display driver", DWORDChange(HKLM, kDisplayDriverKey, "Mode", 3), kwtest::dwordRecord(10, 0, "Mode", 3)},
        {"video key tail", DWORDChange(HKLM, kVideoKey + "\\{ABC}\\0000", "Depth", 32),
         WithSubKey(kwtest::dwordRecord(11, 0, "Depth", 32), "{abc}\\0000")},
        {"video key alone", DWORDChange(HKLM, kVideoKey, "Depth", 16), kwtest::dwordRecord(11, 0, "Depth", 16)},
        {"binary", BinaryChange("virp\\parameters\\1", "Blob", {1, 2, 0, 3}), binary},
        {"double-click height as text", TextChange(HKLM, "virp\\parameters\\1", "DoubleClickHeight", "4"),
         std::nullopt},
        {"double-click width as DWORD", DWORDChange(HKLM, "virp\\parameters\\1", "DoubleClickWidth", 4),
         kwtest::dwordRecord(1, 1, "DoubleClickWidth", 4)},
        {"double-click speed as text", TextChange(HKLM, "virp\\parameters", "DoubleClickSpeed", "500"),
         std::nullopt},
        {"double-click speed as DWORD", DWORDChange(HKLM, "virp\\parameters", "DoubleClickSpeed", 500),
         std::nullopt},
        {"mouse key", DWORDChange(HKEY_CURRENT_USER, "Control Panel\\Mouse", "Trails", 1), std::nullopt},
        {"deleted value",
         [] {
             EnterCriticalSection(&KWApiCriticalSection);
             CStore::DeleteRegistryValueCached(HKEY_LOCAL_MACHINE, "virp\\parameters\\1", "Gone");
             LeaveCriticalSection(&KWApiCriticalSection);
         },
         std::nullopt},
        {"device text", [] { KWApiSetSettingSZ(2, "Device Name", "Left"); },
         kwtest::textRecord(1, 2, "Device Name", "Left")},
    };
    // Initialises and opens the link, so the records can go straight to the daemon.
    InitAndOpen();
    std::vector<const Row*> sent;
    // The expected records are gathered in queuing order, which is the order in which they must be
    // sent.
    for (const Row& row : rows) {
        row.change();
        if (row.sent)
            sent.push_back(&row);
    }
    // Every row, sent or passed over, must add one pending change.
    ASSERT_EQ(Pending(), static_cast<int>(std::size(rows)));
    // The apply must clear all pending changes, including those it did not send.
    EXPECT_EQ(KWApiApplyNoReload(), 1);
    EXPECT_EQ(Pending(), 0);

    const std::vector<Bytes> records = RecordsSent();
    ASSERT_EQ(records.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const Bytes expected = kwtest::recordBytes(*sent[i]->sent);
        // Records are compared as bytes, and both sides are described when they differ.
        EXPECT_TRUE(records[i] == expected)
            << sent[i]->what << ":\n sent     " << Described(records[i]) << "\n expected " << Described(expected);
    }
    // Applied values are stored and can be read back, through the file and through the API.
    EXPECT_EQ(StoredDWORD(3, "Rotate"), 90u);
    char name[32] = "";
    EXPECT_EQ(KWApiGetSettingSZ(2, "Device Name", name, sizeof name), 1);
    EXPECT_STREQ(name, "Left");
    // The direct CStore read runs inside Locked, and uses a lower-case path to find a value that
    // was written with a capitalised one.
    Locked([] {
        EXPECT_EQ(CStore::Get(HKEY_LOCAL_MACHINE, "virp\\parameters\\3\\calibration styles\\2", "Margin", 0ul, 1), 5u);
    });
}

// Records go at most ten to a request, 5408 bytes each. Eleven changes give 54080 + 5408 bytes,
// and twenty-five give 54080, 54080 and 27040. Every request names device 0 and expects no output.
TEST_F(ApplyTest, PendingChangesGoInRequestsOfAtMostTenRecords)
{
    struct Row {
        int changes;
        std::vector<uint64_t> inLengths;
    };
    // For each row, inLengths is the expected input length of each changes request, in order.
    const Row rows[] = {{11, {54080, 5408}}, {25, {54080, 54080, 27040}}};
    InitAndOpen();
    for (const Row& row : rows) {
        daemon.clearLogs();
        for (int i = 0; i < row.changes; ++i)
            KWApiSetSettingDWORD(1, ("Value " + std::to_string(i)).c_str(), 100 * row.changes + i);
        EXPECT_EQ(KWApiApplyNoReload(), 1);
        EXPECT_EQ(Pending(), 0) << row.changes;

        const std::vector<Request> requests = RequestsOf(kSettingsChangesCode);
        ASSERT_EQ(requests.size(), row.inLengths.size()) << row.changes;
        for (size_t r = 0; r < requests.size(); ++r) {
            EXPECT_EQ(requests[r].inLength, row.inLengths[r]);
            EXPECT_EQ(requests[r].device, 0u);
            EXPECT_EQ(requests[r].outLength, 0u);
        }
        const std::vector<Bytes> records = RecordsSent();
        ASSERT_EQ(records.size(), static_cast<size_t>(row.changes));
        for (int i = 0; i < row.changes; ++i)
            EXPECT_EQ(NameOf(records[i]), "Value " + std::to_string(i));
        // The apply-without-reload request comes after all the change requests.
        EXPECT_EQ(Codes().back(), kApplyNoReloadCode);
        EXPECT_EQ(StoredDWORD(1, ("Value " + std::to_string(row.changes - 1)).c_str()),
                  static_cast<unsigned long>(101 * row.changes - 1));
    }
}

// Only changes that are actually sent reach the file. With the link open the result is 1, and
// "Install In Progress" set to 1, either pending or in the file, keeps the change from being sent.
// With the link closed the result is 0. Installing mode then makes no connection, and otherwise
// the link is opened just for the apply and closed again. In every row the change still reads back
// locally.
TEST_F(ApplyTest, ChangesGoToTheDaemonOnlyWhileItIsConnectedAndNoInstallRuns)
{
    struct Row {
        const char* what;
        bool openFirst;
        bool installing;          // KWApiSetInstalling
        bool installPending;      // "Install In Progress" 1 as a pending change
        bool installInFile;       // "Install In Progress" 1 in the settings file
        bool sent;
        unsigned char result;
    };
    const Row rows[] = {
        {"connected", true, false, false, false, true, 1},
        {"install in progress pending", true, false, true, false, false, 1},
        {"install in progress in the file", true, false, false, true, false, 1},
        {"link closed while installing", false, true, false, false, false, 0},
        {"link closed: opened for the apply", false, false, false, false, true, 0},
    };
    for (const Row& row : rows) {
        if (row.installInFile)
            WriteSettings({"[virp\\parameters]", "Install In Progress=0x1", "[virp\\parameters\\1]", "Enabled=0x1"});
        else
            WriteSettings(kDriverSettings);
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1) << row.what;
        if (row.openFirst) {
            ASSERT_EQ(KWApiOpen(), 1) << row.what;
        }
        if (row.installing)
            KWApiSetInstalling();
        if (row.installPending)
            KWApiSetSettingDWORD(0, "Install In Progress", 1);
        KWApiSetSettingDWORD(1, "Rotate", 270);
        daemon.clearLogs();
        // Connections are counted before the apply, so the installing row can prove that no
        // connection was made.
        const int connections = daemon.connections();

        EXPECT_EQ(KWApiApplyNoReload(), row.result) << row.what;
        EXPECT_EQ(Pending(), 0) << row.what;
        EXPECT_EQ(RecordsSent().size(), row.sent ? 1u : 0u) << row.what;
        // The link is left in the state it was in before the apply.
        EXPECT_EQ(CIOCtl::IsDriverOpen(), row.openFirst ? 1 : 0) << row.what;
        if (row.installing) {
            EXPECT_EQ(daemon.connections(), connections) << row.what;
        }
        unsigned long rotate = 0;
        KWApiGetSettingDWORD(1, "Rotate", &rotate);
        EXPECT_EQ(rotate, 270u) << row.what << ": read back";
        EXPECT_EQ(StoredDWORD(1, "Rotate"), row.sent ? 270u : 0u) << row.what << ": in the file";

        // Closing the link and clearing the installing flag starts the next row outside installing
        // mode.
        KWApiClose();
        gInstalling = 0;
    }
}

// After the apply, the file's access and modification times are set back to those seen at the
// earlier read. The file then looks unchanged to any check based on those times, yet the next read
// must still return 90.
TEST_F(ApplyTest, AChangeStoredWithinTheSecondOfTheLastReadIsReadBack)
{
    InitAndOpen();
    const std::string file = scratch / "conf/kwvirp.ini";
    // Starting from 1 proves that the first read writes 0 rather than leaving the variable alone.
    unsigned long rotate = 1;
    KWApiGetSettingDWORD(2, "Rotate", &rotate);
    ASSERT_EQ(rotate, 0u);
    struct stat lastRead;
    ASSERT_EQ(stat(file.c_str(), &lastRead), 0);

    KWApiSetSettingDWORD(2, "Rotate", 90);
    ASSERT_EQ(KWApiApplyNoReload(), 1);
    ASSERT_EQ(Pending(), 0);
    const struct timespec sameTimes[2] = {lastRead.st_atim, lastRead.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), sameTimes, 0), 0);

    KWApiGetSettingDWORD(2, "Rotate", &rotate);
    EXPECT_EQ(rotate, 90u);
}

// Each row lists the exact request codes an apply sends. With the link closed, Apply opens the
// link once for the changes and again for the reload, and returns 1. ApplyNoReload with the link
// closed opens it, sends no apply code and returns 0, even with nothing pending. ReloadNoApply
// keeps the change pending, and with the link closed it sends nothing and returns 0. The link
// always ends in its state from before the call.
TEST_F(ApplyTest, ApplyFunctionsSendTheirRequestsAndOpenTheLinkOnlyForTheirOwnDuration)
{
    struct Row {
        const char* what;
        unsigned char (*call)();
        bool open;
        bool pending;
        std::vector<uint64_t> codes;
        unsigned char result;
        bool keepsPending;
    };
    const Row rows[] = {
        {"Apply, nothing pending, link closed", KWApiApply, false, false, {}, 1, false},
        {"Apply, nothing pending, link open", KWApiApply, true, false, {}, 1, false},
        {"Apply, link open", KWApiApply, true, true, {kSettingsChangesCode, kReloadCode}, 1, false},
        {"Apply, link closed", KWApiApply, false, true, {kOpenRequestCode, kSettingsChangesCode, kOpenRequestCode, kReloadCode}, 1, false},
        {"ApplyNoReload, nothing pending, link open", KWApiApplyNoReload, true, false, {kApplyNoReloadCode}, 1, false},
        {"ApplyNoReload, nothing pending, link closed", KWApiApplyNoReload, false, false, {kOpenRequestCode}, 0, false},
        {"ApplyNoReload, link open", KWApiApplyNoReload, true, true, {kSettingsChangesCode, kApplyNoReloadCode}, 1,
         false},
        {"ApplyNoReload, link closed", KWApiApplyNoReload, false, true, {kOpenRequestCode, kSettingsChangesCode}, 0, false},
        {"ReloadNoApply, link open", KWApiReloadNoApply, true, true, {kReloadCode}, 1, true},
        {"ReloadNoApply, link closed", KWApiReloadNoApply, false, true, {}, 0, true},
    };
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    for (const Row& row : rows) {
        WriteSettings(kDriverSettings);
        if (row.open) {
            ASSERT_EQ(KWApiOpen(), 1) << row.what;
        }
        if (row.pending)
            KWApiSetSettingDWORD(1, "Rotate", 180);
        daemon.clearLogs();
        const int connections = daemon.connections();

        EXPECT_EQ(row.call(), row.result) << row.what;
        EXPECT_EQ(Codes(), row.codes) << row.what;
        EXPECT_EQ(CIOCtl::IsDriverOpen(), row.open ? 1 : 0) << row.what;
        EXPECT_EQ(Pending(), row.keepsPending ? 1 : 0) << row.what;
        // A row that sends nothing with the link closed must not connect at all.
        if (row.codes.empty() && !row.open) {
            EXPECT_EQ(daemon.connections(), connections) << row.what;
        }
        // Wherever changes were sent, the file must hold the new value.
        if (std::count(row.codes.begin(), row.codes.end(), kSettingsChangesCode)) {
            EXPECT_EQ(StoredDWORD(1, "Rotate"), 180u) << row.what;
        }

        KWApiClose();
        // ReloadNoApply rows leave their change pending, so it is dropped before the next row.
        DropPendingChanges();
    }
}

// Each poll names device 0, sends no input and asks for 8 bytes. A zero answer means done.
// 0x100000000 is non-zero only in its upper half, yet still counts as reloading, so all 8 bytes
// matter. A 4-byte answer, an empty answer or no reply ends the wait after one poll with 0.
TEST_F(ApplyTest, WaitForDriverReloadPollsUntilTheDriverIsDoneAndStopsOnAFailedOrShortAnswer)
{
    seams.answersInLinkSeconds();
    struct Row {
        const char* what;
        std::vector<Bytes> answers;  // one a poll; the last repeats
        bool silent;                 // the daemon never answers
        unsigned char result;
        size_t polls;
    };
    const Row rows[] = {
        {"reloading twice, then done", {LittleEndian(1), LittleEndian(0x100000000), LittleEndian(0)}, false, 1, 3},
        {"done at once", {LittleEndian(0)}, false, 1, 1},
        {"a short answer", {Bytes{1, 0, 0, 0}}, false, 0, 1},
        {"an empty answer", {Bytes{}}, false, 0, 1},
        {"no answer", {Bytes{}}, true, 0, 1},
    };
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    // Before the link is opened the wait returns 0.
    EXPECT_EQ(KWApiWaitForDriverReload(), 0);
    InitAndOpen();
    // Opening the link sends no reload poll of its own.
    EXPECT_EQ(CountOf(kReloadingCode), 0u);
    for (const Row& row : rows) {
        std::atomic<size_t> polls{0};
        daemon.setCodeHandler(kReloadingCode, [&](const Request&) {
            // Answers are given in order and the last one repeats. The counter is atomic because
            // the daemon side runs the handler.
            return std::optional<Bytes>(row.answers[std::min(polls++, row.answers.size() - 1)]);
        });
        daemon.setNoReply(kReloadingCode, row.silent);
        daemon.clearLogs();

        EXPECT_EQ(KWApiWaitForDriverReload(), row.result) << row.what;
        EXPECT_EQ(CountOf(kReloadingCode), row.polls) << row.what;
        for (const Request& poll : RequestsOf(kReloadingCode)) {
            EXPECT_EQ(poll.device, 0u);
            EXPECT_EQ(poll.inLength, 0u);
            EXPECT_EQ(poll.outLength, 8u);
        }
    }
    // Removes the handler, so later tests get the daemon's default answer.
    daemon.setCodeHandler(kReloadingCode, {});
}

// Each field has a limit, tested just inside and just outside it: a name fits at 1023 characters
// but not 1024, text at 4095, a binary value at 4096 bytes, and a sub-key at 255. A refused change
// is dropped and logged, while the other changes are still sent, the apply returns 1, and nothing
// stays pending.
TEST_F(ApplyTest, AChangeThatDoesNotFitItsRecordIsRefusedAndLoggedAndTheOthersGo)
{
    struct Row {
        const char* what;
        std::function<void()> change;
        std::string name;
        bool fits;
    };
    const unsigned long HKLM = HKEY_LOCAL_MACHINE;
    const std::string device = "virp\\parameters\\1";
    const Row rows[] = {
        {"name of 1,023 characters", DWORDChange(HKLM, device, std::string(1023, 'n'), 1), std::string(1023, 'n'), true},
        {"name of 1,024 characters", DWORDChange(HKLM, device, std::string(1024, 'm'), 1), "", false},
        {"text of 4,095 characters", TextChange(HKLM, device, "Text4095", std::string(4095, 't')), "Text4095", true},
        {"text of 4,096 characters", TextChange(HKLM, device, "Text4096", std::string(4096, 't')), "", false},
        {"binary value of 4,096 bytes", BinaryChange(device, "Binary4096", Bytes(4096, 0xAB)), "Binary4096", true},
        {"binary value of 4,097 bytes", BinaryChange(device, "Binary4097", Bytes(4097, 0xAB)), "", false},
        {"sub-key of 255 characters", DWORDChange(HKLM, kVideoKey + "\\" + std::string(255, 'k'), "Key255", 1),
         "Key255", true},
        {"sub-key of 256 characters", DWORDChange(HKLM, kVideoKey + "\\" + std::string(256, 'k'), "Key256", 1),
         "", false},
    };
    InitAndOpen();
    std::vector<std::string> expected;
    for (const Row& row : rows) {
        row.change();
        if (row.fits)
            expected.push_back(row.name);
    }
    // Log capture begins before the apply, so every refusal message is caught.
    LogLines log;
    EXPECT_EQ(KWApiApplyNoReload(), 1);
    EXPECT_EQ(Pending(), 0);

    std::vector<std::string> names;
    for (const Bytes& record : RecordsSent())
        names.push_back(NameOf(record));
    EXPECT_EQ(names, expected);
    // Each refused field must be named in the log.
    for (const char* field : {"its name does", "its text value does", "its binary value does", "its sub-key does"})
        EXPECT_NE(log.Text().find(field), std::string::npos) << field << " in:\n" << log.Text();
}

namespace {

// Callback calls, in the order they happened, shared by both recording callbacks.
std::vector<std::string> theCallbackCalls;

void RecordProgress(int percent, int index, int count)
{
    theCallbackCalls.push_back("progress " + std::to_string(percent) + " " + std::to_string(index) + " " +
                               std::to_string(count));
}

void RecordModified(int modified)
{
    theCallbackCalls.push_back("modified " + std::to_string(modified));
}

}  // namespace

// Four changes are pending, and progress is reported once per change with percent = index × 100 /
// count, giving 0, 25, 50 and 75. The modified callback then reports 0 twice. Only two records go
// out, since the deleted value and the double-click height given as text are passed over.
TEST_F(ApplyTest, ApplyReportsItsProgressAndTheClearedList)
{
    InitAndOpen();
    KWApiSetSettingDWORD(1, "First", 1);
    KWApiDeleteRegistryValueCached(static_cast<int>(HKEY_LOCAL_MACHINE), "virp\\parameters\\1", "Gone");
    KWApiSetSettingDWORD(2, "Second", 2);
    KWApiSetSettingSZ(2, "DoubleClickHeight", "4");
    CStore::theProgressCallback = RecordProgress;
    CStore::SetPropertyPageModifiedCallback(RecordModified);

    EXPECT_EQ(KWApiApplyNoReload(), 1);
    const std::vector<std::string> expected = {
        "progress 0 0 4", "progress 25 1 4", "progress 50 2 4", "progress 75 3 4", "modified 0", "modified 0",
    };
    EXPECT_EQ(theCallbackCalls, expected);
    EXPECT_EQ(RecordsSent().size(), 2u);
}
