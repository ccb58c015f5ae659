/*
 * The library's public entry points. It starts and stops the link to the daemon, reads and writes
 * settings through the store, picks out devices by counting those that pass a filter over numbers
 * 1 to "Number Of Devices", and sends device requests through SendRequest and its wrappers. Most
 * entry points hold ApiLock for their whole run, so calls from different threads go one at a time.
 * The calls must come in order: KWApiInit sets `healthy`, which KWApiOpen requires. KWApiClose
 * blocks reads before it closes the link. KWApiTerminate waits for the reader thread to end before
 * ACE::fini.
 */
#include "Kwapi.h"

#include <ace/Init_ACE.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.h"
#include "IOCtl.h"
#include "KwapiPrivate.h"
#include "Request.h"
#include "ReadData.h"
#include "Store.h"
#include "linux.h"
#include "settings.h"

namespace {

// Reported by KWApiGetMacroStatus, without asking the daemon, for a device whose "Initialise" flag
// is 0.
constexpr unsigned long kMacroStatusUninitialised = 7;
// Sent as the first scaling argument by KWApiDeviceStopMouseScaling.
constexpr unsigned long kStopMouseScaling = 0xffffffff;
// KWApiRawDataModeBlockSize refuses sizes outside 1..64 before it sends anything.
constexpr unsigned long kSmallestBlock = 1;
constexpr unsigned long kLargestBlock = 64;
// KWApiApply pauses this long after writing its changes and before it asks for a reload.
constexpr int kReloadPause = 100;
// KWApiWaitForDriverReload pauses this long after each poll, including the last.
constexpr int kReloadPollPause = 100000;

// VERSION and BUILD are narrowed by _W2T, which reads them as 32-bit characters.
static_assert(sizeof(wchar_t) == 4, "the daemon's texts have 32-bit characters");
// Reported by KWApiGetDriverVersion and KWApiGetDriverBuild from these constants; the daemon is
// not asked.
const wchar_t VERSION[] = L"05.00.02";
const wchar_t BUILD[] = L"475";

// Devices of this port type are hidden from the visible lists unless hidden devices are shown or
// the product request was answered.
constexpr unsigned long kHideablePortType = 3;
// The preset that ProductAnswer puts in the output before asking; Visible compares against it.
constexpr unsigned long kNoProductAnswer = 0xFFFFFFFF;
// KWApiGetIProduct turns a product answer equal to this into a result of 0.
constexpr unsigned long kAllOnes = ~0ul;
// Device numbers are 8-bit: a larger "Number Of Devices" is not believed.
constexpr unsigned long kMostDevices = 255;
// A "controllerbindkey" text that contains this marks the device as a boot loader.
constexpr char kBootLoaderBindKey[] = "U:0:5320:10:";
constexpr int kNameBufferLength = 1024;
// Passed to WaitForReaderEnd by KWApiTerminate.
constexpr int kTerminatePause = 100000;

bool DeviceFlag(int device, const char* name)
{
    return ReadDWORD(DevicePath(device), name, 0) != 0;
}

const char* YesNo(int flag)
{
    return flag != 0 ? "Y" : "N";
}

// The stored count is capped, so a stored 1000 gives devices 1..255.
unsigned long NumberOfDevices()
{
    return std::min(ReadDWORD(CStore::GetGeneralParmPath(), "Number Of Devices", 0), kMostDevices);
}

// The default is 1, so hidden devices are shown when the value is absent.
bool ShowHiddenDevices()
{
    return ReadDWORD(CStore::GetGeneralParmPath(), "Show Hidden Devices", 1) != 0;
}

bool LogicallyDeleted(int device)
{
    return ReadDWORD(DevicePath(device), "Logically Deleted", 0) != 0;
}

unsigned long PortType(int device)
{
    return ReadDWORD(DevicePath(device), "PortType", 0);
}

// A request given up leaves the preset: the device then counts as with the
// link closed, where the answer is 0.
unsigned long ProductAnswer(int device)
{
    // Traced cases: link closed gives product 0 and answer 0, so 0 is returned. A request given up
    // gives answer 0 and the preset left in place, so 0 is returned. An answered request returns
    // the daemon's value, so kNoProductAnswer comes back only when the daemon itself sends it.
    unsigned long product = kNoProductAnswer;
    const unsigned char answered = KWApiGetIProduct(device, &product);
    return answered == 0 && product == kNoProductAnswer ? 0 : product;
}

bool BootLoader(int device)
{
    // Any text that does not contain the marker, including one left empty, counts as no boot
    // loader.
    char bindKey[kNameBufferLength] = "";
    KWApiGetSettingSZ(device, "controllerbindkey", bindKey, sizeof bindKey);
    return std::strstr(bindKey, kBootLoaderBindKey) != nullptr;
}

// The number of the index-th device of 1..N that passes the test, 0 when none.
template <class Test>
int NthDevice(int index, Test passes)
{
    // Index is counted from 0 among passing devices only. `position++` runs only when the test
    // passes, so with devices 1..4 and device 2 failing, index 1 gives device 3. A negative index
    // never matches and gives 0.
    const unsigned long count = NumberOfDevices();
    int position = 0;
    for (unsigned long device = 1; device <= count; ++device) {
        if (passes(static_cast<int>(device)) && position++ == index)
            return static_cast<int>(device);
    }
    return 0;
}

// The first device, not logically deleted, whose text value matches.
template <class Matches>
int FirstDeviceWith(const char* name, Matches matches)
{
    const unsigned long count = NumberOfDevices();
    for (unsigned long device = 1; device <= count; ++device) {
        const int number = static_cast<int>(device);
        // Deleted devices are skipped before their text is read.
        if (!LogicallyDeleted(number) && matches(ReadText(DevicePath(number), name)))
            return number;
    }
    return 0;
}

bool Visible(int device, bool showHidden)
{
    // A hideable boot loader is hidden unless gShowBootLoaders is set, whatever showHidden says.
    // The product is then asked even of a device that turns out to be deleted, so each device
    // checked costs a daemon request.
    const unsigned long portType = PortType(device);
    if (portType == kHideablePortType && BootLoader(device) && !gShowBootLoaders)
        return false;
    const unsigned long product = ProductAnswer(device);
    if (LogicallyDeleted(device))
        return false;
    return portType != kHideablePortType || showHidden || product != kNoProductAnswer;
}

int ControllerIdOf(int device)
{
    return static_cast<int>(ReadDWORD(DevicePath(device), "Controller Id", 0));
}

int CopyControllerText(int controllerId, const char* name, char* buffer, int length)
{
    // Returns 1 whatever was read or copied.
    CopyAtMost(ReadText(CStore::GetControllerEntryPath(controllerId), name).Text(), buffer, length);
    return 1;
}

int ReadControllerDWORD(int controllerId, const char* name, unsigned long* value)
{
    *value = ReadDWORD(CStore::GetControllerEntryPath(controllerId), name, 0);
    return 1;
}

// The controller type up to its last comma, without the spaces before it.
String DeviceNameBase(const String& controllerType)
{
    // Example: "Pad A  , USB" gives "Pad A". A text without a comma is returned whole.
    const char* text = controllerType.Text();
    const char* comma = std::strrchr(text, ',');
    if (comma == nullptr)
        return controllerType;
    int length = static_cast<int>(comma - text);
    while (length > 0 && text[length - 1] == ' ')
        --length;
    return controllerType.Left(length);
}

int DevicesNamedWith(const char* base)
{
    // Counts the devices, hidden ones included, whose "Device Name" contains base anywhere. The
    // count stops at the first index that gives no device.
    int count = 0;
    for (int index = 0;; ++index) {
        const int device = KWApiGetRelativeDeviceIncHidden(index);
        if (device == 0)
            return count;
        char name[kNameBufferLength] = "";
        KWApiGetSettingSZ(device, "Device Name", name, sizeof name);
        if (std::strstr(name, base) != nullptr)
            ++count;
    }
}

void ReportAdhocValue(const String& path, const String& row, KWAdhocValueCallback callback,
                      unsigned long context)
{
    // A row has the form "name;type;…". Rows without exactly three fields are skipped. Type "S",
    // in any case, reports the text with a last argument of 1; any other type reports the DWORD
    // with 0.
    KWCArray<String, String> fields;
    KWSplitString(fields, row, ";");
    if (fields.m_Size != 3)
        return;
    const String& name = fields.m_Data[0];
    if (stricmp(fields.m_Data[1].Text(), "S") == 0)
        callback(context, name, ReadText(path, name), 0, 1);
    else
        callback(context, name, "", ReadDWORD(path, name, 0), 0);
}

}  // namespace

