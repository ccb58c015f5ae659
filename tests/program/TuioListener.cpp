/*
 * Listens for TUIO datagrams over UDP and collects them in `received` as TuioBundle values, each
 * stamped with the kernel's receive time. `receiveOne` polls the socket, reads one datagram with
 * its timestamp, and adds one bundle for each bundle the decoder finds in it. `waitFor` calls
 * `receiveOne` until a condition over all bundles received so far holds or the time runs out, and
 * `receivePending` drains whatever is already queued. The free functions filter or test a list of
 * bundles, and `frameWithAlive` builds conditions for `waitFor`.
 */
#include "TuioListener.h"

#include "../support/Uninterrupted.h"
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// The monotonic clock does not jump when the wall clock is set, so deadlines computed from it stay
// correct.
double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// tv_sec 3 and tv_nsec 500000000 give 3.5.
double seconds(const timespec& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The kernel's receive time of the datagram in `message`, 0 when absent.
double receiveTime(msghdr& message)
{
    // Walks every control message and returns the first nanosecond timestamp. `memcpy` is used
    // because the data inside a control message is not guaranteed to be aligned for timespec.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec time{};
            std::memcpy(&time, CMSG_DATA(header), sizeof time);
            return seconds(time);
        }
    return 0;
}

// Returns a default T (0, 0.0f or an empty string) when the index is past the end or the argument
// holds another type, so a malformed message yields zeros instead of throwing.
template <typename T>
T argument(const DecodedMessage& message, std::size_t index)
{
    const T* value = index < message.args.size() ? std::get_if<T>(&message.args[index]) : nullptr;
    return value ? *value : T();
}

// Each message overwrites `profile`, so the last message's path wins. `alive` takes every argument
// after the command, `set` takes arguments 1 to 3, `fseq` takes argument 1, and any other command
// only sets the profile.
void addMessage(TuioBundle& bundle, const DecodedMessage& message)
{
    bundle.profile = message.path;
    const std::string command = argument<std::string>(message, 0);
    if (command == "alive") {
        for (std::size_t i = 1; i < message.args.size(); ++i)
            bundle.alive.push_back(argument<int32_t>(message, i));
    } else if (command == "set") {
        bundle.sets.push_back({argument<int32_t>(message, 1), argument<float>(message, 2),
                               argument<float>(message, 3)});
    } else if (command == "fseq") {
        bundle.fseq = argument<int32_t>(message, 1);
    }
}

} // namespace

TuioListener::TuioListener(const std::string& host, int port)
{
    // With close-on-exec, the child processes the tests start do not inherit the socket.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // An 8 MiB queue holds bursts of datagrams that arrive while the test is not reading.
    const int queueBytes = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queueBytes, sizeof queueBytes);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Construction throws if the socket could not be made, the host is not a dotted IPv4 address,
    // or the bind fails.
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1
        || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
}

TuioListener::~TuioListener()
{
    close(fd);
}

bool TuioListener::receiveOne(int timeoutMs)
{
    pollfd ready{fd, POLLIN, 0};
    // Returns false on timeout or poll error; a timeout of 0 only checks what is queued.
    if (PollUninterrupted(&ready, 1, timeoutMs) != 1)
        return false;
    // 65536 bytes is larger than any UDP datagram, so one read takes a whole datagram.
    std::string datagram(65536, '\0');
    iovec data{datagram.data(), datagram.size()};
    // Aligned and sized for exactly one control message carrying a timespec.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = Uninterrupted([&] { return recvmsg(fd, &message, 0); });
    if (length < 0)
        return false;
    datagram.resize(static_cast<std::size_t>(length));
    const double arrival = receiveTime(message);
    // One datagram may hold several bundles, and each gets the same arrival time. A datagram that
    // decodes to nothing adds no bundle but still counts as received.
    for (const DecodedBundle& decoded : decoder.decode(datagram)) {
        TuioBundle bundle;
        bundle.arrival = arrival;
        for (const DecodedMessage& message : decoded.messages)
            addMessage(bundle, message);
        received.push_back(bundle);
    }
    return true;
}

bool TuioListener::waitFor(const Condition& condition, std::chrono::milliseconds timeout)
{
    const double deadline = monotonicSeconds() + static_cast<double>(timeout.count()) / 1000.0;
    while (!condition(received)) {
        const double left = deadline - monotonicSeconds();
        // The +1 stops a fraction of a millisecond from becoming a non-blocking poll: 0.0004 s
        // left gives a 1 ms poll. When time runs out or a receive fails, the result is one last
        // check of the condition.
        if (left <= 0 || !receiveOne(static_cast<int>(left * 1000.0) + 1))
            return condition(received);
    }
    return true;
}

void TuioListener::receivePending()
{
    // Stops at the first zero-timeout poll that finds nothing queued.
    while (receiveOne(0)) {
    }
}

std::vector<TuioBundle> cursorFrames(const std::vector<TuioBundle>& bundles)
{
    std::vector<TuioBundle> frames;
    for (const TuioBundle& bundle : bundles)
        if (bundle.isCursorFrame())
            frames.push_back(bundle);
    return frames;
}

bool endsWithEmptyBundles(const std::vector<TuioBundle>& bundles)
{
    // Needs at least two bundles, and the last two must both be empty.
    return bundles.size() >= 2 && bundles[bundles.size() - 1].isEmptyBundle()
        && bundles[bundles.size() - 2].isEmptyBundle();
}

int emptyBundleCount(const std::vector<TuioBundle>& bundles)
{
    int count = 0;
    for (const TuioBundle& bundle : bundles)
        count += bundle.isEmptyBundle() ? 1 : 0;
    return count;
}

TuioListener::Condition frameWithAlive(std::size_t count, std::size_t from)
{
    // `from` lets a caller ignore bundles received earlier. A cursor frame counts only if it has
    // exactly `count` alive ids.
    return [count, from](const std::vector<TuioBundle>& bundles) {
        for (std::size_t i = from; i < bundles.size(); ++i)
            if (bundles[i].isCursorFrame() && bundles[i].alive.size() == count)
                return true;
        return false;
    };
}
