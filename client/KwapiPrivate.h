#pragma once

// What the Kwapi unit offers the rest of the library besides the KWApi family.

#include "Kwapi.h"
#include "strings.h"

String NonEscaped(const char* text);

// 8-bit texts to the daemon's 32-bit characters (bytes 0x80..0xFF become
// negative) and back (the low 8 bits); both copy up to the terminating zero.
void _T2W(wchar_t* wide, const char* text);
void _W2T(char* text, const wchar_t* wide);
