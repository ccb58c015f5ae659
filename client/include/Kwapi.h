#pragma once

// The client library's interface: the KWApi function family with the types
// and constants its callers need. Most functions return 1 for success and 0
// for failure; requests return 0 at once while the link is not open.

#include <cstddef>
#include <cstdint>

// Life cycle.
void KWApiDefaultSettingsPath(char* buffer);  // "/opt/kwvirplx/": 15 bytes
void KWApiInit(const char* folder);           // folder may be null
int KWApiInitEx(const char* folder);
// 1 when the last KWApiInit found no settings file it could use: buffer then
// holds one line naming the file and why, cut to length bytes with its NUL.
int KWApiGetSettingsProblem(char* buffer, int length);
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
int KWApiFlushPendingRequests();  // wakes a reader waiting for pointer data
// 1 while the link is open but the calling thread's last request was given
// up (no reply within the waiting limit, the connection being re-established,
// or a silent daemon): its outputs were left as they were, and its answers
// of 0 mean no answer. A late reply, or another thread's, changes nothing.
int KWApiIsDaemonSilent();  // 0 while closed

// Pointer data from the daemon, delivered to the registered data callbacks.

// One pointer-data record, exchanged with the daemon byte for byte.
struct _PointerData {
    unsigned char header[8];
    union _pd {
        unsigned char touching;  // type 2
        unsigned char rawByte;   // type 8
        struct _networkdata {    // type 0x20000 from the daemon: one fragment
            uint64_t total;
            uint64_t index;
            uint64_t size;
            uint32_t value;
            unsigned char unused[4];
        } networkdata;
        uint32_t networkWord;    // type 0x20000 as delivered: one decoded word
        struct {                 // types 1 and 0x1000
            unsigned char beforePosition[16];
            uint64_t x;
            uint64_t y;
        };
        unsigned char bytes[88];
    } pd;
    uint8_t device;
    uint8_t contact;
    unsigned char unused[6];
    uint64_t type;
};
static_assert(sizeof(_PointerData) == 112, "a pointer-data record is 112 bytes on the wire");

// Record types, one bit each, as a data callback's type mask names them.
constexpr uint64_t kPositionType = 1;                // pd.x and pd.y
constexpr uint64_t kTouchStateType = 2;              // pd.touching
constexpr uint64_t kQuitType = 0x200;                // the program ends on it
constexpr uint64_t kAlternatePositionType = 0x1000;  // pd.x and pd.y
constexpr uint64_t kNetworkDataType = 0x20000;

// Called on the reader thread with no library lock held.
typedef void (*PointerDataCallback)(unsigned long context, _PointerData* record);

// 1 on success, 0 when the device is not valid, the link is not open or no
// reader thread could be started. Only the low 8 bits of device count.
// When the connection to the daemon ends, every contact whose last
// touch-state record (type 2) said down gets one that says up at once.
int KWApiRegisterDataCallback(int device, unsigned long context, unsigned long typeMask,
                              PointerDataCallback callback);
// Remove every entry of callback (null: of any callback); 1 if any was removed.
int KWApiUnregisterDataCallback(PointerDataCallback callback);
int KWApiUnregisterDataCallbackContext(PointerDataCallback callback, unsigned long context);
int _KWApiUnregisterDataCallback(PointerDataCallback callback, unsigned long context, bool ignoreContext);

// Calibration styles: a device's styles 0.."Number Of Calibration Styles" - 1
// under its key's "Calibration Styles" branch, and its active calibration in
// the key itself. Writes stay pending until applied. A stored count above
// 1,024 counts as 1,024.

// The most targets a style has: the point array and the grid's rows end here.
constexpr int kMaxCalPoints = 25;

struct _CalPoint {
    uint64_t x;
    uint64_t y;
};

// One calibration style. name is NUL-terminated, at most 31 characters;
// background is the stored "Calibration Background" XOR 1; only the first
// pointCount pairs of calPoint have meaning.
struct _CalStyle {
    char name[32];
    uint64_t background;
    uint64_t pointCount;
    uint64_t rotation;
    uint64_t startPct;
    uint64_t timeout;
    _CalPoint calPoint[kMaxCalPoints];
};
static_assert(sizeof(_CalStyle) == 472, "the style record's layout is fixed");

