/*
 * Simulates touch controllers for a daemon. install() registers request handlers that share one
 * State through a shared_ptr. State keeps a Device record per device number, guarded by a single
 * mutex. Synchronous macros are decoded from 32-bit characters and matched exactly against fixed
 * templates, then routed to Smartset, vivevu or vav100-over-USB handling. Send-data bytes build up
 * until whole vav100 frames are present; the answer bytes go back as raw-byte pointer records,
 * either at once or later from the Timer thread. Which controller answers is read again from the
 * settings file on each request, before the mutex is taken.
 */
#include "ControllerSim.h"

#include "Daemon.h"
#include "DriverModel.h"
#include "IniDocument.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kwvirpwu {

namespace {

using Clock = std::chrono::steady_clock;

// A vivevu byte macro is this text, then two upper-case hex digits for the byte, then
// kVivevuReceive.
const std::string kVivevuSend = "[USB type=CLASS_INTERFACE flags=0 bits=0 req=09 val=0300 idx=0 len=1]";
const std::string kVivevuReceive =
    "[END][WAIT 1000][USB type=CLASS_INTERFACE flags=1 bits=0 req=01 val=0300 idx=0 len=1][END]";
// A report macro is this prefix followed by 64 "XX " bytes and "[END]"; a read macro returns one
// queued answer report.
const std::string kReportSend = "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]";
const std::string kReportRead = "[HEX][USB type=CLASS_INTERFACE flags=1 bits=0 req=1 val=305 idx=0 len=40][END]";
const std::string kSmartsetSend = "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]";
const std::string kSmartsetPoll = "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]";
const std::string kMacroEnd = "[END]";

// kChunkSize is both the data size of each 'D' answer packet and the size of each 'C' write. The
// marks sit at index 2 of a frame: kRequestMark for serial frames and id-prefixed reports,
// kSaveMark for reports without the id.
constexpr std::size_t kReportSize = 64;
constexpr std::size_t kSmartsetCommandSize = 8;
constexpr std::size_t kSmartsetReplySize = 10;
constexpr std::size_t kSerialNumberSize = 8;
constexpr std::size_t kChunkSize = 32;
constexpr std::uint8_t kRequestMark = 0x66;
constexpr std::uint8_t kSaveMark = 0x6A;
constexpr std::uint8_t kReportId = 0x05;

// None still answers Smartset macros; it only disables the EEPROM paths.
enum class Controller { None, Vivevu, VAV100Usb, VAV100Serial };

// Lowers ASCII letters only; other bytes pass through unchanged.
std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Formats a byte for logs, e.g. 10 becomes "0x0A".
std::string hexByte(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// Two upper-case hexadecimal digits at `at`.
std::optional<std::uint8_t> parseHex(const std::string& text, std::size_t at)
{
    // Lower-case digits are rejected, so "0a" yields nullopt. Fewer than two characters left at
    // `at` also yields nullopt.
    if (at + 2 > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + 2; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            value = value * 16 + (c - '0');
        else if (c >= 'A' && c <= 'F')
            value = value * 16 + (c - 'A' + 10);
        else
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// `count` bytes written "XX " between `prefix` and "[END]", as the whole text.
std::optional<Bytes> parseByteMacro(const std::string& text, const std::string& prefix, std::size_t count)
{
    // The length must be exact: prefix + 3 per byte + 5. For 8 bytes that is prefix + 29
    // characters, and the last byte keeps its trailing space before "[END]".
    if (text.size() != prefix.size() + 3 * count + kMacroEnd.size() || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - kMacroEnd.size(), kMacroEnd.size(), kMacroEnd) != 0)
        return std::nullopt;
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = prefix.size() + 3 * i;
        const std::optional<std::uint8_t> byte = parseHex(text, at);
        if (!byte || text[at + 2] != ' ')
            return std::nullopt;
        bytes.push_back(*byte);
    }
    return bytes;
}

// The macro's text: the low 8 bits of each 32-bit character, up to the first zero.
std::string macroText(const Bytes& input)
{
    std::string text;
    // Each character takes 4 bytes; a trailing partial character is ignored. Input with no zero
    // character is taken whole.
    for (std::size_t at = 0; at + 4 <= input.size(); at += 4) {
        const auto c = static_cast<char>(input[at]);
        if (c == '\0')
            break;
        text += c;
    }
    return text;
}

// A vav100 frame's command and data once its marks, length and CRC check; nullopt otherwise.
struct Vav100Frame {
    std::uint8_t command;
    Bytes data;
};

// Layout: 0x02, length, mark, command, data, CRC low, CRC high, 0x03, where length is the size
// minus 2. Seven bytes is the minimum, a frame with no data. The CRC covers size - 4 bytes from
// the length byte. Example: an 8-byte frame with length 6 covers bytes 1 to 4, holds its CRC at 5
// and 6, and carries one data byte at 4.
std::optional<Vav100Frame> checkFrame(const Bytes& frame, std::uint8_t mark)
{
    if (frame.size() < 7 || frame[0] != 0x02 || frame[1] + 2u != frame.size() || frame[2] != mark ||
        frame.back() != 0x03)
        return std::nullopt;
    const std::size_t covered = frame.size() - 4;
    const std::uint16_t crc = crc16(&frame[1], covered);
    if (frame[1 + covered] != (crc & 0xFF) || frame[2 + covered] != (crc >> 8))
        return std::nullopt;
    return Vav100Frame{frame[3], Bytes(frame.begin() + 4, frame.begin() + 1 + static_cast<std::ptrdiff_t>(covered))};
}

// Runs tasks at their time on a thread of its own; stop() drops what is left.
class Timer {
public:
    // The thread starts in the initializer. m_thread is declared last, so the mutex, condition,
    // task map and flag exist before run() touches them.
    Timer() : m_thread([this] { run(); }) {}
    ~Timer() { stop(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // A task scheduled after stop() is discarded. Tasks due at the same time run in the order they
    // were scheduled, because multimap keeps equal keys in insertion order.
    void schedule(std::chrono::milliseconds delay, std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            m_tasks.emplace(Clock::now() + delay, std::move(task));
        }
        m_wake.notify_all();
    }

    // Pending tasks are dropped, but a task already running finishes before join returns. A second
    // call finds the thread unjoinable and only clears again.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_tasks.clear();
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // wait_until returns true when the predicate holds: stopped, emptied, or an earlier task was
    // added. The loop then re-reads the queue. On false, the deadline passed with the same first
    // task still due.
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            if (m_tasks.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const auto due = m_tasks.begin()->first;
            if (m_wake.wait_until(lock, due, [&] { return m_stop || m_tasks.empty() || m_tasks.begin()->first < due; }))
                continue;
            std::function<void()> task = std::move(m_tasks.begin()->second);
            m_tasks.erase(m_tasks.begin());
            // The lock is released while the task runs, so the task and other threads can schedule
            // or stop without deadlock.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<Clock::time_point, std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

// MSB-first with polynomial 0x1021 and initial value 0, with no reflection and no final XOR.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The length byte is data.size() + 6, i.e. packet size minus 2. An empty-data packet is 8 bytes
// with length 6, so data must stay at 249 bytes or fewer to fit the byte. The CRC is computed
// before the trailer is appended, over everything after 0x02.
Bytes vav100Packet(std::uint8_t echo, std::uint8_t second, const Bytes& data)
{
    Bytes packet{0x02, static_cast<std::uint8_t>(data.size() + 6), kRequestMark, echo, second};
    packet.insert(packet.end(), data.begin(), data.end());
    const std::uint16_t crc = crc16(&packet[1], packet.size() - 1);
    packet.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    packet.push_back(static_cast<std::uint8_t>(crc >> 8));
    packet.push_back(0x03);
    return packet;
}

// Handlers in the daemon's table capture this State by shared_ptr, so it lives as long as the last
// of them or the simulator.
struct ControllerSim::State {
    // Records are made on first access through devices[], starting with a zeroed 8192-byte image
    // and Smartset serial number.
    struct Device {
        Bytes image = Bytes(kEepromImageSize, 0);
        std::vector<std::int32_t> mousePortInterface;
        std::optional<bool> rawDataMode;
        std::optional<std::uint64_t> rawDataBlockSize;
        // The command byte of each vav100 frame that passed its check, whether answered properly
        // or by script.
        std::vector<std::uint8_t> commands;
        // vivevu-usb: the step of the command under way and what it carries so far.
        int step = 0;
        std::uint8_t operation = 0;
        std::uint8_t address = 0;
        std::uint8_t data = 0;
        std::vector<VivevuNak> naks;
        // vav100
        Bytes serialIn;
        std::deque<SerialAnswer> script;
        SerialDelivery delivery;
        // 64-byte answer reports waiting for read macros; each new report replaces any left
        // unread.
        std::deque<Bytes> reports;
        // Smartset
        Bytes serialNumber = Bytes(kSerialNumberSize, 0);
        // Serial number staged by "UN" until "UR" commits it. emptyPolls is the configured wait,
        // and emptyPollsLeft counts it down.
        Bytes pendingSerial;
        bool writeEnabled = false;
        std::deque<Bytes> smartsetReplies;
        int emptyPolls = 0;
        int emptyPollsLeft = 0;
    };

    explicit State(DriverModel model) : model(std::move(model)) {}

    // The device's controller by its settings, read from kwvirp.ini as they stand now.
    Controller controllerOf(std::uint64_t device) const
    {
        // Opens the file without holding the mutex, so a settings change applies from the next
        // request on. A missing file yields empty content.
        std::ifstream file(model.settingsPath(), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        const IniDocument settings(content.str());
        const std::string section = "virp\\parameters\\" + std::to_string(device);
        const std::string protocol = lowerCase(settings.value(section, "EEPROM Protocol").value_or(""));
        const std::string portType = settings.value(section, "PortType").value_or("0");
        // Base 0, so "1" and "0x1" both select serial. A missing PortType counts as "0", i.e. USB.
        const bool serial = std::strtoul(portType.c_str(), nullptr, 0) == 1;
        if (protocol == "vivevu-usb")
            return Controller::Vivevu;
        // Both vav100 names map by PortType alone: "vav100-serial" with PortType 0 answers over
        // USB.
        if (protocol == "vav100-usb" || protocol == "vav100-serial")
            return serial ? Controller::VAV100Serial : Controller::VAV100Usb;
        return Controller::None;
    }

    // Raw data mode is on for the device and the connection's read-data type asks for raw bytes.
    bool rawBytesWanted(std::uint8_t device, int connection) const
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = devices.find(device);
            if (found == devices.end() || !found->second.rawDataMode.value_or(false))
                return false;
        }
        const std::map<int, std::uint64_t> types = model.readDataTypes();
        const auto type = types.find(connection);
        // Tests bit 3 (kRawByteRecord is 8) of the connection's read-data type.
        return type != types.end() && (type->second & kRawByteRecord) != 0;
    }

    // ---- vivevu-usb, under the lock

    bool naked(Device& d, std::uint8_t byte)
    {
        const std::uint8_t address = d.step == 2 ? byte : d.address;
        for (auto at = d.naks.begin(); at != d.naks.end(); ++at) {
            const bool addressKnown = d.step >= 2;
            if (at->step != d.step || (at->address && (!addressKnown || *at->address != address)))
                continue;
            if (!at->always)
                d.naks.erase(at);
            return true;
        }
        return false;
    }

    // A byte-at-a-time state machine. Any NAK after step 0 returns to step 0, so the host must
    // restart with 0x01. The address is one byte, so only image offsets 0 to 255 are reachable
    // here.
    std::uint8_t vivevuByte(Device& d, std::uint8_t byte)
    {
        if (naked(d, byte)) {
            d.step = 0;
            return kControllerNak;
        }
        switch (d.step) {
        case 0:
            if (byte != 0x01)
                return kControllerNak;
            d.step = 1;
            return kControllerAck;
        case 1:
            if (byte != 0xF9 && byte != 0xFA) {
                d.step = 0;
                return kControllerNak;
            }
            d.operation = byte;
            d.step = 2;
            return kControllerAck;
        case 2:
            d.address = byte;
            d.step = 3;
            return kControllerAck;
        case 3:
            if (d.operation == 0xFA) {
                d.data = byte;
                d.step = 4;
                return kControllerAck;
            }
            d.step = 0;
            // A read's end byte is answered with the image byte itself instead of an ACK, so an
            // image byte of 0x06 reads like an acknowledgement.
            return byte == 0x0D ? d.image[d.address] : kControllerNak;
        default:
            d.step = 0;
            if (byte != 0x0D)
                return kControllerNak;
            // The write reaches the image only when 0x0D follows the data byte.
            d.image[d.address] = d.data;
            return kControllerAck;
        }
    }

    // ---- vav100, under the lock: the answer packets of a frame that passed its check

    std::vector<Bytes> execute(Device& d, const Vav100Frame& frame)
    {
        d.commands.push_back(frame.command);
        const Bytes& data = frame.data;
        if (frame.command == 'D' && data.size() >= 2) {
            // The count is little-endian. The loop always runs once, so a count of 0 gives one
            // empty packet. Example: 70 gives chunks of 32, 32 and 6 bytes, numbered 0, 1 and 2 in
            // the second byte. Bytes past the image end stay zero.
            const std::size_t count = data[0] | (data[1] << 8);
            std::vector<Bytes> packets;
            for (std::size_t at = 0; at < count || packets.empty(); at += kChunkSize) {
                const std::size_t size = std::min(kChunkSize, count - at);
                Bytes chunk(size, 0);
                for (std::size_t i = 0; i < size && at + i < kEepromImageSize; ++i)
                    chunk[i] = d.image[at + i];
                packets.push_back(vav100Packet('D', static_cast<std::uint8_t>(packets.size()), chunk));
            }
            return packets;
        }
        if (frame.command == 'C' && data.size() >= 1 + kChunkSize) {
            // data[0] picks the chunk. The largest, 255 * 32 = 8160, plus 32 ends exactly at the
            // 8192-byte image end.
            const std::size_t at = data[0] * kChunkSize;
            std::copy(data.begin() + 1, data.begin() + 1 + kChunkSize, d.image.begin() + static_cast<std::ptrdiff_t>(at));
            return {vav100Packet(kControllerAck, 'C')};
        }
        if (frame.command == '>')
            return {vav100Packet(kControllerAck, '>')};
        return {vav100Packet(kControllerNak, frame.command)};
    }

    // The serial bytes that answer the frames now complete in the device's input.
    Bytes serialAnswers(std::uint8_t device, Device& d, Daemon& daemon)
    {
        Bytes answer;
        Bytes& in = d.serialIn;
        while (!in.empty()) {
            if (in[0] != 0x02 || (in.size() >= 2 && in[1] < 5)) {
                daemon.log("controller " + std::to_string(device) + ": serial byte " + hexByte(in[0]) + " skipped");
                in.erase(in.begin());
                continue;
            }
            if (in.size() < 2 || in.size() < in[1] + 2u)
                break;
            const Bytes frame(in.begin(), in.begin() + in[1] + 2);
            in.erase(in.begin(), in.begin() + in[1] + 2);
            const std::optional<Vav100Frame> checked = checkFrame(frame, kRequestMark);
            const SerialAnswer scripted = takeScripted(d);
            Bytes bytes;
            if (!checked) {
                daemon.log("controller " + std::to_string(device) + ": bad serial frame, not acknowledged");
                bytes = vav100Packet(kControllerNak, frame.size() > 3 ? frame[3] : 0);
            } else if (scripted.kind == SerialAnswer::Kind::Proper) {
                for (const Bytes& packet : execute(d, *checked))
                    bytes.insert(bytes.end(), packet.begin(), packet.end());
            } else {
                // Nak, Silence and Raw still count the command. Silence leaves the bytes empty,
                // and "0 bytes" is logged.
                d.commands.push_back(checked->command);
                if (scripted.kind == SerialAnswer::Kind::Nak)
                    bytes = vav100Packet(kControllerNak, checked->command);
                else if (scripted.kind == SerialAnswer::Kind::Raw)
                    bytes = scripted.bytes;
            }
            daemon.log("controller " + std::to_string(device) + ": serial answer of " + std::to_string(bytes.size()) +
                       " bytes");
            answer.insert(answer.end(), bytes.begin(), bytes.end());
        }
        return answer;
    }

    static SerialAnswer takeScripted(Device& d)
    {
        if (d.script.empty())
            return SerialAnswer::proper();
        SerialAnswer next = std::move(d.script.front());
        d.script.pop_front();
        return next;
    }

    // The answer reports of a report sent over USB.
    void usbReport(std::uint8_t device, Device& d, const Bytes& report, Daemon& daemon)
    {
        d.reports.clear();
        const bool request = report[0] == kReportId;
        const Bytes body(report.begin() + (request ? 1 : 0), report.end());
        const std::size_t size = body.size() >= 2 ? std::min<std::size_t>(body[1] + 2u, body.size()) : 0;
        const std::optional<Vav100Frame> checked =
            checkFrame(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size)), request ? kRequestMark : kSaveMark);
        std::vector<Bytes> packets;
        if (checked) {
            packets = execute(d, *checked);
        } else {
            daemon.log("controller " + std::to_string(device) + ": bad report, not acknowledged");
            packets = {vav100Packet(kControllerNak, body.size() > 3 ? body[3] : 0)};
        }
        for (Bytes& packet : packets) {
            packet.resize(kReportSize, 0);
            d.reports.push_back(std::move(packet));
        }
    }

    // ---- Smartset, under the lock

    void smartsetCommand(Device& d, const Bytes& command)
    {
        auto reply = [](std::initializer_list<std::uint8_t> head, const Bytes& tail = {}) {
            Bytes bytes(head);
            bytes.insert(bytes.end(), tail.begin(), tail.end());
            bytes.resize(kSmartsetReplySize, 0);
            return bytes;
        };
        const Bytes parameters(command.begin() + 2, command.end());
        const Bytes accepted = reply({'A'});
        const Bytes refused = reply({'E'});
        d.smartsetReplies.clear();
        d.emptyPollsLeft = d.emptyPolls;
        if (command[0] == 'u' && command[1] == 'N') {
            // 'U','N' plus the 8 serial bytes fill the 10-byte reply exactly. An 'A' reply follows
            // it.
            d.smartsetReplies = {reply({'U', 'N'}, d.serialNumber), accepted};
        } else if (command[0] == 'U' && command[1] == 'W') {
            d.writeEnabled = true;
            d.smartsetReplies = {accepted};
        } else if (command[0] == 'U' && command[1] == 'N' && d.writeEnabled) {
            // Only six parameter bytes exist, so the staged number ends in two zero bytes.
            // Example: "123456" stages "123456\0\0". "UN" and "UR" without a prior "UW" fall to
            // the refusal.
            d.pendingSerial = parameters;
            d.pendingSerial.resize(kSerialNumberSize, 0);
            d.smartsetReplies = {accepted};
        } else if (command[0] == 'U' && command[1] == 'R' && d.writeEnabled) {
            if (!d.pendingSerial.empty())
                d.serialNumber = d.pendingSerial;
            d.pendingSerial.clear();
            d.writeEnabled = false;
            d.smartsetReplies = {accepted};
        } else {
            d.smartsetReplies = {refused};
        }
    }

    // Returns a zero reply while the countdown runs or nothing is queued, and resets the countdown
    // after each real reply. With emptyPolls 2, a "uN" gives zeros, zeros, the serial number,
    // zeros, zeros, 'A'.
    Bytes smartsetPoll(Device& d)
    {
        if (d.emptyPollsLeft > 0 || d.smartsetReplies.empty()) {
            d.emptyPollsLeft = std::max(d.emptyPollsLeft - 1, 0);
            return Bytes(kSmartsetReplySize, 0);
        }
        Bytes next = std::move(d.smartsetReplies.front());
        d.smartsetReplies.pop_front();
        d.emptyPollsLeft = d.emptyPolls;
        return next;
    }

    // The reply to a synchronous macro; nullopt for a macro the device does not understand.
    std::optional<Bytes> macro(std::uint8_t device, const std::string& text, Daemon& daemon)
    {
        // The settings are read before locking. Smartset macros are tried first for every
        // controller. Any macro creates the device record, even one not understood. Send macros
        // answer with empty bytes.
        const Controller controller = controllerOf(device);
        std::lock_guard<std::mutex> lock(mutex);
        Device& d = devices[device];
        if (const std::optional<Bytes> command = parseByteMacro(text, kSmartsetSend, kSmartsetCommandSize)) {
            smartsetCommand(d, *command);
            return Bytes();
        }
        if (text == kSmartsetPoll)
            return smartsetPoll(d);
        if (controller == Controller::Vivevu && text.size() == kVivevuSend.size() + 2 + kVivevuReceive.size() &&
            text.compare(0, kVivevuSend.size(), kVivevuSend) == 0 &&
            text.compare(kVivevuSend.size() + 2, std::string::npos, kVivevuReceive) == 0) {
            // Lower-case hex fails here and the macro falls through to nullopt.
            if (const std::optional<std::uint8_t> byte = parseHex(text, kVivevuSend.size()))
                return Bytes{vivevuByte(d, *byte)};
        }
        if (controller == Controller::VAV100Usb) {
            if (const std::optional<Bytes> report = parseByteMacro(text, kReportSend, kReportSize)) {
                usbReport(device, d, *report, daemon);
                return Bytes();
            }
            if (text == kReportRead) {
                // With nothing queued, the read returns 64 zero bytes.
                if (d.reports.empty())
                    return Bytes(kReportSize, 0);
                Bytes next = std::move(d.reports.front());
                d.reports.pop_front();
                return next;
            }
        }
        return std::nullopt;
    }

    // Mutable so that const members such as rawBytesWanted can lock it.
    mutable std::mutex mutex;  // guards devices
    std::map<std::uint8_t, Device> devices;
    const DriverModel model;
    // Atomic because install() sets it and dropMacroReply() may read it from another thread.
    std::atomic<Daemon*> daemon{nullptr};  // the one installed on
    // Declared last, so it is destroyed first: its thread is joined before devices and model go
    // away.
    Timer timer;
};

// State takes the model by value, so the simulator keeps its own copy.
ControllerSim::ControllerSim(const DriverModel& model) : m_state(std::make_shared<State>(model)) {}

// State can outlive the simulator through the handlers' shared_ptrs. Stopping here drops queued
// sends that hold a reference to the daemon.
ControllerSim::~ControllerSim() { m_state->timer.stop(); }

void ControllerSim::install(Daemon& daemon)
{
    const std::shared_ptr<State> state = m_state;
    state->daemon = &daemon;
    RequestTable& table = daemon.handlers();
    // Only the low 8 bits are kept, so devices 256 and 0 share a record.
    auto device = [](const Request& request) { return static_cast<std::uint8_t>(request.device); };
    // A little-endian input value of `width` bytes, nullopt (logged) when the input is shorter.
    auto input = [&daemon](const Request& request, std::size_t width) -> std::optional<std::uint64_t> {
        if (request.input.size() >= width)
            return loadLittleEndian(request.input.data(), width);
        daemon.log("controller request " + hexByte(static_cast<std::uint8_t>(request.code)) + " refused: short input");
        return std::nullopt;
    };
    // Every value is appended. Only the low 32 bits are kept, as a signed value.
    table.set(code::kMousePortInterfaceEx, [state, device, input](const Request& request) {
        if (const std::optional<std::uint64_t> enable = input(request, 4)) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->devices[device(request)].mousePortInterface.push_back(static_cast<std::int32_t>(*enable));
        }
        return std::optional<Bytes>();
    });
    // Any nonzero 64-bit value turns raw data mode on.
    table.set(code::kRawDataMode, [state, device, input](const Request& request) {
        if (const std::optional<std::uint64_t> on = input(request, 8)) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->devices[device(request)].rawDataMode = *on != 0;
        }
        return std::optional<Bytes>();
    });
    table.set(code::kRawDataBlockSize, [state, device, input](const Request& request) {
        if (const std::optional<std::uint64_t> size = input(request, 8)) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->devices[device(request)].rawDataBlockSize = *size;
        }
        return std::optional<Bytes>();
    });
    table.set(code::kSendMacroSynchronous, [state, device, &daemon](const Request& request) {
        const std::string text = macroText(request.input);
        std::optional<Bytes> reply = state->macro(device(request), text, daemon);
        if (!reply) {
            daemon.log("controller " + std::to_string(request.device) + ": macro not understood: " + text);
            return std::optional<Bytes>();
        }
        // The reply is cut to the caller's output length, never padded: a 10-byte poll reply with
        // outLength 8 keeps 8 bytes.
        reply->resize(std::min<std::size_t>(reply->size(), request.outLength));
        return reply;
    });
    table.set(code::kSendData, [state, device, &daemon](const Request& request) {
        const std::uint8_t number = device(request);
        // Checked per request from the current settings; other controllers' bytes are logged and
        // not buffered.
        if (state->controllerOf(number) != Controller::VAV100Serial) {
            daemon.log("controller " + std::to_string(number) + ": send data without a serial controller");
            return std::optional<Bytes>();
        }
        Bytes answer;
        SerialDelivery delivery;
        {
            // Input is appended, answers are computed and the delivery is copied under the lock.
            // The records are built and sent after it is released.
            std::lock_guard<std::mutex> lock(state->mutex);
            State::Device& d = state->devices[number];
            d.serialIn.insert(d.serialIn.end(), request.input.begin(), request.input.end());
            answer = state->serialAnswers(number, d, daemon);
            delivery = d.delivery;
        }
        if (answer.empty())
            return std::optional<Bytes>();
        // Starts with one frame, which gets the first record. With recordsPerFrame 3, seven answer
        // bytes go out as frames of 3, 3 and 1.
        std::vector<std::vector<PointerRecord>> frames(1);
        for (std::uint8_t byte : answer) {
            if (delivery.recordsPerFrame != 0 && frames.back().size() == delivery.recordsPerFrame)
                frames.emplace_back();
            PointerRecord record = makePointerRecord(number, 0, kRawByteRecord);
            record[0x08] = byte;
            frames.back().push_back(record);
        }
        const int connection = request.connection;
        // Captures the frames by value. With a delay, raw data mode and the read-data type are
        // checked when the timer fires, not when the data was sent.
        auto send = [state, number, connection, frames, &daemon] {
            if (!state->rawBytesWanted(number, connection)) {
                daemon.log("controller " + std::to_string(number) + ": raw bytes dropped, not asked for");
                return;
            }
            for (const std::vector<PointerRecord>& records : frames)
                daemon.sendPointerData(records, connection);
        };
        if (delivery.delay.count() == 0)
            send();
        else
            state->timer.schedule(delivery.delay, send);
        return std::optional<Bytes>();
    });
}

