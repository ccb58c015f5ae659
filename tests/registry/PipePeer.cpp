/*
 * Plays the server side of a pair of named FIFOs. Requests arrive on the "_B" FIFO as a 24-byte
 * header of three little-endian 64-bit fields plus input, are recorded, and are answered on the
 * other FIFO as the Answerer decides. Serve runs on a thread the constructor starts and Close
 * stops through an eventfd. mutex_ guards the request list and count that the test thread reads.
 */
#include "PipePeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

uint64_t LittleEndian(const std::string& bytes, size_t at)
{
    // Least significant byte first, so bytes 01 02 then six zeros give 0x0201; the caller must
    // supply at + 8 bytes.
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

std::string LittleEndianBytes(uint64_t value)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

void MakeFifo(const std::string& path)
{
    // An existing FIFO of that name is reused.
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        throw std::runtime_error("mkfifo failed for " + path);
}

}  // namespace

PipePeer::PipePeer(const std::string& folder, int number, Answerer answer,
                   std::chrono::milliseconds readPace)
    : answer_(std::move(answer)), readPace_(readPace)
{
    const std::string name = folder + "/virppipe" + std::to_string(number);
    MakeFifo(name);
    MakeFifo(name + "_B");
    // Neither open waits for the client; read-write keeps the reply side open
    // without a reader.
    requestSide_ = open((name + "_B").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    replySide_ = open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (requestSide_ < 0 || replySide_ < 0 || stop_ < 0)
        throw std::runtime_error("cannot open the pipe pair " + name);
    // Started last, so a throw above never leaves a running thread behind.
    thread_ = std::thread([this] { Serve(); });
}

PipePeer::~PipePeer()
{
    Close();
}

void PipePeer::Close()
{
    // A second Close, such as the destructor's, does nothing.
    if (stop_ < 0)
        return;
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof one) != sizeof one)
        throw std::runtime_error("cannot stop the pipe peer");
    thread_.join();
    // Sides a hang-up already closed are -1 and are skipped.
    for (int* fd : {&requestSide_, &replySide_, &stop_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

std::vector<PipePeer::Request> PipePeer::Requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t PipePeer::Started()
{
    // Counted once a header is complete, so a request whose input never arrives shows here but not
    // in Requests.
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

std::string PipePeer::Prefix(uint64_t length)
{
    return LittleEndianBytes(0x1111111111111111) + LittleEndianBytes(0x2222222222222222) +
           LittleEndianBytes(length);
}

void PipePeer::Serve()
{
    for (;;) {
        Request request;
        if (!ReadExactly(request.header, 24))
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++started_;
        }
        request.code = LittleEndian(request.header, 0);
        request.inLength = LittleEndian(request.header, 8);
        request.outCapacity = LittleEndian(request.header, 16);
        if (!ReadExactly(request.input, request.inLength))
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const Reply reply = answer_(request);
        // Closing both sides here lets the client see the pipes end, and serving stops.
        if (reply.action == Reply::HangUp) {
            close(requestSide_);
            close(replySide_);
            requestSide_ = replySide_ = -1;
            return;
        }
        // Writes the reply, then one "." per pace until stopped or a write fails; either way
        // serving ends. Actions other than these three write nothing.
        if (reply.action == Reply::Trickle) {
            if (!WriteExactly(reply.bytes))
                return;
            while (!StoppedDuring(reply.pace))
                if (!WriteExactly("."))
                    return;
            return;
        }
        if (reply.action == Reply::Answer && (!WriteExactly(reply.bytes) || !WriteFiller(reply.filler)))
            return;
    }
}

bool PipePeer::StoppedDuring(std::chrono::milliseconds pace)
{
    pollfd entry{stop_, POLLIN, 0};
    int ready;
    while ((ready = poll(&entry, 1, static_cast<int>(pace.count()))) < 0 && errno == EINTR) {
    }
    // Also true when poll fails with an error other than EINTR, since ready is then -1.
    return ready != 0;
}

// Waits for fd; false once the peer is told to stop or the client has gone.
bool PipePeer::Await(int fd, short events)
{
    pollfd entries[] = {{fd, events, 0}, {stop_, POLLIN, 0}};
    while (poll(entries, 2, -1) < 0)
        if (errno != EINTR)
            return false;
    // A pending stop wins even when fd is ready; POLLHUP counts as ready so the next read sees end
    // of file.
    return entries[1].revents == 0 && (entries[0].revents & (events | POLLHUP)) != 0;
}

bool PipePeer::ReadExactly(std::string& bytes, size_t length)
{
    bytes.clear();
    char chunk[4096];
    // At most 4096 bytes per read; a length of 0 returns true at once without waiting.
    while (bytes.size() < length) {
        if (!Await(requestSide_, POLLIN))
            return false;
        const size_t wanted = length - bytes.size() < sizeof chunk ? length - bytes.size()
                                                                    : sizeof chunk;
        const ssize_t got = read(requestSide_, chunk, wanted);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return false;
        bytes.append(chunk, got);
        if (readPace_.count() > 0 && StoppedDuring(readPace_))
            return false;
    }
    return true;
}

bool PipePeer::WriteExactly(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        if (!Await(replySide_, POLLOUT))
            return false;
        const ssize_t written = write(replySide_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

bool PipePeer::WriteFiller(uint64_t length)
{
    const std::string chunk(64 * 1024, 'f');
    // Writes 64 KiB pieces of 'f' while more remains, then the rest: 150000 gives two full pieces
    // and 18928; 0 writes nothing.
    for (; length > chunk.size(); length -= chunk.size())
        if (!WriteExactly(chunk))
            return false;
    return WriteExactly(chunk.substr(0, length));
}
