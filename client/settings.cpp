#include "settings.h"

#include "Common.h"
#include "FileRules.h"
#include "linux.h"
#include "settingsLook.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

SettingsMap settings;
std::string lastReadTime;
bool noreadhack = false;
bool gAllowFlushHack = false;
bool gUnixInstalling = false;

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Guard;

const char kFileName[] = "kwvirp.ini";
const char kBackupPrefix[] = "kwvirp.ini.bak.2";
const char kEof[] = "<eof>";
constexpr size_t kLinePiece = 65534;
// Longer lines are not settings: they are skipped unread.
constexpr size_t kLongestLine = 1 << 20;
constexpr int kAttempts = 16;
constexpr int kAttemptsBeforeRecovery = 11;
constexpr int kOneSecond = 1000000;

void LowerAscii(std::string& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
}

// The file as last opened. A stamp taken within one step of the file's
// times after its last change cannot tell a later change of the same size in
// that step: until it can, a look compares the content with the digest of
// what was read. lastReadTime holds the stamp as text; emptying that text
// forces a read.
FileStamp lastReadStamp;
bool stampVouches = false;
std::uint64_t lastReadDigest = 0;

// The generation the looker gave the file as last handed to it; 0 while the
// path is new and no read has handed it the file there.
std::uint64_t lookerGeneration = 0;

long long LookInterval()
{
    return std::chrono::nanoseconds(TheSettingsPlaces().lookInterval).count();
}

// Hands the looker the file as the last read or look found it.
void HandOver(const myglobs& globs)
{
    lookerGeneration = HandToLooker({globs.path, lastReadStamp, stampVouches},
                                    NowIn(CLOCK_MONOTONIC_COARSE), LookInterval());
}

void TakeStamp(FILE* file)
{
    const long long wallNow = NowIn(CLOCK_REALTIME_COARSE);  // before the status, as TimesVouch needs
    struct stat status;
    if (fstat(fileno(file), &status) != 0) {
        lastReadTime.clear();
        return;
    }
    lastReadStamp = StampOf(status);
    stampVouches = TimesVouch(status, wallNow);
    if (!stampVouches) {
        // Taken before the parse reads the file: a change in between shows
        // as another digest at the next look. Nothing has been read through
        // the stream yet, so the rewind puts it back at the start.
        const bool digested = DigestOf(fileno(file), lastReadDigest);
        std::rewind(file);
        if (!digested) {
            lastReadTime.clear();
            return;
        }
    }
    char text[128];
    std::snprintf(text, sizeof text, "%llu:%llu:%lld.%09ld:%lld.%09ld:%lld",
                  static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino),
                  static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
                  static_cast<long long>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec,
                  static_cast<long long>(status.st_size));
    lastReadTime = text;
    HandOver(myglobs::theInstance());
}

FilePlace PlaceOf(bool needsTrust)
{
    return needsTrust ? FilePlace::Shared : FilePlace::Given;
}

bool SameContent(const myglobs& globs)
{
    FILE* file = OpenStreamByRules(globs.path, PlaceOf(globs.pathNeedsTrust));
    if (file == nullptr)
        return false;
    std::uint64_t digest;
    const bool same = DigestOf(fileno(file), digest) && digest == lastReadDigest;
    std::fclose(file);
    return same;
}

// When a read last looked at the file, on the coarse monotonic clock, and
// for which path. Within the look interval after it the file counts as
// unchanged, so a change anyone makes anywhere is seen within that interval
// and a clock tick; a change of this process's own empties lastReadTime.
long long lastLook = 0;
std::string lastLookPath;

// A read's own look: the path still shows the stamp and, while the stamp
// does not vouch, the content the digest.
bool LookedUnchanged(const myglobs& globs)
{
    const long long wallNow = NowIn(CLOCK_REALTIME_COARSE);
    struct stat status;
    if (stat(globs.path.c_str(), &status) != 0 || !SameStamp(status, lastReadStamp))
        return false;
    if (stampVouches)
        return true;
    if (!SameContent(globs))
        return false;
    stampVouches = TimesVouch(status, wallNow);
    return true;
}

// The looker's word on the file as last read. Unchanged counts as a look of
// the read's own at the time the looker looked.
LookerSays AskTheLooker(long long now, long long interval)
{
    const LookerVerdict verdict = AskLooker(lookerGeneration, now, interval);
    if (verdict.says == LookerSays::Unchanged)
        lastLook = verdict.lookedAt;
    return verdict.says;
}

