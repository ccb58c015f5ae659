#include "settingsLook.h"

#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <utility>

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

namespace {

// A looker that no read has asked for this long parks.
constexpr long long kIdle = 1000000000LL;

// Everything under mutex. Never destroyed, so that a read after the exit's
// destructors still finds it, only with no thread. The thread touches
// nothing but this and the C library.
struct Looker {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake;  // on the monotonic clock
    pthread_t thread{};
    bool running = false;
    bool parked = false;
    bool ended = false;  // stopped at exit, or in a child of fork: none runs again
    LookedFile file{};
    std::uint64_t generation = 0;  // of file
    std::uint64_t judged = 0;      // the generation verdict is on
    LookerVerdict verdict{LookerSays::Unknown, 0};
    long long askedAt = 0;
    long long interval = 0;
};

Looker* theLooker = nullptr;

void InitWake(Looker& looker)
{
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&looker.wake, &monotonic);
    pthread_condattr_destroy(&monotonic);
}

// A fork waits for the looker's step in progress to end. Only the forking
// thread goes on in the child: the looker is not there and the condition may
// still count it as a waiter. The child's reads look for themselves.
void BeforeFork()
{
    pthread_mutex_lock(&theLooker->mutex);
}

void AfterForkInParent()
{
    pthread_mutex_unlock(&theLooker->mutex);
}

void AfterForkInChild()
{
    theLooker->running = false;
    theLooker->parked = false;
    theLooker->ended = true;
    InitWake(*theLooker);
    pthread_mutex_unlock(&theLooker->mutex);
}

Looker& TheLooker()
{
    static Looker& looker = [] () -> Looker& {
        theLooker = new Looker;
        InitWake(*theLooker);
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return *theLooker;
    }();
    return looker;
}

// A stat alone: while the stamp does not vouch for the file, only its
// content can tell a change, and the looker leaves that look to the reads,
// so that it never opens the file (a reader's open is what other programs
// may take for a read of the settings).
LookerVerdict LookAt(const LookedFile& file)
{
    LookerVerdict verdict{LookerSays::Unknown, NowIn(CLOCK_MONOTONIC_COARSE)};
    if (!file.vouches)
        return verdict;
    struct stat status;
    const bool same = stat(file.path.c_str(), &status) == 0 && SameStamp(status, file.stamp);
    verdict.says = same ? LookerSays::Unchanged : LookerSays::Changed;
    return verdict;
}

// With no interval every read looks for itself.
bool Idle(const Looker& looker)
{
    return looker.interval <= 0 || NowIn(CLOCK_MONOTONIC_COARSE) - looker.askedAt > kIdle;
}

struct timespec MonotonicAt(long long ns)
{
    return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

// Looks every half interval while reads ask, with the mutex released; a look
// on a file handed before the last hand publishes nothing.
void* Look(void*)
{
    Looker& looker = *theLooker;
    LookedFile file;
    std::uint64_t generation = 0;
    pthread_mutex_lock(&looker.mutex);
    while (!looker.ended) {
        if (Idle(looker)) {
            looker.parked = true;
            pthread_cond_wait(&looker.wake, &looker.mutex);
            looker.parked = false;
            continue;
        }
        if (generation != looker.generation) {
            file = looker.file;
            generation = looker.generation;
        }
        const long long pause = looker.interval / 2;
        pthread_mutex_unlock(&looker.mutex);
        const long long start = NowIn(CLOCK_MONOTONIC);
        const LookerVerdict verdict = LookAt(file);
        pthread_mutex_lock(&looker.mutex);
        if (generation == looker.generation) {
            looker.verdict = verdict;
            looker.judged = generation;
        }
        const struct timespec next = MonotonicAt(start + pause);
        if (!looker.ended)
            pthread_cond_timedwait(&looker.wake, &looker.mutex, &next);
    }
    pthread_mutex_unlock(&looker.mutex);
    return nullptr;
}

// Ends the thread at exit. Made at the first start, after the settings' own
// statics, so it goes before them.
struct Stopper {
    ~Stopper()
    {
        Looker& looker = *theLooker;
        pthread_mutex_lock(&looker.mutex);
        looker.ended = true;
        const bool join = looker.running;
        looker.running = false;
        pthread_cond_signal(&looker.wake);
        pthread_mutex_unlock(&looker.mutex);
        if (join)
            pthread_join(looker.thread, nullptr);
    }
};

// The thread takes none of the program's signals.
void Start(Looker& looker)
{
    static Stopper stopper;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    looker.running = pthread_create(&looker.thread, nullptr, Look, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (looker.running)
        pthread_setname_np(looker.thread, "kwsettingslook");
}

// A read asked: the looker keeps looking, at the read's interval; a parked
// one wakes, and a waiting one when the interval shrinks.
void Asked(Looker& looker, long long now, long long interval)
{
    const bool shorter = interval < looker.interval;
    looker.askedAt = now;
    looker.interval = interval;
    if ((looker.parked && interval > 0) || (shorter && looker.running))
        pthread_cond_signal(&looker.wake);
}

}  // namespace

std::uint64_t HandToLooker(LookedFile file, long long now, long long interval)
{
    Looker& looker = TheLooker();
    pthread_mutex_lock(&looker.mutex);
    looker.file = std::move(file);
    const std::uint64_t generation = ++looker.generation;
    Asked(looker, now, interval);
    if (!looker.running && !looker.ended)
        Start(looker);
    pthread_mutex_unlock(&looker.mutex);
    return generation;
}

LookerVerdict AskLooker(std::uint64_t generation, long long now, long long interval)
{
    LookerVerdict verdict{LookerSays::Unknown, 0};
    if (generation == 0)
        return verdict;
    Looker& looker = TheLooker();
    pthread_mutex_lock(&looker.mutex);
    Asked(looker, now, interval);
    if (looker.judged == generation)
        verdict = looker.verdict;
    pthread_mutex_unlock(&looker.mutex);
    if (verdict.says == LookerSays::Unchanged && now - verdict.lookedAt >= interval)
        verdict.says = LookerSays::Unknown;
    return verdict;
}

bool LookerParked()
{
    Looker& looker = TheLooker();
    pthread_mutex_lock(&looker.mutex);
    const bool parked = looker.parked;
    pthread_mutex_unlock(&looker.mutex);
    return parked;
}
