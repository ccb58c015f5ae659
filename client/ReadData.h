#pragma once

// The registry of data callbacks and the reader thread that calls them.

#include <atomic>
#include <cstdint>

#include "Kwapi.h"

// One registered callback.
struct _PointerDataCB {
    uint8_t device;  // 0: every device
    unsigned long context;
    unsigned long typeMask;
    PointerDataCallback callback;
    uint64_t serial;  // registration order, unique for the process
};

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
