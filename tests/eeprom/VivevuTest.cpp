/*
 * Checks Vivevu EEPROM access, which moves one byte per command sequence through class-interface
 * macros, each followed by a pause. Reading a byte sends 0x01, 0xF9, the address and 0x0D. Writing
 * a byte sends 0x01, 0xFA, the address, the value and 0x0D. The mouse-port interface is switched
 * off (0) before the commands and back on (1) afterwards, also when the transfer fails. Interface
 * returns that history, and the tests cover address limits, NAK restarts and failing transports.
 */
#include "EepromFixture.h"

namespace {

using kwvirpwu::Bytes;
using kwvirpwu::VivevuNak;

class VivevuTest : public EepromTest {
protected:
    // The mouse-port interface values set on the kVivevu device, oldest first.
    std::vector<int32_t> Interface() const { return controllers.mousePortInterfaceHistory(kVivevu); }
};

TEST_F(VivevuTest, ReadsByteCommandsWithTheInterfaceOffAndAPauseAfterEach)
{
    controllers.setImage(kVivevu, 0x80, {0x11, 0x22, 0x33});
    unsigned char buffer[3] = {};
    ASSERT_EQ(KWApiReadEEPROM(kVivevu, 0x80, 3, buffer, 0), 1) << LastErrorText();
    EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes({0x11, 0x22, 0x33}));
    const std::vector<std::string> macros = Macros();
    // Four commands per byte for three bytes: 12 macros and 12 pauses.
    ASSERT_EQ(macros.size(), 12u);
    const unsigned char first[] = {0x01, 0xF9, 0x80, 0x0D};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(macros[i], VivevuCommandMacro(first[i])) << i;
    EXPECT_EQ(Interface(), std::vector<int32_t>({0, 1}));
    EXPECT_EQ(PausesOf(kCommandPause), 12u);
}

TEST_F(VivevuTest, WritesFiveByteCommandsIntoTheImage)
{
    const Bytes data = {0xA0, 0x00, 0xFF};
    ASSERT_EQ(KWApiWriteEEPROM(kVivevu, 0x90, 3, data.data(), 0), 1) << LastErrorText();
    EXPECT_EQ(Image(kVivevu, 0x90, 3), data);
    const std::vector<std::string> macros = Macros();
    // Five commands per byte for three bytes: 15 macros.
    ASSERT_EQ(macros.size(), 15u);
    const unsigned char first[] = {0x01, 0xFA, 0x90, 0xA0, 0x0D};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(macros[i], VivevuCommandMacro(first[i])) << i;
    EXPECT_EQ(Interface(), std::vector<int32_t>({0, 1}));
    EXPECT_EQ(PausesOf(kCommandPause), 15u);
}

// One limit case: read or write, the range, expected result and text, macros sent, interface
// values set, and whether the buffer is null.
struct Limit {
    bool write;
    uint64_t start;
    uint64_t length;
    int result;
    const char* text;
    size_t macros;
    std::vector<int32_t> interface;
    bool noBuffer = false;
};

TEST_F(VivevuTest, AddressLimits)
{
    // The end checked is start plus length. A read from 0xFC of 2 bytes ends at 0xFE and passes,
    // while 3 bytes end at 0xFF and fail; writes stop one lower, so 0xFC plus 2 fails against
    // 0xFD. A start of 0x100 passes the start check but fails the end one. Refused ranges never
    // touch the interface, while zero lengths switch it off and on without any macro.
    const Limit rows[] = {
        {false, 0x6F, 1, 0, "start address out of range, must be >= 0x70", 0, {}},
        {true, 0x6F, 1, 0, "start address out of range, must be >= 0x70", 0, {}},
        {false, 0xFC, 2, 1, "", 8, {0, 1}},
        {false, 0xFC, 3, 0, "end address out of range, must be <= 0xfe", 0, {}},
        {true, 0xFC, 1, 1, "", 5, {0, 1}},
        {true, 0xFC, 2, 0, "end address out of range, must be <= 0xfd", 0, {}},
        {false, 0x70, 0, 1, "", 0, {0, 1}},
        {false, 0x70, 0, 1, "", 0, {0, 1}, true},
        {true, 0x70, 0, 1, "", 0, {0, 1}, true},
        {false, 0x100, 1, 0, "end address out of range, must be <= 0xfe", 0, {}},
    };
    for (const Limit& row : rows) {
        const std::string what = (row.write ? "write " : "read ") + std::to_string(row.start) + " length " +
                                 std::to_string(row.length) + (row.noBuffer ? " no buffer" : "");
        SetLastErrorText("");
        daemon.clearLogs();
        const size_t interfaceBefore = Interface().size();
        unsigned char buffer[4] = {};
        unsigned char* bytes = row.noBuffer ? nullptr : buffer;
        const int result = row.write ? KWApiWriteEEPROM(kVivevu, row.start, row.length, bytes, 0)
                                     : KWApiReadEEPROM(kVivevu, row.start, row.length, bytes, 0);
        EXPECT_EQ(result, row.result) << what;
        EXPECT_EQ(LastErrorText(), row.text) << what;
        EXPECT_EQ(Macros().size(), row.macros) << what;
        const std::vector<int32_t> interface = Interface();
        // Compares only the interface values set by this row.
        EXPECT_EQ(std::vector<int32_t>(interface.begin() + interfaceBefore, interface.end()), row.interface) << what;
    }
}