// The names, separated by ";"; 0 without copying when they and the NUL do not fit.
int KWApiGetCalibrationStyleNames(unsigned char device, char* buffer, int length);
// The first style of that name in any case; -1 when none.
int KWApiGetCalibrationStyleByName(unsigned char device, const char* name);
// 0 for an invalid device, an index outside the styles or an unusable style.
int KWApiGetCalibrationStyle(unsigned char device, int index, _CalStyle* style);
int KWApiGetCalibrationAsStyle(unsigned char device, _CalStyle* style);
// Makes the named style the active calibration; a style without recorded
// points also sets "Suppress Autocal" to whether suppressAutocal is nonzero.
int KWApiActivateCalibrationStyle(unsigned char device, const char* name, int suppressAutocal);
// index -1 appends; any other index is written as it is, the count unchanged.
int KWApiSetCalibrationStyle(unsigned char device, int index, const _CalStyle* style);
// Removes every style of exactly that name and renumbers the others; nothing
// for an invalid device.
int KWApiRemoveCalibrationStyle(unsigned char device, const char* name);
// 1 when the active calibration shows swapped axes and has been corrected.
int KWApiAutoSetSwapXY(unsigned char device);

// Desktop geometry from the general settings "monitorsetupmetrics" (groups of
// left:top:bottom:right, group 0 the desktop, group m monitor m) and
// "monitorsetupcount". Monitors from 16 on are not described.

// Sizes of the desktop and of the device's "Logical Desktop Segment" monitor
// (a part of the desktop counts as the desktop); outputs unchanged when the
// segment is unknown or the text does not describe it.
void KWApiGetMonitorMetrics(int device, unsigned long* desktopWidth, unsigned long* desktopHeight,
                            unsigned long* monitorWidth, unsigned long* monitorHeight,
                            unsigned long* monitorLeft, unsigned long* monitorTop);
// 0 when the monitor number exceeds the count; monitor 0 is the desktop.
int KWApiGetMonitorMetricsForMonitor(unsigned int monitor, unsigned long* width, unsigned long* height,
                                     unsigned long* left, unsigned long* top);
// The desktop point scaled to 0..65535 against the desktop size; 0 with (0, 0)
// when no group holds it or the desktop has no extent.
int KWApiVIRPCoordinateFromScreen(long x, long y, unsigned long* deviceX, unsigned long* deviceY);

// Scaling rectangles, numbered by handle. A negative handle appends and
// receives the new handle; 0 for a handle beyond the rectangles.
int KWApiSetScaleDimensions(long* handle, long left, long top, long right, long bottom);
// A position record (type 1 or 0x1000) mapped into the handle's rectangle,
// inclusive of its right and bottom edge; 0 and outputs unchanged otherwise.
int KWApiScaleCoordinates(long* handle, _PointerData* record, unsigned long* x, unsigned long* y);
// The same with the rectangle's width and height exclusive.
int KWApiScaleCoordinatesOld(long* handle, _PointerData* record, short* x, short* y);

// The first of count elements of size bytes for which compare(key, element)
// is 0; null when none.
void* KWApilfind(const void* key, void* base, unsigned int* count, unsigned int size,
                 int (*compare)(const void*, const void*));

// Desktop and input features (KwapiDesktop.cpp). Each returns 1 once the
// daemon has answered and 0 without a request while the link is closed or
// when a text is null or longer than its request carries.
unsigned char KWApiGetEventSelectorState(unsigned long* state);  // set whenever the link is open
unsigned char KWApiSetEventSelectorState(unsigned long state);
unsigned char KWApiIgnoreToolbars(int ignore);
unsigned char KWApiGetEventSelectorOneHitMode(unsigned long* mode);  // set whenever the link is open
unsigned char KWApiSetEventSelectorOneHitMode(unsigned long mode);
// On-screen keyboard areas.
unsigned char KWApiRegisterKeyboard(unsigned long a, unsigned long b, unsigned long c, unsigned long d,
                                    unsigned long e);
