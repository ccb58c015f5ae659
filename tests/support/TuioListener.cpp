/*
 * Turns each datagram from the UDP receiver into TUIO bundles. The decoder splits a datagram into
 * bundles of messages, and each message fills the profile, alive list, set entries or frame number
 * of a TuioBundle stamped with the datagram's kernel receive time. Bundles pile up in received for
 * the listener's whole life. waitFor keeps receiving until a condition over that whole list holds
 * or its deadline passes, and the free helpers filter or test the same list.
 */
#include "TuioListener.h"

#include <time.h>

namespace {

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <typename T>
T argument(const DecodedMessage& message, std::size_t index)
{
    // A missing argument, or one of another type, gives a value-initialised T, so a short or
    // malformed message yields 0, 0.0 or an empty string instead of throwing.
    const T* value = index < message.args.size() ? std::get_if<T>(&message.args[index]) : nullptr;
    return value ? *value : T();
}

void addMessage(TuioBundle& bundle, const DecodedMessage& message)
{
    // Each message overwrites the profile, so a bundle takes the path of its last message.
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

TuioListener::TuioListener(const std::string& host, int port) : udp(host, port, 8 * 1024 * 1024)
{
}

bool TuioListener::receiveOne(int timeoutMs)
{
    double arrival = 0;
    const std::optional<std::string> datagram = udp.receive(timeoutMs, arrival);
    if (!datagram)
        return false;
    for (const DecodedBundle& decoded : decoder.decode(*datagram)) {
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
        // The time left is cut to whole milliseconds and then raised by one, so with 0.4 ms left
        // the receive still waits 1 ms instead of polling with 0. A time-out or a failed receive
        // ends the loop with one last check of the condition.
        if (left <= 0 || !receiveOne(static_cast<int>(left * 1000.0) + 1))
            return condition(received);
    }
    return true;
}

void TuioListener::receivePending()
{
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
    return [count, from](const std::vector<TuioBundle>& bundles) {
        for (std::size_t i = from; i < bundles.size(); ++i)
            if (bundles[i].isCursorFrame() && bundles[i].alive.size() == count)
                return true;
        return false;
    };
}