// Life cycle.

void KWApiDefaultSettingsPath(char* buffer)
{
    // Copies the terminating NUL too, so the buffer must hold 15 bytes.
    static const char kInstallFolder[] = "/opt/kwvirplx/";
    std::memcpy(buffer, kInstallFolder, sizeof kInstallFolder);
}

namespace {

// Why the last KWApiInit found no settings file it could use; empty when it found one.
std::mutex theSettingsProblemMutex;
// Read and written only under theSettingsProblemMutex.
std::string theSettingsProblem;

void SetSettingsProblem(std::string problem)
{
    std::lock_guard<std::mutex> guard(theSettingsProblemMutex);
    theSettingsProblem = std::move(problem);
}

}  // namespace

void KWApiInit(const char* folder)
{
    // Cleared first, so KWApiOpen refuses while the settings are still being loaded.
    healthy = 0;
    TraceDashCalled(__func__);
    String::Init();
    ACE::init();
    if (folder != nullptr)
        Settings::SetSettingPath(folder);
    // A read that gives up forgets the file, so it is named before.
    const SettingsLocation tried = LocatedSettings();
    // This read is made for its effect: the settings get located and parsed before
    // Settings::Healthy is asked. Its value is discarded.
    unsigned long locatesAndParses = 0;
    KWApiGetSettingDWORD(0, "fakereadtoinitsettings", &locatesAndParses);
    healthy = Settings::Healthy() ? 1 : 0;
    // Set to empty when healthy, so KWApiGetSettingsProblem then returns 0.
    SetSettingsProblem(healthy ? std::string() : WhyNotHealthy(tried));
}

