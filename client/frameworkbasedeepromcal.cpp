/*
 * Keeps a device's active calibration in its controller's EEPROM as one fixed-layout block held in
 * the process-wide buffer fwbcal. Saving fills the buffer from the calibration settings, stamps
 * the format mark and check byte, and writes only the header and the points in use at the
 * protocol's start address. Reading fetches the count byte first, then exactly that many points,
 * verifies the mark and check, and copies the values back into the settings before applying them.
 * Both paths hold an EepromOperation for their whole run, which keeps two threads from sharing the
 * buffer.
 */
#include "frameworkbasedeepromcal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "CalStyle.h"
#include "Kwapi.h"
#include "frameworkbasedeeprom.h"

namespace {

// Header byte offsets; the name fills bytes 6 to 21, so the first point pair starts at
// kCalibrationBlockHeader, 22.
constexpr int kCountAt = 0;
constexpr int kFormatAt = 1;
constexpr int kCheckAt = 2;
constexpr int kRotationAt = 3;
constexpr int kSwapAt = 4;
constexpr int kMarginAt = 5;
constexpr int kNameAt = 6;
constexpr int kNameBytes = 16;
constexpr unsigned char kFormatMark = 1;
constexpr int kMaxPoints = 25;
// The count written when the settings ask for more than kMaxPoints points.
constexpr unsigned long kFallbackPoints = 4;
constexpr uint64_t kVivevuBlockStart = 0x71;
constexpr int kWriteRetries = 6;
constexpr int kCountReadRetries = 6;
constexpr int kBlockReadRetries = 4;

// The block buffer; guarded by the EEPROM operation lock.
unsigned char fwbcal[kCalibrationBlockSize];

// For example, Numbered("CalX", 3) gives "CalX3".
std::string Numbered(const char* name, int index)
{
    return name + std::to_string(index);
}

// Gives 0 when the setting cannot be read, because a failed getter leaves value as initialised.
unsigned long Setting(unsigned char device, const std::string& name)
{
    unsigned long value = 0;
    KWApiGetSettingDWORD(device, name.c_str(), &value);
    return value;
}

// Point i's X sits at 22 + 4i and its Y two bytes later; index 25 lands at 122, the block's end,
// so PointAt(count) is also the stored length.
int PointAt(int index)
{
    return kCalibrationBlockHeader + 4 * index;
}

// Little-endian, keeping only the low 16 bits: 0xFFFFFF30 is stored as 0x30, 0xFF.
void Put16(unsigned char* at, unsigned long value)
{
    at[0] = static_cast<unsigned char>(value & 0xFF);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

// Sign-extended, as the settings keep it.
unsigned long Get16(const unsigned char* at)
{
    // Example: bytes 0x30, 0xFF make int16 -208, returned as -208 converted to unsigned long.
    const auto value = static_cast<int16_t>(at[0] | (at[1] << 8));
    return static_cast<unsigned long>(static_cast<int64_t>(value));
}

// count must be at most kMaxPoints, or the length passed to memset goes below zero.
void ZeroPointsFrom(int count)
{
    std::memset(fwbcal + PointAt(count), 0, kCalibrationBlockSize - PointAt(count));
}

uint64_t StoredLength(int count)
{
    return static_cast<uint64_t>(PointAt(count));
}

// Passes the count and margin to CCalStyle::CalculateRefPoints and records each returned name and
// value as a DWORD setting, up to the shorter of the two arrays.
void RecordReferencePoints(unsigned char device, int count, unsigned long margin)
{
    CCalStyle style{};
    style.pointCount = static_cast<uint64_t>(count);
    style.startPct = margin;
    KWCArray<String, String> names;
    KWCArray<unsigned long, const unsigned long&> values;
    CCalStyle::CalculateRefPoints(device, style, names, values, false);
    for (int i = 0; i < names.m_Size && i < values.m_Size; ++i)
        KWApiSetSettingDWORD(device, names.m_Data[i], values.m_Data[i]);
}

}  // namespace

uint64_t StartAddressForProtocol(unsigned char device)
{
    // A failed get leaves the text empty and the address 0; the comparison is exact, so any other
    // spelling or case also gives 0.
    char protocol[1024] = "";
    KWApiGetSettingSZ(device, "EEPROM Protocol", protocol, sizeof protocol);
    return std::strcmp(protocol, "vivevu-usb") == 0 ? kVivevuBlockStart : 0;
}

bool IsFrameworkBased(const char* protocol)
{
    return protocol != nullptr && (std::strcmp(protocol, "vivevu-usb") == 0 ||
                                   std::strcmp(protocol, "vav100-usb") == 0 ||
                                   std::strcmp(protocol, "vav100-serial") == 0);
}

unsigned char CalibrationBlockCheck(const unsigned char* block)
{
    unsigned char copy[kCalibrationBlockSize];
    std::memcpy(copy, block, sizeof copy);
    // The check byte is zeroed so the CRC never covers its own value, and the count is clamped so
    // a corrupt count cannot push the memset past the copy; count 3 zeroes bytes 34 to 121.
    copy[kCheckAt] = 0;
    const int count = std::min<int>(copy[kCountAt], kMaxPoints);
    std::memset(copy + PointAt(count), 0, kCalibrationBlockSize - PointAt(count));
    return static_cast<unsigned char>(GetCRC16(copy, kCalibrationBlockSize) & 0xFF);
}

void CopyCalibrationBlock(unsigned char* target)
{
    // When another thread's operation does not end in time, target is left untouched.
    EepromOperation operation;
    if (operation)
        std::memcpy(target, fwbcal, sizeof fwbcal);
}

int SaveEepromDataFrameworkBased(unsigned char device)
{
    EepromOperation operation;
    if (!operation)
        return EepromOperation::Busy();
    fwbcal[kFormatAt] = kFormatMark;
    // Only the low byte of each setting survives into its one-byte field.
    unsigned long count = Setting(device, "Calibration Points") & 0xFF;
    fwbcal[kMarginAt] = static_cast<unsigned char>(Setting(device, "Calibration Start Pct") & 0xFF);
    fwbcal[kRotationAt] = static_cast<unsigned char>(Setting(device, "Calibration Rotation") & 0xFF);
    fwbcal[kSwapAt] = static_cast<unsigned char>(Setting(device, "SwapXY") & 0xFF);
    char name[kNameBytes] = "";
    // The getter fails for a style name of 16 characters or more, and the name is then stored
    // empty.
    if (KWApiGetSettingSZ(device, "Calibration Style", name, sizeof name))
        std::memcpy(fwbcal + kNameAt, name, std::strlen(name) + 1);
    else
        fwbcal[kNameAt] = 0;
    // Above 25 the count falls back to 4 instead of failing; CalX0 to CalY3 then fill the four
    // pairs.
    if (count > kMaxPoints)
        count = kFallbackPoints;
    fwbcal[kCountAt] = static_cast<unsigned char>(count);
    const int points = static_cast<int>(count);
    for (int i = 0; i < points; ++i) {
        Put16(fwbcal + PointAt(i), Setting(device, Numbered("CalX", i)));
        Put16(fwbcal + PointAt(i) + 2, Setting(device, Numbered("CalY", i)));
    }
    ZeroPointsFrom(points);
    // Taken after the zeroing, so it matches the check a read computes once it zeroes the same
    // bytes.
    fwbcal[kCheckAt] = CalibrationBlockCheck(fwbcal);
    // Only 22 + 4 x count bytes are written, for example 38 for four points.
    return KWApiWriteEEPROM(device, StartAddressForProtocol(device), StoredLength(points), fwbcal, kWriteRetries);
}

int EEPROMExtensionCompleteFrameworkBased(unsigned char device)
{
    // Apply and the reload wait run even when the write failed; the result is the write's.
    const int written = SaveEepromDataFrameworkBased(device);
    KWApiApply();
    KWApiWaitForDriverReload();
    return written;
}

int EEPROMExtensionReadSettingsFrameworkBased(unsigned char device)
{
    EepromOperation operation;
    if (!operation)
        return EepromOperation::Busy();
    const uint64_t start = StartAddressForProtocol(device);
    // Reading the count byte alone lets the second read ask for exactly the stored length.
    if (!KWApiReadEEPROM(device, start, 1, fwbcal, kCountReadRetries))
        return 0;
    const int count = fwbcal[kCountAt];
    if (count > kMaxPoints)
        return 0;
    if (!KWApiReadEEPROM(device, start, StoredLength(count), fwbcal, kBlockReadRetries))
        return 0;
    // Bytes past the stored length still hold the buffer's earlier contents; zeroing them makes
    // the check comparable with the one the save computed.
    ZeroPointsFrom(count);
    // On failure the buffer is overwritten but no setting has changed.
    if (fwbcal[kFormatAt] != kFormatMark || CalibrationBlockCheck(fwbcal) != fwbcal[kCheckAt])
        return 0;
    KWApiSetSettingDWORD(device, "Calibration Points", static_cast<unsigned long>(count));
    KWApiSetSettingDWORD(device, "Calibration Start Pct", fwbcal[kMarginAt]);
    KWApiSetSettingDWORD(device, "Calibration Rotation", fwbcal[kRotationAt]);
    KWApiSetSettingDWORD(device, "SwapXY", fwbcal[kSwapAt]);
    // strnlen bounds the name, since 16 characters read from the controller may fill the field
    // without a NUL.
    const std::string name(reinterpret_cast<const char*>(fwbcal + kNameAt),
                           strnlen(reinterpret_cast<const char*>(fwbcal + kNameAt), kNameBytes));
    KWApiSetSettingSZ(device, "Calibration Style", name.c_str());
    for (int i = 0; i < count; ++i) {
        KWApiSetSettingDWORD(device, Numbered("CalX", i).c_str(), Get16(fwbcal + PointAt(i)));
        KWApiSetSettingDWORD(device, Numbered("CalY", i).c_str(), Get16(fwbcal + PointAt(i) + 2));
    }
    // The style's reference points are recomputed from the restored count and margin.
    RecordReferencePoints(device, count, fwbcal[kMarginAt]);
    KWApiApply();
    return 1;
}

int KWApiWriteEEPROMCalibrationData(unsigned char device)
{
    return EEPROMExtensionCompleteFrameworkBased(device);
}

int KWApiReadEEPROMCalibrationData(unsigned char device)
{
    return EEPROMExtensionReadSettingsFrameworkBased(device);
}
