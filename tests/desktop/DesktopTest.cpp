#include "../api/ApiFixture.h"
#include "RequestRows.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using kwvirpwu::Bytes;
using kwvirpwu::Request;

namespace {

// Record builds records of this size, zero-filled: the device takes the first eight bytes and the
// value is copied from offset kRecordValueAt onwards.
constexpr size_t kRecordSize = 5408;
constexpr size_t kRecordValueAt = 1304;

// A draw or morph state preset with 0xAABBCCDD.
template <class Function>
std::function<std::string()> State(Function function)
{
    // The 0xAABBCCDD preset shows how much of the output a call writes. A 2-byte draw-state answer
    // 0x1234 gives "aabb1234", so the top half of the preset survives. A closed link gives
    // "00000000".
    return [=] {
        unsigned int state = 0xAABBCCDD;
        const unsigned long result = function(&state);
        char text[16];
        std::snprintf(text, sizeof text, "%08x", state);
        return Outcome(result, text);
    };
}

// The name in a buffer of count characters and the byte after them.
std::function<std::string()> ExeName(unsigned long id, int count)
{
    return [=] {
        // The buffer has four spare 'X' bytes past count and starts as "old" with its terminator,
        // so the byte at index count shows whether the call wrote beyond its limit. With count 4
        // the name is cut to "pro" and index 4 stays 'X'. With count 1 only the terminator is
        // written, leaving 'l' at index 1. With count 0 nothing changes and index 0 reads 'o'.
        std::vector<char> text(static_cast<size_t>(count) + 4, 'X');
        std::memcpy(text.data(), "old", 4);
        const unsigned long result = KWApiGet64BitExeName(id, text.data(), count);
        // A negative count is no valid index, so '-' is reported instead of a byte.
        const char after = count >= 0 ? text[static_cast<size_t>(count)] : '-';
        return Outcome(result, "'" + std::string(text.data()) + "'/" + after);
    };
}

// Wraps a call that returns nothing. The arguments are copied into the lambda and the outcome is
// always "-", so only the requests and the trace tell the open link from the closed one.
template <class Function, class... Arguments>
std::function<std::string()> NoResult(Function function, Arguments... arguments)
{
    return [=] {
        function(arguments...);
        return std::string("-");
    };
}

}  // namespace

class DesktopTest : public ApiTest {
protected:
    // One table row: the label used in failure messages, the call, and what each test expects from
    // it.
    struct Call {
        std::string call;
        std::function<std::string()> run;
        std::vector<Sent> sent;  // with the link open; nothing while it is closed
        std::string open;        // result and outputs with the link open
        std::string closed;      // with the link closed
        std::string trace;       // printed at trace level 1 with the link open
    };

    // Little-endian forms as they appear in request inputs, eight or four bytes wide;
    // Four(0xFFFFFFFE) is the 32-bit form of -2.
    static Bytes Eight(uint64_t value) { return LittleEndian(value); }
    static Bytes Four(uint32_t value) { return LittleEndian(value, 4); }

    // A settings-change record with only the device and the start of the value.
    static Bytes Record(uint64_t device, const Bytes& value)
    {
        // The value must fit in the kRecordSize minus kRecordValueAt bytes that follow the offset.
        Bytes record = Eight(device);
        record.resize(kRecordSize, 0);
        std::copy(value.begin(), value.end(), record.begin() + kRecordValueAt);
        return record;
    }

    void SetUp() override
    {
        ApiTest::SetUp();
        // One device in the settings.
        WriteSettings({"[virp\\parameters]", "Number Of Devices=0x1"});
        // The open-link results derive from these answers. 0x1122334455667788 prints as
        // 1234605616436508552, and the one-byte answer 7 gives 7. The answers 0x100000007,
        // 0xFFFFFFFF00000002 and 0x500000003 come back as 7, 2 and 3 because only their low 32
        // bits are returned.
        daemon.setReply(kGetEventSelectorStateCode, Eight(0x1122334455667788));
        daemon.setReply(kGetEventSelectorOneHitModeCode, Bytes{7});
        daemon.setReply(kIsTouchingKeyboardCode, Eight(0x100000007));
        daemon.setReply(kGetDrawStateCode, Bytes{0x34, 0x12});
        daemon.setReply(kGetMorphStateCode, Eight(0xFFFFFFFF00000002));
        daemon.setReply(kAddStencilCode, Eight(0x500000003));
        // The name the exe-name rows read back, cut short when the count is small.
        daemon.setReply(kGet64BitExeNameCode, Wide("prog.exe", false));
    }

