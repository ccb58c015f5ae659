// The driver model behind the stand-in daemon, seen from a raw client on loopback: settings
// changes written into kwvirp.ini, and the scripted answers of the request catalogue.
#include "Daemon.h"
#include "DriverModel.h"
#include "SettingsRecordBytes.h"
#include "TestClient.h"

#include "Request.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace kwtest;
using kwvirpwu::DriverModel;

namespace {

// Every row below starts from this seed, which ends in the six characters "<eof>\n"; seedWith and
// the ten-record batch test cut exactly those six characters off to append a section before the
// terminator.
const std::string kSeed =
    "[virp\\parameters]\n"
    "Number Of Devices=0x00000002\n"
    "[virp\\parameters\\2]\n"
    "Rotate=0x00000000\n"
    "<eof>\n";

// The seed with a section of one line added at its end.
std::string seedWith(const std::string& section, const std::string& line)
{
    // Drops the trailing "<eof>\n" and puts it back after the new section, so seedWith("virp",
    // "Language=en") gives the seed's four lines, then "[virp]\nLanguage=en\n<eof>\n".
    return kSeed.substr(0, kSeed.size() - 6) + "[" + section + "]\n" + line + "\n<eof>\n";
}

// Only the first occurrence is replaced, and `from` must occur in `text`: find would return npos,
// and std::string::replace throws std::out_of_range for that position.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The folder's entries other than "." and "..", sorted.
std::vector<std::string> entries(const std::string& folder)
{
    // A folder that cannot be opened yields an empty list rather than an error.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    // Backup names differ only in their fixed-width time stamp, so sorting puts them oldest first;
    // the tests rely on names[0] being the oldest and names.back() the newest.
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry except the settings file itself counts as a backup, so any other file in the folder
// would show up here too.
std::vector<std::string> backups(const std::string& folder)
{
    std::vector<std::string> names = entries(folder);
    names.erase(std::remove(names.begin(), names.end(), "kwvirp.ini"), names.end());
    return names;
}

// Builds the current UTC time in the same "YYYYMMDD-HHMMSS.uuuuuu" form the backup names carry.
// Because every field has a fixed width, comparing these strings orders them by time.
std::string utcStampNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    // strftime writes 15 characters and snprintf adds 7 more plus the terminating zero, so 40
    // bytes leaves room to spare.
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    // tv_nsec / 1000 is a microsecond count from 0 to 999999, zero-padded to six digits; 5000 ns,
    // for example, prints as ".000005".
    std::snprintf(text + length, sizeof text - length, ".%06ld", now.tv_nsec / 1000);
    return text;
}

// True when `text` has the form of `pattern`, in which "#" stands for a character of `digits`.
bool hasForm(const std::string& text, const std::string& pattern, const std::string& digits = "0123456789")
{
    // A length mismatch rejects at once, so each "#" must match exactly one character.
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == '#' ? digits.find(text[i]) == std::string::npos : text[i] != pattern[i])
            return false;
    return true;
}

// Query replies are eight little-endian bytes, so expected replies are built the same way.
Bytes u64(std::uint64_t value) { return LittleEndian(value, 8); }

// The program concurrency request carries its query text followed by a terminating zero byte.
Bytes concurrencyQuery(const std::string& textWithFlags)
{
    Bytes input = text(textWithFlags);
    input.push_back(0);
    return input;
}

