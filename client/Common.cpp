#include "Common.h"

#include <cstdio>
#include <cstring>
#include <vector>

void OutputDebugStringWithInt(const char* format, int value)
{
    std::vector<char> line(std::strlen(format) + 32);
    std::snprintf(line.data(), line.size(), format, value);
    std::fputs(line.data(), stdout);
}

String SpliceAtToken(const String& text, const String& token, const String& replacement)
{
    const char* found = std::strstr(text, token);
    if (found == nullptr)
        return text;
    const int at = static_cast<int>(found - static_cast<const char*>(text));
    return text.Left(at) + replacement + text.Mid(at + token.GetLength(), -1);
}
