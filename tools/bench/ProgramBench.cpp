// The real program between the stand-in daemon and a UDP receiver, in private
// namespaces (run as root): the record rate carried without a lost or
// reordered touch, the latency from the daemon's send to the datagram's
// arrival, the program's CPU use while idle, its peak memory and its resident
// memory under a flood; for 1, 4 and 16 devices with 10 contacts each. A run
// in which the bench's own receiver dropped a datagram fails, and so does the
// bench (exit status 1).
//
// --program=PATH runs the virp-tuio-server at PATH instead of the one built
// with the bench, so one bench measures two builds of the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "Daemon.h"
#include "DriverModel.h"
#include "FrameCodec.h"
#include "LibloDecoder.h"
#include "Namespace.h"
#include "Percentile.h"
#include "Request.h"
#include "UdpReceiver.h"
#include "Uninterrupted.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kContacts = 10;
constexpr int kIdleSeconds = 10;
constexpr int kProgramTarget = 3333;
constexpr int kFloorTarget = 3334;
constexpr double kFloodRate = 400000;  // records per second
constexpr double kFloodSeconds = 12;   // four of the GUI thread's 3-second checks
constexpr double kSettleSeconds = 4;   // one more check after the flood
constexpr double kSampleSeconds = 0.1;

// The executable run, VIRP_TUIO_SERVER unless --program names another.
std::string programPath = VIRP_TUIO_SERVER;

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Where the program takes "tuio send packets at virp rate" from: its `-r`
// option, or the settings file as it does by default.
enum class RateFrom { Option, Settings };

// kwvirp.ini of a suite with `devices` devices; the rate preference stored
// when the program is to read it from there.
void writeSettings(int devices, RateFrom rateFrom, bool virpRate)
{
    std::ofstream file("/opt/kwvirplx/kwvirp.ini", std::ios::trunc);
    char count[16];
    std::snprintf(count, sizeof count, "0x%08X", devices);
    file << "[virp\\parameters]\nNumber Of Devices=" << count << "\n";
    if (rateFrom == RateFrom::Settings)
        file << "tuio send packets at virp rate=" << (virpRate ? "true" : "false") << "\n";
    for (int d = 1; d <= devices; ++d)
        file << "[virp\\parameters\\" << d << "]\nDevice Name=Touch screen " << d
             << "\nPortType=0x00000001\nEnabled=0x00000001\n";
    file << "<eof>\n";
}

// Contact numbers are kept apart across devices; y tells the contact.
std::uint8_t contactNumber(int device, int contact) { return static_cast<std::uint8_t>((device - 1) * kContacts + contact); }
std::uint64_t contactY(int number) { return static_cast<std::uint64_t>(number + 1) * 256; }

struct Arrival {
    double time;
    int contact;
    std::uint64_t x;
};

// Receives the program's datagrams on 127.0.0.1:3333 (or the port given). One thread only takes
// them off the socket, so its queue does not overflow while liblo decodes;
// a second thread decodes them.
class Receiver {
public:
    explicit Receiver(int port = kProgramTarget)
        : udp("127.0.0.1", port, 64 * 1024 * 1024), receiving(&Receiver::receive, this),
          decoding(&Receiver::decode, this)
    {
    }
    ~Receiver()
    {
        stopping = true;
        receiving.join();
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queued.notify_all();
        }
        decoding.join();
    }

    std::vector<Arrival> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(arrivals);
    }
    // Waits for the program's first empty bundle: its TUIO server stands.
    bool waitForStart(double timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return started; });
    }
    // Waits for the arrival of (contact, x), up to `timeout` seconds.
    bool waitFor(int contact, std::uint64_t x, double timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                [&] { return seen.count({contact, x}) != 0; });
    }

