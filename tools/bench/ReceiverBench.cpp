// The touch receiver: the data callback per record, and the road of one
// position record from the daemon's frame to the TUIO datagram on UDP.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Daemon.h"
#include "DriverModel.h"
#include "KWReceiver.h"
#include "Kwapi.h"
#include "Percentile.h"
#include "ProgramTestSeams.h"
#include "TempFolder.h"
#include "UdpReceiver.h"

namespace {

constexpr uint64_t kPosition = 0x1;
constexpr uint64_t kTouchState = 0x2;

// A settings file in a scratch folder, as deep as the installed one: one
// device, global mode into the target.
class Scratch {
public:
    Scratch(int port, bool virpRate)
    {
        seams_.settingsIn(folder_);
        seams_.fallbackSettingsIn(Conf());
        char portLine[32];
        std::snprintf(portLine, sizeof portLine, "tuio port=0x%8.8X", static_cast<unsigned>(port));
        std::ofstream(Conf() + "/kwvirp.ini") << "[virp\\parameters]\nNumber Of Devices=0x1\n"
                                              << "tuio host=127.0.0.1\n" << portLine << "\n"
                                              << "tuio send packets at virp rate=" << (virpRate ? "true" : "false")
                                              << "\n<eof>\n";
    }

    const std::string& Conf() const { return folder_.path(); }

    TestSeams& Seams() { return seams_; }

private:
    TempFolder folder_;
    ProgramTestSeams seams_;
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
    UdpReceiver target;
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

double MicrosecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// From the daemon's frame with one position record to the datagram at the
// target, with "tuio send packets at virp rate" on.
void BM_DaemonToDatagram(benchmark::State& state)
{
    UdpReceiver target;
    Scratch scratch(target.port(), true);
    kwvirpwu::Daemon daemon{0};
    kwvirpwu::DriverModel model{scratch.Conf()};
    daemon.start();
    daemon.setKeepLogs(false);
    model.install(daemon);
    scratch.Seams().linkTo(daemon.port());
    if (!KWInitializeVIRP() || !KWInitializeTUIOServer()) {
        state.SkipWithError("the session did not open");
        return;
    }
    daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, kTouchState, 0, 0, 1)});
    target.receive();
    target.drain();
    std::vector<double> latencies;
    uint64_t x = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, kPosition, ++x & 0xffff, 0x4000)});
        if (!target.receive()) {
            state.SkipWithError("no datagram");
            break;
        }
        latencies.push_back(MicrosecondsSince(start));
    }
    KWDeinitializeVIRP(true);
    KWDeinitializeTUIO();
    state.counters["median_us"] = Percentile(latencies, 0.5);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_DaemonToDatagram)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
