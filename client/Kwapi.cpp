#include "Kwapi.h"

#include <ace/Init_ACE.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "Common.h"
#include "IOCtl.h"
#include "Store.h"
#include "linux.h"
#include "settings.h"

namespace {

struct LibraryLock {
    LibraryLock() { InitializeCriticalSection(&KWApiCriticalSection); }
    ~LibraryLock() { DeleteCriticalSection(&KWApiCriticalSection); }
};

}  // namespace

// Created in this order and destroyed in the reverse one.
pthread_mutex_t KWApiCriticalSection;
static LibraryLock theLibraryLock;
KWCArray<StlRect, StlRect&> theScaleRects;
std::string gLastError;

int gTraceLevel = 0;
std::atomic<unsigned char> healthy{0};
std::atomic<int> gInstalling{0};
unsigned long dummy = 0;
std::atomic<unsigned char> gShowBootLoaders{0};

namespace {

constexpr uint64_t kGetProductCode = 0x1b24cc;
constexpr uint64_t kAddDeviceCode = 0x1b2550;
constexpr uint64_t kMousePortInterfaceCode = 0x1b2454;
constexpr uint64_t kGetRotateCode = 0x1b2470;

constexpr unsigned long kHideablePortType = 3;
constexpr unsigned long kNoProductAnswer = 0xFFFFFFFF;
constexpr unsigned long kAllOnes = ~0ul;
constexpr char kBootLoaderBindKey[] = "U:0:5320:10:";
constexpr int kNameBufferLength = 1024;
constexpr int kTerminatePause = 100000;

class ApiLock {
public:
    ApiLock() { EnterCriticalSection(&KWApiCriticalSection); }
    ~ApiLock() { LeaveCriticalSection(&KWApiCriticalSection); }
    ApiLock(const ApiLock&) = delete;
    ApiLock& operator=(const ApiLock&) = delete;
};

void Trace(const char* line)
{
    if (gTraceLevel > 0)
        std::puts(line);
}

String DevicePath(int device)
{
    return CStore::GetDeviceParmPath(static_cast<unsigned char>(device));
}

unsigned long ReadDWORD(const char* path, const char* name, unsigned long defaultValue)
{
    return CStore::Get(HKEY_LOCAL_MACHINE, path, name, defaultValue, 1);
}

String ReadText(const char* path, const char* name)
{
    return CStore::Get(HKEY_LOCAL_MACHINE, path, name, "", 1);
}

// Copies the text and its NUL; 0 without copying when they do not fit.
int CopyWhole(const String& text, char* buffer, int length)
{
    if (length < text.GetLength() + 1)
        return 0;
    std::memcpy(buffer, static_cast<const char*>(text), text.GetLength() + 1);
    return 1;
}

// strncpy for a length that may be zero or negative.
void CopyAtMost(const char* text, char* buffer, int length)
{
    if (length > 0)
        std::strncpy(buffer, text, static_cast<size_t>(length));
}

// Sends one request that starts wholly zero; the reply lands in out. The
// caller holds the library lock.
unsigned char SendRequest(uint64_t code, int device, const void* input, size_t inLength,
                          void* out, size_t outLength)
{
    if (!CIOCtl::IsDriverOpen() || inLength > kMaxRequestInput)
        return 0;
    auto request = std::make_unique<_IoctlRequest>();
    request->code = code;
    request->device = static_cast<unsigned char>(device);
    request->inLength = inLength;
    request->outLength = outLength;
    request->outBuffer = out;
    if (inLength != 0)
        std::memcpy(request->data, input, inLength);
    return static_cast<unsigned char>(CIOCtl::IoControl(*request, dummy));
}

unsigned long NumberOfDevices()
{
    return ReadDWORD(CStore::GetGeneralParmPath(), "Number Of Devices", 0);
}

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

unsigned long ProductAnswer(int device)
{
    unsigned long product = kNoProductAnswer;
    KWApiGetIProduct(device, &product);
    return product;
}

bool BootLoader(int device)
{
    char bindKey[kNameBufferLength] = "";
    KWApiGetSettingSZ(device, "controllerbindkey", bindKey, sizeof bindKey);
    return std::strstr(bindKey, kBootLoaderBindKey) != nullptr;
}

// The number of the index-th device of 1..N that passes the test, 0 when none.
template <class Test>
int NthDevice(int index, Test passes)
{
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
        if (!LogicallyDeleted(number) && matches(ReadText(DevicePath(number), name)))
            return number;
    }
    return 0;
}