// Each test gets a fresh temporary folder, a daemon, a model bound to that folder, and one client
// that is already connected and announced.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The model is installed before the daemon starts, so the client's first request already
        // reaches it.
        model.install(daemon);
        ASSERT_TRUE(daemon.start());
        client = std::make_unique<TestClient>(daemon.port());
        ASSERT_EQ(client->connectError(), 0);
        // The frame read after announcing is the daemon's answer to the announcement; it must be
        // consumed before the first call so replies line up with requests.
        client->announce();
        ASSERT_TRUE(client->readFrame());
    }

    Bytes call(std::uint64_t code, std::uint64_t device, const Bytes& input, std::uint64_t outLength)
    {
        // Every request takes a fresh id from nextId, which is a 16-bit counter.
        const std::optional<Bytes> reply = client->call(nextId++, code, device, input, outLength);
        EXPECT_TRUE(reply) << "request " << std::hex << code << " unanswered";
        // An unanswered request records a failure and returns no bytes, so the test goes on and
        // its comparisons fail visibly instead of throwing.
        return reply.value_or(Bytes{});
    }

    // A settings change goes to device 0 with no reply capacity and is answered with no bytes,
    // even when the model refuses it; refusals show only in the daemon's events.
    void change(const Bytes& records) { EXPECT_EQ(call(kSettingsChangesCode, 0, records, 0), Bytes{}); }

    std::string settings() const { return ReadFile(model.settingsPath()); }
    void seed(const std::string& content) const { WriteFile(model.settingsPath(), content); }

    // Searches every event line for a substring, so tests call clearLogs first to keep an earlier
    // event from matching.
    bool logged(const std::string& part) const
    {
        const std::vector<std::string> events = daemon.events();
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    // Members are built in declaration order: the folder exists before the model takes its path,
    // and the client is destroyed first, before the model, the daemon and the folder.
    TempFolder folder;
    kwvirpwu::Daemon daemon{0};
    DriverModel model{folder.path()};
    std::unique_ptr<TestClient> client;
    std::uint16_t nextId = 1;
};

// Each row reseeds the file, so a row's expected text depends only on kSeed and its own record.
TEST_F(ModelTest, RecordsOfEveryCategoryAndTypeBecomeTheirIniLine)
{
    // Categories 10 and 11 both write under this long profile prefix.
    const std::string profile = "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\";
    // A binary record uses value type 2 and carries its byte count in dwordValue; the
    // malformed-record test shows a count above 4096 is refused.
    const auto binary = [](const Bytes& bytes) {
        SettingsRecord record;
        record.category = 1;
        record.device = 2;
        record.valueType = 2;
        record.name = "Blob";
        record.value = bytes;
        record.dwordValue = bytes.size();
        return record;
    };
    const auto withSub = [](SettingsRecord record, std::uint64_t subIndex, const std::string& subKey) {
        record.subIndex = subIndex;
        record.subKey = subKey;
        return record;
    };
    // Value type -1 marks a deletion; the value the record carries is ignored.
    const auto deletion = [](std::int32_t category, std::uint64_t device, const std::string& name) {
        SettingsRecord record = dwordRecord(category, device, name, 0);
        record.valueType = -1;
        return record;
    };
    // 1023 and 4095 characters are the longest that still leave room for the terminating zero. The
    // malformed-record test fills 1024 and 4096 characters and is refused.
    const std::string longName(1023, 'n');
    const std::string longText(4095, 't');
    struct Case {
        const char* what;
        SettingsRecord record;
        std::string expected;
    };
    // Worked values: 0x12345678abcdef01 keeps its low half, ABCDEF01; 90 is 0x5A; 9600 is 0x2580;
    // device ~0ull in category 1 names the section "\\-1".
    const std::vector<Case> cases = {
        {"general DWORD replaces its line", dwordRecord(2, 0, "Number Of Devices", 3),
         replaced(kSeed, "Devices=0x00000002", "Devices=0x00000003")},
        {"DWORD keeps its low 32 bits in upper-case digits", dwordRecord(1, 2, "Rotate", 0x12345678abcdef01),
         replaced(kSeed, "Rotate=0x00000000", "Rotate=0xABCDEF01")},
        {"names match in any case", dwordRecord(1, 2, "ROTATE", 90),
         replaced(kSeed, "Rotate=0x00000000", "ROTATE=0x0000005A")},
        {"a new value joins its section", textRecord(1, 2, "Device Name", "Left screen"),
         replaced(kSeed, "Rotate=0x00000000\n", "Rotate=0x00000000\nDevice Name=Left screen\n")},
        {"device 0 is the general section", dwordRecord(1, 0, "Show Hidden Devices", 0),
         replaced(kSeed, "Devices=0x00000002\n", "Devices=0x00000002\nShow Hidden Devices=0x00000000\n")},
        {"a new device gets its section", dwordRecord(1, 3, "Enabled", 1),
         seedWith("virp\\parameters\\3", "Enabled=0x00000001")},
        {"device numbers of category 1 are signed", dwordRecord(1, ~0ull, "Enabled", 1),
         seedWith("virp\\parameters\\-1", "Enabled=0x00000001")},
        {"calibration style", withSub(textRecord(5, 3, "Style Name", "Five points"), 2, ""),
         seedWith("virp\\parameters\\3\\calibration styles\\2", "Style Name=Five points")},
        {"toolbar", withSub(dwordRecord(6, 1, "Button Count", 5), 4, ""),
         seedWith("virp\\parameters\\1\\toolbars\\4", "Button Count=0x00000005")},
        {"macro", withSub(textRecord(8, 1, "Macro", "abc"), 7, ""),
         seedWith("virp\\parameters\\1\\macros\\7", "Macro=abc")},
        {"controller entry", dwordRecord(3, 0, "Baud Rate", 9600),
         seedWith("virp\\parameters\\controller", "Baud Rate=0x00002580")},
        {"global", textRecord(7, 0, "Language", "en"), seedWith("virp", "Language=en")},
        {"mouse", textRecord(0, 0, "DoubleClickSpeed", "500"), seedWith("control panel\\mouse", "DoubleClickSpeed=500")},
        {"desktop", textRecord(4, 0, "DoubleClickHeight", "4"),
         seedWith("control panel\\desktop", "DoubleClickHeight=4")},
        {"display driver", dwordRecord(10, 0, "Attach.ToDesktop", 1),
         seedWith(profile + "services\\smimini\\device0", "Attach.ToDesktop=0x00000001")},
        {"video key with its tail", withSub(dwordRecord(11, 0, "Attach", 1), 0, "{ab}\\0000"),
         seedWith(profile + "control\\video\\{ab}\\0000", "Attach=0x00000001")},
        {"video key without a tail", dwordRecord(11, 0, "Attach", 0),
         seedWith(profile + "control\\video", "Attach=0x00000000")},
        {"binary as hexadecimal bytes", binary({0x00, 0x0a, 0xff}),
         replaced(kSeed, "Rotate=0x00000000\n", "Rotate=0x00000000\nBlob=hex:00,0a,ff\n")},
        {"empty binary", binary({}), replaced(kSeed, "Rotate=0x00000000\n", "Rotate=0x00000000\nBlob=hex:\n")},
        {"a text's line feed is stored as \\n", textRecord(2, 0, "Note", "a\nb"),
         replaced(kSeed, "Devices=0x00000002\n", "Devices=0x00000002\nNote=a\\nb\n")},
        {"empty text", textRecord(2, 0, "Note", ""),
         replaced(kSeed, "Devices=0x00000002\n", "Devices=0x00000002\nNote=\n")},
        {"the longest name and text", textRecord(7, 0, longName, longText), seedWith("virp", longName + "=" + longText)},
        {"deletion removes the line", deletion(1, 2, "rotate"), replaced(kSeed, "Rotate=0x00000000\n", "")},
        {"deleting an absent value changes nothing", deletion(1, 2, "Absent"), kSeed},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        seed(kSeed);
        // A single record forms a whole batch of one.
        change(recordBytes(row.record));
        EXPECT_EQ(settings(), row.expected);
    }
}

