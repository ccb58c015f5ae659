#pragma once

// A device's active calibration kept in its controller's EEPROM as the 122-byte
// framework-based calibration block: point count, format mark 1, check byte,
// rotation, axis swap, margin, a 16-byte style name and up to 25 signed 16-bit
// point pairs, little-endian; only the first n x 4 + 22 bytes are stored.

#include <cstdint>

#include "Kwapi.h"
#include "strings.h"

constexpr int kCalibrationBlockSize = 122;
constexpr int kCalibrationBlockHeader = 22;

// Builds the block from the settings and writes it; 1 when written.
int SaveEepromDataFrameworkBased(unsigned char device);
int EEPROMExtensionCompleteFrameworkBased(unsigned char device);
int EEPROMExtensionReadSettingsFrameworkBased(unsigned char device);

// 0x71 for a protocol stored exactly as "vivevu-usb", else 0.
uint64_t StartAddressForProtocol(unsigned char device);
bool IsFrameworkBased(const char* protocol);

// The block's check byte: the low 8 bits of the CRC of the 122 bytes with the
// check byte 0 and the points from the count on zero.
unsigned char CalibrationBlockCheck(const unsigned char* block);

// A copy of the process-wide block buffer, for inspection.
void CopyCalibrationBlock(unsigned char* target);
