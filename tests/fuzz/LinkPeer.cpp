/*
 * Plays the daemon's side of the link for the fuzz harness. A loopback listener on the given port
 * accepts one client connection at a time. The peer writes raw bytes or framed messages to it and
 * parses the client's frames from a receive buffer. Each frame has an 11-byte header: a type byte,
 * a 16-bit id with its low byte first, and a 64-bit little-endian payload length. Accept drops any
 * earlier connection and its buffered bytes, and ReadToEnd half-closes the connection and drains
 * it until the client ends.
 */
#include "LinkPeer.h"

#include "FuzzSupport.h"
#include "Uninterrupted.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kHeaderLength = 11;
constexpr int kPatienceMs = 10000;
// No frame the client sends comes near this.
constexpr uint64_t kLargestClientFrame = 1 << 20;

// Reads bytes 3 to 10 as little-endian. The loop starts at the highest byte, so each shift brings
// in the next lower one. For example, header bytes 05 01 then zeros give 0x105 = 261.
uint64_t LengthField(const char* header)
{
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(header[3 + i]);
    return length;
}

}  // namespace

LinkPeer::LinkPeer(uint16_t port)
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 4) != 0)
        FuzzFailure("cannot listen on the link port");
}

LinkPeer::~LinkPeer()
{
    Close();
    close(m_listener);
}

bool LinkPeer::Accept()
{
    Close();
    pollfd waiting{m_listener, POLLIN, 0};
    if (PollUninterrupted(&waiting, 1, kPatienceMs) != 1)
        return false;
    // The connection is non-blocking, so Write and ReadMore wait only inside poll and its timeout.
    m_connection = Uninterrupted([&] { return accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (m_connection < 0)
        return false;
    // Small frames answered one by one: no Nagle delay.
    const int on = 1;
    setsockopt(m_connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

void LinkPeer::Close()
{
    if (m_connection >= 0)
        close(m_connection);
    m_connection = -1;
    m_received.clear();
}

bool LinkPeer::ReadMore(int timeoutMs)
{
    pollfd waiting{m_connection, POLLIN, 0};
    if (PollUninterrupted(&waiting, 1, timeoutMs) != 1)
        return false;
    char chunk[64 * 1024];
    const ssize_t got = recv(m_connection, chunk, sizeof chunk, 0);
    if (got > 0)
        m_received.insert(m_received.end(), chunk, chunk + got);
    // Returns false on end of stream or a real error. A would-block or interrupted recv still
    // counts as a live connection, with nothing added.
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
}

bool LinkPeer::Write(const void* bytes, size_t length)
{
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        pollfd waiting{m_connection, POLLIN | POLLOUT, 0};
        if (PollUninterrupted(&waiting, 1, kPatienceMs) != 1 || (waiting.revents & (POLLERR | POLLHUP)))
            return false;
        // Taking in what the client sends while writing keeps the client from stalling on its own
        // sends and so ceasing to read ours.
        if ((waiting.revents & POLLIN) && !ReadMore(0))
            return false;
        if (waiting.revents & POLLOUT) {
            const ssize_t sent = send(m_connection, next, length, MSG_NOSIGNAL);
            // Partial sends advance through the data, and EAGAIN or EINTR retry after the next
            // poll.
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (sent > 0) {
                next += sent;
                length -= static_cast<size_t>(sent);
            }
        }
    }
    return true;
}

bool LinkPeer::WriteFrame(unsigned char type, uint16_t id, const std::string& payload)
{
    std::string frame(kHeaderLength, '\0');
    frame[0] = static_cast<char>(type);
    frame[1] = static_cast<char>(id & 0xff);
    frame[2] = static_cast<char>(id >> 8);
    for (int i = 0; i < 8; ++i)
        frame[3 + i] = static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    frame += payload;
    return Write(frame.data(), frame.size());
}

bool LinkPeer::NextFrame(PeerFrame& frame)
{
    while (m_received.size() < kHeaderLength)
        if (!ReadMore(kPatienceMs))
            return false;
    const uint64_t length = LengthField(m_received.data());
    // The length is checked before waiting for the payload, so a bogus length aborts the run
    // instead of waiting for bytes that never come.
    if (length > kLargestClientFrame)
        FuzzFailure("the client sent a frame of absurd length");
    while (m_received.size() < kHeaderLength + length)
        if (!ReadMore(kPatienceMs))
            return false;
    frame.type = static_cast<unsigned char>(m_received[0]);
    frame.id = static_cast<uint16_t>(static_cast<unsigned char>(m_received[1]) |
                                     (static_cast<unsigned char>(m_received[2]) << 8));
    frame.payload.assign(m_received.begin() + kHeaderLength, m_received.begin() + static_cast<long>(kHeaderLength + length));
    // Bytes after this frame stay buffered for the next call.
    m_received.erase(m_received.begin(), m_received.begin() + static_cast<long>(kHeaderLength + length));
    return true;
}

void LinkPeer::ReadToEnd()
{
    // Half-closes the connection so the client sees end of stream. Its remaining bytes are read
    // and discarded until it closes, and a poll timeout means it never did.
    shutdown(m_connection, SHUT_WR);
    for (;;) {
        pollfd waiting{m_connection, POLLIN, 0};
        if (PollUninterrupted(&waiting, 1, kPatienceMs) != 1)
            FuzzFailure("the client kept the connection open after its end");
        m_received.clear();
        if (!ReadMore(0))
            return;
    }
}
