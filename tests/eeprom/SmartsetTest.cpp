/*
 * Drives the Smartset serial-number read and write through the fake daemon and checks the exact
 * macro sequence each one sends. A command is an 8-byte vendor request padded with zeros, and
 * replies are fetched by poll macros 20 ms apart, at most eleven polls per reply. A read sends
 * 'u','N' and waits for two replies, taking the serial number from the first. A write sends
 * 'U','W', 'U','N' with the new number, then 'U','R', each followed by a poll and a 200 ms pause,
 * and finishes by reading the number back.
 */
#include "EepromFixture.h"

#include <atomic>
#include <memory>
#include <optional>

namespace {

using kwvirpwu::Bytes;

constexpr int kPollPause = 20000;
constexpr int kStepPause = 200000;
constexpr unsigned char kInvalidDevice = 9;

class SmartsetTest : public EepromTest {
protected:
    // Zero-pads the given bytes to the 8-byte command and returns its send macro, so expected
    // sequences can list only the meaningful bytes.
    static std::string Command(std::initializer_list<unsigned char> bytes)
    {
        unsigned char command[8] = {};
        std::copy(bytes.begin(), bytes.end(), command);
        return SmartsetSendMacro(command);
    }
};

TEST_F(SmartsetTest, ReadsTheSerialNumberFromTheFirstOfTwoReplies)
{
    controllers.setSerialNumber(kUsb, {'K', 'W', '1', '2', '3', '4', '5', '6'});
    char buffer[12];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(KWApiReadSmartsetUSBSerialNumber(kUsb, buffer, 12), 1) << LastErrorText();
    // Eight serial bytes land in a 12-byte buffer, yet the ninth keeps its '#', so the copy stops
    // at the serial number's length.
    EXPECT_EQ(std::string(buffer, 9), "KW123456#");
    EXPECT_EQ(Macros(), std::vector<std::string>({Command({'u', 'N'}), kSmartsetPollMacro, kSmartsetPollMacro}));

    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(KWApiReadSmartsetUSBSerialNumber(kUsb, buffer, 3), 1);
    // With a length of 3, only three bytes are copied and the fourth stays '#'.
    EXPECT_EQ(std::string(buffer, 4), "KW1#");
    // Asked for no bytes, it needs no buffer.
    EXPECT_EQ(KWApiReadSmartsetUSBSerialNumber(kUsb, nullptr, 0), 1);
}

TEST_F(SmartsetTest, WritesTheSerialNumberInItsSteps)
{
    ASSERT_EQ(KWApiWriteSmartsetUSBSerialNumber(kUsb, "AB12", 4), 1) << LastErrorText();
    // The four given bytes are stored, and the rest of the 8-byte serial number becomes zeros.
    EXPECT_EQ(controllers.serialNumber(kUsb), Bytes({'A', 'B', '1', '2', 0, 0, 0, 0}));
    const std::string poll = kSmartsetPollMacro;
    EXPECT_EQ(Macros(), std::vector<std::string>({Command({'U', 'W'}), poll, Command({'U', 'N', 'A', 'B', '1', '2'}),
                                                  poll, Command({'U', 'R'}), poll, Command({'u', 'N'}), poll, poll}));
    // One step pause follows each of the three write steps; the read-back adds none.
    EXPECT_EQ(PausesOf(kStepPause), 3u);
}

TEST_F(SmartsetTest, RefusedBeforeAnythingIsSent)
{
    char buffer[8] = {};
    // Each of these is refused on its arguments or on the link state, so no macro is logged.
    EXPECT_EQ(KWApiWriteSmartsetUSBSerialNumber(kUsb, "1234567", 7), 0);
    EXPECT_EQ(KWApiWriteSmartsetUSBSerialNumber(kInvalidDevice, "1", 1), 0);
    EXPECT_EQ(KWApiReadSmartsetUSBSerialNumber(kInvalidDevice, buffer, 8), 0);
    EXPECT_EQ(Macros().size(), 0u);
    KWApiClose();
    EXPECT_EQ(KWApiReadSmartsetUSBSerialNumber(kUsb, buffer, 8), 0);
    EXPECT_EQ(KWApiWriteSmartsetUSBSerialNumber(kUsb, "1", 1), 0);
}

TEST_F(SmartsetTest, PollsAtMostElevenTimesTwentyMillisecondsApart)
{
    controllers.setSerialNumber(kUsb, {'S', 'N'});
    char buffer[2] = {};
    controllers.setSmartsetEmptyPolls(kUsb, 10);
    ASSERT_EQ(KWApiReadSmartsetUSBSerialNumber(kUsb, buffer, 2), 1);
    EXPECT_EQ(std::string(buffer, 2), "SN");
    // Ten empty polls and then the reply, for each of the two replies: 1 command plus 11 polls
    // twice, with 10 pauses between the polls of each run.
    EXPECT_EQ(Macros().size(), 1u + 11 + 11);
    EXPECT_EQ(PausesOf(kPollPause), 20u);

    // Eleven empty polls: no reply, and the cleared reply area is not taken for one.
    daemon.clearLogs();
    controllers.setSmartsetEmptyPolls(kUsb, 11);
    EXPECT_EQ(KWApiReadSmartsetUSBSerialNumber(kUsb, buffer, 2), 0);
    EXPECT_EQ(Macros().size(), 1u + 11);
    EXPECT_EQ(KWApiWriteSmartsetUSBSerialNumber(kUsb, "1", 1), 0);
    // The failed write changed nothing in the stored serial number.
    EXPECT_EQ(controllers.serialNumber(kUsb), Bytes({'S', 'N', 0, 0, 0, 0, 0, 0}));

    // A poll that brings back no bytes at all is no reply either: the command
    // bytes left in the reply area are not taken for one.
    daemon.clearLogs();
    controllers.setSmartsetEmptyPolls(kUsb, 0);
    auto emptied = std::make_shared<std::atomic<bool>>(false);
    // Answers only the first poll with zero bytes and leaves the rest to the fake controller. The
    // first reply therefore costs two polls and the second one, giving 1 + 2 + 1 macros.
    daemon.setReplyHandler([emptied](const Request& request) -> std::optional<Bytes> {
        if (request.code == kSendMacroSynchronousCode && MacroText(request) == kSmartsetPollMacro &&
            !emptied->exchange(true))
            return Bytes{};
        return std::nullopt;
    });
    ASSERT_EQ(KWApiReadSmartsetUSBSerialNumber(kUsb, buffer, 2), 1);
    EXPECT_EQ(std::string(buffer, 2), "SN");
    EXPECT_EQ(Macros().size(), 1u + 2 + 1);
    daemon.setReplyHandler(nullptr);
}

}  // namespace
