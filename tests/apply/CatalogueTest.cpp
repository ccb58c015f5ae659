/*
 * Checks the library's single-request calls against the daemon model, each described once as a
 * Call row with its expected trace text, request, and outcomes with the link open and with it
 * closed. SetUp primes the model's answers and the daemon's canned replies. Catalogue then builds
 * the rows, whose lambdas hold pointers into the fixture's long strings and buffer, so the rows
 * must not outlive the fixture. The first test runs every row in order on an open link, so rows
 * that read state left by an earlier row depend on that order. The second runs the same rows after
 * the link is closed and expects no frame and no pending change. The third covers trace lines
 * outside the catalogue.
 */
#include "DriverFixture.h"

#include "RequestRows.h"

#include <optional>

namespace {

// Wraps KWApiGetNakMessage around a 16-byte buffer preset to "old", so the outcome shows whether
// the call wrote into it: with a count of 0 it stays 'old', and with a count of 1 it becomes the
// empty string.
std::function<std::string()> NakMessage(unsigned char device, int count)
{
    return [=] {
        char text[16] = "old";
        const unsigned long result = KWApiGetNakMessage(device, text, count);
        return Outcome(result, "'" + std::string(text) + "'");
    };
}

// The text, and the byte after the bytes a 9- or 4-byte copy may write.
template <class Function>
std::function<std::string()> FixedText(Function function, size_t length)
{
    // Fills all 16 bytes with 'X' before the call, so text[length] shows whether the call wrote
    // past its 9 or 4 bytes; both rows expect it to still read X, open or closed.
    return [=] {
        char text[16];
        std::memset(text, 'X', sizeof text);
        const unsigned long result = function(text);
        return Outcome(result, std::string(text) + "/" + text[length]);
    };
}

}  // namespace

class CatalogueTest : public DriverTest {
protected:
    // One catalogue row. Its run yields the KWApi result, followed by any outputs as "result |
    // outputs", and that string is compared with open or closed.
    struct Call {
        // Printed with every failure and matched exactly by the closed-link test to pick out the
        // ForceUSBRedetect row, so renaming that row breaks that test.
        std::string call;
        std::string trace;  // what the call prints at trace level 1, the link open
        // Makes the call afresh each time it is invoked, and each test invokes it once per row.
        std::function<std::string()> run;
        std::optional<Sent> sent;  // with the link open; nothing while it is closed
        std::string open;          // result and outputs with the link open
        std::string closed;        // with the link closed
    };

    void SetUp() override
    {
        DriverTest::SetUp();
        // Each entry is a request code, then the device and the value the model answers. Device 0
        // marks driver-wide values, so kPagedAllocationCode with {0, 21} makes
        // GetPagedAllocation() read 21, while {1, 11} makes GetCommsErrors(1) read 11.
        const std::pair<uint64_t, std::pair<uint64_t, uint64_t>> answers[] = {
            {kCommsErrorsCode, {1, 11}},     {kOverflowErrorsCode, {2, 12}},
            {kSyncErrorsCode, {1, 13}},      {kPagedAllocationCode, {0, 21}},
            {kNonPagedAllocationCode, {0, 22}}, {kPagedHWMCode, {0, 23}},
            {kNonPagedHWMCode, {0, 24}}, {kMacroStatusCode, {1, 5}},
            {kADXCode, {1, 31}},             {kADYCode, {2, 32}},
            {kDeviceAddressCode, {1, 41}},   {kDeviceIrqCode, {2, 42}},
            {kUSBDeviceAddressCode, {1, 51}},
        };
        for (const auto& [code, answer] : answers)
            model.setAnswer(code, answer.first, answer.second);
        // Marks the calibration program as running, which is why ProgramConcurrency for that name
        // yields 0 with the link open while "Other" and the empty name yield 1.
        model.setProgramRunning("VIRP - KWCALIB", true);
        // The NAK text is set without its terminator. A count of 4 reads it back as 'NAK': three
        // characters plus room for the terminator.
        daemon.setReply(kNakMessageCode, Wide("NAK 5", false));
        // The GetRawEventState row reads into an int, which receives the low four bytes of this
        // little-endian reply, 0x55667788, that is 1432778632.
        daemon.setReply(kRawEventStateCode, LittleEndian(0x1122334455667788));
        // Six reply bytes against a four-byte buffer in the SendMacroSynchronous row: the request
        // asks for 4, so only 01 02 03 04 reach the caller.
        daemon.setReply(kSendMacroSynchronousCode, Bytes{1, 2, 3, 4, 5, 6});
    }