int KWApiGetSettingsProblem(char* buffer, int length)
{
    std::lock_guard<std::mutex> guard(theSettingsProblemMutex);
    if (theSettingsProblem.empty())
        return 0;
    // Returns 1 even when length is 0 or less and the buffer is left untouched. Otherwise snprintf
    // cuts the text to length−1 characters plus a NUL.
    if (length > 0)
        std::snprintf(buffer, static_cast<size_t>(length), "%s", theSettingsProblem.c_str());
    return 1;
}

int KWApiInitEx(const char* folder)
{
    KWApiInit(folder);
    if (healthy)
        return 1;
    std::puts("KWApiInitEx - !healthy");
    return 0;
}

int KWApiOpen()
{
    TraceDashCalled(__func__);
    ApiLock lock;
    if (!healthy) {
        std::puts("KWApiOpen - !healthy");
        return 0;
    }
    // A link this call has opened before stays as it is.
    const bool alreadyOpen = CIOCtl::IsDriverOpen() && !bBlockReads;
    if (!alreadyOpen)
        CIOCtl::OpenDriver();
    // OpenDriver returns without a connection when its wait for the daemon runs out; IsDriverOpen
    // then stays 0.
    if (!CIOCtl::IsDriverOpen()) {
        Trace("KWApiOpen - *** Failed ***");
        return 0;
    }
    // Cleared only after a successful opening, so GetPointerData starts handing out records only
    // from here.
    bBlockReads = 0;
    Trace("KWApiOpen - OK");
    return 1;
}

int KWApiIsApiActive()
{
    ApiLock lock;
    TraceCalled(__func__);
    const int active = CIOCtl::IsDriverOpen();
    if (gTraceLevel > 0)
        OutputDebugStringWithInt("KWApiIsApiActive - returns 0x%x\n", active);
    return active;
}

void KWApiClose()
{
    TraceCalled(__func__);
    ApiLock lock;
    // Set first so that a reader entering GetPointerData returns 0 at once. FlushPendingRequests
    // then wakes one sleeping reader to see the flag, and CloseDriver drops the queued records and
    // wakes all sleepers.
    bBlockReads = 1;
    if (CIOCtl::IsDriverOpen())
        CIOCtl::FlushPendingRequests();
    CIOCtl::CloseDriver();
    Trace("KWApiTerminate - Complete");
}

void KWApiTerminate()
{
    ApiLock lock;
    TraceCalled(__func__);
    String::OnIdle();
    // The reader thread must be gone before the library's globals are.
    WaitForReaderEnd(kTerminatePause);
    ACE::fini();
}

void KWApiSetInstalling()
{
    gInstalling = 1;
}

void KWApiSetApiTraceLevel(int level)
{
    ApiLock lock;
    TraceCalled(__func__);
    gTraceLevel = level;
}

char* KWApiGetLastError(char* buffer, int length)
{
    CopyAtMost(LastErrorText().c_str(), buffer, length);
    return buffer;
}

int KWApiGetComPortNames(char* buffer)
{
    // With its NUL this is 45 bytes, which the caller's buffer must hold.
    static const char kNames[] = "COM1\nCOM2\nCOM3\nCOM4\nCOM5\nCOM6\nCOM7\nCOM8\nCOM9";
    ApiLock lock;
    TraceCalled(__func__);
    std::memcpy(buffer, kNames, sizeof kNames);
    return 1;
}

// Fixed answers: of these, only IsNT4Running and IsXPRunning consult the store.
void KWApiFirstTimeMouseSettings() {}

int IsNT4Running() { return CStore::IsNT4Running(); }
int IsXPRunning() { return CStore::IsXPRunning(); }
int IsNTRunning() { return 0; }
int IsW98Running() { return 0; }
int IsW95Running() { return 0; }
int IsW2KRunning() { return 0; }
int IsVistaRunning() { return 0; }
int IsWin7Running() { return 0; }
int IsWin8Running() { return 0; }
int IsWDMRunning() { return 0; }
int IsWindows64Bit() { return 0; }
void Reboot() {}

// Settings.

