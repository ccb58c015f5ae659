#include "settings.h"

#include "linux.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::map<std::string, std::string> settings;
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

// The file as last opened: which file, its modification time to the
// nanosecond and its size, so a change is seen even within the second of the
// last read. lastReadTime holds it as text; emptying that text forces a read.
struct FileStamp {
    dev_t device;
    ino_t inode;
    struct timespec modified;
    off_t size;
};
FileStamp lastReadStamp;

void TakeStamp(FILE* file)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0) {
        lastReadTime.clear();
        return;
    }
    lastReadStamp = FileStamp{status.st_dev, status.st_ino, status.st_mtim, status.st_size};
    char text[96];
    std::snprintf(text, sizeof text, "%llu:%llu:%lld.%09ld:%lld",
                  static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino),
                  static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
                  static_cast<long long>(status.st_size));
    lastReadTime = text;
}

bool UnchangedSinceLastRead(const std::string& path)
{
    struct stat status;
    return !lastReadTime.empty() && stat(path.c_str(), &status) == 0 &&
           status.st_dev == lastReadStamp.device && status.st_ino == lastReadStamp.inode &&
           status.st_mtim.tv_sec == lastReadStamp.modified.tv_sec &&
           status.st_mtim.tv_nsec == lastReadStamp.modified.tv_nsec &&
           status.st_size == lastReadStamp.size;
}

bool Trusted(const struct stat& status)
{
    return S_ISREG(status.st_mode) && (status.st_uid == 0 || status.st_uid == geteuid()) &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsTrustedFile(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && Trusted(status);
}

// Settings files and backups are read only when they are regular files,
// checked on the open file itself; a FIFO or a device must not block the
// open or feed the reader without end.
FILE* OpenForReading(const std::string& path, bool needsTrust)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (needsTrust ? O_NOFOLLOW : 0);
    int fd = open(path.c_str(), flags);
    if (fd < 0)
        return nullptr;
    struct stat status;
    const bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (!needsTrust || Trusted(status));
    FILE* file = usable ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr)
        close(fd);
    return file;
}

// Searches the content up to its first zero byte, a block at a time.
bool FileHoldsEof(const std::string& path, bool needsTrust)
{
    FILE* file = OpenForReading(path, needsTrust);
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
              std::map<std::string, std::string>& values)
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
    values[std::move(key)] = std::move(value);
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
bool ParseSettings(FILE* file, std::map<std::string, std::string>& values)
{
    std::string section;
    bool complete = false;
    ForEachLine(file, [&](std::string_view line) {
        for (size_t at = 0; at < line.size(); at += kLinePiece)
            complete = TakeLine(line.substr(at, kLinePiece), section, values) || complete;
    });
    return complete;
}

// Writes a sibling temporary file and renames it over target, so target is
// never left partly written. The copy keeps target's permissions and owner.
// A link is followed, so the file it names is replaced and the link stays;
// only a regular file is replaced.
bool ReplaceFile(const std::string& named, const std::function<bool(const std::string&)>& write)
{
    char resolved[PATH_MAX];
    const std::string target = realpath(named.c_str(), resolved) != nullptr ? resolved : named;
    struct stat status;
    const bool exists = stat(target.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode))
        return false;
    std::string temp = target + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    bool prepared;
    if (exists) {
        // Only root may give the file away; otherwise the copy stays ours.
        prepared = fchmod(fd, status.st_mode & 07777) == 0 &&
                   (fchown(fd, status.st_uid, status.st_gid) == 0 || errno == EPERM);
    } else {
        prepared = fchmod(fd, 0644) == 0;
    }
    bool closed = close(fd) == 0;
    if (prepared && closed && write(temp) && rename(temp.c_str(), target.c_str()) == 0)
        return true;
    unlink(temp.c_str());
    return false;
}

// Names of the backups listed in the installation folder, greatest first.
std::vector<std::string> BackupNames()
{
    std::vector<std::string> names;
    const std::string folder = GetSettingsFolder();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat status;
        if (name.compare(0, sizeof kBackupPrefix - 1, kBackupPrefix) == 0 &&
            stat((folder + name).c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.rbegin(), names.rend());
    return names;
}

enum class ReadResult { NotOpened, Incomplete, Complete };

// Parses an opened file (null: none) into values and closes it.
ReadResult ParseAndClose(FILE* file, std::map<std::string, std::string>& values)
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
    FILE* file = OpenForReading(backup, globs.pathNeedsTrust);
    if (file == nullptr)
        return false;
    std::map<std::string, std::string> values;
    const bool complete = ParseSettings(file, values);
    if (complete) {
        std::rewind(file);
        WriteFileAtomically(globs.path, [file](FILE* copy) { return CopyRest(file, copy); });
    }
    std::fclose(file);
    return complete;
}

