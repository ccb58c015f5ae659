// A toolbar saved to an ini-form file and loaded again as a new toolbar. The
// file names the device and the toolbar by placeholders.

#include "KwapiToolbarFile.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.h"
#include "FileRules.h"
#include "IOCtl.h"
#include "KwapiToolbars.h"
#include "Request.h"
#include "settings.h"

char gDuplicateToolbarName[kDuplicateToolbarNameSize];
size_t gToolbarFileBytesScanned = 0;

namespace {

const char kDeviceSection[] = "extra-CONTROLLER_NAME";
const char kToolbarSection[] = "extra-toolbar-CONTROLLER_NAME\\TOOLBAR_NUMBER";
const char kToolbarPlaceholder[] = "toolbar TOOLBAR_NUMBER";
const char* const kCalibrationNames[] = {"calx0 toolbar ", "calx1 toolbar ", "caly0 toolbar ", "caly1 toolbar "};
// A calibration name up to its toolbar number.
constexpr size_t kCalibrationNameLength = 14;
const char kTrimmed[] = "\r\n ";

// Lines are read in pieces of at most this many characters; so no value
// passes a settings-change record's text or the duplicate name.
constexpr size_t kLinePiece = 1023;
static_assert(kLinePiece < kRegValueSize && kLinePiece < kDuplicateToolbarNameSize,
              "an imported value fits a record and the duplicate name");

typedef std::vector<std::pair<std::string, std::string>> Pairs;

std::string DWORDText(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%8.8X", static_cast<unsigned>(value & 0xFFFFFFFFul));
    return text;
}

bool WriteSection(FILE* file, const char* name, const Pairs& pairs)
{
    if (std::fprintf(file, "[%s]\n", name) < 0)
        return false;
    for (const auto& pair : pairs)
        if (std::fprintf(file, "%s=%s\n", pair.first.c_str(), OnOneLine(pair.second).c_str()) < 0)
            return false;
    return true;
}

// The toolbar section of the file: the values of section as the settings
// hold them, in the order of their names, after an empty line; nothing when
// the section holds none. Written as the walk goes, copying nothing.
bool WriteToolbarSection(FILE* file, const std::string& section)
{
    const std::string prefix = section + "\\";
    bool headed = false;
    bool written = true;
    settings.Walk(prefix, [&](std::string_view key, std::string_view value) {
        const std::string_view name = key.substr(prefix.size());
        // A value of a section below this one.
        if (name.find('\\') != std::string_view::npos)
            return true;
        if (!headed && std::fprintf(file, "\n[%s]\n", kToolbarSection) < 0)
            return written = false;
        headed = true;
        const std::string line = std::string(name) + "=" + OnOneLine(std::string(value)) + "\n";
        return written = std::fputs(line.c_str(), file) >= 0;
    });
    return written;
}

// The caller's toolbar file whole, when the file rules let it be read and it
// holds at most kLongestToolbarFile bytes.
bool ReadToolbarFile(const char* path, std::string& content)
{
    return ReadByRules(path, FilePlace::Given, kLongestToolbarFile, content) == FileOpened::Opened;
}

// The next read of at most kLinePiece characters of text from at, false at
// its end. A read that meets the end before a line end is not taken. Only
// the piece itself is searched for its line end.
bool NextPiece(const std::string& text, size_t& at, std::string_view& piece)
{
    const size_t window = std::min(kLinePiece, text.size() - at);
    const void* lineEnd = std::memchr(text.data() + at, '\n', window);
    size_t length = kLinePiece;
    if (lineEnd != nullptr)
        length = static_cast<size_t>(static_cast<const char*>(lineEnd) - text.data()) + 1 - at;
    gToolbarFileBytesScanned += lineEnd != nullptr ? length : window;
    if (lineEnd == nullptr && text.size() - at <= kLinePiece)
        return false;
    piece = std::string_view(text).substr(at, length);
    at += length;
    return true;
}

// The hexadecimal digits at the start of text; 0 when there are none.
unsigned long HexValue(const char* text)
{
    unsigned long value = 0;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<unsigned long>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<unsigned long>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value = value * 16 + static_cast<unsigned long>(c - 'A' + 10);
        else
            return value;
    }
}

