#pragma once

#include "strings.h"

// Writes format (one %d or %x conversion) filled with value to standard output.
void OutputDebugStringWithInt(const char* format, int value);

// text with the first exact occurrence of token replaced by replacement; an
// empty token matches at the start.
String SpliceAtToken(const String& text, const String& token, const String& replacement);