    // The calls keep pointers into these.
    const std::string longDate = std::string(16382, 'D');
    // Each pair sits on both sides of a length limit. The 16,382-character date and the
    // 4,095-character file name are sent. One more character and the call returns 0 without any
    // request.
    const std::string tooLongDate = std::string(16383, 'D');
    const std::string longFile = std::string(4095, 'f');
    const std::string tooLongFile = std::string(4096, 'f');

    // Each backlight row counts on the state the row before it left.
    std::vector<Call> Calls() const
    {
        const Bytes none;
        // This id is above 32 bits, and it appears whole in the second field of the expected
        // exe-name requests, where every other row has 0.
        const uint64_t longId = 0x123456789;
        // Every backlight row prints this first, even when it sends nothing; the rows that do send
        // add the trace of each call they make.
        const std::string traced = "KWApiHRXBacklight called\n";
        // Signed arguments are widened to the field size. IgnoreToolbars(-2) sends the four bytes
        // 0xFFFFFFFE, and SetScreenSaverMode(-2) sends eight bytes of 0xFF..FE. PostIPConnection
        // packs each string into four bytes, zero-padded or cut: "10" becomes 31 30 00 00 and
        // "abcdef" becomes 61 62 63 64. Exe-name requests carry (count − 1) × 4 as their last
        // field: 16 gives 60, 4 gives 12 and 1 gives 0. Counts 16,385 and 0 send nothing.
        return {
            {"GetEventSelectorState()", DriverValue(KWApiGetEventSelectorState), {{kGetEventSelectorStateCode, 0, none, 8}},
             "1 | 1234605616436508552", "0 | 99", "KWApiGetEventSelectorState called\n"},
            {"SetEventSelectorState(2^63 + 1)", Plain(KWApiSetEventSelectorState, 0x8000000000000001ul),
             {{kSetEventSelectorStateCode, 0, Eight(0x8000000000000001), 0}}, "1", "0", "KWApiSetEventSelectorState called\n"},
            {"IgnoreToolbars(-2)", Plain(KWApiIgnoreToolbars, -2), {{kIgnoreToolbarsCode, 0, Four(0xFFFFFFFE), 0}}, "1", "0",
             "KWApiIgnoreToolbars called\n"},
            {"GetEventSelectorOneHitMode(), a 1-byte answer", DriverValue(KWApiGetEventSelectorOneHitMode),
             {{kGetEventSelectorOneHitModeCode, 0, none, 8}}, "1 | 7", "0 | 99", "KWApiGetEventSelectorOneHitMode called\n"},
            {"SetEventSelectorOneHitMode(3)", Plain(KWApiSetEventSelectorOneHitMode, 3ul),
             {{kSetEventSelectorOneHitModeCode, 0, Eight(3), 0}}, "1", "0", "KWApiSetEventSelectorOneHitMode called\n"},
            {"RegisterKeyboard(1, 2, 3, 4, 5)", Plain(KWApiRegisterKeyboard, 1ul, 2ul, 3ul, 4ul, 5ul),
             {{kRegisterKeyboardCode, 0, Joined({Eight(1), Eight(2), Eight(3), Eight(4), Eight(5)}), 0}}, "1", "0",
             "KWApiRegisterKeyboard called\n"},
            {"IsTouchingKeyboard(), the low 32 bits", Plain(KWApiIsTouchingKeyboard), {{kIsTouchingKeyboardCode, 0, none, 8}}, "7",
             "0", "KWApiIsTouchingKeyboard called\n"},
            {"UnregisterKeyboard(9)", Plain(KWApiUnregisterKeyboard, 9ul), {{kUnregisterKeyboardCode, 0, Eight(9), 0}}, "1", "0",
             "KWApiUnregisterKeyboard called\n"},
            {"SetVirtualDesktopMetrics(10, 20, 30, 40)", Plain(KWApiSetVirtualDesktopMetrics, 10ul, 20ul, 30ul, 40ul),
             {{kSetVirtualDesktopMetricsCode, 0, Joined({Eight(10), Eight(20), Eight(30), Eight(40)}), 0}}, "1", "0",
             "KWApiSetVirtualDesktopMetrics called\n"},
            {"SetScreenSaverMode(-2)", Plain(KWApiSetScreenSaverMode, -2),
             {{kSetScreenSaverModeCode, 0, Eight(0xFFFFFFFFFFFFFFFE), 0}}, "1", "0", "KWApiSetScreenSaverMode called\n"},
            {"PutMem(0x1000, 0xAB)", Plain(KWApiPutMem, 0x1000ul, static_cast<unsigned char>(0xAB)),
             {{kPutMemCode, 0, Joined({Eight(0x1000), Eight(0xAB)}), 0}}, "1", "0", "KWApiPutMem called\n"},
            {"HRXBacklight(0) first: the state is already off", Plain(KWApiHRXBacklight, 0), {}, "1", "1", traced},
            {"HRXBacklight(-1)", Plain(KWApiHRXBacklight, -1),
             {{kHRXBacklightCode, 0, Eight(0xFFFFFFFFFFFFFFFF), 0},
              {kMousePortInterfaceCode, 0, Four(0xFFFFFFFF), 0},
              {kSetScreenSaverModeCode, 0, Eight(0), 0}},
             "1", "0",
             traced + "KWApiMousePortInterfaceEnable called\nKWApiSetScreenSaverMode called\n"},
            {"HRXBacklight(5): still on", Plain(KWApiHRXBacklight, 5), {}, "1", "1", traced},
            {"HRXBacklight(0)", Plain(KWApiHRXBacklight, 0), {{kHRXBacklightCode, 0, Eight(0), 0}, {kMousePortInterfaceCode, 0, Four(0), 0}},
             "1", "0", traced + "KWApiMousePortInterfaceEnable called\n"},
            {"RecordMousePosition(5, 6)", Plain(KWApiRecordMousePosition, 5ul, 6ul),
             {{kRecordMousePositionCode, 0, Joined({Eight(5), Eight(6), Eight(0), Eight(0)}), 0}}, "1", "0", ""},
            {"SetDrawState(0xFFFFFFFF)", Plain(KWApiSetDrawState, 0xFFFFFFFFu),
             {{kSetDrawStateCode, 0, Joined({Eight(0xFFFFFFFF), Eight(0), Eight(0), Eight(0)}), 0}}, "1", "0", ""},
            {"GetDrawState(), a 2-byte answer", State(KWApiGetDrawState), {{kGetDrawStateCode, 0, none, 8}}, "1 | aabb1234",
             "0 | 00000000", ""},
            {"SetMorphState(2)", Plain(KWApiSetMorphState, 2u),
             {{kSetMorphStateCode, 0, Joined({Eight(2), Eight(0), Eight(0), Eight(0)}), 0}}, "1", "0", ""},
            {"GetMorphState(), the low 32 bits", State(KWApiGetMorphState), {{kGetMorphStateCode, 0, none, 8}},
             "1 | 00000002", "0 | 00000000", ""},
            {"EnableStencils(1)", Plain(KWApiEnableStencils, 1), {{kEnableStencilsCode, 0, Four(1), 0}}, "1", "0", ""},
            {"AddStencil(), the low 32 bits", Plain(KWApiAddStencil), {{kAddStencilCode, 0, none, 8}}, "3", "0", ""},
            {"RemoveStencils()", Plain(KWApiRemoveStencils), {{kRemoveStencilsCode, 0, none, 0}}, "1", "0", ""},
            {"SetStencilPos(-1, 1, 2, 3, 4)", Plain(KWApiSetStencilPos, -1, 1ul, 2ul, 3ul, 4ul),
             {{kSetStencilPosCode, 0,
               Joined({Eight(0xFFFFFFFFFFFFFFFF), Eight(1), Eight(2), Eight(3), Eight(4), Eight(0)}), 0}},
             "1", "0", ""},
            {"SetStencilInverted(-1)", Plain(KWApiSetStencilInverted, -1), {{kSetStencilInvertedCode, 0, Four(0xFFFFFFFF), 0}},
             "1", "0", ""},
            {"SetCurrentDate(2026-12-16)", Plain(KWApiSetCurrentDate, "2026-12-16"),
             {{kSetCurrentDateCode, 0, Wide("2026-12-16"), 0}}, "1", "0", ""},
            {"SetCurrentDate(16,382 characters)", Plain(KWApiSetCurrentDate, longDate.c_str()),
             {{kSetCurrentDateCode, 0, Wide(longDate), 0}}, "1", "0", ""},
            {"SetCurrentDate(16,383 characters)", Plain(KWApiSetCurrentDate, tooLongDate.c_str()), {}, "0", "0", ""},
            {"SetCurrentDate(null)", Plain(KWApiSetCurrentDate, nullptr), {}, "0", "0", ""},
            {"PostIPConnection(10, abcdef)", Plain(KWApiPostIPConnection, "10", "abcdef"),
             {{kPostIPConnectionCode, 0, Bytes{0x31, 0x30, 0, 0, 0x61, 0x62, 0x63, 0x64}, 0}}, "1", "0", ""},
            {"PostIPConnection(empty, abcd)", Plain(KWApiPostIPConnection, "", "abcd"),
             {{kPostIPConnectionCode, 0, Bytes{0, 0, 0, 0, 0x61, 0x62, 0x63, 0x64}, 0}}, "1", "0", ""},
            {"PostIPConnection(null, abc)", Plain(KWApiPostIPConnection, nullptr, "abc"), {}, "0", "0", ""},
            {"PostIPConnection(abc, null)", Plain(KWApiPostIPConnection, "abc", nullptr), {}, "0", "0", ""},
            {"Get64BitExeName(64-bit id, 16)", ExeName(longId, 16), {{kGet64BitExeNameCode, longId, none, 60}},
             "1 | 'prog.exe'/X", "0 | 'old'/X", "KWApiGet64BitExeName called\n"},
            {"Get64BitExeName(1, 4): 3 characters and the end", ExeName(1, 4), {{kGet64BitExeNameCode, 1, none, 12}},
             "1 | 'pro'/X", "0 | 'old'/X", "KWApiGet64BitExeName called\n"},
            {"Get64BitExeName(1, 1)", ExeName(1, 1), {{kGet64BitExeNameCode, 1, none, 0}}, "1 | ''/l", "0 | 'old'/l",
             "KWApiGet64BitExeName called\n"},
            {"Get64BitExeName(1, 16,384)", ExeName(1, 16384), {{kGet64BitExeNameCode, 1, none, 65532}}, "1 | 'prog.exe'/X",
             "0 | 'old'/X", "KWApiGet64BitExeName called\n"},
            {"Get64BitExeName(1, 16,385)", ExeName(1, 16385), {}, "0 | 'old'/X", "0 | 'old'/X",
             "KWApiGet64BitExeName called\n"},
            {"Get64BitExeName(1, 0)", ExeName(1, 0), {}, "0 | 'old'/o", "0 | 'old'/o",
             "KWApiGet64BitExeName called\n"},
            {"Get64BitExeName(1, null, 16)", Plain(KWApiGet64BitExeName, 1ul, nullptr, 16), {}, "0", "0",
             "KWApiGet64BitExeName called\n"},
            {"PlayVIRPSound(3, beep.wav)", Plain(KWApiPlayVIRPSound, 3, "beep.wav"),
             {{kPlayVIRPSoundCode, 0, Record(3, TextBytes("beep.wav", true)), 0}}, "1", "0", "KWAPIPlayVIRPSound called\n"},
            {"PlayVIRPSound(1, 4,095 characters)", Plain(KWApiPlayVIRPSound, 1, longFile.c_str()),
             {{kPlayVIRPSoundCode, 0, Record(1, TextBytes(longFile, true)), 0}}, "1", "0", "KWAPIPlayVIRPSound called\n"},
            {"PlayVIRPSound(1, 4,096 characters)", Plain(KWApiPlayVIRPSound, 1, tooLongFile.c_str()), {}, "0", "0",
             "KWAPIPlayVIRPSound called\n"},
            {"PlayVIRPSound(1, null)", Plain(KWApiPlayVIRPSound, 1, nullptr), {}, "0", "0",
             "KWAPIPlayVIRPSound called\n"},
            {"InjectPlayback(2, 1, -2, 3, 4, 0x7fffffff)", NoResult(KWApiInjectPlayback, 2, 1, -2, 3, 4, 0x7fffffff),
             {{kInjectPlaybackCode, 0,
               Record(2, Joined({Four(1), Four(0xFFFFFFFE), Four(3), Four(4), Four(0x7fffffff)})), 0}},
             "-", "-", "KWApiInjectPlayback called\n"},
            {"EnableZIgnore(1)", Plain(KWApiEnableZIgnore, 1), {{kEnableZIgnoreCode, 0, Four(1), 0}}, "1", "0",
             "KWApiEnableZIgnore called\n"},
            {"GenerateEvent(1, 2)", Plain(KWApiGenerateEvent, 1ul, 2ul),
             {{kGenerateEventCode, 0, Joined({Eight(1), Eight(2)}), 0}}, "1", "0", ""},
        };
    }
};

