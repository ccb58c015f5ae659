/*
 * Runs EEPROM reads and writes, retries and a controller action against VAV100 controllers reached
 * over USB macros and over the serial raw-data path. Each case checks both the bytes that reach
 * the fake controllers and the requests the daemon sees. A USB read sends one request report
 * holding a little-endian count, then read reports that each carry 32 data bytes, and a USB write
 * sends 33-byte save chunks. The serial path switches raw data mode on, registers a data callback
 * and sends frames, then undoes all three, which ExpectSerialUndone checks after each case. NAKs
 * and time-outs are repeated up to five times, and the retries argument makes reads repeat until
 * two agree and makes writes be read back.
 */
#include "EepromFixture.h"

#include "ReadData.h"

#include <algorithm>
#include <thread>

namespace {

using kwvirpwu::Bytes;
using kwvirpwu::SerialDelivery;
using kwvirpwu::vav100Packet;
using std::chrono::milliseconds;

// Microseconds of the pause logged after each USB save chunk.
constexpr int kSavePause = 50000;
// Microseconds of the pause logged when a serial exchange gives up; the retry test finds it as the
// last pause.
constexpr int kFailurePause = 500000;

class VAV100Test : public EepromTest {
protected:
    void SetUp() override
    {
        EepromTest::SetUp();
        // Every VAV100 device starts with a full image of the pattern, so any read can be compared
        // with known bytes.
        for (unsigned char device : {kUsb, kSerial, kUsbNamedOnSerial})
            controllers.setImage(device, 0, Pattern(kwvirpwu::kEepromImageSize));
    }

    // Raw data mode off, the callback gone and the read-data type without raw bytes.
    void ExpectSerialUndone(unsigned char device, const std::string& what)
    {
        EXPECT_EQ(controllers.rawDataMode(device), false) << what;
        // A block size of 1 is expected back once raw data mode is undone.
        EXPECT_EQ(controllers.rawDataBlockSize(device), 1u) << what;
        EXPECT_FALSE(AnyDataCallbacks()) << what;
        // Masking with 8 tests the raw-bytes part of the read-data type.
        EXPECT_EQ(model.answer(kGetReadDataTypeCode) & 8, 0u) << what;
    }

    // The index of the last request of the code, -1 when none.
    int LastIndexOf(uint64_t code) const
    {
        const std::vector<Request> requests = daemon.requests();
        // Scans backwards so the first match is the latest request.
        for (int i = static_cast<int>(requests.size()) - 1; i >= 0; --i)
            if (requests[i].code == code)
                return i;
        return -1;
    }

    static Bytes ReadCount(uint64_t length)
    {
        // Low byte first: a length of 2048 becomes {0x00, 0x08}, and 0x40 becomes {0x40, 0x00} as
        // in the frame test.
        return {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
    }

    static std::string RequestMacro(unsigned char command, const Bytes& data)
    {
        unsigned char report[64];
        // A gtest ASSERT may only appear in functions returning void, so a refusal is recorded
        // with EXPECT here.
        EXPECT_TRUE(VAV100RequestReport(command, data.data(), static_cast<int>(data.size()), report));
        return VAV100SendReportMacro(report);
    }

    static std::string SaveMacro(const Bytes& data)
    {
        unsigned char report[64];
        // Saves use command 'C', the same command the serial writes are seen to send.
        EXPECT_TRUE(VAV100SaveReport('C', data.data(), static_cast<int>(data.size()), report));
        return VAV100SendReportMacro(report);
    }

    size_t SendsOf(unsigned char device) const
    {
        size_t count = 0;
        // Counts only the KWApiSendData requests addressed to the device; the bool adds 0 or 1.
        for (const Request& request : RequestsOf(kSendDataCode))
            count += request.device == device;
        return count;
    }
};

TEST_F(VAV100Test, UsbReadsTakeBytes5To36OfEachReport)
{
    // A read of nothing still asks for one report, into no buffer at all.
    for (uint64_t length : {1, 32, 33, 64, 100, 2048, 0}) {
        daemon.clearLogs();
        std::vector<unsigned char> buffer(length, 0xEE);
        // A null buffer for length 0 shows that no byte is written when none is asked for.
        unsigned char* into = length == 0 ? nullptr : buffer.data();
        ASSERT_EQ(KWApiReadEEPROM(kUsb, 0, length, into, 0), 1) << length << ": " << LastErrorText();
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), Image(kUsb, 0, length)) << length;
        const std::vector<std::string> macros = Macros();
        // The signed cast matters: for length 0, (0 - 1) / 32 truncates to 0 and gives one read
        // report, where unsigned arithmetic would wrap. Length 32 gives 1 + 0 + 1 = 2 macros, and
        // length 33 gives 1 + 1 + 1 = 3.
        ASSERT_EQ(macros.size(), 1 + (static_cast<int64_t>(length) - 1) / 32 + 1) << length;
        EXPECT_EQ(macros[0], RequestMacro('D', ReadCount(length))) << length;
        for (size_t i = 1; i < macros.size(); ++i)
            EXPECT_EQ(macros[i], kVAV100ReadReportMacro) << length;
    }
}

