#pragma once

#include <atomic>
#include <cstdint>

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

constexpr uint64_t kNetworkDataType = 0x20000;

// Called on the reader thread with no library lock held.
typedef void (*PointerDataCallback)(unsigned long context, _PointerData* record);

// One registered callback.
struct _PointerDataCB {
    uint8_t device;  // 0: every device
    unsigned long context;
    unsigned long typeMask;
    PointerDataCallback callback;
    uint64_t serial;  // registration order, unique for the process
};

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

// True while at least one data callback is registered.
bool AnyDataCallbacks();
// Waits at most the given time for the reader thread to end; true when no
// reader runs. The reader is detached: this is how its end is known.
bool WaitForReaderEnd(int microseconds);

// The process's read-data type at the daemon; 0 when the link is not open
// (GetReadDataType also when fewer than 8 bytes came back: type is then left).
int GetReadDataType(unsigned long* type);
int SetReadDataType(unsigned long type);

unsigned long _ReadPointerDataThread(void*);

// The running reader thread, 0 when none.
extern std::atomic<uint32_t> theReadThreadHandle;
// Failed fetches in a row, over all reader threads.
extern std::atomic<int> nErr;