// Files a kept entry: a value of "0x" and digits is a DWORD, any other a text;
// entries of a toolbar section go to the toolbar's sub-key, the others to the
// device's own key.
void WriteEntry(unsigned char device, const String& toolbarKey, const std::string& section,
                const std::string& name, const std::string& value)
{
    const bool inToolbar = section.find("toolbar") != std::string::npos;
    if (value.size() > 2 && value.compare(0, 2, "0x") == 0) {
        const unsigned long number = HexValue(value.c_str() + 2);
        if (inToolbar)
            KWApiSetSettingDWORDEx(device, toolbarKey, name.c_str(), number);
        else
            KWApiSetSettingDWORD(device, name.c_str(), number);
    } else if (inToolbar) {
        KWApiSetSettingSZEx(device, toolbarKey, name.c_str(), value.c_str());
    } else {
        KWApiSetSettingSZ(device, name.c_str(), value.c_str());
    }
}

// Byte order of two texts given in pieces.
int ComparePieces(const std::array<std::string_view, 3>& a, const std::array<std::string_view, 3>& b)
{
    size_t pieceA = 0, atA = 0, pieceB = 0, atB = 0;
    for (;;) {
        while (pieceA < a.size() && atA == a[pieceA].size())
            ++pieceA, atA = 0;
        while (pieceB < b.size() && atB == b[pieceB].size())
            ++pieceB, atB = 0;
        if (pieceA == a.size() || pieceB == b.size())
            return (pieceA == a.size() ? 0 : 1) - (pieceB == b.size() ? 0 : 1);
        const size_t length = std::min(a[pieceA].size() - atA, b[pieceB].size() - atB);
        if (const int order = a[pieceA].substr(atA, length).compare(b[pieceB].substr(atB, length)))
            return order;
        atA += length;
        atB += length;
    }
}

// The entries an import remembers, each key being a prefix, a backslash and
// the key read. Key and value lie in the file's content (a renamed key in a
// text of its own): an entry holds where, in a few bytes.
class KeptEntries {
public:
    enum Prefix : uint8_t { NoPrefix, DevicePrefix, ToolbarPrefix };

    explicit KeptEntries(const std::string& content) : content_(content)
    {
        entries_.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')));
    }

    void setPrefixes(unsigned char device, unsigned long toolbar)
    {
        prefixes_[DevicePrefix] = "virp\\parameters\\" + std::to_string(device) + "\\";
        prefixes_[ToolbarPrefix] = prefixes_[DevicePrefix] + "toolbars\\" + std::to_string(toolbar);
    }

    // key and value lie in the content.
    void add(Prefix prefix, std::string_view key, std::string_view value)
    {
        entries_.push_back({OffsetOf(key), OffsetOf(value), static_cast<uint16_t>(key.size()),
                            static_cast<uint16_t>(value.size()), prefix, false});
    }

    void addRenamed(Prefix prefix, const std::string& key, std::string_view value)
    {
        entries_.push_back({static_cast<uint32_t>(renamed_.size()), OffsetOf(value), static_cast<uint16_t>(key.size()),
                            static_cast<uint16_t>(value.size()), prefix, true});
        renamed_ += key;
    }

    // Files the entries in the order of their sections, then of their
    // names; of entries with the same key, only the last read.
    void file(unsigned char device, unsigned long toolbar)
    {
        std::stable_sort(entries_.begin(), entries_.end(),
                         [this](const Entry& a, const Entry& b) { return compare(a, b) < 0; });
        const String toolbarKey = ToolbarSubKey(toolbar);
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i + 1 < entries_.size() && compare(entries_[i], entries_[i + 1]) == 0)
                continue;
            std::string section;
            for (const std::string_view piece : sectionOf(entries_[i]))
                section.append(piece);
            WriteEntry(device, toolbarKey, section, std::string(nameOf(entries_[i])),
                       std::string(content_, entries_[i].valueAt, entries_[i].valueLength));
        }
    }

private:
    struct Entry {
        uint32_t keyAt;
        uint32_t valueAt;
        uint16_t keyLength;
        uint16_t valueLength;
        Prefix prefix;
        bool renamed;
    };
    static_assert(kLongestToolbarFile <= UINT32_MAX && kLinePiece <= UINT16_MAX, "an entry holds where its texts lie");

    uint32_t OffsetOf(std::string_view text) const { return static_cast<uint32_t>(text.data() - content_.data()); }

    std::string_view keyOf(const Entry& entry) const
    {
        return std::string_view(entry.renamed ? renamed_ : content_).substr(entry.keyAt, entry.keyLength);
    }

    // The key split at its last backslash: the section in up to three
    // pieces, and the name.
    std::array<std::string_view, 3> sectionOf(const Entry& entry) const
    {
        const std::string_view key = keyOf(entry);
        const size_t slash = key.rfind('\\');
        if (slash == std::string_view::npos)
            return {prefixes_[entry.prefix], {}, {}};
        return {prefixes_[entry.prefix], "\\", key.substr(0, slash)};
    }

    std::string_view nameOf(const Entry& entry) const
    {
        const std::string_view key = keyOf(entry);
        const size_t slash = key.rfind('\\');
        return slash == std::string_view::npos ? key : key.substr(slash + 1);
    }

    int compare(const Entry& a, const Entry& b) const
    {
        if (const int order = ComparePieces(sectionOf(a), sectionOf(b)))
            return order;
        return nameOf(a).compare(nameOf(b));
    }

    const std::string& content_;
    std::string renamed_;
    std::array<std::string, 3> prefixes_;
    std::vector<Entry> entries_;
};

}  // namespace