TEST_F(VAV100Test, UsbReadsBeyondTheReplySlotsAreRefusedUnsent)
{
    std::vector<unsigned char> buffer(2049);
    // One byte more than the 2048-byte read above, which took 64 read reports of 32 bytes. It is
    // refused before any macro is sent.
    EXPECT_EQ(KWApiReadEEPROM(kUsb, 0, 2049, buffer.data(), 3), 0);
    EXPECT_EQ(LastErrorText(), "read too long for the controller's answer");
    EXPECT_EQ(Macros().size(), 0u);
}

TEST_F(VAV100Test, UsbWritesGoInChunksOf32WithTheLastKeepingThePreviousBytes)
{
    const Bytes data = Pattern(40, 90);
    ASSERT_EQ(KWApiWriteEEPROM(kUsb, 0, 40, data.data(), 0), 1) << LastErrorText();
    // Each save chunk starts with its index, then 32 bytes.
    Bytes chunk0 = {0};
    chunk0.insert(chunk0.end(), data.begin(), data.begin() + 32);
    Bytes chunk1 = {1};
    chunk1.insert(chunk1.end(), data.begin() + 32, data.end());
    // Only 8 new bytes are left for chunk 1, so it is filled out with data[8..31], the tail of the
    // previous chunk's bytes, keeping it 32 long. The image past byte 40 then holds those bytes.
    chunk1.insert(chunk1.end(), data.begin() + 8, data.begin() + 32);
    const std::vector<std::string> macros = Macros();
    ASSERT_EQ(macros.size(), 4u);
    EXPECT_EQ(macros[0], SaveMacro(chunk0));
    EXPECT_EQ(macros[1], kVAV100ReadReportMacro);
    EXPECT_EQ(macros[2], SaveMacro(chunk1));
    EXPECT_EQ(macros[3], kVAV100ReadReportMacro);
    // One save pause per chunk.
    EXPECT_EQ(PausesOf(kSavePause), 2u);
    EXPECT_EQ(Image(kUsb, 0, 40), data);
    EXPECT_EQ(Image(kUsb, 40, 24), Bytes(data.begin() + 8, data.begin() + 32));
}

TEST_F(VAV100Test, FailedUsbRequestsFailTheTransfer)
{
    seams.answersInLinkSeconds();
    unsigned char buffer[4] = {};
    // Leaves the second macro, the first read report, unanswered.
    controllers.dropMacroReply(2);
    EXPECT_EQ(KWApiReadEEPROM(kUsb, 0, 4, buffer, 0), 0);
    EXPECT_EQ(LastErrorText(), "KWApiSendMacroSynchronous returned false");

    controllers.dropMacroReply(1);
    // Here the first macro, the save chunk, goes unanswered.
    EXPECT_EQ(KWApiWriteEEPROM(kUsb, 0, 4, buffer, 0), 0);
    EXPECT_EQ(LastErrorText(), "KWApiSendMacroSynchronous returned false");

    // Two reads of nothing must not agree.
    KWApiClose();
    EXPECT_EQ(KWApiReadEEPROM(kUsb, 0, 4, buffer, 1), 0);
}

TEST_F(VAV100Test, StartAddressesOtherThan0AreRefused)
{
    unsigned char buffer[1] = {};
    for (unsigned char device : {kUsb, kSerial}) {
        EXPECT_EQ(KWApiReadEEPROM(device, 1, 1, buffer, 0), 0);
        EXPECT_EQ(LastErrorText(), "VAV100 does not support start address != 0");
        EXPECT_EQ(KWApiWriteEEPROM(device, 1, 1, buffer, 0), 0);
        EXPECT_EQ(LastErrorText(), "VAV100 does not support start address != 0");
    }
    // Refused before any daemon request on either transport.
    EXPECT_EQ(daemon.requests().size(), 0u);
}

