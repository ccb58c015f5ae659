#pragma once

// Calibration styles: the record the calibration-style functions pass around
// with value operations, its text form, and the reference points of its
// targets on a 5 x 5 grid.

#include <cstdint>

#include "Kwapi.h"
#include "strings.h"

// The cells of the targets of an n-point style, in point order, for n = 1..25.
// Cell c lies at x = 25 * (c / 5) % and y = 25 * (c % 5) % of the usable range.
extern const int32_t theRefPointCells[kMaxCalPoints + 1][kMaxCalPoints];

// _CalStyle with value operations; only the compiler's constructors, so a new
// one has no defined contents until assigned (array elements and CCalStyle{}
// start zero-filled).
class CCalStyle : public _CalStyle {
public:
    CCalStyle() = default;
    CCalStyle(const CCalStyle&) = default;

    // Copies the name, the five numbers and the first pointCount pairs; the
    // later pairs of this style keep their values.
    CCalStyle& operator=(const CCalStyle& other);

    // Byte-wise, case-sensitive comparisons of the names only.
    bool operator<(const CCalStyle& other) const;
    bool operator==(const CCalStyle& other) const;

    // Appends one style per line of the text form: lines split at CR LF when the
    // text holds one, else at the two characters backslash and n; fields split
    // at "," as name, startPct, pointCount, timeout, background, rotation, then
    // x and y of each point; missing fields read "0".
    static void StringToStyles(String text, KWCArray<CCalStyle, const CCalStyle&>& styles);

    // Appends "RefX" j and "RefY" j with their values in 0..65535 for each
    // target j. The device and the flag take no part.
    static void CalculateRefPoints(unsigned char device, const _CalStyle& style,
                                   KWCArray<String, String>& names,
                                   KWCArray<unsigned long, const unsigned long&>& values, bool);

    // The number of points a count stands for wherever it comes from (text,
    // settings, a caller's record): counts that are negative as signed 64-bit
    // values give 0, counts above kMaxCalPoints give kMaxCalPoints.
    static int UsablePoints(uint64_t pointCount);

    // Copies at most 31 characters of text into name and terminates it.
    static void CopyName(char (&name)[32], const char* text);
};
static_assert(sizeof(CCalStyle) == sizeof(_CalStyle), "CCalStyle has the record's layout");