TEST_F(ModelTest, ChangesKeepTheRestOfTheFileAsItWas)
{
    // The file has an upper-case header ending in CR LF, a comment, a blank line, a name written
    // twice in different case, an <eof> line in the middle, a second block of the general section,
    // and a last line with no line feed.
    seed("; kept as written\n"
         "[VIRP\\Parameters]\r\n"
         "Number Of Devices=0x00000002\n"
         "\n"
         "[virp\\parameters\\1]\n"
         "rotate=0x00000000\n"
         "Rotate=0x0000005A\n"
         "<eof>\n"
         "[virp\\parameters]\n"
         "Show Hidden Devices=0x00000000\n"
         "unended last line");
    // The lower-case name still matches "Show Hidden Devices", which sits in the later block of
    // the general section.
    SettingsRecord removal = dwordRecord(2, 0, "show hidden devices", 0);
    removal.valueType = -1;
    // One batch updates a device value, adds a general value and removes one, and the file is
    // written once.
    change(batch({dwordRecord(1, 1, "Rotate", 180), dwordRecord(2, 0, "Install In Progress", 0), removal}));

    // Duplicates go (the library reads the last one), new values join the section's last block.
    EXPECT_EQ(settings(),
              "; kept as written\n"
              "[VIRP\\Parameters]\r\n"
              "Number Of Devices=0x00000002\n"
              "\n"
              "[virp\\parameters\\1]\n"
              "Rotate=0x000000B4\n"
              "[virp\\parameters]\n"
              "Install In Progress=0x00000000\n"
              "<eof>\n");
}