int KWApiGetSettingDWORD(int device, const char* name, unsigned long* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    *value = ReadDWORD(DevicePath(device), name, 0);
    String::OnIdle();
    return 1;
}

int KWApiSetSettingDWORD(int device, const char* name, unsigned long value)
{
    ApiLock lock;
    TraceCalled(__func__);
    CStore::Set(HKEY_LOCAL_MACHINE, DevicePath(device), name, value);
    return 1;
}

int KWApiGetSettingSZ(int device, const char* name, char* buffer, int length)
{
    // The trace comes before the lock is taken.
    TraceCalled(__func__);
    if (gTraceLevel > 0) {
        std::puts("KWApiInit - KWApiGetSettingSZ called for -");
        std::puts(name);
    }
    ApiLock lock;
    const String value = ReadText(DevicePath(device), name);
    // Returns 0, leaving the trace out, when CopyWhole reports that the value was not copied.
    if (!CopyWhole(value, buffer, length))
        return 0;
    if (gTraceLevel > 0) {
        std::puts("KWApiInit - KWApiGetSettingSZ returns -");
        std::puts(value.Text());
    }
    return 1;
}

int KWApiSetSettingSZ(int device, const char* name, const char* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    CStore::Set(HKEY_LOCAL_MACHINE, DevicePath(device), name, value);
    return 1;
}

int KWApiGetGlobalSettingSZ(const char* name, char* buffer, int length)
{
    ApiLock lock;
    TraceCalled(__func__);
    if (!CopyWhole(ReadText(CStore::GetGlobalParmPath(), name), buffer, length))
        return 0;
    String::OnIdle();
    return 1;
}

int KWApiGetGlobalSettingDWORD(const char* name, unsigned long* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    *value = ReadDWORD(CStore::GetGlobalParmPath(), name, 0);
    String::OnIdle();
    return 1;
}

int KWApiSetGlobalSettingSZ(const char* name, const char* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    CStore::Set(HKEY_LOCAL_MACHINE, CStore::GetGlobalParmPath(), name, value);
    return 1;
}

int KWApiSetGlobalSettingDWORD(const char* name, unsigned long value)
{
    ApiLock lock;
    TraceCalled(__func__);
    CStore::Set(HKEY_LOCAL_MACHINE, CStore::GetGlobalParmPath(), name, value);
    return 1;
}

int KWApiGetControllerSZ(int controllerId, const char* name, char* buffer, int length)
{
    ApiLock lock;
    TraceCalled(__func__);
    return CopyControllerText(controllerId, name, buffer, length);
}

int KWApiGetControllerDWORD(int controllerId, const char* name, unsigned long* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    return ReadControllerDWORD(controllerId, name, value);
}

int KWApiGetDefaultSZ(int device, const char* name, char* buffer, int length)
{
    ApiLock lock;
    TraceCalled(__func__);
    return CopyControllerText(ControllerIdOf(device), name, buffer, length);
}

int KWApiGetDefaultDWORD(int device, const char* name, unsigned long* value)
{
    ApiLock lock;
    TraceCalled(__func__);
    return ReadControllerDWORD(ControllerIdOf(device), name, value);
}

int KWApiReadSerialNumber(int device, char* buffer, int length)
{
    return KWApiGetSettingSZ(device, "EnumeratedSerial#", buffer, length);
}

int KWApiSetSettingSiliconMotion(const char* path, const char* name, unsigned long value)
{
    ApiLock lock;
    CStore::Set(HKEY_LOCAL_MACHINE, path, name, value);
    return 1;
}

int KWApiSettingsCacheDirty()
{
    ApiLock lock;
    TraceCalled(__func__);
    // Dirty while the store holds any change not yet applied; KWApiApply makes the same test.
    return CStoreData::theData.m_Size > 0 ? 1 : 0;
}

int KWApiRegDeleteBranchCached(unsigned long hive, const char* path)
{
    ApiLock lock;
    TraceCalled(__func__);
    CStore::RegDeleteBranchCached(hive, path);
    return 1;
}

void KWApiDeleteRegistryValueCached(int hive, const char* path, const char* name)
{
    ApiLock lock;
    TraceCalled(__func__);
    // The widening goes through long, so a negative hive keeps its sign bits; for example, −1
    // becomes ~0ul.
    CStore::DeleteRegistryValueCached(static_cast<unsigned long>(static_cast<long>(hive)), path, name);
}

int IsTolk()
{
    ApiLock lock;
    return CStore::IsTolk() ? 1 : 0;
}

// Devices.

unsigned char KWApiGetIProduct(int device, unsigned long* product)
{
    ApiLock lock;
    TraceCalled(__func__);
    // With the link closed, the product is set to 0 and 0 is returned without a request.
    if (!CIOCtl::IsDriverOpen()) {
        *product = 0;
        return 0;
    }
    const unsigned char result = SendRequest(kGetProductCode, device, {}, OutputInto(product));
    return *product == kAllOnes ? 0 : result;
}