private:
    struct Datagram {
        double time;
        std::string bytes;
    };

    void receive()
    {
        while (!stopping) {
            std::optional<std::string> datagram = udp.receive(20);
            if (!datagram)
                continue;
            const double arrival = now();
            datagram->shrink_to_fit();
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.push_back({arrival, std::move(*datagram)});
            queued.notify_one();
        }
    }

    void decode()
    {
        LibloDecoder decoder;
        std::vector<Datagram> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queued.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty())
                    return;
                batch.swap(queue);
            }
            std::vector<Arrival> found;
            bool empty = false;
            for (const Datagram& datagram : batch)
                for (const DecodedBundle& bundle : decoder.decode(datagram.bytes))
                    for (const DecodedMessage& message : bundle.messages)
                        if (message.args.size() == 2 && std::get<std::string>(message.args[0]) == "fseq")
                            empty = empty || std::get<int32_t>(message.args[1]) == -1;
                        else if (message.args.size() >= 4 && std::get<std::string>(message.args[0]) == "set") {
                            const double x = std::get<float>(message.args[2]);
                            const double y = std::get<float>(message.args[3]);
                            found.push_back({datagram.time, static_cast<int>(std::lround(y * 65535.0 / 256.0)) - 1,
                                             static_cast<std::uint64_t>(std::lround(x * 65535.0))});
                        }
            batch.clear();
            std::lock_guard<std::mutex> lock(mutex);
            for (const Arrival& arrival : found)
                seen.insert({arrival.contact, arrival.x});
            arrivals.insert(arrivals.end(), found.begin(), found.end());
            started = started || empty;
            changed.notify_all();
        }
    }

    UdpReceiver udp;
    std::atomic<bool> stopping{false};
    std::mutex queueMutex;
    std::condition_variable queued;
    std::vector<Datagram> queue;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Arrival> arrivals;
    std::set<std::pair<int, std::uint64_t>> seen;
    bool started = false;
    std::thread receiving;
    std::thread decoding;
};

// An OSC bundle as the program sends one moved cursor at the daemon's rate:
// "alive" with `alive` session ids, one "set", "fseq".
class FrameWriter {
public:
    std::string frame(int alive, int session, float x, float y)
    {
        bytes.clear();
        text("#bundle");
        word(0);
        word(1);
        message([&] {
            text("/tuio/2Dcur");
            text(",s" + std::string(static_cast<std::size_t>(alive), 'i'));
            text("alive");
            for (int id = 0; id < alive; ++id)
                word(static_cast<std::uint32_t>(id));
        });
        message([&] {
            text("/tuio/2Dcur");
            text(",sifffff");
            text("set");
            word(static_cast<std::uint32_t>(session));
            for (float value : {x, y, 0.0f, 0.0f, 0.0f})
                real(value);
        });
        message([&] {
            text("/tuio/2Dcur");
            text(",si");
            text("fseq");
            word(1);
        });
        return bytes;
    }

private:
    template <typename Body>
    void message(Body body)
    {
        const std::size_t at = bytes.size();
        word(0);
        body();
        const auto length = static_cast<std::uint32_t>(bytes.size() - at - 4);
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
    }
    void text(const std::string& value)
    {
        bytes += value;
        bytes.append(4 - value.size() % 4, '\0');
    }
    void word(std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(value >> (24 - 8 * i)));
    }
    void real(float value)
    {
        std::uint32_t raw;
        std::memcpy(&raw, &value, sizeof raw);
        word(raw);
    }

    std::string bytes;
};

// The floor of the road of one touch: a client of the daemon with no library
// in between, which turns each record into a datagram the moment it has read
// it (from a blocking TCP read), then acknowledges the frame.
class FloorRelay {
public:
    FloorRelay(std::uint16_t daemonPort, int alive) : alive(alive)
    {
        tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(daemonPort);
        connected = connect(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        address.sin_port = htons(kFloorTarget);
        connected = connected && connect(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const std::string id("virp", 5);
        const kwvirpwu::Bytes announcement =
            kwvirpwu::encodeFrame(kwvirpwu::kDataInit, 0, kwvirpwu::Bytes(id.begin(), id.end()));
        connected = connected && send(tcp, announcement.data(), announcement.size(), MSG_NOSIGNAL) > 0;
        thread = std::thread(&FloorRelay::run, this);
    }
    ~FloorRelay()
    {
        shutdown(tcp, SHUT_RDWR);
        thread.join();
        close(tcp);
        close(udp);
    }
    bool ready() const { return connected; }

private:
    void run()
    {
        kwvirpwu::FrameDecoder decoder;
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t received = Uninterrupted([&] { return recv(tcp, chunk, sizeof chunk, 0); });
            if (received <= 0)
                return;
            decoder.feed(chunk, static_cast<std::size_t>(received));
            kwvirpwu::FrameHeader header;
            kwvirpwu::Bytes payload;
            while (decoder.next(header, payload) == kwvirpwu::FrameDecoder::Status::Frame) {
                if (header.type != kwvirpwu::kData)
                    continue;
                relay(payload);
                const kwvirpwu::Bytes ack = kwvirpwu::encodeFrame(kwvirpwu::kAck, header.id);
                send(tcp, ack.data(), ack.size(), MSG_NOSIGNAL);
            }
        }
    }
    void relay(const kwvirpwu::Bytes& payload)
    {
        if (payload.empty() || payload[0] != kwvirpwu::kPointerDataKind)
            return;
        for (std::size_t at = 1; at + kwvirpwu::kPointerRecordSize <= payload.size(); at += kwvirpwu::kPointerRecordSize) {
            const std::uint8_t* record = payload.data() + at;
            const double x = static_cast<double>(kwvirpwu::loadLittleEndian(record + 0x18, 8)) / 65535.0;
            const double y = static_cast<double>(kwvirpwu::loadLittleEndian(record + 0x20, 8)) / 65535.0;
            const std::string datagram =
                writer.frame(alive, record[0x61], static_cast<float>(x), static_cast<float>(y));
            send(udp, datagram.data(), datagram.size(), 0);
        }
    }

    int alive;
    FrameWriter writer;
    int tcp = -1;
    int udp = -1;
    bool connected = false;
    std::thread thread;
};

// The namespace's UDP counters, from /proc/net/snmp. In the bench's network
// namespace the receiver is the only socket that receives and the program the
// only one that sends.
struct UdpCounters {
    std::uint64_t inErrors = 0;      // datagrams the receiver's socket dropped
    std::uint64_t outDatagrams = 0;  // datagrams the program sent
    std::uint64_t sndbufErrors = 0;  // datagrams the program could not send

