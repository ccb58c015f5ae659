// Request round trips and pointer-data throughput over the daemon link.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Clientsocket.h"
#include "Daemon.h"
#include "IOCtl.h"
#include "Percentile.h"
#include "PointerDataQueue.h"
#include "ReadData.h"
#include "Request.h"
#include "SystemCalls.h"
#include "Uninterrupted.h"

namespace {

struct OpenLink {
    kwvirpwu::Daemon daemon{0};
    OpenLink()
    {
        daemon.start();
        theLinkConfig().port = daemon.port();
        CIOCtl::OpenDriver();
    }
    ~OpenLink() { CIOCtl::CloseDriver(); }
};

void BM_RequestRoundTrip(benchmark::State& state)
{
    OpenLink link;
    if (!CIOCtl::IsDriverOpen()) {
        state.SkipWithError("link not open");
        return;
    }
    link.daemon.setReply(kGetRotateCode, {90, 0, 0, 0});
    _IoctlRequest request;
    request.code = kGetRotateCode;
    request.device = 1;
    request.inLength = 0;
    request.outLength = 4;
    uint32_t rotation = 0;
    request.outBuffer = &rotation;
    unsigned long returnLength = 0;
    for (auto _ : state) {
        CIOCtl::IoControl(request, returnLength);
        benchmark::DoNotOptimize(rotation);
    }
    // The daemon logs every frame; keep its log from growing across runs.
    link.daemon.clearLogs();
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

// Reference: one byte there and back on a plain loopback TCP connection.
void BM_LoopbackTcpRoundTrip(benchmark::State& state)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread echo([listener] {
        const int peer = Uninterrupted([&] { return accept(listener, nullptr, nullptr); });
        char byte;
        while (Uninterrupted([&] { return recv(peer, &byte, 1, 0); }) == 1)
            Uninterrupted([&] { return send(peer, &byte, 1, MSG_NOSIGNAL); });
        close(peer);
    });
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char byte = 'x';
    for (auto _ : state) {
        Uninterrupted([&] { return send(client, &byte, 1, MSG_NOSIGNAL); });
        Uninterrupted([&] { return recv(client, &byte, 1, 0); });
    }
    close(client);
    echo.join();
    close(listener);
}
BENCHMARK(BM_LoopbackTcpRoundTrip)->UseRealTime();

// Frames of one record type back to back, in one write: the daemon's cost of
// sending them stays out of the figures.
kwvirpwu::Bytes Burst(int frames, int recordsPerFrame, const kwvirpwu::PointerRecord& record, uint16_t& id)
{
    const uint64_t payloadLength = 1 + static_cast<uint64_t>(recordsPerFrame) * record.size();
    kwvirpwu::Bytes burst;
    for (int frame = 0; frame < frames; ++frame, ++id) {
        burst.push_back(DATA);
        burst.push_back(static_cast<uint8_t>(id & 0xff));
        burst.push_back(static_cast<uint8_t>(id >> 8));
        for (int i = 0; i < 8; ++i)
            burst.push_back(static_cast<uint8_t>(payloadLength >> (8 * i)));
        burst.push_back(2);
        for (int i = 0; i < recordsPerFrame; ++i)
            burst.insert(burst.end(), record.begin(), record.end());
    }
    return burst;
}

void Ignore(unsigned long, _PointerData*) {}

void WaitForReaderEnd()
{
    while (theReadThreadHandle != 0)
        std::this_thread::yield();
}

constexpr int kFramesPerBurst = 200;
constexpr uint16_t kFirstBurstId = 100;  // clear of the daemon's own ids

// Records per second from the daemon's frames into the received queue. A
// callback is registered while reads are blocked, so the reader has given up
// and the records stay queued.
void BM_PointerDataIntoQueue(benchmark::State& state)
{
    OpenLink link;
    bBlockReads = 1;
    KWApiRegisterDataCallback(0, 0, ~0ul, Ignore);
    WaitForReaderEnd();
    link.daemon.clearLogs();
    const int recordsPerFrame = static_cast<int>(state.range(0));
    const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(1, 1, 1, 100, 200);
    uint16_t id = kFirstBurstId;
    for (auto _ : state) {
        state.PauseTiming();
        const kwvirpwu::Bytes burst = Burst(kFramesPerBurst, recordsPerFrame, record, id);
        state.ResumeTiming();
        link.daemon.sendBytes(burst);
        // The client's acknowledgement of every frame: each has been handled.
        // The queue merges records beyond its bound, so its size cannot tell.
        link.daemon.waitUntil([&] { return link.daemon.frameCount() >= kFramesPerBurst; });
        state.PauseTiming();
        thePDQueue.Clear();
        link.daemon.clearLogs();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerBurst * recordsPerFrame);
    KWApiUnregisterDataCallback(Ignore);
}
BENCHMARK(BM_PointerDataIntoQueue)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// What the reader thread has delivered to one callback.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> awaited{0};
    std::vector<double> latencies;  // microseconds, under mutex

    static void Count(unsigned long context, _PointerData*)
    {
        auto* self = reinterpret_cast<Delivered*>(context);
        if (self->count.fetch_add(1) + 1 == self->awaited) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->changed.notify_one();
        }
    }

    // The record's x holds the steady clock at the daemon's send.
    static void Time(unsigned long context, _PointerData* record)
    {
        auto* self = reinterpret_cast<Delivered*>(context);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const double sent = static_cast<double>(record->pd.x);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->latencies.push_back((std::chrono::duration<double, std::nano>(now).count() - sent) / 1000.0);
        self->changed.notify_one();
    }

    void WaitFor(uint64_t total)
    {
        std::unique_lock<std::mutex> lock(mutex);
        awaited = total;
        changed.wait(lock, [&] { return count >= total; });
    }
};

