// Settings in a device's sub-keys, and the device's toolbars built on them.

#include "KwapiToolbars.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common.h"
#include "IOCtl.h"
#include "Request.h"
#include "Store.h"
#include "linux.h"
#include "settings.h"

namespace {

// A stored count of rows or columns is a setting any caller can change;
// loops over one go no further than this. Toolbars end at kMaxToolbars.
constexpr unsigned long kMaxGridSize = 256;

// Names of up to 19 characters are found by the name lookup.
constexpr int kLookupNameLength = 20;
// Size of the buffer the recent-button lookup reads each stored toolbar name into. That lookup
// compares names with stricmp, so case does not matter there, unlike the other lookups.
constexpr int kRecentNameLength = 1024;
// Size of the name field in the enable request; KWApiEnableToolbar cuts a longer name to 255
// characters and a terminating zero.
constexpr size_t kEnableNameSize = 256;

// Cell values stored as texts. CellName joins each with a row and a column, as "Sound:2:3".
// MoveToolbar copies these per cell and ClearCell sets them to an empty text.
const char* const kCellTextKeys[] = {
    "ActionData", "ActionData2", "ActionType", "ImageNormal", "ImagePressed", "ImageToggled",
    "Press", "Sound", "ReleaseSound", "toggleitem", "togglevalue",
};
// Cell values stored as DWORDs, copied like the texts and cleared to 0.
const char* const kCellDWORDKeys[] = {
    "toggle", "SoundRelease", "Enabled", "Confirm", "OSK", "Rotate0", "Rotate180", "Rotate270", "Rotate90",
};
// The toolbar's own texts in its sub-key; KWApiAddToolbar writes them with "None" and "*" as the
// edge and styles.
const char* const kToolbarTextKeys[] = {"Toolbar", "Edge", "Styles"};
// Grid size of the toolbar; every per-cell loop reads these and passes them through Bounded.
const char* const kToolbarDWORDKeys[] = {"Columns", "Rows"};
// Calibration names in the device's own key, followed by the toolbar number, as "CalX0 Toolbar 3".
// A removal must renumber them with the toolbar.
const char* const kCalibrationKeys[] = {"CalX0 Toolbar ", "CalX1 Toolbar ", "CalY0 Toolbar ", "CalY1 Toolbar "};

// Request for one button's recency: the toolbar's index, the button number and a zeroed third
// field.
struct RecentButtonInput {
    uint64_t toolbar;
    uint64_t button;
    uint64_t reserved;
};
// Answer to that request; only recency is read, and it is compared to pick the most recent button.
struct RecentButtonOutput {
    uint64_t recency;
    uint64_t unused;
};
// Enable request: the flag is inverted, so 1 disables and 0 enables.
struct EnableToolbarInput {
    int32_t disable;
    char name[kEnableNameSize];
};
// Pins the layouts the daemon expects: 3 x 8, 2 x 8 and 4 + 256 bytes, with no padding.
static_assert(sizeof(RecentButtonInput) == 24 && sizeof(RecentButtonOutput) == 16 &&
                  sizeof(EnableToolbarInput) == 260,
              "the daemon's toolbar requests");

// Caps a stored count, so a stored 1000 rows gives 256 loops while 10 stays 10.
unsigned long Bounded(unsigned long stored)
{
    return std::min(stored, kMaxGridSize);
}

// A text from the device key joined with subKey; an empty text when it is absent.
String ReadTextEx(unsigned char device, const char* subKey, const char* name)
{
    return CStore::Get(HKEY_LOCAL_MACHINE, KeyForDeviceEx(device, subKey), name, "", 1);
}

// Starts at 0, so a read that leaves it untouched means a device with no toolbars.
unsigned long StoredToolbarCount(unsigned char device)
{
    unsigned long count = 0;
    KWApiGetSettingDWORD(device, "Number Of Toolbars", &count);
    return count;
}

// A DWORD of the toolbar's own sub-key, 0 unless the read fills it.
unsigned long ToolbarDWORD(unsigned char device, unsigned long toolbar, const char* name)
{
    unsigned long value = 0;
    KWApiGetSettingDWORDEx(device, ToolbarSubKey(toolbar).Text(), name, &value);
    return value;
}

// CellName("Press", 1, 4) gives "Press:1:4".
std::string CellName(const char* key, unsigned long row, unsigned long column)
{
    return std::string(key) + ":" + std::to_string(row) + ":" + std::to_string(column);
}

// A source value that is absent reads as an empty text, and that empty text is what gets written.
void CopyToolbarText(unsigned char device, const String& from, const String& to, const char* name)
{
    KWApiSetSettingSZEx(device, to.Text(), name, ReadTextEx(device, from.Text(), name).Text());
}

void CopyToolbarDWORD(unsigned char device, const String& from, const String& to, const char* name)
{
    unsigned long value = 0;
    KWApiGetSettingDWORDEx(device, from.Text(), name, &value);
    KWApiSetSettingDWORDEx(device, to.Text(), name, value);
}

// The values a toolbar holds: its pending changes and those the settings
// file holds in its key.
class HeldValues {
public:
    // section_ is the key with a backslash, so that a name appended to it forms a settings-file
    // key.
    HeldValues(unsigned char device, const String& subKey)
        : key_(KeyForDeviceEx(device, subKey.Text())), section_(std::string(key_.Text()) + "\\")
    {
    }