    static UdpCounters read()
    {
        std::ifstream snmp("/proc/net/snmp");
        std::vector<std::string> lines;
        for (std::string line; std::getline(snmp, line);)
            if (line.rfind("Udp: ", 0) == 0)
                lines.push_back(line);
        if (lines.size() < 2)
            throw std::runtime_error("no UDP counters in /proc/net/snmp");
        std::istringstream names(lines[0]);
        std::istringstream values(lines[1]);
        std::map<std::string, std::uint64_t> byName;
        std::string name;
        std::string value;
        names >> name;
        values >> value;
        while (names >> name && values >> value)
            byName[name] = std::stoull(value);
        return {byName["InErrors"], byName["OutDatagrams"], byName["SndbufErrors"]};
    }
};

// Set when the bench's own receiver dropped a datagram in any run.
std::atomic<bool> receiverDropped{false};

// The daemon, the program and the receiver for one configuration.
class Rig {
public:
    Rig(int devices, bool virpRate, RateFrom rateFrom = RateFrom::Option) : devices(devices)
    {
        writeSettings(devices, rateFrom, virpRate);
        std::string error;
        model.writeDefaultSettings(error);
        model.install(daemon);
        daemon.setKeepLogs(false);
        daemon.setReplyHandler([this](const kwvirpwu::Request& request) {
            if (request.code == kSetReadDataTypeCode && !request.input.empty() && request.input[0] != 0) {
                std::lock_guard<std::mutex> lock(mutex);
                registered = true;
                changed.notify_all();
            }
            return std::optional<kwvirpwu::Bytes>();
        });
        daemon.start();
        std::vector<std::string> command{programPath, "-i"};
        if (rateFrom == RateFrom::Option)
            command.insert(command.end(), {"-r", virpRate ? "1" : "0"});
        program = std::make_unique<ChildProcess>(command, ErrorsApart({"QT_QPA_PLATFORM=offscreen"}));
        std::unique_lock<std::mutex> lock(mutex);
        ready = changed.wait_for(lock, std::chrono::seconds(20), [this] { return registered; }) &&
                receiver.waitForStart(20.0);
        udpAtStart = UdpCounters::read();
    }
    ~Rig()
    {
        program->signal(SIGTERM);
        program->waitForExit();
        daemon.setReplyHandler(nullptr);
        daemon.stop();
    }

