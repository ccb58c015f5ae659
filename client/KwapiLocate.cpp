// The locating functions of the KWApi family: language-dependent files in the
// suite's folders, help-file names and the eight-plus-three form of names.

#include "KwapiLocate.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "Common.h"
#include "FileRules.h"
#include "Store.h"
#include "linux.h"

namespace {

constexpr char kLanguageToken[] = "[LANG]";
constexpr char kFallbackLanguage[] = "EN";
constexpr char kTemporarySubfolder[] = "KWTEMP";
constexpr int kLanguageLength = 16;
constexpr int kCustomisationLength = 64;
constexpr int kFolderLength = 256;
constexpr int kLocaleLength = 256;
constexpr unsigned int kPrimaryLanguageMask = 0xff;
// A replacement longer than its token can grow the text for ever ("aab" with
// "ab" replaced by "bbaa"); every occurrence is replaced only where the text
// stays within this, the longest text the library's strings are made for.
constexpr size_t kLongestReplacedText = 32766;

// Two-letter codes of the primary languages of Windows locale numbers.
const struct {
    unsigned int primary;
    const char* code;
} kLanguageCodes[] = {
    {0x01, "AR"}, {0x02, "BG"}, {0x03, "CA"}, {0x04, "ZH"}, {0x05, "CS"}, {0x06, "DA"},
    {0x07, "DE"}, {0x08, "EL"}, {0x09, "EN"}, {0x0a, "ES"}, {0x0b, "FI"}, {0x0c, "FR"},
    {0x0d, "HE"}, {0x0e, "HU"}, {0x0f, "IS"}, {0x10, "IT"}, {0x11, "JA"}, {0x12, "KO"},
    {0x13, "NL"}, {0x14, "NO"}, {0x15, "PL"}, {0x16, "PT"}, {0x18, "RO"}, {0x19, "RU"},
    {0x1a, "HR"}, {0x1b, "SK"}, {0x1c, "SQ"}, {0x1d, "SV"}, {0x1e, "TH"}, {0x1f, "TR"},
    {0x21, "ID"}, {0x22, "UK"}, {0x23, "BE"}, {0x24, "SL"}, {0x25, "ET"}, {0x26, "LV"},
    {0x27, "LT"}, {0x2a, "VI"},
};

const struct {
    bool customised;  // else "General"
    bool configuredLanguage;  // else "EN"
    const char* extension;
} kHelpCandidates[] = {
    {true, true, "chm"},   {true, true, "hlp"},   {true, false, "chm"},  {true, false, "hlp"},
    {false, true, "chm"},  {false, true, "hlp"},  {false, false, "chm"}, {false, false, "hlp"},
};

// The general setting read into a buffer of length bytes; false when it does
// not fit.
bool ReadGeneralSetting(const char* name, int length, String& value)
{
    char buffer[kFolderLength] = {};
    if (!KWApiGetSettingSZ(0, name, buffer, length))
        return false;
    value = buffer;
    return true;
}

// A name part from the settings: empty when it does not fit or could lead out
// of a folder.
String NamePartSetting(const char* name, int length)
{
    String value;
    if (!ReadGeneralSetting(name, length, value) || std::strchr(value, '/') != nullptr ||
        std::strstr(value, "..") != nullptr)
        return String();
    return value;
}

// The two-letter code of the registry image's locale; "EN" when it cannot be
// read or mapped.
String LocaleLanguage()
{
    char locale[kLocaleLength] = {};
    unsigned int number = 0;
    if (ReadRegistry(HKEY_CURRENT_USER, "Control Panel\\International", "Locale", locale,
                     sizeof locale) &&
        std::sscanf(locale, "%x", &number) == 1)
        for (const auto& language : kLanguageCodes)
            if (language.primary == (number & kPrimaryLanguageMask))
                return language.code;
    return kFallbackLanguage;
}

String WithLanguage(const String& pattern, const String& language)
{
    String name = pattern;
    ReplaceToken(name, kLanguageToken, language);
    return name;
}

// A file of the temporary folder, a shared place, counts only when private.
bool PrivateFileExists(const String& folder, const String& name)
{
    int fd;
    if (OpenByRules(std::string(folder) + "/" + static_cast<const char*>(name), FilePlace::Shared, fd) !=
        FileOpened::Opened)
        return false;
    close(fd);
    return true;
}

// The candidates after the pattern itself, each with the language, then "EN".
String FindInFolders(const String& pattern, const String& language)
{
    const String names[] = {WithLanguage(pattern, language),
                            WithLanguage(pattern, kFallbackLanguage)};
    const MorphFolders& folders = TheMorphFolders();
    for (const String& name : names)
        if (FileExists(folders.relative.c_str() + name))
            return folders.relative.c_str() + name;
    const String temporary = String(folders.temporary.c_str()) + "/" + kTemporarySubfolder;
    for (const String& name : names)
        if (PrivateFileExists(temporary, name))
            return temporary + "/" + name;
    // A folder that does not fit its buffer is not probed at all.
    String virpFolder;
    if (!ReadGeneralSetting("VIRP Folder", kFolderLength, virpFolder))
        return String();
    for (const String& name : names)
        if (FileExists(virpFolder + "/" + name))
            return virpFolder + "/" + name;
    return String();
}

// What replacing the first occurrence of token until none is left gives, or
// false when the text would grow past kLongestReplacedText (or its own length,
// when longer) on the way. Characters move one at a time from rest to done,
// which never holds the token; when done ends with it, it is the first
// occurrence: it goes, and the replacement goes back to the front of rest.
bool ReplaceUntilNoneLeft(const std::string& text, const std::string& token,
                          const std::string& replacement, std::string& replaced)
{
    const size_t longest = std::max(text.size(), kLongestReplacedText);
    std::string done;
    // Reversed, so the next character is at the back.
    std::string rest(text.rbegin(), text.rend());
    const std::string reversed(replacement.rbegin(), replacement.rend());
    while (!rest.empty()) {
        done += rest.back();
        rest.pop_back();
        if (done.size() < token.size() ||
            done.compare(done.size() - token.size(), token.size(), token) != 0)
            continue;
        done.resize(done.size() - token.size());
        rest += reversed;
        if (done.size() + rest.size() > longest)
            return false;
    }
    replaced = done;
    return true;
}

String TemporaryFolder()
{
    char folder[kFolderLength];
    GetTempPath(sizeof folder, folder);
    folder[sizeof folder - 1] = '\0';
    return folder;
}

}  // namespace