// A link open for reading, with a callback for every record.
struct ReadingLink : OpenLink {
    explicit ReadingLink(PointerDataCallback callback, Delivered& delivered) : callback(callback)
    {
        bBlockReads = 0;
        KWApiRegisterDataCallback(0, reinterpret_cast<unsigned long>(&delivered), ~0ul, callback);
    }
    ~ReadingLink()
    {
        KWApiUnregisterDataCallback(callback);
        bBlockReads = 1;
        WaitForReaderEnd();
    }
    PointerDataCallback callback;
};

// Records per second from the daemon's frames to a registered callback on
// the reader thread.
void BM_PointerDataToCallback(benchmark::State& state)
{
    Delivered delivered;
    ReadingLink link(Delivered::Count, delivered);
    const int recordsPerFrame = static_cast<int>(state.range(0));
    // A burst the queue keeps whole: past its merge bound a contact's moves
    // merge, and fewer records than were sent would reach the callback.
    const int frames = std::min<int>(kFramesPerBurst, PointerDataQueue::kMergeBound / recordsPerFrame);
    const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(1, 1, 1, 100, 200);
    uint16_t id = kFirstBurstId;
    uint64_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const kwvirpwu::Bytes burst = Burst(frames, recordsPerFrame, record, id);
        total += static_cast<uint64_t>(frames) * recordsPerFrame;
        state.ResumeTiming();
        link.daemon.sendBytes(burst);
        delivered.WaitFor(total);
        state.PauseTiming();
        link.daemon.clearLogs();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * frames * recordsPerFrame);
}
BENCHMARK(BM_PointerDataToCallback)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Time from the daemon's send of one record to its callback, one at a time.
void BM_PointerDataLatency(benchmark::State& state)
{
    Delivered delivered;
    ReadingLink link(Delivered::Time, delivered);
    for (auto _ : state) {
        size_t timed;
        {
            std::lock_guard<std::mutex> lock(delivered.mutex);
            timed = delivered.latencies.size();
        }
        const auto sent = std::chrono::steady_clock::now().time_since_epoch();
        const auto stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sent).count());
        link.daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 1, 1, stamp, 0)});
        std::unique_lock<std::mutex> lock(delivered.mutex);
        delivered.changed.wait(lock, [&] { return delivered.latencies.size() > timed; });
    }
    link.daemon.clearLogs();
    state.counters["median_us"] = Percentile(delivered.latencies, 0.5);
    state.counters["p99_us"] = Percentile(delivered.latencies, 0.99);
}
BENCHMARK(BM_PointerDataLatency)->UseRealTime();

// System calls of the library's own threads, the reactor and the reader,
// per record handed from the daemon to a callback, one record at a time:
// the difference between a run of kManyRecords and one of kFewRecords, so
// opening and closing the link cancel out. The daemon's frames are sent by
// a thread outside the count, asked through an atomic, and the counted
// thread waits for each record by yielding, so every futex call counted is
// the library's; sched_yield calls are left out of the total.
constexpr uint64_t kFewRecords = 100;
constexpr uint64_t kManyRecords = 1100;

struct CallCount {
    uint64_t futex = 0;
    uint64_t all = 0;
};

CallCount CallsForRecords(kwvirpwu::Daemon& daemon, uint64_t records)
{
    std::atomic<uint64_t> wanted{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        uint64_t sent = 0;
        while (!done) {
            if (wanted > sent) {
                daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 1, 1, 100, 200)});
                ++sent;
            } else {
                std::this_thread::yield();
            }
        }
    });
    const PointerDataCallback count = [](unsigned long context, _PointerData*) {
        ++*reinterpret_cast<std::atomic<uint64_t>*>(context);
    };
    const std::vector<int> calls = SystemCallsOf([&] {
        theLinkConfig().port = daemon.port();
        CIOCtl::OpenDriver();
        bBlockReads = 0;
        KWApiRegisterDataCallback(0, reinterpret_cast<unsigned long>(&delivered), ~0ul, count);
        for (uint64_t record = 1; record <= records; ++record) {
            wanted = record;
            while (delivered < record)
                std::this_thread::yield();
        }
        KWApiUnregisterDataCallback(count);
        bBlockReads = 1;
        WaitForReaderEnd();
        CIOCtl::CloseDriver();
    });
    done = true;
    sender.join();
    daemon.clearLogs();
    CallCount counted;
    for (const int call : calls) {
        counted.futex += call == SYS_futex;
        counted.all += call != SYS_sched_yield;
    }
    return counted;
}

void BM_FutexCallsPerRecord(benchmark::State& state)
{
    kwvirpwu::Daemon daemon{0};
    daemon.start();
    CallCount few;
    CallCount many;
    for (auto _ : state) {
        few = CallsForRecords(daemon, kFewRecords);
        many = CallsForRecords(daemon, kManyRecords);
    }
    const double records = static_cast<double>(kManyRecords - kFewRecords);
    state.counters["futex_per_record"] = static_cast<double>(many.futex - few.futex) / records;
    state.counters["calls_per_record"] = static_cast<double>(many.all - few.all) / records;
}
BENCHMARK(BM_FutexCallsPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