bool UnchangedSinceLastRead(const myglobs& globs)
{
    const long long now = NowIn(CLOCK_MONOTONIC_COARSE);
    const long long interval = LookInterval();
    const bool known = !lastReadTime.empty() && globs.path == lastLookPath;
    if (known && now - lastLook < interval)
        return true;
    const LookerSays says = known ? AskTheLooker(now, interval) : LookerSays::Unknown;
    if (says == LookerSays::Unchanged)
        return true;
    // Taken before the look, so that nothing after it goes unseen.
    lastLook = now;
    lastLookPath = globs.path;
    if (lastReadTime.empty() || says == LookerSays::Changed)
        return false;  // a read of the file follows
    const bool vouchedBefore = stampVouches;
    if (!LookedUnchanged(globs))
        return false;
    // The looker takes over once the stamp vouches.
    if (lookerGeneration == 0 || stampVouches != vouchedBefore)
        HandOver(globs);
    return true;
}

// A shared place counts only with a file that the rules let be read there.
bool IsTrustedFile(const std::string& path)
{
    int fd;
    if (OpenByRules(path, FilePlace::Shared, fd) != FileOpened::Opened)
        return false;
    close(fd);
    return true;
}

// Searches the content up to its first zero byte, a block at a time.
bool FileHoldsEof(const std::string& path, bool needsTrust)
{
    FILE* file = OpenStreamByRules(path, PlaceOf(needsTrust));
    if (file == nullptr)
        return false;
    constexpr size_t kKeep = sizeof kEof - 2;
    std::string window;
    char block[4096];
    size_t got;
    bool found = false;
    while (!found && (got = std::fread(block, 1, sizeof block, file)) > 0) {
        const size_t text = std::find(block, block + got, '\0') - block;
        window.append(block, text);
        found = window.find(kEof) != std::string::npos;
        if (text < got)
            break;
        window.erase(0, window.size() - std::min(window.size(), kKeep));
    }
    std::fclose(file);
    return found;
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Takes one line into the map; true when it is the closing line.
bool TakeLine(std::string_view line, std::string& section,
              SettingsMap& values)
{
    static const char trimChars[] = "\r\n ";
    size_t last = line.find_last_not_of(trimChars);
    if (last == std::string_view::npos)
        return false;
    line = line.substr(0, last + 1);
    if (line == kEof)
        return true;
    if (line[0] == '[') {
        section.assign(line.substr(1, line.size() - std::min<size_t>(line.size(), 2)));
        LowerAscii(section);
        return false;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    std::string key;
    key.reserve(section.size() + 1 + equals);
    key.append(section).append(1, '\\').append(line.substr(0, equals));
    LowerAscii(key);
    std::string value(line.substr(equals + 1));
    if (std::string_view(key).substr(section.size() + 1) == "virp folder" &&
        value == "%24%\\%APPDIR%")
        value = GetSettingsFolder();
    values.Assign(key, value);
    return false;
}

// Calls take with every line ended by a line feed, without it. A line longer
// than kLongestLine is skipped whole, so memory stays bounded whatever the
// file holds.
template <class Take>
void ForEachLine(FILE* file, Take take)
{
    std::string line;
    bool overlong = false;
    char block[16384];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        for (const char* at = block; at < block + got;) {
            const char* feed = static_cast<const char*>(std::memchr(at, '\n', block + got - at));
            const char* stop = feed != nullptr ? feed : block + got;
            overlong = overlong || line.size() + (stop - at) > kLongestLine;
            if (overlong)
                line.clear();
            else
                line.append(at, stop);
            if (feed == nullptr)
                break;
            if (!overlong)
                take(std::string_view(line));
            line.clear();
            overlong = false;
            at = feed + 1;
        }
    }
}

// Reads every line ended by a line feed; true when one of them is "<eof>".
bool ParseSettings(FILE* file, SettingsMap& values)
{
    std::string section;
    bool complete = false;
    ForEachLine(file, [&](std::string_view line) {
        for (size_t at = 0; at < line.size(); at += kLinePiece)
            complete = TakeLine(line.substr(at, kLinePiece), section, values) || complete;
    });
    return complete;
}

// Names of the backups listed in the installation folder, greatest first.
std::vector<std::string> BackupNames()
{
    std::vector<std::string> names = ListByRules(GetSettingsFolder(), FilePlace::Given, kBackupPrefix);
    std::sort(names.rbegin(), names.rend());
    return names;
}

// What a recovery depends on: the reader, the file it restores, the folder
// the backups are listed in and the backups the rules let it use, each by
// its status. A recovery runs once for one state; while the state holds,
// another would find what the last one found.
struct RecoveryState {
    struct Seen {
        std::string path;
        bool exists;
        dev_t device;
        ino_t inode;
        struct timespec modified;
        struct timespec changed;
        off_t size;
        bool operator==(const Seen& other) const
        {
            return path == other.path && exists == other.exists &&
                   (!exists || (device == other.device && inode == other.inode && size == other.size &&
                                Same(modified, other.modified) && Same(changed, other.changed)));
        }
        static bool Same(const struct timespec& a, const struct timespec& b)
        {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        }
    };
    uid_t reader = 0;
    std::vector<Seen> seen;  // the file, the folder, then the backups
    bool operator==(const RecoveryState& other) const { return reader == other.reader && seen == other.seen; }
};
RecoveryState lastRecovery;
bool recovered = false;  // lastRecovery holds the state of a recovery run

RecoveryState::Seen SeenNow(const std::string& path)
{
    struct stat status;
    RecoveryState::Seen seen{path, stat(path.c_str(), &status) == 0, 0, 0, {}, {}, 0};
    if (seen.exists)
        seen = {path, true, status.st_dev, status.st_ino, status.st_mtim, status.st_ctim, status.st_size};
    return seen;
}

// The state now for the backups last listed; false when it is the state of
// the last recovery run.
bool RecoveryStateChanged(const std::string& path, RecoveryState& now)
{
    now.reader = geteuid();
    now.seen = {SeenNow(path), SeenNow(GetSettingsFolder())};
    if (!recovered || lastRecovery.seen.size() < 2)
        return true;
    for (size_t backup = 2; backup < lastRecovery.seen.size(); ++backup)
        now.seen.push_back(SeenNow(lastRecovery.seen[backup].path));
    return !(now == lastRecovery);
}

// Refused: there is a file, but the rules refuse it; it is never replaced.
enum class ReadResult { NotOpened, Refused, Incomplete, Complete };

// Parses an opened file (null: none) into values and closes it.
ReadResult ParseAndClose(FILE* file, SettingsMap& values)
{
    if (file == nullptr)
        return ReadResult::NotOpened;
    const bool complete = ParseSettings(file, values);
    std::fclose(file);
    return complete ? ReadResult::Complete : ReadResult::Incomplete;
}

// Copies the rest of one open file into another.
bool CopyRest(FILE* from, FILE* to)
{
    char block[16384];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, from)) > 0)
        if (std::fwrite(block, 1, got, to) != got)
            return false;
    return !std::ferror(from);
}

