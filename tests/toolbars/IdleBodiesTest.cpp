// What the library's own work leaves for String::OnIdle: nothing. Calls
// repeated without a getter that runs OnIdle in between must not make the
// list of bodies waiting grow with the number of calls.

#include "ToolbarFixture.h"

#include <functional>

namespace {

// More calls than one block of the idle list holds.
constexpr int kCalls = 1500;

class IdleBodiesTest : public ToolbarTest {
protected:
    void SetUp() override
    {
        ToolbarTest::SetUp();
        // Empties the idle list left by the fixture's own setup, so each test counts from zero.
        String::OnIdle();
    }
    void TearDown() override
    {
        // Empties the idle list again before the fixture's own teardown runs, including whatever a
        // failed expectation left waiting.
        String::OnIdle();
        ToolbarTest::TearDown();
    }
};

TEST_F(IdleBodiesTest, RepeatedCallsLeaveNoBodiesWaiting)
{
    struct Row {
        const char* what;
        std::function<void(int)> call;
    };
    char buffer[1024];
    unsigned long number = 0;
    // Each row is one kind of library call. The int is the iteration index: the write rows use it
    // to alternate values so each call is a real change, and the pending-change row uses it to
    // write the value only on the first call.
    const Row rows[] = {
        {"text read of the general key", [&](int) { KWApiGetSettingSZ(0, "tuio send packets at virp rate", buffer, sizeof buffer); }},
        {"text read of a device key", [&](int) { KWApiGetSettingSZ(2, "Controller Type", buffer, sizeof buffer); }},
        {"text read too long for the buffer", [&](int) { KWApiGetSettingSZ(2, "Controller Type", buffer, 2); }},
        {"text read of a pending change",
         [&](int i) {
             if (i == 0)
                 KWApiSetSettingSZ(1, "Device Name", "Lobby");
             KWApiGetSettingSZ(1, "Device Name", buffer, sizeof buffer);
         }},
        {"text write over a pending change", [&](int i) { KWApiSetSettingSZ(1, "Device Name", i % 2 ? "a" : "b"); }},
        {"DWORD write over a pending change", [&](int i) { KWApiSetSettingDWORD(1, "Rotate", i % 2); }},
        {"sub-key text read", [&](int) { KWApiGetSettingSZEx(2, "Toolbars\\0", "Edge", buffer, sizeof buffer); }},
        {"sub-key DWORD read", [&](int) { KWApiGetSettingDWORDEx(2, "Toolbars\\0", "Rows", &number); }},
        {"sub-key text write", [&](int i) { KWApiSetSettingSZEx(2, "Toolbars\\0", "Edge", i % 2 ? "Top" : "Left"); }},
        {"controller text read", [&](int) { KWApiGetControllerSZ(7, "Controller Type", buffer, sizeof buffer); }},
        {"default text read", [&](int) { KWApiGetDefaultSZ(2, "Controller Type", buffer, sizeof buffer); }},
        {"toolbar lookup", [&](int) { KWApiGetNamedToolbar(3, "Right"); }},
        {"device lookup by name", [&](int) { KWApiGetNamedDevice("\\\\Lobby"); }},
        {"device lookup by segment", [&](int) { KWApiGetDeviceFromSegment("left"); }},
        {"default device name", [&](int) { KWApiGetDefaultDeviceName(7, buffer, sizeof buffer); }},
        {"device check", [&](int) { KWApiValidateDevice(2); }},
    };
    for (const Row& row : rows) {
        // kCalls is more than one block of the idle list holds, so if each call left even one
        // body, the size checked below could not be zero.
        for (int i = 0; i < kCalls; ++i)
            row.call(i);
        // The list must be empty right after the calls, with no OnIdle in between, so anything
        // waiting was left by the library's own work.
        EXPECT_EQ(String::IdleListSize(), 0) << row.what;
        // Empties the list between rows so that a failure is charged to the row that caused it.
        String::OnIdle();
    }
}

TEST_F(IdleBodiesTest, RemovingAToolbarAndApplyingLeaveNoBodiesWaiting)
{
    WriteToolbarSettings({"[virp\\parameters\\3\\Toolbars\\0]", "Rows=0x4", "Columns=0x4", "ActionData:1:1=run",
                          "[virp\\parameters\\3\\Toolbars\\1]", "Rows=0x5", "Columns=0x5", "Sound:2:3=ding"});
    // Empties what writing the settings left, so the two checks below see only what the removal
    // and the apply add.
    String::OnIdle();
    // The removal must succeed, so the checks below cover its work rather than an early return.
    ASSERT_EQ(KWApiRemoveToolbar(3, "Left"), 1);
    EXPECT_EQ(String::IdleListSize(), 0);
    // Apply is checked on its own as well, since it may leave bodies that the removal did not.
    KWApiApply();
    EXPECT_EQ(String::IdleListSize(), 0);
}

}  // namespace