TEST_F(VAV100Test, TheProtocolSettingChoosesThePath)
{
    unsigned char buffer[1] = {};
    EXPECT_EQ(KWApiReadEEPROM(kUnknown, 0, 1, buffer, 0), 0);
    // kUnknown's protocol setting is "other", which the error names.
    EXPECT_EQ(LastErrorText(), "protocol \"other\" not recognised");
    // The transport follows the port type alone.
    ASSERT_EQ(KWApiReadEEPROM(kUsbNamedOnSerial, 0, 1, buffer, 0), 1) << LastErrorText();
    EXPECT_EQ(buffer[0], Image(kUsbNamedOnSerial, 0, 1)[0]);
    // One serial send and no macro show that the serial path was taken.
    EXPECT_EQ(SendsOf(kUsbNamedOnSerial), 1u);
    EXPECT_EQ(Macros().size(), 0u);
    // The transports compare the lower-cased value.
    ASSERT_EQ(KWApiReadEEPROM(kVivevuUpperCase, 0x80, 1, buffer, 0), 1) << LastErrorText();
}

// One serial read case: the length, how the fake controller delivers the answer (delay and records
// per frame), and whether to pass a null buffer.
struct SerialRead {
    uint64_t length;
    SerialDelivery delivery;
    bool noBuffer = false;
};

TEST_F(VAV100Test, SerialReadsCollectThePacketsOfTheRawByteRecords)
{
    // 3271 is the longest serial read accepted; 3272 is refused further down.
    const SerialRead rows[] = {
        {1, {milliseconds(0), 0}},     {0, {milliseconds(0), 0}},    {32, {milliseconds(5), 0}},
        {64, {milliseconds(0), 5}},    {100, {milliseconds(5), 7}},  {3271, {milliseconds(0), 500}},
        {0, {milliseconds(0), 0}, true},
    };
    for (const SerialRead& row : rows) {
        const std::string what = "length " + std::to_string(row.length) + " delay " +
                                 std::to_string(row.delivery.delay.count()) + " split " +
                                 std::to_string(row.delivery.recordsPerFrame) + (row.noBuffer ? " no buffer" : "");
        daemon.clearLogs();
        controllers.setSerialDelivery(kSerial, row.delivery);
        // One sentinel byte past the read length catches any write beyond it.
        std::vector<unsigned char> buffer(row.length + 1, 0xEE);
        unsigned char* into = row.noBuffer ? nullptr : buffer.data();
        ASSERT_EQ(KWApiReadEEPROM(kSerial, 0, row.length, into, 0), 1) << what << ": " << LastErrorText();
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - 1), Image(kSerial, 0, row.length)) << what;
        EXPECT_EQ(buffer.back(), 0xEE) << what;
        // However many records the answer arrives in, the request is a single send.
        EXPECT_EQ(SendsOf(kSerial), 1u) << what;
        ExpectSerialUndone(kSerial, what);
    }
}

TEST_F(VAV100Test, AnUnsentRequestFailsTheSerialExchange)
{
    seams.answersInLinkSeconds();
    // The first KWApiSendData gets no reply.
    daemon.setNoReplyTo(kSendDataCode, 1);
    unsigned char buffer[1] = {};
    std::string errorText;
    // Sends command 0x63 directly through SendVAV100, with one byte out and one byte of reply
    // room.
    EXPECT_EQ(SendVAV100(kSerial, 0x63, buffer, 1, buffer, 1, errorText), 0);
    EXPECT_EQ(errorText, "KWApiSendData returned false");
    // Requests after an unanswered one are not waited for: the daemon may have them later.
    EXPECT_TRUE(daemon.waitUntil([&] {
        // The cleanup may reach the daemon after SendVAV100 returns, so the test waits for it
        // rather than checking at once.
        return controllers.rawDataMode(kSerial) == false && (model.answer(kGetReadDataTypeCode) & 8) == 0;
    }));
    ExpectSerialUndone(kSerial, "unsent");
}

TEST_F(VAV100Test, AClosedLinkFailsTheSerialExchange)
{
    KWApiClose();
    unsigned char buffer[4] = {};
    EXPECT_EQ(KWApiReadEEPROM(kSerial, 0, 4, buffer, 0), 0);
    // On a closed link the failure is reported from the callback registration.
    EXPECT_EQ(LastErrorText(), "KWApiRegisterDataCallback returned false");
    // Not even the command whose time-out counts as an answer succeeds.
    std::string errorText;
    EXPECT_EQ(SendVAV100(kSerial, 0x63, buffer, 1, buffer, 1, errorText), 0);
    EXPECT_EQ(errorText, "KWApiRegisterDataCallback returned false");
}

