#include "UdpReceiver.h"

#include "Uninterrupted.h"
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

UdpReceiver::UdpReceiver()
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    const int queueBytes = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queueBytes, sizeof queueBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    boundPort = ntohs(address.sin_port);
}

UdpReceiver::~UdpReceiver()
{
    close(fd);
}

std::optional<std::string> UdpReceiver::receive(int timeoutMs)
{
    pollfd ready{fd, POLLIN, 0};
    if (PollUninterrupted(&ready, 1, timeoutMs) != 1)
        return std::nullopt;
    std::string datagram(65536, '\0');
    const ssize_t length = Uninterrupted([&] { return recv(fd, datagram.data(), datagram.size(), 0); });
    if (length < 0)
        return std::nullopt;
    datagram.resize(static_cast<size_t>(length));
    return datagram;
}

bool UdpReceiver::pending() const
{
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}
