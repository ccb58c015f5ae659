// Touch controllers behind the stand-in daemon, for the library's EEPROM and serial-number
// calls. Each device has one EEPROM image, shared by every path; which controller answers is
// chosen per device, at each request, by its "EEPROM Protocol" and "PortType" settings in the
// driver model's kwvirp.ini:
//   "vivevu-usb"              byte commands in class-request macros (read 0x01 0xF9 a 0x0D,
//                             write 0x01 0xFA a d 0x0D, each byte acknowledged with 0x06)
//   "vav100-usb"/"-serial"    framed commands: in 64-byte report macros unless PortType is 1,
//                             else as raw bytes sent with send-data, answered by raw-byte
//                             pointer records (type 8) to the sending connection while raw
//                             data mode is on and that connection's read-data type asks for them
//   any device                Smartset serial-number commands in vendor macros
// Requests handled:
//   0x1b2460  send data (serial frames)         0x1b24ac  raw data mode
//   0x1b24b0  raw data block size               0x1b24dc  synchronous macro
//   0x1b2524  the device's mouse-port interface
// Macro texts are decoded from their 32-bit characters and must match exactly; any other is
// logged and answered with zeros. All methods are thread-safe. The simulator must go before
// the daemon it is installed on does: its timer, which sends through the daemon, ends with it.
#pragma once

#include "FrameCodec.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kwvirpwu {

class Daemon;
class DriverModel;

namespace code {
constexpr std::uint64_t kSendData = 0x1b2460;
constexpr std::uint64_t kRawDataMode = 0x1b24ac;
constexpr std::uint64_t kRawDataBlockSize = 0x1b24b0;
constexpr std::uint64_t kSendMacroSynchronous = 0x1b24dc;
constexpr std::uint64_t kMousePortInterfaceEx = 0x1b2524;
}  // namespace code

constexpr std::size_t kEepromImageSize = 8192;
constexpr std::uint64_t kRawByteRecord = 8;
constexpr std::uint8_t kControllerAck = 0x06;
constexpr std::uint8_t kControllerNak = 0x15;

// CRC-16/XMODEM, as the vav100 frames carry it.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);

// A vav100 answer packet: 0x02, length, 0x66, `echo`, `second`, the data, CRC low and high
// (over the length byte to the last data byte), 0x03.
Bytes vav100Packet(std::uint8_t echo, std::uint8_t second, const Bytes& data = {});

// A vivevu-usb byte that the controller does not acknowledge: the byte at `step` of a command
// (0 the 0x01, 1 the command byte, 2 the address, 3 the data or end byte, 4 a write's end),
// for `address` or any; once, or every time.
struct VivevuNak {
    int step = 0;
    std::optional<std::uint8_t> address;
    bool always = false;
};

// How a serial controller answers the next frame it receives.
struct SerialAnswer {
    enum class Kind { Proper, Nak, Silence, Raw };
    Kind kind = Kind::Proper;
    Bytes bytes;  // Raw: these bytes in place of the answer

    static SerialAnswer proper() { return {}; }
    static SerialAnswer nak() { return {Kind::Nak, {}}; }
    static SerialAnswer silence() { return {Kind::Silence, {}}; }
    static SerialAnswer raw(Bytes bytes) { return {Kind::Raw, std::move(bytes)}; }
};

// Where serial answers leave from: inside the send-data handler, before its reply (delay 0),
// or from the simulator's timer after `delay`; in frames of at most `recordsPerFrame` records
// (0: one frame).
struct SerialDelivery {
    std::chrono::milliseconds delay{0};
    std::size_t recordsPerFrame = 0;
};

class ControllerSim {
public:
    explicit ControllerSim(const DriverModel& model);
    ~ControllerSim();
    ControllerSim(const ControllerSim&) = delete;
    ControllerSim& operator=(const ControllerSim&) = delete;

    void install(Daemon& daemon);

    // The device's EEPROM image (kEepromImageSize bytes, zero at first).
    Bytes image(std::uint8_t device) const;
    void setImage(std::uint8_t device, std::size_t offset, const Bytes& bytes);

    // The requests' state per device: the last value sent, none before the first.
    std::optional<std::int32_t> mousePortInterface(std::uint8_t device) const;
    std::vector<std::int32_t> mousePortInterfaceHistory(std::uint8_t device) const;
    std::optional<bool> rawDataMode(std::uint8_t device) const;
    std::optional<std::uint64_t> rawDataBlockSize(std::uint8_t device) const;

    void addVivevuNak(std::uint8_t device, VivevuNak nak);

    // Answers for the next serial frames of the device, in order; then proper ones.
    void scriptSerial(std::uint8_t device, std::vector<SerialAnswer> answers);
    void setSerialDelivery(std::uint8_t device, SerialDelivery delivery);
    // The commands of the frames received over serial and USB, in order (frames that fail
    // their check are not counted).
    std::vector<std::uint8_t> commands(std::uint8_t device) const;

    // The Smartset serial number (8 bytes, zero at first) and the empty polls before each
    // reply becomes available.
    Bytes serialNumber(std::uint8_t device) const;
    void setSerialNumber(std::uint8_t device, const Bytes& serial);
    void setSmartsetEmptyPolls(std::uint8_t device, int polls);

    // One shot: the nth synchronous macro from now on (1: the next) is never answered.
    void dropMacroReply(int nth);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace kwvirpwu
