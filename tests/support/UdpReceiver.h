#pragma once

#include <optional>
#include <string>

// A UDP socket bound to a free port on 127.0.0.1.
class UdpReceiver {
public:
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    int port() const { return boundPort; }

    // The next datagram, or nothing when none arrives within the time-out.
    std::optional<std::string> receive(int timeoutMs = 5000);

    // Whether a datagram is queued now. Loopback delivery normally completes
    // within the sender's send(), so right after a send this sees it.
    bool pending() const;

private:
    int fd = -1;
    int boundPort = 0;
};
