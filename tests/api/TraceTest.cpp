/*
 * Checks the exact text that API calls write to standard output at trace levels 0, 1 and 2. A
 * table pairs each call with the text expected at level 1, which must also appear unchanged at
 * level 2, while level 0 must print nothing. For each call the test sets the global gTraceLevel,
 * captures stdout into a scratch file, makes the call, reads the text back and puts the level back
 * to 0. Separate tests cover init, open and close, terminate, and how changing the trace level is
 * itself traced.
 */
#include "ApiFixture.h"

#include <functional>

#include "KwapiPrivate.h"

namespace {

// Adhoc-value callback that ignores every value, since the case checks only the trace text and not
// what is enumerated.
void NoAdhocValue(unsigned long, const char*, const char*, unsigned long, int) {}
// Token callback that ignores every token, for the same reason.
void NoToken(unsigned long, const char*) {}

// The first two lines of the trace for any string-setting read. The setting name follows them.
const std::string kSZRead = "KWApiGetSettingSZ called\nKWApiInit - KWApiGetSettingSZ called for -\n";

// Full trace of a string read that fits its buffer: the prefix, the name, the "returns" line, then
// the value. For example, SZRead("Device Name", "Two") ends with "Device Name\n", the returns line
// and "Two\n".
std::string SZRead(const std::string& name, const std::string& value)
{
    return kSZRead + name + "\nKWApiInit - KWApiGetSettingSZ returns -\n" + value + "\n";
}

// One row of the trace table: a label for failure messages, the call to make, and the text that
// call must print.
struct TraceCase {
    const char* what;
    // Each lambda declares its own output buffer, so no call writes into shared memory.
    std::function<void()> call;
    std::string atLevelOne;  // and at level 2; nothing at level 0
};

// With the link closed: device 1 is a boot loader, device 2 an ordinary device.
const std::vector<TraceCase>& Cases()
{
    // Built once on first use and kept for the whole run. The rows rely on the settings file
    // written by TraceLinesAtEachLevel: device 2 is named "Two" with serial "S2", and device 1 is
    // named "One" with a bind key. An empty expected string means the call prints nothing even at
    // levels 1 and 2. In the "too small" row, the 2-byte buffer cannot take "Two", and the
    // expected text stops after the name with no returns line. GetDefaultDeviceName is expected to
    // read both devices' names.
    static const std::vector<TraceCase> cases = {
        {"IsApiActive", [] { KWApiIsApiActive(); },
         "KWApiIsApiActive called\nKWApiIsApiActive - returns 0x0\n"},
        {"Close", [] { KWApiClose(); }, "KWApiClose called\nKWApiTerminate - Complete\n"},
        {"GetComPortNames", [] { char b[45]; KWApiGetComPortNames(b); }, "KWApiGetComPortNames called\n"},
        {"DefaultSettingsPath", [] { char b[15]; KWApiDefaultSettingsPath(b); }, ""},
        {"GetLastError", [] { char b[4]; KWApiGetLastError(b, sizeof b); }, ""},
        {"SetInstalling", [] { KWApiSetInstalling(); }, ""},
        {"FirstTimeMouseSettings", [] { KWApiFirstTimeMouseSettings(); }, ""},
        {"IsXPRunning", [] { IsXPRunning(); }, ""},
        {"GetSettingSZ", [] { char b[16]; KWApiGetSettingSZ(2, "Device Name", b, sizeof b); },
         SZRead("Device Name", "Two")},
        {"GetSettingSZ too small", [] { char b[2]; KWApiGetSettingSZ(2, "Device Name", b, sizeof b); },
         kSZRead + "Device Name\n"},
        {"ReadSerialNumber", [] { char b[16]; KWApiReadSerialNumber(2, b, sizeof b); },
         SZRead("EnumeratedSerial#", "S2")},
        {"GetSettingDWORD", [] { unsigned long v; KWApiGetSettingDWORD(2, "PortType", &v); },
         "KWApiGetSettingDWORD called\n"},
        {"SetSettingDWORD", [] { KWApiSetSettingDWORD(2, "PortType", 5); }, "KWApiSetSettingDWORD called\n"},
        {"SetSettingSZ", [] { KWApiSetSettingSZ(2, "Device Name", "x"); }, "KWApiSetSettingSZ called\n"},
        {"GetGlobalSettingSZ", [] { char b[16]; KWApiGetGlobalSettingSZ("Version", b, sizeof b); },
         "KWApiGetGlobalSettingSZ called\n"},
        {"GetGlobalSettingDWORD", [] { unsigned long v; KWApiGetGlobalSettingDWORD("Version", &v); },
         "KWApiGetGlobalSettingDWORD called\n"},
        {"SetGlobalSettingSZ", [] { KWApiSetGlobalSettingSZ("Version", "x"); }, "KWApiSetGlobalSettingSZ called\n"},
        {"SetGlobalSettingDWORD", [] { KWApiSetGlobalSettingDWORD("Version", 1); },
         "KWApiSetGlobalSettingDWORD called\n"},
        {"GetControllerSZ", [] { char b[8]; KWApiGetControllerSZ(1, "Controller Type", b, sizeof b); },
         "KWApiGetControllerSZ called\n"},
        {"GetControllerDWORD", [] { unsigned long v; KWApiGetControllerDWORD(1, "Speed", &v); },
         "KWApiGetControllerDWORD called\n"},
        {"GetDefaultSZ", [] { char b[8]; KWApiGetDefaultSZ(2, "Controller Type", b, sizeof b); },
         "KWApiGetDefaultSZ called\n"},
        {"GetDefaultDWORD", [] { unsigned long v; KWApiGetDefaultDWORD(2, "Speed", &v); },
         "KWApiGetDefaultDWORD called\n"},
        {"SetSettingSiliconMotion", [] { KWApiSetSettingSiliconMotion("virp\\sm", "x", 1); }, ""},
        {"SettingsCacheDirty", [] { KWApiSettingsCacheDirty(); }, "KWApiSettingsCacheDirty called\n"},
        {"RegDeleteBranchCached", [] { KWApiRegDeleteBranchCached(HKEY_LOCAL_MACHINE, "virp\\x"); },
         "KWApiRegDeleteBranchCached called\n"},
        {"DeleteRegistryValueCached", [] { KWApiDeleteRegistryValueCached(0, "virp\\x", "y"); },
         "KWApiDeleteRegistryValueCached called\n"},
        {"IsTolk", [] { IsTolk(); }, ""},
        {"GetIProduct", [] { unsigned long v; KWApiGetIProduct(2, &v); }, "KWApiGetIProduct called\n"},
        {"GetRelativeDevice", [] { KWApiGetRelativeDevice(0); },
         SZRead("controllerbindkey", "U:0:5320:10:1") + "KWApiGetIProduct called\n"},
        {"GetRelativeDeviceIncHidden", [] { KWApiGetRelativeDeviceIncHidden(0); }, ""},
        {"GetRelativeDeviceIgnoreSlotUsed", [] { KWApiGetRelativeDeviceIgnoreSlotUsed(0); }, ""},
        {"GetRelativeDeviceNoHidden", [] { KWApiGetRelativeDeviceNoHidden(0); },
         "KWApiGetIProduct called\n"},
        {"GetRelativeDeviceFromHandle", [] { KWApiGetRelativeDeviceFromHandle(1); },
         "KWApiGetSettingDWORD called\nKWApiGetIProduct called\nKWApiGetSettingDWORD called\n"
         "KWApiGetSettingDWORD called\n"},
        {"GetNamedDevice", [] { KWApiGetNamedDevice("Two"); }, "KWApiGetNamedDevice called\n"},
        {"GetDeviceFromSegment", [] { KWApiGetDeviceFromSegment("s"); }, "KWApiGetDeviceFromSegment called\n"},
        {"ValidateDevice", [] { KWApiValidateDevice(2); }, "KWApiValidateDevice called\n"},
        {"AddDevice", [] { KWApiAddDevice(1, 2, "a", "b", 0, "c"); }, "KWApiAddDevice called\n"},
        {"RemoveDevice", [] { KWApiRemoveDevice(2); },
         "KWApiRemoveDevice called\nKWApiSetSettingDWORD called\n"},
        {"GetDefaultDeviceName", [] { char b[32]; KWApiGetDefaultDeviceName(1, b, sizeof b); },
         SZRead("Device Name", "One") + SZRead("Device Name", "Two")},
        {"NonEscaped", [] { NonEscaped("\\\\x"); }, ""},
        {"EnumAdhocValues", [] { KWApiEnumAdhocValues(2, NoAdhocValue, 0); }, "KWApiEnumAdhocValues called\n"},
        {"EnumStringTokens", [] { KWApiEnumStringTokens(NoToken, 0, "a,b", ","); },
         "KWApiEnumStringTokens called\n"},
        {"ShowBootLoaders", [] { KWApiSetShowBootLoaders(KWApiGetShowBootLoaders()); }, ""},
    };
    // Returns a reference to the static vector, so it stays valid through every loop over it.
    return cases;
}

}  // namespace