// A backup is restored only when the reader would take it as complete:
// "<eof>" inside a line, or on a last line without its line feed, is not
// enough. It is checked and copied through one open, so what is copied is
// what was checked.
bool RestoreWhenComplete(const std::string& backup, const myglobs& globs)
{
    FILE* file = OpenStreamByRules(backup, PlaceOf(globs.pathNeedsTrust));
    if (file == nullptr)
        return false;
    SettingsMap values;
    const bool complete = ParseSettings(file, values);
    if (complete) {
        std::rewind(file);
        ReplaceByRules(globs.path, PlaceOf(globs.pathNeedsTrust),
                       [file](FILE* copy) { return CopyRest(file, copy); });
    }
    std::fclose(file);
    return complete;
}

// The map takes the file's values only when the file is complete, so a file
// caught half written never shows.
ReadResult ReadAttempt(const myglobs& globs)
{
    FileOpened how;
    FILE* file = OpenStreamByRules(globs.path, PlaceOf(globs.pathNeedsTrust), &how);
    if (how == FileOpened::Refused)
        return ReadResult::Refused;
    if (file != nullptr)
        TakeStamp(file);
    SettingsMap values;
    const ReadResult result = ParseAndClose(file, values);
    if (result == ReadResult::Complete)
        settings.swap(values);
    return result;
}