// The fixture does not seed, so the settings file is absent when the first change arrives.
TEST_F(ModelTest, EachWriteKeepsThePreviousFileAsTheNewestBackup)
{
    // Without a file the first change makes one and no backup.
    change(recordBytes(dwordRecord(1, 1, "Rotate", 90)));
    const std::string first = settings();
    EXPECT_EQ(first, "[virp\\parameters\\1]\nRotate=0x0000005A\n<eof>\n");
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"kwvirp.ini"});

    // The two time readings bracket both writes that should leave backups, so each backup stamp
    // must fall between them.
    const std::string before = utcStampNow();
    change(recordBytes(dwordRecord(1, 1, "Rotate", 180)));
    const std::string second = settings();
    change(recordBytes(dwordRecord(1, 1, "Rotate", 270)));
    const std::string after = utcStampNow();

    const std::vector<std::string> names = backups(folder.path());
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        // The pattern's leading "2" fixes the first digit of the year; "kwvirp.ini.bak." is 15
        // characters, which is why substr(15) yields the stamp.
        EXPECT_TRUE(hasForm(name, "kwvirp.ini.bak.2#######-######.######")) << name;
        const std::string stamp = name.substr(15);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
    // Sorted oldest first, the older backup holds the file as it stood before the second change
    // and the newer holds it before the third; 270 is 0x10E.
    EXPECT_EQ(ReadFile(folder / names[0]), first);
    EXPECT_EQ(ReadFile(folder / names[1]), second);
    EXPECT_EQ(settings(), "[virp\\parameters\\1]\nRotate=0x0000010E\n<eof>\n");
}

// A reader thread rereads the file while the main thread writes it 20 times. A read counts as
// whole only if it has the full head and then one Counter line of eight upper-case hex digits and
// the terminator.
TEST_F(ModelTest, AReaderNeverSeesAHalfWrittenFile)
{
    std::string filler;
    // 2000 lines of about 50 bytes make a file of roughly 100 KB, large enough that a write is not
    // over at once.
    for (int i = 0; i < 2000; ++i)
        filler += "Filler " + std::to_string(i) + "=" + std::string(40, 'f') + "\n";
    seed("[virp\\parameters]\n" + filler + "Counter=0x00000000\n<eof>\n");

    const std::string head = "[virp\\parameters]\n" + filler;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> badReads{0};
    std::thread reader([&] {
        while (!done) {
            const std::string content = ReadFile(model.settingsPath());
            const bool whole = content.size() > head.size() && content.compare(0, head.size(), head) == 0 &&
                               hasForm(content.substr(head.size()), "Counter=0x########\n<eof>\n",
                                       "0123456789ABCDEF");
            // A missing or empty file also counts as a bad read.
            badReads += whole ? 0 : 1;
            ++reads;
        }
    });
    for (std::uint64_t value = 1; value <= 20; ++value)
        change(recordBytes(dwordRecord(2, 0, "Counter", value)));
    done = true;
    reader.join();

    // Checking that the reader read at least once shows it actually overlapped the writes.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    // The last value written, 20, is 0x14.
    EXPECT_NE(settings().find("Counter=0x00000014\n<eof>\n"), std::string::npos);
}

