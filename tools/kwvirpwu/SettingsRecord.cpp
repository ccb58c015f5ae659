/*
 * Turns one fixed-layout settings record into a SettingsChange. The category picks the ini
 * section, and the NUL-terminated name field gives the key. The value type decides the value: a
 * DWORD becomes hex text, text has its line feed escaped, binary becomes hex bytes, and a deletion
 * becomes a removal. A field that cannot be read, or could not be stored back in an ini line,
 * refuses the record and puts the reason in refusal.
 */
#include "SettingsRecord.h"

#include "FrameCodec.h"
#include "IniDocument.h"

#include <cstring>

namespace kwvirpwu {

namespace {

// Field offsets and sizes of a record.
constexpr std::size_t kDeviceAt = 0;
// The fields sit at fixed offsets, and each block starts where the one before it ends; e.g. the
// name block starts at 24 + 256 = 280 and the value block at 280 + 1024 = 1304.
constexpr std::size_t kSubIndexAt = 8;
constexpr std::size_t kValueTypeAt = 16;
constexpr std::size_t kCategoryAt = 20;
constexpr std::size_t kSubKeyAt = 24;
constexpr std::size_t kSubKeySize = 256;
constexpr std::size_t kNameAt = 280;
constexpr std::size_t kNameSize = 1024;
constexpr std::size_t kValueAt = 1304;
constexpr std::size_t kValueSize = 4096;
constexpr std::size_t kDwordValueAt = 5400;

const std::string kGeneralPath = "virp\\parameters";
const std::string kProfilePath = "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\";

// The text of a NUL-terminated field; nullopt when the field holds no NUL.
std::optional<std::string> terminatedText(const std::uint8_t* field, std::size_t size)
{
    // A field that fills its whole size without a NUL is refused rather than read past its end.
    const void* nul = std::memchr(field, 0, size);
    if (nul == nullptr)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(field), static_cast<const std::uint8_t*>(nul) - field);
}

// Device "0" names the general path itself, while any other device gets its own subkey under it.
std::string devicePath(const std::string& device) { return device == "0" ? kGeneralPath : kGeneralPath + "\\" + device; }

// The section of a category's records, nullopt for an unknown category. Device numbers of
// category 1 are signed (a signed 32-bit number widened with its sign), the others unsigned.
std::optional<std::string> sectionOf(std::int32_t category, std::uint64_t device, std::uint64_t subIndex,
                                     const std::string& subKey)
{
    const std::string number = std::to_string(device);
    const std::string sub = "\\" + std::to_string(subIndex);
    switch (category) {
    case 0: return std::string("control panel\\mouse");
    // Category 1 prints the device signed, so an all-ones device field gives "-1"; the other
    // categories print it unsigned.
    case 1: return devicePath(std::to_string(static_cast<std::int64_t>(device)));
    case 2: return kGeneralPath;
    case 3: return kGeneralPath + "\\controller";
    case 4: return std::string("control panel\\desktop");
    case 5: return devicePath(number) + "\\calibration styles" + sub;
    case 6: return devicePath(number) + "\\toolbars" + sub;
    case 7: return std::string("virp");
    case 8: return devicePath(number) + "\\macros" + sub;
    case 10: return kProfilePath + "services\\smimini\\device0";
    // An empty sub-key leaves the video section itself, with no trailing backslash.
    case 11: return kProfilePath + "control\\video" + (subKey.empty() ? "" : "\\" + subKey);
    default: return std::nullopt;
    }
}

std::string binaryText(const std::uint8_t* bytes, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "hex:";
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0)
            text += ',';
        // Each byte becomes two lower-case hex digits, separated by commas; e.g. bytes 0x0A 0xFF
        // give "hex:0a,ff".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// A text value as kwvirp.ini holds it: its first line feed as the two characters "\n".
std::optional<std::string> storedText(std::string text)
{
    const std::size_t lineFeed = text.find('\n');
    if (lineFeed != std::string::npos)
        text.replace(lineFeed, 1, "\\n");
    // A second line feed is left unescaped and would split the ini line, so the text is refused.
    if (text.find('\n') != std::string::npos)
        return std::nullopt;
    return text;
}

}  // namespace

std::optional<SettingsChange> decodeSettingsRecord(const std::uint8_t* record, std::string& refusal)
{
    const auto category = static_cast<std::int32_t>(loadLittleEndian(record + kCategoryAt, 4));
    const auto valueType = static_cast<std::int32_t>(loadLittleEndian(record + kValueTypeAt, 4));
    // The 8-byte DWORD field serves two types: for binary values it holds the length, and for
    // DWORD values only its low 32 bits are kept.
    const std::uint64_t dwordValue = loadLittleEndian(record + kDwordValueAt, 8);

    std::string subKey;
    // Only category 11 uses the sub-key, so other categories are never refused for a bad one.
    if (category == 11) {
        const std::optional<std::string> text = terminatedText(record + kSubKeyAt, kSubKeySize);
        if (!text) {
            refusal = "sub-key without its terminating zero";
            return std::nullopt;
        }
        if (text->find('\n') != std::string::npos) {
            refusal = "sub-key with a line feed";
            return std::nullopt;
        }
        subKey = *text;
    }
    const std::optional<std::string> section = sectionOf(category, loadLittleEndian(record + kDeviceAt, 8),
                                                         loadLittleEndian(record + kSubIndexAt, 8), subKey);
    if (!section) {
        refusal = "unknown category " + std::to_string(category);
        return std::nullopt;
    }
    const std::optional<std::string> name = terminatedText(record + kNameAt, kNameSize);
    if (!name) {
        refusal = "value name without its terminating zero";
        return std::nullopt;
    }
    // isStorableName refuses a name with a line feed or "=", or one starting with "[", because
    // such a line would not read back as this key.
    if (!isStorableName(*name)) {
        refusal = "value name that cannot stand in an ini line";
        return std::nullopt;
    }

    SettingsChange change{*section, *name, std::nullopt};
    switch (valueType) {
    case kDwordType:
        change.value = dwordText(static_cast<std::uint32_t>(dwordValue));
        break;
    case kTextType: {
        const std::optional<std::string> text = terminatedText(record + kValueAt, kValueSize);
        if (!text) {
            refusal = "text value without its terminating zero";
            return std::nullopt;
        }
        change.value = storedText(*text);
        if (!change.value) {
            refusal = "text value with more than one line feed";
            return std::nullopt;
        }
        break;
    }
    case kBinaryType:
        // The length may be at most the value field's 4096 bytes. Binary bytes need no NUL, so no
        // terminator check applies.
        if (dwordValue > kValueSize) {
            refusal = "binary length " + std::to_string(dwordValue) + " above " + std::to_string(kValueSize);
            return std::nullopt;
        }
        change.value = binaryText(record + kValueAt, static_cast<std::size_t>(dwordValue));
        break;
    case kDeletionType:
        // A deletion leaves value empty, and SettingsFile::apply turns that into removing the
        // name.
        break;
    default:
        refusal = "unknown value type " + std::to_string(valueType);
        return std::nullopt;
    }
    return change;
}

}  // namespace kwvirpwu