// The map takes the file's values only when the file is complete, so a file
// caught half written never shows.
ReadResult ReadAttempt(const myglobs& globs)
{
    FILE* file = OpenForReading(globs.path, globs.pathNeedsTrust);
    if (file != nullptr)
        TakeStamp(file);
    std::map<std::string, std::string> values;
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
}

}  // namespace

bool WriteFileAtomically(const std::string& target, const std::function<bool(FILE*)>& write)
{
    return ReplaceFile(target, [&write](const std::string& temp) {
        FILE* file = std::fopen(temp.c_str(), "wb");
        if (file == nullptr)
            return false;
        const bool written = write(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
        const bool closed = std::fclose(file) == 0;
        return written && closed;
    });
}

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
    UsePath(folder + "/" + kFileName, false);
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
    if (UnchangedSinceLastRead(globs.path))
        return;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const ReadResult result = ReadAttempt(globs);
        if (result == ReadResult::Complete)
            return;
        if (attempt == kAttempts)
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
    const std::string folder = FolderOf(globs.path);
    for (const std::string& name : BackupNames())
        if (RestoreWhenComplete(folder + name, globs))
            return;
}

// The current text of a key, after a re-read if the file changed; null when
// absent. The caller holds the settings mutex while it uses the text.
static const std::string* FindCurrentValue(std::string key)
{
    LowerAscii(key);
    Settings::ReadSettings();
    auto found = settings.find(key);
    return found == settings.end() ? nullptr : &found->second;
}

std::string Settings::GetSettingSZ(std::string key, const std::string& defaultValue)
{
    Guard guard(myglobs::theInstance().mutex);
    const std::string* found = FindCurrentValue(std::move(key));
    if (!found)
        return defaultValue;
    std::string value = *found;
    size_t escape = value.find("\\n");
    if (escape != std::string::npos)
        value.replace(escape, 2, "\n");
    return value;
}

// The number of a "0x" text, or the default (also for null).
static unsigned long DWORDOf(const std::string* value, unsigned long defaultValue)
{
    if (!value || value->size() <= 2 || value->compare(0, 2, "0x") != 0)
        return defaultValue;
    const char* digits = value->c_str() + 2;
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
    settings[key] = stored;
    return 1;
}

int Settings::SetSettingDWORD(std::string key, unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%8.8X", static_cast<unsigned>(value & 0xFFFFFFFFul));
    return SetSettingSZ(std::move(key), text);
}

void Settings::Flush()
{
    if (!gAllowFlushHack)
        return;
    myglobs& globs = myglobs::theInstance();
    Guard guard(globs.mutex);
    if (globs.path.empty())
        return;
    WriteFileAtomically(globs.path, WriteSettingsToFile);
}

void FlushSettings()
{
    Settings::Flush();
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

// Each section is written once: entries of another section than the one being
// written are deferred to a later pass.
bool WriteSettingsToFile(FILE* file)
{
    std::map<std::string, std::string> work = settings;
    while (!work.empty()) {
        std::map<std::string, std::string> deferred;
        std::string current;
        std::set<std::string> lines;
        for (const auto& entry : work) {
            const size_t slash = entry.first.rfind('\\');
            const std::string section =
                slash == std::string::npos ? std::string() : entry.first.substr(0, slash);
            const std::string name =
                slash == std::string::npos ? entry.first : entry.first.substr(slash + 1);
            if (!current.empty() && section != current) {
                deferred.insert(entry);
                continue;
            }
            if (current.empty()) {
                WriteSortedLinesToFile(file, lines);
                lines.clear();
                std::fprintf(file, "[%s]\n", section.c_str());
                current = section;
            }
            lines.insert(name + "=" + OnOneLine(entry.second));
        }
        WriteSortedLinesToFile(file, lines);
        work.swap(deferred);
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
    std::map<std::string, std::string> older;
    if (ParseAndClose(OpenForReading(oldPath, false), older) != ReadResult::Complete) {
        std::printf("Settings::Upgrade - no complete settings file at %s\n", oldPath.c_str());
        return;
    }
    auto found = older.find(kNumberOfDevices);
    const unsigned long devices = DWORDOf(found == older.end() ? nullptr : &found->second, 0);
    settings.erase(kPrimaryMonitorHeight);
    settings.erase(kPrimaryMonitorWidth);
    for (const auto& entry : older)
        if (CarriedOver(entry.first))
            settings.insert(entry);
    noreadhack = true;
    SetSettingDWORD(kNumberOfDevices, devices);
    if (devices == 1) {
        SetSettingSZ("virp\\parameters\\1\\controllerbindkey", "");
        SetSettingDWORD("virp\\parameters\\1\\rotate", 0);
    }
    noreadhack = false;
    Flush();
}