TEST_F(VAV100Test, SerialReadsBeyondTheReceptionAreaAreRefusedUnsent)
{
    std::vector<unsigned char> buffer(3272);
    // One byte past the 3271-byte read that succeeds above; refused before any request.
    EXPECT_EQ(KWApiReadEEPROM(kSerial, 0, 3272, buffer.data(), 0), 0);
    EXPECT_EQ(LastErrorText(), "read too long for the controller's answer");
    EXPECT_EQ(daemon.requests().size(), 0u);
}

TEST_F(VAV100Test, SerialWritesGoInChunks)
{
    const Bytes data = Pattern(40, 3);
    ASSERT_EQ(KWApiWriteEEPROM(kSerial, 0, 40, data.data(), 0), 1) << LastErrorText();
    EXPECT_EQ(Image(kSerial, 0, 40), data);
    EXPECT_EQ(Image(kSerial, 40, 24), Bytes(data.begin() + 8, data.begin() + 32));
    // A 40-byte write goes out as two 'C' frames.
    EXPECT_EQ(controllers.commands(kSerial), std::vector<uint8_t>({'C', 'C'}));
    ExpectSerialUndone(kSerial, "write");
}

// One repetition case: the answers scripted for successive sends, the expected result, error text
// and send count, and whether raw data mode was still on during the final failure pause.
struct Repetition {
    const char* what;
    std::vector<SerialAnswer> script;
    int result;
    const char* text;
    size_t sends;
    bool rawModeOnInPause;
};

TEST_F(VAV100Test, NaksAndTimeOutsAllowFiveRepetitions)
{
    const SerialAnswer nak = SerialAnswer::nak();
    const SerialAnswer silence = SerialAnswer::silence();
    const Repetition rows[] = {
        {"five naks", {nak, nak, nak, nak, nak}, 1, "", 6, false},
        {"six naks", {nak, nak, nak, nak, nak, nak}, 0, "Received too many NAKS", 6, true},
        {"five time-outs", {silence, silence, silence, silence, silence}, 1, "", 6, false},
        {"six time-outs", {silence, silence, silence, silence, silence, silence}, 0,
         "Timed out waiting for response from controller", 6, false},
        // A time-out after a NAK counts as both.
        {"a nak, then time-outs", {nak, silence, silence, silence, silence, silence}, 0, "Received too many NAKS", 6,
         true},
        // The NAK that ended the exchange before is not this one's: its first
        // time-out counts as a time-out only.
        {"a time-out, then five naks", {silence, nak, nak, nak, nak, nak}, 1, "", 7, false},
    };
    for (const Repetition& row : rows) {
        const bool timesOut = std::any_of(row.script.begin(), row.script.end(), [](const SerialAnswer& answer) {
            return answer.kind == SerialAnswer::Kind::Silence;
        });
        // Scripts holding a silence use the short serial wait; NAK-only scripts use the long one.
        if (timesOut)
            ShortSerialWait();
        else
            LongSerialWait();
        daemon.clearLogs();
        SetLastErrorText("");
        // Failure pauses are counted before the call, so a successful row can show it added none.
        const size_t failurePauses = PausesOf(kFailurePause);
        controllers.scriptSerial(kSerial, row.script);
        unsigned char buffer[8] = {};
        EXPECT_EQ(KWApiReadEEPROM(kSerial, 0, 8, buffer, 0), row.result) << row.what;
        EXPECT_EQ(LastErrorText(), row.text) << row.what;
        // Five NAKs then a proper answer make 6 sends, and a failing row also stops at 6: the
        // first send and five repetitions.
        EXPECT_EQ(SendsOf(kSerial), row.sends) << row.what;
        ExpectSerialUndone(kSerial, row.what);
        if (row.result == 1) {
            EXPECT_EQ(Bytes(buffer, buffer + 8), Image(kSerial, 0, 8)) << row.what;
            EXPECT_EQ(PausesOf(kFailurePause), failurePauses) << row.what;
            continue;
        }
        const std::vector<Pause> pauses = Pauses();
        // A failed exchange ends with the 500 ms failure pause.
        ASSERT_EQ(pauses.back().microseconds, kFailurePause) << row.what;
        EXPECT_EQ(pauses.back().rawModeOn, row.rawModeOnInPause) << row.what;
        // The error counts are reset after the last raw-data-mode request.
        EXPECT_GT(LastIndexOf(kResetErrorCountsCode), LastIndexOf(kRawDataModeCode)) << row.what;
    }
}