// Runs every case at every level against one initialisation from a two-device settings file.
TEST_F(ApiTest, TraceLinesAtEachLevel)
{
    // Device 1 has a port type, a bind key and a name. Device 2 has the name and serial that the
    // string-read cases print.
    WriteSettings({
        "[virp\\parameters]",
        "Number Of Devices=0x2",
        "[virp\\parameters\\1]",
        "PortType=0x3",
        "controllerbindkey=U:0:5320:10:1",
        "Device Name=One",
        "[virp\\parameters\\2]",
        "Device Name=Two",
        "EnumeratedSerial#=S2",
    });
    // A failed init would make every expected trace meaningless, so ASSERT stops the test here.
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    for (const TraceCase& c : Cases()) {
        for (int level : {0, 1, 2}) {
            // Setter cases queue changes, and dropping them before each call means every call
            // starts from the same settings.
            DropPendingChanges();
            // The level is set before capture starts, so only the call's own output lands in the
            // file.
            gTraceLevel = level;
            StdoutCapture out(scratch / "out.txt");
            c.call();
            const std::string text = out.Text();
            // Reset right after reading, so tracing never stays on into the next case or test,
            // even when the check below fails.
            gTraceLevel = 0;
            EXPECT_EQ(text, level == 0 ? "" : c.atLevelOne) << c.what << " at level " << level;
        }
    }
}

