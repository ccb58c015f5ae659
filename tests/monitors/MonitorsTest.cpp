/*
 * Checks the monitor-metrics, screen-to-device, scale-rectangle and pointer-scaling API calls,
 * plus the Tokenise and KWApilfind helpers, through tables of cases. Each settings case first goes
 * through Install, which writes kwvirp.ini into the fixture folder and initialises the API again,
 * and only then makes the call under test. SetUp empties the shared scale-rectangle list, so
 * handle numbering starts at 0 in every test. Outputs start at sentinel values, so a case can tell
 * a field that was left alone from one that was written. The cases read the metrics string as
 * groups of four values, left:top:bottom:right: the first group is the desktop and each later
 * group one monitor.
 */
#include "../api/ApiFixture.h"

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "KwapiMonitors.h"
#include "ReadData.h"

namespace {

// Monitor 1 is 1280 x 1024 at (0, 100), monitor 2 1920 x 1080 at (1280, 0):
// every value differs, so a swapped index or group shows.
const char kTwoMonitors[] = "0:0:1123:3199:0:100:1123:1279:1280:0:1079:3199";
// The desktop and its single monitor are the same group, so both are 1023 wide (right 1023 minus
// left 0) and 767 high (bottom 767 minus top 0).
const char kOneMonitor[] = "0:0:767:1023:0:0:767:1023";

// Sentinel placed in every output before a call; finding it afterwards proves the call wrote
// nothing there.
constexpr unsigned long kUntouched = 0xDEAD;

// Formats the monitorsetupcount value. 24 bytes hold the "0x" prefix, the 16 digits of a 64-bit
// value and the terminator.
std::string Hex(unsigned long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

}  // namespace

class MonitorsTest : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        // The scale rectangles are global and outlive a test, so they are emptied under the API's
        // lock; the first append of each test then returns handle 0.
        EnterCriticalSection(&KWApiCriticalSection);
        theScaleRects.SetSize(0);
        LeaveCriticalSection(&KWApiCriticalSection);
    }

    // The settings file with these general values and device 1 on the segment.
    void Install(const std::string& metrics, std::optional<unsigned long> count,
                 const std::string& segment = "Whole")
    {
        // Declares a single device. An empty metrics string or an empty count leaves that key out
        // of the file entirely, which is how the cases test missing settings.
        std::string text = "[virp\\parameters]\nNumber Of Devices=0x1\n";
        if (!metrics.empty())
            text += "monitorsetupmetrics=" + metrics + "\n";
        if (count)
            text += "monitorsetupcount=" + Hex(*count) + "\n";
        text += "[virp\\parameters\\1]\nLogical Desktop Segment=" + segment + "\n<eof>\n";
        WriteFile(Folder() + "/kwvirp.ini", text);
        Settings::SetDriverUpdateDone();
        // Runs after the file is written so the new values are read. ASSERT here leaves only this
        // helper, so a caller still goes on to make its call after a failed init.
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    }
};

