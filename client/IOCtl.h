#pragma once

#include <ace/Condition_Recursive_Thread_Mutex.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "PointerDataQueue.h"

class ClientSocket;

constexpr uint64_t kMaxRequestInput = 65535;
constexpr size_t kKWVIRPRegSize = 5408;
constexpr unsigned int kRecordsPerRequest = 10;

// One request to the daemon. Only the 32-byte header and inLength bytes of
// data travel; outBuffer is the caller's reply buffer of outLength bytes.
struct _IoctlRequest {
    uint64_t code = 0;
    uint64_t device = 0;
    uint64_t inLength = 0;
    uint64_t outLength = 0;
    unsigned char data[kMaxRequestInput];
    void* outBuffer = nullptr;
};
constexpr size_t kIoctlHeaderLength = 32;
// The frame flags of a request the library sends of its own accord: the
// serial of no caller, so its reply is dropped like a late one.
constexpr int kNoCallerSerial = -1;

// One settings-change record as the daemon receives it, sent byte for byte.
// Applying zero-fills a record before it fills the fields of its category.
constexpr size_t kRegSubKeySize = 256;
constexpr size_t kRegNameSize = 1024;
constexpr size_t kRegValueSize = 4096;

struct _KWVIRPReg {
    uint64_t device;       // categories 1, 5, 6 and 8, else 0
    uint64_t subIndex;     // style, toolbar or macro number: categories 5, 6 and 8
    int32_t valueType;     // 0 DWORD, 1 text, 2 binary
    int32_t category;
    char subKey[kRegSubKeySize];  // key tail of category 11, with its NUL
    char name[kRegNameSize];      // with its NUL
    unsigned char value[kRegValueSize];  // text with its NUL, or the binary bytes
    uint64_t dwordValue;   // the DWORD, or the binary length
};
static_assert(sizeof(_KWVIRPReg) == 5408 && kKWVIRPRegSize == 5408, "the daemon reads 5,408-byte records");
static_assert(offsetof(_KWVIRPReg, category) == 20 && offsetof(_KWVIRPReg, subKey) == 24 &&
                  offsetof(_KWVIRPReg, name) == 280 && offsetof(_KWVIRPReg, value) == 1304 &&
                  offsetof(_KWVIRPReg, dwordValue) == 5400,
              "field offsets of the daemon's record");

// The request/reply channel over the daemon link, and the reactor thread.
class CIOCtl {
public:
    static int IsDriverOpen();
    static void OpenDriver();
    static void CloseDriver();
    // 1: sent (and answered, unless gStopDriverHack); 0: the link is not open,
    // the input is too long, or no reply came within the waiting limit.
    static int IoControl(_IoctlRequest& request, unsigned long& returnLength);
    static int IoControl(unsigned long code, _KWVIRPReg* records, unsigned int count);
    static void FlushPendingRequests();
};

// How long a caller waits for the daemon's answers, in answer seconds (the
// brief wait in link seconds). Every
// request holds KWApiCriticalSection, which other threads need, so a reply
// is waited for one second at most, only a tenth of one while the link is
// down (the frame stays queued and goes out once it is back), and not at
// all while the daemon has left a request unanswered and answered nothing
// since (the request is still sent; its reply ends that state).
constexpr long kOpenWaitSeconds = 10;
constexpr long kReplyWaitSeconds = 1;
constexpr double kBriefWaitSeconds = 0.1;

extern std::atomic<bool> theDriverConnected;
// The daemon has answered the link's announcement on the present connection.
extern std::atomic<bool> theLinkUp;
// A request went unanswered and no reply has come since.
extern std::atomic<bool> theDaemonSilent;
// The calling thread's last request was given up: unanswered within the
// waiting limit, while the link was re-established, or at once while the
// daemon was silent. A late reply leaves it set; the thread's next request
// clears it.
extern thread_local bool theLastRequestUnanswered;
extern std::atomic<bool> theAceThreadStarted;
extern std::atomic<bool> theAceThreadRunning;
extern std::atomic<bool> theAceThreadEnded;
extern ClientSocket* gClientSocket;

// They live as long as the process, so a thread still waiting on one when the
// link closes is safe.
extern ACE_Recursive_Thread_Mutex theACEThreadMutex;
extern ACE_Condition<ACE_Recursive_Thread_Mutex> theACEThreadCondition;
extern ACE_Recursive_Thread_Mutex thePrimaryRequestMutex;
extern ACE_Condition<ACE_Recursive_Thread_Mutex> thePrimaryRequestCondition;
extern ACE_Recursive_Thread_Mutex theSecondaryRequestMutex;

// Bounded; see PointerDataQueue for what gives way under overload.
extern PointerDataQueue thePDQueue;
// The reader thread sleeps here while thePDQueue is empty.
extern ReaderDoorbell theReaderDoorbell;
extern std::atomic<bool> gStopDriverHack;
extern std::atomic<int> bBlockReads;

ACE_THR_FUNC_RETURN RunAceThread(void*);
// The reader thread's fetch: waits for records and takes the oldest ones, up
// to *count on entry, into `records`; *count is then how many were taken.
// 0 (and *count 0) at once while reads are blocked.
int GetPointerData(int* count, _PointerData* records);
