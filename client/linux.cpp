#include "linux.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutexattr_t mta;

void InitializeCriticalSection(pthread_mutex_t* section)
{
    pthread_mutexattr_init(&mta);
    pthread_mutexattr_settype(&mta, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(section, &mta);
}

void EnterCriticalSection(pthread_mutex_t* section)
{
    pthread_mutex_lock(section);
}

void LeaveCriticalSection(pthread_mutex_t* section)
{
    pthread_mutex_unlock(section);
}

void DeleteCriticalSection(pthread_mutex_t* section)
{
    pthread_mutex_destroy(section);
    pthread_mutexattr_destroy(&mta);
}

namespace {

struct ThreadStart {
    KWThreadStartRoutine routine;
    void* parameter;
};

void* RunThreadStart(void* argument)
{
    ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    start.routine(start.parameter);
    return nullptr;
}

}  // namespace

unsigned long KWApi_CreateThread(void*, unsigned long, KWThreadStartRoutine start,
                                 void* parameter, unsigned long, unsigned long*)
{
    ThreadStart* argument = new ThreadStart{start, parameter};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunThreadStart, argument) != 0) {
        delete argument;
        return 0;
    }
    pthread_detach(thread);
    return static_cast<uint32_t>(thread);
}

int SetThreadPriority(unsigned long, int)
{
    return 1;
}

void OurSleep(int microseconds)
{
    if (microseconds <= 0)
        return;
    timespec left{microseconds / 1000000, (microseconds % 1000000) * 1000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static unsigned char AsciiLower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

int stricmp(const char* first, const char* second)
{
    const unsigned char* a = reinterpret_cast<const unsigned char*>(first);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(second);
    for (;; ++a, ++b) {
        int la = AsciiLower(*a);
        int lb = AsciiLower(*b);
        if (la == 0 || la != lb)
            return la - lb;
    }
}

char* strlwr(char* text)
{
    for (char* c = text; *c; ++c)
        if (*c >= 'A' && *c <= 'Z')
            *c += 'a' - 'A';
    return text;
}

char* strupr(char* text)
{
    for (char* c = text; *c; ++c)
        if (*c >= 'a' && *c <= 'z')
            *c -= 'a' - 'A';
    return text;
}

static bool WriteAll(int fd, const char* data, ssize_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= written;
    }
    return true;
}

static bool CopyContent(int from, int to)
{
    char block[512];
    for (;;) {
        ssize_t got = read(from, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!WriteAll(to, block, got))
            return false;
    }
}

int CopyFileA(const char* source, const char* destination, bool)
{
    int from = open(source, O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return 0;
    int to = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (to < 0) {
        close(from);
        return 0;
    }
    // A special file that cannot be synchronised has nothing to flush.
    bool copied = CopyContent(from, to) && (fsync(to) == 0 || errno == EINVAL);
    close(from);
    bool closed = close(to) == 0;
    return copied && closed ? 1 : 0;
}

int GetTempPath(unsigned long length, char* buffer)
{
    strncpy(buffer, "/tmp", length);
    return 1;
}

bool OursOrRoots(const struct stat& status)
{
    return status.st_uid == 0 || status.st_uid == geteuid();
}

bool OwnedAndGuarded(const struct stat& status)
{
    return OursOrRoots(status) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Keeps fd when it names a regular file (and, when private, one of ours that
// only we may change); closes it otherwise.
static int KeepRegular(int fd, bool mustBePrivate)
{
    struct stat status;
    if (fd < 0)
        return -1;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        (mustBePrivate && !OwnedAndGuarded(status))) {
        close(fd);
        return -1;
    }
    return fd;
}

int OpenRegularFile(const char* path)
{
    return KeepRegular(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), false);
}

int OpenPrivateFile(const char* folder, const char* name)
{
    const int directory = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return -1;
    struct stat status;
    int fd = -1;
    if (fstat(directory, &status) == 0 && OwnedAndGuarded(status))
        fd = KeepRegular(openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                                     O_CLOEXEC), true);
    close(directory);
    return fd;
}
