#pragma once

// Looks at the settings file: the stamp a read takes of it, and the looker,
// a thread that looks at the file for the reads while they keep coming, so
// that a read far from the last one seldom needs a system call of its own.

#include <cstdint>
#include <ctime>
#include <string>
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

// The file as a read or a look last found it, and whether its stamp
// vouches for it (otherwise the reads look at it themselves).
struct LookedFile {
    std::string path;
    FileStamp stamp;
    bool vouches;
};

enum class LookerSays { Unknown, Unchanged, Changed };

struct LookerVerdict {
    LookerSays says;
    long long lookedAt;  // coarse monotonic time before the look
};

// Both are called with the settings mutex held; now is the read's time on
// the coarse monotonic clock and interval its look interval, in ns.
//
// Hands the looker the file as a read or a look found it, and starts the
// looker the first time; returns the generation the verdicts on it carry.
std::uint64_t HandToLooker(LookedFile file, long long now, long long interval);
// The looker's verdict on the file of that generation: Unchanged only when
// it looked less than interval before now. Wakes a parked looker.
LookerVerdict AskLooker(std::uint64_t generation, long long now, long long interval);

// Whether the looker waits for reads to come again.
bool LookerParked();
