#pragma once

// The export and import behind KWApiSaveToolbar and KWApiLoadToolbar.

#include <cstddef>

#include "Kwapi.h"

// The longest file the import reads: the file of the largest toolbar,
// 256 x 256 cells of 20 values besides its own five and its four calibration
// values, every line as long as the longest piece the import reads at once
// (1,023 characters and the line end): so every toolbar the export writes
// imports back.
constexpr size_t kLongestToolbarFile = (256 * 256 * 20 + 5 + 4 + 3) * 1024;
// section: the toolbar's section in the settings file; false when the file
// cannot be written whole.
bool WriteIniSectionToFile(char device, unsigned long toolbar, const char* section, const char* path);
// The new toolbar's number; -1 when refused.
int ImportToolbarFromFile(unsigned char device, const char* path);
