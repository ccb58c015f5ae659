/*
 * Checks how prefGetSetting and prefSetSetting turn the settings file's texts and DWORDs into
 * typed QVariants and back, for the general "[virp\\parameters]" section and the per-device
 * sections. Each test writes a file through the fixture's InitOn and then compares reads, given as
 * Read rows to ExpectReads, or compares stored forms got straight from the KWApi getters. Further
 * tests cover defaults, preferences built outside the table, text length limits, UTF-8 round
 * trips, overrides and an unknown type.
 */
#include "SettingsFixture.h"

#include <QStringList>
#include <QVariant>

#include <cstdio>

#include "DebugLog.h"
#include "prefs.h"

namespace {

// One expected read: the key, the type it is read as, the device it is read for, and the exact
// QVariant, type included, that the read must give.
struct Read {
    const char* key;
    KWPrefType type;
    unsigned char device;
    QVariant expected;
};

// Labels a row in SCOPED_TRACE so a failure names the key and device it came from.
std::string Describe(const Read& read)
{
    return std::string(read.key) + " of device " + std::to_string(read.device);
}

void ExpectReads(std::initializer_list<Read> reads)
{
    for (const Read& read : reads) {
        SCOPED_TRACE(Describe(read));
        const QVariant value = prefGetSetting(read.key, read.type, read.device);
        // The type is checked on its own, because QVariant's == can also match values of different
        // types.
        EXPECT_EQ(value.userType(), read.expected.userType());
        EXPECT_EQ(value, read.expected) << value.toString().toStdString();
    }
}

// Reads the raw stored text, bypassing prefGetSetting's parsing and defaults; a return other than
// 1 fails the test, and the text then stays empty.
std::string Stored(unsigned char device, const char* key)
{
    char text[1024] = "";
    EXPECT_EQ(KWApiGetSettingSZ(device, key, text, sizeof text), 1);
    return text;
}

// The stored form: the text, or the DWORD as the settings file writes it.
std::string StoredForm(unsigned char device, const char* key, KWPrefType type)
{
    // Texts, bools and lists are all stored as text, so only numbers need the DWORD getter.
    if (type != KWPrefInt)
        return Stored(device, key);
    unsigned long value = 0;
    EXPECT_EQ(KWApiGetSettingDWORD(device, key, &value), 1);
    char text[32];
    // Prints at least eight uppercase hex digits, so 4000 gives "0x00000FA0". An unsigned long
    // holding -1 prints all of its digits, which gives "0xFFFFFFFFFFFFFFFF" when it is 64 bits
    // wide.
    std::snprintf(text, sizeof text, "0x%8.8lX", value);
    return text;
}

// The settings file's names of preferences the program's table knows.
const char* const kHost = "tuio host";
const char* const kPort = "tuio port";
const char* const kMouse = "tuio mouse emulation";
const char* const kApps = "tuio apps without mouse emulation";
const char* const kHideCursor = "tuio hide cursor";
const char* const kVirpRate = "tuio send packets at virp rate";
const char* const kOwnHost = "tuio displays have own host";

class PrefsTest : public SettingsFixture {};

// Preferences the program's table does not have, made as its entries are.
const KWPref kAddedText{"tuio added text", KWPrefString, QString("added")};
// One entry per type, so the key lookup and the KWPref lookup are both exercised for each type.
const KWPref kAddedBool{"tuio added switch", KWPrefBool, true};
const KWPref kAddedInt{"tuio added number", KWPrefInt, 4242};
const KWPref kAddedList{"tuio added list", KWPrefStringList, QStringList{"a", "b"}};

}  // namespace

TEST_F(PrefsTest, APreferenceAddedToTheTableReadsItsOwnDefault)
{
    InitOn({"[virp\\parameters]", "Number Of Devices=0x1"});
    for (const KWPref* pref : {&kAddedText, &kAddedBool, &kAddedInt, &kAddedList}) {
        SCOPED_TRACE(pref->key);
        // The KWPref overload is read for device 1 and the key overload for device 0. The test
        // expects the key alone to find this entry's default too.
        EXPECT_EQ(prefGetSetting(*pref, 1), pref->defaultValue);
        EXPECT_EQ(prefGetSetting(pref->key, pref->type, 0), pref->defaultValue) << "by its key";
    }
}

TEST_F(PrefsTest, NothingStoredReadsTheDefaultsForEveryDevice)
{
    // Devices 0 and 2 both fall within "Number Of Devices=0x2", and neither has stored values.
    InitOn({"[virp\\parameters]", "Number Of Devices=0x2"});
    for (unsigned char device : {0, 2}) {
        ExpectReads({
            {kHost, KWPrefString, device, QString("127.0.0.1")},
            {kPort, KWPrefInt, device, 3333},
            {kMouse, KWPrefBool, device, true},
            {kApps, KWPrefStringList, device, QStringList()},
            {kHideCursor, KWPrefBool, device, false},
            {kVirpRate, KWPrefBool, device, false},
            {kOwnHost, KWPrefBool, device, false},
            {"a key without default", KWPrefString, device, QString()},
            {"a key without default", KWPrefInt, device, 0},
        });
    }
}

