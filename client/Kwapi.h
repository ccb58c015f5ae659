#pragma once

// The KWApi function family: life cycle, settings access, device enumeration
// and the driver requests. Most functions return 1 for success and 0 for
// failure; requests return 0 at once while the link is not open.

#include <cstdint>

#include "Common.h"
#include "strings.h"

// Life cycle.
void KWApiDefaultSettingsPath(char* buffer);  // "/opt/kwvirplx/": 15 bytes
void KWApiInit(const char* folder);           // folder may be null
int KWApiInitEx(const char* folder);
int KWApiOpen();
int KWApiIsApiActive();
void KWApiClose();
void KWApiTerminate();
void KWApiSetInstalling();
void KWApiSetApiTraceLevel(int level);
char* KWApiGetLastError(char* buffer, int length);  // as strncpy; nothing for length <= 0
int KWApiGetComPortNames(char* buffer);             // COM1..COM9, one a line: 45 bytes
void KWApiFirstTimeMouseSettings();

// Answers for other operating systems.
int IsNT4Running();
int IsXPRunning();
int IsNTRunning();
int IsW98Running();
int IsW95Running();
int IsW2KRunning();
int IsVistaRunning();
int IsWin7Running();
int IsWin8Running();
int IsWDMRunning();
int IsWindows64Bit();
void Reboot();

// Settings. Device 0 is the general path; only a device's low 8 bits count.
// The text getters fail without copying when the buffer cannot hold the value
// and its NUL; the controller and default getters copy at most length bytes
// as strncpy does.
int KWApiGetSettingDWORD(int device, const char* name, unsigned long* value);
int KWApiSetSettingDWORD(int device, const char* name, unsigned long value);
int KWApiGetSettingSZ(int device, const char* name, char* buffer, int length);
int KWApiSetSettingSZ(int device, const char* name, const char* value);
int KWApiGetGlobalSettingSZ(const char* name, char* buffer, int length);
int KWApiGetGlobalSettingDWORD(const char* name, unsigned long* value);
int KWApiSetGlobalSettingSZ(const char* name, const char* value);
int KWApiSetGlobalSettingDWORD(const char* name, unsigned long value);
int KWApiGetControllerSZ(int controllerId, const char* name, char* buffer, int length);
int KWApiGetControllerDWORD(int controllerId, const char* name, unsigned long* value);
int KWApiGetDefaultSZ(int device, const char* name, char* buffer, int length);
int KWApiGetDefaultDWORD(int device, const char* name, unsigned long* value);
int KWApiReadSerialNumber(int device, char* buffer, int length);
int KWApiSetSettingSiliconMotion(const char* path, const char* name, unsigned long value);
int KWApiSettingsCacheDirty();
int KWApiRegDeleteBranchCached(unsigned long hive, const char* path);
void KWApiDeleteRegistryValueCached(int hive, const char* path, const char* name);
int IsTolk();

// Devices, numbered 1.."Number Of Devices".
unsigned char KWApiGetIProduct(int device, unsigned long* product);
int KWApiGetRelativeDevice(int index);  // the index-th visible device, 0 when none
int KWApiGetRelativeDeviceIncHidden(int index);
int KWApiGetRelativeDeviceIgnoreSlotUsed(int index);
int KWApiGetRelativeDeviceNoHidden(int index);
int KWApiGetRelativeDeviceFromHandle(int device);  // index among visible devices, -1 when none
int KWApiGetNamedDevice(const char* name);
int KWApiGetDeviceFromSegment(const char* segment);
int KWApiValidateDevice(int device);
// Asks the daemon to add a device; reserved is not used. Null texts count as
// empty. 0 without a request when the texts do not fit one request.
unsigned char KWApiAddDevice(int first, unsigned char second, const char* firstText,
                             const char* secondText, unsigned long reserved, const char* thirdText);
int KWApiRemoveDevice(int device);
// Writes nothing when the proposed name and its NUL do not fit length bytes.
void KWApiGetDefaultDeviceName(int controllerId, char* buffer, unsigned int length);
String NonEscaped(const char* text);

typedef void (*KWAdhocValueCallback)(unsigned long context, const char* name, const char* text,
                                     unsigned long value, int isText);
typedef void (*KWStringTokenCallback)(unsigned long context, const char* field);
int KWApiEnumAdhocValues(int device, KWAdhocValueCallback callback, unsigned long context);
int KWApiEnumStringTokens(KWStringTokenCallback callback, unsigned long context,
                          const char* text, const char* separator);

unsigned char KWApiGetShowBootLoaders();
void KWApiSetShowBootLoaders(int show);