    // The calls keep pointers into these.
    const std::string longMacro = std::string(16382, 'M');
    // The rows show a limit of 65,535 input bytes. 16,382 characters plus a terminator, four bytes
    // each, make 65,532 and are sent, while 16,383 make 65,536 and are refused.
    const std::string tooLongMacro = std::string(16383, 'M');
    const std::string longName = std::string(65528, 'p');
    // 65,528 characters plus "|N|N|N" and a terminator make 65,535 bytes and are sent; one more
    // character goes over and nothing is sent.
    const std::string tooLongName = std::string(65529, 'p');
    // Exactly 65,535 bytes, the largest SendData input the rows accept. The 65,536-byte case
    // builds its own buffer inside its lambda.
    const Bytes data = Bytes(65535, 0x5A);

    // Builds fresh rows on each call, and both tests run them in this order, which matters:
    // GetCommsErrors(1) after ResetErrorCounts expects 0 instead of 11, and GetRotate(2) expects
    // the 180 that SetRotate(2, 180) stored. Rows marked "no device" use device 9, which fails
    // KWApiValidateDevice, so they send nothing.
    std::vector<Call> Catalogue() const
    {
        // Empty input for requests carrying only a code and device. Integer arguments travel as
        // four little-endian bytes, so 0x12345678 becomes 78 56 34 12 and -2 becomes FE FF FF FF.
        // The last Sent field is 8 for calls that return one value and (count − 1) × 4 for
        // GetNakMessage, so 16 gives 60 and 1 gives 0.
        const Bytes none;
        return {
            {"GetCommsErrors(1)", "KWApiGetCommsErrors called\n",
             DeviceValue(KWApiGetCommsErrors, 1), Sent{kCommsErrorsCode, 1, none, 8}, "1 | 11", "0 | 0"},
            {"GetCommsErrors(3), not enabled", "KWApiGetCommsErrors called\n",
             DeviceValue(KWApiGetCommsErrors, 3), std::nullopt, "1 | 0", "0 | 0"},
            {"GetOverflowErrors(2)", "KWApiGetOverflowErrors called\n",
             DeviceValue(KWApiGetOverflowErrors, 2), Sent{kOverflowErrorsCode, 2, none, 8}, "1 | 12",
             "0 | 0"},
            {"GetSyncErrors(1)", "KWApiGetSyncErrors called\n",
             DeviceValue(KWApiGetSyncErrors, 1), Sent{kSyncErrorsCode, 1, none, 8}, "1 | 13", "0 | 0"},
            {"ResetErrorCounts()", "KWApiResetErrorCounts called\n",
             Plain(KWApiResetErrorCounts), Sent{kResetErrorCountsCode, 0, none, 0}, "1", "0"},
            {"GetCommsErrors(1) after the reset", "KWApiGetCommsErrors called\n",
             DeviceValue(KWApiGetCommsErrors, 1), Sent{kCommsErrorsCode, 1, none, 8},
             "1 | 0", "0 | 0"},
            {"GetPagedAllocation()", "KWApiGetPagedAllocation called\n",
             DriverValue(KWApiGetPagedAllocation), Sent{kPagedAllocationCode, 0, none, 8}, "1 | 21",
             "0 | 0"},
            {"GetNonPagedAllocation()", "KWApiGetNonPagedAllocation called\n",
             DriverValue(KWApiGetNonPagedAllocation), Sent{kNonPagedAllocationCode, 0, none, 8},
             "1 | 22", "0 | 0"},
            {"GetPagedHWM()", "KWApiGetPagedHWM called\n",
             DriverValue(KWApiGetPagedHWM), Sent{kPagedHWMCode, 0, none, 8}, "1 | 23", "0 | 0"},
            {"GetNonPagedHWM()", "KWApiGetNonPagedHWM called\n",
             DriverValue(KWApiGetNonPagedHWM), Sent{kNonPagedHWMCode, 0, none, 8}, "1 | 24", "0 | 0"},
            {"GetMacroStatus(1)", "",
             DeviceValue(KWApiGetMacroStatus, 1), Sent{kMacroStatusCode, 1, none, 8}, "1 | 5", "0 | 0"},
            {"GetMacroStatus(3), not enabled", "",
             DeviceValue(KWApiGetMacroStatus, 3), std::nullopt, "0 | 99", "0 | 0"},
            {"GetMacroStatus(4), not initialised", "", DeviceValue(KWApiGetMacroStatus, 4), std::nullopt, "1 | 7",
             "0 | 0"},
            {"GetNakMessage(1, 16)", "KWApiGetNakMessage called\n",
             NakMessage(1, 16), Sent{kNakMessageCode, 1, none, 60}, "1 | 'NAK 5'", "0 | 'old'"},
            {"GetNakMessage(1, 4)", "KWApiGetNakMessage called\n",
             NakMessage(1, 4), Sent{kNakMessageCode, 1, none, 12}, "1 | 'NAK'", "0 | 'old'"},
            {"GetNakMessage(1, 1)", "KWApiGetNakMessage called\n",
             NakMessage(1, 1), Sent{kNakMessageCode, 1, none, 0}, "1 | ''", "0 | 'old'"},
            {"GetNakMessage(1, 0)", "KWApiGetNakMessage called\n",
             NakMessage(1, 0), std::nullopt, "0 | 'old'", "0 | 'old'"},
            {"Reinit(2)", "KWApiReinit called\n", Plain(KWApiReinit, 2), Sent{kReinitCode, 2, none, 0}, "1", "0"},
            {"DriverEnable(-2)", "KWApiDriverEnable called\n",
             Plain(KWApiDriverEnable, -2), Sent{kDriverEnableCode, 0, {0xFE, 0xFF, 0xFF, 0xFF}, 0}, "1",
             "0"},
            {"MousePortInterfaceEnable(1)", "KWApiMousePortInterfaceEnable called\n",
             Plain(KWApiMousePortInterfaceEnable, 1), Sent{kMousePortInterfaceCode, 0, {1, 0, 0, 0}, 0},
             "1", "0"},
            {"MousePortInterfaceEnable(0)", "KWApiMousePortInterfaceEnable called\n",
             Plain(KWApiMousePortInterfaceEnable, 0), Sent{kMousePortInterfaceCode, 0, {0, 0, 0, 0}, 0}, "1", "0"},
            {"MousePortInterfaceEnable(-1)", "KWApiMousePortInterfaceEnable called\n",
             Plain(KWApiMousePortInterfaceEnable, -1), Sent{kMousePortInterfaceCode, 0, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
             "1", "0"},
            {"MousePortInterfaceEnable(0x12345678)", "KWApiMousePortInterfaceEnable called\n",
             Plain(KWApiMousePortInterfaceEnable, 0x12345678),
             Sent{kMousePortInterfaceCode, 0, {0x78, 0x56, 0x34, 0x12}, 0}, "1", "0"},
            {"GetADX(1)", "KWApiGetADX called\n",
             DeviceValue(KWApiGetADX, 1), Sent{kADXCode, 1, none, 8}, "1 | 31", "0 | 99"},
            {"GetADY(2)", "KWApiGetADY called\n",
             DeviceValue(KWApiGetADY, 2), Sent{kADYCode, 2, none, 8}, "1 | 32", "0 | 99"},
            {"SendData(2, abc)", "KWApiSendData called\n",
             Plain(KWApiSendData, 2, "abc", 3ul), Sent{kSendDataCode, 2, TextBytes("abc", false), 0},
             "1", "0"},
            {"SendData(1, 65,535 bytes)", "KWApiSendData called\n",
             Plain(KWApiSendData, 1, data.data(), 65535ul), Sent{kSendDataCode, 1, data, 0},
             "1", "0"},
            {"SendData(1, 65,536 bytes)", "KWApiSendData called\n", [] {
                 // One byte over the 65,535-byte limit, so the call fails without a request in
                 // either link state.
                 const Bytes more(65536, 0x5A);
                 return Outcome(KWApiSendData(1, more.data(), more.size()));
             },
             std::nullopt, "0", "0"},
            {"SetRotate(2, 180)", "KWApiSetRotate called\nKWApiGetSettingDWORD called\n",
             [] {
                 // Reads the pending "Rotate" setting straight after the call. With the link open,
                 // 180 is recorded as a change, and the closed-link test checks through Pending()
                 // that nothing was recorded.
                 const unsigned long result = KWApiSetRotate(2, 180);
                 unsigned long pending = 0;
                 KWApiGetSettingDWORD(2, "Rotate", &pending);
                 return Outcome(result, std::to_string(pending));
             },
             Sent{kSetRotateCode, 2, LittleEndian(180), 0}, "1 | 180", "0 | 0"},
            {"GetRotate(2)", "KWApiGetRotate called\n",
             DeviceValue(KWApiGetRotate, 2), Sent{kGetRotateCode, 2, none, 8}, "1 | 180", "0 | 99"},
            {"AbortDriver()", "KWApiAbortDriver called\n",
             [] { KWApiAbortDriver(); return std::string("-"); }, Sent{kAbortDriverCode, 0, none, 0}, "-",
             "-"},
            {"DeviceSetMouseScaling(1, 1, 2, 3, 4)", "KWApiDeviceSetMouseScaling called\nKWApiValidateDevice called\n",
             Plain(KWApiDeviceSetMouseScaling, 1, 1ul, 2ul, 3ul, 4ul),
             Sent{kMouseScalingCode, 1, Joined({LittleEndian(1), LittleEndian(2), LittleEndian(3), LittleEndian(4)}), 0}, "1",
             "0"},
            {"DeviceSetMouseScaling(9, ...), no device",
             "KWApiDeviceSetMouseScaling called\nKWApiValidateDevice called\n",
             Plain(KWApiDeviceSetMouseScaling, 9, 1ul, 2ul, 3ul, 4ul),
             std::nullopt, "0", "0"},
            {"DeviceStopMouseScaling(2)",
             "KWApiDeviceStopMouseScaling called\nKWApiDeviceSetMouseScaling called\nKWApiValidateDevice called\n",
             Plain(KWApiDeviceStopMouseScaling, 2),
             Sent{kMouseScalingCode, 2, Joined({LittleEndian(0xffffffff), LittleEndian(0), LittleEndian(0), LittleEndian(0)}),
                  0},
             "1", "0"},
            {"DeviceStopMouseScaling(9), no device",
             "KWApiDeviceStopMouseScaling called\nKWApiDeviceSetMouseScaling called\nKWApiValidateDevice called\n",
             Plain(KWApiDeviceStopMouseScaling, 9), std::nullopt, "0", "0"},
            {"GetDeviceAddress(1)", "KWApiGetDeviceAddress called\nKWApiValidateDevice called\n",
             DeviceValue(KWApiGetDeviceAddress, 1), Sent{kDeviceAddressCode, 1, none, 8}, "1 | 41",
             "0 | 0"},
            {"GetDeviceAddress(9), no device", "KWApiGetDeviceAddress called\nKWApiValidateDevice called\n",
             DeviceValue(KWApiGetDeviceAddress, 9), std::nullopt, "0 | 0", "0 | 0"},
            {"GetDeviceIrq(2)", "KWApiGetDeviceIrq called\nKWApiValidateDevice called\n",
             DeviceValue(KWApiGetDeviceIrq, 2), Sent{kDeviceIrqCode, 2, none, 8}, "1 | 42", "0 | 0"},
            {"GetDeviceIrq(9), no device", "KWApiGetDeviceIrq called\nKWApiValidateDevice called\n",
             DeviceValue(KWApiGetDeviceIrq, 9), std::nullopt, "0 | 0", "0 | 0"},
            {"SendMacro(1, AB)", "KWApiSendMacro called\n",
             Plain(KWApiSendMacro, 1, "AB"), Sent{kSendMacroCode, 1, Wide("AB"), 0}, "1", "0"},
            {"SendMacro(1, 0xE9)", "KWApiSendMacro called\n", Plain(KWApiSendMacro, 1, "\xE9"),
             Sent{kSendMacroCode, 1, {0xE9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0}, "1", "0"},
            {"SendMacro(1, 16,382 characters)", "KWApiSendMacro called\n", Plain(KWApiSendMacro, 1, longMacro.c_str()),
             Sent{kSendMacroCode, 1, Wide(longMacro), 0}, "1", "0"},
            {"SendMacro(1, 16,383 characters)", "KWApiSendMacro called\n",
             Plain(KWApiSendMacro, 1, tooLongMacro.c_str()), std::nullopt, "0",
             "0"},
            {"RawDataMode(1, -1)", "KWApiRawDataMode called\nKWApiValidateDevice called\n",
             Plain(KWApiRawDataMode, 1, -1), Sent{kRawDataModeCode, 1, Bytes(8, 0xFF), 0}, "1", "0"},
            {"RawDataMode(9, 1), no device", "KWApiRawDataMode called\nKWApiValidateDevice called\n",
             Plain(KWApiRawDataMode, 9, 1), std::nullopt, "0", "0"},
            {"RawDataModeBlockSize(1, 0)", "KWApiRawDataModeBlockSize called\n",
             Plain(KWApiRawDataModeBlockSize, 1, 0ul), std::nullopt, "0", "0"},
            {"RawDataModeBlockSize(1, 1)", "KWApiRawDataModeBlockSize called\nKWApiValidateDevice called\n",
             Plain(KWApiRawDataModeBlockSize, 1, 1ul),
             Sent{kRawDataBlockSizeCode, 1, LittleEndian(1), 0}, "1", "0"},
            {"RawDataModeBlockSize(1, 64)", "KWApiRawDataModeBlockSize called\nKWApiValidateDevice called\n",
             Plain(KWApiRawDataModeBlockSize, 1, 64ul),
             Sent{kRawDataBlockSizeCode, 1, LittleEndian(64), 0}, "1", "0"},
            {"RawDataModeBlockSize(1, 65)", "KWApiRawDataModeBlockSize called\n",
             Plain(KWApiRawDataModeBlockSize, 1, 65ul), std::nullopt, "0", "0"},
            {"RawDataModeBlockSize(9, 8), no device", "KWApiRawDataModeBlockSize called\nKWApiValidateDevice called\n",
             Plain(KWApiRawDataModeBlockSize, 9, 8ul), std::nullopt, "0",
             "0"},
            {"GetRawEventState(1, -2)", "KWApiGetRawEventState called\nKWApiValidateDevice called\n",
             [] {
                 // Preset, so the closed-link case can show the state was left untouched (99). The
                 // -2 index is sent widened to eight bytes, FE followed by seven FF.
                 int state = kPreset;
                 const unsigned long result = KWApiGetRawEventState(1, -2, &state);
                 return Outcome(result, std::to_string(state));
             },
             Sent{kRawEventStateCode, 1, Joined({{0xFE}, Bytes(7, 0xFF)}), 8}, "1 | 1432778632", "0 | 99"},
            {"GetRawEventState(9, 1), no device", "KWApiGetRawEventState called\nKWApiValidateDevice called\n",
             [] {
                 // Device 9 fails validation, so in neither link state is a request sent or the
                 // state written.
                 int state = kPreset;
                 const unsigned long result = KWApiGetRawEventState(9, 1, &state);
                 return Outcome(result, std::to_string(state));
             },
             std::nullopt, "0 | 99", "0 | 99"},
            {"GetMaxX(1)", "KWApiGetMaxX called\n",
             DeviceValue(KWApiGetMaxX, 1), Sent{kMaxXCode, 1, none, 8}, "1 | 65535", "0 | 0"},
            {"GetMaxY(2)", "KWApiGetMaxY called\n",
             DeviceValue(KWApiGetMaxY, 2), Sent{kMaxYCode, 2, none, 8}, "1 | 65535", "0 | 0"},
            {"SendUnloadMessage()", "KWApiSendUnloadMessage called\n",
             Plain(KWApiSendUnloadMessage), Sent{kUnloadMessageCode, 0, none, 0}, "1", "0"},
            {"SendMacroSynchronous(1, AB, 4 bytes)", "",
             [] {
                 // Zeroed, so with the link closed the outcome reads 00000000. With it open, the
                 // first four of the six reply bytes arrive.
                 unsigned char reply[4] = {};
                 const unsigned long result = KWApiSendMacroSynchronous(1, "AB", reply, sizeof reply);
                 return Outcome(result, Hex(reply, sizeof reply));
             },
             Sent{kSendMacroSynchronousCode, 1, Wide("AB"), 4}, "1 | 01020304", "0 | 00000000"},
            {"SendMacroSynchronous(1, empty, no reply)", "", Plain(KWApiSendMacroSynchronous, 1, "", nullptr, 0ul),
             Sent{kSendMacroSynchronousCode, 1, Wide(""), 0}, "1", "0"},
            {"PostPacketBytes(2, xyz)", "", Plain(KWApiPostPacketBytes, 2, "xyz", 3u),
             Sent{kPostPacketBytesCode, 2, TextBytes("xyz", false), 0}, "1", "0"},
            {"PostPacketBytes(2, 65,536 bytes)", "", [] {
                 // The size is cast to the call's unsigned int; 65,536 bytes exceed the limit, so
                 // no request goes out.
                 const Bytes more(65536, 0x5A);
                 return Outcome(KWApiPostPacketBytes(2, more.data(), static_cast<unsigned int>(more.size())));
             },
             std::nullopt, "0", "0"},
            {"MousePortInterfaceEnableEx(1, 0)", "KWApiValidateDevice called\n",
             Plain(KWApiMousePortInterfaceEnableEx, 1, 0),
             Sent{kMousePortInterfaceExCode, 1, {0, 0, 0, 0}, 0}, "1", "0"},
            {"MousePortInterfaceEnableEx(9, 1), no device", "KWApiValidateDevice called\n",
             Plain(KWApiMousePortInterfaceEnableEx, 9, 1), std::nullopt,
             "0", "0"},
            {"ProgramConcurrency(VIRP - KWCALIB, 0, 1, 0), running",
             "KWApiIsApiActive called\nKWApiIsApiActive - returns 0x1\nKWApiProgramConcurrency called\n",
             Plain(KWApiProgramConcurrency, "VIRP - KWCALIB", 0, 1, 0),
             Sent{kProgramConcurrencyCode, 0, TextBytes("VIRP - KWCALIB|N|Y|N", true), 8}, "0", "0"},
            {"ProgramConcurrency(Other, 1, 1, 1)",
             "KWApiIsApiActive called\nKWApiIsApiActive - returns 0x1\nKWApiProgramConcurrency called\n",
             Plain(KWApiProgramConcurrency, "Other", 1, 1, 1),
             Sent{kProgramConcurrencyCode, 0, TextBytes("Other|Y|Y|Y", true), 8}, "1", "0"},
            {"ProgramConcurrency(empty, 0, 0, 0)",
             "KWApiIsApiActive called\nKWApiIsApiActive - returns 0x1\nKWApiProgramConcurrency called\n",
             Plain(KWApiProgramConcurrency, "", 0, 0, 0),
             Sent{kProgramConcurrencyCode, 0, TextBytes("|N|N|N", true), 8}, "1", "0"},
            {"ProgramConcurrency(65,528 characters)",
             "KWApiIsApiActive called\nKWApiIsApiActive - returns 0x1\nKWApiProgramConcurrency called\n",
             Plain(KWApiProgramConcurrency, longName.c_str(), 0, 0, 0),
             Sent{kProgramConcurrencyCode, 0, TextBytes(longName + "|N|N|N", true), 8}, "1", "0"},
            {"ProgramConcurrency(65,529 characters)",
             "KWApiIsApiActive called\nKWApiIsApiActive - returns 0x1\nKWApiProgramConcurrency called\n",
             Plain(KWApiProgramConcurrency, tooLongName.c_str(), 0, 0, 0),
             std::nullopt, "0", "0"},
            {"StopDriver()", "KWApiStopDriver called\n",
             [] { KWApiStopDriver(); return std::string("-"); }, Sent{kStopDriverCode, 0, none, 0}, "-", "-"},
            {"GetUSBDeviceAddress(1)", "", Plain(KWApiGetUSBDeviceAddress, 1), Sent{kUSBDeviceAddressCode, 1, none, 8},
             "51", "0"},
            {"ForceUSBRedetect()", "1\nForceUSBRedetect\n",
             Plain(KWApiForceUSBRedetect), Sent{kForceUSBRedetectCode, 0, none, 0}, "1", "0"},
            {"GetDriverVersion()", "KWApiGetDriverVersion called\n",
             FixedText(KWApiGetDriverVersion, 9), std::nullopt, "1 | 05.00.02/X",
             "1 | 05.00.02/X"},
            {"GetDriverBuild()", "KWApiGetDriverBuild called\n",
             FixedText(KWApiGetDriverBuild, 4), std::nullopt, "1 | 475/X", "1 | 475/X"},
            {"FlushPendingRequests()", "KWApiFlushPendingRequests called\n",
             Plain(KWApiFlushPendingRequests), std::nullopt, "1", "0"},
            {"Set and GetShowBootLoaders()", "",
             [] {
                 // Setting 5 reads back as 1 and setting 0 as 0, open or closed. The last set
                 // leaves the setting at 0, so later rows and tests start from there.
                 KWApiSetShowBootLoaders(5);
                 const unsigned long shown = KWApiGetShowBootLoaders();
                 KWApiSetShowBootLoaders(0);
                 return Outcome(shown, std::to_string(KWApiGetShowBootLoaders()));
             },
             std::nullopt, "1 | 0", "1 | 0"},
        };
    }
};

// At trace level 1, as the trace names each call.
TEST_F(CatalogueTest, EachCallSendsItsRequestTracesAndReturnsWhatTheDaemonAnswers)
{
    // Every row's open column assumes the state reached here.
    InitAndOpen();
    for (const Call& call : Catalogue()) {
        // Counting requests before the call tells rows that must send nothing apart from rows
        // whose request must arrive.
        const size_t before = daemon.requests().size();
        // Level 1 only while the call runs, so the capture holds just that call's trace; it goes
        // back to 0 before the request checks.
        gTraceLevel = 1;
        // A new capture for each row, so one row's output never counts against the next.
        StdoutCapture capture(scratch / "stdout");
        EXPECT_EQ(call.run(), call.open) << call.call;
        EXPECT_EQ(capture.Text(), call.trace) << call.call;
        gTraceLevel = 0;
        // Rows with no expected request must leave the count unchanged, and that is checked at
        // once, without waiting.
        if (!call.sent) {
            EXPECT_EQ(daemon.requests().size(), before) << call.call << " sent a request";
            continue;
        }
        // StopDriver returns once its request is queued.
        ASSERT_TRUE(daemon.waitUntil([&] { return daemon.requests().size() == before + 1; })) << call.call;
        // Only the newest request is compared, and the wait above makes sure it has arrived.
        ExpectSent(daemon.requests().back(), *call.sent, call.call);
    }
}

// At trace level 0 only ForceUSBRedetect prints: its result.
TEST_F(CatalogueTest, WithTheLinkClosedEachCallSendsNothing)
{
    // Every row's closed column assumes the link was opened and then closed here.
    OpenAndClose();
    for (const Call& call : Catalogue()) {
        StdoutCapture capture(scratch / "stdout");
        EXPECT_EQ(call.run(), call.closed) << call.call;
        // Only ForceUSBRedetect prints at level 0, and only its result "1"; every other row must
        // print nothing.
        EXPECT_EQ(capture.Text(), call.call == "ForceUSBRedetect()" ? "1\n" : "") << call.call;
    }
    // Across the whole run, no frame at all may reach the daemon.
    EXPECT_EQ(daemon.frameCount(), 0u);
    EXPECT_EQ(Pending(), 0) << "SetRotate recorded a change with the link closed";
}

// The calls outside the catalogue, and those that print at level 0.
TEST_F(CatalogueTest, TraceLines)
{
    // One trace check: the level to set, a name for failures, the call to make, and the exact text
    // expected on stdout.
    struct Row {
        int level;
        const char* what;
        std::function<void()> call;
        const char* printed;
    };
    // At level 0 with the link open, ForceUSBRedetect prints both its lines, where with the link
    // closed only "1" appears, and Reinit prints nothing.
    const Row rows[] = {
        {0, "Reinit at level 0", [] { KWApiReinit(2); }, ""},
        {0, "ForceUSBRedetect at level 0", [] { KWApiForceUSBRedetect(); }, "1\nForceUSBRedetect\n"},
        {1, "Apply with nothing pending", [] { KWApiApply(); }, "KWApiApply - called\nKWApiApply - returns 0x1\n"},
        {1, "ReloadNoApply", [] { KWApiReloadNoApply(); }, "KWApiReloadNoApply called\n"},
        {1, "WaitForDriverReload", [] { KWApiWaitForDriverReload(); }, "KWApiWaitForDriverReload called\n"},
    };
    InitAndOpen();
    for (const Row& row : rows) {
        // Each row sets its own level before capturing, since some rows need 0 and others 1.
        gTraceLevel = row.level;
        StdoutCapture capture(scratch / "stdout");
        row.call();
        EXPECT_EQ(capture.Text(), row.printed) << row.what;
    }
    // Restores level 0, so teardown and later tests run untraced.
    gTraceLevel = 0;
}