    // Every contact down at x = 0.
    void touchAll()
    {
        std::vector<kwvirpwu::PointerRecord> records;
        for (int d = 1; d <= devices; ++d)
            for (int c = 0; c < kContacts; ++c) {
                const std::uint8_t n = contactNumber(d, c);
                records.push_back(kwvirpwu::makePointerRecord(static_cast<std::uint8_t>(d), n, 1, 0, contactY(n)));
                records.push_back(kwvirpwu::makePointerRecord(static_cast<std::uint8_t>(d), n, 2, 0, 0, 1));
            }
        daemon.sendPointerData(records);
    }
    void liftAll()
    {
        std::vector<kwvirpwu::PointerRecord> records;
        for (int d = 1; d <= devices; ++d)
            for (int c = 0; c < kContacts; ++c)
                records.push_back(kwvirpwu::makePointerRecord(static_cast<std::uint8_t>(d), contactNumber(d, c), 2));
        daemon.sendPointerData(records);
    }
    kwvirpwu::PointerRecord moveRecord(int number, std::uint64_t x) const
    {
        return kwvirpwu::makePointerRecord(static_cast<std::uint8_t>(number / kContacts + 1),
                                           static_cast<std::uint8_t>(number), 1, x, contactY(number));
    }
    int contactCount() const { return devices * kContacts; }

    // Reports what the UDP counters saw since the program stood. When the
    // bench's receiver dropped datagrams, the run fails: its losses would
    // not be the program's.
    bool receiverKeptUp(benchmark::State& state) const
    {
        const UdpCounters counters = UdpCounters::read();
        const std::uint64_t drops = counters.inErrors - udpAtStart.inErrors;
        state.counters["datagrams"] = static_cast<double>(counters.outDatagrams - udpAtStart.outDatagrams);
        state.counters["send_errors"] = static_cast<double>(counters.sndbufErrors - udpAtStart.sndbufErrors);
        state.counters["receiver_drops"] = static_cast<double>(drops);
        if (drops == 0)
            return true;
        receiverDropped = true;
        state.SkipWithError(("the bench's receiver dropped " + std::to_string(drops) +
                             " datagrams, so the figures are not the program's")
                                .c_str());
        return false;
    }