int KWApiGetRelativeDevice(int index)
{
    ApiLock lock;
    // Read once per call, not once per device.
    const bool showHidden = ShowHiddenDevices();
    return NthDevice(index, [showHidden](int device) { return Visible(device, showHidden); });
}

int KWApiGetRelativeDeviceIncHidden(int index)
{
    ApiLock lock;
    return NthDevice(index, [](int device) { return !LogicallyDeleted(device); });
}

int KWApiGetRelativeDeviceIgnoreSlotUsed(int index)
{
    return KWApiGetRelativeDeviceIncHidden(index);
}

int KWApiGetRelativeDeviceNoHidden(int index)
{
    ApiLock lock;
    return NthDevice(index, [](int device) {
        const unsigned long portType = PortType(device);
        const unsigned long product = ProductAnswer(device);
        return !LogicallyDeleted(device) &&
               (portType != kHideablePortType || product != kNoProductAnswer);
    });
}

int KWApiGetRelativeDeviceFromHandle(int device)
{
    ApiLock lock;
    // Gives the 0-based position among devices that are not deleted and not hidden, or −1 when the
    // device is not among them. Unlike Visible, this filter has no boot-loader test.
    unsigned long count = 0;
    KWApiGetSettingDWORD(0, "Number Of Devices", &count);
    count = std::min(count, kMostDevices);
    const bool showHidden = ShowHiddenDevices();
    int position = 0;
    for (unsigned long each = 1; each <= count; ++each) {
        const int number = static_cast<int>(each);
        const unsigned long product = ProductAnswer(number);
        unsigned long deleted = 0;
        unsigned long portType = 0;
        KWApiGetSettingDWORD(number, "Logically Deleted", &deleted);
        KWApiGetSettingDWORD(number, "PortType", &portType);
        // A hideable device counts only if hidden devices are shown or it answered the product
        // request.
        if (deleted || (portType == kHideablePortType && !showHidden && product == kNoProductAnswer))
            continue;
        if (number == device)
            return position;
        ++position;
    }
    return -1;
}

int KWApiGetNamedDevice(const char* name)
{
    ApiLock lock;
    TraceCalled(__func__);
    // A leading double backslash is stripped from both the wanted name and each device name, and
    // the comparison ignores case.
    const String wanted = NonEscaped(name);
    return FirstDeviceWith("Device Name", [&wanted](const String& deviceName) {
        return stricmp(NonEscaped(deviceName.Text()).Text(), wanted.Text()) == 0;
    });
}

int KWApiGetDeviceFromSegment(const char* segment)
{
    ApiLock lock;
    TraceCalled(__func__);
    // A null segment is matched as empty text.
    const char* wanted = segment != nullptr ? segment : "";
    return FirstDeviceWith("Logical Desktop Segment", [wanted](const String& deviceSegment) {
        return stricmp(deviceSegment.Text(), wanted) == 0;
    });
}

int KWApiValidateDevice(int device)
{
    ApiLock lock;
    TraceCalled(__func__);
    // Judged from settings alone: a non-empty "Controller Type" and no logical deletion. The
    // daemon is not asked.
    return !ReadText(DevicePath(device), "Controller Type").IsEmpty() && !LogicallyDeleted(device);
}

unsigned char KWApiAddDevice(int first, unsigned char second, const char* firstText,
                             const char* secondText, unsigned long, const char* thirdText)
{
    ApiLock lock;
    TraceCalled(__func__);
    if (!CIOCtl::IsDriverOpen())
        return 0;
    // Five lines joined by newlines, with null texts sent as empty ones. The unnamed unsigned long
    // parameter is not sent.
    const std::string text = std::to_string(first) + "\n" + std::to_string(second) + "\n" +
                             (firstText ? firstText : "") + "\n" + (secondText ? secondText : "") +
                             "\n" + (thirdText ? thirdText : "");
    // The text travels with its NUL, so it is refused when text plus NUL exceeds kMaxRequestInput
    // (65535), the same limit IoControl applies.
    if (text.size() + 1 > kMaxRequestInput)
        return 0;
    return SendRequest(kAddDeviceCode, 0, {text.c_str(), text.size() + 1});
}

int KWApiRemoveDevice(int device)
{
    ApiLock lock;
    TraceCalled(__func__);
    // Only marks the device as deleted, so the numbers of the other devices stay as they are.
    return KWApiSetSettingDWORD(device, "Logically Deleted", 1);
}