TEST_F(ModelTest, MalformedRecordsAreRefusedLoggedAndChangeNothing)
{
    // Copies a good record and changes just one field, so each row is refused for a single reason.
    const auto with = [](SettingsRecord record, const std::function<void(SettingsRecord&)>& edit) {
        edit(record);
        return record;
    };
    const SettingsRecord good = textRecord(2, 0, "Name", "value");
    struct Case {
        const char* what;
        SettingsRecord record;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"name without its zero", with(good, [](SettingsRecord& r) { r.name = std::string(1024, 'n'); }),
         "value name without its terminating zero"},
        {"text without its zero", with(good, [](SettingsRecord& r) { r.value = Bytes(4096, 'v'); }),
         "text value without its terminating zero"},
        {"sub-key without its zero", with(good, [](SettingsRecord& r) {
             // The sub-key rows use category 11, the category whose section path takes the sub-key
             // in the first test.
             r.category = 11;
             r.subKey = std::string(256, 'k');
         }),
         "sub-key without its terminating zero"},
        {"category 9", with(good, [](SettingsRecord& r) { r.category = 9; }), "unknown category 9"},
        {"category 12", with(good, [](SettingsRecord& r) { r.category = 12; }), "unknown category 12"},
        {"category -1", with(good, [](SettingsRecord& r) { r.category = -1; }), "unknown category -1"},
        {"value type 3", with(good, [](SettingsRecord& r) { r.valueType = 3; }), "unknown value type 3"},
        {"binary beyond its field", with(good, [](SettingsRecord& r) {
             r.valueType = 2;
             r.dwordValue = 4097;
         }),
         "binary length 4097 above 4096"},
        {"name with an equals sign", with(good, [](SettingsRecord& r) { r.name = "a=b"; }), "value name that cannot stand in an ini line"},
        {"name with a line feed", with(good, [](SettingsRecord& r) { r.name = "a\nb"; }), "value name that cannot stand in an ini line"},
        {"name that reads as a section", with(good, [](SettingsRecord& r) { r.name = "[x]"; }),
         "value name that cannot stand in an ini line"},
        {"text with two line feeds", textRecord(2, 0, "Name", "a\nb\nc"), "text value with more than one line feed"},
        {"sub-key with a line feed", with(good, [](SettingsRecord& r) {
             r.category = 11;
             r.subKey = "a\nb";
         }),
         "sub-key with a line feed"},
    };
    // Seeded once: every row is refused, so the file must stay kSeed and no backup may appear,
    // which the loop checks after each row.
    seed(kSeed);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // Clearing the log makes a match come from this row's request alone; "1 of 1" numbers the
        // record within its one-record batch.
        daemon.clearLogs();
        change(recordBytes(row.record));
        EXPECT_TRUE(logged("settings record 1 of 1 refused: " + row.reason));
        EXPECT_EQ(settings(), kSeed);
        EXPECT_TRUE(backups(folder.path()).empty());
    }
}

TEST_F(ModelTest, ABatchAppliesItsGoodRecordsInOneWrite)
{
    seed(kSeed);
    // Category 9 is refused, so this is the only bad record, second of three in the batch.
    SettingsRecord bad = textRecord(2, 0, "Broken", "x");
    bad.category = 9;
    change(batch({dwordRecord(1, 2, "Rotate", 90), bad, textRecord(1, 2, "Device Name", "Right")}));
    EXPECT_TRUE(logged("settings record 2 of 3 refused: unknown category 9"));
    EXPECT_EQ(settings(), replaced(kSeed, "Rotate=0x00000000\n", "Rotate=0x0000005A\nDevice Name=Right\n"));
    // The two good records land in a single write, so exactly one backup is made.
    EXPECT_EQ(backups(folder.path()).size(), 1u);

    // Ten records are sent back to back in one request, the largest batch; the next test shows
    // eleven are refused.
    Bytes ten;
    std::string lines;
    for (int i = 0; i < 10; ++i) {
        const Bytes one = recordBytes(dwordRecord(1, 5, "Value " + std::to_string(i), i));
        ten.insert(ten.end(), one.begin(), one.end());
        // With i below 10, its hex digit equals its decimal digit, so appending the decimal string
        // gives the eight-digit DWORD text.
        lines += "Value " + std::to_string(i) + "=0x0000000" + std::to_string(i) + "\n";
    }
    const std::string beforeTen = settings();
    change(ten);
    // Device 5 has no section yet, so a new one is appended before the terminator with the ten
    // values in batch order.
    EXPECT_EQ(settings(), beforeTen.substr(0, beforeTen.size() - 6) + "[virp\\parameters\\5]\n" + lines + "<eof>\n");
    EXPECT_EQ(backups(folder.path()).size(), 2u);
}

