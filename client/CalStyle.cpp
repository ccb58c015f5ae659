/*
 * Reads calibration styles from their comma-separated text form, gives the record value
 * operations, and turns a style's start percentage and point count into named reference
 * coordinates. Every path that reads a point count passes it through UsablePoints, so the point
 * arrays and theRefPointCells are indexed only below kMaxCalPoints. CalculateRefPoints places the
 * cells listed for a count inside the margin that the start percentage leaves on each side of the
 * range.
 */
#include "CalStyle.h"

#include <cctype>
#include <cstring>

#include "Store.h"

// Row n lists the n cells used by an n-point style. Row 0 is empty, and the unused tail of every
// shorter row is zero. CalculateRefPoints reads only the first n entries of row n, so those zeros
// are never used.
const int32_t theRefPointCells[kMaxCalPoints + 1][kMaxCalPoints] = {
    {},
    {0},
    {0, 24},
    {0, 12, 24},
    {0, 4, 20, 24},
    {0, 4, 12, 20, 24},
    {0, 2, 4, 20, 22, 24},
    {0, 2, 4, 12, 20, 22, 24},
    {0, 4, 20, 24, 6, 8, 16, 18},
    {0, 2, 4, 10, 12, 14, 20, 22, 24},
    {0, 2, 4, 6, 8, 16, 18, 20, 22, 24},
    {0, 2, 4, 6, 8, 12, 16, 18, 20, 22, 24},
    {0, 4, 6, 7, 8, 11, 13, 16, 17, 18, 20, 24},
    {0, 4, 6, 7, 8, 11, 12, 13, 16, 17, 18, 20, 24},
    {0, 1, 3, 4, 6, 7, 8, 16, 17, 18, 20, 21, 23, 24},
    {0, 1, 3, 4, 6, 7, 8, 12, 16, 17, 18, 20, 21, 23, 24},
    {0, 1, 3, 4, 5, 6, 8, 9, 15, 16, 18, 19, 20, 21, 23, 24},
    {0, 1, 3, 4, 5, 6, 8, 9, 12, 15, 16, 18, 19, 20, 21, 23, 24},
    {1, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 23},
    {1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23},
    {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23},
    {0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 19, 20, 21, 22, 23, 24},
    {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24},
    {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
};

namespace {

// These are name, startPct, pointCount, timeout, background and rotation, in that order, and the
// x, y pairs follow them.
constexpr int kFixedFields = 6;
constexpr uint64_t kFullRange = 65535;
// Cells run in columns of five, 25 percent apart. Cell 13 lies in column 13 / 5 = 2 (50 %) and row
// 13 % 5 = 3 (75 %).
constexpr int kGridStepPct = 25;
constexpr int kGridColumns = 5;

// Decimal with leading blanks and a sign, up to the first other character,
// cut to its low 32 bits and sign-extended; no digits read 0.
uint64_t FieldNumber(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    // Digits accumulate modulo 2^32, so "4294967297" reads 1.
    uint32_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
        value = value * 10 + static_cast<uint32_t>(*text - '0');
    if (negative)
        value = 0 - value;
    // Sign extension makes "-7" read as 2^64 - 7. UsablePoints sees that as negative and maps it
    // to 0.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
}

// One line of the text form; fields it lacks read "0".
CCalStyle StyleOfLine(const String& line)
{
    KWCArray<String, String> fields;
    KWSplitString(fields, line, ",");
    // The padding makes m_Data[0..5] exist, so a line with only a name still yields a style with
    // every number 0.
    while (fields.m_Size < kFixedFields)
        fields.SetAtGrow(fields.m_Size, "0");
    CCalStyle style{};
    CCalStyle::CopyName(style.name, fields.m_Data[0]);
    style.startPct = FieldNumber(fields.m_Data[1]);
    // The count is clamped before the fields for the pairs are padded, so "99" asks for only
    // kMaxCalPoints pairs.
    style.pointCount = CCalStyle::UsablePoints(FieldNumber(fields.m_Data[2]));
    style.timeout = FieldNumber(fields.m_Data[3]);
    style.background = FieldNumber(fields.m_Data[4]);
    style.rotation = FieldNumber(fields.m_Data[5]);
    const int points = static_cast<int>(style.pointCount);
    // The padding ensures every pair read below exists. A line "a,0,2" yields two points, both at
    // (0, 0).
    while (fields.m_Size < kFixedFields + 2 * points)
        fields.SetAtGrow(fields.m_Size, "0");
    for (int i = 0; i < points; ++i) {
        style.calPoint[i].x = FieldNumber(fields.m_Data[kFixedFields + 2 * i]);
        style.calPoint[i].y = FieldNumber(fields.m_Data[kFixedFields + 2 * i + 1]);
    }
    return style;
}

// margin + pct % of span, wide enough for any margin; narrowed to 64 bits.
unsigned long GridPosition(uint64_t margin, __int128 span, int pct)
{
    // The margin is widened before adding, and pct * span is computed in 128 bits, so neither
    // wraps. When startPct exceeds 50 the span is negative and the positions run downward from the
    // margin.
    return static_cast<unsigned long>(static_cast<__int128>(margin) + pct * span / 100);
}

}  // namespace

int CCalStyle::UsablePoints(uint64_t pointCount)
{
    // Counts of 2^63 or more become negative here and give 0.
    const int64_t count = static_cast<int64_t>(pointCount);
    return count < 0 ? 0 : count > kMaxCalPoints ? kMaxCalPoints : static_cast<int>(count);
}

void CCalStyle::CopyName(char (&name)[32], const char* text)
{
    // strnlen stops at 31, so the text need not end within its first 31 characters.
    const size_t length = strnlen(text, sizeof name - 1);
    std::memcpy(name, text, length);
    name[length] = '\0';
}

CCalStyle& CCalStyle::operator=(const CCalStyle& other)
{
    // Without this check, self-assignment would pass overlapping buffers to memcpy.
    if (this == &other)
        return *this;
    CopyName(name, other.name);
    background = other.background;
    pointCount = UsablePoints(other.pointCount);
    rotation = other.rotation;
    startPct = other.startPct;
    timeout = other.timeout;
    // Only the clamped count of pairs is copied, so a count above kMaxCalPoints cannot read past
    // calPoint.
    std::memcpy(calPoint, other.calPoint, sizeof(_CalPoint) * pointCount);
    return *this;
}

bool CCalStyle::operator<(const CCalStyle& other) const
{
    return std::strcmp(name, other.name) < 0;
}

bool CCalStyle::operator==(const CCalStyle& other) const
{
    return std::strcmp(name, other.name) == 0;
}

void CCalStyle::StringToStyles(String text, KWCArray<CCalStyle, const CCalStyle&>& styles)
{
    KWCArray<String, String> lines;
    // One CR LF anywhere switches the whole text to CR LF splitting.
    const bool crlf = std::strstr(text, "\r\n") != nullptr;
    KWSplitString(lines, text, crlf ? "\r\n" : "\\n");
    for (int line = 0; line < lines.m_Size; ++line)
        styles.SetAtGrow(styles.m_Size, StyleOfLine(lines.m_Data[line]));
}

void CCalStyle::CalculateRefPoints(unsigned char, const _CalStyle& style, KWCArray<String, String>& names,
                                   KWCArray<unsigned long, const unsigned long&>& values, bool)
{
    // Worked example: startPct 10 gives margin 655350 / 100 = 6553 and span 65535 - 13106 = 52429.
    // Cell 12 then gives x = 6553 + 50 * 52429 / 100 = 32767, and y is the same.
    const uint64_t margin = style.startPct * kFullRange / 100;
    const __int128 span = static_cast<__int128>(kFullRange) - 2 * static_cast<__int128>(margin);
    const int points = UsablePoints(style.pointCount);
    for (int j = 0; j < points; ++j) {
        // The cell's column gives x and its row gives y, as the constants above describe.
        const int cell = theRefPointCells[points][j];
        const String number = String::IToString(j);
        names.SetAtGrow(names.m_Size, "RefX" + number);
        values.SetAtGrow(values.m_Size, GridPosition(margin, span, kGridStepPct * (cell / kGridColumns)));
        names.SetAtGrow(names.m_Size, "RefY" + number);
        values.SetAtGrow(values.m_Size, GridPosition(margin, span, kGridStepPct * (cell % kGridColumns)));
    }
}