void KWApiGetDefaultDeviceName(int controllerId, char* buffer, unsigned int length)
{
    ApiLock lock;
    char entry[32];
    // For example, id 7 gives "\TS007".
    std::snprintf(entry, sizeof entry, "\\TS%3.3d", controllerId);
    const String base = DeviceNameBase(ReadText(CStore::GetControllerPath() + entry, "Controller Type"));
    const int named = DevicesNamedWith(base.Text());
    // With two devices already named with the base, the name is "Base(3)".
    const String name = named == 0 ? base : base + "(" + String::IToString(named + 1) + ")";
    // Nothing is written when the name and its NUL do not fit in length.
    if (static_cast<unsigned int>(name.GetLength()) < length)
        std::memcpy(buffer, name.Text(), name.GetLength() + 1);
}

String NonEscaped(const char* text)
{
    const String whole(text);
    const char* chars = whole.Text();
    // Only texts longer than two characters are stripped, so "\\" alone is kept as it is.
    if (whole.GetLength() > 2 && chars[0] == '\\' && chars[1] == '\\')
        return whole.Mid(2, -1);
    return whole;
}

int KWApiEnumAdhocValues(int device, KWAdhocValueCallback callback, unsigned long context)
{
    ApiLock lock;
    TraceCalled(__func__);
    const String path = DevicePath(device);
    KWCArray<String, String> rows;
    KWSplitString(rows, ReadText(path, "Ad Hoc Settings"), "\r\n");
    for (int row = 0; row < rows.m_Size; ++row)
        ReportAdhocValue(path, rows.m_Data[row], callback, context);
    return 1;
}

int KWApiEnumStringTokens(KWStringTokenCallback callback, unsigned long context,
                          const char* text, const char* separator)
{
    ApiLock lock;
    TraceCalled(__func__);
    KWCArray<String, String> fields;
    KWSplitString(fields, text, separator);
    for (int field = 0; field < fields.m_Size; ++field)
        callback(context, fields.m_Data[field]);
    return 1;
}

unsigned char KWApiGetShowBootLoaders()
{
    return gShowBootLoaders;
}

void KWApiSetShowBootLoaders(int show)
{
    gShowBootLoaders = show != 0 ? 1 : 0;
}

// Applying settings changes.

unsigned char KWApiApply()
{
    ApiLock lock;
    TraceDashCalled(__func__);
    // With nothing cached, it returns 1 without opening the link or asking for a reload.
    if (CStoreData::theData.m_Size == 0) {
        if (gTraceLevel > 0)
            OutputDebugStringWithInt("KWApiApply - returns 0x%x\n", 1);
        return 1;
    }
    CStore::ApplyChanges();
    // If the link was closed, it is opened for the reload and closed again afterwards.
    const bool openedHere = !CIOCtl::IsDriverOpen();
    if (openedHere)
        KWApiOpen();
    OurSleep(kReloadPause);
    const unsigned char result = SendRequest(kReloadCode, 0);
    if (openedHere)
        KWApiClose();
    return result;
}

unsigned char KWApiApplyNoReload()
{
    ApiLock lock;
    TraceCalled(__func__);
    CStore::ApplyChanges();
    return SendRequest(kApplyNoReloadCode, 0);
}

unsigned char KWApiReloadNoApply()
{
    TraceCalled(__func__);
    return LockedRequest(kNoTrace, kReloadCode, 0);
}

unsigned char KWApiWaitForDriverReload()
{
    ApiLock lock;
    TraceCalled(__func__);
    if (!CIOCtl::IsDriverOpen())
        return 0;
    // Polls with no limit on the count while the daemon answers "still reloading". It stops with 0
    // on a failed request or an answer shorter than 8 bytes, and with the result once the daemon
    // reports 0.
    for (;;) {
        uint64_t reloading = 1;
        unsigned long answered = 0;
        const unsigned char result = SendRequest(kReloadingCode, 0, {}, OutputInto(&reloading), answered);
        OurSleep(kReloadPollPause);
        if (result == 0 || answered < sizeof reloading)
            return 0;
        if (reloading == 0)
            return result;
    }
}

// Driver requests.

void _T2W(wchar_t* wide, const char* text)
{
    for (;; ++wide, ++text) {
        *wide = static_cast<signed char>(*text);
        if (*text == '\0')
            return;
    }
}

void _W2T(char* text, const wchar_t* wide)
{
    // Only the low 8 bits are kept, and copying stops at the first zero result, so a character
    // such as 0x100 also ends the text.
    for (;; ++wide, ++text) {
        *text = static_cast<char>(*wide & 0xFF);
        if (*text == '\0')
            return;
    }
}

unsigned char KWApiGetCommsErrors(unsigned char device, unsigned long* count)
{
    return ErrorCount(__func__, kCommsErrorsCode, device, count);
}

unsigned char KWApiGetOverflowErrors(unsigned char device, unsigned long* count)
{
    return ErrorCount(__func__, kOverflowErrorsCode, device, count);
}

