// The geometry functions of the KWApi family: the desktop and monitor sizes
// the daemon keeps in the settings, desktop points in device coordinates, and
// the scaling rectangles for pointer-data coordinates.

#include "KwapiMonitors.h"

#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Common.h"
#include "ReadData.h"

namespace {

// One desktop segment a device can cover.
struct SizeDeviceRow {
    // Fixed at 48 bytes; the longest named segment, "Right half - stretched", has 22 characters,
    // and the rest is zero.
    char name[48];
    uint32_t monitor;  // 0: a part of the whole desktop
    uint32_t span;     // 2 for the stretched halves
};

// 18 named rows and 99 monitor rows make 117 in all.
constexpr int kNamedSegments = 18;
constexpr int kMonitorSegments = 99;

// row{} zeroes the name first, so copying a name shorter than 48 characters leaves it terminated.
constexpr SizeDeviceRow Segment(const char* name, uint32_t monitor, uint32_t span)
{
    SizeDeviceRow row{};
    for (int i = 0; name[i] != '\0'; ++i)
        row.name[i] = name[i];
    row.monitor = monitor;
    row.span = span;
    return row;
}

// "Monitor 1" .. "Monitor 99".
constexpr SizeDeviceRow MonitorSegment(uint32_t monitor)
{
    SizeDeviceRow row = Segment("Monitor ", monitor, 1);
    // "Monitor " has eight characters, so the digits start at index 8: 7 gives "Monitor 7", and 42
    // gives "Monitor 42".
    int at = 8;
    // Only a tens digit and a ones digit are written, which covers monitors 1 to 99.
    if (monitor >= 10)
        row.name[at++] = static_cast<char>('0' + monitor / 10);
    row.name[at] = static_cast<char>('0' + monitor % 10);
    return row;
}

// Built at compile time, with the named rows first and then monitors 1 to 99 in order.
constexpr std::array<SizeDeviceRow, kNamedSegments + kMonitorSegments> SizeDeviceTable()
{
    std::array<SizeDeviceRow, kNamedSegments + kMonitorSegments> rows{};
    const SizeDeviceRow named[kNamedSegments] = {
        Segment("Whole", 0, 1),          Segment("Left half - stretched", 0, 2),
        Segment("Right half - stretched", 0, 2), Segment("Left half", 0, 1),
        Segment("Right half", 0, 1),     Segment("Left third", 0, 1),
        Segment("Middle third", 0, 1),   Segment("Right third", 0, 1),
        Segment("Top half", 0, 1),       Segment("Bottom half", 0, 1),
        Segment("Left quarter", 0, 1),   Segment("Second quarter", 0, 1),
        Segment("Third quarter", 0, 1),  Segment("Right quarter", 0, 1),
        Segment("Top left", 0, 1),       Segment("Top right", 0, 1),
        Segment("Bottom left", 0, 1),    Segment("Bottom right", 0, 1),
    };
    for (int i = 0; i < kNamedSegments; ++i)
        rows[i] = named[i];
    for (int m = 1; m <= kMonitorSegments; ++m)
        rows[kNamedSegments + m - 1] = MonitorSegment(static_cast<uint32_t>(m));
    return rows;
}

constexpr std::array<SizeDeviceRow, kNamedSegments + kMonitorSegments> sizeDeviceData = SizeDeviceTable();

constexpr int kTextLength = 1024;
// Monitors from this number on are not described by the metrics text.
constexpr unsigned long kMonitorLimit = 16;
// Four ':'-separated tokens make one group.
constexpr int kGroupSize = 4;
// Device coordinates run from 0 to 65535.
constexpr double kDeviceRange = 65535.0;
constexpr uint64_t kStepDivisor = 65535;

// One group of "monitorsetupmetrics", all inclusive.
struct Group {
    // The tokens come in the order left, top, bottom, right, not left, top, right, bottom.
    int64_t left;
    int64_t top;
    int64_t bottom;
    int64_t right;
};

std::string MetricsText()
{
    // Starts empty, so a call that writes nothing yields an empty string; the call's result is not
    // checked.
    char text[kTextLength] = "";
    KWApiGetSettingSZ(0, "monitorsetupmetrics", text, sizeof text);
    return text;
}

int32_t TokenValue(const std::string& token)
{
    // Base 10; a non-numeric token gives 0, and the long is narrowed to 32 bits.
    return static_cast<int32_t>(std::strtol(token.c_str(), nullptr, 10));
}

// Group index of the tokens; false when the tokens end before it does.
bool GroupOf(const std::vector<std::string>& tokens, size_t index, Group& group)
{
    // Only complete groups count: 10 tokens hold two, so index 2 fails, and leftover tokens are
    // ignored.
    if (tokens.size() / kGroupSize <= index)
        return false;
    // Group 1 starts at token 4.
    const size_t at = index * kGroupSize;
    group = {TokenValue(tokens[at]), TokenValue(tokens[at + 1]), TokenValue(tokens[at + 2]),
             TokenValue(tokens[at + 3])};
    return true;
}

std::vector<std::string> Tokens(const std::string& text, bool keepEmpty)
{
    std::vector<std::string> tokens;
    Tokenise(text, tokens, ":", keepEmpty);
    return tokens;
}

// Case-insensitive, so a setting of "whole" matches "Whole".
int CompareSegmentName(const void* key, const void* row)
{
    return strcasecmp(static_cast<const char*>(key), static_cast<const SizeDeviceRow*>(row)->name);
}

const SizeDeviceRow* SegmentOf(int device)
{
    char segment[kTextLength] = "";
    KWApiGetSettingSZ(device, "Logical Desktop Segment", segment, sizeof segment);
    // A linear search of all 117 rows; an unset or unknown segment gives null.
    unsigned int count = sizeDeviceData.size();
    return static_cast<const SizeDeviceRow*>(
        KWApilfind(segment, const_cast<SizeDeviceRow*>(sizeDeviceData.data()), &count,
                   sizeof(SizeDeviceRow), CompareSegmentName));
}

// A desktop position in device units; negative and huge ones are clamped.
unsigned long DeviceUnits(long position, int64_t extent)
{
    // The position is scaled by the extent, not offset by it: 960 of 1920 gives 32767.5, cut to
    // 32767. Negative values and NaN fail the test below and give 0.
    const double units = static_cast<double>(position) / static_cast<double>(extent) * kDeviceRange;
    if (!(units > 0))
        return 0;
    if (units >= static_cast<double>(std::numeric_limits<unsigned long>::max()))
        return std::numeric_limits<unsigned long>::max();
    return static_cast<unsigned long>(units);
}

// The 32-bit step count of a rectangle's side, from the caller's values.
int32_t Steps(int64_t from, int64_t to, int64_t extra)
{
    // The arithmetic is unsigned and wraps, then is cut to 32 bits: from 0 to 1919 with extra 1
    // gives 1920.
    return static_cast<int32_t>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from) +
                                static_cast<uint64_t>(extra));
}