TEST_F(PrefsTest, StoredTextsReadByType)
{
    // Booleans are true only for "true" in any case, so "1", "yes" and " true" with its space read
    // false. An empty value reads the default. Numbers need the 0x DWORD form.
    InitOn({
        "[virp\\parameters]",
        "tuio host=10.0.0.9",
        "tuio port=0x00000D06",
        "[virp\\parameters\\1]",
        "tuio mouse emulation=TRUE",
        "tuio hide cursor=True",
        "tuio send packets at virp rate=true",
        "tuio port=0x00000000",
        "tuio apps without mouse emulation=Tool//Other/",
        "tuio host=Café.local",
        "[virp\\parameters\\2]",
        "tuio mouse emulation=false",
        "tuio hide cursor=1",
        "tuio send packets at virp rate=yes",
        "tuio port=0x80000005",
        "tuio apps without mouse emulation=dir/tool",
        "tuio host=",
        "[virp\\parameters\\3]",
        "tuio mouse emulation=",
        "tuio hide cursor= true",
        "tuio port=3334",
        "tuio apps without mouse emulation=",
    });
    // Device 0 reads the general section: 0x00000D06 is 3334. Section 1's stored 0 reads the
    // default 3333, not the general 3334, so device sections do not fall back to the general one.
    // 0x80000005 reads signed as -2147483643, and "3334" without 0x reads the default. Lists split
    // on '/' and drop empty parts, so "Tool//Other/" gives two items.
    ExpectReads({
        {kHost, KWPrefString, 0, QString("10.0.0.9")},
        {kPort, KWPrefInt, 0, 3334},
        {kMouse, KWPrefBool, 1, true},
        {kHideCursor, KWPrefBool, 1, true},
        {kVirpRate, KWPrefBool, 1, true},
        {kPort, KWPrefInt, 1, 3333},
        {kApps, KWPrefStringList, 1, QStringList({"Tool", "Other"})},
        {kHost, KWPrefString, 1, QString::fromUtf8("Café.local")},
        {kMouse, KWPrefBool, 2, false},
        {kHideCursor, KWPrefBool, 2, false},
        {kVirpRate, KWPrefBool, 2, false},
        {kPort, KWPrefInt, 2, -2147483643},
        {kApps, KWPrefStringList, 2, QStringList({"dir", "tool"})},
        {kHost, KWPrefString, 2, QString("127.0.0.1")},
        {kMouse, KWPrefBool, 3, true},
        {kHideCursor, KWPrefBool, 3, false},
        {kPort, KWPrefInt, 3, 3333},
        {kApps, KWPrefStringList, 3, QStringList()},
        {kHost, KWPrefString, 3, QString("127.0.0.1")},
    });
}

TEST_F(PrefsTest, TextsUpTo511BytesAreReadWholeLongerOnesReadAsTheDefault)
{
    // 511 bytes is the largest text read whole. The list rows show the same limit: 509 + 2 = 511
    // bytes splits into two items, while 512 bytes reads as the default empty list.
    const std::string fits(511, 'h');
    const std::string tooLong(512, 'h');
    InitOn({
        "[virp\\parameters\\1]",
        "tuio host=" + fits,
        "tuio apps without mouse emulation=" + std::string(509, 'a') + "/b",
        "[virp\\parameters\\2]",
        "tuio host=" + tooLong,
        "tuio apps without mouse emulation=" + std::string(510, 'a') + "/b",
    });
    ExpectReads({
        {kHost, KWPrefString, 1, QString::fromStdString(fits)},
        {kApps, KWPrefStringList, 1, QStringList({QString(509, 'a'), "b"})},
        {kHost, KWPrefString, 2, QString("127.0.0.1")},
        {kApps, KWPrefStringList, 2, QStringList()},
    });
}

TEST_F(PrefsTest, WritesAreReadBackBeforeTheyAreApplied)
{
    InitOn({"[virp\\parameters]", "tuio port=0x00000D05"});
    struct Write {
        const char* key;
        KWPrefType type;
        unsigned char device;
        QVariant value;
        std::string storedText;
        QVariant readBack;
    };
    // Each row gives the value written, the text or DWORD then found in the store, and the value
    // read back. A port written as 0 is stored as 0 yet reads back as the default 3333. A -1 goes
    // to the store through an unsigned long.
    const Write writes[] = {
        {kHost, KWPrefString, 4, QString("192.168.1.20"), "192.168.1.20", QString("192.168.1.20")},
        {kPort, KWPrefInt, 4, 4000, "0x00000FA0", 4000},
        {kPort, KWPrefInt, 0, 0, "0x00000000", 3333},
        {kPort, KWPrefInt, 5, -1, "0xFFFFFFFFFFFFFFFF", -1},
        {kMouse, KWPrefBool, 0, false, "false", false},
        {kVirpRate, KWPrefBool, 0, true, "true", true},
        {kApps, KWPrefStringList, 0, QStringList({"Tool", "Other"}), "Tool/Other",
         QStringList({"Tool", "Other"})},
        {kApps, KWPrefStringList, 1, QStringList(), "", QStringList()},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(std::string(write.key) + " of device " + std::to_string(write.device));
        prefSetSetting(write.key, write.value, write.type, write.device);
        EXPECT_EQ(StoredForm(write.device, write.key, write.type), write.storedText);
        EXPECT_EQ(prefGetSetting(write.key, write.type, write.device), write.readBack);
    }
    // Every write of the loop counts as a single pending change, and the file on disk still holds
    // only what InitOn wrote.
    EXPECT_EQ(PendingChanges(), 1);
    EXPECT_EQ(ReadFile(SettingsPath()), "[virp\\parameters]\ntuio port=0x00000D05\n<eof>\n")
        << "writes wait to be applied";
}