TEST_F(ModelTest, RequestsThatAreNoWholeBatchAreRefused)
{
    // An empty request, eleven records, and one record plus a stray byte are not a whole batch of
    // one to ten records; each is refused with its input size in the log.
    const Bytes one = recordBytes(dwordRecord(2, 0, "Number Of Devices", 4));
    Bytes eleven;
    for (int i = 0; i < 11; ++i)
        eleven.insert(eleven.end(), one.begin(), one.end());
    Bytes oneAndAByte = one;
    oneAndAByte.push_back(0);
    seed(kSeed);
    for (const Bytes& input : {Bytes{}, eleven, oneAndAByte}) {
        SCOPED_TRACE(input.size());
        daemon.clearLogs();
        change(input);
        EXPECT_TRUE(logged("settings changes refused: " + std::to_string(input.size()) + " input bytes"));
        EXPECT_EQ(settings(), kSeed);
    }
    // Refused requests write nothing, so no backup appears.
    EXPECT_TRUE(backups(folder.path()).empty());
}

TEST_F(ModelTest, AMissingOrIncompleteFileStandsForTheNewestCompleteBackup)
{
    // Each round empties the folder and lays down three backups; the newest lacks its <eof> line,
    // so the 2002 one is the newest complete backup.
    const auto seedBackups = [&] {
        for (const std::string& name : entries(folder.path()))
            std::remove((folder / name).c_str());
        WriteFile(folder / "kwvirp.ini.bak.20010101-000000.000000", "[virp]\nOld=1\n<eof>\n");
        WriteFile(folder / "kwvirp.ini.bak.20020101-000000.000000", "[virp]\nNewer=1\n<eof>\n");
        WriteFile(folder / "kwvirp.ini.bak.20030101-000000.000000", "[virp]\nNewest but incomplete=1\n");
    };
    const std::string newestComplete = "kwvirp.ini.bak.20020101-000000.000000";

    const std::string truncated = "[virp\\parameters]\nNumber Of Dev";
    // The first round leaves a current file cut short, the second leaves none.
    for (const std::optional<std::string>& current : {std::optional<std::string>(truncated), std::optional<std::string>()}) {
        SCOPED_TRACE(current ? "incomplete" : "missing");
        seedBackups();
        if (current)
            seed(*current);
        daemon.clearLogs();
        change(recordBytes(textRecord(7, 0, "Language", "de")));
        // The change is applied to the newest complete backup's content, not to the cut-short file
        // or the incomplete 2003 backup.
        EXPECT_EQ(settings(), "[virp]\nNewer=1\nLanguage=de\n<eof>\n");
        EXPECT_TRUE(logged(std::string(current ? " lacks its <eof> line" : " is missing") + ": changed " +
                           newestComplete + " in its place"));
        const std::vector<std::string> names = backups(folder.path());
        // An incomplete current file is itself kept as a backup, making four, and its stamp is the
        // current time, so it sorts last; with no current file, only the three seeded backups
        // remain.
        ASSERT_EQ(names.size(), current ? 4u : 3u);
        if (current) {
            EXPECT_EQ(ReadFile(folder / names.back()), truncated);
        }
    }

    // The folder now holds backups but no kwvirp.ini, and writeDefaultSettings restores the newest
    // complete backup.
    seedBackups();
    std::string error;
    ASSERT_TRUE(model.writeDefaultSettings(error)) << error;
    EXPECT_EQ(settings(), ReadFile(folder / newestComplete));
}

