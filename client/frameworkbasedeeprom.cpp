/*
 * Reads and writes controller EEPROM and Smartset serial numbers through KWApi, choosing the wire
 * protocol from the device's "EEPROM Protocol" setting and its "PortType". The vivevu path sends
 * each address's command byte by byte as USB macros. The vav100 path frames a command with a CRC
 * and sends it either as 64-byte USB reports or as serial bytes; for serial, a data callback
 * gathers the answer into a shared reception buffer and wakes the waiting sender. The transfers
 * first take an EepromOperation, which admits one thread at a time and lets that thread nest. One
 * recursive mutex and condition variable serve both that ownership and the serial wake-up. Errors
 * go to SetLastErrorText, or into an errorText string that callers copy there.
 */
#include "frameworkbasedeeprom.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Common.h"
#include "IOCtl.h"
#include "Kwapi.h"
#include "ReadData.h"
#include "linux.h"

namespace {

// ASCII acknowledge and negative-acknowledge bytes; the serial callback classes each finished
// packet as one or the other.
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kNak = 0x15;
constexpr unsigned char kReadCommand = 'D';
constexpr unsigned char kWriteCommand = 'C';
constexpr unsigned char kEqualiseCommand = '>';
// With this command a serial time-out ends the send loop as if the answer had arrived, and
// SerialAnswer then judges whatever bytes came. With kSilentTimeoutCommand the final time-out
// leaves errorText empty.
constexpr unsigned char kTimeoutIsSuccessCommand = 0x63;
constexpr unsigned char kSilentTimeoutCommand = 0x40;

// Any other port type, including 0 when the setting cannot be read, makes SendCommand return 1
// without sending, and SendVAV100 treats it as USB.
constexpr unsigned long kSerialPortType = 1;
constexpr unsigned long kUsbPortType = 3;
constexpr unsigned long kRawByteType = 8;

// Reads cover addresses 0x70..0xFD and writes cover 0x70..0xFC. From start 0x70 a read may
// therefore take 0x8E bytes and a write 0x8D.
constexpr uint64_t kVivevuFirstAddress = 0x70;
constexpr uint64_t kVivevuReadEnd = 0xFE;   // one past the last address a read reaches
constexpr uint64_t kVivevuWriteEnd = 0xFD;  // one past the last address a write reaches
// Restarts of one address's command after a reply other than an acknowledgement.
constexpr int kVivevuRestarts = 5;
constexpr int kCommandPause = 10000;

constexpr int kReportSize = 64;
constexpr int kReportDataBytes = 32;            // data bytes of one 'D' answer report or packet
constexpr int kUsbReplyArea = 4096;             // 64 reply reports
// 4096 / 64 * 32 = 2048: the reply area holds 64 reports, each carrying 32 data bytes of a read.
constexpr int kUsbLongestRead = kUsbReplyArea / kReportSize * kReportDataBytes;
constexpr int kSaveReplyBytes = 60;             // bytes 4..63 of the save reply
constexpr int kSavePause = 50000;
constexpr int kChunkBytes = 32;

// The callback drops any byte past this size.
constexpr int kSerialAreaBytes = 4095;
// A request: 0x02, length, 0x66, command, the data, CRC (2), 0x03.
constexpr int kPacketOverhead = 7;
// An answer packet: 0x02, length, two bytes, the echoed command or an
// acknowledgement, the data, CRC (2), 0x03.
constexpr int kAnswerOverhead = 8;
// NAKs and time-outs are counted separately. Each counter allows this many resends, so the sixth
// occurrence of either fails the exchange.
constexpr int kSerialRepeats = 5;
constexpr int kSerialFailurePause = 500000;

constexpr int kSmartsetPolls = 11;
constexpr int kSmartsetPollPause = 20000;
constexpr int kSmartsetStepPause = 200000;
constexpr int kSmartsetCommandBytes = 8;
constexpr int kSmartsetSerialBytes = 8;
// Six bytes after the two command characters fill bytes 2..7 of the eight command bytes sent.
constexpr int kSmartsetLongestSerialWrite = 6;

constexpr int kProtocolBuffer = 1024;

const char kBusyText[] = "another EEPROM operation is running";
const char kReadText[] = "end address out of range, must be <= 0xfe";
const char kWriteText[] = "end address out of range, must be <= 0xfd";

// The serial reception state, shared by the exchange and the reader thread.
struct SerialReception {
    unsigned char vav100Rcvbuff[kSerialAreaBytes + 1] = {};
    // vav100ReceivingByte is the number of bytes stored since the last reset and the next index;
    // vav100ReceivingByteInPacket is the position within the current packet.
    int vav100ReceivingByte = 0;
    int vav100ReceivingByteInPacket = 0;
    // vav100PacketSize is the current packet's length byte plus 2. vav100ExpectingPackets counts
    // the packets still awaited, and vav100Result holds the class of the last finished packet.
    int vav100PacketSize = 0;
    int vav100ExpectingPackets = 0;
    unsigned char vav100Result = 0;
};
// Guards the reception state and the running operation; held for short steps
// only, never across a KWApi call.
std::recursive_mutex vav100Mutex;
// This condition variable wakes both serial waiters and threads waiting for an operation, so each
// wait rechecks its own predicate.
std::condition_variable_any vav100Condition;
SerialReception theReception;
std::thread::id theOperationOwner;
// A depth of 0 means no operation runs. While the depth is above 0, only theOperationOwner may
// start a nested one.
int theOperationDepth = 0;

using ReceptionLock = std::lock_guard<std::recursive_mutex>;

// A pause hook installed in the shared timing replaces OurSleep.
void Pause(int microseconds)
{
    const EepromTiming& timing = theEepromTiming();
    if (timing.pause)
        timing.pause(microseconds);
    else
        OurSleep(microseconds);
}

// Copies and clears that do nothing for no bytes: a transfer of nothing may
// come without a buffer.
void CopyBytes(unsigned char* target, const unsigned char* source, size_t count)
{
    if (count > 0)
        std::memcpy(target, source, count);
}

void ClearBytes(unsigned char* target, size_t count)
{
    if (count > 0)
        std::memset(target, 0, count);
}

unsigned long PortType(unsigned char device)
{
    // Stays 0 when the setting cannot be read.
    unsigned long portType = 0;
    KWApiGetSettingDWORD(device, "PortType", &portType);
    return portType;
}

String StoredProtocol(unsigned char device)
{
    // Gives an empty string when the setting cannot be read.
    char protocol[kProtocolBuffer] = "";
    if (!KWApiGetSettingSZ(device, "EEPROM Protocol", protocol, sizeof protocol))
        return "";
    return protocol;
}

// Exact comparisons: String's own may ignore case.
bool IsVivevu(const char* protocol)
{
    return std::strcmp(protocol, "vivevu-usb") == 0;
}

bool IsVAV100(const char* protocol)
{
    return std::strcmp(protocol, "vav100-usb") == 0 || std::strcmp(protocol, "vav100-serial") == 0;
}

std::string Hex(unsigned char byte)
{
    char text[4];
    // Two upper-case hex digits; for example, 13 gives "0D".
    std::snprintf(text, sizeof text, "%2.2X", byte);
    return text;
}

// Packets and bytes a serial answer of expectedLength data bytes takes.
int ExpectedPackets(unsigned char command, int expectedLength)
{
    // A read takes one packet per 32 data bytes: 32 gives 1, 33 gives 2, and 0 gives 1, since -1 /
    // 32 truncates to 0. Every other command takes one packet.
    return command == kReadCommand ? (expectedLength - 1) / kReportDataBytes + 1 : 1;
}

// ---- vivevu-usb

// One command byte by byte; replies other than an acknowledgement restart it.
// 1 done, 0 failed with gLastError set.
int VivevuCommand(unsigned char device, const std::vector<unsigned char>& bytes, int replyBytes,
                  bool lastNeedsAck, unsigned char* lastReply)
{
    // Allows six passes. Any byte that needs an acknowledgement and lacks one ends the pass, and
    // the next pass starts again from the first byte. A SendCommand failure returns at once
    // without a restart.
    for (int restart = 0; restart <= kVivevuRestarts; ++restart) {
        bool acknowledged = true;
        for (size_t i = 0; i < bytes.size() && acknowledged; ++i) {
            unsigned char reply[2] = {0, 0};
            const std::string macro = VivevuCommandMacro(bytes[i]);
            if (!SendCommand(device, macro.c_str(), true, reply, replyBytes)) {
                SetLastErrorText("macro " + macro + " resulted in SendCommand error");
                return 0;
            }
            Pause(kCommandPause);
            const bool last = i + 1 == bytes.size();
            // Only the last byte's reply is kept. For a read it is the data byte, so its
            // acknowledgement is not checked.
            if (last)
                *lastReply = reply[0];
            if (!last || lastNeedsAck)
                acknowledged = reply[0] == kAck;
        }
        if (acknowledged)
            return 1;
    }
    SetLastErrorText("controller did not acknowledge the command");
    return 0;
}

// Writes from source, or reads into target when source is null.
int VivevuTransfer(unsigned char device, uint64_t start, uint64_t length, const unsigned char* source,
                   unsigned char* target)
{
    const bool write = source != nullptr;
    if (start < kVivevuFirstAddress) {
        SetLastErrorText("start address out of range, must be >= 0x70");
        return 0;
    }
    // The limit depends on direction: from start 0xF0, a read may take 14 bytes and a write 13.
    if (length > LongestEEPROMTransfer(device, start, write)) {
        SetLastErrorText(write ? kWriteText : kReadText);
        return 0;
    }
    // Disables the mouse port interface for the transfer; every exit after this re-enables it. A
    // failure to disable only sets the error text, and the transfer goes on.
    Listen(device);
    for (uint64_t i = 0; i < length; ++i) {
        const auto address = static_cast<unsigned char>(start + i);
        unsigned char last = 0;
        // A write carries the value byte and needs the closing byte acknowledged. A read allows a
        // two-byte reply and keeps its first byte as the data.
        const int done = write ? VivevuCommand(device, {0x01, 0xFA, address, source[i], 0x0D}, 1, true, &last)
                               : VivevuCommand(device, {0x01, 0xF9, address, 0x0D}, 2, false, &last);
        if (!done) {
            EndListen(device);
            return 0;
        }
        if (!write)
            target[i] = last;
    }
    EndListen(device);
    return 1;
}

// ---- vav100 over USB

const char kMacroFailed[] = "KWApiSendMacroSynchronous returned false";

int SendReport(unsigned char device, const unsigned char* report)
{
    const std::string macro = VAV100SendReportMacro(report);
    return KWApiSendMacroSynchronous(device, macro.c_str(), nullptr, 0) != 0;
}

int ReadReport(unsigned char device, unsigned char* slot)
{
    // The slot must hold 64 bytes.
    return KWApiSendMacroSynchronous(device, kVAV100ReadReportMacro, slot, kReportSize) != 0;
}

// ---- vav100 over serial

void ResetForSending(int expectingPackets)
{
    // Rewinds the reception so the next answer lands at the buffer's start. Also sets how many
    // finished packets the callback counts before it wakes the sender.
    ReceptionLock lock(vav100Mutex);
    theReception.vav100ReceivingByte = 0;
    theReception.vav100ReceivingByteInPacket = 0;
    theReception.vav100ExpectingPackets = expectingPackets;
}

bool AwaitPackets()
{
    std::unique_lock<std::recursive_mutex> lock(vav100Mutex);
    // Returns false when serialWait passes first. Because a predicate is used, an answer that
    // completed before the wait began still counts.
    return vav100Condition.wait_for(lock, theEepromTiming().serialWait,
                                    [] { return theReception.vav100ExpectingPackets <= 0; });
}

void EndSerialExchange(unsigned char device)
{
    KWApiRawDataMode(device, 0);
    KWApiUnregisterDataCallback(_PointerDataCallbackVAV100Serial);
}

int FailSerialExchange(unsigned char device, const char* text, bool afterNaks, std::string& errorText)
{
    errorText = text;
    if (afterNaks)
        Pause(kSerialFailurePause);
    EndSerialExchange(device);
    if (!afterNaks)
        Pause(kSerialFailurePause);
    KWApiResetErrorCounts();
    return 0;
}

const char kMalformedAnswer[] = "malformed answer from controller";
const char kShortAnswer[] = "controller answered fewer bytes than asked";

// The data of a 'D' answer's packets into reply; 0 with errorText set for an
// answer that is malformed, too long or too short.
int CollectReadAnswer(const unsigned char* bytes, int received, unsigned char* reply, int expectedLength,
                      std::string& errorText)
{
    // Each packet spans its length byte plus 2 and carries length - 6 data bytes from its sixth
    // byte. For example, 40 expected bytes arrive as length bytes 38 and 14, spanning 40 and 16
    // bytes and yielding 32 and 8.
    int total = 0;
    for (int at = 0; at < received;) {
        if (at + 1 >= received) {
            errorText = kMalformedAnswer;
            return 0;
        }
        const int length = bytes[at + 1];
        if (length < 6 || at + length + 2 > received) {
            errorText = kMalformedAnswer;
            return 0;
        }
        const int data = length - 6;
        // The data must total exactly expectedLength: more fails here, and less fails after the
        // loop.
        if (total + data > expectedLength) {
            errorText = "Return buffer too small";
            return 0;
        }
        CopyBytes(reply + total, bytes + at + 5, data);
        total += data;
        at += length + 2;
    }
    if (total < expectedLength) {
        errorText = kShortAnswer;
        return 0;
    }
    return 1;
}

int SerialAnswer(unsigned char command, unsigned char* reply, int expectedLength, std::string& errorText)
{
    ReceptionLock lock(vav100Mutex);
    const unsigned char* bytes = theReception.vav100Rcvbuff;
    const int received = theReception.vav100ReceivingByte;
    // Short answers acknowledge; a read must bring its bytes.
    if (received <= 4) {
        if (command != kReadCommand || expectedLength == 0)
            return 1;
        errorText = kShortAnswer;
        return 0;
    }
    // Needs the start byte, plus the command echoed at byte 3 or following an acknowledgement at
    // byte 4. A mismatch returns 0 with errorText empty.
    if (bytes[0] != 0x02 || !(bytes[3] == command || (bytes[3] == kAck && bytes[4] == command))) {
        errorText.clear();
        return 0;
    }
    if (command == kReadCommand) {
        if (!CollectReadAnswer(bytes, received, reply, expectedLength, errorText))
            return 0;
    } else if (expectedLength > 0) {
        // Copies the bytes after the fourth, no more than arrived.
        std::memcpy(reply, bytes + 4, std::min(expectedLength, received - 4));
    }
    // Resets only on success; failures leave the received count in place.
    theReception.vav100ReceivingByte = 0;
    return 1;
}

int SendVAV100Serial(unsigned char device, unsigned char command, const unsigned char* data, int dataLength,
                     unsigned char* reply, int expectedLength, std::string& errorText)
{
    const std::string frame = VAV100SerialFrame(command, data, dataLength);
    // Without the callback no answer can arrive.
    if (!KWApiRegisterDataCallback(device, 0, kRawByteType, _PointerDataCallbackVAV100Serial))
        return FailSerialExchange(device, "KWApiRegisterDataCallback returned false", false, errorText);
    // Block size 1 hands the callback each byte on its own.
    KWApiRawDataMode(device, 1);
    KWApiRawDataModeBlockSize(device, 1);
    {
        ReceptionLock lock(vav100Mutex);
        // The result is cleared once here, not before each resend.
        theReception.vav100Result = 0;
    }
    int naks = 0;
    int timeouts = 0;
    // Each pass resets the reception and sends the frame again. After a time-out that is not the
    // last, vav100ExpectingPackets stays above zero, so the loop resends. That resend counts as a
    // NAK if the last finished packet was one.
    for (;;) {
        ResetForSending(ExpectedPackets(command, expectedLength));
        // A request that did not go out brings no answer; its time-out must not pass for one.
        if (!KWApiSendData(device, frame.data(), frame.size()))
            return FailSerialExchange(device, "KWApiSendData returned false", false, errorText);
        const bool arrived = AwaitPackets();
        if (!arrived) {
            if (command == kTimeoutIsSuccessCommand)
                break;
            // The sixth time-out fails, with empty text for kSilentTimeoutCommand.
            if (timeouts == kSerialRepeats) {
                const char* text = command == kSilentTimeoutCommand ? "" : "Timed out waiting for response from controller";
                return FailSerialExchange(device, text, false, errorText);
            }
            ++timeouts;
        }
        unsigned char result;
        int expecting;
        {
            ReceptionLock lock(vav100Mutex);
            result = theReception.vav100Result;
            expecting = theReception.vav100ExpectingPackets;
        }
        if (result == kNak) {
            if (naks == kSerialRepeats)
                return FailSerialExchange(device, "Received too many NAKS", true, errorText);
            ++naks;
            continue;
        }
        if (expecting <= 0)
            break;
    }
    // Leaves raw mode before the answer is read, so the callback no longer writes into the buffer.
    EndSerialExchange(device);
    return SerialAnswer(command, reply, expectedLength, errorText);
}

// ---- Smartset

// One poll into record; true when a reply arrived.
bool PollSmartset(unsigned char device, SmartsetData& record)
{
    // Up to 11 polls, with a pause between them. The buffer is cleared before each poll, so a zero
    // first byte means nothing arrived; the macro call's own result is not checked.
    for (int poll = 0; poll < kSmartsetPolls; ++poll) {
        if (poll > 0)
            Pause(kSmartsetPollPause);
        std::memset(record.bytes, 0, sizeof record.bytes);
        KWApiSendMacroSynchronous(device, kSmartsetPollMacro, record.bytes, sizeof record.bytes);
        if (record.bytes[0] != 0)
            return true;
    }
    return false;
}

SmartsetData SmartsetRecord(char first, char second, const unsigned char* parameters = nullptr, int count = 0)
{
    // Two command characters, then count parameter bytes from the third byte; the remaining bytes
    // stay zero.
    SmartsetData record{};
    record.bytes[0] = static_cast<unsigned char>(first);
    record.bytes[1] = static_cast<unsigned char>(second);
    if (count > 0)
        std::memcpy(record.bytes + 2, parameters, count);
    return record;
}

bool SmartsetStep(unsigned char device, SmartsetData record, bool twoReplies = false)
{
    // The record is taken by value, so the reply is discarded; only a result of 1 counts as
    // success.
    return SmartsetUSBCmd(device, record, twoReplies) == 1;
}

}  // namespace