    // The settings file counts only when CStore::theReadRegistry is set; a pending change counts
    // either way.
    bool holds(const std::string& name) const
    {
        return (CStore::theReadRegistry && SettingsHoldKey(section_ + name)) ||
               CStore::IsPending(HKEY_LOCAL_MACHINE, key_, name.c_str());
    }

private:
    String key_;
    std::string section_;
};

// Moves toolbar source's values to destination: its own values, its four
// calibration values in the device key and every cell within its grid. A
// cell value that neither toolbar holds is left so: its copy would only
// record the empty value that its absence reads as.
void MoveToolbar(unsigned char device, unsigned long source, unsigned long destination)
{
    const String from = ToolbarSubKey(source);
    const String to = ToolbarSubKey(destination);
    for (const char* name : kToolbarTextKeys)
        CopyToolbarText(device, from, to, name);
    for (const char* name : kToolbarDWORDKeys)
        CopyToolbarDWORD(device, from, to, name);
    for (const char* key : kCalibrationKeys) {
        unsigned long value = 0;
        KWApiGetSettingDWORD(device, (key + std::to_string(source)).c_str(), &value);
        KWApiSetSettingDWORD(device, (key + std::to_string(destination)).c_str(), value);
    }
    // The grid comes from the source, bounded, and the destination's grid values are then
    // overwritten by the copy above.
    const unsigned long rows = Bounded(ToolbarDWORD(device, source, "Rows"));
    const unsigned long columns = Bounded(ToolbarDWORD(device, source, "Columns"));
    const HeldValues inSource(device, from);
    const HeldValues inDestination(device, to);
    // Copies when either side holds the value, so a stale value held only by the destination is
    // overwritten with the source's empty one.
    const auto held = [&](const std::string& name) { return inSource.holds(name) || inDestination.holds(name); };
    for (unsigned long row = 0; row < rows; ++row)
        for (unsigned long column = 0; column < columns; ++column) {
            for (const char* key : kCellTextKeys) {
                const std::string name = CellName(key, row, column);
                if (held(name))
                    CopyToolbarText(device, from, to, name.c_str());
            }
            for (const char* key : kCellDWORDKeys) {
                const std::string name = CellName(key, row, column);
                if (held(name))
                    CopyToolbarDWORD(device, from, to, name.c_str());
            }
        }
}

// Clears the values of a cell; with held, only those the toolbar holds, as a
// value it does not hold reads as a cleared one.
void ClearCell(unsigned char device, unsigned long toolbar, unsigned long row, unsigned long column,
               const HeldValues* held)
{
    const String key = ToolbarSubKey(toolbar);
    for (const char* text : kCellTextKeys) {
        const std::string name = CellName(text, row, column);
        if (held == nullptr || held->holds(name))
            KWApiSetSettingSZEx(device, key.Text(), name.c_str(), "");
    }
    for (const char* number : kCellDWORDKeys) {
        const std::string name = CellName(number, row, column);
        if (held == nullptr || held->holds(name))
            KWApiSetSettingDWORDEx(device, key.Text(), name.c_str(), 0);
    }
}

}  // namespace

