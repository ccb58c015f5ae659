// The calibration-style functions of the KWApi family: a device's numbered
// styles and its active calibration, read and written through the settings
// store, so every change stays pending until it is applied.

#include "Kwapi.h"

#include <cstring>

#include "CalStyle.h"
#include "Common.h"
#include "Store.h"
#include "linux.h"

namespace {

// A stored "Calibration Background" that marks a style or calibration unusable.
constexpr unsigned long kUnusable = 0xFFFFFFFE;
// Read in place of a missing "Calibration Background". After the XOR with kBackgroundMark, a style
// with no stored background reports 0xFFFFFFFE.
constexpr unsigned long kNoBackground = 0xFFFFFFFF;
// Stored backgrounds are XORed with this on every read and write. A value read and written back is
// therefore stored unchanged.
constexpr unsigned long kBackgroundMark = 1;
// The most styles a device is taken to have, whatever its stored count says.
constexpr unsigned long kMaxStyles = 1024;
// kNotFound and kAppend share the value -1. KWApiActivateCalibrationStyle relies on that: a failed
// name lookup passes -1 to KWApiGetCalibrationStyle, which refuses any negative index.
constexpr int kNotFound = -1;
constexpr int kAppend = -1;

// Value names used both under a device's key, for the active calibration, and under each numbered
// style key.
const char kCount[] = "Number Of Calibration Styles";
const char kBackground[] = "Calibration Background";
const char kPoints[] = "Calibration Points";
const char kRotation[] = "Calibration Rotation";
const char kStartPct[] = "Calibration Start Pct";
const char kName[] = "Calibration Style";
const char kTimeout[] = "Calibration Timeout";

String DeviceKey(unsigned char device)
{
    return CStore::GetDeviceParmPath(device);
}

// For index 2 this is the device path followed by "\Calibration Styles\2".
String StyleKey(unsigned char device, int index)
{
    return DeviceKey(device) + "\\Calibration Styles\\" + String::IToString(index);
}

// Numbered("CalX", 3) gives "CalX3".
String Numbered(const char* prefix, int index)
{
    return prefix + String::IToString(index);
}

unsigned long GetDWORD(const char* key, const char* name, unsigned long defaultValue = 0)
{
    return CStore::Get(HKEY_LOCAL_MACHINE, key, name, defaultValue, 1);
}

String GetText(const char* key, const char* name)
{
    return CStore::Get(HKEY_LOCAL_MACHINE, key, name, "", 1);
}

void SetDWORD(const char* key, const char* name, unsigned long value)
{
    CStore::Set(HKEY_LOCAL_MACHINE, key, name, value);
}

void SetText(const char* key, const char* name, const char* value)
{
    CStore::Set(HKEY_LOCAL_MACHINE, key, name, value);
}

// A missing count reads as 0, and a stored 5000 is clamped to 1024. Every loop over the styles
// stays within that bound.
int StyleCount(unsigned char device)
{
    const unsigned long count = GetDWORD(DeviceKey(device), kCount);
    return static_cast<int>(count < kMaxStyles ? count : kMaxStyles);
}

String StyleName(unsigned char device, int index)
{
    return GetText(StyleKey(device, index), kName);
}

// A style or the active calibration from its key; false, with only background
// filled in, when the key marks it unusable.
bool ReadCalibration(const String& key, _CalStyle* style)
{
    // Background is filled in before the unusable check. A caller receiving false still sees the
    // stored value XOR 1, so a stored 0xFFFFFFFE shows as 0xFFFFFFFF.
    const unsigned long background = GetDWORD(key, kBackground, kNoBackground);
    style->background = background ^ kBackgroundMark;
    if (background == kUnusable)
        return false;
    style->pointCount = CCalStyle::UsablePoints(GetDWORD(key, kPoints));
    style->rotation = GetDWORD(key, kRotation);
    style->startPct = GetDWORD(key, kStartPct);
    CCalStyle::CopyName(style->name, GetText(key, kName));
    style->timeout = GetDWORD(key, kTimeout);
    // Only CalX/CalY are read. RefX/RefY stay in the store, and callers that need them read them
    // from the key directly.
    for (int i = 0; i < static_cast<int>(style->pointCount); ++i) {
        style->calPoint[i].x = GetDWORD(key, Numbered("CalX", i));
        style->calPoint[i].y = GetDWORD(key, Numbered("CalY", i));
    }
    return true;
}

// The six calibration values, in the order the driver expects them written.
void WriteCalibrationValues(const String& key, const _CalStyle& style, int points)
{
    char name[sizeof style.name];
    CCalStyle::CopyName(name, style.name);
    // The background is XORed back, so a style from ReadCalibration is written with its original
    // stored value. The point count is the caller's, not style.pointCount.
    SetDWORD(key, kBackground, style.background ^ kBackgroundMark);
    SetDWORD(key, kPoints, static_cast<unsigned long>(points));
    SetDWORD(key, kRotation, style.rotation);
    SetDWORD(key, kStartPct, style.startPct);
    SetText(key, kName, name);
    SetDWORD(key, kTimeout, style.timeout);
}

void WritePoint(const String& key, int index, const _CalPoint& point)
{
    SetDWORD(key, Numbered("CalX", index), point.x);
    SetDWORD(key, Numbered("CalY", index), point.y);
}

// Copies a style's values as they are stored, for a style that cannot be
// read while the styles are renumbered.
void CopyStoredStyle(unsigned char device, int from, int to)
{
    static const char* const kValues[] = {kBackground, kPoints, kRotation, kStartPct, kTimeout};
    static const char* const kPointValues[] = {"CalX", "CalY", "RefX", "RefY"};
    // Source and target would be the same key. Copying is skipped rather than reading and writing
    // each value onto itself.
    if (from == to)
        return;
    const String source = StyleKey(device, from);
    const String target = StyleKey(device, to);
    // The name is text and is copied separately below. Each point's four values, including
    // RefX/RefY, are then copied raw for as many points as UsablePoints allows.
    for (const char* name : kValues)
        SetDWORD(target, name, GetDWORD(source, name));
    SetText(target, kName, GetText(source, kName));
    const int points = CCalStyle::UsablePoints(GetDWORD(source, kPoints));
    for (int i = 0; i < points; ++i) {
        for (const char* prefix : kPointValues) {
            const String name = Numbered(prefix, i);
            SetDWORD(target, name, GetDWORD(source, name));
        }
    }
}

bool HasRecordedPoint(const _CalStyle& style)
{
    // Returns false when there are no points or every point is (0, 0).
    for (int i = 0; i < static_cast<int>(style.pointCount); ++i)
        if (style.calPoint[i].x != 0 || style.calPoint[i].y != 0)
            return true;
    return false;
}

// A point's coordinates as the driver's 32-bit values.
int32_t Coordinate(uint64_t value)
{
    // Keeps the low 32 bits as a signed value, so 0xFFFFFFFF becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

uint64_t Distance(uint64_t from, uint64_t to)
{
    // Both values are read as signed 64-bit. The difference is taken in 128 bits so it cannot
    // overflow; from 10 to 3 gives 7.
    const __int128 difference = static_cast<__int128>(static_cast<int64_t>(to)) - static_cast<int64_t>(from);
    return static_cast<uint64_t>(difference < 0 ? -difference : difference);
}

// The first point after point 0, counted from the last, on point 0's
// horizontal grid line whose recorded coordinates differ from point 0's more
// in y than in x.
bool AxesSwapped(const String& key, const _CalStyle& style)
{
    const unsigned long firstRefY = GetDWORD(key, "RefY0");
    const _CalPoint& first = style.calPoint[0];
    // Scans from the last point down to point 1. It stops at the first point sharing point 0's
    // RefY whose y distance exceeds its x distance.
    for (int i = static_cast<int>(style.pointCount) - 1; i >= 1; --i) {
        const _CalPoint& point = style.calPoint[i];
        if (GetDWORD(key, Numbered("RefY", i)) == firstRefY &&
            Distance(first.y, point.y) > Distance(first.x, point.x))
            return true;
    }
    return false;
}

// maximum - value when inverted, in the driver's 32-bit arithmetic.
int32_t Inverted(unsigned long inverted, unsigned long maximum, uint64_t value)
{
    if (inverted == 0)
        return Coordinate(value);
    // With maximum 4095 and value 100, the result is 3995.
    return static_cast<int32_t>(static_cast<uint32_t>(maximum) - static_cast<uint32_t>(value));
}

unsigned long SignExtended(int32_t value)
{
    // Widens through int64_t so a negative 32-bit coordinate keeps its sign when read back as a
    // signed value.
    return static_cast<unsigned long>(static_cast<int64_t>(value));
}

}  // namespace

// Styles "A" and "B" give "A;B", which needs length of at least 4. With no styles the text is
// empty and needs only 1 byte. The device is not validated here.
int KWApiGetCalibrationStyleNames(unsigned char device, char* buffer, int length)
{
    ApiLock lock;
    TraceCalled(__func__);
    const int count = StyleCount(device);
    String names;
    for (int i = 0; i < count; ++i)
        names += StyleName(device, i) + ";";
    if (!names.IsEmpty())
        names = names.Left(names.GetLength() - 1);
    if (length < names.GetLength() + 1)
        return 0;
    std::memcpy(buffer, static_cast<const char*>(names), names.GetLength() + 1);
    return 1;
}

// The comparison ignores case, and the first match wins when names repeat.
int KWApiGetCalibrationStyleByName(unsigned char device, const char* name)
{
    ApiLock lock;
    TraceCalled(__func__);
    const int count = StyleCount(device);
    for (int i = 0; i < count; ++i)
        if (stricmp(StyleName(device, i), name) == 0)
            return i;
    return kNotFound;
}

// Returns 0 for an unusable style, though background has already been written into *style.
int KWApiGetCalibrationStyle(unsigned char device, int index, _CalStyle* style)
{
    ApiLock lock;
    TraceCalled(__func__);
    if (!KWApiValidateDevice(device) || index < 0 || index >= StyleCount(device))
        return 0;
    return ReadCalibration(StyleKey(device, index), style) ? 1 : 0;
}

int KWApiGetCalibrationAsStyle(unsigned char device, _CalStyle* style)
{
    ApiLock lock;
    TraceCalled(__func__);
    if (!KWApiValidateDevice(device))
        return 0;
    return ReadCalibration(DeviceKey(device), style) ? 1 : 0;
}

// ByName's -1 makes the lookup below fail, so an unknown name returns 0 without writing anything.
int KWApiActivateCalibrationStyle(unsigned char device, const char* name, int suppressAutocal)
{
    ApiLock lock;
    TraceCalled(__func__);
    const int index = KWApiGetCalibrationStyleByName(device, name);
    CCalStyle style{};
    if (!KWApiGetCalibrationStyle(device, index, &style))
        return 0;
    const String key = DeviceKey(device);
    const String styleKey = StyleKey(device, index);
    // This is the count after UsablePoints, as ReadCalibration stored it.
    const int points = static_cast<int>(style.pointCount);
    WriteCalibrationValues(key, style, points);
    // Reference values are copied as stored under the style key, not recomputed. The active
    // calibration then matches the style exactly.
    for (int i = 0; i < points; ++i) {
        WritePoint(key, i, style.calPoint[i]);
        for (const char* prefix : {"RefX", "RefY"}) {
            const String refName = Numbered(prefix, i);
            SetDWORD(key, refName, GetDWORD(styleKey, refName));
        }
    }
    // "Suppress Autocal" is written only when no point has been recorded. Otherwise its existing
    // value stays.
    if (!HasRecordedPoint(style))
        SetDWORD(key, "Suppress Autocal", suppressAutocal != 0 ? 1 : 0);
    return 1;
}

int KWApiSetCalibrationStyle(unsigned char device, int index, const _CalStyle* style)
{
    ApiLock lock;
    TraceCalled(__func__);
    // Appending takes the current count as the new index and raises the stored count by one before
    // the style is written.
    if (index == kAppend) {
        index = StyleCount(device);
        SetDWORD(DeviceKey(device), kCount, static_cast<unsigned long>(index) + 1);
    }
    const String key = StyleKey(device, index);
    const int points = CCalStyle::UsablePoints(style->pointCount);
    WriteCalibrationValues(key, *style, points);
    for (int i = 0; i < points; ++i)
        WritePoint(key, i, style->calPoint[i]);
    KWCArray<String, String> names;
    KWCArray<unsigned long, const unsigned long&> values;
    // Fills the parallel arrays names and values with reference-point value names and numbers.
    // Entry i of one pairs with entry i of the other.
    CCalStyle::CalculateRefPoints(device, *style, names, values, false);
    for (int i = 0; i < names.m_Size; ++i)
        SetDWORD(key, names.m_Data[i], values.m_Data[i]);
    return 1;
}

int KWApiRemoveCalibrationStyle(unsigned char device, const char* name)
{
    ApiLock lock;
    TraceCalled(__func__);
    // A device that fails validation gives 1 with nothing changed.
    if (!KWApiValidateDevice(device))
        return 1;
    const int count = StyleCount(device);
    int kept = 0;
    // Compacts in place. kept never exceeds i, so each write lands on a slot already read.
    // Unusable styles are copied raw. Usable ones are rewritten through KWApiSetCalibrationStyle,
    // which recomputes their reference values. All styles whose name matches exactly, with case
    // counting here unlike in the name lookup, are dropped.
    for (int i = 0; i < count; ++i) {
        CCalStyle style{};
        if (!KWApiGetCalibrationStyle(device, i, &style)) {
            CopyStoredStyle(device, i, kept++);
        } else if (std::strcmp(style.name, name) != 0) {
            KWApiSetCalibrationStyle(device, kept++, &style);
        }
    }
    // Only the count shrinks. Keys at or past kept are no longer counted.
    SetDWORD(DeviceKey(device), kCount, static_cast<unsigned long>(kept));
    return 1;
}

int KWApiAutoSetSwapXY(unsigned char device)
{
    ApiLock lock;
    CCalStyle style{};
    const String key = DeviceKey(device);
    // Returns 0 when there is no usable active calibration or the recorded points show no swap.
    if (!KWApiGetCalibrationAsStyle(device, &style) || !AxesSwapped(key, style))
        return 0;
    unsigned long swapXY = 0;
    unsigned long invertX = 0;
    unsigned long invertY = 0;
    unsigned long maxX = 0;
    unsigned long maxY = 0;
    // A failed read leaves 0. KWApiGetMaxX/Y also leave 0 while the link is closed.
    KWApiGetSettingDWORD(device, "SwapXY", &swapXY);
    KWApiGetSettingDWORD(device, "InvertX", &invertX);
    KWApiGetSettingDWORD(device, "InvertY", &invertY);
    KWApiGetMaxX(device, &maxX);
    KWApiGetMaxY(device, &maxY);
    KWApiSetSettingDWORD(device, "SwapXY", swapXY ^ 1);
    // Each point has its inversion applied and then its axes exchanged. With invertX 1, maxX 4095
    // and point (100, 200), x becomes 3995, so CalX gets 200 and CalY gets 3995.
    for (int j = 0; j < static_cast<int>(style.pointCount); ++j) {
        const _CalPoint& point = style.calPoint[j];
        const int32_t x = Inverted(invertX, maxX, point.x);
        const int32_t y = Inverted(invertY, maxY, point.y);
        KWApiSetSettingDWORD(device, Numbered("CalX", j), SignExtended(y));
        KWApiSetSettingDWORD(device, Numbered("CalY", j), SignExtended(x));
    }
    // The inversion is now part of the stored points, so both invert flags are cleared.
    KWApiSetSettingDWORD(device, "InvertX", 0);
    KWApiSetSettingDWORD(device, "InvertY", 0);
    return 1;
}