void PauseBetweenAttempts()
{
    TheSettingsPlaces().pauseBetweenAttempts();
}

void UsePath(const std::string& path, bool needsTrust)
{
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    globs.path = path;
    globs.pathNeedsTrust = needsTrust;
    lastLookPath.clear();  // a path set anew is looked at by the next read
    lookerGeneration = 0;
}

}  // namespace

myglobs& myglobs::theInstance()
{
    static myglobs instance;
    return instance;
}

SettingsPlaces& TheSettingsPlaces()
{
    static SettingsPlaces places{"/opt/kwvirplx/", "/tmp/", [] { OurSleep(kOneSecond); }};
    return places;
}

std::string GetSettingsFolder()
{
    return TheSettingsPlaces().installFolder;
}

std::string GetTempFolder()
{
    return TheSettingsPlaces().tempFolder;
}

void Settings::SetSettingPath(const std::string& folder)
{
    const bool slashed = !folder.empty() && folder.back() == '/';
    UsePath(folder + (slashed ? "" : "/") + kFileName, false);
}

void ForceSettings(const std::string& path)
{
    UsePath(path, false);
}

bool Settings::Healthy()
{
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    return !globs.path.empty() && FileHoldsEof(globs.path, globs.pathNeedsTrust);
}

bool TestFile(const char* path)
{
    return FileHoldsEof(path, false);
}

bool FileExists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

void Settings::SetDriverUpdateDone()
{
    Guard guard(myglobs::theInstance().mutex);
    lastReadTime.clear();
}

void Settings::LocateSettings()
{
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    if (!globs.path.empty())
        return;
    if (gUnixInstalling) {
        std::string installer = GetTempFolder() + "kwtemp/opt/kwvirplx/" + kFileName;
        if (IsTrustedFile(installer))
            UsePath(installer, true);
        return;
    }
    std::string installed = GetSettingsFolder() + kFileName;
    if (FileExists(installed)) {
        UsePath(installed, false);
        return;
    }
    // Shared and relative places count only with a trustworthy file; the
    // working folder is the last resort, whether or not the file is there.
    const std::string local = std::string("./") + kFileName;
    const std::string temporary = GetTempFolder() + "kwtemp/" + kFileName;
    const bool useTemporary = !IsTrustedFile(local) && IsTrustedFile(temporary);
    UsePath(useTemporary ? temporary : local, true);
}

void Settings::ReadSettings()
{
    LocateSettings();
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    if (UnchangedSinceLastRead(globs))
        return;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const ReadResult result = ReadAttempt(globs);
        if (result == ReadResult::Complete)
            return;
        if (attempt == kAttempts || result == ReadResult::Refused)
            break;  // the map keeps the last complete file's values
        if (result == ReadResult::NotOpened) {
            RecoverSettings();
            continue;
        }
        if (attempt > kAttemptsBeforeRecovery)
            RecoverSettings();
        PauseBetweenAttempts();
    }
    globs.path.clear();
}

void Settings::RecoverSettings()
{
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    if (globs.path.empty())
        return;
    RecoveryState now;
    if (!RecoveryStateChanged(globs.path, now))
        return;
    const std::string folder = FolderOf(globs.path);
    const std::vector<std::string> names = BackupNames();
    now.seen.resize(2);
    for (const std::string& name : names)
        now.seen.push_back(SeenNow(folder + name));
    lastRecovery = std::move(now);
    recovered = true;
    for (const std::string& name : names)
        if (RestoreWhenComplete(folder + name, globs))
            return;
}

// The current text of a key, after a re-read if the file changed; null when
// absent. The caller holds the settings mutex while it uses the text.
static std::optional<std::string_view> FindCurrentValue(std::string key)
{
    LowerAscii(key);
    Settings::ReadSettings();
    return settings.Find(key);
}

bool SettingsHoldKey(std::string key)
{
    Guard guard(myglobs::theInstance().mutex);
    return FindCurrentValue(std::move(key)).has_value();
}

std::string Settings::GetSettingSZ(std::string key, const std::string& defaultValue)
{
    Guard guard(myglobs::theInstance().mutex);
    const auto found = FindCurrentValue(std::move(key));
    if (!found)
        return defaultValue;
    std::string value(*found);
    size_t escape = value.find("\\n");
    if (escape != std::string::npos)
        value.replace(escape, 2, "\n");
    return value;
}