// The record's coordinates mapped into the scale rectangle, each reduced to
// 16 bits; false for a handle that names none or a record without a position.
bool Scaled(const long* handle, const _PointerData* record, int64_t extra, uint16_t& x, uint16_t& y)
{
    // Both the record type and the handle's range are checked before the rectangle is read.
    if ((record->type != kPositionType && record->type != kAlternatePositionType) || *handle < 0 ||
        *handle >= theScaleRects.m_Size)
        return false;
    const StlRect& rect = theScaleRects.m_Data[*handle];
    // Steps' 32-bit value is sign-extended before it is treated as unsigned.
    const uint64_t width = static_cast<uint64_t>(static_cast<int64_t>(Steps(rect.left, rect.right, extra)));
    const uint64_t height = static_cast<uint64_t>(static_cast<int64_t>(Steps(rect.top, rect.bottom, extra)));
    // left + width * pd.x / 65535, cut to 16 bits: width 1920 with pd.x 32768 gives 62914560 /
    // 65535, that is 960.
    x = static_cast<uint16_t>(static_cast<uint64_t>(rect.left) + width * record->pd.x / kStepDivisor);
    y = static_cast<uint16_t>(static_cast<uint64_t>(rect.top) + height * record->pd.y / kStepDivisor);
    return true;
}

}  // namespace

// Returns the first element the compare function calls equal, as a pointer into base, or null;
// *count is only read.
void* KWApilfind(const void* key, void* base, unsigned int* count, unsigned int size,
                 int (*compare)(const void*, const void*))
{
    char* element = static_cast<char*>(base);
    for (unsigned int i = 0; i < *count; ++i, element += size)
        if (compare(key, element) == 0)
            return element;
    return nullptr;
}

void Tokenise(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              bool keepEmpty)
{
    // With keepEmpty, a leading delimiter yields an empty first token; without it, leading
    // delimiters are skipped.
    size_t position = keepEmpty ? 0 : text.find_first_not_of(delimiters);
    while (position != std::string::npos) {
        const size_t delimiter = text.find_first_of(delimiters, position);
        // With keepEmpty, "1::2" gives "1", "", "2" and "1:" gives "1", ""; without it, both drop
        // the empty tokens.
        tokens.push_back(text.substr(position, delimiter == std::string::npos ? std::string::npos
                                                                              : delimiter - position));
        if (delimiter == std::string::npos)
            return;
        position = keepEmpty ? delimiter + 1 : text.find_first_not_of(delimiters, delimiter);
    }
}

