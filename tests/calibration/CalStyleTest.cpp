/*
 * Tests the calibration style type: the table of reference cells chosen for each point count, and
 * the comma-separated text form read by StringToStyles. It also covers the reference positions
 * CalculateRefPoints derives from a style's margin and point count, and CCalStyle's assignment,
 * comparison and array growth. The cell table is checked against kDocumentedCells, a text table
 * parsed at run time by DocumentedRows. Expected styles are described by Expected and compared
 * field by field in ExpectStyle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CalStyle.h"

namespace {

// The cells of each point count as the calibration program documents them.
const char kDocumentedCells[] = R"(
| 1 | 0 |
| 2 | 0, 24 |
| 3 | 0, 12, 24 |
| 4 | 0, 4, 20, 24 |
| 5 | 0, 4, 12, 20, 24 |
| 6 | 0, 2, 4, 20, 22, 24 |
| 7 | 0, 2, 4, 12, 20, 22, 24 |
| 8 | 0, 4, 20, 24, 6, 8, 16, 18 |
| 9 | 0, 2, 4, 10, 12, 14, 20, 22, 24 |
| 10 | 0, 2, 4, 6, 8, 16, 18, 20, 22, 24 |
| 11 | 0, 2, 4, 6, 8, 12, 16, 18, 20, 22, 24 |
| 12 | 0, 4, 6, 7, 8, 11, 13, 16, 17, 18, 20, 24 |
| 13 | 0, 4, 6, 7, 8, 11, 12, 13, 16, 17, 18, 20, 24 |
| 14 | 0, 1, 3, 4, 6, 7, 8, 16, 17, 18, 20, 21, 23, 24 |
| 15 | 0, 1, 3, 4, 6, 7, 8, 12, 16, 17, 18, 20, 21, 23, 24 |
| 16 | 0, 1, 3, 4, 5, 6, 8, 9, 15, 16, 18, 19, 20, 21, 23, 24 |
| 17 | 0, 1, 3, 4, 5, 6, 8, 9, 12, 15, 16, 18, 19, 20, 21, 23, 24 |
| 18 | 1, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 23 |
| 19 | 1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23 |
| 20 | 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23 |
| 21 | 0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 19, 20, 21, 22, 23, 24 |
| 22 | 0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24 |
| 23 | 0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24 |
| 24 | 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 |
| 25 | 0 to 24 |
)";

// Parses kDocumentedCells into one cell list per point count, indexed by the count itself, so
// entry 0 stays empty. Each line reads "| n | cells |": the text between the first two bars is the
// count, and the rest is split on commas. Only fields holding a digit are kept, and stoi stops
// before the closing bar after the last cell. A row whose cells contain "to" stands for every cell
// from 0 to kMaxCalPoints - 1.
std::vector<std::vector<int>> DocumentedRows()
{
    std::vector<std::vector<int>> rows(kMaxCalPoints + 1);
    std::istringstream lines(kDocumentedCells);
    std::string line;
    while (std::getline(lines, line)) {
        // The raw string starts and ends with a newline, which gives empty lines to skip.
        if (line.empty())
            continue;
        const size_t bar = line.find('|', 1);
        const int points = std::stoi(line.substr(1, bar - 1));
        std::string cells = line.substr(bar + 1);
        if (cells.find("to") != std::string::npos) {
            for (int cell = 0; cell < kMaxCalPoints; ++cell)
                rows[points].push_back(cell);
            continue;
        }
        std::istringstream fields(cells);
        std::string field;
        while (std::getline(fields, field, ','))
            if (field.find_first_of("0123456789") != std::string::npos)
                rows[points].push_back(std::stoi(field));
    }
    return rows;
}

struct Point {
    uint64_t x;
    uint64_t y;
};

// Field order matches the text form after the name: startPct, pointCount, timeout, background,
// rotation, then the points.
struct Expected {
    std::string name;
    uint64_t startPct, pointCount, timeout, background, rotation;
    std::vector<Point> points;
};

void ExpectStyle(const CCalStyle& style, const Expected& expected, const std::string& what)
{
    EXPECT_EQ(style.name, expected.name) << what;
    EXPECT_EQ(style.startPct, expected.startPct) << what;
    EXPECT_EQ(style.pointCount, expected.pointCount) << what;
    EXPECT_EQ(style.timeout, expected.timeout) << what;
    EXPECT_EQ(style.background, expected.background) << what;
    EXPECT_EQ(style.rotation, expected.rotation) << what;
    // Stopping here on a wrong count keeps the point loop from indexing expected.points past its
    // end.
    ASSERT_EQ(expected.points.size(), style.pointCount) << what;
    for (size_t i = 0; i < expected.points.size(); ++i) {
        EXPECT_EQ(style.calPoint[i].x, expected.points[i].x) << what << " point " << i;
        EXPECT_EQ(style.calPoint[i].y, expected.points[i].y) << what << " point " << i;
    }
}

// All bits set: what a text field of -1 reads as after sign extension.
constexpr uint64_t kMinusOne = ~0ull;

// Builds a zeroed style, so fields not given are 0. The name is copied with strcpy and must fit
// the name field.
CCalStyle Style(const char* name, uint64_t points, uint64_t startPct = 0)
{
    CCalStyle style{};
    std::strcpy(style.name, name);
    style.pointCount = points;
    style.startPct = startPct;
    return style;
}

}  // namespace

// Row 0 must be all zeros. Each row n must hold exactly its n documented cells in the documented
// order, which for row 8 is not sorted, followed by zeros up to kMaxCalPoints entries.
TEST(RefPointCellsTest, EveryRowHoldsTheDocumentedCellsAndZerosAfterThem)
{
    const std::vector<std::vector<int>> rows = DocumentedRows();
    for (int cell = 0; cell < kMaxCalPoints; ++cell)
        EXPECT_EQ(theRefPointCells[0][cell], 0) << "row 0, entry " << cell;
    for (int points = 1; points <= kMaxCalPoints; ++points) {
        ASSERT_EQ(rows[points].size(), static_cast<size_t>(points)) << "row " << points;
        for (int entry = 0; entry < kMaxCalPoints; ++entry) {
            const int expected = entry < points ? rows[points][entry] : 0;
            EXPECT_EQ(theRefPointCells[points][entry], expected) << "row " << points << ", entry " << entry;
        }
    }
}

TEST(StringToStylesTest, ParsesTheTextForm)
{
    const std::string longName(40, 'N');
    // Numbers are read as 32-bit signed values and sign-extended. 4294967295 becomes all ones,
    // 2147483648 becomes 0xFFFFFFFF80000000, and 4294967306 keeps only its low 32 bits, 10.
    // Leading blanks and a sign are accepted, and reading stops at the first non-digit. The point
    // count is held to 0..25, and missing points or coordinates read 0.
    struct Case {
        const char* what;
        std::string text;
        std::vector<Expected> styles;
    };
    // Each line is name, startPct, pointCount, timeout, background, rotation, then x,y pairs.
    // Lines split on CR LF when the text has one, otherwise on a backslash followed by n or N. A
    // real line feed alone stays inside a field, so "A,1<LF>B,2" reads startPct 1 and pointCount
    // 2.
    const Case cases[] = {
        {"one full line", "Corner,10,4,30,0,0,100,200,300,400,500,600,700,800",
         {{"Corner", 10, 4, 30, 0, 0, {{100, 200}, {300, 400}, {500, 600}, {700, 800}}}}},
        {"CR LF lines, missing fields read 0", "A,5\r\nB", {{"A", 5, 0, 0, 0, 0, {}}, {"B", 0, 0, 0, 0, 0, {}}}},
        {"backslash-n lines", "A,1\\nB,2", {{"A", 1, 0, 0, 0, 0, {}}, {"B", 2, 0, 0, 0, 0, {}}}},
        {"backslash and upper-case N", "A,1\\NB,2", {{"A", 1, 0, 0, 0, 0, {}}, {"B", 2, 0, 0, 0, 0, {}}}},
        {"CR LF wins over backslash-n", "A,1\\nB\r\nC", {{"A", 1, 0, 0, 0, 0, {}}, {"C", 0, 0, 0, 0, 0, {}}}},
        {"a bare LF is no line break", "A,1\nB,2", {{"A", 1, 2, 0, 0, 0, {{0, 0}, {0, 0}}}}},
        {"points padded with 0", "X,0,3", {{"X", 0, 3, 0, 0, 0, {{0, 0}, {0, 0}, {0, 0}}}}},
        {"half a point", "X,0,1,0,0,0,7", {{"X", 0, 1, 0, 0, 0, {{7, 0}}}}},
        {"an empty line between separators", "A\r\n\r\nB",
         {{"A", 0, 0, 0, 0, 0, {}}, {"0", 0, 0, 0, 0, 0, {}}, {"B", 0, 0, 0, 0, 0, {}}}},
        {"a final separator adds nothing", "A\r\n", {{"A", 0, 0, 0, 0, 0, {}}}},
        {"empty text", "", {}},
        {"name cut to 31 characters", longName + ",1", {{longName.substr(0, 31), 1, 0, 0, 0, 0, {}}}},
        {"sign extension", "S,-1,0,-2,4294967295,2147483648",
         {{"S", kMinusOne, 0, kMinusOne - 1, kMinusOne, 0xFFFFFFFF80000000ull, {}}}},
        {"low 32 bits", "S,4294967306", {{"S", 10, 0, 0, 0, 0, {}}}},
        {"blanks, sign and trailing text", "S,  +12abc,0, 7 8,x", {{"S", 12, 0, 7, 0, 0, {}}}},
        {"fields beyond the points are ignored", "S,0,1,0,0,0,1,2,3,4", {{"S", 0, 1, 0, 0, 0, {{1, 2}}}}},
        {"more than 25 points read 25", "S,0,30", {{"S", 0, 25, 0, 0, 0, std::vector<Point>(25, Point{0, 0})}}},
        {"a negative point count reads 0", "S,0,-1,0,0,0,5,6", {{"S", 0, 0, 0, 0, 0, {}}}},
    };
    // A fresh array per case, so the size compares against this case alone.
    for (const Case& c : cases) {
        KWCArray<CCalStyle, const CCalStyle&> styles;
        CCalStyle::StringToStyles(c.text.c_str(), styles);
        ASSERT_EQ(styles.m_Size, static_cast<int>(c.styles.size())) << c.what;
        for (size_t i = 0; i < c.styles.size(); ++i)
            ExpectStyle(styles.m_Data[i], c.styles[i], std::string(c.what) + ", style " + std::to_string(i));
    }
}

// StringToStyles appends to what the array already holds rather than clearing it, so the first
// call's style stays at index 0.
TEST(StringToStylesTest, AppendsAfterTheStylesAlreadyThere)
{
    KWCArray<CCalStyle, const CCalStyle&> styles;
    CCalStyle::StringToStyles("First,1,1,2,3,4,5,6", styles);
    CCalStyle::StringToStyles("Second,7\r\nThird", styles);
    ASSERT_EQ(styles.m_Size, 3);
    ExpectStyle(styles.m_Data[0], {"First", 1, 1, 2, 3, 4, {{5, 6}}}, "kept");
    ExpectStyle(styles.m_Data[1], {"Second", 7, 0, 0, 0, 0, {}}, "appended");
    ExpectStyle(styles.m_Data[2], {"Third", 0, 0, 0, 0, 0, {}}, "appended");
}

// Uses a 25-point style so all five positions on both axes appear. The positions follow a margin
// of 65535 * startPct / 100 plus quarter steps of the remaining span. For 10, the margin is 6553
// and the span is 65535 - 2 * 6553 = 52429, giving 6553, 19660, 32767, 45874 and 58982. Cell j
// lies at x position j / 5 and y position j % 5.
TEST(CalculateRefPointsTest, PlacesEachTargetOnTheGrid)
{
    // The five grid positions along an axis for a margin.
    struct Grid {
        uint64_t startPct;
        std::vector<unsigned long> positions;
    };
    const Grid grids[] = {
        {0, {0, 16383, 32767, 49151, 65535}},
        {10, {6553, 19660, 32767, 45874, 58982}},
        {20, {13107, 22937, 32767, 42597, 52428}},
        {50, {32767, 32767, 32767, 32767, 32768}},
        // A negative span, each step truncated toward zero.
        {60, {39321, 36045, 32768, 29491, 26214}},
        // "-1" from the text form: the products exceed 64 bits.
        {kMinusOne,
         {184467440737094860ul, 92233720368563814ul, 32768ul, 18354510353341053338ul, 18262276632972522291ul}},
    };
    for (const Grid& grid : grids) {
        KWCArray<String, String> names;
        KWCArray<unsigned long, const unsigned long&> values;
        // Results come back as parallel arrays of names and values, RefXj then RefYj for each
        // point j.
        CCalStyle::CalculateRefPoints(1, Style("All", 25, grid.startPct), names, values, false);
        ASSERT_EQ(names.m_Size, 50) << grid.startPct;
        ASSERT_EQ(values.m_Size, 50) << grid.startPct;
        for (int j = 0; j < 25; ++j) {
            const std::string number = std::to_string(j);
            EXPECT_EQ(std::string(names.m_Data[2 * j]), "RefX" + number);
            EXPECT_EQ(std::string(names.m_Data[2 * j + 1]), "RefY" + number);
            EXPECT_EQ(values.m_Data[2 * j], grid.positions[j / 5]) << grid.startPct << " RefX" << j;
            EXPECT_EQ(values.m_Data[2 * j + 1], grid.positions[j % 5]) << grid.startPct << " RefY" << j;
        }
    }
}

// A count of 4 with margin 10 uses cells 0, 4, 20 and 24, the corners; cell 4 gives x 6553 and y
// 58982. A count of 0, or one with all bits set, yields no pairs.
TEST(CalculateRefPointsTest, UsesTheRowOfThePointCount)
{
    struct Case {
        uint64_t points;
        uint64_t startPct;
        std::vector<unsigned long> values;  // RefX0, RefY0, RefX1, ...
    };
    const Case cases[] = {
        {0, 10, {}},
        {1, 0, {0, 0}},
        {4, 10, {6553, 6553, 6553, 58982, 58982, 6553, 58982, 58982}},
        {8, 0, {0, 0, 0, 65535, 65535, 0, 65535, 65535, 16383, 16383, 16383, 49151, 49151, 16383, 49151, 49151}},
        {kMinusOne, 0, {}},
    };
    for (const Case& c : cases) {
        KWCArray<String, String> names;
        KWCArray<unsigned long, const unsigned long&> values;
        CCalStyle::CalculateRefPoints(3, Style("S", c.points, c.startPct), names, values, false);
        ASSERT_EQ(values.m_Size, static_cast<int>(c.values.size())) << c.points;
        EXPECT_EQ(names.m_Size, values.m_Size) << c.points;
        for (int i = 0; i < values.m_Size; ++i)
            EXPECT_EQ(values.m_Data[i], c.values[i]) << c.points << " points, value " << i;
    }
}

// A count above 25 is treated as 25. The last pair is then RefY24 at cell 24, whose y position is
// 65535 for a zero margin.
TEST(CalculateRefPointsTest, MoreThanTwentyFivePointsUseTheLastRow)
{
    KWCArray<String, String> names;
    KWCArray<unsigned long, const unsigned long&> values;
    CCalStyle::CalculateRefPoints(1, Style("S", 1000, 0), names, values, false);
    EXPECT_EQ(names.m_Size, 50);
    EXPECT_EQ(std::string(names.m_Data[49]), "RefY24");
    EXPECT_EQ(values.m_Data[49], 65535u);
}

// Assignment copies the name and settings but only the first pointCount points. Target points 2 to
// 4 keep their old values, and source point 2 is not copied.
TEST(CalStyleAssignmentTest, CopiesOnlyTheUsedPoints)
{
    CCalStyle target = Style("Five", 5);
    for (int i = 0; i < 5; ++i)
        target.calPoint[i] = {static_cast<uint64_t>(10 + i), static_cast<uint64_t>(20 + i)};
    CCalStyle source = Style("Two", 2, 7);
    source.background = 1;
    source.rotation = 2;
    source.timeout = 3;
    source.calPoint[0] = {100, 200};
    source.calPoint[1] = {300, 400};
    source.calPoint[2] = {999, 999};
    target = source;
    ExpectStyle(target, {"Two", 7, 2, 3, 1, 2, {{100, 200}, {300, 400}}}, "assigned");
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(target.calPoint[i].x, static_cast<uint64_t>(10 + i));
        EXPECT_EQ(target.calPoint[i].y, static_cast<uint64_t>(20 + i));
    }
}

// A source with an unterminated name and an out-of-range count. The copied name is cut to 31
// characters, a count of 1000 becomes 25, and a count with all bits set becomes 0.
TEST(CalStyleAssignmentTest, ACallersBadRecordStaysWithinTheFields)
{
    CCalStyle source{};
    std::memset(source.name, 'Z', sizeof source.name);
    source.pointCount = 1000;
    for (int i = 0; i < kMaxCalPoints; ++i)
        source.calPoint[i] = {static_cast<uint64_t>(i), static_cast<uint64_t>(i)};
    CCalStyle target{};
    target = source;
    EXPECT_EQ(std::string(target.name), std::string(31, 'Z'));
    EXPECT_EQ(target.pointCount, 25u);
    EXPECT_EQ(target.calPoint[24].x, 24u);

    source.pointCount = kMinusOne;
    target = source;
    EXPECT_EQ(target.pointCount, 0u);
}

// == and < look at the name alone and compare bytes, so case matters and "F" sorts before "f". The
// differing point counts and startPct play no part.
TEST(CalStyleComparisonTest, ComparesNamesByteWise)
{
    struct Case {
        const char* left;
        const char* right;
        bool equal;
        bool less;
    };
    const Case cases[] = {
        {"Fine", "Fine", true, false},
        {"Fine", "fine", false, true},
        {"fine", "Fine", false, false},
        {"A", "B", false, true},
    };
    for (const Case& c : cases) {
        CCalStyle left = Style(c.left, 1);
        CCalStyle right = Style(c.right, 2, 50);
        EXPECT_EQ(left == right, c.equal) << c.left << " == " << c.right;
        EXPECT_EQ(left < right, c.less) << c.left << " < " << c.right;
    }
}

// Growing the array to index 3 must leave entries 0 to 2 byte-for-byte equal to a
// value-initialised _CalStyle.
TEST(CalStyleArrayTest, GrowthZeroFillsTheNewStyles)
{
    KWCArray<CCalStyle, const CCalStyle&> styles;
    styles.SetAtGrow(3, Style("Fourth", 1));
    ASSERT_EQ(styles.m_Size, 4);
    for (int i = 0; i < 3; ++i) {
        const _CalStyle& added = styles.m_Data[i];
        const _CalStyle zero{};
        EXPECT_EQ(std::memcmp(&added, &zero, sizeof zero), 0) << i;
    }
    EXPECT_STREQ(styles.m_Data[3].name, "Fourth");
}