// The number of a "0x" text, or the default (also for null).
static unsigned long DWORDOf(std::optional<std::string_view> value, unsigned long defaultValue)
{
    if (!value || value->size() <= 2 || value->compare(0, 2, "0x") != 0)
        return defaultValue;
    const std::string text(value->substr(2));
    const char* digits = text.c_str();
    char* end;
    unsigned long number = std::strtoul(digits, &end, 16);
    return end == digits ? defaultValue : number;
}

unsigned long Settings::GetSettingDWORD(std::string key, unsigned long defaultValue)
{
    Guard guard(myglobs::theInstance().mutex);
    return DWORDOf(FindCurrentValue(std::move(key)), defaultValue);
}

int Settings::SetSettingSZ(std::string key, const std::string& value)
{
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    LowerAscii(key);
    if (!noreadhack)
        ReadSettings();
    if (globs.path.empty())
        return 0;
    std::string stored = value;
    size_t lineFeed = stored.find('\n');
    if (lineFeed != std::string::npos)
        stored.replace(lineFeed, 1, "\\n");
    settings.Assign(key, stored);
    return 1;
}

int Settings::SetSettingDWORD(std::string key, unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%8.8X", static_cast<unsigned>(value & 0xFFFFFFFFul));
    return SetSettingSZ(std::move(key), text);
}

// Writes the map over the settings file in use; false when it could not.
// The caller holds the settings mutex.
static bool WriteMapToFile(const myglobs& globs)
{
    if (globs.path.empty() || !ReplaceByRules(globs.path, PlaceOf(globs.pathNeedsTrust), WriteSettingsToFile))
        return false;
    lastReadTime.clear();  // the next read takes the file as written, at once
    return true;
}

void Settings::Flush()
{
    if (!gAllowFlushHack)
        return;
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    WriteMapToFile(globs);
}

void FlushSettings()
{
    Settings::Flush();
}

SettingsLocation LocatedSettings()
{
    Settings::LocateSettings();
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    return {globs.path, globs.pathNeedsTrust};
}

// The file is looked at once more, so the reason is the one of the moment.
std::string WhyNotHealthy(const SettingsLocation& file)
{
    const std::string& shown = file.path;
    const std::string named = "The settings file " + shown;
    FileOpened how;
    FILE* stream = OpenStreamByRules(file.path, PlaceOf(file.needsTrust), &how);
    if (how == FileOpened::Refused)
        return named + " is refused: " + LastRefusalReason() + ".";
    if (stream == nullptr)
        return FileExists(file.path) ? named + " cannot be opened." : "There is no settings file " + shown + ".";
    SettingsMap values;
    if (ParseAndClose(stream, values) != ReadResult::Complete)
        return named + " has no \"<eof>\" line.";
    return named + " was incomplete while it was read.";
}

bool WriteSortedLinesToFile(FILE* file, const std::set<std::string>& lines)
{
    for (const std::string& line : lines) {
        std::fputs(line.c_str(), file);
        std::fputc('\n', file);
    }
    return !std::ferror(file);
}

std::string OnOneLine(std::string value)
{
    for (size_t lineFeed = value.find('\n'); lineFeed != std::string::npos; lineFeed = value.find('\n', lineFeed))
        value.replace(lineFeed, 1, "\\n");
    return value;
}

namespace {

constexpr char kLeftOut[] = "WriteSettingsToFile leaves out ";

// True when the reader takes the section line and the value line of a key
// and value back as the same key and value: a key with a backslash, in lower
// case, no line feed in it, no zero byte anywhere (the complete-file test
// stops at one), a name without "=" that does not begin a section line, and
// lines the reader takes whole.
bool ReadsBack(std::string_view key, size_t slash, std::string_view value, size_t lineLength)
{
    if (slash == std::string_view::npos)
        return false;
    const std::string_view name = key.substr(slash + 1);
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    return key.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos &&
           std::none_of(key.begin(), key.end(), upper) && value.find('\0') == std::string_view::npos &&
           name.find('=') == std::string_view::npos && (name.empty() || name[0] != '[') &&
           slash + 2 <= kLinePiece && lineLength <= kLinePiece;
}

// The value as the reader gives it back: without the blanks and carriage
// returns it strips from the end of a line.
std::string_view AsReadBack(std::string_view value)
{
    const size_t last = value.find_last_not_of(" \r");
    return value.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

// The key for a trace line: control bytes as \xNN.
std::string Printable(std::string_view key)
{
    std::string text;
    for (unsigned char c : key) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, c < 0x20 || c == 0x7f ? "\\x%02X" : "%c", c);
        text += escaped;
    }
    return text;
}

}  // namespace

