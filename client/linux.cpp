/*
 * Implements the Win32-style helpers of linux.h on POSIX. Critical sections become pthread mutexes
 * made recursive through one shared attribute object. Threads start through a heap-held routine
 * and parameter pair that the new thread frees. Sleeps resume after signals, the case helpers
 * change ASCII letters only, and file copying goes through the file rules. Only the
 * critical-section calls share state.
 */
#include "linux.h"

#include "FileRules.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// One attribute object serves every section: each Initialize sets it up again and each Delete
// destroys it.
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
    // The pair is copied out and freed before the routine runs, so it is released even if the
    // routine never returns; the routine's result is dropped.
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
    // Detached, so the thread's resources go when it ends; only the low 32 bits of the handle are
    // returned.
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
    // Example: 2,500,000 µs gives 2 s and 500,000,000 ns; on an interrupt nanosleep writes the
    // remainder back into left, so the loop sleeps only what is left.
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
        // Bytes compare as unsigned after lowering, so the sign follows the first differing byte;
        // at the end of first the result is minus the other byte.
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

int CopyFileA(const char* source, const char* destination, bool)
{
    int fd;
    if (OpenByRules(source, FilePlace::Given, fd) != FileOpened::Opened)
        return 0;
    // The result needs both a successful replace and a read that reached end of file, so a read
    // error counts as failure.
    bool readWhole = false;
    const bool replaced = ReplaceByRules(destination, FilePlace::Given, [&](FILE* to) {
        char block[512];
        for (;;) {
            const ssize_t got = read(fd, block, sizeof block);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                readWhole = got == 0;
                return readWhole;
            }
            if (std::fwrite(block, 1, static_cast<size_t>(got), to) != static_cast<size_t>(got))
                return false;
        }
    });
    close(fd);
    return replaced && readWhole ? 1 : 0;
}

int GetTempPath(unsigned long length, char* buffer)
{
    // A buffer of length 4 or less gets no terminating NUL.
    strncpy(buffer, "/tmp", length);
    return 1;
}
