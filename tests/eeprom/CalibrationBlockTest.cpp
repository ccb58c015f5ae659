/*
 * Checks that the calibration settings are packed into a block in the controller's EEPROM image
 * and unpacked back into settings, for each of the three working protocols. Each test sets
 * settings, calls the write, inspects the stored bytes, then changes the settings and calls the
 * read to see which ones it restores. The vivevu-usb block starts at 0x71 and the vav100 blocks at
 * 0. Blocks whose count, format mark or check byte don't match are refused without touching a
 * setting.
 */
#include "EepromFixture.h"

#include "frameworkbasedeepromcal.h"

namespace {

using kwvirpwu::Bytes;

struct Point {
    unsigned long x;
    unsigned long y;
};

// Parameterized by the fixture's device number, one of kVivevu, kUsb or kSerial.
class CalibrationBlockTest : public EepromTest, public ::testing::WithParamInterface<unsigned char> {
protected:

    unsigned char Device() const { return GetParam(); }
    size_t Start() const { return Device() == kVivevu ? 0x71 : 0; }

    // The count is written as given and independently of points.size(), so a test can store a
    // count that disagrees with the points.
    void SetCalibration(unsigned long count, const char* style, const std::vector<Point>& points)
    {
        const unsigned char device = Device();
        KWApiSetSettingDWORD(device, "Calibration Points", count);
        KWApiSetSettingDWORD(device, "Calibration Start Pct", 10);
        KWApiSetSettingDWORD(device, "Calibration Rotation", 0x102);
        KWApiSetSettingDWORD(device, "SwapXY", 1);
        KWApiSetSettingSZ(device, "Calibration Style", style);
        for (size_t i = 0; i < points.size(); ++i) {
            KWApiSetSettingDWORD(device, ("CalX" + std::to_string(i)).c_str(), points[i].x);
            KWApiSetSettingDWORD(device, ("CalY" + std::to_string(i)).c_str(), points[i].y);
        }
    }

    // Gives 0 when the get call leaves the value untouched.
    unsigned long Setting(const std::string& name) const
    {
        unsigned long value = 0;
        KWApiGetSettingDWORD(Device(), name.c_str(), &value);
        return value;
    }

    std::string Style() const
    {
        char text[64] = "";
        KWApiGetSettingSZ(Device(), "Calibration Style", text, sizeof text);
        return text;
    }

    // The value of the last settings-change record of the name sent to the daemon,
    // which keeps only 32 bits of it in kwvirp.ini.
    uint64_t Recorded(const std::string& name) const
    {
        uint64_t value = 0;
        // Every record is scanned and a later match overwrites an earlier one, so the last wins;
        // the name is read at offset 280 and the 8-byte little-endian value at offset 5400, and 0
        // means no record of that name.
        for (const Bytes& record : RecordsSent())
            if (std::string(reinterpret_cast<const char*>(&record[280])) == name)
                value = FromLittleEndian(record, 5400, 8);
        return value;
    }

    // The vivevu-usb transport stores exactly the block's bytes; vav100 writes whole chunks.
    void ExpectNothingStoredAfter(size_t stored) const
    {
        if (Device() == kVivevu) {
            // Only vivevu-usb is checked: the 4 bytes past the block must still be zero.
            EXPECT_EQ(Image(Device(), Start() + stored, 4), Bytes(4, 0));
        }
    }

    // The stored block, padded to its 122 bytes with zero points.
    Bytes StoredBlock(size_t stored) const
    {
        Bytes block = Image(Device(), Start(), stored);
        // Bytes past what was stored are zeros, so the check byte can be computed over the full
        // block size.
        block.resize(kCalibrationBlockSize, 0);
        return block;
    }

