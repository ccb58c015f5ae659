/*
 * A blocking IPv4 loopback client for the tests that speaks the framed protocol: a type byte, a
 * two-byte little-endian id and an eight-byte little-endian payload length, then the payload. Each
 * read computes one deadline and waits on it with poll, so a silent peer gives nullopt or
 * StillOpen instead of a hang. call pairs a request with an acknowledgement of type 2 carrying the
 * same id and a reply of type 1 whose first payload byte must be 1. A failed connect does not
 * throw: it keeps errno and leaves the client closed.
 */
#include "TestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kwtest {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // Clamped at zero so that a deadline already passed makes poll return at once.
    return left < 0 ? 0 : static_cast<int>(left);
}

bool waitReadable(int fd, Clock::time_point deadline)
{
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (ready >= 0)
            return ready == 1;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

Bytes frameBytes(std::uint8_t type, std::uint16_t id, const Bytes& payload)
{
    // For example type 1, id 5 and a 3-byte payload give 14 bytes: 01, then 05 00, then 03 and
    // seven zeros, then the payload.
    Bytes frame{type};
    for (const Bytes& part : {LittleEndian(id, 2), LittleEndian(payload.size(), 8), payload})
        frame.insert(frame.end(), part.begin(), part.end());
    return frame;
}

Bytes requestPayload(std::uint64_t code, std::uint64_t device, const Bytes& input, std::uint64_t outLength)
{
    Bytes payload;
    // Four 8-byte little-endian fields, code, device, input length and output length, make a
    // 32-byte header before the input.
    for (const Bytes& part : {LittleEndian(code, 8), LittleEndian(device, 8), LittleEndian(input.size(), 8),
                              LittleEndian(outLength, 8), input})
        payload.insert(payload.end(), part.begin(), part.end());
    return payload;
}

Bytes text(const std::string& characters) { return Bytes(characters.begin(), characters.end()); }

TestClient::TestClient(std::uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        // The errno is kept for the test to inspect, and the socket is closed so later calls find
        // m_fd at -1.
        m_connectError = errno;
        close();
        return;
    }
    // TCP_NODELAY sends each small frame at once rather than holding it back to join later data.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestClient::~TestClient() { close(); }

void TestClient::send(const Bytes& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error, thrown below, rather than a
        // SIGPIPE that would end the process.
        const ssize_t now = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now < 0 && errno == EINTR)
            continue;
        if (now < 0)
            throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(now);
    }
}

void TestClient::sendFrame(std::uint8_t type, std::uint16_t id, const Bytes& payload)
{
    send(frameBytes(type, id, payload));
}

void TestClient::sendRequest(std::uint16_t id, std::uint64_t code, std::uint64_t device, const Bytes& input,
                             std::uint64_t outLength)
{
    sendFrame(1, id, requestPayload(code, device, input, outLength));
}

// An announcement is a type 0 frame with id 0 whose payload is the four letters and a zero byte.
void TestClient::announce() { sendFrame(0, 0, {'v', 'i', 'r', 'p', 0}); }

std::optional<Bytes> TestClient::call(std::uint16_t id, std::uint64_t code, std::uint64_t device, const Bytes& input,
                                      std::uint64_t outLength)
{
    sendRequest(id, code, device, input, outLength);
    const std::optional<RawFrame> ack = readFrame();
    // readFrame returns a type 2 frame without reading any payload, so only its type and id are
    // checked.
    if (!ack || ack->type != 2 || ack->id != id)
        return std::nullopt;
    const std::optional<RawFrame> reply = readFrame();
    if (!reply || reply->type != 1 || reply->payload.empty() || reply->payload[0] != 1)
        return std::nullopt;
    // The reply's leading status byte is dropped; the caller gets only what follows it.
    return Bytes(reply->payload.begin() + 1, reply->payload.end());
}

std::optional<Bytes> TestClient::readBytes(std::size_t count, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    Bytes bytes(count);
    std::size_t got = 0;
    while (got < count) {
        if (!waitReadable(m_fd, deadline))
            return std::nullopt;
        const ssize_t now = ::recv(m_fd, bytes.data() + got, count - got, 0);
        if (now < 0 && errno == EINTR)
            continue;
        // recv returning 0 means the peer closed before all count bytes arrived.
        if (now <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(now);
    }
    return bytes;
}

std::optional<RawFrame> TestClient::readFrame(milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // 11 bytes: one type byte, two id bytes, eight length bytes.
    const std::optional<Bytes> header = readBytes(11, timeout);
    if (!header)
        return std::nullopt;
    RawFrame frame;
    frame.type = (*header)[0];
    frame.id = static_cast<std::uint16_t>(FromLittleEndian(*header, 1, 2));
    frame.length = FromLittleEndian(*header, 3, 8);
    // For type 2 no payload is read, whatever its length field says; the length stays in
    // frame.length.
    if (frame.type == 2 || frame.length == 0)
        return frame;
    const std::optional<Bytes> payload =
        readBytes(static_cast<std::size_t>(frame.length), milliseconds(millisecondsUntil(deadline)));
    if (!payload)
        return std::nullopt;
    frame.payload = *payload;
    return frame;
}

TestClient::End TestClient::waitForEnd(std::size_t& discarded, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    discarded = 0;
    std::uint8_t chunk[4096];
    for (;;) {
        if (!waitReadable(m_fd, deadline))
            return End::StillOpen;
        const ssize_t now = ::recv(m_fd, chunk, sizeof chunk, 0);
        // Received data is counted and thrown away until the peer closes or resets; EINTR retries,
        // any other error throws.
        if (now > 0)
            discarded += static_cast<std::size_t>(now);
        else if (now == 0)
            return End::Closed;
        else if (errno == ECONNRESET)
            return End::Reset;
        else if (errno != EINTR)
            throw std::runtime_error("recv failed");
    }
}

void TestClient::close(bool reset)
{
    if (m_fd < 0)
        return;
    if (reset) {
        // Lingering with a zero timeout makes close abort the connection with a reset instead of
        // an orderly close.
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace kwtest
