#pragma once

#include <optional>
#include <string>

// A UDP socket on 127.0.0.1, or on the address given, that a test or a
// benchmark reads the datagrams sent to it from.
class UdpReceiver {
public:
    static constexpr int kQueueBytes = 4 * 1024 * 1024;

    // A free port on 127.0.0.1.
    UdpReceiver();
    // Throws when the address cannot be bound. The receive queue is forced
    // past the system's limit where the process may.
    UdpReceiver(const std::string& host, int port, int queueBytes = kQueueBytes);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    int port() const { return boundPort; }

    // The next datagram, or nothing when none arrives within the time-out.
    std::optional<std::string> receive(int timeoutMs = 5000);
    // The same with the kernel's receive time, in seconds of the wall clock.
    std::optional<std::string> receive(int timeoutMs, double& arrival);

    // Whether a datagram is queued now. Loopback delivery normally completes
    // within the sender's send(), so right after a send this sees it.
    bool pending() const;
    // Discards the datagrams queued now.
    void drain();

private:
    int fd = -1;
    int boundPort = 0;
};