unsigned int KWApiIsTouchingKeyboard();  // the daemon's answer, 0 without one
unsigned char KWApiUnregisterKeyboard(unsigned long a);
unsigned char KWApiSetVirtualDesktopMetrics(unsigned long a, unsigned long b, unsigned long c,
                                            unsigned long d);
unsigned char KWApiSetScreenSaverMode(int mode);
unsigned char KWApiPutMem(unsigned long address, unsigned char value);
// Sends the backlight state, the mouse-port switch and (on) the screen-saver
// mode 0, only when the state differs from the last one asked for; 1 without
// a request when it does not.
unsigned char KWApiHRXBacklight(int on);
unsigned char KWApiRecordMousePosition(unsigned long x, unsigned long y);
unsigned char KWApiSetDrawState(unsigned int state);
// state: the preset that a short answer only partly replaces; 0 while the link is closed.
unsigned char KWApiGetDrawState(unsigned int* state);
unsigned char KWApiSetMorphState(unsigned int state);
unsigned char KWApiGetMorphState(unsigned int* state);  // as KWApiGetDrawState
unsigned char KWApiEnableStencils(int enable);
unsigned int KWApiAddStencil();  // the daemon's answer, 0 without one
unsigned char KWApiRemoveStencils();
unsigned char KWApiSetStencilPos(int index, unsigned long a, unsigned long b, unsigned long c,
                                 unsigned long d);
unsigned char KWApiSetStencilInverted(int inverted);
unsigned char KWApiSetCurrentDate(const char* date);  // at most 16,382 characters
// The first 4 characters of each text.
unsigned char KWApiPostIPConnection(const char* first, const char* second);
// count: the size of text in characters, 1..16,384; id travels whole.
unsigned char KWApiGet64BitExeName(unsigned long id, char* text, int count);
unsigned char KWApiPlayVIRPSound(unsigned char device, const char* file);  // at most 4,095 characters
void KWApiInjectPlayback(unsigned char device, int value1, int value2, int value3, int value4, int value5);
unsigned char KWApiEnableZIgnore(int enable);
unsigned char KWApiGenerateEvent(unsigned long a, unsigned long b);

// Settings in a sub-key of a device's key. Device 0, or an empty sub-key,
// gives the device's (or the general) key itself.
// No device check for the texts. "Calibration Style" (exactly) with an empty
// sub-key activates the style of that name instead of recording a text.
int KWApiGetSettingSZEx(unsigned char device, const char* subKey, const char* name, char* buffer, int length);
int KWApiSetSettingSZEx(unsigned char device, const char* subKey, const char* name, const char* value);
// 0 for a device other than 0 that is not valid.
int KWApiGetSettingDWORDEx(unsigned char device, const char* subKey, const char* name, unsigned long* value);
int KWApiSetSettingDWORDEx(unsigned char device, const char* subKey, const char* name, unsigned long value);

// Toolbars of a device, numbered from 0 below its "Number Of Toolbars"; each
// in the sub-key "Toolbars\<number>" with its grid of cells. Whatever the
// settings say, at most 256 rows and columns are looked at, and no toolbar
// numbered 256 or more is: lookups stop below it, and a toolbar is added,
// imported or removed only when every number it needs lies below it.
int KWApiGetNamedToolbar(unsigned char device, const char* name);  // case-sensitive, up to 19 characters; -1 when none
int KWApiAddToolbar(unsigned char device, const char* name);       // 0 when the name exists or no room is left
// Removes the first toolbar of that name; the later ones move down by one.
// 0, changing nothing, when no toolbar has the name or the stored count
// names toolbars beyond the 256th.
int KWApiRemoveToolbar(unsigned char device, const char* name);
// The button of first..last that the daemon reports most recent (ties keep the
// lower one), found by the toolbar's name in any case.
int KWApiGetRecentToolbarButton(unsigned char device, const char* name, unsigned short first,
                                unsigned short last, unsigned short* button, unsigned long* value);