TEST_F(VAV100Test, TimeOutsOfCommands0x63And0x40)
{
    ShortSerialWait();
    const unsigned char zero = 0;
    unsigned char reply[4] = {};
    std::string errorText = "untouched";
    controllers.scriptSerial(kSerial, {SerialAnswer::silence()});
    // For 0x63, a single silence counts as success after one send, with no repetition.
    EXPECT_EQ(SendVAV100(kSerial, 0x63, &zero, 1, reply, 1, errorText), 1);
    EXPECT_EQ(SendsOf(kSerial), 1u);
    ExpectSerialUndone(kSerial, "0x63");

    controllers.scriptSerial(kSerial, std::vector<SerialAnswer>(6, SerialAnswer::silence()));
    EXPECT_EQ(SendVAV100(kSerial, 0x40, &zero, 1, reply, 1, errorText), 0);
    // The 0x40 failure sets the error text to empty, not to the time-out text that reads report.
    EXPECT_EQ(errorText, "");
    ExpectSerialUndone(kSerial, "0x40");
}

// One scripted answer, whether it answers a one-byte write or a 32-byte read, and the expected
// result and error text.
struct OddAnswer {
    const char* what;
    bool write;
    Bytes answer;
    int result;
    const char* text;
};

TEST_F(VAV100Test, ShortOverlongMalformedAndMismatchingAnswers)
{
    const OddAnswer rows[] = {
        {"four bytes to a write", true, {0x02, 0x02, 0x00, 0x03}, 1, ""},
        {"four bytes to a read", false, {0x02, 0x02, 0x00, 0x03}, 0, "controller answered fewer bytes than asked"},
        {"fewer data bytes than asked", false, vav100Packet('D', 0, Pattern(10)), 0,
         "controller answered fewer bytes than asked"},
        {"more data bytes than asked", false, vav100Packet('D', 0, Pattern(33)), 0, "Return buffer too small"},
        {"a length byte below the header", false, {0x02, 0x05, 0x66, 'D', 0, 0, 0x03}, 0,
         "malformed answer from controller"},
        {"another command echoed", false, vav100Packet('C', 0, Pattern(32)), 0, ""},
        {"no start byte", false, {0x7F, 0x06, 0x66, 'D', 0, 0, 0, 0x03}, 0, ""},
    };
    for (const OddAnswer& row : rows) {
        SetLastErrorText("before");
        controllers.scriptSerial(kSerial, {SerialAnswer::raw(row.answer)});
        unsigned char buffer[32] = {};
        const int result = row.write ? KWApiWriteEEPROM(kSerial, 0, 1, buffer, 0)
                                     : KWApiReadEEPROM(kSerial, 0, 32, buffer, 0);
        EXPECT_EQ(result, row.result) << row.what;
        // Successful rows must leave the earlier text untouched.
        EXPECT_EQ(LastErrorText(), row.result == 1 ? "before" : row.text) << row.what;
        ExpectSerialUndone(kSerial, row.what);
    }
}

TEST_F(VAV100Test, ReadRetriesEndWhenTwoReadsAgree)
{
    const Bytes other = vav100Packet('D', 0, Pattern(8, 200));
    unsigned char buffer[8] = {};
    controllers.scriptSerial(kSerial, {SerialAnswer::raw(other)});
    // With retries 1 the read is made twice, and the scripted answer differs from the image, so it
    // fails. The buffer still holds the second, proper read.
    EXPECT_EQ(KWApiReadEEPROM(kSerial, 0, 8, buffer, 1), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 8), Image(kSerial, 0, 8));

    controllers.scriptSerial(kSerial, {SerialAnswer::raw(other)});
    // With retries 2 come the wrong read, then two proper ones that agree; these 3 'D' commands
    // make 5 with the 2 above.
    EXPECT_EQ(KWApiReadEEPROM(kSerial, 0, 8, buffer, 2), 1);
    EXPECT_EQ(controllers.commands(kSerial).size(), 5u);
}

// One write case: the retry count, scripted answers, expected result, commands sent and data
// length.
struct WriteRetry {
    int retries;
    std::vector<SerialAnswer> script;
    int result;
    std::vector<uint8_t> commands;
    size_t length = 8;  // 0: no buffer either
};