    static const std::vector<Point>& FourPoints()
    {
        // Values go past 16 bits and have their top bit set, so the tests see truncation and sign
        // extension: 0x12345 is stored as 0x45 0x23 and 0xFFF0 as 0xF0 0xFF.
        static const std::vector<Point> points = {{0x12345, 0xFFF0}, {100, 200}, {0xFFFFFFFF, 7}, {0x8000, 0x7FFF}};
        return points;
    }
};

TEST_P(CalibrationBlockTest, WrittenFromTheSettingsAndReadBackIntoThem)
{
    SetCalibration(4, "Corner", FourPoints());
    ASSERT_EQ(KWApiWriteEEPROMCalibrationData(Device()), 1) << LastErrorText();
    // The write makes the daemon reload at least once.
    EXPECT_GE(CountOf(kReloadingCode), 1u);

    // 22 header bytes plus 4 points of 4 bytes each gives 38.
    const Bytes block = StoredBlock(38);
    // Header: count 4, format mark 1, check byte, 0x02 from rotation 0x102, SwapXY 1, start
    // percent 10; the style name follows from offset 6.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 6), Bytes({4, 1, block[2], 0x02, 1, 10}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[6])), "Corner");
    EXPECT_EQ(block[2], CalibrationBlockCheck(block.data()));
    EXPECT_EQ(Bytes(block.begin() + 22, block.begin() + 38),
              Bytes({0x45, 0x23, 0xF0, 0xFF, 100, 0, 200, 0, 0xFF, 0xFF, 7, 0, 0x00, 0x80, 0xFF, 0x7F}));
    ExpectNothingStoredAfter(38);

    // Every setting is overwritten with other values, so the read has to restore each one from the
    // block.
    SetCalibration(9, "Other", {{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    ASSERT_EQ(KWApiReadEEPROMCalibrationData(Device()), 1) << LastErrorText();
    EXPECT_EQ(Setting("Calibration Points"), 4u);
    EXPECT_EQ(Setting("Calibration Start Pct"), 10u);
    EXPECT_EQ(Setting("Calibration Rotation"), 2u);
    EXPECT_EQ(Setting("SwapXY"), 1u);
    EXPECT_EQ(Style(), "Corner");
    // Each 16-bit value is read back sign-extended: 0x2345 stays positive, while 0xFFF0 and 0x8000
    // fill the upper bits with ones.
    const uint64_t expected[][2] = {{0x2345, 0xFFFFFFFFFFFFFFF0}, {100, 200}, {0xFFFFFFFFFFFFFFFF, 7},
                                    {0xFFFFFFFFFFFF8000, 0x7FFF}};
    const unsigned long references[][2] = {{6553, 6553}, {6553, 58982}, {58982, 6553}, {58982, 58982}};
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(Recorded("CalX" + n), expected[i][0]) << i;
        EXPECT_EQ(Recorded("CalY" + n), expected[i][1]) << i;
        // Only the low 32 bits of the recorded value land in the ini file.
        EXPECT_EQ(Setting("CalX" + n), expected[i][0] & 0xFFFFFFFF) << i;
        EXPECT_EQ(Setting("RefX" + n), references[i][0]) << i;
        EXPECT_EQ(Setting("RefY" + n), references[i][1]) << i;
    }
}

TEST_P(CalibrationBlockTest, CountsAboveTwentyFiveWriteFourPoints)
{
    // A count of 30 with 26 points still produces a 38-byte block whose count byte is 4.
    std::vector<Point> points(26, Point{5, 6});
    SetCalibration(30, "Many", points);
    ASSERT_EQ(KWApiWriteEEPROMCalibrationData(Device()), 1) << LastErrorText();
    const Bytes block = StoredBlock(38);
    EXPECT_EQ(block[0], 4);
    EXPECT_EQ(block[2], CalibrationBlockCheck(block.data()));
    ExpectNothingStoredAfter(38);
}

TEST_P(CalibrationBlockTest, NoPointsWriteAndReadTheHeaderOnly)
{
    SetCalibration(0, "Empty", {});
    ASSERT_EQ(KWApiWriteEEPROMCalibrationData(Device()), 1) << LastErrorText();
    EXPECT_EQ(Image(Device(), Start() + 22, 4), Bytes(4, 0));
    // The read has to reset this count to the block's 0.
    KWApiSetSettingDWORD(Device(), "Calibration Points", 3);
    ASSERT_EQ(KWApiReadEEPROMCalibrationData(Device()), 1) << LastErrorText();
    EXPECT_EQ(Setting("Calibration Points"), 0u);
    EXPECT_EQ(Style(), "Empty");
    EXPECT_EQ(Setting("RefX0"), 0u);
}

TEST_P(CalibrationBlockTest, ABlockThatFailsItsCheckTouchesNoSetting)
{
    SetCalibration(4, "Corner", FourPoints());
    ASSERT_EQ(KWApiWriteEEPROMCalibrationData(Device()), 1) << LastErrorText();
    // Flipping one bit of the first point's value makes the stored check byte wrong.
    Bytes changed = StoredBlock(38);
    changed[23] ^= 0x01;
    ASSERT_NE(CalibrationBlockCheck(changed.data()), changed[2]);
    struct Row {
        const char* what;
        size_t at;
        Bytes bytes;
    } rows[] = {
        {"a changed point", 22, Bytes(changed.begin() + 22, changed.begin() + 24)},
        {"no format mark", 1, {2}},
        {"26 points", 0, {26}},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(KWApiWriteEEPROMCalibrationData(Device()), 1) << row.what;
        controllers.setImage(Device(), Start() + row.at, row.bytes);
        // If the refused read left any setting touched, this marker value would be lost.
        KWApiSetSettingDWORD(Device(), "Calibration Start Pct", 33);
        EXPECT_EQ(KWApiReadEEPROMCalibrationData(Device()), 0) << row.what;
        EXPECT_EQ(Setting("Calibration Start Pct"), 33u) << row.what;
        // Restored so that the next row's write stores the same header.
        KWApiSetSettingDWORD(Device(), "Calibration Start Pct", 10);
    }
}

TEST_P(CalibrationBlockTest, ALongNameIsLeftEmpty)
{
    // A 16-character name doesn't fit the block, so it is stored as empty: byte 6 is zero.
    SetCalibration(1, "SixteenCharacter", {{1, 2}});
    ASSERT_EQ(KWApiWriteEEPROMCalibrationData(Device()), 1) << LastErrorText();
    EXPECT_EQ(Image(Device(), Start() + 6, 1), Bytes({0}));
    ASSERT_EQ(KWApiReadEEPROMCalibrationData(Device()), 1) << LastErrorText();
    EXPECT_EQ(Style(), "");
}

INSTANTIATE_TEST_SUITE_P(EveryProtocol, CalibrationBlockTest,
                         ::testing::Values(EepromTest::kVivevu, EepromTest::kUsb, EepromTest::kSerial),
                         [](const ::testing::TestParamInfo<unsigned char>& info) {
                             return info.param == EepromTest::kVivevu ? std::string("VivevuUsb")
                                    : info.param == EepromTest::kUsb  ? std::string("VAV100Usb")
                                                                      : std::string("VAV100Serial");
                         });

class CalibrationStartTest : public EepromTest {};

TEST_F(CalibrationStartTest, TheStartAddressComparesTheStoredValueExactly)
{
    // The protocol string must match exactly: upper-case vivevu-usb gets 0, just like the vav100
    // protocols and unknown ones.
    EXPECT_EQ(StartAddressForProtocol(kVivevu), 0x71u);
    EXPECT_EQ(StartAddressForProtocol(kVivevuUpperCase), 0u);
    EXPECT_EQ(StartAddressForProtocol(kUsb), 0u);
    EXPECT_EQ(StartAddressForProtocol(kUnknown), 0u);
    EXPECT_TRUE(IsFrameworkBased("vivevu-usb"));
    EXPECT_TRUE(IsFrameworkBased("vav100-serial"));
    EXPECT_FALSE(IsFrameworkBased("VAV100-USB"));
    EXPECT_FALSE(IsFrameworkBased(""));

    // The write reports its outcome.
    KWApiSetSettingDWORD(kVivevuUpperCase, "Calibration Points", 1);
    // With start 0 for a vivevu-usb device, the write fails and sets this error text; the read
    // fails too.
    EXPECT_EQ(KWApiWriteEEPROMCalibrationData(kVivevuUpperCase), 0);
    EXPECT_EQ(LastErrorText(), "start address out of range, must be >= 0x70");
    EXPECT_EQ(KWApiReadEEPROMCalibrationData(kVivevuUpperCase), 0);
}

}  // namespace