// Calls both init functions once per level. Each of them must trace the same two lines.
TEST_F(ApiTest, InitTraces)
{
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x0"});
    for (int level : {0, 1, 2}) {
        gTraceLevel = level;
        StdoutCapture out(scratch / "out.txt");
        KWApiInit(Folder().c_str());
        EXPECT_EQ(KWApiInitEx(Folder().c_str()), 1);
        const std::string text = out.Text();
        gTraceLevel = 0;
        // One call's trace. KWApiInit prints it and then KWApiInitEx prints it again, so the whole
        // capture is init + init.
        const std::string init = "KWApiInit - called\nKWApiGetSettingDWORD called\n";
        EXPECT_EQ(text, level == 0 ? "" : init + init) << "level " << level;
    }
}

// With the link open, IsApiActive reports 0x1, whereas the closed-link case in the table expects
// 0x0. Close still traces the terminate line.
TEST_F(ApiTest, OpenTracesItsOutcome)
{
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x0"});
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    for (int level : {0, 1, 2}) {
        gTraceLevel = level;
        StdoutCapture out(scratch / "out.txt");
        // Open must succeed at every level, or the later lines could not appear.
        ASSERT_EQ(KWApiOpen(), 1);
        KWApiIsApiActive();
        KWApiClose();
        const std::string text = out.Text();
        gTraceLevel = 0;
        EXPECT_EQ(text, level == 0 ? ""
                                   : "KWApiOpen - called\nKWApiOpen - OK\nKWApiIsApiActive called\n"
                                     "KWApiIsApiActive - returns 0x1\nKWApiClose called\n"
                                     "KWApiTerminate - Complete\n")
            << "level " << level;
    }
}

// Terminate called directly prints only its "called" line, without the "Complete" line that
// KWApiClose adds.
TEST_F(ApiTest, TerminateTraces)
{
    KWApiInit(nullptr);
    gTraceLevel = 2;
    StdoutCapture out(scratch / "out.txt");
    KWApiTerminate();
    EXPECT_EQ(out.Text(), "KWApiTerminate called\n");
}

// Setting the trace level is traced using the level in force before the change. Raising it from 0
// to 1 prints nothing, and lowering it from 1 to 0 prints the call line.
TEST_F(ApiTest, SetApiTraceLevelTracesAtTheOldLevel)
{
    StdoutCapture out(scratch / "out.txt");
    KWApiSetApiTraceLevel(1);
    EXPECT_EQ(gTraceLevel, 1);
    const std::string raising = out.Text();
    EXPECT_EQ(raising, "");

    // A second capture into its own file, so the earlier output cannot mix with this check.
    StdoutCapture again(scratch / "again.txt");
    KWApiSetApiTraceLevel(0);
    EXPECT_EQ(gTraceLevel, 0);
    EXPECT_EQ(again.Text(), "KWApiSetApiTraceLevel called\n");
}
