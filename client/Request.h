#pragma once

// The daemon's request codes and the one way the library builds and sends a
// request. Private to the library.

#include <cstddef>
#include <cstdint>

#include "Common.h"

// Request codes: (device type << 16) | (function << 2).
constexpr uint64_t kSettingsChangesCode = 0x1b2404;  // the settings-change records form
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
constexpr uint64_t kSetReadDataTypeCode = 0x1b2464;
constexpr uint64_t kGetReadDataTypeCode = 0x1b2468;
constexpr uint64_t kSetRotateCode = 0x1b246c;
constexpr uint64_t kGetRotateCode = 0x1b2470;
constexpr uint64_t kAbortDriverCode = 0x1b2474;
constexpr uint64_t kRecentToolbarButtonCode = 0x1b2480;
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
constexpr uint64_t kOpenRequestCode = 0x1c2550;
constexpr uint64_t kStopDriverCode = 0x1c2560;
constexpr uint64_t kReloadingCode = 0x1c2564;
constexpr uint64_t kUSBDeviceAddressCode = 0x1c2580;
constexpr uint64_t kEnableToolbarCode = 0x1c2584;
constexpr uint64_t kForceUSBRedetectCode = 0x1c2590;

// Desktop and input features.
constexpr uint64_t kGetEventSelectorStateCode = 0x1b2440;
constexpr uint64_t kSetEventSelectorStateCode = 0x1b2444;
constexpr uint64_t kIgnoreToolbarsCode = 0x1b247c;
constexpr uint64_t kGetEventSelectorOneHitModeCode = 0x1b2488;
constexpr uint64_t kSetEventSelectorOneHitModeCode = 0x1b248c;
constexpr uint64_t kRegisterKeyboardCode = 0x1b249c;
constexpr uint64_t kIsTouchingKeyboardCode = 0x1b24a0;
constexpr uint64_t kUnregisterKeyboardCode = 0x1b24a4;
constexpr uint64_t kSetVirtualDesktopMetricsCode = 0x1b24b4;
constexpr uint64_t kSetScreenSaverModeCode = 0x1b24b8;
constexpr uint64_t kPutMemCode = 0x1b24d0;
constexpr uint64_t kHRXBacklightCode = 0x1b24d4;
constexpr uint64_t kRecordMousePositionCode = 0x1b24e0;
constexpr uint64_t kSetDrawStateCode = 0x1b24e4;
constexpr uint64_t kGetDrawStateCode = 0x1b2500;
constexpr uint64_t kSetMorphStateCode = 0x1b2504;
constexpr uint64_t kGetMorphStateCode = 0x1b2508;
constexpr uint64_t kEnableStencilsCode = 0x1b2510;
constexpr uint64_t kAddStencilCode = 0x1b2514;
constexpr uint64_t kRemoveStencilsCode = 0x1b2518;
constexpr uint64_t kSetStencilPosCode = 0x1b251c;
constexpr uint64_t kSetCurrentDateCode = 0x1b2520;
constexpr uint64_t kPostIPConnectionCode = 0x1b2540;
constexpr uint64_t kGet64BitExeNameCode = 0x1b2560;
constexpr uint64_t kPlayVIRPSoundCode = 0x1b2564;
constexpr uint64_t kInjectPlaybackCode = 0x1b2580;
constexpr uint64_t kSetStencilInvertedCode = 0x1b2584;
constexpr uint64_t kEnableZIgnoreCode = 0x1b2588;
constexpr uint64_t kGenerateEventCode = 0x1c254c;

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

// Sends one request that starts wholly zero and waits for its answer; 0
// without a request while the link is closed or when the input does not fit.
// The caller holds the lock where its function takes it.
unsigned char SendRequest(uint64_t code, int device, Input in = {}, Output out = {},
                          unsigned long& returnLength = dummy);

// SendRequest with the whole device field given, not cut to 8 bits.
unsigned char SendRequestWithField(uint64_t code, uint64_t deviceField, Input in = {}, Output out = {},
                                   unsigned long& returnLength = dummy);

// Asks for a text of at most count - 1 of the daemon's characters and, once
// answered, narrows it into text, which holds count characters and always
// ends within them. The caller holds the lock and has checked count >= 1.
unsigned char AskWideText(uint64_t code, uint64_t deviceField, char* text, int count);

// The shapes of a request function. Each takes the lock, prints the call trace
// of function (__func__, or kNoTrace for none) and sends one request.
unsigned char LockedRequest(const char* function, uint64_t code, int device, Input in = {}, Output out = {});

// Also 0 without a request for a device that KWApiValidateDevice refuses.
unsigned char ValidatedRequest(const char* function, uint64_t code, int device, Input in = {},
                               Output out = {});

// An 8-byte answer into a local value that starts at 0, stored into *value
// only once the daemon has answered: a request given up leaves *value as it
// was. The caller holds the lock.
unsigned char AnsweredQuery(uint64_t code, int device, unsigned long* value);

// A query whose value is 0 while the link is closed; an answer stores it.
unsigned char ZeroedQuery(const char* function, uint64_t code, int device, unsigned long* value);

// text widened to the daemon's characters, with its zero, as the input.
unsigned char SendWideText(const char* function, uint64_t code, int device, const char* text,
                           Output out = {});

// An error counter: 0 while the link is closed; asked for only of an enabled
// device (1 and a count of 0 for another).
unsigned char ErrorCount(const char* function, uint64_t code, unsigned char device, unsigned long* count);
