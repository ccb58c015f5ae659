#pragma once

// The export and import behind KWApiSaveToolbar and KWApiLoadToolbar.

#include <cstddef>

#include "Kwapi.h"

// The longest file the import reads: twice the file of the largest toolbar,
// 256 x 256 cells of 20 values besides its own five, its four calibration
// values and the two headers, every line as long as the longest cell value
// name ("imagetoggled:255:255"), "=", a DWORD's text and the line end. Twice,
// as texts (images, sounds, actions) may be longer than a DWORD's.
constexpr size_t kLongestToolbarLine = 20 + 1 + 10 + 1;
constexpr size_t kLongestToolbarFile = 2 * (256 * 256 * 20 + 5 + 4 + 2) * kLongestToolbarLine;
// The bytes the import has searched for line ends so far.
extern size_t gToolbarFileBytesScanned;
// section: the toolbar's section in the settings file; false when the file
// cannot be written whole.
bool WriteIniSectionToFile(char device, unsigned long toolbar, const char* section, const char* path);
// The new toolbar's number; -1 when refused.
int ImportToolbarFromFile(unsigned char device, const char* path);
