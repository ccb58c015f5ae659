#pragma once

// The library's EEPROM calls against the stand-in daemon's controller
// simulators over real TCP. The pauses go through the library's time seam
// into a record instead of sleeping; the serial answer wait is long (answers
// end it) except where a test wants its time-outs.

#include "../apply/DriverFixture.h"
#include "Common.h"
#include "ControllerSim.h"
#include "frameworkbasedeeprom.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using kwvirpwu::ControllerSim;
using kwvirpwu::SerialAnswer;

// Devices by controller: 1 vivevu-usb, 2 vav100-usb, 3 vav100-serial,
// 4 vav100-usb on a serial port, 5 vivevu-usb in upper case, 6 vivevu-usb on
// port type 0, 7 an unknown protocol, 8 vivevu-usb on a serial port, 9
// vivevu-usb without a controller type (validated requests refuse it).
inline std::vector<std::string> EepromSettings(const std::string& usbProtocol = "vav100-usb")
{
    struct Row {
        const char* protocol;
        int portType;
        bool valid;
    } rows[] = {{"vivevu-usb", 3, true}, {usbProtocol.c_str(), 3, true}, {"vav100-serial", 1, true},
                {"vav100-usb", 1, true}, {"VIVEVU-USB", 3, true},         {"vivevu-usb", 0, true},
                {"other", 3, true},      {"vivevu-usb", 1, true},         {"vivevu-usb", 3, false}};
    std::vector<std::string> lines = {"[virp\\parameters]", "Number Of Devices=0x9"};
    int device = 1;
    for (const Row& row : rows) {
        lines.push_back("[virp\\parameters\\" + std::to_string(device++) + "]");
        if (row.valid)
            lines.push_back("Controller Type=Touch controller");
        lines.push_back("Enabled=0x1");
        lines.push_back("Initialise=0x1");
        lines.push_back(std::string("EEPROM Protocol=") + row.protocol);
        lines.push_back("PortType=0x" + std::to_string(row.portType));
    }
    return lines;
}

class EepromTest : public DriverTest {
public:
    static constexpr unsigned char kVivevu = 1;
    static constexpr unsigned char kUsb = 2;
    static constexpr unsigned char kSerial = 3;
    static constexpr unsigned char kUsbNamedOnSerial = 4;
    static constexpr unsigned char kVivevuUpperCase = 5;
    static constexpr unsigned char kVivevuPortType0 = 6;
    static constexpr unsigned char kUnknown = 7;
    static constexpr unsigned char kVivevuSerial = 8;
    static constexpr unsigned char kVivevuInvalid = 9;

protected:
    static constexpr int kCommandPause = 10000;

    void SetUp() override
    {
        DriverTest::SetUp();
        controllers.install(daemon);
        WriteEepromSettings();
        theEepromTiming().pause = [this](int microseconds) {
            std::lock_guard<std::mutex> lock(pausesMutex);
            pauses.push_back({microseconds, controllers.rawDataMode(kSerial).value_or(false)});
        };
        LongSerialWait();
        SetLastErrorText("");
        InitAndOpen();
        daemon.clearLogs();
    }

    // The settings above, device 2's protocol stored as given.
    void WriteEepromSettings(const std::string& usbProtocol = "vav100-usb")
    {
        std::string text;
        for (const std::string& line : EepromSettings(usbProtocol))
            text += line + "\n";
        WriteFile(scratch / "conf/kwvirp.ini", text + "<eof>\n");
        Settings::SetDriverUpdateDone();
    }

    void TearDown() override
    {
        theEepromTiming() = EepromTiming();
        SetLastErrorText("");
        DriverTest::TearDown();
    }

    // One pause asked for, and whether the serial device's raw data mode was on then.
    struct Pause {
        int microseconds;
        bool rawModeOn;
    };

    std::vector<Pause> Pauses()
    {
        std::lock_guard<std::mutex> lock(pausesMutex);
        return pauses;
    }

    size_t PausesOf(int microseconds)
    {
        size_t count = 0;
        for (const Pause& pause : Pauses())
            count += pause.microseconds == microseconds;
        return count;
    }

    // The serial exchange's time-outs pass quickly, for answers that never
    // come; an answer that does come is still well inside the wait.
    static void ShortSerialWait() { theEepromTiming().serialWait = std::chrono::milliseconds(500); }
    static void LongSerialWait() { theEepromTiming().serialWait = std::chrono::seconds(20); }

    static kwvirpwu::Bytes Pattern(size_t size, uint8_t seed = 1)
    {
        kwvirpwu::Bytes bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(seed + 7 * i);
        return bytes;
    }

    kwvirpwu::Bytes Image(unsigned char device, size_t offset, size_t size) const
    {
        const kwvirpwu::Bytes image = controllers.image(device);
        return kwvirpwu::Bytes(image.begin() + offset, image.begin() + offset + size);
    }

    // A macro request's 32-bit characters as text.
    static std::string MacroText(const Request& request)
    {
        std::string text;
        for (size_t at = 0; at + 4 <= request.input.size() && request.input[at] != 0; at += 4)
            text += static_cast<char>(request.input[at]);
        return text;
    }

    // The macros the daemon received, as text.
    std::vector<std::string> Macros() const
    {
        std::vector<std::string> texts;
        for (const Request& request : RequestsOf(kSendMacroSynchronousCode))
            texts.push_back(MacroText(request));
        return texts;
    }

    ControllerSim controllers{model};

private:
    std::mutex pausesMutex;
    std::vector<Pause> pauses;
};
