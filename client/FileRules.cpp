#include "FileRules.h"

#include "Common.h"
#include "linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

constexpr int kMostLinks = 40;
// A new file is made as open(2) makes it: 0666 less the umask.
constexpr mode_t kNewFileMode = 0666;
// The refusals remembered so that each is traced once; past this many the
// memory starts again.
constexpr size_t kRememberedRefusals = 1 << 16;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    int Get() const { return fd_; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A folder others may write: one anyone may write, one that the group of a
// user who is neither root nor us may write, and one of such a user's that
// was reached out of a folder others may write.
bool OthersMayWrite(const struct stat& folder, bool reachedFromOpen)
{
    if ((folder.st_mode & S_IWOTH) != 0)
        return true;
    return !OursOrRoots(folder) && ((folder.st_mode & S_IWGRP) != 0 || reachedFromOpen);
}

// The components of a path; empty ones and "." add nothing.
std::deque<std::string> Components(const std::string& path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start && path.compare(start, end - start, ".") != 0)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Where a path leads: the folder of its last component, held open, and that
// component's name and, when it exists, its status (never a link's).
// A folder of root's that others may not write may hold anything; one of
// another single user's holds only that user's entries, and once the path
// has passed such a folder it stays within that user's files, folders and
// links (root's folders aside).
struct Location {
    Descriptor folder;
    struct stat folderStatus {};
    bool folderOpen = false;  // others may write the folder
    bool bound = false;       // the path has passed a folder of boundTo's
    uid_t boundTo = 0;
    std::string name;
    bool exists = false;
    struct stat status {};
};

bool OneUsersFolder(const Location& at)
{
    return !at.folderOpen && at.folderStatus.st_uid != 0;
}

// Why an entry of at's folder may not be used, or passed; empty when it may.
std::string StepRefusal(const Location& at, const struct stat& entry)
{
    if (S_ISDIR(entry.st_mode) && entry.st_uid == 0)
        return std::string();  // passed; the bound holds beyond it
    if (OneUsersFolder(at) && entry.st_uid != at.folderStatus.st_uid)
        return "another user's entry in a folder of one user's";
    if (at.bound && entry.st_uid != at.boundTo)
        return "another user's entry past a folder of one user's";
    return std::string();
}

// Records a step out of at's folder.
void Stepped(Location& at)
{
    if (OneUsersFolder(at)) {
        at.bound = true;
        at.boundTo = at.folderStatus.st_uid;
    }
}

// Why a link in at's folder is not followed; empty when it is.
std::string LinkRefusal(FilePlace place, const Location& at, const struct stat& link)
{
    if (place == FilePlace::Shared)
        return "a link in a shared place";
    if (!OursOrRoots(link) && !OneUsersFolder(at))
        return "a link of another user's";
    if (at.folderOpen)
        return "a link in a folder others may write";
    return std::string();
}

enum class Walked { Found, Missing, Refused };

// Opens a path one component at a time, each with O_PATH | O_NOFOLLOW, and
// follows a link only when the rules let it.
class Walk {
public:
    explicit Walk(FilePlace place) : place_(place) {}

    // With lastIsFolder the whole path is a folder; otherwise its last
    // component is a file, which need not exist.
    Walked To(const std::string& path, bool lastIsFolder, Location& at)
    {
        std::deque<std::string> rest = Components(path);
        Location here;
        if (!OpenStart(path, here))
            return Walked::Missing;
        here.folderOpen = OthersMayWrite(here.folderStatus, true);
        int links = 0;
        while (!rest.empty()) {
            const std::string name = rest.front();
            rest.pop_front();
            const bool last = rest.empty() && !lastIsFolder;
            Descriptor entry(openat(here.folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat status;
            if (entry.Get() < 0) {
                if (!last || errno != ENOENT)
                    return Walked::Missing;
                here.name = name;
                at = std::move(here);
                return Walked::Found;
            }
            if (fstat(entry.Get(), &status) != 0)
                return Walked::Missing;
            const std::string refusal = StepRefusal(here, status);
            if (!refusal.empty())
                return Refuse(refusal, status);
            Stepped(here);
            if (S_ISLNK(status.st_mode)) {
                const std::string notFollowed = LinkRefusal(place_, here, status);
                if (!notFollowed.empty())
                    return Refuse(notFollowed, status);
                if (++links > kMostLinks)
                    return Refuse("more than 40 links", status);
                std::string target;
                if (!ReadLink(entry.Get(), target))
                    return Walked::Missing;
                const std::deque<std::string> parts = Components(target);
                rest.insert(rest.begin(), parts.begin(), parts.end());
                if (target[0] == '/') {
                    if (!OpenStart(target, here))
                        return Walked::Missing;
                    here.folderOpen = OthersMayWrite(here.folderStatus, false);
                }
                continue;
            }
            if (last) {
                here.name = name;
                here.exists = true;
                here.status = status;
                at = std::move(here);
                return Walked::Found;
            }
            if (!S_ISDIR(status.st_mode))
                return Walked::Missing;
            here.folder = std::move(entry);
            here.folderOpen = OthersMayWrite(status, here.folderOpen);
            here.folderStatus = status;
        }
        if (!lastIsFolder)
            return Walked::Missing;
        at = std::move(here);
        return Walked::Found;
    }

    Walked Refuse(std::string reason, const struct stat& what)
    {
        reason_ = std::move(reason);
        what_ = what;
        return Walked::Refused;
    }
    const std::string& Reason() const { return reason_; }
    const struct stat& What() const { return what_; }

private:
    // "/" for an absolute path, else the working folder.
    static bool OpenStart(const std::string& path, Location& at)
    {
        at.folder.Reset(open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return at.folder.Get() >= 0 && fstat(at.folder.Get(), &at.folderStatus) == 0;
    }

    static bool ReadLink(int link, std::string& target)
    {
        char text[PATH_MAX];
        const ssize_t length = readlinkat(link, "", text, sizeof text);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof text)
            return false;
        target.assign(text, static_cast<size_t>(length));
        return true;
    }

    FilePlace place_;
    std::string reason_;
    struct stat what_ {};
};

// Why the rules refuse the folder a file lies in; empty when they do not.
std::string FolderRefusal(FilePlace place, const struct stat& folder)
{
    if (place == FilePlace::Shared && !OwnedAndGuarded(folder))
        return "a shared folder that is another user's or others may write";
    return std::string();
}

// Why the rules refuse a file found in at's folder; empty when they do not.
std::string FileRefusal(FilePlace place, const Location& at, const struct stat& file)
{
    if (!S_ISREG(file.st_mode))
        return "not a regular file";
    const std::string refusal = FolderRefusal(place, at.folderStatus);
    if (!refusal.empty())
        return refusal;
    if (place == FilePlace::Shared && !OwnedAndGuarded(file))
        return "a shared file that is another user's or others may write";
    if (place == FilePlace::Shared || !at.folderOpen)
        return std::string();
    if (!OwnedAndGuarded(file))
        return "a file that is another user's or others may write, in a folder others may write";
    if (file.st_nlink != 1)
        return "a file of several links in a folder others may write";
    return std::string();
}

std::string& LastRefusal()
{
    thread_local std::string reason;
    return reason;
}

std::mutex refusalsMutex;
// path -> the refusal last traced for it: the reason and what was refused
std::unordered_map<std::string, std::string> refusals;

// Whether refusal differs from the one last traced for the path, which it
// then becomes.
bool NewRefusal(const std::string& path, const std::string& refusal)
{
    std::lock_guard<std::mutex> lock(refusalsMutex);
    auto found = refusals.find(path);
    if (found != refusals.end() && found->second == refusal)
        return false;
    if (found != refusals.end())
        found->second = refusal;
    else {
        if (refusals.size() >= kRememberedRefusals)
            refusals.clear();
        refusals.emplace(path, refusal);
    }
    return true;
}

// Traces a refusal unless it is the one last traced for the path: the same
// reason, for the same entry (what), unchanged. Leaves errno EACCES.
FileOpened Refused(const std::string& path, const std::string& reason, const struct stat& what)
{
    LastRefusal() = reason;  // noted even when its trace is spared
    const std::string refusal = reason + "\n" + std::to_string(what.st_dev) + ":" + std::to_string(what.st_ino) +
                                ":" + std::to_string(what.st_ctim.tv_sec) + "." +
                                std::to_string(what.st_ctim.tv_nsec);
    if (NewRefusal(path, refusal))
        Trace(("Refused " + path + ": " + reason).c_str(), 0);
    errno = EACCES;
    return FileOpened::Refused;
}

// A path used: a later refusal of it is traced again.
void Accepted(const std::string& path)
{
    std::lock_guard<std::mutex> lock(refusalsMutex);
    refusals.erase(path);
}

// The file's location when the rules let it be used; Refused has been traced.
FileOpened Locate(const std::string& path, FilePlace place, Location& at)
{
    Walk walk(place);
    const Walked walked = walk.To(path, false, at);
    if (walked == Walked::Refused)
        return Refused(path, walk.Reason(), walk.What());
    if (walked == Walked::Missing || !at.exists)
        return FileOpened::Missing;
    const std::string refusal = FileRefusal(place, at, at.status);
    return refusal.empty() ? FileOpened::Opened : Refused(path, refusal, at.status);
}

// A new file in the folder with a name of its own beside the target's,
// created with mode (less the umask); -1 when none can be made.
int CreateSibling(const Location& at, mode_t mode, std::string& name)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int kTries = 100;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        name = at.name + ".";
        for (unsigned char byte : random)
            name += kLetters[byte % (sizeof kLetters - 1)];
        const int fd = openat(at.folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the new file the owner, group and mode of the one it replaces: the
// owner and group as far as we may, so a group member's copy keeps the group.
// A file new in a folder of one user's is given to that user, so that the
// rules take it there.
bool TakeOver(int fd, const Location& at)
{
    if (!at.exists)
        return !OneUsersFolder(at) || at.folderStatus.st_uid == geteuid() ||
               fchown(fd, at.folderStatus.st_uid, at.folderStatus.st_gid) == 0;
    if (fchown(fd, at.status.st_uid, at.status.st_gid) != 0 &&
        (errno != EPERM || (fchown(fd, static_cast<uid_t>(-1), at.status.st_gid) != 0 && errno != EPERM)))
        return false;
    return fchmod(fd, at.status.st_mode & 0777) == 0;
}

// Writes, syncs and closes file (null: none opened); true when all of that
// succeeded and prepared holds.
bool WriteAndSync(FILE* file, bool prepared, const std::function<bool(FILE*)>& write)
{
    const bool written =
        file != nullptr && prepared && write(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    const bool closed = file != nullptr && std::fclose(file) == 0;
    return written && closed;
}

// Rewrites an existing file of ours in a folder we may not write: opened
// without following a link, and used only when it is still the file the
// rules took.
bool WriteInPlace(const std::string& path, FilePlace place, const Location& at,
                  const std::function<bool(FILE*)>& write)
{
    Descriptor fd(openat(at.folder.Get(), at.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (fd.Get() < 0 || fstat(fd.Get(), &status) != 0)
        return false;
    if (status.st_dev != at.status.st_dev || status.st_ino != at.status.st_ino) {
        Refused(path, "changed while it was opened", status);
        return false;
    }
    const std::string refusal = FileRefusal(place, at, status);
    if (!refusal.empty()) {
        Refused(path, refusal, status);
        return false;
    }
    if (ftruncate(fd.Get(), 0) != 0)
        return false;
    FILE* file = fdopen(fd.Get(), "wb");
    if (file != nullptr)
        fd.Release();
    if (!WriteAndSync(file, true, write))
        return false;
    Accepted(path);
    return true;
}

}  // namespace

const std::string& LastRefusalReason()
{
    return LastRefusal();
}

FileRulesSeams& TheFileRulesSeams()
{
    static FileRulesSeams seams;
    return seams;
}

FileOpened OpenByRules(const std::string& path, FilePlace place, int& fd)
{
    fd = -1;
    Location at;
    const FileOpened located = Locate(path, place, at);
    if (located != FileOpened::Opened)
        return located;
    if (TheFileRulesSeams().beforeLastOpen)
        TheFileRulesSeams().beforeLastOpen();
    Descriptor opened(
        openat(at.folder.Get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (opened.Get() < 0 && errno == EACCES)
        return Refused(path, "the reader may not read it", at.status);
    if (opened.Get() < 0 || fstat(opened.Get(), &status) != 0)
        return FileOpened::Missing;
    if (status.st_dev != at.status.st_dev || status.st_ino != at.status.st_ino)
        return Refused(path, "changed while it was opened", status);
    const std::string refusal = FileRefusal(place, at, status);
    if (!refusal.empty())
        return Refused(path, refusal, status);
    Accepted(path);
    fd = opened.Release();
    return FileOpened::Opened;
}

FILE* OpenStreamByRules(const std::string& path, FilePlace place, FileOpened* how)
{
    int fd;
    FileOpened opened = OpenByRules(path, place, fd);
    FILE* file = opened == FileOpened::Opened ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr && fd >= 0) {
        close(fd);
        opened = FileOpened::Missing;
    }
    if (how != nullptr)
        *how = opened;
    return file;
}

FileOpened ReadByRules(const std::string& path, FilePlace place, size_t limit, std::string& content)
{
    int raw;
    const FileOpened opened = OpenByRules(path, place, raw);
    if (opened != FileOpened::Opened)
        return opened;
    const Descriptor fd(raw);
    content.clear();
    const std::string tooLong = "longer than " + std::to_string(limit) + " bytes";
    struct stat status;
    if (fstat(fd.Get(), &status) != 0)
        return FileOpened::Missing;
    if (static_cast<unsigned long long>(status.st_size) > limit)
        return Refused(path, tooLong, status);  // refused unread
    char block[16384];
    ssize_t got = 0;
    // The file may grow while it is read.
    while (content.size() <= limit && (got = read(fd.Get(), block, sizeof block)) > 0)
        content.append(block, static_cast<size_t>(got));
    if (content.size() > limit) {
        content.clear();
        return Refused(path, tooLong, status);
    }
    return got == 0 ? FileOpened::Opened : FileOpened::Missing;
}

bool ReplaceByRules(const std::string& path, FilePlace place, const std::function<bool(FILE*)>& write)
{
    Walk walk(place);
    Location at;
    const Walked walked = walk.To(path, false, at);
    if (walked == Walked::Refused) {
        Refused(path, walk.Reason(), walk.What());
        return false;
    }
    if (walked == Walked::Missing)
        return false;
    const std::string refusal =
        at.exists ? FileRefusal(place, at, at.status) : FolderRefusal(place, at.folderStatus);
    if (!refusal.empty()) {
        Refused(path, refusal, at.exists ? at.status : at.folderStatus);
        return false;
    }
    std::string temp;
    const int fd = CreateSibling(at, at.exists ? 0600 : kNewFileMode, temp);
    if (fd < 0 && errno == EACCES && at.exists && at.status.st_uid == geteuid())
        return WriteInPlace(path, place, at, write);
    if (fd < 0)
        return false;
    const bool prepared = TakeOver(fd, at);
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr)
        close(fd);
    const bool written = WriteAndSync(file, prepared, write);
    if (written && renameat(at.folder.Get(), temp.c_str(), at.folder.Get(), at.name.c_str()) == 0) {
        Accepted(path);
        return true;
    }
    unlinkat(at.folder.Get(), temp.c_str(), 0);
    return false;
}

std::vector<std::string> ListByRules(const std::string& folder, FilePlace place, const std::string& prefix)
{
    std::vector<std::string> names;
    Walk walk(place);
    Location at;
    const Walked walked = walk.To(folder, true, at);
    if (walked == Walked::Refused)
        Refused(folder, walk.Reason(), walk.What());
    if (walked != Walked::Found)
        return names;
    const int listed = openat(at.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (dir == nullptr) {
        if (listed >= 0)
            close(listed);
        return names;
    }
    const std::string within = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat status;
        if (name == "." || name == ".." || name.compare(0, prefix.size(), prefix) != 0 ||
            fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
            continue;
        // What the rules would refuse to open is left out here, unopened.
        std::string refusal = StepRefusal(at, status);
        if (refusal.empty())
            refusal = S_ISLNK(status.st_mode) ? LinkRefusal(place, at, status) : FileRefusal(place, at, status);
        if (refusal.empty())
            names.push_back(name);
        else
            Refused(within + name, refusal, status);
    }
    closedir(dir);
    return names;
}

bool LockFileHeld(const std::string& path)
{
    const Descriptor name(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (name.Get() < 0 || fstat(name.Get(), &status) != 0 || S_ISLNK(status.st_mode))
        return false;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return true;
    // The same file again, now for reading, whatever the name holds meanwhile.
    const std::string same = "/proc/self/fd/" + std::to_string(name.Get());
    const Descriptor opened(open(same.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat reopened;
    return opened.Get() >= 0 && fstat(opened.Get(), &reopened) == 0 && reopened.st_ino == status.st_ino &&
           reopened.st_dev == status.st_dev;
}

int OpenFifoByRules(const std::string& path, int mode)
{
    Descriptor fd(open(path.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (fd.Get() < 0)
        return -1;
    if (fstat(fd.Get(), &status) != 0 || !S_ISFIFO(status.st_mode) || !OursOrRoots(status)) {
        errno = EPERM;
        return -1;
    }
    return fd.Release();
}

bool OursOrRoots(const struct stat& status)
{
    return status.st_uid == 0 || status.st_uid == geteuid();
}

bool OwnedAndGuarded(const struct stat& status)
{
    return OursOrRoots(status) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