String KeyForDeviceEx(unsigned char device, const char* subKey)
{
    // Device 0 or an empty sub-key names the device key itself.
    if (device == 0 || subKey == nullptr || subKey[0] == '\0')
        return CStore::GetDeviceParmPath(device);
    // Built whole: every toolbar value's read and write builds one.
    const String path = CStore::GetDeviceParmPath(device);
    char key[128];
    // snprintf returns the length it needed, so a result below 128 means the key fit; a longer one
    // is built on the heap instead.
    if (std::snprintf(key, sizeof key, "%s\\%s", path.Text(), subKey) < static_cast<int>(sizeof key))
        return key;
    return String((std::string(path.Text()) + "\\" + subKey).c_str());
}

String ToolbarSubKey(unsigned long toolbar)
{
    // ToolbarSubKey(3) gives "Toolbars\\3", relative to the device key.
    return String(("Toolbars\\" + std::to_string(toolbar)).c_str());
}

// The index of the first toolbar below count whose stored name compares equal to name, or -1. Only
// toolbars below kMaxToolbars are searched.
int FindToolbar(unsigned char device, unsigned long count, const char* name, int nameLength,
                int (*compare)(const char*, const char*))
{
    std::vector<char> stored(static_cast<size_t>(nameLength));
    const unsigned long bounded = std::min(count, kMaxToolbars);
    for (unsigned long toolbar = 0; toolbar < bounded; ++toolbar) {
        // Zeroed before every read so a shorter name leaves no bytes of the previous one.
        std::fill(stored.begin(), stored.end(), '\0');
        // A read that fails skips the toolbar instead of comparing a stale buffer.
        if (KWApiGetSettingSZEx(device, ToolbarSubKey(toolbar).Text(), "Toolbar", stored.data(), nameLength) &&
            compare(stored.data(), name) == 0)
            return static_cast<int>(toolbar);
    }
    return -1;
}

int KWApiGetSettingSZEx(unsigned char device, const char* subKey, const char* name, char* buffer, int length)
{
    ApiLock lock;
    const String value = ReadTextEx(device, subKey, name);
    // Nothing is traced and 0 is returned when CopyWhole refuses the value for this buffer.
    if (!CopyWhole(value, buffer, length))
        return 0;
    Trace("KWApiInit - KWApiGetSettingSZ returns -");
    Trace(value.Text());
    return 1;
}

int KWApiSetSettingSZEx(unsigned char device, const char* subKey, const char* name, const char* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    // In the device's own key this name is not stored directly but goes to the calibration-style
    // activation.
    if (std::strcmp(name, "Calibration Style") == 0 && (subKey == nullptr || subKey[0] == '\0'))
        return KWApiActivateCalibrationStyle(device, value, 1);
    CStore::Set(HKEY_LOCAL_MACHINE, KeyForDeviceEx(device, subKey), name, value);
    return 1;
}

int KWApiGetSettingDWORDEx(unsigned char device, const char* subKey, const char* name, unsigned long* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    // Device 0 is taken without validation, as it names the general key.
    if (device != 0 && !KWApiValidateDevice(device))
        return 0;
    *value = CStore::Get(HKEY_LOCAL_MACHINE, KeyForDeviceEx(device, subKey), name, 0ul, 1);
    return 1;
}

int KWApiSetSettingDWORDEx(unsigned char device, const char* subKey, const char* name, unsigned long value)
{
    ApiLock lock;
    TraceCalled(__func__);
    if (device != 0 && !KWApiValidateDevice(device))
        return 0;
    CStore::Set(HKEY_LOCAL_MACHINE, KeyForDeviceEx(device, subKey), name, value);
    return 1;
}

int KWApiGetNamedToolbar(unsigned char device, const char* name)
{
    TraceCalled(__func__);
    ApiLock lock;
    // Names of up to 19 characters are compared in full; longer stored names are cut by the
    // buffer.
    return FindToolbar(device, StoredToolbarCount(device), name, kLookupNameLength, std::strcmp);
}

int KWApiAddToolbar(unsigned char device, const char* name)
{
    TraceCalled(__func__);
    ApiLock lock;
    // The new toolbar takes the index count, the first one past the existing ones.
    const unsigned long count = StoredToolbarCount(device);
    // The new toolbar must be one that lookups find.
    if (count >= kMaxToolbars || FindToolbar(device, count, name, kLookupNameLength, std::strcmp) != -1)
        return 0;
    const String key = ToolbarSubKey(count);
    KWApiSetSettingSZEx(device, key.Text(), "Toolbar", name);
    KWApiSetSettingSZEx(device, key.Text(), "Edge", "None");
    KWApiSetSettingSZEx(device, key.Text(), "Styles", "*");
    KWApiSetSettingDWORDEx(device, key.Text(), "Columns", 1);
    KWApiSetSettingDWORDEx(device, key.Text(), "Rows", 1);
    // The count is written after the toolbar's values, so the new toolbar only joins the lookups
    // once those values exist.
    KWApiSetSettingDWORD(device, "Number Of Toolbars", count + 1);
    return 1;
}

