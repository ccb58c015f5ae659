// Requests that the library gives up are no answers: the calls leave their
// outputs as they were and say so through KWApiIsDaemonSilent, where the
// same calls answered in time store what the daemon said.
#include "DriverFixture.h"

#include "GivenUpRequests.h"
#include "RequestRows.h"

namespace {

// Fill byte for the synchronous reply buffer, so a given-up call shows aaaaaaaa where an answered
// one shows the daemon's bytes.
constexpr unsigned char kFilled = 0xAA;

// The same "old"-preset probe as for NAK text, for any call that writes text into a 16-byte
// buffer.
template <class Function>
std::function<std::string()> WideText(Function ask)
{
    return [=] {
        char text[16] = "old";
        const unsigned long result = ask(text);
        return Outcome(result, "'" + std::string(text) + "'");
    };
}

// One query: its name, how to run it, and its "result | outputs" string in each of the two cases.
struct Call {
    const char* call;
    std::function<std::string()> run;
    std::string answered;  // result and outputs once the daemon has answered
    std::string givenUp;   // once the library has given the request up
};

}  // namespace

class GivenUpTest : public DriverTest {
protected:
    void SetUp() override
    {
        // The base SetUp writes the four-device settings; the call below replaces them with a
        // three-device layout.
        DriverTest::SetUp();
        // Device 1 has a toolbar; device 3 is of port type 3 and answers
        // that it has no product, with "Show Hidden Devices" off.
        WriteSettings({
            "[virp\\parameters]", "Number Of Devices=0x3", "Show Hidden Devices=0x0",
            "[virp\\parameters\\1]", "Controller Type=Touch controller", "Enabled=0x1", "Initialise=0x1",
            "Number Of Toolbars=0x1",
            "[virp\\parameters\\1\\Toolbars\\0]", "Toolbar=Top",
            "[virp\\parameters\\2]", "Controller Type=Touch controller", "Enabled=0x1", "Initialise=0x1",
            "[virp\\parameters\\3]", "Controller Type=Touch controller", "PortType=0x3",
        });
        // Device 3 answers kNoProduct to the product query, and with "Show Hidden Devices" off,
        // that answer is what hides it in the enumeration test.
        const std::pair<uint64_t, std::pair<uint64_t, uint64_t>> answers[] = {
            {kCommsErrorsCode, {1, 11}}, {kPagedAllocationCode, {0, 21}}, {kMacroStatusCode, {1, 5}},
            {kADXCode, {1, 31}},         {kGetRotateCode, {2, 270}},      {kDeviceAddressCode, {1, 41}},
            {kGetProductCode, {1, 0x1234}}, {kGetProductCode, {3, kwvirpwu::kNoProduct}},
        };
        for (const auto& [code, answer] : answers)
            model.setAnswer(code, answer.first, answer.second);
        model.setProgramRunning("VIRP - KWCALIB", true);
        // Makes the answered GetRecentToolbarButton(1, "Top", 0, 2) yield button 1 with value 9.
        model.setToolbarButtonRecency(0, 1, 9);
        daemon.setReply(kNakMessageCode, Wide("NAK 5", false));
        daemon.setReply(kRawEventStateCode, LittleEndian(0x1122334455667788));
        daemon.setReply(kSendMacroSynchronousCode, Bytes{1, 2, 3, 4, 5, 6});
        daemon.setReply(kGetEventSelectorStateCode, LittleEndian(3));
        daemon.setReply(kGet64BitExeNameCode, Wide("tool", false));
    }

