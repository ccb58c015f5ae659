#pragma once

// Receives a TUIO stream on a UDP address and decodes it with liblo.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LibloDecoder.h"
#include "UdpReceiver.h"

struct TuioSet {
    int32_t session = 0;
    float x = 0;
    float y = 0;
};

// One bundle as the TUIO profile sees it.
struct TuioBundle {
    std::string profile;            // "/tuio/2Dcur" or "/tuio/2Dobj"
    std::vector<int32_t> alive;
    std::vector<TuioSet> sets;
    int32_t fseq = 0;               // -1 for the empty bundles of a start and an end
    double arrival = 0;             // the kernel's receive time, seconds of the wall clock
    bool isEmptyBundle() const { return fseq == -1; }
    bool isCursorFrame() const { return profile == "/tuio/2Dcur" && fseq != -1; }
};

class TuioListener {
public:
    explicit TuioListener(const std::string& host = "127.0.0.1", int port = 3333);
    TuioListener(const TuioListener&) = delete;
    TuioListener& operator=(const TuioListener&) = delete;

    using Condition = std::function<bool(const std::vector<TuioBundle>&)>;

    // Receives until the condition holds for all bundles received so far.
    bool waitFor(const Condition& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Receives what has arrived already, without waiting.
    void receivePending();

    const std::vector<TuioBundle>& bundles() const { return received; }
    const std::vector<std::string>& problems() const { return decoder.errors(); }

private:
    bool receiveOne(int timeoutMs);

    UdpReceiver udp;
    LibloDecoder decoder;
    std::vector<TuioBundle> received;
};

// Conditions and views used by the tests.
std::vector<TuioBundle> cursorFrames(const std::vector<TuioBundle>& bundles);
bool endsWithEmptyBundles(const std::vector<TuioBundle>& bundles);
int emptyBundleCount(const std::vector<TuioBundle>& bundles);
TuioListener::Condition frameWithAlive(std::size_t count, std::size_t from = 0);