TEST_F(VivevuTest, ANakRestartsTheAddressFromItsFirstByte)
{
    controllers.setImage(kVivevu, 0x80, {1, 2, 3});
    controllers.addVivevuNak(kVivevu, {2, 0x81, false});
    unsigned char buffer[3] = {};
    ASSERT_EQ(KWApiReadEEPROM(kVivevu, 0x80, 3, buffer, 0), 1) << LastErrorText();
    EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes({1, 2, 3}));
    const std::vector<std::string> macros = Macros();
    // 4 macros for 0x80; 7 for 0x81 (three commands, the NAK, then all four again); 4 for 0x82.
    ASSERT_EQ(macros.size(), 15u);
    const unsigned char second[] = {0x01, 0xF9, 0x81, 0x01, 0xF9, 0x81, 0x0D};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(macros[4 + i], VivevuCommandMacro(second[i])) << i;

    daemon.clearLogs();
    controllers.addVivevuNak(kVivevu, {4, 0x91, false});
    const Bytes data = {7, 8};
    ASSERT_EQ(KWApiWriteEEPROM(kVivevu, 0x90, 2, data.data(), 0), 1) << LastErrorText();
    EXPECT_EQ(Image(kVivevu, 0x90, 2), data);
    // Ten macros for the two bytes, plus five from the restart after the NAK.
    EXPECT_EQ(Macros().size(), 15u);
}

TEST_F(VivevuTest, EndlessNaksEndInAFailureWithTheInterfaceOnAgain)
{
    controllers.addVivevuNak(kVivevu, {1, std::nullopt, true});
    unsigned char buffer[2] = {};
    EXPECT_EQ(KWApiReadEEPROM(kVivevu, 0x80, 2, buffer, 0), 0);
    EXPECT_EQ(LastErrorText(), "controller did not acknowledge the command");
    // Even after the failure, the interface ends up on.
    EXPECT_EQ(controllers.mousePortInterface(kVivevu), 1);
    EXPECT_EQ(KWApiWriteEEPROM(kVivevu, 0x80, 2, buffer, 0), 0);
    EXPECT_EQ(LastErrorText(), "controller did not acknowledge the command");
    EXPECT_EQ(controllers.mousePortInterface(kVivevu), 1);
}

TEST_F(VivevuTest, PortTypesOtherThanUsb)
{
    unsigned char buffer[1] = {};
    // Nothing is sent, so nothing is ever acknowledged.
    EXPECT_EQ(KWApiReadEEPROM(kVivevuPortType0, 0x80, 1, buffer, 0), 0);
    EXPECT_EQ(LastErrorText(), "controller did not acknowledge the command");
    EXPECT_EQ(Macros().size(), 0u);
    // The interface is switched back on even though no command was sent.
    EXPECT_EQ(controllers.mousePortInterface(kVivevuPortType0), 1);

    EXPECT_EQ(KWApiReadEEPROM(kVivevuSerial, 0x80, 1, buffer, 0), 0);
    // On the serial port type the first macro fails to send, and the error names it.
    EXPECT_EQ(LastErrorText(), "macro " + VivevuCommandMacro(0x01) + " resulted in SendCommand error");
    EXPECT_EQ(Macros().size(), 0u);
    EXPECT_EQ(controllers.mousePortInterface(kVivevuSerial), 1);
}

TEST_F(VivevuTest, AnUnansweredMacroFailsTheRead)
{
    seams.answersInLinkSeconds();
    controllers.dropMacroReply(3);
    unsigned char buffer[1] = {};
    // The third macro, carrying address 0x80, goes unanswered, so the read stops there with that
    // macro's text.
    EXPECT_EQ(KWApiReadEEPROM(kVivevu, 0x80, 1, buffer, 0), 0);
    EXPECT_EQ(LastErrorText(), "macro " + VivevuCommandMacro(0x80) + " resulted in SendCommand error");
    EXPECT_EQ(Macros().size(), 3u);
    // Requests after an unanswered one are not waited for: the daemon may have it later.
    EXPECT_TRUE(daemon.waitUntil([&] { return Interface() == std::vector<int32_t>({0, 1}); }));
}

TEST_F(VivevuTest, AFailedInterfaceSwitchIsReportedAndTheReadGoesOn)
{
    controllers.setImage(kVivevuInvalid, 0x80, {0x5A});
    unsigned char buffer[1] = {};
    // The interface switch fails, yet the read still returns 1, and the error text stays as the
    // switch set it.
    EXPECT_EQ(KWApiReadEEPROM(kVivevuInvalid, 0x80, 1, buffer, 0), 1);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(LastErrorText(), "KWApiMousePortInterfaceEnableEx returned false");
    // No mouse-port-interface-ex request reaches the daemon for this device.
    EXPECT_EQ(RequestsOf(kMousePortInterfaceExCode).size(), 0u);
}

}  // namespace
