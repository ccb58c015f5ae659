// Cost of composing and sending TUIO frames to a receiver on loopback.

#include "TUIOServer.h"
#include "UdpReceiver.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback UDP port whose datagrams a thread reads and discards, as a
// TUIO client would.
class LoopbackSink {
public:
    LoopbackSink() : reader([this] { drain(); }) {}
    ~LoopbackSink()
    {
        stopping = true;
        reader.join();
    }

    int port() const { return socket.port(); }
    // The size of the `count`th datagram, once it came within a second; 0 if not.
    size_t waitForDatagram(size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (received < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return received == count ? lastSize.load() : 0;
    }

private:
    void drain()
    {
        while (!stopping) {
            if (const auto datagram = socket.receive(50)) {
                lastSize = datagram->size();
                ++received;
            }
        }
    }

    UdpReceiver socket;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> lastSize{0};
    std::atomic<size_t> received{0};
    std::thread reader;
};

void countDatagrams(benchmark::State& state, int64_t perIteration)
{
    state.counters["datagrams/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * perIteration), benchmark::Counter::kIsRate);
}

// Cursors 0 .. count - 1 at the centre, the frame that adds them sent.
void addCursors(TUIOServer& server, int count)
{
    for (int id = 0; id < count; ++id)
        server.AddCursor(id, 0.5, 0.5);
    server.SendPacket();
}

// The first `moved` cursors move a step further, then one tick composes and
// sends the frame.
void moveAndSend(TUIOServer& server, int moved, double& phase)
{
    phase = std::fmod(phase + 0.001, 0.5);
    for (int id = 0; id < moved; ++id)
        server.MoveCursor(id, phase + id * 0.001, 0.5);
    server.SendPacket();
}

void BM_SendPacketMovingCursors(benchmark::State& state)
{
    const int cursorCount = static_cast<int>(state.range(0));
    LoopbackSink sink;
    TUIOServer server("127.0.0.1", sink.port());
    addCursors(server, cursorCount);
    double phase = 0.0;
    for (auto _ : state)
        moveAndSend(server, cursorCount, phase);
    countDatagrams(state, 1);
}
BENCHMARK(BM_SendPacketMovingCursors)->Arg(1)->Arg(10)->Arg(40);

// A UDP socket connected to the sink, for the reference send.
class ConnectedSocket {
public:
    explicit ConnectedSocket(int port)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the loopback sink");
    }
    ~ConnectedSocket() { close(fd); }
    void send(const std::vector<char>& datagram) const { ::send(fd, datagram.data(), datagram.size(), 0); }

private:
    int fd = -1;
};

double nanosecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// One frame of `moved` of the cursors moved, then SendPacket, against one
// send of a datagram of the frame's size on a connected loopback socket,
// the two taken in turn in every iteration. "ratio" is the frame's cost in
// sends, "beyond_send_us" what the frame costs more than its send.
void frameCostAgainstSendto(benchmark::State& state, int cursorCount, int moved)
{
    LoopbackSink sink;
    TUIOServer server("127.0.0.1", sink.port());
    addCursors(server, cursorCount);
    // The empty cursor and object bundles of the start, then the frame.
    const size_t frameSize = sink.waitForDatagram(3);
    if (frameSize == 0) {
        state.SkipWithError("no frame arrived");
        return;
    }
    const ConnectedSocket reference(sink.port());
    const std::vector<char> datagram(frameSize, '\0');
    double frameNs = 0.0;
    double sendNs = 0.0;
    double phase = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        moveAndSend(server, moved, phase);
        frameNs += nanosecondsSince(start);
        start = std::chrono::steady_clock::now();
        reference.send(datagram);
        sendNs += nanosecondsSince(start);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(frameSize);
    state.counters["frame_us"] = frameNs / iterations / 1000.0;
    state.counters["sendto_us"] = sendNs / iterations / 1000.0;
    state.counters["ratio"] = frameNs / sendNs;
    state.counters["beyond_send_us"] = (frameNs - sendNs) / iterations / 1000.0;
}

void BM_FrameCostAgainstSendto(benchmark::State& state)
{
    const int cursorCount = static_cast<int>(state.range(0));
    frameCostAgainstSendto(state, cursorCount, cursorCount);
}
BENCHMARK(BM_FrameCostAgainstSendto)->Arg(1)->Arg(10)->Arg(40)->Arg(100)->UseRealTime();

// As many cursors down, one of them moved: the alive list is the same each frame.
void BM_OneOfManyMovedAgainstSendto(benchmark::State& state)
{
    frameCostAgainstSendto(state, static_cast<int>(state.range(0)), 1);
}
BENCHMARK(BM_OneOfManyMovedAgainstSendto)->Arg(1)->Arg(40)->Arg(160)->UseRealTime();

// One contact from touch-down to lift-off: three frames.
void BM_AddMoveRemoveCycle(benchmark::State& state)
{
    LoopbackSink sink;
    TUIOServer server("127.0.0.1", sink.port());
    for (auto _ : state) {
        server.AddCursor(1, 0.25, 0.25);
        server.SendPacket();
        server.MoveCursor(1, 0.5, 0.5);
        server.SendPacket();
        server.RemoveCursor(1);
        server.SendPacket();
    }
    countDatagrams(state, 3);
}
BENCHMARK(BM_AddMoveRemoveCycle);

} // namespace

BENCHMARK_MAIN();