TEST_F(VAV100Test, WritesAreReadBackAndWrittenAgain)
{
    const SerialAnswer good = SerialAnswer::proper();
    const SerialAnswer wrong = SerialAnswer::raw(vav100Packet('D', 0, Pattern(8, 200)));
    const WriteRetry rows[] = {
        {0, {}, 1, {'C'}},
        {2, {}, 1, {'C', 'D'}},
        {2, {good, wrong}, 1, {'C', 'D', 'C', 'D'}},
        // The last write is not read back.
        {2, {good, wrong, good, wrong}, 0, {'C', 'D', 'C', 'D', 'C'}},
        // Nothing to write, and a read of nothing agrees with it.
        {2, {}, 1, {'D'}, 0},
    };
    int row = 0;
    for (const WriteRetry& retry : rows) {
        const size_t before = controllers.commands(kSerial).size();
        controllers.scriptSerial(kSerial, retry.script);
        // Seeding the pattern with the row index gives each row its own bytes to write.
        const Bytes data = Pattern(retry.length, static_cast<uint8_t>(row));
        const unsigned char* from = retry.length == 0 ? nullptr : data.data();
        EXPECT_EQ(KWApiWriteEEPROM(kSerial, 0, retry.length, from, retry.retries), retry.result) << row;
        const std::vector<uint8_t> commands = controllers.commands(kSerial);
        // Only the commands added by this row are compared.
        EXPECT_EQ(std::vector<uint8_t>(commands.begin() + before, commands.end()), retry.commands) << row;
        ++row;
    }
}

TEST_F(VAV100Test, TheControllerActionForcesEqualisation)
{
    unsigned char reply[4] = {};
    EXPECT_EQ(KWApiCustomControllerAction(kUsb, "vav100:forceequalisation", reply, 3), 1);
    // On USB the action is a '>' request report carrying one zero data byte.
    EXPECT_EQ(Macros().at(0), RequestMacro('>', {0}));
    EXPECT_EQ(KWApiCustomControllerAction(kSerial, "vav100:forceequalisation", reply, 3), 1);
    EXPECT_EQ(controllers.commands(kUsb), std::vector<uint8_t>({'>'}));
    EXPECT_EQ(controllers.commands(kSerial), std::vector<uint8_t>({'>'}));

    daemon.clearLogs();
    EXPECT_EQ(KWApiCustomControllerAction(kUsb, "vav100:other", reply, 3), 0);
    // Other action names, and a Vivevu device, are refused.
    EXPECT_EQ(KWApiCustomControllerAction(kVivevu, "vav100:forceequalisation", reply, 3), 0);
    // The stored value is compared exactly.
    WriteEepromSettings("VAV100-USB");
    EXPECT_EQ(KWApiCustomControllerAction(kUsb, "vav100:forceequalisation", reply, 3), 0);
    EXPECT_EQ(Macros().size(), 0u);

    // A failed exchange leaves the last error as it was.
    SetLastErrorText("before");
    // Six NAKs exhaust the five repetitions.
    controllers.scriptSerial(kSerial, std::vector<SerialAnswer>(6, SerialAnswer::nak()));
    EXPECT_EQ(KWApiCustomControllerAction(kSerial, "vav100:forceequalisation", reply, 3), 0);
    EXPECT_EQ(LastErrorText(), "before");
}

TEST_F(VAV100Test, ASecondOperationWaitsForTheFirst)
{
    // A 20 ms delay with 3 records per frame keeps each read long enough to overlap the other.
    controllers.setSerialDelivery(kSerial, {milliseconds(20), 3});
    std::vector<unsigned char> first(100);
    std::vector<unsigned char> second(100);
    int firstResult = -1;
    // Both reads use retries 1, so each reads twice and must get two agreeing results.
    std::thread other([&] { firstResult = KWApiReadEEPROM(kSerial, 0, 100, first.data(), 1); });
    const int secondResult = KWApiReadEEPROM(kSerial, 0, 100, second.data(), 1);
    other.join();
    EXPECT_EQ(firstResult, 1);
    EXPECT_EQ(secondResult, 1);
    EXPECT_EQ(Bytes(first.begin(), first.end()), Image(kSerial, 0, 100));
    EXPECT_EQ(Bytes(second.begin(), second.end()), Image(kSerial, 0, 100));
}

}  // namespace