// Even this const reader creates a record, so an unseen device yields 8192 zero bytes.
Bytes ControllerSim::image(std::uint8_t device) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->devices[device].image;
}

// Bytes beyond the image end are dropped: offset 8190 with 4 bytes writes 2.
void ControllerSim::setImage(std::uint8_t device, std::size_t offset, const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    Bytes& image = m_state->devices[device].image;
    for (std::size_t i = 0; i < bytes.size() && offset + i < image.size(); ++i)
        image[offset + i] = bytes[i];
}

std::optional<std::int32_t> ControllerSim::mousePortInterface(std::uint8_t device) const
{
    // The last value in the history, or nullopt before the first request.
    const std::vector<std::int32_t> history = mousePortInterfaceHistory(device);
    return history.empty() ? std::nullopt : std::optional<std::int32_t>(history.back());
}

std::vector<std::int32_t> ControllerSim::mousePortInterfaceHistory(std::uint8_t device) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->devices[device].mousePortInterface;
}

std::optional<bool> ControllerSim::rawDataMode(std::uint8_t device) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->devices[device].rawDataMode;
}

std::optional<std::uint64_t> ControllerSim::rawDataBlockSize(std::uint8_t device) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->devices[device].rawDataBlockSize;
}

// Appended after existing entries, which naked() searches in order.
void ControllerSim::addVivevuNak(std::uint8_t device, VivevuNak nak)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->devices[device].naks.push_back(nak);
}

