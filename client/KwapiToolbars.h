#pragma once

// What the sub-key and toolbar unit offers the rest of the library besides
// the KWApi family.

#include "Kwapi.h"
#include "strings.h"

// The key the settings functions of a device's sub-keys address.
String KeyForDeviceEx(unsigned char device, const char* subKey);

// No toolbar numbered this or more is looked at, added, imported or removed.
constexpr unsigned long kMaxToolbars = 256;
String ToolbarSubKey(unsigned long toolbar);
// The first toolbar below count whose name, read through a buffer of
// nameLength bytes, compare()s equal to name; -1 when none.
int FindToolbar(unsigned char device, unsigned long count, const char* name, int nameLength,
                int (*compare)(const char*, const char*));
void ClearToolbarCell(unsigned char device, int toolbar, int row, int column);
