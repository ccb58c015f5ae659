/*
 * Implements the non-blocking I/O of one client socket: receive feeds whatever arrived into the
 * decoder, send queues bytes in m_out and flush drains them, and close ends the socket. Unsent
 * bytes stay queued across calls until the socket accepts them.
 */
#include "Connection.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace kwvirpwu {

Connection::Connection(int fd, int number, std::uint16_t firstTxId)
    : m_fd(fd), m_number(number), m_nextTxId(firstTxId)
{
}

Connection::~Connection() { close(false); }

Connection::ReadResult Connection::receive()
{
    std::uint8_t chunk[65536];
    for (;;) {
        // One recv per call of up to 64 KiB; anything more is left for the next poll.
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            m_decoder.feed(chunk, static_cast<std::size_t>(got));
            return ReadResult::Open;
        }
        if (got == 0)
            return ReadResult::Closed;
        if (errno == EINTR)
            continue;
        // Nothing to read yet still counts as open.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadResult::Open;
        m_error = std::strerror(errno);
        return ReadResult::Failed;
    }
}

bool Connection::send(const std::vector<std::uint8_t>& bytes)
{
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    return flush();
}

bool Connection::flush()
{
    while (wantsWrite()) {
        const ssize_t sent = ::send(m_fd, m_out.data() + m_outSent, m_out.size() - m_outSent,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            m_outSent += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        // When the socket is full, the unsent tail stays in m_out, offset by m_outSent, so
        // wantsWrite stays true until a later flush.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        m_error = std::strerror(errno);
        return false;
    }
    // The buffer is cleared only after everything was written.
    m_out.clear();
    m_outSent = 0;
    return true;
}

void Connection::close(bool reset)
{
    if (m_fd < 0)
        return;
    if (reset) {
        // Linger on with zero timeout makes close send an RST and drop unsent data.
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        ::shutdown(m_fd, SHUT_WR);
    }
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace kwvirpwu