void ClearToolbarCell(unsigned char device, int toolbar, int row, int column)
{
    ClearCell(device, static_cast<unsigned long>(toolbar), static_cast<unsigned long>(row),
              static_cast<unsigned long>(column), nullptr);
}

int KWApiRemoveToolbar(unsigned char device, const char* name)
{
    TraceCalled(__func__);
    // Held throughout: a toolbar added meanwhile would be lost with the count.
    ApiLock lock;
    // Removing 1 of 4 moves 2 to 1 and 3 to 2, sets the count to 3 and clears the cells of 3.
    const unsigned long count = StoredToolbarCount(device);
    const int found = FindToolbar(device, count, name, kLookupNameLength, std::strcmp);
    if (found == -1)
        return 0;
    // The renumbering moves every toolbar up to the last: not one that no
    // lookup sees.
    const unsigned long last = count - 1;
    if (last >= kMaxToolbars)
        return 0;
    // Read before the moves; the moves only read toolbar last and never write it.
    const unsigned long rows = Bounded(ToolbarDWORD(device, last, "Rows"));
    const unsigned long columns = Bounded(ToolbarDWORD(device, last, "Columns"));
    for (unsigned long destination = static_cast<unsigned long>(found); destination < last; ++destination)
        MoveToolbar(device, destination + 1, destination);
    KWApiSetSettingDWORD(device, "Number Of Toolbars", last);
    // Only the cells the old last toolbar holds are cleared, so no empty values are recorded for
    // cells it never had.
    const HeldValues inLast(device, ToolbarSubKey(last));
    for (unsigned long row = 0; row < rows; ++row)
        for (unsigned long column = 0; column < columns; ++column)
            ClearCell(device, last, row, column, &inLast);
    return 1;
}

// The button in first..last with the highest recency, and that recency. Ties keep the earlier
// button, and when no recency is above 0 both outputs are 0.
int KWApiGetRecentToolbarButton(unsigned char device, const char* name, unsigned short first,
                                unsigned short last, unsigned short* button, unsigned long* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    // The failure lines print at every trace level.
    if (!KWApiValidateDevice(device)) {
        std::puts("KWApiGetRecentToolbarButton failed KWApiValidateDevice");
        return 0;
    }
    if (!CIOCtl::IsDriverOpen()) {
        std::puts("KWApiGetRecentToolbarButton failed IsDriverOpen");
        return 0;
    }
    const int toolbar = FindToolbar(device, StoredToolbarCount(device), name, kRecentNameLength, stricmp);
    if (toolbar == -1) {
        std::puts("KWApiGetRecentToolbarButton failed toolbar == 0xffffffff");
        return 0;
    }
    // Both outputs are written only once every request is answered.
    unsigned short bestButton = 0;
    uint64_t best = 0;
    // A wider counter, so that a last button of 0xFFFF ends the loop.
    for (unsigned int each = first; each <= last; ++each) {
        const RecentButtonInput input{static_cast<uint64_t>(toolbar), each, 0};
        RecentButtonOutput output{};
        // One failed request fails the call and leaves both outputs untouched.
        if (!SendRequest(kRecentToolbarButtonCode, device, InputOf(input), OutputInto(&output))) {
            std::puts("KWApiGetRecentToolbarButton failed CIOCtl::IoControl = false");
            return 0;
        }
        // Strictly greater, so an equal recency later in the range does not replace the button
        // already chosen.
        if (output.recency > best) {
            best = output.recency;
            bestButton = static_cast<unsigned short>(each);
        }
    }
    *button = bestButton;
    *value = best;
    return 1;
}

unsigned char KWApiEnableToolbar(unsigned char device, const char* name, int enable)
{
    ApiLock lock;
    TraceDashCalled(__func__);
    EnableToolbarInput input{};
    input.disable = enable == 0 ? 1 : 0;
    // snprintf cuts the name to the field and always ends it with a zero.
    std::snprintf(input.name, sizeof input.name, "%s", name);
    return SendRequest(kEnableToolbarCode, device, InputOf(input));
}
