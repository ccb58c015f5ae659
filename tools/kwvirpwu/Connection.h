// One accepted client socket: non-blocking, with its frame decoder and the bytes
// still to be written. Used only by the daemon's poll thread.
#pragma once

#include "FrameCodec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kwvirpwu {

class Connection {
public:
    enum class ReadResult { Open, Closed, Failed };

    Connection(int fd, int number);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return m_fd; }
    int number() const { return m_number; }
    FrameDecoder& decoder() { return m_decoder; }
    const std::string& error() const { return m_error; }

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
};

}  // namespace kwvirpwu