TEST_F(MonitorsTest, MetricsOfTheDevicesSegment)
{
    // desktop width, height; monitor width, height, left, top
    using Outputs = std::vector<unsigned long>;
    const Outputs unchanged(6, kUntouched);
    struct Case {
        const char* metrics;
        const char* segment;
        Outputs outputs;
    };
    // Segment names match without regard to case. "Whole" and the two portion names shown all give
    // the whole desktop. An unknown monitor number, a trailing letter, an empty name, and metrics
    // that are empty or shorter than the named group all leave the six outputs alone. A
    // non-numeric value reads as 0. Reversed sides wrap: "10:20:5:7" gives width 7 - 10 = -3
    // (0xFFFFFFFFFFFFFFFD) and height 5 - 20 = -15.
    const Case cases[] = {
        {kTwoMonitors, "Monitor 1", {3199, 1123, 1279, 1023, 0, 100}},
        {kTwoMonitors, "MONITOR 2", {3199, 1123, 1919, 1079, 1280, 0}},
        {kTwoMonitors, "whole", {3199, 1123, 3199, 1123, 0, 0}},
        {kTwoMonitors, "Left half - stretched", {3199, 1123, 3199, 1123, 0, 0}},
        {kTwoMonitors, "bottom RIGHT", {3199, 1123, 3199, 1123, 0, 0}},
        {kOneMonitor, "Monitor 1", {1023, 767, 1023, 767, 0, 0}},
        {kTwoMonitors, "Monitor 3", unchanged},
        {kTwoMonitors, "Monitor 16", unchanged},
        {kTwoMonitors, "Monitor 99", unchanged},
        {kTwoMonitors, "Monitor 0", unchanged},
        {kTwoMonitors, "Monitor 100", unchanged},
        {kTwoMonitors, "Wholes", unchanged},
        {kTwoMonitors, "", unchanged},
        {"", "Whole", unchanged},
        {"0:0:767", "Whole", unchanged},
        {"0:0:767:1023:0:0:767", "Monitor 1", unchanged},
        {"x:0:767:1023", "Whole", {1023, 767, 1023, 767, 0, 0}},
        // Empty values count as 0 and keep their places.
        {"0::1123:3199:1280::1079:3199", "Monitor 1", {3199, 1123, 1919, 1079, 1280, 0}},
        {"10:20:5:7", "Whole", {0xFFFFFFFFFFFFFFFDul, 0xFFFFFFFFFFFFFFF1ul, 0xFFFFFFFFFFFFFFFDul,
                                0xFFFFFFFFFFFFFFF1ul, 10, 20}},
        {"-2147483648:-2147483648:2147483647:2147483647", "Whole",
         {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF80000000ul, 0xFFFFFFFF80000000ul}},
    };
    for (const Case& c : cases) {
        // The count is 2 in every case, so only the string and the segment change from case to
        // case.
        Install(c.metrics, 2, c.segment);
        Outputs out(6, kUntouched);
        // All six outputs are passed, so any field written by mistake shows up against the
        // sentinel.
        KWApiGetMonitorMetrics(0x101, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
        EXPECT_EQ(out, c.outputs) << c.metrics << " / " << c.segment;
    }
}

TEST_F(MonitorsTest, MetricsOfAMonitorByNumber)
{
    // width, height, left, top
    using Outputs = std::vector<unsigned long>;
    const Outputs unchanged(4, kUntouched);
    struct Case {
        const char* metrics;
        std::optional<unsigned long> count;
        unsigned int monitor;
        int result;
        Outputs outputs;
    };
    // Monitor 0 is the desktop. Sizes here are inclusive, so group 1 (0..1279 by 100..1123)
    // reports 1280 x 1024. A number within the count that has no group returns 1 and writes
    // nothing. A number above the count fails, as does any monitor after the first when the count
    // key is absent. Monitor 0 still returns 1 with no metrics at all.
    const Case cases[] = {
        {kTwoMonitors, 2, 0, 1, {3200, 1124, 0, 0}},
        {kTwoMonitors, 2, 1, 1, {1280, 1024, 0, 100}},
        {kTwoMonitors, 2, 2, 1, {1920, 1080, 1280, 0}},
        {kTwoMonitors, 2, 3, 0, unchanged},
        {kTwoMonitors, 3, 3, 1, unchanged},
        {kOneMonitor, 1, 1, 1, {1024, 768, 0, 0}},
        {kTwoMonitors, 20, 16, 1, unchanged},
        {kTwoMonitors, std::nullopt, 1, 0, unchanged},
        {"", std::nullopt, 0, 1, unchanged},
        {"", std::nullopt, 1, 0, unchanged},
        {"0:0:7", 0, 0, 1, unchanged},
    };
    for (const Case& c : cases) {
        Install(c.metrics, c.count);
        Outputs out(4, kUntouched);
        EXPECT_EQ(KWApiGetMonitorMetricsForMonitor(c.monitor, &out[0], &out[1], &out[2], &out[3]), c.result)
            << c.metrics << " / " << c.monitor;
        EXPECT_EQ(out, c.outputs) << c.metrics << " / " << c.monitor;
    }
}

TEST_F(MonitorsTest, DesktopPointsInDeviceCoordinates)
{
    struct Case {
        const char* metrics;
        long x, y;
        int result;
        unsigned long deviceX, deviceY;
    };
    // Points are scaled against the whole desktop to 0..65535 and truncated: 100 * 65535 / 3199 =
    // 2048.6 gives 2048, and 50 * 65535 / 1123 = 2917.8 gives 2917. A point past the right or
    // bottom edge returns 0 and writes 0 to both outputs, not the sentinel. With the desktop
    // "-100:0:767:1023", y 10 gives 10 * 65535 / 767 = 854.
    const Case cases[] = {
        {kOneMonitor, 1023, 767, 1, 65535, 65535},
        {kOneMonitor, 0, 0, 1, 0, 0},
        {kOneMonitor, 1024, 0, 0, 0, 0},
        {kOneMonitor, 0, -1, 0, 0, 0},
        // Scaled against the desktop, not made relative to the monitor.
        {kTwoMonitors, 1279, 1123, 1, 26201, 65535},
        {kTwoMonitors, 3199, 0, 1, 65535, 0},
        {kTwoMonitors, 100, 50, 1, 2048, 2917},
        {kTwoMonitors, 3200, 50, 0, 0, 0},
        // Empty tokens are skipped.
        {"::0:0::767:1023:", 1023, 767, 1, 65535, 65535},
        {"", 0, 0, 0, 0, 0},
        {"0:0:767", 0, 0, 0, 0, 0},
        // A desktop without width or height.
        {"5:0:767:5", 5, 0, 0, 0, 0},
        {"0:5:5:1023", 0, 5, 0, 0, 0},
        // Negative positions are clamped at 0.
        {"-100:0:767:1023", -50, 10, 1, 0, 854},
        {"0:0:-10:-10:-10:-10:0:0", -5, -5, 1, 32767, 32767},
    };
    for (const Case& c : cases) {
        // One monitor is declared; only the metrics string decides the desktop here.
        Install(c.metrics, 1);
        unsigned long deviceX = kUntouched;
        unsigned long deviceY = kUntouched;
        EXPECT_EQ(KWApiVIRPCoordinateFromScreen(c.x, c.y, &deviceX, &deviceY), c.result)
            << c.metrics << " at " << c.x << "," << c.y;
        EXPECT_EQ(deviceX, c.deviceX) << c.metrics << " at " << c.x << "," << c.y;
        EXPECT_EQ(deviceY, c.deviceY) << c.metrics << " at " << c.x << "," << c.y;
    }
}

TEST_F(MonitorsTest, ScaleDimensionsAppendOrReplace)
{
    // A negative handle appends and receives the new index (0, then 1). An index already in use
    // replaces that rectangle and keeps the handle.
    long handle = -1;
    EXPECT_EQ(KWApiSetScaleDimensions(&handle, 1, 2, 3, 4), 1);
    EXPECT_EQ(handle, 0);
    handle = -7;
    EXPECT_EQ(KWApiSetScaleDimensions(&handle, 5, 6, 7, 8), 1);
    EXPECT_EQ(handle, 1);
    handle = 0;
    EXPECT_EQ(KWApiSetScaleDimensions(&handle, 9, 10, 11, 12), 1);
    EXPECT_EQ(handle, 0);
    handle = 5;
    // All-zero sides with an index past the stored rectangles return 0 and leave the handle as
    // given; the final size of 2 shows nothing was added.
    EXPECT_EQ(KWApiSetScaleDimensions(&handle, 0, 0, 0, 0), 0);
    EXPECT_EQ(handle, 5);
    handle = 2;
    EXPECT_EQ(KWApiSetScaleDimensions(&handle, 0, 0, 0, 0), 0);

    // Entry 0 holds the replacement values, and entry 1 still holds the second append.
    ASSERT_EQ(theScaleRects.m_Size, 2);
    const StlRect& first = theScaleRects.m_Data[0];
    EXPECT_EQ(first.left, 9);
    EXPECT_EQ(first.top, 10);
    EXPECT_EQ(first.right, 11);
    EXPECT_EQ(first.bottom, 12);
    EXPECT_EQ(theScaleRects.m_Data[1].left, 5);
}

TEST_F(MonitorsTest, PointerCoordinatesScaleIntoTheRectangle)
{
    struct Case {
        const char* what;
        StlRect rect;
        uint64_t type;
        uint64_t x, y;
        int result;
        unsigned long newX, newY;  // the inclusive form
        short oldX, oldY;          // the exclusive one
    };
    // Sentinel for the short outputs of the exclusive form.
    const short kOldUntouched = 0x0BAD;
    // Input runs from 0 to 0xFFFF. The inclusive form spans right - left + 1 pixels and the
    // exclusive form spans right - left: 0x8000 gives 32768 * 1024 / 65535 = 512 (612) and 32768 *
    // 1023 / 65535 = 511 (611). Types 1 and 0x1000 scale, while types 2 and 3 return 0 and leave
    // the outputs alone. In the 16-bit case 65500 + 1024 = 66524 comes back as 988, which is 66524
    // - 65536.
    const Case cases[] = {
        {"far corner", {100, 200, 1123, 967}, 1, 0xFFFF, 0xFFFF, 1, 1124, 968, 1123, 967},
        {"near corner", {100, 200, 1123, 967}, 1, 0, 0, 1, 100, 200, 100, 200},
        {"middle", {100, 200, 1123, 967}, 1, 0x8000, 0x8000, 1, 612, 584, 611, 583},
        {"type 0x1000", {100, 200, 1123, 967}, 0x1000, 0xFFFF, 0xFFFF, 1, 1124, 968, 1123, 967},
        {"type 2", {100, 200, 1123, 967}, 2, 0xFFFF, 0xFFFF, 0, kUntouched, kUntouched, kOldUntouched,
         kOldUntouched},
        {"type 3", {100, 200, 1123, 967}, 3, 0xFFFF, 0xFFFF, 0, kUntouched, kUntouched, kOldUntouched,
         kOldUntouched},
        {"16-bit results", {65500, 0, 66523, 0}, 1, 0xFFFF, 0, 1, 988, 0, 987, 0},
        {"sides beyond 32 bits", {LONG_MIN, 0, LONG_MAX, 0}, 1, 0xFFFF, 0xFFFF, 1, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        long handle = -1;
        // Each case appends, so rectangles pile up within this test; the handle that comes back is
        // the one both scaling calls use.
        ASSERT_EQ(KWApiSetScaleDimensions(&handle, c.rect.left, c.rect.top, c.rect.right, c.rect.bottom), 1);
        _PointerData record{};
        record.type = c.type;
        record.pd.x = c.x;
        record.pd.y = c.y;
        unsigned long x = kUntouched;
        unsigned long y = kUntouched;
        EXPECT_EQ(KWApiScaleCoordinates(&handle, &record, &x, &y), c.result) << c.what;
        EXPECT_EQ(x, c.newX) << c.what;
        EXPECT_EQ(y, c.newY) << c.what;
        short oldX = kOldUntouched;
        short oldY = kOldUntouched;
        // The same record and handle go to the short-output form, which must agree on the result.
        EXPECT_EQ(KWApiScaleCoordinatesOld(&handle, &record, &oldX, &oldY), c.result) << c.what;
        EXPECT_EQ(oldX, c.oldX) << c.what;
        EXPECT_EQ(oldY, c.oldY) << c.what;
    }
}

TEST_F(MonitorsTest, ScalingNeedsAHandleThatNamesARectangle)
{
    long handle = -1;
    ASSERT_EQ(KWApiSetScaleDimensions(&handle, 0, 0, 10, 10), 1);
    _PointerData record{};
    record.type = 1;
    // With one rectangle stored, only handle 0 is valid. A negative handle, 1 (one past the end)
    // and 100 are refused, and neither output form is touched.
    for (long bad : {-1L, 1L, 100L}) {
        unsigned long x = kUntouched;
        unsigned long y = kUntouched;
        EXPECT_EQ(KWApiScaleCoordinates(&bad, &record, &x, &y), 0) << bad;
        EXPECT_EQ(x, kUntouched) << bad;
        short oldX = 7;
        short oldY = 7;
        EXPECT_EQ(KWApiScaleCoordinatesOld(&bad, &record, &oldX, &oldY), 0) << bad;
        EXPECT_EQ(oldX, 7) << bad;
    }
}

TEST(TokeniseTest, SplitsAtAnyDelimiter)
{
    struct Case {
        std::string text;
        const char* delimiters;
        bool keepEmpty;
        std::vector<std::string> tokens;
    };
    // Tokens are appended after what the vector already holds. With keepEmpty every delimiter
    // splits, so empty text yields one empty token and ":" yields two; without it, empty tokens
    // are dropped. Every character of the delimiter string splits on its own.
    const Case cases[] = {
        {"1::2:", ":", true, {"1", "", "2", ""}},
        {"", ":", true, {""}},
        {":", ":", true, {"", ""}},
        {"::1::2::", ":", false, {"1", "2"}},
        {"", ":", false, {}},
        {":", ":", false, {}},
        {"a,b;c", ",;", false, {"a", "b", "c"}},
        {"a,;b", ",;", true, {"a", "", "b"}},
        {"abc", ":", false, {"abc"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tokens = {"before"};
        Tokenise(c.text, tokens, c.delimiters, c.keepEmpty);
        std::vector<std::string> expected = {"before"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(tokens, expected) << "'" << c.text << "' keepEmpty " << c.keepEmpty;
    }
}

TEST(LfindTest, FindsTheFirstMatchingElement)
{
    int values[] = {4, 7, 9, 7};
    // Returns 0 on a match, which is the only value the search uses here.
    auto compare = [](const void* key, const void* element) {
        return *static_cast<const int*>(key) - *static_cast<const int*>(element);
    };
    struct Case {
        int key;
        unsigned int count;
        int* found;
    };
    // The search finds the first match only, so key 7 finds index 1, not 3. It looks at *count
    // elements alone: 9 sits past the first two and is not found, and a count of 0 finds nothing.
    const Case cases[] = {
        {7, 4, &values[1]}, {4, 4, &values[0]}, {9, 2, nullptr}, {5, 4, nullptr}, {4, 0, nullptr},
    };
    for (const Case& c : cases) {
        unsigned int count = c.count;
        EXPECT_EQ(KWApilfind(&c.key, values, &count, sizeof(int), compare), c.found) << c.key << "/" << c.count;
        // The count passed by pointer is expected back unchanged.
        EXPECT_EQ(count, c.count);
    }
}