bool Visible(int device, bool showHidden)
{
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
    CopyAtMost(ReadText(CStore::GetControllerEntryPath(controllerId), name), buffer, length);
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
    const char* text = controllerType;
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
    KWCArray<String, String> fields;
    KWSplitString(fields, row, ";");
    if (fields.m_Size != 3)
        return;
    const String& name = fields.m_Data[0];
    if (stricmp(fields.m_Data[1], "S") == 0)
        callback(context, name, ReadText(path, name), 0, 1);
    else
        callback(context, name, "", ReadDWORD(path, name, 0), 0);
}

}  // namespace

// Life cycle.

void KWApiDefaultSettingsPath(char* buffer)
{
    static const char kInstallFolder[] = "/opt/kwvirplx/";
    std::memcpy(buffer, kInstallFolder, sizeof kInstallFolder);
}

void KWApiInit(const char* folder)
{
    healthy = 0;
    Trace("KWApiInit - called");
    String::Init();
    ACE::init();
    if (folder != nullptr)
        Settings::SetSettingPath(folder);
    unsigned long locatesAndParses = 0;
    KWApiGetSettingDWORD(0, "fakereadtoinitsettings", &locatesAndParses);
    healthy = Settings::Healthy() ? 1 : 0;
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
    Trace("KWApiOpen - called");
    ApiLock lock;
    if (!healthy) {
        std::puts("KWApiOpen - !healthy");
        return 0;
    }
    // A link this call has opened before stays as it is.
    const bool alreadyOpen = CIOCtl::IsDriverOpen() && !bBlockReads;
    if (!alreadyOpen)
        CIOCtl::OpenDriver();
    if (!CIOCtl::IsDriverOpen()) {
        Trace("KWApiOpen - *** Failed ***");
        return 0;
    }
    bBlockReads = 0;
    Trace("KWApiOpen - OK");
    return 1;
}

int KWApiIsApiActive()
{
    ApiLock lock;
    Trace("KWApiIsApiActive called");
    const int active = CIOCtl::IsDriverOpen();
    if (gTraceLevel > 0)
        OutputDebugStringWithInt("KWApiIsApiActive - returns 0x%x\n", active);
    return active;
}

void KWApiClose()
{
    Trace("KWApiClose called");
    ApiLock lock;
    bBlockReads = 1;
    if (CIOCtl::IsDriverOpen())
        CIOCtl::FlushPendingRequests();
    CIOCtl::CloseDriver();
    Trace("KWApiTerminate - Complete");
}

void KWApiTerminate()
{
    ApiLock lock;
    Trace("KWApiTerminate called");
    String::OnIdle();
    OurSleep(kTerminatePause);
    ACE::fini();
}

void KWApiSetInstalling()
{
    gInstalling = 1;
}

void KWApiSetApiTraceLevel(int level)
{
    ApiLock lock;
    Trace("KWApiSetApiTraceLevel called");
    gTraceLevel = level;
}

char* KWApiGetLastError(char* buffer, int length)
{
    CopyAtMost(gLastError.c_str(), buffer, length);
    return buffer;
}

int KWApiGetComPortNames(char* buffer)
{
    static const char kNames[] = "COM1\nCOM2\nCOM3\nCOM4\nCOM5\nCOM6\nCOM7\nCOM8\nCOM9";
    ApiLock lock;
    Trace("KWApiGetComPortNames called");
    std::memcpy(buffer, kNames, sizeof kNames);
    return 1;
}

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
    Trace("KWApiGetSettingDWORD called");
    *value = ReadDWORD(DevicePath(device), name, 0);
    String::OnIdle();
    return 1;
}

int KWApiSetSettingDWORD(int device, const char* name, unsigned long value)
{
    ApiLock lock;
    Trace("KWApiSetSettingDWORD called");
    CStore::Set(HKEY_LOCAL_MACHINE, DevicePath(device), name, value);
    return 1;
}

