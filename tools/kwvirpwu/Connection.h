// One accepted client socket: non-blocking, with its frame decoder, the bytes still to be
// written, its own transaction ids and the replies waiting for their time. Used only by the
// daemon's poll thread.
#pragma once

#include "FrameCodec.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kwvirpwu {

class Connection {
public:
    enum class ReadResult { Open, Closed, Failed };

    struct PendingReply {
        std::chrono::steady_clock::time_point due;
        Bytes payload;
    };

    Connection(int fd, int number, std::uint16_t firstTxId = 1);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return m_fd; }
    int number() const { return m_number; }
    FrameDecoder& decoder() { return m_decoder; }
    const std::string& error() const { return m_error; }
    // The id for the next data frame sent: 1, 2, ... 65535, 0, 1, ... from the first one.
    std::uint16_t takeTxId() { return m_nextTxId++; }
    // Replies in request order, each sent once due.
    std::deque<PendingReply>& replies() { return m_replies; }

    // Feeds what the socket holds into the decoder.
    ReadResult receive();
    // Appends to the outgoing bytes and writes as much as the socket takes; false when the
    // write failed (the peer is gone).
    bool send(const std::vector<std::uint8_t>& bytes);
    bool flush();
    bool wantsWrite() const { return m_outSent < m_out.size(); }
    // Closes the socket; with reset the peer gets an RST instead of an orderly end.
    void close(bool reset);

private:
    int m_fd;
    int m_number;
    FrameDecoder m_decoder;
    std::vector<std::uint8_t> m_out;
    std::size_t m_outSent = 0;
    std::string m_error;
    std::uint16_t m_nextTxId;
    std::deque<PendingReply> m_replies;
};

}  // namespace kwvirpwu
