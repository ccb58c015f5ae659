#include "settingsLook.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

long long NowIn(clockid_t clock)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

namespace {

long long Nanoseconds(const struct timespec& time)
{
    return time.tv_sec * 1000000000LL + time.tv_nsec;
}

}  // namespace

FileStamp StampOf(const struct stat& status)
{
    return FileStamp{status.st_dev, status.st_ino, status.st_mtim, status.st_ctim, status.st_size};
}

bool SameStamp(const struct stat& status, const FileStamp& stamp)
{
    return status.st_dev == stamp.device && status.st_ino == stamp.inode && status.st_size == stamp.size &&
           Nanoseconds(status.st_mtim) == Nanoseconds(stamp.modified) &&
           Nanoseconds(status.st_ctim) == Nanoseconds(stamp.changed);
}

// The file's times lie further back than one step of them. Times without
// nanoseconds come from a file system that counts whole seconds (two on
// FAT); the others step by a clock tick or less.
bool TimesVouch(const struct stat& status, long long wallNow)
{
    const bool wholeSeconds = status.st_mtim.tv_nsec == 0 && status.st_ctim.tv_nsec == 0;
    const long long step = wholeSeconds ? 2000000000LL : 20000000LL;
    return std::max(Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim)) + step < wallNow;
}

bool DigestOf(int fd, std::uint64_t& digest)
{
    digest = 14695981039346656037ull;
    unsigned char block[16384];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        for (ssize_t i = 0; i < got; ++i)
            digest = (digest ^ block[i]) * 1099511628211ull;
    }
}