int KWApiGetSettingSZ(int device, const char* name, char* buffer, int length)
{
    if (gTraceLevel > 0) {
        std::puts("KWApiGetSettingSZ called");
        std::puts("KWApiInit - KWApiGetSettingSZ called for -");
        std::puts(name);
    }
    ApiLock lock;
    const String value = ReadText(DevicePath(device), name);
    if (!CopyWhole(value, buffer, length))
        return 0;
    if (gTraceLevel > 0) {
        std::puts("KWApiInit - KWApiGetSettingSZ returns -");
        std::puts(value);
    }
    return 1;
}

int KWApiSetSettingSZ(int device, const char* name, const char* value)
{
    ApiLock lock;
    Trace("KWApiSetSettingSZ called");
    CStore::Set(HKEY_LOCAL_MACHINE, DevicePath(device), name, value);
    return 1;
}

int KWApiGetGlobalSettingSZ(const char* name, char* buffer, int length)
{
    ApiLock lock;
    Trace("KWApiGetGlobalSettingSZ called");
    if (!CopyWhole(ReadText(CStore::GetGlobalParmPath(), name), buffer, length))
        return 0;
    String::OnIdle();
    return 1;
}

int KWApiGetGlobalSettingDWORD(const char* name, unsigned long* value)
{
    ApiLock lock;
    Trace("KWApiGetGlobalSettingDWORD called");
    *value = ReadDWORD(CStore::GetGlobalParmPath(), name, 0);
    String::OnIdle();
    return 1;
}

int KWApiSetGlobalSettingSZ(const char* name, const char* value)
{
    ApiLock lock;
    Trace("KWApiSetGlobalSettingSZ called");
    CStore::Set(HKEY_LOCAL_MACHINE, CStore::GetGlobalParmPath(), name, value);
    return 1;
}

int KWApiSetGlobalSettingDWORD(const char* name, unsigned long value)
{
    ApiLock lock;
    Trace("KWApiSetGlobalSettingDWORD called");
    CStore::Set(HKEY_LOCAL_MACHINE, CStore::GetGlobalParmPath(), name, value);
    return 1;
}

int KWApiGetControllerSZ(int controllerId, const char* name, char* buffer, int length)
{
    ApiLock lock;
    Trace("KWApiGetControllerSZ called");
    return CopyControllerText(controllerId, name, buffer, length);
}

int KWApiGetControllerDWORD(int controllerId, const char* name, unsigned long* value)
{
    ApiLock lock;
    Trace("KWApiGetControllerDWORD called");
    return ReadControllerDWORD(controllerId, name, value);
}

int KWApiGetDefaultSZ(int device, const char* name, char* buffer, int length)
{
    ApiLock lock;
    Trace("KWApiGetDefaultSZ called");
    return CopyControllerText(ControllerIdOf(device), name, buffer, length);
}

int KWApiGetDefaultDWORD(int device, const char* name, unsigned long* value)
{
    ApiLock lock;
    Trace("KWApiGetDefaultDWORD called");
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
    Trace("KWApiSettingsCacheDirty called");
    return CStoreData::theData.m_Size > 0 ? 1 : 0;
}

int KWApiRegDeleteBranchCached(unsigned long hive, const char* path)
{
    ApiLock lock;
    Trace("KWApiRegDeleteBranchCached called");
    CStore::RegDeleteBranchCached(hive, path);
    return 1;
}

void KWApiDeleteRegistryValueCached(int hive, const char* path, const char* name)
{
    ApiLock lock;
    Trace("KWApiDeleteRegistryValueCached called");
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
    Trace("KWApiGetIProduct called");
    if (!CIOCtl::IsDriverOpen()) {
        *product = 0;
        return 0;
    }
    const unsigned char result = SendRequest(kGetProductCode, device, nullptr, 0, product, sizeof *product);
    return *product == kAllOnes ? 0 : result;
}