// Every row runs in table order on one open link at trace level 1. The backlight rows therefore
// see the state the rows before them left, and each row's trace is compared exactly.
TEST_F(DesktopTest, EachCallSendsItsRequestsAndReturnsWhatTheDaemonAnswers)
{
    InitAndOpen();
    gTraceLevel = 1;
    for (const Call& call : Calls()) {
        // Requests are counted from here, so each row is checked only against what it sent itself.
        const size_t before = daemon.requests().size();
        // A fresh capture for each row, so printed holds only this row's trace.
        StdoutCapture capture(scratch / "stdout");
        const std::string outcome = call.run();
        const std::string printed = capture.Text();
        EXPECT_EQ(outcome, call.open) << call.call;
        EXPECT_EQ(printed, call.trace) << call.call;
        const std::vector<Request> requests = daemon.requests();
        // This is an ASSERT and not an EXPECT because the loop below indexes requests by the
        // expected count and must not run if fewer requests arrived.
        ASSERT_EQ(requests.size(), before + call.sent.size()) << call.call;
        for (size_t i = 0; i < call.sent.size(); ++i)
            ExpectSent(requests[before + i], call.sent[i], call.call + ", request " + std::to_string(i));
    }
}

// An answer writes the output; a request given up leaves it as it was.
TEST_F(DesktopTest, UnansweredSelectorQueriesLeaveTheirOutputs)
{
    seams.answersInLinkSeconds();
    InitAndOpen();
    struct Row {
        const char* call;
        uint64_t code;
        std::function<std::string()> run;
    };
    // Both queries give "0 | 99" with the link closed, and that is the outcome expected here when
    // no answer comes.
    const Row rows[] = {
        {"GetEventSelectorState()", kGetEventSelectorStateCode, DriverValue(KWApiGetEventSelectorState)},
        {"GetEventSelectorOneHitMode()", kGetEventSelectorOneHitModeCode, DriverValue(KWApiGetEventSelectorOneHitMode)},
    };
    for (const Row& row : rows) {
        // The link is renewed after a lost answer: start from an answered request.
        ASSERT_TRUE(RepeatUntilAnswered(daemon, [&] { return row.run().rfind("1 | ", 0) == 0; })) << row.call;
        // With no reply for this code the call must give up, returning 0 and leaving its output as
        // it was.
        daemon.setNoReply(row.code, true);
        EXPECT_EQ(row.run(), "0 | 99") << row.call;
        // Replies are turned back on so the next row starts from a daemon that answers.
        daemon.setNoReply(row.code, false);
    }
}

// Every row must give its closed result. The daemon must see no frame at all, not merely no
// request with one of the listed codes.
TEST_F(DesktopTest, WithTheLinkClosedEachCallSendsNothing)
{
    OpenAndClose();
    for (const Call& call : Calls())
        EXPECT_EQ(call.run(), call.closed) << call.call;
    EXPECT_EQ(daemon.frameCount(), 0u);
}
