#pragma once

// Looks at the settings file: the stamp a read takes of it and the digest
// of its content.

#include <cstdint>
#include <ctime>
#include <sys/stat.h>

// The clock's time in ns; the coarse clocks and the monotonic one are read
// without a system call.
long long NowIn(clockid_t clock);

// Which file, its modification and status-change times to the nanosecond
// and its size: a change is seen even within the second of the last read,
// and a rewrite that puts the modification time back.
struct FileStamp {
    dev_t device;
    ino_t inode;
    struct timespec modified;
    struct timespec changed;
    off_t size;
};

FileStamp StampOf(const struct stat& status);
bool SameStamp(const struct stat& status, const FileStamp& stamp);

// True when any change made after wallNow (the coarse wall clock, which file
// systems stamp changes with) gives the file other times than status shows.
bool TimesVouch(const struct stat& status, long long wallNow);

// FNV-1a of what fd holds from where it stands; false on a read error.
bool DigestOf(int fd, std::uint64_t& digest);