bool WriteIniSectionToFile(char device, unsigned long toolbar, const char* section, const char* path)
{
    // The calibration reads take the library lock: it comes first.
    ApiLock lock;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(myglobs::theInstance().mutex);
    // Written into a new file that replaces the old one whole.
    return ReplaceByRules(path, FilePlace::Given, [&](FILE* file) {
        Pairs calibration;
        for (const char* name : kCalibrationNames) {
            unsigned long value = 0;
            KWApiGetSettingDWORD(static_cast<unsigned char>(device), (name + std::to_string(toolbar)).c_str(),
                                 &value);
            calibration.emplace_back(std::string(name) + "TOOLBAR_NUMBER", DWORDText(value));
        }
        // The toolbar as the settings file holds it after the calibration
        // reads, which may read the file again; the walk reads nothing.
        Settings::ReadSettings();
        return WriteSection(file, kDeviceSection, calibration) && WriteToolbarSection(file, section);
    });
}

int ImportToolbarFromFile(unsigned char device, const char* path)
{
    gDuplicateToolbarName[0] = '\0';
    // Every value of the file would land in the general key of device 0, and
    // only the texts in a device that is not valid.
    if (device == 0 || !KWApiValidateDevice(device))
        return -1;
    std::string content;
    if (!ReadToolbarFile(path, content))
        return -1;
    unsigned long toolbar = 0;
    bool started = false;
    KeptEntries entries(content);
    std::string_view line;
    size_t at = 0;
    while (NextPiece(content, at, line)) {
        line = line.substr(0, line.find_last_not_of(kTrimmed) + 1);
        if (line.empty())
            continue;
        if (line[0] == '[') {
            if (started)
                continue;
            started = true;
            KWApiGetSettingDWORD(device, "Number Of Toolbars", &toolbar);
            // The new toolbar must be one that lookups find.
            if (toolbar >= kMaxToolbars)
                return -1;
            entries.setPrefixes(device, toolbar);
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key.find(kToolbarPlaceholder) != std::string_view::npos) {
            entries.addRenamed(started ? KeptEntries::DevicePrefix : KeptEntries::NoPrefix,
                               std::string(key.substr(0, kCalibrationNameLength)) + std::to_string(toolbar), value);
            continue;
        }
        entries.add(started ? KeptEntries::ToolbarPrefix : KeptEntries::NoPrefix, key, value);
        if (key == "toolbar" &&
            FindToolbar(device, toolbar, std::string(value).c_str(), kDuplicateToolbarNameSize, std::strcmp) != -1) {
            std::snprintf(gDuplicateToolbarName, sizeof gDuplicateToolbarName, "%.*s", static_cast<int>(value.size()),
                          value.data());
            return -1;
        }
    }
    // Recorded only now, so a refusal leaves nothing behind.
    if (started)
        KWApiSetSettingDWORD(device, "Number Of Toolbars", toolbar + 1);
    entries.file(device, toolbar);
    return static_cast<int>(toolbar);
}

int KWApiSaveToolbar(unsigned char device, int toolbar, const char* path)
{
    ApiLock lock;
    TraceDashCalled(__func__);
    if (toolbar < 0)
        return 0;
    const std::string section =
        "virp\\parameters\\" + std::to_string(device) + "\\toolbars\\" + std::to_string(toolbar);
    return WriteIniSectionToFile(static_cast<char>(device), static_cast<unsigned long>(toolbar), section.c_str(),
                                 path)
               ? 1
               : 0;
}

int KWApiLoadToolbar(unsigned char device, const char* path, int* toolbar)
{
    ApiLock lock;
    TraceDashCalled(__func__);
    const int imported = ImportToolbarFromFile(device, path);
    if (toolbar != nullptr)
        *toolbar = imported;
    KWApiApply();
    return imported == -1 ? 0 : 1;
}
