/*
 * Drives the library's calibration-style API through a settings file written for each test. It
 * covers listing, looking up, reading, writing, removing and activating styles, and the automatic
 * swap of x and y. Install builds the file from Stored descriptions and starts the library on it.
 * Results are read back through the API, through CStore, or as the list of pending changes, which
 * stay unapplied. The swap tests also answer the maximum queries and watch KWApiCriticalSection
 * from another thread to show when the lock is held.
 */
#include "../apply/DriverFixture.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CalStyle.h"

namespace {

// Background value the tests store to mark a style that the reading functions refuse.
constexpr unsigned long kUnusable = 0xFFFFFFFE;

// Values of one stored calibration. An empty background leaves its line out of the file, and cal
// and ref produce CalXn/CalYn and RefXn/RefYn lines in that order.
struct Stored {
    std::string name;
    std::optional<unsigned long> background;
    unsigned long points = 0;
    std::vector<std::pair<unsigned long, unsigned long>> cal = {};
    std::vector<std::pair<unsigned long, unsigned long>> ref = {};
    unsigned long rotation = 0;
    unsigned long startPct = 0;
    unsigned long timeout = 0;
};

// Numbers go into the settings file in hex, as "0x" followed by lower-case digits.
std::string Hex(unsigned long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// The settings-file lines of a calibration in the section given.
std::vector<std::string> Lines(const std::string& section, const Stored& stored)
{
    std::vector<std::string> lines = {"[" + section + "]", "Calibration Style=" + stored.name,
                                      "Calibration Points=" + Hex(stored.points),
                                      "Calibration Rotation=" + Hex(stored.rotation),
                                      "Calibration Start Pct=" + Hex(stored.startPct),
                                      "Calibration Timeout=" + Hex(stored.timeout)};
    if (stored.background)
        lines.push_back("Calibration Background=" + Hex(*stored.background));
    for (size_t i = 0; i < stored.cal.size(); ++i) {
        lines.push_back("CalX" + std::to_string(i) + "=" + Hex(stored.cal[i].first));
        lines.push_back("CalY" + std::to_string(i) + "=" + Hex(stored.cal[i].second));
    }
    for (size_t i = 0; i < stored.ref.size(); ++i) {
        lines.push_back("RefX" + std::to_string(i) + "=" + Hex(stored.ref[i].first));
        lines.push_back("RefY" + std::to_string(i) + "=" + Hex(stored.ref[i].second));
    }
    return lines;
}

const char kDevice1[] = "virp\\parameters\\1";

// Key of style number index under device 1.
std::string StyleSection(int index)
{
    return std::string(kDevice1) + "\\Calibration Styles\\" + std::to_string(index);
}

// The background is always set here, 0 by default, so its line is written unless a test resets it.
Stored Named(const std::string& name, unsigned long background = 0)
{
    Stored stored;
    stored.name = name;
    stored.background = background;
    return stored;
}

}  // namespace

// Device 1 is valid, device 9 is not; device 1's styles come from each test.
class StylesTest : public DriverTest {
protected:
    // The settings file with these styles for device 1 (and its count) and
    // these extra lines, read by the library.
    void Install(const std::vector<Stored>& styles, const std::vector<std::string>& extra = {},
                 std::optional<unsigned long> count = std::nullopt)
    {
        std::string text;
        for (const std::string& line : kDriverSettings)
            text += line + "\n";
        // The count defaults to the number of styles given. A test may pass a different count to
        // claim more styles than the file holds.
        text += std::string("[") + kDevice1 + "]\nNumber Of Calibration Styles=" +
                Hex(count.value_or(styles.size())) + "\n";
        for (size_t i = 0; i < styles.size(); ++i)
            for (const std::string& line : Lines(StyleSection(static_cast<int>(i)), styles[i]))
                text += line + "\n";
        for (const std::string& line : extra)
            text += line + "\n";
        WriteFile(Folder() + "/kwvirp.ini", text + "<eof>\n");
        Settings::SetDriverUpdateDone();
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    }

