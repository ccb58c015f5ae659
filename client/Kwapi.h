#pragma once

// The KWApi function family: life cycle, settings access, device enumeration
// and the driver requests. Most functions return 1 for success and 0 for
// failure; requests return 0 at once while the link is not open.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "strings.h"

// The library lock: recursive; serialises most KWApi functions and guards the
// settings store's pending changes.
extern pthread_mutex_t KWApiCriticalSection;

// Trace level of the library's standard-output tracing; 0 prints nothing.
extern int gTraceLevel;

// A scaling rectangle.
struct StlRect {
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;
};

extern KWCArray<StlRect, StlRect&> theScaleRects;
extern std::string gLastError;           // last error of the EEPROM and controller-action calls
extern std::atomic<unsigned char> healthy;  // the last KWApiInit found a complete settings file
extern std::atomic<int> gInstalling;     // set by KWApiSetInstalling, never cleared
extern unsigned long dummy;              // reply lengths that nobody reads
extern std::atomic<unsigned char> gShowBootLoaders;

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

// Driver requests.
unsigned char KWApiGetRotate(unsigned char device, unsigned long* rotation);
unsigned char KWApiMousePortInterfaceEnable(int enable);