TEST_F(ModelTest, AnswersTheCatalogueWithScriptedValues)
{
    struct Case {
        const char* what;
        std::function<void(DriverModel&)> script;
        std::uint64_t code;
        std::uint64_t device;
        Bytes input;
        std::uint64_t outLength;
        Bytes reply;
    };
    // Rows run in order against one model, so scripted answers persist. Device 3's 90 serves the
    // later "no capacity" and "never more than 8" rows, and the running-program mark set in one
    // row serves the "whatever its flags" row after it.
    const std::vector<Case> cases = {
        {"rotation by default", nullptr, kGetRotateCode, 1, {}, 8, u64(0)},
        {"scripted rotation", [](DriverModel& m) { m.setAnswer(kGetRotateCode, 2, 270); }, kGetRotateCode, 2, {}, 8,
         u64(270)},
        {"rotation of another device", nullptr, kGetRotateCode, 1, {}, 8, u64(0)},
        {"reply cut to the capacity", [](DriverModel& m) { m.setAnswer(kGetRotateCode, 3, 90); }, kGetRotateCode, 3,
         {}, 4, {90, 0, 0, 0}},
        {"no capacity, no bytes", nullptr, kGetRotateCode, 3, {}, 0, {}},
        {"never more than 8 bytes", nullptr, kGetRotateCode, 3, {}, 16, u64(90)},
        {"product by default", nullptr, kGetProductCode, 1, {}, 8, u64(kwvirpwu::kHealthyProduct)},
        {"device without a product", [](DriverModel& m) { m.setAnswer(kGetProductCode, 2, kwvirpwu::kNoProduct); },
         kGetProductCode, 2, {}, 8, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"reload done", nullptr, kReloadingCode, 0, {}, 8, u64(0)},
        {"reload running", [](DriverModel& m) { m.setAnswer(kReloadingCode, 0, 1); }, kReloadingCode, 0, {}, 8,
         u64(1)},
        {"comms errors", [](DriverModel& m) { m.setAnswer(kCommsErrorsCode, 2, 5); }, kCommsErrorsCode, 2, {}, 8,
         u64(5)},
        {"overflow errors", [](DriverModel& m) { m.setAnswer(kOverflowErrorsCode, 2, 6); }, kOverflowErrorsCode, 2,
         {}, 8, u64(6)},
        {"sync errors", [](DriverModel& m) { m.setAnswer(kSyncErrorsCode, 2, 7); }, kSyncErrorsCode, 2, {}, 8,
         u64(7)},
        {"macro status", [](DriverModel& m) { m.setAnswer(kMacroStatusCode, 1, 3); }, kMacroStatusCode, 1, {}, 8,
         u64(3)},
        {"maximum x by default", nullptr, kMaxXCode, 1, {}, 8, u64(0xFFFF)},
        {"scripted maximum y", [](DriverModel& m) { m.setAnswer(kMaxYCode, 1, 4095); }, kMaxYCode, 1, {}, 8,
         u64(4095)},
        {"driver-wide values ignore the device", [](DriverModel& m) { m.setAnswer(kPagedAllocationCode, 0, 4096); },
         kPagedAllocationCode, 5, {}, 8, u64(4096)},
        {"USB device address", [](DriverModel& m) { m.setAnswer(kUSBDeviceAddressCode, 1, 0x12); },
         kUSBDeviceAddressCode, 1, {}, 8, u64(0x12)},
        {"a program marked as running", [](DriverModel& m) { m.setProgramRunning("VIRP - KWCALIB", true); },
         kProgramConcurrencyCode, 0, concurrencyQuery("VIRP - KWCALIB|N|Y|N"), 8, u64(0)},
        {"whatever its flags", nullptr, kProgramConcurrencyCode, 0, concurrencyQuery("VIRP - KWCALIB|Y|Y|Y"), 8,
         u64(0)},
        {"another program", nullptr, kProgramConcurrencyCode, 0, concurrencyQuery("VIRP - OTHER|N|Y|N"), 8, u64(1)},
        {"a query without its flags", nullptr, kProgramConcurrencyCode, 0, concurrencyQuery("VIRP - KWCALIB"), 8,
         u64(1)},
        {"a program no longer running", [](DriverModel& m) { m.setProgramRunning("VIRP - KWCALIB", false); },
         kProgramConcurrencyCode, 0, concurrencyQuery("VIRP - KWCALIB|N|Y|N"), 8, u64(1)},
        {"other codes keep the default", nullptr, kNakMessageCode, 1, {}, 12, Bytes(12, 0)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        if (row.script)
            row.script(model);
        EXPECT_EQ(call(row.code, row.device, row.input, row.outLength), row.reply);
    }
    // Scripting an unscripted code throws, and so does asking for an answer to the
    // settings-changes code.
    EXPECT_THROW(model.setAnswer(kNakMessageCode, 1, 0), std::invalid_argument);
    EXPECT_THROW(model.answer(kSettingsChangesCode), std::invalid_argument);
}

TEST_F(ModelTest, SettingRequestsChangeWhatTheQueriesAnswer)
{
    // Read-data type, a round trip.
    for (const std::uint64_t type : {0x203ull, 0x8000000000000001ull, 0ull}) {
        // The high-bit value checks that all 64 bits round-trip. The loop ends on 0, which the
        // refused four-byte request below must leave unchanged.
        call(kSetReadDataTypeCode, 0, u64(type), 0);
        EXPECT_EQ(call(kGetReadDataTypeCode, 0, {}, 8), u64(type));
        EXPECT_EQ(model.answer(kGetReadDataTypeCode), type);
    }
    // The read-data type needs exactly eight input bytes, so four are refused and logged.
    call(kSetReadDataTypeCode, 0, {3, 2, 0, 0}, 0);
    EXPECT_TRUE(logged("request 0x1b2464 refused: 4 input bytes, 8 expected"));
    EXPECT_EQ(model.answer(kGetReadDataTypeCode), 0u);

    // Rotation, right angles only.
    call(kSetRotateCode, 2, u64(180), 0);
    // 45 is not a right angle and is refused, so device 2 keeps 180 while device 1 stays 0.
    call(kSetRotateCode, 2, u64(45), 0);
    EXPECT_TRUE(logged("rotation 45 for device 2 refused"));
    EXPECT_EQ(call(kGetRotateCode, 2, {}, 8), u64(180));
    EXPECT_EQ(model.answer(kGetRotateCode, 1), 0u);

    // Resetting the error counts leaves the other values.
    model.setAnswer(kCommsErrorsCode, 1, 3);
    model.setAnswer(kSyncErrorsCode, 2, 4);
    model.setAnswer(kMacroStatusCode, 1, 2);
    call(kResetErrorCountsCode, 0, {}, 0);
    EXPECT_EQ(call(kCommsErrorsCode, 1, {}, 8), u64(0));
    EXPECT_EQ(call(kSyncErrorsCode, 2, {}, 8), u64(0));
    EXPECT_EQ(model.answer(kMacroStatusCode, 1), 2u);

    // The mouse-port interface remembers the last value sent.
    EXPECT_EQ(model.mousePortInterface(), std::nullopt);
    call(kMousePortInterfaceCode, 0, LittleEndian(0, 4), 0);
    EXPECT_EQ(model.mousePortInterface(), 0);
    call(kMousePortInterfaceCode, 0, LittleEndian(1, 4), 0);
    EXPECT_EQ(model.mousePortInterface(), 1);
    // A one-byte input is not taken, so the last four-byte value, 1, stays.
    call(kMousePortInterfaceCode, 0, {0}, 0);
    EXPECT_EQ(model.mousePortInterface(), 1);
}

TEST_F(ModelTest, EachConnectionHasItsOwnReadDataType)
{
    // A second connection announces and consumes its answer like the fixture's client; its request
    // ids run on their own, from 1.
    TestClient other(daemon.port());
    other.announce();
    ASSERT_TRUE(other.readFrame());
    const auto typeOf = [](TestClient& client, std::uint16_t id) {
        const std::optional<Bytes> reply = client.call(id, kGetReadDataTypeCode, 0, {}, 8);
        return reply && reply->size() == 8 ? FromLittleEndian(*reply, 0, 8) : ~0ull;
    };

    call(kSetReadDataTypeCode, 0, u64(0x203), 0);
    EXPECT_EQ(typeOf(other, 1), 0u) << "a connection's type is 0 until it sets one";
    other.call(2, kSetReadDataTypeCode, 0, u64(8), 0);
    EXPECT_EQ(call(kGetReadDataTypeCode, 0, {}, 8), u64(0x203));
    EXPECT_EQ(typeOf(other, 3), 8u);
    EXPECT_EQ(model.answer(kGetReadDataTypeCode), 8u) << "the one set last";
    // The model keeps one type per connection, numbered 1 for the fixture's client and 2 for the
    // other, while answer() reports the type set last.
    EXPECT_EQ(model.readDataTypes(), (std::map<int, std::uint64_t>{{1, 0x203}, {2, 8}}));
    // The read-data type is set per connection, so it cannot be scripted.
    EXPECT_THROW(model.setAnswer(kGetReadDataTypeCode, 0, 1), std::invalid_argument);

    other.close();
    // The other connection's entry leaves the map only after the daemon notices the close, so the
    // test waits for it. Answer then falls back to 0 while the fixture's own type is still 0x203.
    ASSERT_TRUE(daemon.waitUntil([&] { return model.readDataTypes().size() == 1; }));
    EXPECT_EQ(model.answer(kGetReadDataTypeCode), 0u) << "the connection that set it last is gone";
    EXPECT_EQ(call(kGetReadDataTypeCode, 0, {}, 8), u64(0x203));
}

}  // namespace