TEST_F(PrefsTest, NonAsciiTextsSurviveASaveAsUtf8)
{
    InitOn({});
    const QStringList apps({QString::fromUtf8("Café"), QString::fromUtf8("Grüße"),
                            QString::fromUtf8("表示")});
    // The keys here have no section stored for them, so the writes create their entries.
    prefSetSetting(kApps, apps, KWPrefStringList, 0);
    prefSetSetting(kHost, QString::fromUtf8("tête.local"), KWPrefString, 2);
    // The list is stored as its UTF-8 text joined with '/'.
    EXPECT_EQ(Stored(0, kApps), "Café/Grüße/表示");
    EXPECT_EQ(prefGetSetting(kApps, KWPrefStringList, 0), apps);
    EXPECT_EQ(prefGetSetting(kHost, KWPrefString, 2), QString::fromUtf8("tête.local"));
}

TEST_F(PrefsTest, OverridesWinForEveryDeviceAsGivenAndAreNeverStored)
{
    InitOn({
        "[virp\\parameters]",
        "tuio host=10.0.0.9",
        "tuio send packets at virp rate=true",
        "[virp\\parameters\\3]",
        "tuio host=10.0.0.3",
        "tuio port=0x00000D06",
    });
    prefOverrideSetting(kHost, QString("192.168.0.1"));
    prefOverrideSetting(kHost, QString("192.168.0.5"));
    // An override of 0 wins, even though a stored 0 would read as the default.
    prefOverrideSetting(kPort, 0);
    prefOverrideSetting(kVirpRate, false);
    prefOverrideSetting(kApps, QStringList({"Tool"}));
    for (const char* key : {kHost, kPort, kVirpRate, kApps})
        EXPECT_TRUE(prefSettingIsOverridden(key)) << key;
    for (const char* key : {kMouse, kHideCursor, kOwnHost})
        EXPECT_FALSE(prefSettingIsOverridden(key)) << key;
    // Devices 0, 3 and 7 all read the overrides, whether or not their section stores the key.
    for (unsigned char device : {0, 3, 7}) {
        ExpectReads({
            {kHost, KWPrefString, device, QString("192.168.0.5")},
            {kPort, KWPrefInt, device, 0},
            {kVirpRate, KWPrefBool, device, false},
            {kApps, KWPrefStringList, device, QStringList({"Tool"})},
        });
    }
    // Asked for as a string, the port still comes back as the int the override was given.
    EXPECT_EQ(prefGetSetting(kPort, KWPrefString, 3), QVariant(0)) << "the override keeps its own type";
    // Overrides are neither pending nor written; the stored host of device 3 stays as the file had
    // it.
    EXPECT_EQ(PendingChanges(), 0);
    EXPECT_EQ(Stored(3, kHost), "10.0.0.3");

    // The write reaches the store, but reads keep returning the override.
    prefSetSetting(kHost, QString("10.9.9.9"), KWPrefString, 3);
    EXPECT_EQ(Stored(3, kHost), "10.9.9.9") << "a write goes to the store whatever the override";
    EXPECT_EQ(prefGetSetting(kHost, KWPrefString, 3), QString("192.168.0.5"));
}

TEST_F(PrefsTest, UnknownTypeWarnsReadsInvalidAndStoresNothing)
{
    InitOn({"[virp\\parameters]", "tuio host=10.0.0.9"});
    DebugLog log;
    // Type 5 is outside the types the other tests use; the read warns and gives an invalid
    // QVariant.
    const QVariant value = prefGetSetting(kHost, static_cast<KWPrefType>(5), 0);
    EXPECT_FALSE(value.isValid());
    // Setting with that type warns as well and neither marks a change nor touches the stored host.
    prefSetSetting(kHost, QString("10.1.1.1"), static_cast<KWPrefType>(5), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Warning: getting unknown pref type 5 for key tuio host",
                               "Warning: setting unknown pref type 5 for key tuio host"}));
    EXPECT_EQ(PendingChanges(), 0);
    EXPECT_EQ(Stored(0, kHost), "10.0.0.9");
}