    // CPU seconds the program has used, from /proc.
    double cpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(program->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stod(field);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // The share of one core the program uses over the next `seconds`.
    double cpuShareOver(int seconds) const
    {
        const double before = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return (cpuSeconds() - before) / seconds;
    }
    double peakMemoryMiB() const { return memoryMiB("VmHWM:"); }
    double residentMiB() const { return memoryMiB("VmRSS:"); }

    kwvirpwu::Daemon daemon{kwvirpwu::kDefaultPort};
    kwvirpwu::DriverModel model{"/opt/kwvirplx"};
    Receiver receiver;
    bool ready = false;

private:
    // The figure of /proc/<pid>/status whose line begins with `field`.
    double memoryMiB(const std::string& field) const
    {
        std::ifstream status("/proc/" + std::to_string(program->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field, 0) == 0)
                return std::stod(line.substr(field.size())) / 1024.0;
        return 0;
    }

    int devices;
    UdpCounters udpAtStart;
    std::unique_ptr<ChildProcess> program;
    std::mutex mutex;
    std::condition_variable changed;
    bool registered = false;
};

// Moves offered by the daemon at `rate` records per second for `seconds`,
// every contact moving one step at a time, in frames of at most 100 records;
// `sample` runs every kSampleSeconds meanwhile.
struct Offer {
    std::uint64_t sent = 0;
    double start = 0;
    double elapsed = 0;
};
Offer offerMoves(Rig& rig, double rate, double seconds, const std::function<void()>& sample = {})
{
    const int contacts = rig.contactCount();
    Offer offer;
    offer.start = now();
    double nextSample = offer.start;
    for (double at = offer.start; at - offer.start < seconds; at = now()) {
        if (sample && at >= nextSample) {
            sample();
            nextSample += kSampleSeconds;
        }
        // Whatever is due by now.
        const auto due = static_cast<std::uint64_t>((at - offer.start) * rate);
        std::vector<kwvirpwu::PointerRecord> frame;
        for (; offer.sent < due && frame.size() < 100; ++offer.sent)
            frame.push_back(rig.moveRecord(static_cast<int>(offer.sent % contacts), 1 + offer.sent / contacts));
        if (frame.empty())
            std::this_thread::yield();
        else
            rig.daemon.sendPointerData(frame);
    }
    offer.elapsed = now() - offer.start;
    return offer;
}

// Waits until the offer's last move has arrived: the last move of every
// contact is the last to arrive.
bool waitForLastMove(Rig& rig, const Offer& offer, double timeout)
{
    const int contacts = rig.contactCount();
    return rig.receiver.waitFor(static_cast<int>((offer.sent - 1) % contacts), 1 + (offer.sent - 1) / contacts,
                                timeout);
}

// Records offered at `rate` per second for one second, every contact moving
// one step at a time. At the daemon's rate every record must arrive, in
// order; at 60 Hz a frame carries the last position of each contact, so every
// contact's last move must arrive and none may go back. The rate preference
// comes from `-r` or, as by default, from the settings file.
void BM_CarriedRate(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    const bool virpRate = state.range(2) != 0;
    Rig rig(devices, virpRate, state.range(3) != 0 ? RateFrom::Settings : RateFrom::Option);
    if (!rig.ready) {
        state.SkipWithError("the program did not start");
        return;
    }
    rig.touchAll();
    const int contacts = rig.contactCount();
    Offer offer;
    for (auto _ : state) {
        offer = offerMoves(rig, rate, 1.0);
        waitForLastMove(rig, offer, 30.0);
    }
    const std::uint64_t sent = offer.sent;
    const double start = offer.start;
    const double elapsed = offer.elapsed;
    std::map<int, std::uint64_t> last;
    std::uint64_t arrived = 0;
    std::uint64_t reordered = 0;
    double lastArrival = start;
    for (const Arrival& arrival : rig.receiver.take()) {
        if (arrival.x == 0)
            continue;
        ++arrived;
        lastArrival = std::max(lastArrival, arrival.time);
        if (arrival.x < last[arrival.contact] || (virpRate && arrival.x == last[arrival.contact]))
            ++reordered;
        last[arrival.contact] = arrival.x;
    }
    std::uint64_t lost = 0;
    if (virpRate)
        lost = sent > arrived ? sent - arrived : 0;
    else
        for (int contact = 0; contact < contacts; ++contact)
            lost += last[contact] == (sent - 1 - static_cast<std::uint64_t>(contact)) / contacts + 1 ? 0 : 1;
    if (!rig.receiverKeptUp(state))
        return;
    // At the daemon's rate only the records that arrived were carried; at
    // 60 Hz every record was, once its contact's last move arrived.
    const std::uint64_t carried = virpRate ? arrived : sent;
    state.counters["offered/s"] = static_cast<double>(sent) / elapsed;
    state.counters["carried/s"] = static_cast<double>(carried) / (lastArrival - start);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["reordered"] = static_cast<double>(reordered);
}

// One move of `contact` to `x` from `daemon`; the latency to its datagram's
// arrival at `receiver`, when it came within a second.
std::optional<double> timeOneMove(kwvirpwu::Daemon& daemon, Receiver& receiver, const kwvirpwu::PointerRecord& move,
                                  int contact, std::uint64_t x)
{
    const double sent = now();
    daemon.sendPointerData({move});
    if (!receiver.waitFor(contact, x, 1.0))
        return std::nullopt;
    std::optional<double> latency;
    for (const Arrival& arrival : receiver.take())
        if (arrival.contact == contact && arrival.x == x)
            latency = arrival.time - sent;
    return latency;
}

// One move at a time, waiting for its datagram, every contact down; each
// move is followed by one through the floor relay, with its own daemon and
// receiver, so the floor is measured in the same run.
void BM_Latency(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    const bool virpRate = state.range(1) != 0;
    Rig rig(devices, virpRate);
    if (!rig.ready) {
        state.SkipWithError("the program did not start");
        return;
    }
    kwvirpwu::Daemon floorDaemon{0};
    floorDaemon.setKeepLogs(false);
    floorDaemon.start();
    Receiver floorReceiver(kFloorTarget);
    FloorRelay relay(floorDaemon.port(), rig.contactCount());
    if (!relay.ready() || !floorDaemon.waitUntil([&] { return floorDaemon.connections() > 0; })) {
        state.SkipWithError("the floor relay did not connect");
        return;
    }
    rig.touchAll();
    std::vector<double> latencies;
    std::vector<double> floor;
    std::uint64_t missed = 0;
    std::uint64_t x = 0;
    // At 60 Hz the moves come at random points of the schedule, not right
    // after its ticks.
    std::mt19937 random(1);
    std::uniform_real_distribution<double> phase(0.0, virpRate ? 0.0 : 1.0 / 60.0);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::duration<double>(phase(random)));
        ++x;
        const int contact = static_cast<int>(x % rig.contactCount());
        const kwvirpwu::PointerRecord move = rig.moveRecord(contact, x);
        if (const auto latency = timeOneMove(rig.daemon, rig.receiver, move, contact, x))
            latencies.push_back(*latency);
        else
            ++missed;
        if (const auto latency = timeOneMove(floorDaemon, floorReceiver, move, contact, x))
            floor.push_back(*latency);
    }
    if (!rig.receiverKeptUp(state))
        return;
    state.counters["not_within_1s"] = static_cast<double>(missed);
    if (latencies.empty() || floor.empty())
        return;
    state.counters["median_ms"] = Percentile(latencies, 0.5) * 1e3;
    state.counters["p99_ms"] = Percentile(latencies, 0.99) * 1e3;
    state.counters["floor_median_ms"] = Percentile(floor, 0.5) * 1e3;
    state.counters["floor_p99_ms"] = Percentile(floor, 0.99) * 1e3;
    state.counters["median_to_floor"] = Percentile(latencies, 0.5) / Percentile(floor, 0.5);
}

