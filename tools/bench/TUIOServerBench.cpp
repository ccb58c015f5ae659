// Cost of composing and sending TUIO frames to a receiver on loopback.

#include "TUIOServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback UDP port whose datagrams a thread reads and discards, as a
// TUIO client would.
class LoopbackSink {
public:
    LoopbackSink()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind the loopback sink");
        boundPort = ntohs(address.sin_port);
        reader = std::thread([this] { drain(); });
    }
    ~LoopbackSink()
    {
        stopping = true;
        reader.join();
        close(fd);
    }

    int port() const { return boundPort; }

private:
    void drain()
    {
        std::vector<char> datagram(65536);
        pollfd ready{fd, POLLIN, 0};
        while (!stopping) {
            if (poll(&ready, 1, 50) == 1)
                recv(fd, datagram.data(), datagram.size(), 0);
        }
    }

    int fd = -1;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

void countDatagrams(benchmark::State& state, int64_t perIteration)
{
    state.counters["datagrams/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * perIteration), benchmark::Counter::kIsRate);
}

// Every cursor moves, then one tick composes and sends the frame.
void BM_SendPacketMovingCursors(benchmark::State& state)
{
    const int cursorCount = static_cast<int>(state.range(0));
    LoopbackSink sink;
    TUIOServer server("127.0.0.1", sink.port());
    for (int id = 0; id < cursorCount; ++id)
        server.AddCursor(id, 0.5, 0.5);
    server.SendPacket();
    double phase = 0.0;
    for (auto _ : state) {
        phase = std::fmod(phase + 0.001, 0.5);
        for (int id = 0; id < cursorCount; ++id)
            server.MoveCursor(id, phase + id * 0.01, 0.5);
        server.SendPacket();
    }
    countDatagrams(state, 1);
}
BENCHMARK(BM_SendPacketMovingCursors)->Arg(1)->Arg(10)->Arg(40);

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