void KWApiGetMonitorMetrics(int device, unsigned long* desktopWidth, unsigned long* desktopHeight,
                            unsigned long* monitorWidth, unsigned long* monitorHeight,
                            unsigned long* monitorLeft, unsigned long* monitorTop)
{
    const SizeDeviceRow* segment = SegmentOf(device);
    // Any failure below returns early and leaves every output untouched.
    if (segment == nullptr)
        return;
    const std::string text = MetricsText();
    // Segments with monitor 0 read group 0, the desktop itself; monitors 16 and above are
    // rejected.
    if (text.empty() || segment->monitor >= kMonitorLimit)
        return;
    // Empty fields are kept, so a missing value does not shift the groups after it.
    const std::vector<std::string> tokens = Tokens(text, true);
    Group desktop;
    Group monitor;
    // The widths here are right - left, without the +1 of KWApiGetMonitorMetricsForMonitor:
    // 0:0:1079:1919 gives 1919 by 1079 here but 1920 by 1080 there.
    if (!GroupOf(tokens, 0, desktop) || !GroupOf(tokens, segment->monitor, monitor))
        return;
    *desktopWidth = static_cast<unsigned long>(desktop.right - desktop.left);
    *desktopHeight = static_cast<unsigned long>(desktop.bottom - desktop.top);
    *monitorLeft = static_cast<unsigned long>(monitor.left);
    *monitorTop = static_cast<unsigned long>(monitor.top);
    *monitorWidth = static_cast<unsigned long>(monitor.right - monitor.left);
    *monitorHeight = static_cast<unsigned long>(monitor.bottom - monitor.top);
}

int KWApiGetMonitorMetricsForMonitor(unsigned int monitor, unsigned long* width, unsigned long* height,
                                     unsigned long* left, unsigned long* top)
{
    const std::string text = MetricsText();
    unsigned long count = 0;
    // count starts at 0 and the setting's result is not checked.
    KWApiGetSettingDWORD(0, "monitorsetupcount", &count);
    // A monitor equal to the count still passes, and monitor 0 reads the desktop group.
    if (monitor > count)
        return 0;
    Group group;
    // 1 is returned even when no group is found, and then the outputs are left unchanged.
    if (!text.empty() && monitor < kMonitorLimit && GroupOf(Tokens(text, true), monitor, group)) {
        *left = static_cast<unsigned long>(group.left);
        *top = static_cast<unsigned long>(group.top);
        *width = static_cast<unsigned long>(group.right - group.left + 1);
        *height = static_cast<unsigned long>(group.bottom - group.top + 1);
    }
    return 1;
}

int KWApiVIRPCoordinateFromScreen(long x, long y, unsigned long* deviceX, unsigned long* deviceY)
{
    *deviceX = 0;
    *deviceY = 0;
    // Unlike the other readers, this one drops empty fields, so an empty field shifts the groups
    // after it.
    const std::vector<std::string> tokens = Tokens(MetricsText(), false);
    Group desktop;
    if (!GroupOf(tokens, 0, desktop))
        return 0;
    const int64_t width = desktop.right - desktop.left;
    const int64_t height = desktop.bottom - desktop.top;
    // A zero extent would make DeviceUnits divide by zero.
    if (width == 0 || height == 0)
        return 0;
    Group group;
    // The search includes group 0, the whole desktop, so any point inside it matches; x and y are
    // scaled as they stand by the desktop's extent.
    for (size_t index = 0; GroupOf(tokens, index, group); ++index) {
        if (group.left <= x && x <= group.right && group.top <= y && y <= group.bottom) {
            *deviceX = DeviceUnits(x, width);
            *deviceY = DeviceUnits(y, height);
            return 1;
        }
    }
    return 0;
}

int KWApiSetScaleDimensions(long* handle, long left, long top, long right, long bottom)
{
    ApiLock lock;
    StlRect rect{left, top, right, bottom};
    // A negative handle appends a new rectangle and receives its index; a known index is
    // overwritten; any other handle fails.
    if (*handle < 0) {
        theScaleRects.SetAtGrow(theScaleRects.m_Size, rect);
        *handle = theScaleRects.m_Size - 1;
    } else if (*handle < theScaleRects.m_Size) {
        theScaleRects.m_Data[*handle] = rect;
    } else {
        return 0;
    }
    return 1;
}

int KWApiScaleCoordinates(long* handle, _PointerData* record, unsigned long* x, unsigned long* y)
{
    ApiLock lock;
    uint16_t scaledX = 0;
    uint16_t scaledY = 0;
    // With extra 1, both edges count: a rectangle from 0 to 1919 has 1920 steps.
    if (!Scaled(handle, record, 1, scaledX, scaledY))
        return 0;
    *x = scaledX;
    *y = scaledY;
    return 1;
}

int KWApiScaleCoordinatesOld(long* handle, _PointerData* record, short* x, short* y)
{
    ApiLock lock;
    uint16_t scaledX = 0;
    uint16_t scaledY = 0;
    // With extra 0, the same rectangle has 1919 steps, and results above 32767 turn negative as
    // short.
    if (!Scaled(handle, record, 0, scaledX, scaledY))
        return 0;
    *x = static_cast<short>(scaledX);
    *y = static_cast<short>(scaledY);
    return 1;
}
