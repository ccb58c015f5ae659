#pragma once

// The exchanges behind the KWApi EEPROM and serial-number functions: the
// controller's own commands sent through the daemon as macro texts for USB
// controllers, raw bytes for serial ones (whose answers come back as raw-byte
// pointer-data records). Failures leave a text in gLastError.
//
// None of the KWApi ones takes KWApiCriticalSection; each request takes it
// for that request only. One EEPROM operation runs at a time in a process: a
// second one waits for the first to end (see EepromOperation), so they must
// not be called with the library lock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Kwapi.h"
#include "strings.h"

// The pauses and the waits; tests shorten them.
struct EepromTiming {
    std::function<void(int microseconds)> pause;  // OurSleep by default
    std::chrono::milliseconds serialWait{2000};
    // How long an operation waits for another thread's to end before it fails.
    std::chrono::milliseconds operationWait{60000};
};
EepromTiming& theEepromTiming();

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection.
unsigned short GetCRC16(unsigned char* bytes, unsigned short length);

// The device's "EEPROM Protocol", lower-cased; empty when missing or longer
// than 1,023 characters.
String GetEEPROMProtocolForDevice(int device);

// The longest read or write from start that the device's protocol and port
// can carry.
uint64_t LongestEEPROMTransfer(unsigned char device, uint64_t start, bool write);

// One framed vav100 exchange: over USB reports unless "PortType" is 1 (serial).
// reply receives at most expectedLength bytes; errorText the failure text.
int SendVAV100(unsigned char device, unsigned char command, const unsigned char* data, int dataLength,
               unsigned char* reply, int expectedLength, std::string& errorText);
// report: a 64-byte request report; reply: expectedLength bytes.
int SendVAV100HID(unsigned char device, const unsigned char* report, unsigned char* reply, int expectedLength);
// report: a 64-byte save report; reply: 60 bytes.
int SendVAV100RawForSave(unsigned char device, const unsigned char* report, unsigned char* reply);
// A write command; reply: 60 bytes.
int SendVAV100ForSave(unsigned char device, unsigned char command, const unsigned char* data, int dataLength,
                      unsigned char* reply);

// The serial and USB request frames of command with its data; false when the
// data does not fit one frame.
std::string VAV100SerialFrame(unsigned char command, const unsigned char* data, int dataLength);
bool VAV100RequestReport(unsigned char command, const unsigned char* data, int dataLength, unsigned char* report);
bool VAV100SaveReport(unsigned char command, const unsigned char* data, int dataLength, unsigned char* report);

// The macro texts.
std::string VivevuCommandMacro(unsigned char byte);
std::string VAV100SendReportMacro(const unsigned char* report);
extern const char kVAV100ReadReportMacro[];
std::string SmartsetSendMacro(const unsigned char* command);
extern const char kSmartsetPollMacro[];

// One vivevu-usb command macro by "PortType": 3 sends it, 1 with a reply
// expected fails, any other sends nothing and succeeds.
int SendCommand(unsigned char device, const char* macro, bool expectReply, unsigned char* reply,
                unsigned long replyCapacity);

// The device's mouse-port interface off for a vivevu-usb operation, and on again.
void Listen(unsigned char device);
void EndListen(unsigned char device);

// The data callback of a serial exchange.
void _PointerDataCallbackVAV100Serial(unsigned long context, _PointerData* record);

// One Smartset command: 8 bytes sent (two letters and six parameters), the
// 10-byte reply over them.
struct SmartsetData {
    unsigned char bytes[10];
};
int SmartsetUSBCmd(unsigned char device, SmartsetData& record, bool twoReplies);

// One EEPROM operation at a time in a process: the operation of another
// thread is waited for (at most operationWait, then this one fails); an
// operation may run others inside it. No lock is held while it runs.
class EepromOperation {
public:
    EepromOperation();
    ~EepromOperation();
    EepromOperation(const EepromOperation&) = delete;
    EepromOperation& operator=(const EepromOperation&) = delete;

    // False when another thread's operation did not end in time.
    explicit operator bool() const { return acquired_; }
    // Sets gLastError to the text of a refused operation; 0.
    static int Busy();

private:
    bool acquired_ = false;
};