// Applying the pending settings changes. The daemon stores applied changes in
// the settings file; the library reads them back from there.
unsigned char KWApiApply();           // applies, then has the daemon reload; 1 with nothing pending
unsigned char KWApiApplyNoReload();   // applies, then has the daemon take the changes without a reload
unsigned char KWApiReloadNoApply();   // the pending changes stay pending
unsigned char KWApiWaitForDriverReload();  // polls until the daemon has reloaded; 0 on a failed or short answer

// Driver requests. Each returns 1 once the daemon has answered and 0 without a
// request while the link is closed; out-parameters stay as they were then
// unless noted. Inputs longer than a request carries give 0 and no request.
// "Validated" calls also give 0 without a request for a device that
// KWApiValidateDevice refuses.

// 8-bit texts to the daemon's 32-bit characters (bytes 0x80..0xFF become
// negative) and back (the low 8 bits); both copy up to the terminating zero.
void _T2W(wchar_t* wide, const char* text);
void _W2T(char* text, const wchar_t* wide);

// The error counters; count = 0 when the link is closed or the request fails.
// A device whose "Enabled" setting is 0 gives count 0 and 1 without a request.
unsigned char KWApiGetCommsErrors(unsigned char device, unsigned long* count);
unsigned char KWApiGetOverflowErrors(unsigned char device, unsigned long* count);
unsigned char KWApiGetSyncErrors(unsigned char device, unsigned long* count);
unsigned char KWApiResetErrorCounts();
// Driver memory; value = 0 when the link is closed.
unsigned char KWApiGetPagedAllocation(unsigned long* value);
unsigned char KWApiGetNonPagedAllocation(unsigned long* value);
unsigned char KWApiGetPagedHWM(unsigned long* value);
unsigned char KWApiGetNonPagedHWM(unsigned long* value);
// status = 0 when the link is closed; 0 and status unchanged for a device that
// is not "Enabled"; status 7 and 1 for one whose "Initialise" is 0.
unsigned char KWApiGetMacroStatus(unsigned char device, unsigned long* status);
// count: the size of text in characters, at least 1.
unsigned char KWApiGetNakMessage(unsigned char device, char* text, int count);
unsigned char KWApiReinit(unsigned char device);
unsigned char KWApiDriverEnable(int enable);
unsigned char KWApiGetADX(unsigned char device, unsigned long* value);
unsigned char KWApiGetADY(unsigned char device, unsigned long* value);
unsigned char KWApiSendData(unsigned char device, const void* bytes, unsigned long length);
// Also records the device's "Rotate" setting as a pending change.
unsigned char KWApiSetRotate(unsigned char device, unsigned long rotation);
unsigned char KWApiGetRotate(unsigned char device, unsigned long* rotation);
void KWApiAbortDriver();
unsigned char KWApiDeviceSetMouseScaling(unsigned char device, unsigned long a, unsigned long b,
                                         unsigned long c, unsigned long d);  // validated
unsigned char KWApiDeviceStopMouseScaling(unsigned char device);        // validated
// value = 0 first; validated.
unsigned char KWApiGetDeviceAddress(unsigned char device, unsigned long* value);
unsigned char KWApiGetDeviceIrq(unsigned char device, unsigned long* value);
unsigned char KWApiSendMacro(unsigned char device, const char* macro);  // at most 16,382 characters
unsigned char KWApiRawDataMode(unsigned char device, int on);            // validated
unsigned char KWApiRawDataModeBlockSize(unsigned char device, unsigned long size);  // 1..64; validated
// state is set only when the daemon answered; validated.
unsigned char KWApiGetRawEventState(unsigned char device, int selector, int* state);
// value = 0 when the link is closed.
unsigned char KWApiGetMaxX(unsigned char device, unsigned long* value);
unsigned char KWApiGetMaxY(unsigned char device, unsigned long* value);
unsigned char KWApiSendUnloadMessage();
// At most capacity reply bytes into reply (null when capacity is 0).
unsigned char KWApiSendMacroSynchronous(unsigned char device, const char* macro, void* reply,
                                        unsigned long capacity);
unsigned char KWApiPostPacketBytes(unsigned char device, const void* bytes, unsigned int length);
unsigned char KWApiMousePortInterfaceEnable(int enable);
unsigned char KWApiMousePortInterfaceEnableEx(unsigned char device, int enable);  // validated
// Asks about the program "name|Y|N|N" (one letter per flag); the daemon's
// answer, 0 while the link is closed.
unsigned int KWApiProgramConcurrency(const char* name, int first, int second, int third);
void KWApiStopDriver();  // returns once the request is queued
unsigned long KWApiGetUSBDeviceAddress(unsigned char device);  // 0 while the link is closed
unsigned char KWApiForceUSBRedetect();

// Members that answer without the daemon.
int KWApiGetDriverVersion(char* text);  // "05.00.02": 9 bytes
int KWApiGetDriverBuild(char* text);    // "475": 4 bytes
int KWApiFlushPendingRequests();        // wakes a reader waiting for pointer data; 0 while closed