unsigned char KWApiGetSyncErrors(unsigned char device, unsigned long* count)
{
    return ErrorCount(__func__, kSyncErrorsCode, device, count);
}

unsigned char KWApiResetErrorCounts()
{
    return LockedRequest(__func__, kResetErrorCountsCode, 0);
}

unsigned char KWApiGetPagedAllocation(unsigned long* value)
{
    return ZeroedQuery(__func__, kPagedAllocationCode, 0, value);
}

unsigned char KWApiGetNonPagedAllocation(unsigned long* value)
{
    return ZeroedQuery(__func__, kNonPagedAllocationCode, 0, value);
}

unsigned char KWApiGetPagedHWM(unsigned long* value)
{
    return ZeroedQuery(__func__, kPagedHWMCode, 0, value);
}

unsigned char KWApiGetNonPagedHWM(unsigned long* value)
{
    return ZeroedQuery(__func__, kNonPagedHWMCode, 0, value);
}

unsigned char KWApiGetMacroStatus(unsigned char device, unsigned long* status)
{
    ApiLock lock;
    if (!CIOCtl::IsDriverOpen()) {
        *status = 0;
        return 0;
    }
    // A device not "Enabled" gives 0 and leaves *status as it was.
    if (!DeviceFlag(device, "Enabled"))
        return 0;
    if (!DeviceFlag(device, "Initialise")) {
        *status = kMacroStatusUninitialised;
        return 1;
    }
    return SendRequest(kMacroStatusCode, device, {}, OutputInto(status));
}

unsigned char KWApiGetNakMessage(unsigned char device, char* text, int count)
{
    ApiLock lock;
    TraceCalled(__func__);
    // A count below 1 is refused before the link is checked.
    if (count < 1 || !CIOCtl::IsDriverOpen())
        return 0;
    return AskWideText(kNakMessageCode, device, text, count);
}

unsigned char KWApiReinit(unsigned char device)
{
    return LockedRequest(__func__, kReinitCode, device);
}

unsigned char KWApiDriverEnable(int enable)
{
    const int32_t input = enable;
    return LockedRequest(__func__, kDriverEnableCode, 0, InputOf(input));
}

unsigned char KWApiGetADX(unsigned char device, unsigned long* value)
{
    return LockedRequest(__func__, kADXCode, device, {}, OutputInto(value));
}

unsigned char KWApiGetADY(unsigned char device, unsigned long* value)
{
    return LockedRequest(__func__, kADYCode, device, {}, OutputInto(value));
}

unsigned char KWApiSendData(unsigned char device, const void* bytes, unsigned long length)
{
    return LockedRequest(__func__, kSendDataCode, device, {bytes, length});
}

unsigned char KWApiSetRotate(unsigned char device, unsigned long rotation)
{
    ApiLock lock;
    TraceCalled(__func__);
    if (!CIOCtl::IsDriverOpen())
        return 0;
    const unsigned char result = SendRequest(kSetRotateCode, device, InputOf(rotation));
    // The rotation is stored whatever the daemon answered.
    CStore::Set(HKEY_LOCAL_MACHINE, DevicePath(device), "Rotate", rotation);
    return result;
}

unsigned char KWApiGetRotate(unsigned char device, unsigned long* rotation)
{
    ApiLock lock;
    TraceCalled(__func__);
    if (!CIOCtl::IsDriverOpen())
        return 0;
    return AnsweredQuery(kGetRotateCode, device, rotation);
}

void KWApiAbortDriver()
{
    LockedRequest(__func__, kAbortDriverCode, 0);
}

unsigned char KWApiDeviceSetMouseScaling(unsigned char device, unsigned long a, unsigned long b,
                                         unsigned long c, unsigned long d)
{
    ApiLock lock;
    TraceCalled(__func__);
    // The validation takes ApiLock again while this call already holds it.
    if (!KWApiValidateDevice(device))
        return 0;
    const uint64_t input[] = {a, b, c, d};
    return SendRequest(kMouseScalingCode, device, InputOf(input));
}

unsigned char KWApiDeviceStopMouseScaling(unsigned char device)
{
    ApiLock lock;
    TraceCalled(__func__);
    return KWApiDeviceSetMouseScaling(device, kStopMouseScaling, 0, 0, 0);
}

unsigned char KWApiGetDeviceAddress(unsigned char device, unsigned long* value)
{
    *value = 0;
    return ValidatedRequest(__func__, kDeviceAddressCode, device, {}, OutputInto(value));
}

unsigned char KWApiGetDeviceIrq(unsigned char device, unsigned long* value)
{
    *value = 0;
    return ValidatedRequest(__func__, kDeviceIrqCode, device, {}, OutputInto(value));
}

unsigned char KWApiSendMacro(unsigned char device, const char* macro)
{
    return SendWideText(__func__, kSendMacroCode, device, macro);
}