// Appended after any entries not yet used.
void ControllerSim::scriptSerial(std::uint8_t device, std::vector<SerialAnswer> answers)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    std::deque<SerialAnswer>& script = m_state->devices[device].script;
    script.insert(script.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void ControllerSim::setSerialDelivery(std::uint8_t device, SerialDelivery delivery)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->devices[device].delivery = delivery;
}

std::vector<std::uint8_t> ControllerSim::commands(std::uint8_t device) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->devices[device].commands;
}

Bytes ControllerSim::serialNumber(std::uint8_t device) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->devices[device].serialNumber;
}

// Truncated or zero-padded to 8 bytes.
void ControllerSim::setSerialNumber(std::uint8_t device, const Bytes& serial)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    Bytes& number = m_state->devices[device].serialNumber;
    number = serial;
    number.resize(kSerialNumberSize, 0);
}

void ControllerSim::setSmartsetEmptyPolls(std::uint8_t device, int polls)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Negative counts are clamped to 0.
    m_state->devices[device].emptyPolls = std::max(polls, 0);
}

void ControllerSim::dropMacroReply(int nth)
{
    // Does nothing before install() has set the daemon.
    if (Daemon* daemon = m_state->daemon)
        daemon->setNoReplyTo(code::kSendMacroSynchronous, nth);
}

}  // namespace kwvirpwu