// Names of 256 characters or more are cut to 255.
unsigned char KWApiEnableToolbar(unsigned char device, const char* name, int enable);

// Toolbar exchange files, regular files only: a link is followed when it
// and its folder are ours or root's and nobody else may change them. The
// import refuses, with -1 and before it records anything, a duplicate name
// (held in gDuplicateToolbarName), device 0, a device that is not valid, a
// device without room for another toolbar, and a file that cannot be opened
// or is longer than the file of the largest toolbar (every toolbar the
// export writes imports back); otherwise it yields the new toolbar's number.
constexpr size_t kDuplicateToolbarNameSize = 1024;
extern char gDuplicateToolbarName[kDuplicateToolbarNameSize];
int KWApiSaveToolbar(unsigned char device, int toolbar, const char* path);   // 0 when the file cannot be written whole
// Applies the pending changes whatever the import's outcome; 0 when refused.
int KWApiLoadToolbar(unsigned char device, const char* path, int* toolbar);  // toolbar may be null

// Help, language and morph-file location. A name pattern may hold the token
// "[LANG]", of which only the first is replaced: by the general setting
// "Language", or when that is empty by the locale of the registry image, or by
// "EN". Candidates under the temporary folder's "KWTEMP" count only while the
// folder and the file are private to the current user or root.

// The result is the first candidate that exists, empty when none does: the
// pattern itself, then with the language and with "EN" in the relative
// folder, under KWTEMP and in "VIRP Folder". 0 without writing when the
// result and its NUL do not fit; otherwise copies the result and returns
// whether a file was found.
int KWApiLocateMorphFile(const char* pattern, char* buffer, unsigned int length);
// The first of customisation and "General" with the language and "EN", as
// ".chm" and ".hlp", that exists; written as strncpy does (nothing for a
// length of 0 or less), empty when none.
void KWApiGetHelpFileName(char* buffer, int length);

// Controller EEPROM and serial numbers, read and written with the
// controller's own commands through the daemon; the command set is the
// device's "EEPROM Protocol": "vivevu-usb", "vav100-usb" or "vav100-serial".
// Failures return 0 and leave a text that KWApiGetLastError reads. One EEPROM
// operation runs at a time in a process: an operation of another thread
// waits for it to end, and fails when it does not end in time.

// Reads length bytes from start; with retries, until two successful reads
// agree, at most retries + 1 reads.
int KWApiReadEEPROM(unsigned char device, uint64_t start, uint64_t length, unsigned char* buffer, int retries);
// Writes length bytes at start, then reads them back and writes again up to
// retries times until they read back equal.
int KWApiWriteEEPROM(unsigned char device, uint64_t start, uint64_t length, const unsigned char* buffer,
                     int retries);
int _KWApiReadEEPROM(unsigned char device, uint64_t start, uint64_t length, unsigned char* buffer);
int _KWApiWriteEEPROM(unsigned char device, uint64_t start, uint64_t length, const unsigned char* buffer);

int KWApiReadSmartsetUSBSerialNumber(unsigned char device, char* buffer, int length);
int KWApiWriteSmartsetUSBSerialNumber(unsigned char device, const char* serial, int length);

// "vav100:forceequalisation" for a device whose stored protocol is exactly
// "vav100-usb" or "vav100-serial"; 1 when carried out.
int KWApiCustomControllerAction(unsigned char device, const char* action, unsigned char* reply, int replyLength);

// A device's active calibration kept in its controller's EEPROM as the
// framework-based calibration block.

// Writes the device's calibration settings into its controller, applies the
// pending changes and waits for the driver's reload; 1 when the block was written.
int KWApiWriteEEPROMCalibrationData(unsigned char device);
// Reads the block back into the device's settings (calibration values and the
// reference points of its style) and applies them; 1 when the block was read,
// intact and recorded.
int KWApiReadEEPROMCalibrationData(unsigned char device);