unsigned char KWApiRawDataMode(unsigned char device, int on)
{
    const int64_t input = on;
    return ValidatedRequest(__func__, kRawDataModeCode, device, InputOf(input));
}

unsigned char KWApiRawDataModeBlockSize(unsigned char device, unsigned long size)
{
    ApiLock lock;
    TraceCalled(__func__);
    if (size < kSmallestBlock || size > kLargestBlock)
        return 0;
    return ValidatedRequest(kNoTrace, kRawDataBlockSizeCode, device, InputOf(size));
}

unsigned char KWApiGetRawEventState(unsigned char device, int selector, int* state)
{
    const int64_t input = selector;
    uint64_t answer = 0;
    const unsigned char result = ValidatedRequest(__func__, kRawEventStateCode, device,
                                                  InputOf(input), OutputInto(&answer));
    // *state is written only on success, as the low 32 bits read as signed.
    if (result == 1)
        *state = static_cast<int32_t>(answer);
    return result;
}

unsigned char KWApiGetMaxX(unsigned char device, unsigned long* value)
{
    return ZeroedQuery(__func__, kMaxXCode, device, value);
}

unsigned char KWApiGetMaxY(unsigned char device, unsigned long* value)
{
    return ZeroedQuery(__func__, kMaxYCode, device, value);
}

unsigned char KWApiSendUnloadMessage()
{
    return LockedRequest(__func__, kUnloadMessageCode, 0);
}

unsigned char KWApiSendMacroSynchronous(unsigned char device, const char* macro, void* reply,
                                        unsigned long capacity)
{
    return SendWideText(kNoTrace, kSendMacroSynchronousCode, device, macro, {reply, capacity});
}

unsigned char KWApiPostPacketBytes(unsigned char device, const void* bytes, unsigned int length)
{
    return LockedRequest(kNoTrace, kPostPacketBytesCode, device, {bytes, length});
}

unsigned char KWApiMousePortInterfaceEnable(int enable)
{
    const int32_t input = enable;
    return LockedRequest(__func__, kMousePortInterfaceCode, 0, InputOf(input));
}

unsigned char KWApiMousePortInterfaceEnableEx(unsigned char device, int enable)
{
    const int32_t input = enable;
    return ValidatedRequest(kNoTrace, kMousePortInterfaceExCode, device, InputOf(input));
}

unsigned int KWApiProgramConcurrency(const char* name, int first, int second, int third)
{
    // Checked before ApiLock, since KWApiIsApiActive takes the lock itself. name must not be null,
    // as it builds a std::string.
    if (!KWApiIsApiActive())
        return 0;
    ApiLock lock;
    TraceCalled(__func__);
    // For example, "app|Y|N|Y". Without a reply, the answer stays 0, and it is returned cut to 32
    // bits.
    const std::string text =
        std::string(name) + "|" + YesNo(first) + "|" + YesNo(second) + "|" + YesNo(third);
    uint64_t answer = 0;
    SendRequest(kProgramConcurrencyCode, 0, {text.c_str(), text.size() + 1}, OutputInto(&answer));
    return static_cast<uint32_t>(answer);
}

void KWApiStopDriver()
{
    ApiLock lock;
    TraceCalled(__func__);
    // While this is set, IoControl sends the request and gives it up at once, returning 1 without
    // waiting for a reply.
    gStopDriverHack = true;
    SendRequest(kStopDriverCode, 0);
    gStopDriverHack = false;
}

unsigned long KWApiGetUSBDeviceAddress(unsigned char device)
{
    ApiLock lock;
    uint64_t address = 0;
    // Stays 0 when no reply comes.
    SendRequest(kUSBDeviceAddressCode, device, {}, OutputInto(&address));
    return address;
}

unsigned char KWApiForceUSBRedetect()
{
    std::puts("1");
    ApiLock lock;
    if (!CIOCtl::IsDriverOpen())
        return 0;
    std::puts("ForceUSBRedetect");
    return SendRequest(kForceUSBRedetectCode, 0) != 0 ? 1 : 0;
}

int KWApiGetDriverVersion(char* text)
{
    ApiLock lock;
    TraceCalled(__func__);
    _W2T(text, VERSION);
    return 1;
}

int KWApiGetDriverBuild(char* text)
{
    ApiLock lock;
    TraceCalled(__func__);
    _W2T(text, BUILD);
    return 1;
}

int KWApiIsDaemonSilent()
{
    // The answer is per thread: it tells only whether the calling thread's last request was given
    // up.
    return CIOCtl::IsDriverOpen() && theLastRequestUnanswered ? 1 : 0;
}

int KWApiFlushPendingRequests()
{
    ApiLock lock;
    TraceCalled(__func__);
    if (!CIOCtl::IsDriverOpen())
        return 0;
    CIOCtl::FlushPendingRequests();
    return 1;
}