int KWApiGetRelativeDevice(int index)
{
    ApiLock lock;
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
    unsigned long count = 0;
    KWApiGetSettingDWORD(0, "Number Of Devices", &count);
    const bool showHidden = ShowHiddenDevices();
    int position = 0;
    for (unsigned long each = 1; each <= count; ++each) {
        const int number = static_cast<int>(each);
        const unsigned long product = ProductAnswer(number);
        unsigned long deleted = 0;
        unsigned long portType = 0;
        KWApiGetSettingDWORD(number, "Logically Deleted", &deleted);
        KWApiGetSettingDWORD(number, "PortType", &portType);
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
    Trace("KWApiGetNamedDevice called");
    const String wanted = NonEscaped(name);
    return FirstDeviceWith("Device Name", [&wanted](const String& deviceName) {
        return stricmp(NonEscaped(deviceName), wanted) == 0;
    });
}

int KWApiGetDeviceFromSegment(const char* segment)
{
    ApiLock lock;
    Trace("KWApiGetDeviceFromSegment called");
    const char* wanted = segment != nullptr ? segment : "";
    return FirstDeviceWith("Logical Desktop Segment", [wanted](const String& deviceSegment) {
        return stricmp(deviceSegment, wanted) == 0;
    });
}

int KWApiValidateDevice(int device)
{
    ApiLock lock;
    Trace("KWApiValidateDevice called");
    return !ReadText(DevicePath(device), "Controller Type").IsEmpty() && !LogicallyDeleted(device);
}

unsigned char KWApiAddDevice(int first, unsigned char second, const char* firstText,
                             const char* secondText, unsigned long, const char* thirdText)
{
    ApiLock lock;
    Trace("KWApiAddDevice called");
    if (!CIOCtl::IsDriverOpen())
        return 0;
    const std::string text = std::to_string(first) + "\n" + std::to_string(second) + "\n" +
                             (firstText ? firstText : "") + "\n" + (secondText ? secondText : "") +
                             "\n" + (thirdText ? thirdText : "");
    if (text.size() + 1 > kMaxRequestInput)
        return 0;
    return SendRequest(kAddDeviceCode, 0, text.c_str(), text.size() + 1, nullptr, 0);
}

int KWApiRemoveDevice(int device)
{
    ApiLock lock;
    Trace("KWApiRemoveDevice called");
    return KWApiSetSettingDWORD(device, "Logically Deleted", 1);
}

void KWApiGetDefaultDeviceName(int controllerId, char* buffer, unsigned int length)
{
    ApiLock lock;
    char entry[32];
    std::snprintf(entry, sizeof entry, "\\TS%3.3d", controllerId);
    const String base = DeviceNameBase(ReadText(CStore::GetControllerPath() + entry, "Controller Type"));
    const int named = DevicesNamedWith(base);
    const String name = named == 0 ? base : base + "(" + String::IToString(named + 1) + ")";
    if (static_cast<unsigned int>(name.GetLength()) < length)
        std::memcpy(buffer, static_cast<const char*>(name), name.GetLength() + 1);
}

String NonEscaped(const char* text)
{
    const String whole(text);
    const char* chars = whole;
    if (whole.GetLength() > 2 && chars[0] == '\\' && chars[1] == '\\')
        return whole.Mid(2, -1);
    return whole;
}

int KWApiEnumAdhocValues(int device, KWAdhocValueCallback callback, unsigned long context)
{
    ApiLock lock;
    Trace("KWApiEnumAdhocValues called");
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
    Trace("KWApiEnumStringTokens called");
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

// Driver requests.

unsigned char KWApiGetRotate(unsigned char device, unsigned long* rotation)
{
    ApiLock lock;
    Trace("KWApiGetRotate called");
    if (!CIOCtl::IsDriverOpen())
        return 0;
    unsigned long value = 0;
    const unsigned char result = SendRequest(kGetRotateCode, device, nullptr, 0, &value, sizeof value);
    *rotation = value;
    return result;
}

unsigned char KWApiMousePortInterfaceEnable(int enable)
{
    ApiLock lock;
    Trace("KWApiMousePortInterfaceEnable called");
    if (!CIOCtl::IsDriverOpen())
        return 0;
    const int32_t input = enable;
    return SendRequest(kMousePortInterfaceCode, 0, &input, sizeof input, nullptr, 0);
}