    // Static, unlike the catalogue, because no row points into fixture members.
    static std::vector<Call> Calls()
    {
        return {
            {"GetCommsErrors(1)", DeviceValue(KWApiGetCommsErrors, 1), "1 | 11", "0 | 99"},
            {"GetPagedAllocation()", DriverValue(KWApiGetPagedAllocation), "1 | 21", "0 | 99"},
            {"GetMaxX(1)", DeviceValue(KWApiGetMaxX, 1), "1 | 65535", "0 | 99"},
            {"GetMacroStatus(1)", DeviceValue(KWApiGetMacroStatus, 1), "1 | 5", "0 | 99"},
            {"GetADX(1)", DeviceValue(KWApiGetADX, 1), "1 | 31", "0 | 99"},
            {"GetRotate(2)", DeviceValue(KWApiGetRotate, 2), "1 | 270", "0 | 99"},
            {"GetDeviceAddress(1), 0 first", DeviceValue(KWApiGetDeviceAddress, 1), "1 | 41", "0 | 0"},
            {"GetIProduct(1)", [] {
                 // The answered 4660 is 0x1234, the product set for device 1; given up, the preset
                 // 99 stays.
                 unsigned long product = kPreset;
                 const unsigned long result = KWApiGetIProduct(1, &product);
                 return Outcome(result, std::to_string(product));
             },
             "1 | 4660", "0 | 99"},
            {"GetRawEventState(1, 2)", [] {
                 int state = kPreset;
                 const unsigned long result = KWApiGetRawEventState(1, 2, &state);
                 return Outcome(result, std::to_string(state));
             },
             "1 | 1432778632", "0 | 99"},
            {"GetNakMessage(1, 16)", WideText([](char* text) { return KWApiGetNakMessage(1, text, 16); }),
             "1 | 'NAK 5'", "0 | 'old'"},
            {"Get64BitExeName(1, 16)", WideText([](char* text) { return KWApiGet64BitExeName(1, text, 16); }),
             "1 | 'tool'", "0 | 'old'"},
            {"SendMacroSynchronous(1, AB, 4 bytes)", [] {
                 // Filled with kFilled rather than zeroed, so a given-up reply cannot be mistaken
                 // for zero bytes from the daemon.
                 unsigned char reply[4];
                 std::memset(reply, kFilled, sizeof reply);
                 const unsigned long result = KWApiSendMacroSynchronous(1, "AB", reply, sizeof reply);
                 return Outcome(result, Hex(reply, sizeof reply));
             },
             "1 | 01020304", "0 | aaaaaaaa"},
            {"GetEventSelectorState()", DriverValue(KWApiGetEventSelectorState), "1 | 3", "0 | 99"},
            {"GetRecentToolbarButton(1, Top, 0..2)", [] {
                 unsigned short button = kPreset;
                 unsigned long value = kPreset;
                 const unsigned long result = KWApiGetRecentToolbarButton(1, "Top", 0, 2, &button, &value);
                 return Outcome(result, std::to_string(button) + " " + std::to_string(value));
             },
             "1 | 1 9", "0 | 99 99"},
            // The calibration program runs: the answer is 0 either way.
            {"ProgramConcurrency(VIRP - KWCALIB, 0, 1, 0)", Plain(KWApiProgramConcurrency, "VIRP - KWCALIB", 0, 1, 0),
             "0", "0"},
        };
    }
};

// Whether KWApiIsDaemonSilent tells the two apart, and for the calibration
// query it is all that does.
TEST_F(GivenUpTest, ACallWhoseRequestWasGivenUpLeavesItsOutputsAsTheyWere)
{
    // Opens the link once; every way then wraps every call on it.
    InitAndOpen();
    // Each way runs a call either with the request answered or given up, as way.givesUp says, and
    // way.around must succeed for the outcome to count.
    for (const givenup::Way& way : givenup::all()) {
        for (const Call& call : Calls()) {
            SCOPED_TRACE(std::string(way.name) + ": " + call.call);
            std::string outcome;
            // -1 marks a silent flag that was never read.
            int silent = -1;
            // KWApiIsDaemonSilent is read inside the same run, straight after the call, so it
            // reports on that call's request.
            ASSERT_TRUE(way.around(daemon, [&] {
                outcome = call.run();
                silent = KWApiIsDaemonSilent();
            }));
            // When given up, outputs keep their presets (99, 'old', aa bytes), GetDeviceAddress
            // shows 0 because it zeroes its output first, and ProgramConcurrency yields 0 either
            // way.
            EXPECT_EQ(outcome, way.givesUp ? call.givenUp : call.answered);
            EXPECT_EQ(silent, way.givesUp ? 1 : 0);
        }
    }
}

// Only an answer hides device 3, as with the link closed.
TEST_F(GivenUpTest, AProductQueryGivenUpHidesNoDevice)
{
    // Asks for the device at relative position 2, with and without hidden devices, and for the
    // position of device 3.
    const auto enumerated = [] {
        return "visible: " + std::to_string(KWApiGetRelativeDevice(2)) + ", no hidden: " +
               std::to_string(KWApiGetRelativeDeviceNoHidden(2)) + ", index of 3: " +
               std::to_string(KWApiGetRelativeDeviceFromHandle(3));
    };
    const std::string hidden = "visible: 0, no hidden: 0, index of 3: -1";
    const std::string shown = "visible: 3, no hidden: 3, index of 3: 2";
    // Initialises without opening the link, so no product query is answered and device 3 stays
    // visible.
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    EXPECT_EQ(enumerated(), shown) << "the link closed";
    InitAndOpen();
    for (const givenup::Way& way : givenup::all()) {
        SCOPED_TRACE(way.name);
        std::string outcome;
        ASSERT_TRUE(way.around(daemon, [&] { outcome = enumerated(); }));
        // A given-up product query counts as no answer, so device 3 stays listed, as with the
        // closed link; only a real kNoProduct answer hides it.
        EXPECT_EQ(outcome, way.givesUp ? shown : hidden);
    }
}
