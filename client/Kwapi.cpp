#include "Kwapi.h"

#include <ace/Init_ACE.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "IOCtl.h"
#include "ReadData.h"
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

std::atomic<int> gTraceLevel{0};
std::atomic<unsigned char> healthy{0};
std::atomic<int> gInstalling{0};
unsigned long dummy = 0;
std::atomic<unsigned char> gShowBootLoaders{0};

namespace {

constexpr uint64_t kCommsErrorsCode = 0x1b2408;
constexpr uint64_t kOverflowErrorsCode = 0x1b240c;
constexpr uint64_t kSyncErrorsCode = 0x1b2410;
constexpr uint64_t kPagedAllocationCode = 0x1b2414;
constexpr uint64_t kNonPagedAllocationCode = 0x1b2418;
constexpr uint64_t kPagedHWMCode = 0x1b241c;
constexpr uint64_t kNonPagedHWMCode = 0x1b2420;
constexpr uint64_t kMacroStatusCode = 0x1b2424;
constexpr uint64_t kResetErrorCountsCode = 0x1b2428;
constexpr uint64_t kReloadCode = 0x1b2434;
constexpr uint64_t kNakMessageCode = 0x1b2448;
constexpr uint64_t kReinitCode = 0x1b244c;
constexpr uint64_t kDriverEnableCode = 0x1b2450;
constexpr uint64_t kMousePortInterfaceCode = 0x1b2454;
constexpr uint64_t kADXCode = 0x1b2458;
constexpr uint64_t kADYCode = 0x1b245c;
constexpr uint64_t kSendDataCode = 0x1b2460;
constexpr uint64_t kSetRotateCode = 0x1b246c;
constexpr uint64_t kGetRotateCode = 0x1b2470;
constexpr uint64_t kAbortDriverCode = 0x1b2474;
constexpr uint64_t kMouseScalingCode = 0x1b2484;
constexpr uint64_t kDeviceAddressCode = 0x1b2490;
constexpr uint64_t kDeviceIrqCode = 0x1b2494;
constexpr uint64_t kSendMacroCode = 0x1b24a8;
constexpr uint64_t kRawDataModeCode = 0x1b24ac;
constexpr uint64_t kRawDataBlockSizeCode = 0x1b24b0;
constexpr uint64_t kRawEventStateCode = 0x1b24bc;
constexpr uint64_t kMaxXCode = 0x1b24c0;
constexpr uint64_t kMaxYCode = 0x1b24c4;
constexpr uint64_t kUnloadMessageCode = 0x1b24c8;
constexpr uint64_t kGetProductCode = 0x1b24cc;
constexpr uint64_t kSendMacroSynchronousCode = 0x1b24dc;
constexpr uint64_t kPostPacketBytesCode = 0x1b250c;
constexpr uint64_t kMousePortInterfaceExCode = 0x1b2524;
constexpr uint64_t kAddDeviceCode = 0x1b2550;
constexpr uint64_t kApplyNoReloadCode = 0x1b2554;
constexpr uint64_t kProgramConcurrencyCode = 0x1b258c;
constexpr uint64_t kStopDriverCode = 0x1c2560;
constexpr uint64_t kReloadingCode = 0x1c2564;
constexpr uint64_t kUSBDeviceAddressCode = 0x1c2580;
constexpr uint64_t kForceUSBRedetectCode = 0x1c2590;

constexpr unsigned long kMacroStatusUninitialised = 7;
constexpr unsigned long kStopMouseScaling = 0xffffffff;
constexpr unsigned long kSmallestBlock = 1;
constexpr unsigned long kLargestBlock = 64;
constexpr int kReloadPause = 100;
constexpr int kReloadPollPause = 100000;
constexpr const char* kNoTrace = nullptr;

static_assert(sizeof(wchar_t) == 4, "the daemon's texts have 32-bit characters");
const wchar_t VERSION[] = L"05.00.02";
const wchar_t BUILD[] = L"475";

constexpr unsigned long kHideablePortType = 3;
constexpr unsigned long kNoProductAnswer = 0xFFFFFFFF;
constexpr unsigned long kAllOnes = ~0ul;
// Device numbers are 8-bit: a larger "Number Of Devices" is not believed.
constexpr unsigned long kMostDevices = 255;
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
    if (gTraceLevel > 0 && line != kNoTrace)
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

// A request's input bytes, and the buffer its reply goes into.
struct Input {
    const void* bytes = nullptr;
    size_t length = 0;
};
struct Output {
    void* buffer = nullptr;
    size_t capacity = 0;
};

template <class Value>
Input InputOf(const Value& value)
{
    return {&value, sizeof value};
}

template <class Value>
Output OutputInto(Value* value)
{
    return {value, sizeof *value};
}

// Sends one request that starts wholly zero; 0 without a request while the
// link is closed or when the input does not fit. The caller holds the lock.
unsigned char SendRequest(uint64_t code, int device, Input in = {}, Output out = {},
                          unsigned long& returnLength = dummy)
{
    if (!CIOCtl::IsDriverOpen() || in.length > kMaxRequestInput)
        return 0;
    auto request = std::make_unique<_IoctlRequest>();
    request->code = code;
    request->device = static_cast<unsigned char>(device);
    request->inLength = in.length;
    request->outLength = out.capacity;
    request->outBuffer = out.buffer;
    if (in.length != 0)
        std::memcpy(request->data, in.bytes, in.length);
    return static_cast<unsigned char>(CIOCtl::IoControl(*request, returnLength));
}

// The common shape of a request function: the lock, its trace line, one request.
unsigned char Request(const char* traceLine, uint64_t code, int device, Input in = {}, Output out = {})
{
    ApiLock lock;
    Trace(traceLine);
    return SendRequest(code, device, in, out);
}

// A request for a device that KWApiValidateDevice accepts.
unsigned char ValidatedRequest(const char* traceLine, uint64_t code, int device, Input in = {},
                               Output out = {})
{
    ApiLock lock;
    Trace(traceLine);
    if (!CIOCtl::IsDriverOpen() || !KWApiValidateDevice(device))
        return 0;
    return SendRequest(code, device, in, out);
}

// A query whose value is 0 unless the daemon answers it.
unsigned char ZeroedQuery(const char* traceLine, uint64_t code, int device, unsigned long* value)
{
    ApiLock lock;
    Trace(traceLine);
    *value = 0;
    return SendRequest(code, device, {}, OutputInto(value));
}

// The macro widened to the daemon's characters, with its zero, as the input.
unsigned char SendWideText(const char* traceLine, uint64_t code, int device, const char* text,
                           Output out = {})
{
    ApiLock lock;
    Trace(traceLine);
    std::vector<wchar_t> wide(std::strlen(text) + 1);
    _T2W(wide.data(), text);
    return SendRequest(code, device, {wide.data(), sizeof(wchar_t) * wide.size()}, out);
}

bool DeviceFlag(int device, const char* name)
{
    return ReadDWORD(DevicePath(device), name, 0) != 0;
}

// Error counters are asked for only of an enabled device.
unsigned char ErrorCount(const char* traceLine, uint64_t code, unsigned char device, unsigned long* count)
{
    ApiLock lock;
    Trace(traceLine);
    *count = 0;
    if (!CIOCtl::IsDriverOpen())
        return 0;
    if (!DeviceFlag(device, "Enabled"))
        return 1;
    return SendRequest(code, device, {}, OutputInto(count));
}

const char* YesNo(int flag)
{
    return flag != 0 ? "Y" : "N";
}

unsigned long NumberOfDevices()
{
    return std::min(ReadDWORD(CStore::GetGeneralParmPath(), "Number Of Devices", 0), kMostDevices);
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
    const unsigned char result = SendRequest(kGetProductCode, device, {}, OutputInto(product));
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
    return SendRequest(kAddDeviceCode, 0, {text.c_str(), text.size() + 1});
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

// Applying settings changes.

unsigned char KWApiApply()
{
    ApiLock lock;
    Trace("KWApiApply - called");
    if (CStoreData::theData.m_Size == 0) {
        if (gTraceLevel > 0)
            OutputDebugStringWithInt("KWApiApply - returns 0x%x\n", 1);
        return 1;
    }
    CStore::ApplyChanges();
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
    Trace("KWApiApplyNoReload called");
    CStore::ApplyChanges();
    return SendRequest(kApplyNoReloadCode, 0);
}

unsigned char KWApiReloadNoApply()
{
    Trace("KWApiReloadNoApply called");
    return Request(kNoTrace, kReloadCode, 0);
}

unsigned char KWApiWaitForDriverReload()
{
    ApiLock lock;
    Trace("KWApiWaitForDriverReload called");
    if (!CIOCtl::IsDriverOpen())
        return 0;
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
    for (;; ++wide, ++text) {
        *text = static_cast<char>(*wide & 0xFF);
        if (*text == '\0')
            return;
    }
}

unsigned char KWApiGetCommsErrors(unsigned char device, unsigned long* count)
{
    return ErrorCount("KWApiGetCommsErrors called", kCommsErrorsCode, device, count);
}

unsigned char KWApiGetOverflowErrors(unsigned char device, unsigned long* count)
{
    return ErrorCount("KWApiGetOverflowErrors called", kOverflowErrorsCode, device, count);
}

unsigned char KWApiGetSyncErrors(unsigned char device, unsigned long* count)
{
    return ErrorCount("KWApiGetSyncErrors called", kSyncErrorsCode, device, count);
}

unsigned char KWApiResetErrorCounts()
{
    return Request("KWApiResetErrorCounts called", kResetErrorCountsCode, 0);
}

unsigned char KWApiGetPagedAllocation(unsigned long* value)
{
    return ZeroedQuery("KWApiGetPagedAllocation called", kPagedAllocationCode, 0, value);
}

unsigned char KWApiGetNonPagedAllocation(unsigned long* value)
{
    return ZeroedQuery("KWApiGetNonPagedAllocation called", kNonPagedAllocationCode, 0, value);
}

unsigned char KWApiGetPagedHWM(unsigned long* value)
{
    return ZeroedQuery("KWApiGetPagedHWM called", kPagedHWMCode, 0, value);
}

unsigned char KWApiGetNonPagedHWM(unsigned long* value)
{
    return ZeroedQuery("KWApiGetNonPagedHWM called", kNonPagedHWMCode, 0, value);
}

unsigned char KWApiGetMacroStatus(unsigned char device, unsigned long* status)
{
    ApiLock lock;
    if (!CIOCtl::IsDriverOpen()) {
        *status = 0;
        return 0;
    }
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
    Trace("KWApiGetNakMessage called");
    if (count < 1 || !CIOCtl::IsDriverOpen())
        return 0;
    std::vector<wchar_t> wide(static_cast<size_t>(count), 0);
    const unsigned char result =
        SendRequest(kNakMessageCode, device, {}, {wide.data(), sizeof(wchar_t) * (wide.size() - 1)});
    if (result != 0)
        _W2T(text, wide.data());
    return result;
}

unsigned char KWApiReinit(unsigned char device)
{
    return Request("KWApiReinit called", kReinitCode, device);
}

unsigned char KWApiDriverEnable(int enable)
{
    const int32_t input = enable;
    return Request("KWApiDriverEnable called", kDriverEnableCode, 0, InputOf(input));
}

unsigned char KWApiGetADX(unsigned char device, unsigned long* value)
{
    return Request("KWApiGetADX called", kADXCode, device, {}, OutputInto(value));
}

unsigned char KWApiGetADY(unsigned char device, unsigned long* value)
{
    return Request("KWApiGetADY called", kADYCode, device, {}, OutputInto(value));
}

unsigned char KWApiSendData(unsigned char device, const void* bytes, unsigned long length)
{
    return Request("KWApiSendData called", kSendDataCode, device, {bytes, length});
}

unsigned char KWApiSetRotate(unsigned char device, unsigned long rotation)
{
    ApiLock lock;
    Trace("KWApiSetRotate called");
    if (!CIOCtl::IsDriverOpen())
        return 0;
    const unsigned char result = SendRequest(kSetRotateCode, device, InputOf(rotation));
    CStore::Set(HKEY_LOCAL_MACHINE, DevicePath(device), "Rotate", rotation);
    return result;
}

unsigned char KWApiGetRotate(unsigned char device, unsigned long* rotation)
{
    ApiLock lock;
    Trace("KWApiGetRotate called");
    if (!CIOCtl::IsDriverOpen())
        return 0;
    unsigned long value = 0;
    const unsigned char result = SendRequest(kGetRotateCode, device, {}, OutputInto(&value));
    *rotation = value;
    return result;
}

void KWApiAbortDriver()
{
    Request("KWApiAbortDriver called", kAbortDriverCode, 0);
}

unsigned char KWApiDeviceSetMouseScaling(unsigned char device, unsigned long a, unsigned long b,
                                         unsigned long c, unsigned long d)
{
    ApiLock lock;
    Trace("KWApiDeviceSetMouseScaling called");
    if (!KWApiValidateDevice(device))
        return 0;
    const uint64_t input[] = {a, b, c, d};
    return SendRequest(kMouseScalingCode, device, InputOf(input));
}

unsigned char KWApiDeviceStopMouseScaling(unsigned char device)
{
    ApiLock lock;
    Trace("KWApiDeviceStopMouseScaling called");
    return KWApiDeviceSetMouseScaling(device, kStopMouseScaling, 0, 0, 0);
}

unsigned char KWApiGetDeviceAddress(unsigned char device, unsigned long* value)
{
    *value = 0;
    return ValidatedRequest("KWApiGetDeviceAddress called", kDeviceAddressCode, device, {}, OutputInto(value));
}

unsigned char KWApiGetDeviceIrq(unsigned char device, unsigned long* value)
{
    *value = 0;
    return ValidatedRequest("KWApiGetDeviceIrq called", kDeviceIrqCode, device, {}, OutputInto(value));
}

unsigned char KWApiSendMacro(unsigned char device, const char* macro)
{
    return SendWideText("KWApiSendMacro called", kSendMacroCode, device, macro);
}

unsigned char KWApiRawDataMode(unsigned char device, int on)
{
    const int64_t input = on;
    return ValidatedRequest("KWApiRawDataMode called", kRawDataModeCode, device, InputOf(input));
}

unsigned char KWApiRawDataModeBlockSize(unsigned char device, unsigned long size)
{
    ApiLock lock;
    Trace("KWApiRawDataModeBlockSize called");
    if (size < kSmallestBlock || size > kLargestBlock)
        return 0;
    return ValidatedRequest(kNoTrace, kRawDataBlockSizeCode, device, InputOf(size));
}

unsigned char KWApiGetRawEventState(unsigned char device, int selector, int* state)
{
    const int64_t input = selector;
    uint64_t answer = 0;
    const unsigned char result = ValidatedRequest("KWApiGetRawEventState called", kRawEventStateCode, device,
                                                  InputOf(input), OutputInto(&answer));
    if (result == 1)
        *state = static_cast<int32_t>(answer);
    return result;
}

unsigned char KWApiGetMaxX(unsigned char device, unsigned long* value)
{
    return ZeroedQuery("KWApiGetMaxX called", kMaxXCode, device, value);
}

unsigned char KWApiGetMaxY(unsigned char device, unsigned long* value)
{
    return ZeroedQuery("KWApiGetMaxY called", kMaxYCode, device, value);
}

unsigned char KWApiSendUnloadMessage()
{
    return Request("KWApiSendUnloadMessage called", kUnloadMessageCode, 0);
}

unsigned char KWApiSendMacroSynchronous(unsigned char device, const char* macro, void* reply,
                                        unsigned long capacity)
{
    return SendWideText(kNoTrace, kSendMacroSynchronousCode, device, macro, {reply, capacity});
}

unsigned char KWApiPostPacketBytes(unsigned char device, const void* bytes, unsigned int length)
{
    return Request(kNoTrace, kPostPacketBytesCode, device, {bytes, length});
}

unsigned char KWApiMousePortInterfaceEnable(int enable)
{
    const int32_t input = enable;
    return Request("KWApiMousePortInterfaceEnable called", kMousePortInterfaceCode, 0, InputOf(input));
}

unsigned char KWApiMousePortInterfaceEnableEx(unsigned char device, int enable)
{
    const int32_t input = enable;
    return ValidatedRequest(kNoTrace, kMousePortInterfaceExCode, device, InputOf(input));
}

unsigned int KWApiProgramConcurrency(const char* name, int first, int second, int third)
{
    if (!KWApiIsApiActive())
        return 0;
    ApiLock lock;
    Trace("KWApiProgramConcurrency called");
    const std::string text =
        std::string(name) + "|" + YesNo(first) + "|" + YesNo(second) + "|" + YesNo(third);
    uint64_t answer = 0;
    SendRequest(kProgramConcurrencyCode, 0, {text.c_str(), text.size() + 1}, OutputInto(&answer));
    return static_cast<uint32_t>(answer);
}

void KWApiStopDriver()
{
    ApiLock lock;
    Trace("KWApiStopDriver called");
    gStopDriverHack = true;
    SendRequest(kStopDriverCode, 0);
    gStopDriverHack = false;
}

unsigned long KWApiGetUSBDeviceAddress(unsigned char device)
{
    ApiLock lock;
    uint64_t address = 0;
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
    Trace("KWApiGetDriverVersion called");
    _W2T(text, VERSION);
    return 1;
}

int KWApiGetDriverBuild(char* text)
{
    ApiLock lock;
    Trace("KWApiGetDriverBuild called");
    _W2T(text, BUILD);
    return 1;
}

int KWApiFlushPendingRequests()
{
    ApiLock lock;
    Trace("KWApiFlushPendingRequests called");
    if (!CIOCtl::IsDriverOpen())
        return 0;
    CIOCtl::FlushPendingRequests();
    return 1;
}
