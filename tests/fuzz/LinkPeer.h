#pragma once

// The daemon's end of the link, played by the fuzz harness: a listener on
// the link's port and one accepted connection at a time, read as frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PeerFrame {
    unsigned char type = 0;
    uint16_t id = 0;
    std::vector<char> payload;
};

class LinkPeer {
public:
    explicit LinkPeer(uint16_t port);  // listens, with SO_REUSEADDR
    ~LinkPeer();
    LinkPeer(const LinkPeer&) = delete;
    LinkPeer& operator=(const LinkPeer&) = delete;

    bool Accept();  // the client's next connection; the previous one is closed
    void Close();

    // Every call reads what the client sends meanwhile, so it never stalls on a full buffer.
    bool Write(const void* bytes, size_t length);  // false once the connection has gone
    bool WriteFrame(unsigned char type, uint16_t id, const std::string& payload);
    bool NextFrame(PeerFrame& frame);  // false at the end of the connection
    void ReadToEnd();                  // ends the writing side, reads until the client closes

private:
    bool ReadMore(int timeoutMs);

    int m_listener = -1;
    int m_connection = -1;
    std::vector<char> m_received;
};
