// The touch receiver: the data callback per record, and the road of one
// position record from the daemon's frame to the TUIO datagram on UDP.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Clientsocket.h"
#include "Daemon.h"
#include "DriverModel.h"
#include "KWReceiver.h"
#include "Kwapi.h"
#include "settings.h"
#include "../../tests/support/Uninterrupted.h"

namespace {

constexpr uint64_t kPosition = 0x1;
constexpr uint64_t kTouchState = 0x2;

// A UDP socket on a free loopback port that the servers send to.
class Target {
public:
    Target()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Target() { close(fd_); }

    int port() const { return port_; }

    bool Receive()
    {
        pollfd ready{fd_, POLLIN, 0};
        if (PollUninterrupted(&ready, 1, 5000) != 1)
            return false;
        char datagram[65536];
        return Uninterrupted([&] { return recv(fd_, datagram, sizeof datagram, 0); }) > 0;
    }

    void Drain()
    {
        char datagram[65536];
        while (recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A settings file in a scratch folder, as deep as the installed one: one
// device, global mode into the target.
class Scratch {
public:
    Scratch(int port, bool virpRate)
    {
        char pattern[] = "/tmp/kwbench.XXXXXX";
        folder_ = mkdtemp(pattern);
        for (const char* sub : {"/opt", "/tmp"})
            mkdir((folder_ + sub).c_str(), 0755);
        TheSettingsPlaces() = SettingsPlaces{folder_ + "/opt/", folder_ + "/tmp/", [] {}};
        theFallbackSettingsFolder() = Conf();
        char portLine[32];
        std::snprintf(portLine, sizeof portLine, "tuio port=0x%8.8X", static_cast<unsigned>(port));
        std::ofstream(Conf() + "/kwvirp.ini") << "[virp\\parameters]\nNumber Of Devices=0x1\n"
                                              << "tuio host=127.0.0.1\n" << portLine << "\n"
                                              << "tuio send packets at virp rate=" << (virpRate ? "true" : "false")
                                              << "\n<eof>\n";
    }
    ~Scratch()
    {
        std::system(("rm -rf " + folder_).c_str());
        TheSettingsPlaces() = SettingsPlaces();
    }

    const std::string& Conf() const { return folder_; }

private:
    std::string folder_;
};

_PointerData Record(uint64_t type, uint64_t x = 0, uint64_t y = 0, unsigned char touching = 0)
{
    _PointerData record{};
    record.device = 1;
    record.contact = 0;
    record.type = type;
    record.pd.x = x;
    record.pd.y = y;
    if (type == kTouchState)
        record.pd.touching = touching;
    return record;
}

// One move of a down contact, with the preference reads it makes; the frame
// waits for the tick.
void BM_CallbackMove(benchmark::State& state)
{
    Target target;
    Scratch scratch(target.port(), false);
    KWApiInit(scratch.Conf().c_str());
    KWInitializeTUIOServer();
    _PointerData down = Record(kTouchState, 0, 0, 1);
    KWCallback(0, &down);
    _PointerData move = Record(kPosition, 0, 0x4000);
    uint64_t x = 0;
    for (auto _ : state) {
        move.pd.x = ++x & 0xffff;
        KWCallback(0, &move);
    }
    _PointerData up = Record(kTouchState);
    KWCallback(0, &up);
    KWDeinitializeTUIO();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallbackMove);

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// From the daemon's frame with one position record to the datagram at the
// target, with "tuio send packets at virp rate" on.
void BM_DaemonToDatagram(benchmark::State& state)
{
    Target target;
    Scratch scratch(target.port(), true);
    kwvirpwu::Daemon daemon{0};
    kwvirpwu::DriverModel model{scratch.Conf()};
    daemon.start();
    daemon.setKeepLogs(false);
    model.install(daemon);
    theLinkConfig().port = daemon.port();
    if (!KWInitializeVIRP() || !KWInitializeTUIOServer()) {
        state.SkipWithError("the session did not open");
        return;
    }
    daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, kTouchState, 0, 0, 1)});
    target.Receive();
    target.Drain();
    std::vector<double> latencies;
    uint64_t x = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, kPosition, ++x & 0xffff, 0x4000)});
        if (!target.Receive()) {
            state.SkipWithError("no datagram");
            break;
        }
        latencies.push_back(MicrosecondsSince(start));
    }
    KWDeinitializeVIRP(true);
    KWDeinitializeTUIO();
    theLinkConfig() = LinkConfig();
    state.counters["median_us"] = Percentile(latencies, 0.5);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_DaemonToDatagram)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
