#pragma once

// The program's receiver units against the client library, the stand-in
// daemon with its driver model on loopback, and UDP targets read with liblo.

#include <QApplication>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Clientsocket.h"
#include "Daemon.h"
#include "DaemonRequests.h"
#include "DriverModel.h"
#include "KWReceiver.h"
#include "LibloDecoder.h"
#include "QtApplication.h"
#include "ReadData.h"
#include "Request.h"
#include "SettingsFixture.h"
#include "TUIOServer.h"
#include "UdpReceiver.h"

using OscArg = std::variant<std::string, int32_t, float>;

// One "/tuio/2Dcur" bundle: the session ids alive, the "set" messages, the fseq.
struct CursorFrame {
    struct Set {
        int32_t sessionId;
        float x;
        float y;
    };
    std::vector<int32_t> alive;
    std::vector<Set> sets;
    int32_t fseq = 0;
};

inline CursorFrame FrameOf(const DecodedBundle& bundle)
{
    CursorFrame frame;
    for (const DecodedMessage& message : bundle.messages) {
        const std::string& command = std::get<std::string>(message.args.at(0));
        if (command == "alive") {
            for (size_t i = 1; i < message.args.size(); ++i)
                frame.alive.push_back(std::get<int32_t>(message.args[i]));
        } else if (command == "set") {
            frame.sets.push_back({std::get<int32_t>(message.args.at(1)), std::get<float>(message.args.at(2)),
                                  std::get<float>(message.args.at(3))});
        } else if (command == "fseq") {
            frame.fseq = std::get<int32_t>(message.args.at(1));
        }
    }
    return frame;
}

inline std::string PortLine(int port)
{
    char line[32];
    std::snprintf(line, sizeof line, "tuio port=0x%8.8X", static_cast<unsigned>(port));
    return line;
}

inline std::string DeviceSection(int device)
{
    return "[virp\\parameters\\" + std::to_string(device) + "]";
}

// A data callback registered after KWCallback: once it has seen a record,
// KWCallback has handled it.
class Witness {
public:
    static void Callback(unsigned long, _PointerData*)
    {
        std::lock_guard<std::mutex> lock(mutex());
        ++seen();
        changed().notify_all();
    }

    static size_t Seen()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return seen();
    }

    static bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex());
        return changed().wait_for(lock, std::chrono::seconds(10), [&] { return seen() >= count; });
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& changed()
    {
        static std::condition_variable c;
        return c;
    }
    static size_t& seen()
    {
        static size_t count = 0;
        return count;
    }
};

class ReceiverFixture : public SettingsFixture {
protected:
    static constexpr int kLinkSecondMs = 40;
    static constexpr unsigned long kForwardedTypes = kPositionType | kTouchStateType | kQuitType;

    void SetUp() override
    {
        SettingsFixture::SetUp();
        {
            QMutexLocker lock(&gTUIOmutex);
            savedServers = servers;
            savedDeviceData = deviceData;
            savedTouchesEnabled = virpTouchesEnabled;
        }
        TheApplication();
        seams.fallbackSettingsIn(Folder());
        ASSERT_TRUE(daemon.start());
        model.install(daemon);
        seams.linkTo(daemon.port(), std::chrono::milliseconds(kLinkSecondMs));
    }

    void TearDown() override
    {
        KWApiUnregisterDataCallback(nullptr);
        EXPECT_TRUE(WaitForReaderEnd(10 * 1000 * 1000));
        KWDeinitializeTUIO();
        KWApiClose();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        {
            // The next test meets the receiver as this one did: no contact
            // down, no server of a target gone, forwarding as it was.
            QMutexLocker lock(&gTUIOmutex);
            servers = savedServers;
            deviceData = savedDeviceData;
            virpTouchesEnabled = savedTouchesEnabled;
        }
        SettingsFixture::TearDown();
    }

    // Opens the driver session on the settings written and starts the servers.
    void OpenSession()
    {
        ASSERT_TRUE(KWInitializeVIRP());
        ASSERT_EQ(KWApiRegisterDataCallback(0, 0, kForwardedTypes, Witness::Callback), 1);
        ASSERT_TRUE(KWInitializeTUIOServer());
    }

    // Sends the records in one frame and waits until KWCallback has handled them.
    void Deliver(const std::vector<kwvirpwu::PointerRecord>& records)
    {
        const size_t before = Witness::Seen();
        ASSERT_TRUE(daemon.sendPointerData(records));
        ASSERT_TRUE(Witness::WaitFor(before + records.size()));
    }

    static kwvirpwu::PointerRecord Down(uint8_t device, uint8_t contact, uint8_t state = 1)
    {
        return kwvirpwu::makePointerRecord(device, contact, kTouchStateType, 0, 0, state);
    }
    static kwvirpwu::PointerRecord Up(uint8_t device, uint8_t contact)
    {
        return kwvirpwu::makePointerRecord(device, contact, kTouchStateType, 0, 0, 0);
    }
    static kwvirpwu::PointerRecord At(uint8_t device, uint8_t contact, uint64_t x, uint64_t y)
    {
        return kwvirpwu::makePointerRecord(device, contact, kPositionType, x, y);
    }

    static void SetForwarding(bool enabled)
    {
        QMutexLocker lock(&gTUIOmutex);
        virpTouchesEnabled = enabled;
        if (!enabled)
            KWReleaseAllTouches();
    }

    // The bundles of the target's next datagram; none when nothing comes.
    std::vector<DecodedBundle> NextBundles(UdpReceiver& target)
    {
        const std::optional<std::string> datagram = target.receive();
        if (!datagram)
            return {};
        return decoder.decode(*datagram);
    }

    // Reads the datagrams a server sends when it starts or stops.
    void ExpectEmptyBundles(UdpReceiver& target)
    {
        for (const char* profile : {"/tuio/2Dcur", "/tuio/2Dobj"}) {
            const std::vector<DecodedBundle> bundles = NextBundles(target);
            ASSERT_EQ(bundles.size(), 1u) << profile;
            ASSERT_EQ(bundles[0].messages.size(), 2u) << profile;
            EXPECT_EQ(bundles[0].messages[0].path, profile);
            EXPECT_EQ(bundles[0].messages[1].args.at(1), OscArg(int32_t{-1}));
        }
    }

    // The target's next cursor frame, past any object keep-alive.
    std::optional<CursorFrame> NextCursorFrame(UdpReceiver& target)
    {
        for (;;) {
            const std::vector<DecodedBundle> bundles = NextBundles(target);
            if (bundles.empty())
                return std::nullopt;
            if (!bundles[0].messages.empty() && bundles[0].messages[0].path == "/tuio/2Dcur")
                return FrameOf(bundles[0]);
        }
    }

    size_t RequestsOf(uint64_t code) const { return CountOf(daemon, code); }

    TUIOServerCollection savedServers;
    QMap<unsigned char, KWDeviceData> savedDeviceData;
    bool savedTouchesEnabled = true;
    kwvirpwu::Daemon daemon{0};
    kwvirpwu::DriverModel model{Folder()};
    UdpReceiver targets[2];
    LibloDecoder decoder;
};