const char kVAV100ReadReportMacro[] = "[HEX][USB type=CLASS_INTERFACE flags=1 bits=0 req=1 val=305 idx=0 len=40][END]";
const char kSmartsetPollMacro[] = "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]";

EepromTiming& theEepromTiming()
{
    // Created on first call and shared by every caller: the pause hook, serialWait and
    // operationWait.
    static EepromTiming timing;
    return timing;
}

EepromOperation::EepromOperation()
{
    // Waits up to operationWait until no operation runs or this thread already owns one, then
    // raises the depth. Nesting on one thread is what lets the public wrappers call
    // _KWApiReadEEPROM, _KWApiWriteEEPROM and SendVAV100, which take their own. On time-out
    // acquired_ stays false, so the destructor releases nothing. The mutex is released when the
    // constructor returns.
    std::unique_lock<std::recursive_mutex> lock(vav100Mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (!vav100Condition.wait_for(lock, theEepromTiming().operationWait,
                                  [&] { return theOperationDepth == 0 || theOperationOwner == self; }))
        return;
    theOperationOwner = self;
    ++theOperationDepth;
    acquired_ = true;
}

int EepromOperation::Busy()
{
    SetLastErrorText(kBusyText);
    return 0;
}

EepromOperation::~EepromOperation()
{
    if (!acquired_)
        return;
    ReceptionLock lock(vav100Mutex);
    // Only the outermost release frees the operation and wakes the waiters.
    if (--theOperationDepth == 0) {
        theOperationOwner = std::thread::id();
        vav100Condition.notify_all();
    }
}

unsigned short GetCRC16(unsigned char* bytes, unsigned short length)
{
    // Polynomial 0x1021, starting from 0, most significant bit first, with no final inversion.
    unsigned short crc = 0;
    for (unsigned short i = 0; i < length; ++i) {
        crc ^= static_cast<unsigned short>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<unsigned short>((crc << 1) ^ 0x1021) : static_cast<unsigned short>(crc << 1);
    }
    return crc;
}

String GetEEPROMProtocolForDevice(int device)
{
    std::string protocol = static_cast<const char*>(StoredProtocol(static_cast<unsigned char>(device)));
    // Lower-casing lets IsVivevu and IsVAV100 match the stored text in any case.
    strlwr(&protocol[0]);
    return protocol.c_str();
}

std::string VivevuCommandMacro(unsigned char byte)
{
    // A one-byte class-interface output request carrying the byte, then a wait, then a one-byte
    // input request. The answer to that last request fills SendCommand's reply buffer.
    return "[USB type=CLASS_INTERFACE flags=0 bits=0 req=09 val=0300 idx=0 len=1]" + Hex(byte) +
           "[END][WAIT 1000][USB type=CLASS_INTERFACE flags=1 bits=0 req=01 val=0300 idx=0 len=1][END]";
}

std::string VAV100SendReportMacro(const unsigned char* report)
{
    std::string macro = "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]";
    for (int i = 0; i < kReportSize; ++i)
        macro += Hex(report[i]) + " ";
    return macro + "[END]";
}

std::string SmartsetSendMacro(const unsigned char* command)
{
    std::string macro = "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]";
    for (int i = 0; i < kSmartsetCommandBytes; ++i)
        macro += Hex(command[i]) + " ";
    return macro + "[END]";
}

std::string VAV100SerialFrame(unsigned char command, const unsigned char* data, int dataLength)
{
    // The length byte n + 5 counts the bytes from 0x66 through 0x03. The CRC covers the length
    // byte, 0x66, the command and the data (n + 3 bytes) and is stored low byte first. For a read
    // count {lo, hi}: length byte 7, CRC over 5 bytes, 9-byte frame = n + kPacketOverhead.
    std::string frame;
    frame += '\x02';
    frame += static_cast<char>(dataLength + 5);
    frame += '\x66';
    frame += static_cast<char>(command);
    frame.append(reinterpret_cast<const char*>(data), dataLength);
    const unsigned short crc =
        GetCRC16(reinterpret_cast<unsigned char*>(&frame[1]), static_cast<unsigned short>(dataLength + 3));
    frame += static_cast<char>(crc & 0xFF);
    frame += static_cast<char>(crc >> 8);
    frame += '\x03';
    return frame;
}

bool VAV100RequestReport(unsigned char command, const unsigned char* data, int dataLength, unsigned char* report)
{
    // Byte 0 is 0x05 and the frame follows it, so n ≤ 56. The command then sits at report[4],
    // where SendVAV100HID reads it.
    if (dataLength < 0 || dataLength + kPacketOverhead + 1 > kReportSize)
        return false;
    const std::string frame = VAV100SerialFrame(command, data, dataLength);
    std::memset(report, 0, kReportSize);
    report[0] = 0x05;
    std::memcpy(report + 1, frame.data(), frame.size());
    return true;
}

bool VAV100SaveReport(unsigned char command, const unsigned char* data, int dataLength, unsigned char* report)
{
    // The frame starts at byte 0, so n ≤ 57. The CRC is recomputed because it covers the third
    // byte, changed here to 0x6A.
    if (dataLength < 0 || dataLength + kPacketOverhead > kReportSize)
        return false;
    std::string frame = VAV100SerialFrame(command, data, dataLength);
    frame[2] = '\x6A';
    const unsigned short crc =
        GetCRC16(reinterpret_cast<unsigned char*>(&frame[1]), static_cast<unsigned short>(dataLength + 3));
    frame[frame.size() - 3] = static_cast<char>(crc & 0xFF);
    frame[frame.size() - 2] = static_cast<char>(crc >> 8);
    std::memset(report, 0, kReportSize);
    std::memcpy(report, frame.data(), frame.size());
    return true;
}

int SendCommand(unsigned char device, const char* macro, bool expectReply, unsigned char* reply,
                unsigned long replyCapacity)
{
    const unsigned long portType = PortType(device);
    // Only USB sends the macro. On serial, a request that expects a reply fails; without one,
    // nothing is sent and the result is 1.
    if (portType == kUsbPortType) {
        if (KWApiSendMacroSynchronous(device, macro, reply, replyCapacity))
            return 1;
        SetLastErrorText(kMacroFailed);
        return 0;
    }
    if (portType == kSerialPortType && expectReply) {
        SetLastErrorText("SendCommand returns false (probably failed to get expected response)");
        return 0;
    }
    return 1;
}

void Listen(unsigned char device)
{
    if (!KWApiMousePortInterfaceEnableEx(device, 0))
        SetLastErrorText("KWApiMousePortInterfaceEnableEx returned false");
}

void EndListen(unsigned char device)
{
    KWApiMousePortInterfaceEnableEx(device, 1);
}

uint64_t LongestEEPROMTransfer(unsigned char device, uint64_t start, bool write)
{
    // Gives 0 for an unrecognised protocol.
    const String protocol = GetEEPROMProtocolForDevice(device);
    if (IsVivevu(protocol)) {
        const uint64_t end = write ? kVivevuWriteEnd : kVivevuReadEnd;
        return start < end ? end - start : 0;
    }
    if (!IsVAV100(protocol))
        return 0;
    // USB allows 2048 bytes whatever the direction or start.
    if (PortType(device) != kSerialPortType)
        return kUsbLongestRead;
    // Every 32 data bytes of an answer come in a packet of their own.
    const int fullPackets = kSerialAreaBytes / (kReportDataBytes + kAnswerOverhead);
    const int rest = kSerialAreaBytes - fullPackets * (kReportDataBytes + kAnswerOverhead);
    return static_cast<uint64_t>(fullPackets * kReportDataBytes + std::max(rest - kAnswerOverhead, 0));
}

bool FitsUsbReplies(unsigned char command, int expectedLength)
{
    // A read may take up to 2048 bytes. Any other command's answer comes from offset 4 of one
    // report, so up to 60 bytes.
    return expectedLength >= 0 &&
           expectedLength <= (command == kReadCommand ? kUsbLongestRead : kReportSize - 4);
}

int SendVAV100HID(unsigned char device, const unsigned char* report, unsigned char* reply, int expectedLength)
{
    const unsigned char command = report[4];
    if (!FitsUsbReplies(command, expectedLength))
        return 0;
    if (!SendReport(device, report))
        return 0;
    // Each reply report goes into its own 64-byte slot, at most 64 of them.
    std::vector<unsigned char> slots(kUsbReplyArea, 0);
    const int replies = ExpectedPackets(command, expectedLength);
    for (int k = 0; k < replies; ++k) {
        if (!ReadReport(device, &slots[static_cast<size_t>(k) * kReportSize]))
            return 0;
    }
    if (command != kReadCommand) {
        if (expectedLength > 0)
            std::memcpy(reply, &slots[4], expectedLength);
        return 1;
    }
    for (int k = 0; k < replies; ++k) {
        // A read takes up to 32 bytes from offset 5 of each report, the last piece shorter. For
        // example, 40 bytes take 32 from the first report and 8 from the second.
        const int piece = std::min(kReportDataBytes, expectedLength - k * kReportDataBytes);
        CopyBytes(reply + k * kReportDataBytes, &slots[static_cast<size_t>(k) * kReportSize + 5], piece);
    }
    return 1;
}

int SendVAV100RawForSave(unsigned char device, const unsigned char* report, unsigned char* reply)
{
    if (!SendReport(device, report))
        return 0;
    Pause(kSavePause);
    unsigned char answer[kReportSize] = {};
    if (!ReadReport(device, answer))
        return 0;
    // The reply must hold 60 bytes.
    std::memcpy(reply, answer + 4, kSaveReplyBytes);
    return 1;
}

int SendVAV100ForSave(unsigned char device, unsigned char command, const unsigned char* data, int dataLength,
                      unsigned char* reply)
{
    if (PortType(device) == kSerialPortType) {
        // On serial, a three-byte answer goes into scratch and reply is left untouched; SendVAV100
        // takes its own operation and applies its own checks.
        std::string errorText;
        unsigned char scratch[kSaveReplyBytes] = {};
        const int result = SendVAV100(device, command, data, dataLength, scratch, 3, errorText);
        if (!result)
            SetLastErrorText(errorText);
        return result;
    }
    unsigned char report[kReportSize];
    if (!VAV100SaveReport(command, data, dataLength, report)) {
        SetLastErrorText("request too long for a report");
        return 0;
    }
    if (SendVAV100RawForSave(device, report, reply))
        return 1;
    SetLastErrorText(kMacroFailed);
    return 0;
}

int SendVAV100(unsigned char device, unsigned char command, const unsigned char* data, int dataLength,
               unsigned char* reply, int expectedLength, std::string& errorText)
{
    EepromOperation operation;
    if (!operation) {
        errorText = kBusyText;
        return 0;
    }
    if (PortType(device) != kSerialPortType) {
        unsigned char report[kReportSize];
        if (!VAV100RequestReport(command, data, dataLength, report)) {
            errorText = "request too long for a report";
            return 0;
        }
        if (!FitsUsbReplies(command, expectedLength)) {
            errorText = "reply too long for the reports";
            return 0;
        }
        const int result = SendVAV100HID(device, report, reply, expectedLength);
        if (!result)
            errorText = kMacroFailed;
        return result;
    }
    // The length byte counts n + 5; a read's answer must fit the reception area.
    if (expectedLength < 0 || dataLength < 0 || dataLength + 5 > 0xFF ||
        (command == kReadCommand &&
         ExpectedPackets(command, expectedLength) * kAnswerOverhead + expectedLength > kSerialAreaBytes)) {
        errorText = "request too long for a frame";
        return 0;
    }
    return SendVAV100Serial(device, command, data, dataLength, reply, expectedLength, errorText);
}

void _PointerDataCallbackVAV100Serial(unsigned long, _PointerData* record)
{
    // Runs once per received byte. When the buffer is empty, a new packet starts.
    const unsigned char b = record->pd.rawByte;
    ReceptionLock lock(vav100Mutex);
    SerialReception& r = theReception;
    if (r.vav100ReceivingByte == 0)
        r.vav100ReceivingByteInPacket = 0;
    // A packet's second byte is its length, and the packet spans that value plus 2.
    if (r.vav100ReceivingByteInPacket == 1)
        r.vav100PacketSize = b + 2;
    // Bytes past the area are dropped without advancing either count.
    if (r.vav100ReceivingByte < kSerialAreaBytes) {
        r.vav100Rcvbuff[r.vav100ReceivingByte++] = b;
        ++r.vav100ReceivingByteInPacket;
    }
    // A packet counts as finished only when its last byte is 0x03. Its class is taken from the
    // buffer's fourth byte, which belongs to the first packet.
    if (r.vav100ReceivingByteInPacket == r.vav100PacketSize && r.vav100ReceivingByteInPacket > 1 && b == 0x03) {
        r.vav100Result = r.vav100Rcvbuff[3] == kNak ? kNak : kAck;
        r.vav100ReceivingByteInPacket = 0;
        // Wakes the sender when the last expected packet finishes; packets beyond that count are
        // not counted.
        if (r.vav100ExpectingPackets > 0 && --r.vav100ExpectingPackets == 0)
            vav100Condition.notify_all();
    }
}

namespace {

enum class TransferPath { Refused, Vivevu, VAV100 };

// The path a transfer from start takes by the device's protocol; Refused with
// gLastError set for an unknown protocol or a vav100 start other than 0.
TransferPath PathFor(unsigned char device, uint64_t start)
{
    const String protocol = GetEEPROMProtocolForDevice(device);
    // Vivevu accepts any start here, and VivevuTransfer checks it.
    if (IsVivevu(protocol))
        return TransferPath::Vivevu;
    if (!IsVAV100(protocol)) {
        SetLastErrorText("protocol \"" + std::string(protocol) + "\" not recognised");
        return TransferPath::Refused;
    }
    if (start != 0) {
        SetLastErrorText("VAV100 does not support start address != 0");
        return TransferPath::Refused;
    }
    return TransferPath::VAV100;
}

}  // namespace

int _KWApiReadEEPROM(unsigned char device, uint64_t start, uint64_t length, unsigned char* buffer)
{
    EepromOperation operation;
    if (!operation)
        return EepromOperation::Busy();
    const TransferPath path = PathFor(device, start);
    if (path == TransferPath::Vivevu)
        return VivevuTransfer(device, start, length, nullptr, buffer);
    if (path == TransferPath::Refused)
        return 0;
    if (length > LongestEEPROMTransfer(device, start, false)) {
        SetLastErrorText("read too long for the controller's answer");
        return 0;
    }
    // Little-endian count: 300 becomes 0x2C, 0x01.
    const unsigned char count[2] = {static_cast<unsigned char>(length & 0xFF),
                                    static_cast<unsigned char>((length >> 8) & 0xFF)};
    std::string errorText;
    const int result = SendVAV100(device, kReadCommand, count, 2, buffer, static_cast<int>(length), errorText);
    if (!result)
        SetLastErrorText(errorText);
    return result;
}

int _KWApiWriteEEPROM(unsigned char device, uint64_t start, uint64_t length, const unsigned char* buffer)
{
    EepromOperation operation;
    if (!operation)
        return EepromOperation::Busy();
    const TransferPath path = PathFor(device, start);
    if (path == TransferPath::Vivevu)
        return VivevuTransfer(device, start, length, buffer, nullptr);
    if (path == TransferPath::Refused)
        return 0;
    // The length is read as signed, so 0, or any value of 2^63 or more, succeeds with nothing
    // sent.
    if (static_cast<int64_t>(length) <= 0)
        return 1;
    if (length > LongestEEPROMTransfer(device, start, true)) {
        SetLastErrorText("write too long for the controller");
        return 0;
    }
    // The last chunk keeps the previous chunk's bytes after its own.
    unsigned char data[kChunkBytes + 1] = {};
    for (uint64_t done = 0, chunk = 0; done < length; done += kChunkBytes, ++chunk) {
        data[0] = static_cast<unsigned char>(chunk);
        std::memcpy(data + 1, buffer + done, std::min<uint64_t>(kChunkBytes, length - done));
        unsigned char reply[kSaveReplyBytes] = {};
        // The reply is discarded. The first failing chunk stops the write, and the chunks before
        // it have already gone out.
        if (!SendVAV100ForSave(device, kWriteCommand, data, sizeof data, reply))
            return 0;
    }
    return 1;
}

int KWApiReadEEPROM(unsigned char device, uint64_t start, uint64_t length, unsigned char* buffer, int retries)
{
    EepromOperation operation;
    if (!operation)
        return EepromOperation::Busy();
    // An over-long request still goes through one call, so that call reports the limit error.
    if (length > LongestEEPROMTransfer(device, start, false))
        return _KWApiReadEEPROM(device, start, length, buffer);
    if (retries == 0) {
        ClearBytes(buffer, length);
        return _KWApiReadEEPROM(device, start, length, buffer);
    }
    std::optional<std::vector<unsigned char>> previous;
    // Up to retries + 1 reads; success needs a read equal to the previous successful one. With
    // retries 2, matching first and second reads return at the second. Failed reads are skipped,
    // and the buffer is cleared before each read.
    for (int read = 0; read <= retries; ++read) {
        ClearBytes(buffer, length);
        if (!_KWApiReadEEPROM(device, start, length, buffer))
            continue;
        if (previous && std::equal(previous->begin(), previous->end(), buffer))
            return 1;
        previous.emplace(buffer, buffer + length);
    }
    return 0;
}

int KWApiWriteEEPROM(unsigned char device, uint64_t start, uint64_t length, const unsigned char* buffer,
                     int retries)
{
    EepromOperation operation;
    if (!operation)
        return EepromOperation::Busy();
    const int written = _KWApiWriteEEPROM(device, start, length, buffer);
    // Without retries, or for an over-long request, the first write's result stands.
    if (retries == 0 || length > LongestEEPROMTransfer(device, start, true))
        return written;
    std::vector<unsigned char> readBack(length);
    // Reads back up to retries times; a match returns 1 even if the first write failed. Each
    // mismatch triggers a rewrite whose result is ignored. With retries 2 the order is: write,
    // read, rewrite, read, rewrite, then 0.
    for (int attempt = 0; attempt < retries; ++attempt) {
        if (_KWApiReadEEPROM(device, start, length, readBack.data()) &&
            std::equal(readBack.begin(), readBack.end(), buffer))
            return 1;
        _KWApiWriteEEPROM(device, start, length, buffer);
    }
    return 0;
}

int SmartsetUSBCmd(unsigned char device, SmartsetData& record, bool twoReplies)
{
    EepromOperation operation;
    if (!operation)
        return EepromOperation::Busy();
    const std::string macro = SmartsetSendMacro(record.bytes);
    if (!KWApiSendMacroSynchronous(device, macro.c_str(), nullptr, 0))
        return 0;
    if (!PollSmartset(device, record))
        return 0;
    // The reply overwrites the caller's record, so callers see it.
    if (!twoReplies)
        return record.bytes[0] == 'A' ? 1 : 0;
    // The first reply stays in record unchecked; only the second decides the result.
    SmartsetData second{};
    if (!PollSmartset(device, second))
        return 0;
    return second.bytes[0] == 'A' ? 1 : 0;
}

int KWApiReadSmartsetUSBSerialNumber(unsigned char device, char* buffer, int length)
{
    if (!KWApiValidateDevice(device) || !KWApiIsApiActive())
        return 0;
    SmartsetData record = SmartsetRecord('u', 'N');
    SmartsetUSBCmd(device, record, true);
    // Copies up to 8 bytes even when the command failed, and adds no terminator.
    const int count = std::clamp(length, 0, kSmartsetSerialBytes);
    CopyBytes(reinterpret_cast<unsigned char*>(buffer), record.bytes + 2, count);
    return record.bytes[0] == 'U' ? 1 : 0;
}

int KWApiWriteSmartsetUSBSerialNumber(unsigned char device, const char* serial, int length)
{
    if (!KWApiValidateDevice(device) || !KWApiIsApiActive() || length > kSmartsetLongestSerialWrite)
        return 0;
    const int count = std::max(length, 0);
    // Every step must be answered with 'A'. Between the steps come pauses, and the serial goes in
    // the 'U' 'N' step.
    if (!SmartsetStep(device, SmartsetRecord('U', 'W')))
        return 0;
    Pause(kSmartsetStepPause);
    if (!SmartsetStep(device, SmartsetRecord('U', 'N', reinterpret_cast<const unsigned char*>(serial), count)))
        return 0;
    Pause(kSmartsetStepPause);
    if (!SmartsetStep(device, SmartsetRecord('U', 'R')))
        return 0;
    if (!SmartsetStep(device, SmartsetRecord('u', 'N'), true))
        return 0;
    Pause(kSmartsetStepPause);
    return 1;
}

int KWApiCustomControllerAction(unsigned char device, const char* action, unsigned char* reply, int replyLength)
{
    // The stored text is not lower-cased here, so only the exact lower-case protocol name matches.
    if (!IsVAV100(StoredProtocol(device)) || action == nullptr || std::strcmp(action, "vav100:forceequalisation") != 0)
        return 0;
    if (reply == nullptr && replyLength > 0)
        return 0;
    const unsigned char zero = 0;
    std::string errorText;
    // Sends the command with a single zero byte; reply receives replyLength bytes of the answer,
    // and errorText is discarded.
    return SendVAV100(device, kEqualiseCommand, &zero, 1, reply, replyLength, errorText);
}