    // Joined style names of a device, read through a 4096-byte buffer; the call itself is expected
    // to succeed.
    static std::string Names(int device = 1)
    {
        char names[4096] = "";
        EXPECT_EQ(KWApiGetCalibrationStyleNames(device, names, sizeof names), 1);
        return names;
    }

    // 0xBAD is returned when the value is absent, which tells an unwritten value from a stored 0.
    static unsigned long DWORD(const std::string& path, const char* name)
    {
        return CStore::Get(HKEY_LOCAL_MACHINE, path.c_str(), name, 0xBADul, 1);
    }

    static std::string Text(const std::string& path, const char* name)
    {
        return static_cast<const char*>(CStore::Get(HKEY_LOCAL_MACHINE, path.c_str(), name, "<none>", 1));
    }

    // The pending changes in the order recorded, as "path\name=value".
    static std::vector<std::string> PendingWrites()
    {
        std::vector<std::string> writes;
        // Reads the pending-change list directly, so tests call this inside Locked.
        for (int i = 0; i < CStoreData::theData.m_Size; ++i) {
            const CStoreData& record = *CStoreData::theData.m_Data[i];
            // DWORD values are shown in decimal, which is why the expected lists hold decimal
            // numbers while the file holds hex.
            const std::string value = record.type == CStoreData::TypeText
                                          ? std::string(record.szValue)
                                          : std::to_string(record.dwordValue);
            writes.push_back(std::string(record.path) + "\\" + std::string(record.name) + "=" + value);
        }
        return writes;
    }
};

TEST_F(StylesTest, NamesJoinEveryStyleAndNeedRoomForTheNul)
{
    struct Case {
        const char* what;
        std::vector<Stored> styles;
        std::string names;
    };
    const Case cases[] = {
        {"three styles, one unnamed", {Named("Default"), Named(""), Named("Fine")}, "Default;;Fine"},
        {"one style", {Named("Only")}, "Only"},
        {"no styles", {}, ""},
    };
    // A buffer of exactly the names plus NUL succeeds. One byte shorter fails and writes nothing,
    // leaving every byte '#'. An unnamed style leaves an empty entry between semicolons.
    for (const Case& c : cases) {
        Install(c.styles);
        std::vector<char> exact(c.names.size() + 1, '#');
        EXPECT_EQ(KWApiGetCalibrationStyleNames(1, exact.data(), static_cast<int>(exact.size())), 1) << c.what;
        EXPECT_EQ(std::string(exact.data()), c.names) << c.what;
        std::vector<char> short_(c.names.size() + 1, '#');
        EXPECT_EQ(KWApiGetCalibrationStyleNames(1, short_.data(), static_cast<int>(c.names.size())), 0) << c.what;
        EXPECT_EQ(std::string(short_.begin(), short_.end()), std::string(c.names.size() + 1, '#')) << c.what;
    }
}

// A stored count of 0xFFFFFFFF is held to 1024 styles: 1023 semicolons, index 1023 readable and
// 1024 not. Styles past the first are unnamed, and an unknown name still gives -1.
TEST_F(StylesTest, AStoredCountIsBoundedAtOneThousandAndTwentyFourStyles)
{
    Install({Named("A")}, {}, 0xFFFFFFFF);
    const std::string names = Names();
    EXPECT_EQ(names.substr(0, 2), "A;");
    EXPECT_EQ(std::count(names.begin(), names.end(), ';'), 1023);
    EXPECT_EQ(KWApiGetCalibrationStyleByName(1, "missing"), -1);
    CCalStyle style{};
    EXPECT_EQ(KWApiGetCalibrationStyle(1, 1023, &style), 1);
    EXPECT_EQ(KWApiGetCalibrationStyle(1, 1024, &style), 0);
}

// Case is ignored and the first match wins, so "FINE" finds index 1, the earlier "Fine", not its
// exact entry. A prefix, an empty name, or device 2, which has no styles installed, finds nothing.
TEST_F(StylesTest, LookupIgnoresCaseAndFindsTheFirstMatch)
{
    Install({Named("Default"), Named("Fine"), Named("FINE")});
    const std::pair<const char*, int> cases[] = {
        {"Default", 0}, {"fine", 1}, {"FINE", 1}, {"Fin", -1}, {"", -1},
    };
    for (const auto& [name, index] : cases)
        EXPECT_EQ(KWApiGetCalibrationStyleByName(1, name), index) << name;
    EXPECT_EQ(KWApiGetCalibrationStyleByName(2, "Default"), -1);
}

// Fine's stored background 4 is expected to read as 5. A style with no background line reads
// kUnusable, and a stored point count of 30 reads 25.
TEST_F(StylesTest, GetReadsAStyleAndRefusesWhatCannotBeUsed)
{
    Stored fine = Named("Fine", 4);
    fine.points = 2;
    fine.cal = {{100, 200}, {300, 400}};
    fine.rotation = 90;
    fine.startPct = 10;
    fine.timeout = 30;
    Stored unset = Named("Unset");
    unset.background.reset();
    Stored many = Named("Many");
    many.points = 30;
    Install({fine, Named("Broken", kUnusable), unset, many});

    CCalStyle style{};
    ASSERT_EQ(KWApiGetCalibrationStyle(1, 0, &style), 1);
    EXPECT_STREQ(style.name, "Fine");
    EXPECT_EQ(style.background, 5u);
    EXPECT_EQ(style.pointCount, 2u);
    EXPECT_EQ(style.rotation, 90u);
    EXPECT_EQ(style.startPct, 10u);
    EXPECT_EQ(style.timeout, 30u);
    EXPECT_EQ(style.calPoint[1].x, 300u);
    EXPECT_EQ(style.calPoint[1].y, 400u);

    // Reading the unusable style fails, yet the test expects background set to 0xFFFFFFFF while
    // the name is left as it was.
    CCalStyle marked{};
    std::strcpy(marked.name, "untouched");
    EXPECT_EQ(KWApiGetCalibrationStyle(1, 1, &marked), 0);
    EXPECT_EQ(marked.background, 0xFFFFFFFFu);
    EXPECT_STREQ(marked.name, "untouched");

    ASSERT_EQ(KWApiGetCalibrationStyle(1, 2, &style), 1);
    EXPECT_EQ(style.background, kUnusable);
    EXPECT_STREQ(style.name, "Unset");

    ASSERT_EQ(KWApiGetCalibrationStyle(1, 3, &style), 1);
    EXPECT_EQ(style.pointCount, 25u);

    // Refused reads: a negative index, an index equal to the count, invalid device 9, and device 2
    // with no styles. Each must leave the caller's style untouched.
    const std::pair<int, int> refused[] = {{1, -1}, {1, 4}, {9, 0}, {2, 0}};
    for (const auto& [device, index] : refused) {
        CCalStyle untouched{};
        untouched.background = 77;
        EXPECT_EQ(KWApiGetCalibrationStyle(device, index, &untouched), 0) << device << "/" << index;
        EXPECT_EQ(untouched.background, 77u) << device << "/" << index;
    }
}

// The device key itself holds the active calibration, read as a style, and its stored background 0
// reads as 1. Device 2's key holds only an unusable background and is refused like invalid device
// 9.
TEST_F(StylesTest, GetCalibrationAsStyleReadsTheDeviceKey)
{
    Stored active = Named("Active", 0);
    active.points = 1;
    active.cal = {{5, 6}};
    std::vector<std::string> extra = Lines(kDevice1, active);
    extra.push_back("[virp\\parameters\\2]");
    extra.push_back("Calibration Background=" + Hex(kUnusable));
    Install({}, extra);

    CCalStyle style{};
    ASSERT_EQ(KWApiGetCalibrationAsStyle(1, &style), 1);
    EXPECT_STREQ(style.name, "Active");
    EXPECT_EQ(style.background, 1u);
    EXPECT_EQ(style.calPoint[0].x, 5u);
    EXPECT_EQ(KWApiGetCalibrationAsStyle(2, &style), 0);
    EXPECT_EQ(KWApiGetCalibrationAsStyle(9, &style), 0);
}

// Index -1 appends at the current count, 3, and raises the count to 4. The name is cut to 31
// characters, and the background given as 0xFFFFFFFE is written as 4294967295. The reference
// points come from the 2-point row, cells 0 and 24, at margin 10, giving 6553 and 58982. The count
// comes first, then the fields, the Cal pairs and the Ref pairs.
TEST_F(StylesTest, SetWritesTheStyleInOrderAndItStaysPending)
{
    Install({Named("A"), Named("B"), Named("C")});
    CCalStyle style{};
    std::memset(style.name, 'L', sizeof style.name);
    style.background = 0xFFFFFFFE;
    style.pointCount = 2;
    style.rotation = 180;
    style.startPct = 10;
    style.timeout = 15;
    style.calPoint[0] = {11, 12};
    style.calPoint[1] = {21, 22};
    ASSERT_EQ(KWApiSetCalibrationStyle(1, -1, &style), 1);

    const std::string key = StyleSection(3);
    const std::string name(31, 'L');
    const std::vector<std::string> expected = {
        std::string(kDevice1) + "\\Number Of Calibration Styles=4",
        key + "\\Calibration Background=4294967295",
        key + "\\Calibration Points=2",
        key + "\\Calibration Rotation=180",
        key + "\\Calibration Start Pct=10",
        key + "\\Calibration Style=" + name,
        key + "\\Calibration Timeout=15",
        key + "\\CalX0=11",
        key + "\\CalY0=12",
        key + "\\CalX1=21",
        key + "\\CalY1=22",
        key + "\\RefX0=6553",
        key + "\\RefY0=6553",
        key + "\\RefX1=58982",
        key + "\\RefY1=58982",
    };
    // The writes are only pending, yet the reads below already see them, with the background back
    // as 0xFFFFFFFE.
    Locked([&] { EXPECT_EQ(PendingWrites(), expected); });

    CCalStyle back{};
    ASSERT_EQ(KWApiGetCalibrationStyle(1, 3, &back), 1);
    EXPECT_EQ(std::string(back.name), name);
    EXPECT_EQ(back.background, 0xFFFFFFFEu);
    EXPECT_EQ(back.calPoint[1].y, 22u);
    EXPECT_EQ(Names(), "A;B;C;" + name);
}

// Writing at index 7 with only 3 styles stores the style but leaves the count at 3. Reading index
// 7 then fails until the count is raised to 8.
TEST_F(StylesTest, SetAtAnIndexBeyondTheCountLeavesTheCount)
{
    Install({Named("A"), Named("B"), Named("C")});
    CCalStyle style{};
    std::strcpy(style.name, "Seven");
    ASSERT_EQ(KWApiSetCalibrationStyle(1, 7, &style), 1);
    Locked([&] {
        EXPECT_EQ(DWORD(kDevice1, "Number Of Calibration Styles"), 3u);
        EXPECT_EQ(Text(StyleSection(7), "Calibration Style"), "Seven");
    });
    CCalStyle back{};
    EXPECT_EQ(KWApiGetCalibrationStyle(1, 7, &back), 0);
    KWApiSetSettingDWORD(1, "Number Of Calibration Styles", 8);
    EXPECT_EQ(KWApiGetCalibrationStyle(1, 7, &back), 1);
    EXPECT_STREQ(back.name, "Seven");
}

// A point count of 40 is written as 25: RefY24 is present at 65535 for the zero margin, and no
// CalX25 is written.
TEST_F(StylesTest, SetWritesAtMostTwentyFivePoints)
{
    Install({});
    CCalStyle style{};
    std::strcpy(style.name, "Many");
    style.pointCount = 40;
    ASSERT_EQ(KWApiSetCalibrationStyle(1, 0, &style), 1);
    Locked([&] {
        EXPECT_EQ(DWORD(StyleSection(0), "Calibration Points"), 25u);
        EXPECT_EQ(DWORD(StyleSection(0), "RefY24"), 65535u);
        EXPECT_EQ(DWORD(StyleSection(0), "CalX25"), 0xBADu);
    });
}

// Removal matches names exactly, case included, drops every match and renumbers the rest. It
// reports success even when nothing matches.
TEST_F(StylesTest, RemoveDropsEveryExactMatchAndRenumbers)
{
    struct Case {
        const char* what;
        std::vector<std::string> styles;
        const char* name;
        std::string names;
    };
    const Case cases[] = {
        {"two of four", {"P", "Q", "P", "R"}, "P", "Q;R"},
        {"case differs", {"P", "Q"}, "p", "P;Q"},
        {"all", {"P", "P"}, "P", ""},
        {"none", {}, "P", ""},
    };
    for (const Case& c : cases) {
        std::vector<Stored> styles;
        for (const std::string& name : c.styles)
            styles.push_back(Named(name));
        Install(styles);
        ASSERT_EQ(KWApiRemoveCalibrationStyle(1, c.name), 1) << c.what;
        EXPECT_EQ(Names(), c.names) << c.what;
        // Dropping the pending changes makes the next case start from its own file alone.
        DropPendingChanges();
    }
}

// Moving the unreadable style down keeps its stored values as they are. The raw kUnusable
// background and the stored RefX0 of 100 survive, not values recomputed from the style.
TEST_F(StylesTest, RemoveMovesAnUnreadableStyleWithItsStoredValues)
{
    Stored broken = Named("Broken", kUnusable);
    broken.points = 1;
    broken.cal = {{7, 8}};
    broken.ref = {{100, 200}};
    broken.timeout = 9;
    Stored kept = Named("Kept", 2);
    kept.points = 1;
    kept.cal = {{1, 2}};
    Install({Named("Gone"), broken, kept});
    ASSERT_EQ(KWApiRemoveCalibrationStyle(1, "Gone"), 1);
    Locked([&] {
        const std::string first = StyleSection(0);
        EXPECT_EQ(DWORD(kDevice1, "Number Of Calibration Styles"), 2u);
        EXPECT_EQ(DWORD(first, "Calibration Background"), kUnusable);
        EXPECT_EQ(Text(first, "Calibration Style"), "Broken");
        EXPECT_EQ(DWORD(first, "Calibration Timeout"), 9u);
        EXPECT_EQ(DWORD(first, "CalY0"), 8u);
        EXPECT_EQ(DWORD(first, "RefX0"), 100u);
        const std::string second = StyleSection(1);
        EXPECT_EQ(Text(second, "Calibration Style"), "Kept");
        EXPECT_EQ(DWORD(second, "Calibration Background"), 2u);
        EXPECT_EQ(DWORD(second, "CalX0"), 1u);
    });
}

// Device 9 is refused quietly: the call still returns 1 but records no change.
TEST_F(StylesTest, RemoveOnAnInvalidDeviceChangesNothing)
{
    Install({}, {"[virp\\parameters\\9]", "Number Of Calibration Styles=0x1",
                 "[virp\\parameters\\9\\Calibration Styles\\0]", "Calibration Style=P"});
    ASSERT_EQ(KWApiRemoveCalibrationStyle(9, "P"), 1);
    EXPECT_EQ(Pending(), 0);
}

// The name lookup ignores case. The device key receives the fields first, then CalX, CalY, RefX
// and RefY for each point in turn, an order unlike Set's. The stored reference values are copied
// as they are, and the active style then reads background 7 for the stored 6.
TEST_F(StylesTest, ActivateCopiesTheStyleIntoTheDeviceKey)
{
    Stored fine = Named("Fine", 6);
    fine.points = 2;
    fine.cal = {{100, 200}, {300, 400}};
    fine.ref = {{1000, 2000}, {3000, 4000}};
    fine.rotation = 270;
    fine.startPct = 5;
    fine.timeout = 20;
    Install({Named("Other"), fine});
    ASSERT_EQ(KWApiActivateCalibrationStyle(1, "FINE", 1), 1);
    const std::string key = kDevice1;
    const std::vector<std::string> expected = {
        key + "\\Calibration Background=6",
        key + "\\Calibration Points=2",
        key + "\\Calibration Rotation=270",
        key + "\\Calibration Start Pct=5",
        key + "\\Calibration Style=Fine",
        key + "\\Calibration Timeout=20",
        key + "\\CalX0=100",
        key + "\\CalY0=200",
        key + "\\RefX0=1000",
        key + "\\RefY0=2000",
        key + "\\CalX1=300",
        key + "\\CalY1=400",
        key + "\\RefX1=3000",
        key + "\\RefY1=4000",
    };
    Locked([&] { EXPECT_EQ(PendingWrites(), expected); });
    CCalStyle active{};
    ASSERT_EQ(KWApiGetCalibrationAsStyle(1, &active), 1);
    EXPECT_STREQ(active.name, "Fine");
    EXPECT_EQ(active.background, 7u);
}

// Suppress Autocal is written only when the style has no point or every point is 0. It is 1 for
// any nonzero flag, 5 included, and 0 for flag 0. One nonzero coordinate leaves it unwritten.
TEST_F(StylesTest, ActivatingAStyleWithoutRecordedPointsSetsSuppressAutocal)
{
    struct Case {
        const char* what;
        std::vector<std::pair<unsigned long, unsigned long>> cal;
        int flag;
        unsigned long suppress;  // 0xBAD: not written
    };
    const Case cases[] = {
        {"all points 0, flag 1", {{0, 0}, {0, 0}}, 1, 1},
        {"all points 0, flag 0", {{0, 0}, {0, 0}}, 0, 0},
        {"no points, flag 5", {}, 5, 1},
        {"a recorded point", {{0, 0}, {0, 3}}, 1, 0xBAD},
    };
    for (const Case& c : cases) {
        Stored style = Named("S");
        style.points = c.cal.size();
        style.cal = c.cal;
        Install({style});
        ASSERT_EQ(KWApiActivateCalibrationStyle(1, "S", c.flag), 1) << c.what;
        Locked([&] { EXPECT_EQ(DWORD(kDevice1, "Suppress Autocal"), c.suppress) << c.what; });
        DropPendingChanges();
    }
}

// An unusable style, an unknown name and an invalid device each fail with nothing pending.
TEST_F(StylesTest, ActivateRefusesWhatCannotBeRead)
{
    Install({Named("Broken", kUnusable)});
    const std::pair<int, const char*> cases[] = {{1, "Broken"}, {1, "Missing"}, {9, "Broken"}};
    for (const auto& [device, name] : cases) {
        EXPECT_EQ(KWApiActivateCalibrationStyle(device, name, 1), 0) << device << " " << name;
        EXPECT_EQ(Pending(), 0) << device << " " << name;
    }
}

class SwapXYTest : public StylesTest {
protected:
    // A 4-point active calibration on the corner cells: point 2 shares the
    // reference y of point 0 and lies 10 off in x and 3000 off in y.
    void InstallSwapped(const std::vector<std::string>& switches)
    {
        Stored active = Named("Active");
        active.points = 4;
        active.cal = {{1000, 1000}, {1000, 4000}, {1010, 4000}, {1010, 1000}};
        active.ref = {{0, 0}, {0, 65535}, {65535, 0}, {65535, 65535}};
        std::vector<std::string> extra = Lines(kDevice1, active);
        extra.insert(extra.end(), switches.begin(), switches.end());
        Install({}, extra);
    }

