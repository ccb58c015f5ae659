// The controller simulators behind the stand-in daemon, seen from a raw client on loopback:
// serial answers reach the client only while raw data mode and its read-data type allow, and
// macros are answered only when their text matches exactly.
#include "ControllerSim.h"
#include "Daemon.h"
#include "DriverModel.h"
#include "Request.h"
#include "TestClient.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

using namespace kwtest;

namespace {

// These numbers match the device sections SetUp writes: 3 has the vav100-serial protocol, 1 the
// vivevu-usb one.
constexpr std::uint64_t kSerialDevice = 3;
constexpr std::uint64_t kVivevuDevice = 1;

class ControllerSimTest : public ::testing::Test {
protected:
    // The driver model and the controller simulators are installed before the daemon starts. The
    // announcement answer is read here, so Request only ever sees the frames that follow it.
    void SetUp() override
    {
        WriteFile(folder / "kwvirp.ini",
                  "[virp\\parameters\\1]\nEEPROM Protocol=vivevu-usb\nPortType=0x00000003\n"
                  "[virp\\parameters\\3]\nEEPROM Protocol=vav100-serial\nPortType=0x00000001\n<eof>\n");
        model.install(daemon);
        controllers.install(daemon);
        // The two bytes the serial device's 'D' read answers with; the first test expects them
        // back in the answer packet.
        controllers.setImage(kSerialDevice, 0, {0xAB, 0xCD});
        ASSERT_TRUE(daemon.start());
        client = std::make_unique<TestClient>(daemon.port());
        client->announce();
        ASSERT_TRUE(client->readFrame());
    }

    // A request and the frames up to its reply: pointer-data records before it are collected.
    std::vector<Bytes> Request(std::uint64_t code, std::uint64_t device, const Bytes& input)
    {
        client->sendRequest(++id, code, device, input, 0);
        std::vector<Bytes> records;
        // Frames that are not data frames (type 1) with a payload are skipped. Kind byte 1 is the
        // reply and ends the loop; any other data frame is cut into 112-byte records after its
        // kind byte.
        for (;;) {
            const std::optional<RawFrame> frame = client->readFrame();
            if (!frame || frame->type != 1 || frame->payload.empty())
                continue;
            if (frame->payload[0] == 1)
                return records;
            // A tail shorter than a record is left out: with 226 payload bytes, records start at 1
            // and 113, and at 225 the check 225 + 112 <= 226 fails.
            for (std::size_t at = 1; at + 112 <= frame->payload.size(); at += 112)
                records.emplace_back(frame->payload.begin() + at, frame->payload.begin() + at + 112);
        }
    }

    // A 'D' request for two bytes.
    static Bytes ReadFrame()
    {
        // Starts with 0x02 and ends with 0x03; the CRC covers the five bytes after the start byte
        // and goes out low byte first.
        Bytes frame = {0x02, 7, 0x66, 'D', 2, 0};
        const std::uint16_t crc = kwvirpwu::crc16(&frame[1], 5);
        frame.insert(frame.end(), {static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8), 0x03});
        return frame;
    }

    bool Dropped()
    {
        // True once some event line reports raw bytes dropped.
        return daemon.waitUntil([&] {
            for (const std::string& event : daemon.events())
                if (event.find("raw bytes dropped") != std::string::npos)
                    return true;
            return false;
        });
    }

    TempFolder folder;
    kwvirpwu::DriverModel model{folder.path()};
    kwvirpwu::Daemon daemon{0};
    kwvirpwu::ControllerSim controllers{model};
    std::unique_ptr<TestClient> client;
    std::uint16_t id = 0;
};

TEST_F(ControllerSimTest, SerialAnswersNeedRawModeAndTheReadDataType)
{
    // The controller gets the 'D' command in all three stages, as the three 'D's at the end show;
    // only the delivery of its answer differs. It is dropped without raw mode, dropped again with
    // raw mode but no read-data type, and delivered once the type is 8.
    EXPECT_TRUE(Request(kSendDataCode, kSerialDevice, ReadFrame()).empty());
    EXPECT_TRUE(Dropped());

    // Cleared so the second stage's Dropped cannot be satisfied by the first stage's event.
    daemon.clearLogs();
    Request(kRawDataModeCode, kSerialDevice, LittleEndian(1));
    EXPECT_TRUE(Request(kSendDataCode, kSerialDevice, ReadFrame()).empty());
    EXPECT_TRUE(Dropped());

    Request(kSetReadDataTypeCode, 0, LittleEndian(8));
    const std::vector<Bytes> records = Request(kSendDataCode, kSerialDevice, ReadFrame());
    Bytes answer;
    // Each record carries one answer byte at offset 8, the device at 0x60 and the read-data type 8
    // at 0x68; joined in order they must form the whole answer packet.
    for (const Bytes& record : records) {
        EXPECT_EQ(record[0x60], kSerialDevice);
        EXPECT_EQ(FromLittleEndian(record, 0x68, 8), 8u);
        answer.push_back(record[8]);
    }
    EXPECT_EQ(answer, kwvirpwu::vav100Packet('D', 0, {0xAB, 0xCD}));
    EXPECT_EQ(controllers.commands(kSerialDevice), std::vector<std::uint8_t>({'D', 'D', 'D'}));
}

TEST_F(ControllerSimTest, MacrosAreMatchedExactly)
{
    // Each character becomes four bytes, the character followed by three zeros, and four zero
    // bytes end the text.
    auto wide = [](const std::string& text) {
        Bytes input;
        for (char c : text)
            input.insert(input.end(), {static_cast<std::uint8_t>(c), 0, 0, 0});
        input.insert(input.end(), 4, 0);
        return input;
    };
    const std::string send = "[USB type=CLASS_INTERFACE flags=0 bits=0 req=09 val=0300 idx=0 len=1]";
    const std::string receive = "[END][WAIT 1000][USB type=CLASS_INTERFACE flags=1 bits=0 req=01 val=0300 idx=0 len=1][END]";
    // The output capacity is 2: the matching macro is answered with the single byte 0x06, and a
    // macro that is not understood gets the capacity filled with zeros.
    EXPECT_EQ(client->call(++id, kSendMacroSynchronousCode, kVivevuDevice, wide(send + "01" + receive), 2),
              Bytes({0x06}));
    // Lower-case digits, or the macro on a device without that controller, are not understood.
    EXPECT_EQ(client->call(++id, kSendMacroSynchronousCode, kVivevuDevice, wide(send + "f9" + receive), 2),
              Bytes({0, 0}));
    // The same text that matched on device 1 is not understood on the serial device.
    EXPECT_EQ(client->call(++id, kSendMacroSynchronousCode, kSerialDevice, wide(send + "01" + receive), 2),
              Bytes({0, 0}));
}

}  // namespace