MorphFolders& TheMorphFolders()
{
    static MorphFolders folders{"c:/ZuraVodev/", static_cast<const char*>(TemporaryFolder())};
    return folders;
}

String LocateMorphFile(const String& pattern)
{
    String language = NamePartSetting("Language", kLanguageLength);
    if (language.IsEmpty())
        language = LocaleLanguage();
    const String found = FileExists(pattern) ? pattern : FindInFolders(pattern, language);
    if (found.IsEmpty())
        Trace(String("LocateMorphFile fails to locate ") + pattern);
    else
        Trace(String("LocateMorphFile returns ") + found);
    return found;
}

int KWApiLocateMorphFile(const char* pattern, char* buffer, unsigned int length)
{
    const String found = LocateMorphFile(pattern);
    if (length < static_cast<unsigned int>(found.GetLength()) + 1)
        return 0;
    std::memcpy(buffer, static_cast<const char*>(found), found.GetLength() + 1);
    return found.IsEmpty() ? 0 : 1;
}

void KWApiGetHelpFileName(char* buffer, int length)
{
    ApiLock lock;
    TraceCalled(__func__);
    const String customisation = NamePartSetting("Customisation", kCustomisationLength);
    const String language = NamePartSetting("Language", kLanguageLength);
    String found;
    for (const auto& candidate : kHelpCandidates)
        if (TestHelpFileName(candidate.customised ? customisation : String("General"),
                             candidate.configuredLanguage ? language : String(kFallbackLanguage),
                             candidate.extension, found))
            break;
    CopyAtMost(found, buffer, length);
}

int TestHelpFileName(const String& base, const String& language, const String& extension,
                     String& result)
{
    result = LocateMorphFile(base + "-" + language + "." + extension);
    return result.IsEmpty() ? 0 : 1;
}

int FileExists(const String& path)
{
    int fd;
    if (OpenByRules(static_cast<const char*>(path), FilePlace::Given, fd) != FileOpened::Opened)
        return 0;
    close(fd);
    return 1;
}

int ReadRegistry(unsigned long hive, const char* key, const char* name, char* buffer, int size)
{
    unsigned long handle = 0;
    if (RegOpenKeyEx(hive, key, 0, 0, &handle) != 0)
        return 0;
    unsigned long type = REG_SZ;
    unsigned long bytes = size > 0 ? static_cast<unsigned long>(size) : 0;
    const long result = RegQueryValueEx(handle, name, nullptr, &type,
                                        reinterpret_cast<unsigned char*>(buffer), &bytes);
    RegCloseKey(handle);
    return result == 0 ? 1 : 0;
}

int ReplaceToken(String& text, const String& token, const String& replacement)
{
    if (std::strstr(text, token) == nullptr)
        return 0;
    text = SpliceAtToken(text, token, replacement);
    return 1;
}

int ReplaceTokens(String& text, const String& token, const String& replacement)
{
    if (token.IsEmpty() || std::strstr(replacement, token) != nullptr)
        return 0;
    std::string replaced;
    if (ReplaceUntilNoneLeft(static_cast<const char*>(text), static_cast<const char*>(token),
                             static_cast<const char*>(replacement), replaced))
        text = replaced.c_str();
    return 0;
}

void ShortenFileName(String& name)
{
    name.ToUpper();
    if (name.GetLength() >= 3 && name.Right(3) == String(".QM"))
        return;
    String result;
    if (std::isdigit(static_cast<unsigned char>(static_cast<const char*>(name)[0])))
        result = "@";
    KWCArray<String, String> fields;
    KWSplitString(fields, name, ".");
    if (fields.m_Size > 0) {
        const String& first = fields.m_Data[0];
        const int length = first.GetLength();
        if (length > 3 && first.Left(3) == String("DLG"))
            result += first.Left(4) + first.Right(4);
        else if (length > 8)
            result += first.Left(5) + first.Right(3);
        else
            result += first;
    }
    if (fields.m_Size > 1)
        result += "." + fields.m_Data[1].Left(3);
    name = result;
}
