/*
 * Checks the pure frame and macro builders against fixed bytes, with no controller or daemon
 * involved. A VAV100 frame is start byte 0x02, then a length that counts every byte after it, a
 * marker, the command, the data, two CRC bytes (high byte first) and end byte 0x03. A request
 * report puts report ID 5 before that frame and zeroes the rest of the 64 bytes, while a save
 * report begins with the frame itself. The macro texts built here are the strings the other EEPROM
 * tests compare the daemon's requests against.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frameworkbasedeeprom.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the characters of a built frame into bytes so it compares element by element with an
// expected vector.
Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

TEST(Crc16Test, KnownVectors)
{
    unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(GetCRC16(digits, sizeof digits), 0x31C3);
    // A length of zero gives a CRC of zero.
    EXPECT_EQ(GetCRC16(digits, 0), 0);
    unsigned char one[] = {'A'};
    EXPECT_EQ(GetCRC16(one, 1), 0x58E5);
}

TEST(VAV100FrameTest, SerialRequestOfARead)
{
    const unsigned char count[] = {0x40, 0x00};
    const Bytes frame = BytesOf(VAV100SerialFrame('D', count, 2));
    // Length 7 counts marker 0x66, 'D', the two data bytes, the two CRC bytes and 0x03.
    const Bytes expected = {0x02, 7, 0x66, 'D', 0x40, 0x00, 0x3E, 0xD5, 0x03};
    EXPECT_EQ(frame, expected);
}

TEST(VAV100FrameTest, UsbRequestReportIsTheSerialFrameAfterReportId5)
{
    const unsigned char zero[] = {0};
    unsigned char report[64];
    // Pre-filling with 0xEE shows that each byte after the frame is written as zero rather than
    // left as it was.
    std::memset(report, 0xEE, sizeof report);
    ASSERT_TRUE(VAV100RequestReport('>', zero, 1, report));
    const Bytes frame = {0x02, 6, 0x66, '>', 0x00, 0xC8, 0x28, 0x03};
    EXPECT_EQ(report[0], 0x05);
    EXPECT_EQ(Bytes(report + 1, report + 1 + frame.size()), frame);
    for (size_t i = 1 + frame.size(); i < sizeof report; ++i)
        EXPECT_EQ(report[i], 0) << i;
}

TEST(VAV100FrameTest, UsbSaveReportMarks6AAndCarriesItsOwnCrc)
{
    unsigned char data[33];
    for (int i = 0; i < 33; ++i)
        data[i] = static_cast<unsigned char>(i);
    unsigned char report[64];
    ASSERT_TRUE(VAV100SaveReport('C', data, 33, report));
    EXPECT_EQ(report[0], 0x02);
    // 38 is the 33 data bytes plus the marker, the command, two CRC bytes and the end byte.
    EXPECT_EQ(report[1], 38);
    EXPECT_EQ(report[2], 0x6A);
    EXPECT_EQ(report[3], 'C');
    EXPECT_EQ(Bytes(report + 4, report + 37), Bytes(data, data + 33));
    EXPECT_EQ(report[37], 0x00);
    EXPECT_EQ(report[38], 0xF8);
    EXPECT_EQ(report[39], 0x03);
    EXPECT_EQ(report[40], 0);
}

TEST(VAV100FrameTest, DataBeyondAReportIsRefused)
{
    Bytes data(58, 1);
    unsigned char report[64];
    // A request report holds 1 ID byte, the data and 7 frame bytes, so 56 data bytes fill exactly
    // 64 and 57 overflow. A save report has no ID byte, so its limit is 57.
    EXPECT_TRUE(VAV100RequestReport('C', data.data(), 56, report));
    EXPECT_FALSE(VAV100RequestReport('C', data.data(), 57, report));
    EXPECT_TRUE(VAV100SaveReport('C', data.data(), 57, report));
    EXPECT_FALSE(VAV100SaveReport('C', data.data(), 58, report));
}

TEST(MacroTextTest, EveryMacroAsTheControllersExpectIt)
{
    unsigned char report[64] = {0x05, 0x02, 0xAB};
    std::string reportBytes = "05 02 AB ";
    // Each report byte appears as two hex digits and a space, 64 in all, including the zero tail.
    for (int i = 3; i < 64; ++i)
        reportBytes += "00 ";
    const unsigned char command[8] = {'u', 'N', 0, 1, 2, 3, 0xFE, 0xFF};
    struct Row {
        std::string actual;
        std::string expected;
    } rows[] = {
        {VivevuCommandMacro(0xF9),
         "[USB type=CLASS_INTERFACE flags=0 bits=0 req=09 val=0300 idx=0 len=1]F9[END][WAIT 1000]"
         "[USB type=CLASS_INTERFACE flags=1 bits=0 req=01 val=0300 idx=0 len=1][END]"},
        {VAV100SendReportMacro(report),
         "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]" + reportBytes + "[END]"},
        {kVAV100ReadReportMacro, "[HEX][USB type=CLASS_INTERFACE flags=1 bits=0 req=1 val=305 idx=0 len=40][END]"},
        {SmartsetSendMacro(command),
         "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]75 4E 00 01 02 03 FE FF [END]"},
        {kSmartsetPollMacro, "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.actual, row.expected);
}

}  // namespace
