// Cost of composing and sending TUIO frames to a receiver on loopback.

#include "TUIOServer.h"
#include "UdpReceiver.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <thread>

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

private:
    void drain()
    {
        while (!stopping)
            socket.receive(50);
    }

    UdpReceiver socket;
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