// Each section is written once, whole, where its first key stands in the
// map's order, with its lines sorted; a value of the empty section stands
// under a "[]" line of its own where its key does. A value goes without the
// blanks and carriage returns at its end, as the reader would strip them;
// what would read back as another key or value is left out with a trace line.
bool WriteSettingsToFile(FILE* file)
{
    struct Section {
        std::string name;
        std::set<std::string> lines;
    };
    std::vector<Section> sections;
    std::unordered_map<std::string, size_t> known;
    settings.Walk("", [&](std::string_view key, std::string_view stored) {
        const size_t slash = key.rfind('\\');
        const std::string_view value = AsReadBack(stored);
        std::string line = std::string(key.substr(slash + 1)) + "=" + OnOneLine(std::string(value));
        if (!ReadsBack(key, slash, value, line.size())) {
            Trace((kLeftOut + Printable(key)).c_str());
            return true;
        }
        const std::string section(key.substr(0, slash));
        auto found = known.find(section);
        if (section.empty() || found == known.end()) {
            if (!section.empty())
                found = known.emplace(section, sections.size()).first;
            sections.push_back(Section{section, {}});
        }
        Section& into = section.empty() ? sections.back() : sections[found->second];
        into.lines.insert(std::move(line));
        return true;
    });
    for (const Section& section : sections) {
        std::fprintf(file, "[%s]\n", section.name.c_str());
        WriteSortedLinesToFile(file, section.lines);
    }
    std::fputs("<eof>\n", file);
    return !std::ferror(file);
}

namespace {

const char kNumberOfDevices[] = "virp\\parameters\\number of devices";
const char kPrimaryMonitorHeight[] = "virp\\primary monitor height";
const char kPrimaryMonitorWidth[] = "virp\\primary monitor width";
const char kControllerSection[] = "virp\\parameters\\controller\\ts";
constexpr size_t kLongestGlobalSection = 8;

// An older value is carried over unless it lies in a global section (of at
// most 8 characters) or in the controller settings; the primary monitor's
// size always is.
bool CarriedOver(const std::string& key)
{
    if (key.find("primary monitor height") != std::string::npos ||
        key.find("primary monitor width") != std::string::npos)
        return true;
    const std::string section = key.substr(0, key.rfind('\\'));
    return section.size() > kLongestGlobalSection &&
           section.find(kControllerSection) == std::string::npos;
}

}  // namespace

// The older file is read into a map of its own, once, without recovery: the
// process-wide settings never name it, and its installation stays untouched.
void Settings::Upgrade(const std::string& oldFolder)
{
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    ReadSettings();
    if (globs.path.empty()) {
        std::puts("Settings::Upgrade - no settings file in use");
        return;
    }
    const std::string oldPath = oldFolder + "/" + kFileName;
    SettingsMap older;
    if (ParseAndClose(OpenStreamByRules(oldPath, FilePlace::Given), older) != ReadResult::Complete) {
        std::printf("Settings::Upgrade - no complete settings file at %s\n", oldPath.c_str());
        return;
    }
    const unsigned long devices = DWORDOf(older.Find(kNumberOfDevices), 0);
    settings.Erase(kPrimaryMonitorHeight);
    settings.Erase(kPrimaryMonitorWidth);
    older.Walk("", [](std::string_view key, std::string_view value) {
        if (CarriedOver(std::string(key)))
            settings.Insert(key, value);
        return true;
    });
    noreadhack = true;
    SetSettingDWORD(kNumberOfDevices, devices);
    if (devices == 1) {
        SetSettingSZ("virp\\parameters\\1\\controllerbindkey", "");
        SetSettingDWORD("virp\\parameters\\1\\rotate", 0);
    }
    noreadhack = false;
    if (gAllowFlushHack && !WriteMapToFile(globs))
        std::printf("Settings::Upgrade - could not write the merge to %s\n", globs.path.c_str());
}
