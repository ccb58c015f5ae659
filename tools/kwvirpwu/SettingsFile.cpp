/*
 * Reads, changes and rewrites kwvirp.ini in one folder, one operation at a time under a mutex.
 * apply reads the file and falls back to the newest backup holding its <eof> line when the file is
 * missing or cut short. It applies the changes through IniDocument, writes the old bytes as a new
 * timestamped backup, then replaces the file. Every write goes to a temporary file that is renamed
 * into place, and the backup comes first, so a failed step leaves kwvirp.ini unchanged.
 */
#include "SettingsFile.h"

#include "IniDocument.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kwvirpwu {

namespace {

const char kFileName[] = "kwvirp.ini";
const std::string kBackupPrefix = "kwvirp.ini.bak.";

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The whole file; false with errno set when it cannot be read.
bool readFile(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content.clear();
    char chunk[65536];
    ssize_t got;
    // The loop ends when read returns 0 at end of file. EINTR is retried, and any other error ends
    // the loop with got negative.
    while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno != EINTR)
            break;
        if (got > 0)
            content.append(chunk, static_cast<std::size_t>(got));
    }
    // close may change errno, so the read's error is saved first and put back for the caller.
    const int readError = got < 0 ? errno : 0;
    ::close(fd);
    errno = readError;
    return readError == 0;
}

bool writeAll(int fd, const std::string& content)
{
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        // A short write continues from where it stopped; EINTR retries, and other errors fail.
        if (written < 0 && errno != EINTR)
            return false;
        if (written > 0)
            done += static_cast<std::size_t>(written);
    }
    return true;
}

// Writes `content` to a temporary file in `folder`, flushed to the disk, and renames it to
// `name` there: after a crash `name` is the old file or the new one, never an empty one.
bool writeAtomically(const std::string& folder, const std::string& name, const std::string& content,
                     std::string& error)
{
    std::string temporary = folder + "/kwvirp.ini.tmp.XXXXXX";
    // mkostemp fills in the XXXXXX with a unique suffix and opens the file. The temporary file
    // sits in the target's own folder, so the rename below stays inside one file system.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot create a file in " + folder);
        return false;
    }
    const std::string target = folder + "/" + name;
    // fchmod widens the owner-only mode that mkostemp creates, and fsync before rename makes the
    // new content durable before it takes the name.
    const bool written = writeAll(fd, content) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        // When the write itself failed, the error reported is the one saved from it, not whatever
        // close left in errno.
        errno = written ? errno : writeError;
        error = systemError("cannot write " + target);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// "YYYYMMDD-HHMMSS.uuuuuu" of a time in microseconds since the epoch, UTC.
std::string timestamp(std::int64_t micros)
{
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    // strftime fills 15 characters, leaving room for the dot and six microsecond digits; e.g. a
    // time ending in 123456 microseconds gets ".123456".
    std::snprintf(text + length, sizeof text - length, ".%06d", static_cast<int>(micros % 1000000));
    return text;
}

}  // namespace

SettingsFile::SettingsFile(std::string folder) : m_folder(std::move(folder)) {}

std::string SettingsFile::path() const { return m_folder + "/" + kFileName; }

bool SettingsFile::create(const std::string& content, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat status;
    // Walks the path prefix by prefix, starting after the first character, so an absolute path
    // never tries to create "/"; e.g. "/a/b" makes "/a", then "/a/b".
    for (std::size_t end = m_folder.find('/', 1);; end = m_folder.find('/', end + 1)) {
        const std::string part = m_folder.substr(0, end);
        // An existing entry is accepted here, and stat then checks that it is a folder.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = systemError("cannot create the settings folder " + part);
            return false;
        }
        const bool found = ::stat(part.c_str(), &status) == 0;
        if (!found || !S_ISDIR(status.st_mode)) {
            errno = found ? ENOTDIR : errno;
            error = systemError("cannot create the settings folder " + part);
            return false;
        }
        if (end == std::string::npos)
            break;
    }
    // An existing kwvirp.ini is left as it is, even one without its <eof> line.
    if (::stat(path().c_str(), &status) == 0)
        return true;
    std::string restored = content;
    // When no complete backup is found, restored keeps the given content.
    newestCompleteBackup(restored);
    return writeAtomically(m_folder, kFileName, restored, error);
}

bool SettingsFile::apply(const std::vector<SettingsChange>& changes, std::string& note, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string previous;
    const bool exists = readFile(path(), previous);
    if (!exists && errno != ENOENT) {
        error = systemError("cannot read " + path());
        return false;
    }
    std::string base = previous;
    if (!exists || !IniDocument::isComplete(previous)) {
        const std::string backup = newestCompleteBackup(base);
        // When the file is merely missing and no backup exists, note stays unset and the changes
        // start from an empty document.
        const std::string problem = path() + (exists ? " lacks its <eof> line" : " is missing");
        if (!backup.empty())
            note = problem + ": changed " + backup + " in its place";
        else if (exists)
            note = problem + " and no backup is complete: changed as it is";
    }

    IniDocument document(base);
    for (const SettingsChange& change : changes) {
        if (change.value)
            document.set(change.section, change.name, *change.value);
        else
            document.remove(change.section, change.name);
    }
    // The backup holds the bytes as read, even an incomplete file, and is written only when a file
    // existed. If it fails, the function stops before the file is replaced.
    if (exists && !writeAtomically(m_folder, nextBackupName(), previous, error))
        return false;
    return writeAtomically(m_folder, kFileName, document.text(), error);
}

// Backup names grow with every backup made here, even within one microsecond.
std::string SettingsFile::nextBackupName()
{
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Taking the larger of now and the last time plus one keeps the names strictly increasing,
    // even when two backups fall in one microsecond or the clock steps back.
    m_lastBackupTime = std::max<std::int64_t>(now, m_lastBackupTime + 1);
    return kBackupPrefix + timestamp(m_lastBackupTime);
}

// The name of the newest backup that holds its "<eof>" line, with its content; empty when none.
std::string SettingsFile::newestCompleteBackup(std::string& content) const
{
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(m_folder.c_str())) {
        while (const dirent* entry = ::readdir(folder))
            if (std::strncmp(entry->d_name, kBackupPrefix.c_str(), kBackupPrefix.size()) == 0)
                names.push_back(entry->d_name);
        ::closedir(folder);
    }
    // Sorting the names in reverse puts the newest first, because the fixed-width timestamps sort
    // by time as plain text.
    std::sort(names.rbegin(), names.rend());
    for (const std::string& name : names) {
        std::string candidate;
        // A backup that cannot be read or lacks its <eof> line is skipped in favour of the next
        // older one.
        if (readFile(m_folder + "/" + name, candidate) && IniDocument::isComplete(candidate)) {
            content = std::move(candidate);
            return name;
        }
    }
    return {};
}

}  // namespace kwvirpwu
