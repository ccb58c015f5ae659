#include "linux.h"

#include "FileRules.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPipeSlots = 8;
constexpr size_t kHeaderLength = 24;
constexpr size_t kReplyPrefixLength = 24;
// Reply bytes are read at most this many at a time (a pipe's whole buffer).
constexpr size_t kReadChunk = 64 * 1024;

typedef std::chrono::steady_clock Clock;

// inpipes and outpipes hold the read and write side of each slot, -1 when the
// slot is free; brokenPipes marks a pair out of step after a failed request.
// theSlotTableMutex guards the three tables; a slot's request mutex is held by
// each request on it and by its closing, and is taken before the table mutex.
std::mutex theSlotTableMutex;
int inpipes[kPipeSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
int outpipes[kPipeSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
bool brokenPipes[kPipeSlots];
std::mutex thePipeRequestMutex[kPipeSlots];

std::string PipeName(int number)
{
    return ThePipeConfig().folder + "virppipe" + std::to_string(number);
}

// Makes fd block again; false (and fd closed) when it cannot.
bool Blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        return true;
    close(fd);
    return false;
}

// Whether a peer holds the write side of the reply pipe open, as it does once
// its own open of it has begun; readSide does not block.
bool PeerIsThere(int readSide)
{
    char byte;
    return read(readSide, &byte, 1) < 0 && errno == EAGAIN;
}

// Opens the request pipe for writing once the peer opens it for reading: at
// once, or as soon as it does while it still holds the reply pipe, until the
// deadline. A peer that opens with blocking opens, the reply pipe first, is
// there but not yet reading when the reply side opens.
int OpenRequestSide(const std::string& path, int readSide)
{
    const Clock::time_point deadline = Clock::now() + ThePipeConfig().pairDeadline;
    const std::chrono::microseconds longestPause(10000);
    for (std::chrono::microseconds pause(100);; pause = std::min(pause * 2, longestPause)) {
        const int fd = OpenFifoByRules(path, O_WRONLY | O_EXCL);
        if (fd >= 0 || errno != ENXIO || !PeerIsThere(readSide) || Clock::now() >= deadline)
            return fd;
        const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
        nanosleep(&wait, nullptr);
    }
}

// Waits until fd is ready for events; false when the deadline passes first or
// the peer has gone without anything left to read.
bool AwaitReady(int fd, short events, Clock::time_point deadline)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        const int ready =
            poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && (entry.revents & (events | POLLHUP)) != 0 &&
               (entry.revents & POLLERR) == 0;
    }
}

