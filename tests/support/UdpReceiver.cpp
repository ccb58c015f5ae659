/*
 * Wraps one bound IPv4 datagram socket. The constructor enlarges the socket's receive queue, asks
 * the kernel for nanosecond receive timestamps and binds, then records the port actually bound;
 * that port matters when port 0 lets the kernel choose. receive waits with a poll that survives
 * signals, then reads one datagram with recvmsg, so its timestamp arrives beside it as ancillary
 * data.
 */
#include "UdpReceiver.h"
#include "Uninterrupted.h"

#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

double seconds(const timespec& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The kernel's receive time of the datagram in `message`, 0 when absent.
double receiveTime(msghdr& message)
{
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec time{};
            std::memcpy(&time, CMSG_DATA(header), sizeof time);
            return seconds(time);
        }
    return 0;
}

}  // namespace

UdpReceiver::UdpReceiver() : UdpReceiver("127.0.0.1", 0)
{
}

UdpReceiver::UdpReceiver(const std::string& host, int port, int queueBytes)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    // SO_RCVBUFFORCE may exceed the system's limit but needs privilege. When it fails, the
    // ordinary SO_RCVBUF is tried, which the kernel caps at that limit.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queueBytes, sizeof queueBytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queueBytes, sizeof queueBytes);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1
        || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    boundPort = ntohs(address.sin_port);
}

UdpReceiver::~UdpReceiver()
{
    close(fd);
}

std::optional<std::string> UdpReceiver::receive(int timeoutMs)
{
    double arrival = 0;
    return receive(timeoutMs, arrival);
}

std::optional<std::string> UdpReceiver::receive(int timeoutMs, double& arrival)
{
    pollfd ready{fd, POLLIN, 0};
    if (PollUninterrupted(&ready, 1, timeoutMs) != 1)
        return std::nullopt;
    // 65536 bytes holds any UDP payload, so no datagram is cut short; the string is then shrunk to
    // the length received.
    std::string datagram(65536, '\0');
    iovec data{datagram.data(), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = Uninterrupted([&] { return recvmsg(fd, &message, 0); });
    if (length < 0)
        return std::nullopt;
    datagram.resize(static_cast<size_t>(length));
    arrival = receiveTime(message);
    return datagram;
}

bool UdpReceiver::pending() const
{
    char byte;
    // A zero-length datagram counts too, since recv returns 0 for it; only an empty queue gives
    // -1.
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

void UdpReceiver::drain()
{
    char datagram[65536];
    while (recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
    }
}