// CPU use of the program over ten idle seconds with every contact down, then
// ten with none; its peak memory at the end.
void BM_IdleCpu(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    Rig rig(devices, false);
    if (!rig.ready) {
        state.SkipWithError("the program did not start");
        return;
    }
    double down = 0;
    double none = 0;
    for (auto _ : state) {
        rig.touchAll();
        down = rig.cpuShareOver(kIdleSeconds);
        rig.liftAll();
        none = rig.cpuShareOver(kIdleSeconds);
    }
    if (!rig.receiverKeptUp(state))
        return;
    state.counters["cpu%_touches_down"] = down * 100;
    state.counters["cpu%_no_touches"] = none * 100;
    state.counters["peak_MiB"] = rig.peakMemoryMiB();
}

// The program's resident memory under a flood of moves at 60 Hz, with the
// rate preference from `-r 0` or from the settings file: before the flood,
// the highest of the samples taken every 0.1 s during it, the peak the
// kernel saw, and kSettleSeconds after the flood's last move arrived.
void BM_FloodMemory(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    Rig rig(devices, false, state.range(1) != 0 ? RateFrom::Settings : RateFrom::Option);
    if (!rig.ready) {
        state.SkipWithError("the program did not start");
        return;
    }
    rig.touchAll();
    double before = 0;
    double highest = 0;
    double after = 0;
    Offer offer;
    for (auto _ : state) {
        before = rig.residentMiB();
        highest = before;
        offer = offerMoves(rig, kFloodRate, kFloodSeconds, [&] { highest = std::max(highest, rig.residentMiB()); });
        if (!waitForLastMove(rig, offer, 30.0)) {
            state.SkipWithError("the flood's last move did not arrive");
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
        after = rig.residentMiB();
    }
    if (!rig.receiverKeptUp(state))
        return;
    state.counters["offered/s"] = static_cast<double>(offer.sent) / offer.elapsed;
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_highest_MiB"] = highest;
    state.counters["peak_MiB"] = rig.peakMemoryMiB();
    state.counters["rss_after_MiB"] = after;
}

// The last argument of BM_CarriedRate and BM_FloodMemory: 1 reads the rate
// preference from the settings file, 0 overrides it with `-r`.
BENCHMARK(BM_CarriedRate)
    ->ArgsProduct({{1, 4, 16}, {25000, 50000, 100000, 200000, 400000}, {1, 0}, {0}})
    ->ArgsProduct({{1, 16}, {100000}, {1, 0}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Latency)->ArgsProduct({{1, 4, 16}, {1, 0}})->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_IdleCpu)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FloodMemory)
    ->ArgsProduct({{1, 16}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

namespace {

int runBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::AddCustomContext("program", programPath);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return receiverDropped ? 1 : 0;
}

}  // namespace

// In namespaces of its own, like the tests: the program's search of /proc for
// the daemon's process then sees only this benchmark's processes.
int main(int argc, char** argv)
{
    // --program=PATH, taken out of the arguments before the benchmark
    // library sees them.
    const std::string option = "--program=";
    int kept = 1;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], option.c_str(), option.size()) == 0)
            programPath = argv[i] + option.size();
        else
            argv[kept++] = argv[i];
    argc = kept;
    argv[argc] = nullptr;
    char resolved[PATH_MAX];
    if (realpath(programPath.c_str(), resolved) == nullptr || access(resolved, X_OK) != 0) {
        std::fprintf(stderr, "%s: no executable program at %s\n", argv[0], programPath.c_str());
        return 2;
    }
    programPath = resolved;
    enterPrivateNamespaces();
    runInPrivatePidNamespace(runBenchmarks, argc, argv);
}