// Writes while SIGPIPE is held back, so a peer that is gone gives EPIPE and
// not the signal; a SIGPIPE raised here is taken off again.
class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal_, &saved_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld()
    {
        if (!wasPending_) {
            const timespec noWait{0, 0};
            while (sigtimedwait(&pipeSignal_, nullptr, &noWait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipeSignal_;
    sigset_t saved_;
    bool wasPending_;
};

// Each write is at most PIPE_BUF bytes after the pipe had room for them, so
// none blocks past the deadline.
bool WriteAllBytes(int fd, const unsigned char* data, size_t length, Clock::time_point deadline)
{
    SigpipeHeld held;
    while (length > 0) {
        if (!AwaitReady(fd, POLLOUT, deadline))
            return false;
        const ssize_t written = write(fd, data, length < PIPE_BUF ? length : PIPE_BUF);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= written;
    }
    return true;
}

bool ReadAllBytes(int fd, unsigned char* data, size_t length, Clock::time_point deadline)
{
    while (length > 0) {
        if (!AwaitReady(fd, POLLIN, deadline))
            return false;
        const ssize_t got = read(fd, data, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        length -= got;
    }
    return true;
}

// Reads length bytes into bytes, which grows only as they come, so a peer
// announcing more than it sends costs no memory.
bool ReadGrowing(int fd, std::vector<unsigned char>& bytes, uint64_t length,
                 Clock::time_point deadline)
{
    while (bytes.size() < length) {
        const size_t at = bytes.size();
        const size_t part = static_cast<size_t>(std::min<uint64_t>(length - at, kReadChunk));
        bytes.resize(at + part);
        if (!ReadAllBytes(fd, bytes.data() + at, part, deadline))
            return false;
    }
    return true;
}

// Reads and drops length bytes, one chunk held at a time.
bool DrainBytes(int fd, uint64_t length, Clock::time_point deadline)
{
    std::vector<unsigned char> chunk(static_cast<size_t>(std::min<uint64_t>(length, kReadChunk)));
    while (length > 0) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
        if (!ReadAllBytes(fd, chunk.data(), part, deadline))
            return false;
        length -= part;
    }
    return true;
}

void PutLittleEndian(unsigned char* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* at)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

// One request, sent and answered in full before the deadline.
bool Exchange(int readSide, int writeSide, unsigned long code, const void* input,
              unsigned long inLength, void* output, unsigned long outCapacity,
              unsigned long* bytesReturned)
{
    const Clock::time_point deadline = Clock::now() + ThePipeConfig().replyDeadline;
    unsigned char header[kHeaderLength];
    PutLittleEndian(header, code);
    PutLittleEndian(header + 8, inLength);
    PutLittleEndian(header + 16, outCapacity);
    if (!WriteAllBytes(writeSide, header, sizeof header, deadline) ||
        !WriteAllBytes(writeSide, static_cast<const unsigned char*>(input), inLength, deadline))
        return false;
    // Two numbers that are not used, then the reply's length.
    unsigned char prefix[kReplyPrefixLength];
    if (!ReadAllBytes(readSide, prefix, sizeof prefix, deadline))
        return false;
    const uint64_t replyLength = GetLittleEndian(prefix + 16);
    const uint64_t copied = output == nullptr ? 0 : std::min<uint64_t>(replyLength, outCapacity);
    // The caller's buffer is written only once the whole reply has come.
    std::vector<unsigned char> kept;
    if (!ReadGrowing(readSide, kept, copied, deadline) ||
        !DrainBytes(readSide, replyLength - copied, deadline))
        return false;
    if (copied > 0)
        std::memcpy(output, kept.data(), kept.size());
    if (bytesReturned != nullptr)
        *bytesReturned = output == nullptr ? replyLength : copied;
    return true;
}

bool IsSlotNumber(int handle)
{
    return handle >= 0 && handle < kPipeSlots;
}

}  // namespace

PipeConfig& ThePipeConfig()
{
    static PipeConfig config;
    return config;
}

int CreateFile(const char*, unsigned long, unsigned long, void*, unsigned long, unsigned long,
               void*)
{
    std::lock_guard<std::mutex> lock(theSlotTableMutex);
    for (int number = 0; number < kPipeSlots; ++number) {
        if (inpipes[number] >= 0)
            continue;
        const std::string name = PipeName(number);
        if (LockFileHeld(name + ".lck"))
            continue;
        const int readSide = OpenFifoByRules(name, O_RDONLY);
        if (readSide < 0)
            continue;
        const int writeSide = OpenRequestSide(name + "_B", readSide);
        if (writeSide < 0 || !Blocking(writeSide)) {
            close(readSide);
            return -1;
        }
        if (!Blocking(readSide)) {
            close(writeSide);
            return -1;
        }
        inpipes[number] = readSide;
        outpipes[number] = writeSide;
        brokenPipes[number] = false;
        return number;
    }
    return -1;
}

int DeviceIoControl(int handle, unsigned long code, const void* input, unsigned long inLength,
                    void* output, unsigned long outCapacity, unsigned long* bytesReturned, void*)
{
    if (!IsSlotNumber(handle) || (input == nullptr && inLength != 0))
        return 0;
    std::lock_guard<std::mutex> request(thePipeRequestMutex[handle]);
    int readSide;
    int writeSide;
    {
        std::lock_guard<std::mutex> lock(theSlotTableMutex);
        if (inpipes[handle] < 0 || brokenPipes[handle])
            return 0;
        readSide = inpipes[handle];
        writeSide = outpipes[handle];
    }
    if (Exchange(readSide, writeSide, code, input, inLength, output, outCapacity, bytesReturned))
        return 1;
    std::lock_guard<std::mutex> lock(theSlotTableMutex);
    brokenPipes[handle] = true;
    return 0;
}

int CloseHandle(int handle)
{
    if (!IsSlotNumber(handle))
        return 0;
    std::lock_guard<std::mutex> request(thePipeRequestMutex[handle]);
    std::lock_guard<std::mutex> lock(theSlotTableMutex);
    if (inpipes[handle] < 0)
        return 0;
    close(inpipes[handle]);
    close(outpipes[handle]);
    inpipes[handle] = outpipes[handle] = -1;
    return 1;
}