    // Reads CalX0, CalY0, then CalX1 and so on up to CalY3, back through the settings API.
    static std::vector<unsigned long> CalValues()
    {
        std::vector<unsigned long> values;
        for (int i = 0; i < 4; ++i)
            for (const char* axis : {"CalX", "CalY"}) {
                unsigned long value = 0;
                KWApiGetSettingDWORD(1, (axis + std::to_string(i)).c_str(), &value);
                values.push_back(value);
            }
        return values;
    }

    // 0xBAD is left when the setting cannot be read.
    static unsigned long Setting(const char* name)
    {
        unsigned long value = 0xBAD;
        KWApiGetSettingDWORD(1, name, &value);
        return value;
    }
};

// Each case starts with SwapXY set and must end with SwapXY, InvertX and InvertY all 0. Any
// inversion, taken as the maximum minus the value, happens before x and y are exchanged. With x
// inverted, point 0's x of 1000 becomes 4095 - 1000 = 3095 and lands in CalY0. RefY2 still reads
// 0.
TEST_F(SwapXYTest, ExchangesTheAxesInvertingFirstWhereSet)
{
    struct Case {
        const char* what;
        bool open;
        unsigned long invertX, invertY;
        std::vector<unsigned long> cal;  // CalX0, CalY0, CalX1, ...
    };
    const Case cases[] = {
        {"no inversion", true, 0, 0, {1000, 1000, 4000, 1000, 4000, 1010, 1000, 1010}},
        {"x inverted", true, 1, 0, {1000, 3095, 4000, 3095, 4000, 3085, 1000, 3085}},
        {"both inverted", true, 1, 1, {3095, 3095, 95, 3095, 95, 3085, 3095, 3085}},
        // A closed link answers the maximum 0: 0 - 1000 in 32 bits, sign-extended.
        {"x inverted, link closed", false, 1, 0,
         {1000, 0xFFFFFFFFFFFFFC18ul, 4000, 0xFFFFFFFFFFFFFC18ul, 4000, 0xFFFFFFFFFFFFFC0Eul, 1000,
          0xFFFFFFFFFFFFFC0Eul}},
    };
    // The maximum queries answer 4095 on both axes once the link is open.
    model.setAnswer(kMaxXCode, 1, 4095);
    model.setAnswer(kMaxYCode, 1, 4095);
    for (const Case& c : cases) {
        InstallSwapped({"SwapXY=0x1", "InvertX=" + Hex(c.invertX), "InvertY=" + Hex(c.invertY)});
        // Without KWApiOpen the maximum used is 0, as the closed-link case shows.
        if (c.open) {
            ASSERT_EQ(KWApiOpen(), 1) << c.what;
        }
        EXPECT_EQ(KWApiAutoSetSwapXY(1), 1) << c.what;
        EXPECT_EQ(Setting("SwapXY"), 0u) << c.what;
        EXPECT_EQ(Setting("InvertX"), 0u) << c.what;
        EXPECT_EQ(Setting("InvertY"), 0u) << c.what;
        EXPECT_EQ(CalValues(), c.cal) << c.what;
        EXPECT_EQ(Setting("RefY2"), 0u) << c.what;
        // Close the link and drop the changes so the next case starts from its own file.
        KWApiClose();
        DropPendingChanges();
    }
}

// With no SwapXY line, the first call sets it to 1 and exchanges the points. A second call finds
// the points already straight, returns 0 and adds no pending change.
TEST_F(SwapXYTest, ASecondCallFindsNothingToCorrect)
{
    InstallSwapped({});
    ASSERT_EQ(KWApiAutoSetSwapXY(1), 1);
    EXPECT_EQ(Setting("SwapXY"), 1u);
    const int pending = Pending();
    EXPECT_EQ(KWApiAutoSetSwapXY(1), 0);
    EXPECT_EQ(Pending(), pending);
    EXPECT_EQ(Setting("SwapXY"), 1u);
}

// Points that differ mainly along x, as their references do, a single point, and an unusable
// background all leave nothing to correct.
TEST_F(SwapXYTest, NothingToCorrect)
{
    struct Case {
        const char* what;
        std::vector<std::string> extra;
    };
    Stored straight = Named("Straight");
    straight.points = 4;
    straight.cal = {{1000, 1000}, {1000, 4000}, {4000, 1010}, {4000, 4000}};
    straight.ref = {{0, 0}, {0, 65535}, {65535, 0}, {65535, 65535}};
    Stored single = Named("Single");
    single.points = 1;
    single.cal = {{1, 5000}};
    Stored unusable = straight;
    unusable.background = kUnusable;
    const Case cases[] = {
        {"points differ mostly in x", Lines(kDevice1, straight)},
        {"one point", Lines(kDevice1, single)},
        {"unusable calibration", Lines(kDevice1, unusable)},
    };
    for (const Case& c : cases) {
        Install({}, c.extra);
        EXPECT_EQ(KWApiAutoSetSwapXY(1), 0) << c.what;
        EXPECT_EQ(Pending(), 0) << c.what;
    }
}

// InvertY makes the function ask for the y maximum. EBUSY from trylock inside the handler shows
// the library lock is held while that query is answered.
TEST_F(SwapXYTest, HoldsTheLibraryLockAcrossTheMaximumQueries)
{
    InstallSwapped({"InvertY=0x1"});
    std::atomic<int> tryLock{-1};
    daemon.setCodeHandler(kMaxYCode, [&](const Request&) -> std::optional<Bytes> {
        const int result = pthread_mutex_trylock(&KWApiCriticalSection);
        if (result == 0)
            pthread_mutex_unlock(&KWApiCriticalSection);
        tryLock = result;
        return LittleEndian(4095);
    });
    // Each query holds the lock itself. The first change after them, without
    // the level of that change's own call, shows the function's own level.
    static std::atomic<int> afterQueries;
    afterQueries = -1;
    // On the first change with modified nonzero, the lock is left once and tried from another
    // thread. EBUSY then means the function still holds it at its own level. The lock is
    // re-entered so the caller's own leave stays balanced.
    CStore::SetPropertyPageModifiedCallback([](int modified) {
        if (modified == 0 || afterQueries != -1)
            return;
        LeaveCriticalSection(&KWApiCriticalSection);
        std::thread other([] {
            const int result = pthread_mutex_trylock(&KWApiCriticalSection);
            if (result == 0)
                pthread_mutex_unlock(&KWApiCriticalSection);
            afterQueries = result;
        });
        other.join();
        EnterCriticalSection(&KWApiCriticalSection);
    });
    ASSERT_EQ(KWApiOpen(), 1);
    const int swapped = KWApiAutoSetSwapXY(1);
    // Clearing the callback before asserting keeps a failure from leaving it set for later tests.
    CStore::SetPropertyPageModifiedCallback(nullptr);
    ASSERT_EQ(swapped, 1);
    EXPECT_EQ(tryLock.load(), EBUSY);
    EXPECT_EQ(afterQueries.load(), EBUSY);
}

// With tracing at level 1, each function's first output line names it. KWApiAutoSetSwapXY's first
// line is KWApiGetCalibrationAsStyle's.
TEST_F(StylesTest, EachFunctionTracesItsNameButTheSwapCheck)
{
    Install({Named("A")});
    gTraceLevel = 1;
    CCalStyle style{};
    char names[64];
    struct Case {
        const char* line;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"KWApiGetCalibrationStyleNames called", [&] { KWApiGetCalibrationStyleNames(1, names, sizeof names); }},
        {"KWApiGetCalibrationStyleByName called", [&] { KWApiGetCalibrationStyleByName(1, "A"); }},
        {"KWApiGetCalibrationStyle called", [&] { KWApiGetCalibrationStyle(1, 0, &style); }},
        {"KWApiGetCalibrationAsStyle called", [&] { KWApiGetCalibrationAsStyle(1, &style); }},
        {"KWApiActivateCalibrationStyle called", [&] { KWApiActivateCalibrationStyle(1, "A", 0); }},
        {"KWApiSetCalibrationStyle called", [&] { KWApiSetCalibrationStyle(1, 0, &style); }},
        {"KWApiRemoveCalibrationStyle called", [&] { KWApiRemoveCalibrationStyle(1, "B"); }},
        {"KWApiGetCalibrationAsStyle called", [&] { KWApiAutoSetSwapXY(1); }},
    };
    for (const Case& c : cases) {
        StdoutCapture capture(scratch / "trace.txt");
        c.call();
        const std::string text = capture.Text();
        // Only the first line is compared, so trace lines from inner calls after it do not matter.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.line);
    }
}
