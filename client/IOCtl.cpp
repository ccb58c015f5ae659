#include "IOCtl.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "Clientsocket.h"
#include "PointerDataQueue.h"
#include "ReadData.h"
#include "Request.h"

std::atomic<bool> theDriverConnected{false};
std::atomic<bool> theLinkUp{false};
std::atomic<bool> theDaemonSilent{false};
thread_local bool theLastRequestUnanswered = false;
std::atomic<bool> theAceThreadStarted{false};
std::atomic<bool> theAceThreadRunning{false};
std::atomic<bool> theAceThreadEnded{false};
ClientSocket* gClientSocket = nullptr;

ACE_Recursive_Thread_Mutex theACEThreadMutex;
ACE_Condition<ACE_Recursive_Thread_Mutex> theACEThreadCondition(theACEThreadMutex);
ACE_Recursive_Thread_Mutex thePrimaryRequestMutex;
ACE_Condition<ACE_Recursive_Thread_Mutex> thePrimaryRequestCondition(thePrimaryRequestMutex);
ACE_Recursive_Thread_Mutex theSecondaryRequestMutex;

PointerDataQueue thePDQueue;
ReaderDoorbell theReaderDoorbell;
std::atomic<bool> gStopDriverHack{false};
std::atomic<int> bBlockReads{1};

namespace {

using Guard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// The pending request, under thePrimaryRequestMutex.
_IoctlRequest* thePendingPrimaryRequest = nullptr;
bool thePrimaryWait = false;
int thePrimaryRequestReturnLength = 0;
// Each request's frame carries a serial number as its flags. The daemon
// answers requests in order, so the serials of acknowledged frames, oldest
// first, tell whose reply comes next: a late reply to a request whose caller
// has given up is dropped instead of being taken by the next caller.
int thePendingSerial = 0;
int theLastSerial = 0;
std::deque<int> theRepliesDue;
int theAnsweredBeforeAck = 0;  // a reply that overtook its acknowledgement
// Replies dropped because their callers had given up. One that comes while
// a request waits in vain may have been that request's own, taken for the
// reply of one the daemon never answered.
unsigned theDroppedReplies = 0;

// The reactor thread of the current opening, joined by the next close.
ACE_hthread_t theAceThread{};
bool theAceThreadJoinable = false;

ACE_Time_Value LinkTime(double linkSeconds)
{
    return theLinkConfig().second * linkSeconds;
}

ACE_Time_Value AnswerTime(long answerSeconds)
{
    return theLinkConfig().answerSecond * static_cast<double>(answerSeconds);
}

ACE_Time_Value ReplyWait()
{
    if (!theLinkUp)
        return LinkTime(kBriefWaitSeconds);
    return theDaemonSilent ? ACE_Time_Value::zero : AnswerTime(kReplyWaitSeconds);
}

int NextSerial()
{
    theLastSerial = theLastSerial == 0x7fffffff ? 1 : theLastSerial + 1;
    return theLastSerial;
}

void StopReactorThread()
{
    if (!theAceThreadJoinable)
        return;
    ClientSocket* socket = nullptr;
    {
        Guard guard(theACEThreadMutex);
        while (!theAceThreadRunning && !theAceThreadEnded)
            theACEThreadCondition.wait();
        if (!theAceThreadEnded)
            socket = gClientSocket;
    }
    // Outside the mutex: the reactor thread may need it to finish its dispatch.
    // The socket lives until its event loop has returned, which this causes.
    if (socket)
        socket->Terminate();
    ACE_Thread::join(theAceThread);
    theAceThreadJoinable = false;
}

void DeliverReply(const char* bytes, unsigned int length)
{
    theDaemonSilent = false;
    Guard guard(thePrimaryRequestMutex);
    int serial;
    if (!theRepliesDue.empty()) {
        serial = theRepliesDue.front();
        theRepliesDue.pop_front();
    } else {
        serial = gClientSocket ? gClientSocket->InFlightFlags() : 0;
        theAnsweredBeforeAck = serial;
    }
    if (serial == 0 || serial != thePendingSerial || !thePendingPrimaryRequest || !thePrimaryWait) {
        ++theDroppedReplies;
        return;
    }
    _IoctlRequest& request = *thePendingPrimaryRequest;
    if (request.outLength != 0) {
        const uint64_t copied = std::min<uint64_t>(length, request.outLength);
        std::memcpy(request.outBuffer, bytes, copied);
        thePrimaryRequestReturnLength = static_cast<int>(copied);
    }
    thePrimaryWait = false;
    thePrimaryRequestCondition.signal();
}

// The lifts of the contacts still down may be lost with the connection:
// they are lifted here, in order with the records received.
void LiftDownContacts()
{
    int sleepers;
    {
        Guard guard(theSecondaryRequestMutex);
        if (AnyDataCallbacks())
            thePDQueue.LiftDownContacts();
        sleepers = theReaderDoorbell.TakeSleepers(1);
    }
    theReaderDoorbell.Ring(sleepers);
}

// The reader sleeps only on an empty queue, so only the first records that
// fill it ring for it: after the mutex is released, so that it does not
// wake into a held lock.
void QueuePointerData(const char* bytes, unsigned int length)
{
    if (!AnyDataCallbacks())
        return;
    int sleepers = 0;
    {
        Guard guard(theSecondaryRequestMutex);
        for (unsigned int offset = 0; length - offset >= sizeof(_PointerData); offset += sizeof(_PointerData)) {
            _PointerData record;
            std::memcpy(&record, bytes + offset, sizeof record);
            thePDQueue.Push(record);
        }
        if (!thePDQueue.empty())
            sleepers = theReaderDoorbell.TakeSleepers(1);
    }
    theReaderDoorbell.Ring(sleepers);
}

// Withdraws the pending request; a reply still due for it will be dropped.
// When its frame was delivered and, while it waited, a reply came that was
// dropped, the connection is renewed, since the replies on it can no longer
// be matched to requests. A daemon that answers nothing keeps its link.
void GiveUpPendingRequest(unsigned droppedBefore)
{
    bool answerLost;
    {
        Guard guard(thePrimaryRequestMutex);
        answerLost = theDroppedReplies != droppedBefore
            && std::find(theRepliesDue.begin(), theRepliesDue.end(), thePendingSerial) != theRepliesDue.end();
        thePendingPrimaryRequest = nullptr;
        thePrimaryWait = false;
        thePendingSerial = 0;
    }
    if (answerLost && !gStopDriverHack && gClientSocket)
        gClientSocket->RequestReconnect();
}

}  // namespace

std::string MakeUpstreamIdCallback()
{
    return "virp";
}

void ConnectCallback()
{
    theLinkUp = true;
    {
        Guard guard(thePrimaryRequestMutex);
        theRepliesDue.clear();
        theAnsweredBeforeAck = 0;
    }
    Guard guard(theACEThreadMutex);
    theDriverConnected = true;
    theACEThreadCondition.broadcast();
}

void DisconnectCallback()
{
    theLinkUp = false;
    LiftDownContacts();
}

void AcknowledgedCallback(int flags)
{
    if (flags == 0)
        return;
    Guard guard(thePrimaryRequestMutex);
    if (flags == theAnsweredBeforeAck) {
        theAnsweredBeforeAck = 0;
        return;
    }
    theRepliesDue.push_back(flags);
}

void ReceiveClientDataCallback(char* payload, unsigned int length, const short&)
{
    if (length == 0)
        return;
    switch (payload[0]) {
    case 1:
        DeliverReply(payload + 1, length - 1);
        break;
    case 2:
        QueuePointerData(payload + 1, length - 1);
        break;
    default:
        break;
    }
}

ACE_THR_FUNC_RETURN RunAceThread(void*)
{
    {
        Guard guard(theACEThreadMutex);
        theAceThreadStarted = true;
    }
    auto* socket = new ClientSocket;
    {
        Guard guard(theACEThreadMutex);
        gClientSocket = socket;
    }
    socket->Init(theLinkConfig().host.c_str(), theLinkConfig().port);
    {
        Guard guard(theACEThreadMutex);
        theAceThreadRunning = true;
        theACEThreadCondition.broadcast();
    }
    socket->Run();
    {
        Guard guard(theACEThreadMutex);
        gClientSocket = nullptr;
    }
    socket->destroy();
    if (thePrimaryReactor) {
        delete theReactor;
        delete thePrimaryReactor;
        theReactor = nullptr;
        thePrimaryReactor = nullptr;
    }
    Guard guard(theACEThreadMutex);
    theAceThreadEnded = true;
    theAceThreadRunning = false;
    theACEThreadCondition.broadcast();
    return 0;
}

int CIOCtl::IsDriverOpen()
{
    return theDriverConnected ? 1 : 0;
}

void CIOCtl::OpenDriver()
{
    // A thread left by an opening that timed out is stopped first.
    StopReactorThread();
    {
        Guard guard(theACEThreadMutex);
        theDriverConnected = false;
        theLinkUp = false;
        theDaemonSilent = false;
        theAceThreadStarted = false;
        theAceThreadEnded = false;
        theAceThreadRunning = false;
    }
    ACE_thread_t id;
    if (ACE_Thread::spawn(RunAceThread, nullptr, THR_NEW_LWP | THR_JOINABLE, &id, &theAceThread) == -1)
        return;
    theAceThreadJoinable = true;

    {
        Guard guard(theACEThreadMutex);
        while (!(theAceThreadRunning && theDriverConnected)) {
            const ACE_Time_Value deadline = ACE_OS::gettimeofday() + AnswerTime(kOpenWaitSeconds);
            if (theACEThreadCondition.wait(&deadline) == -1)
                return;
        }
    }
    SendRequest(kOpenRequestCode, 0);
}

void CIOCtl::CloseDriver()
{
    StopReactorThread();
    theDriverConnected = false;
    theLinkUp = false;
    {
        Guard guard(thePrimaryRequestMutex);
        theRepliesDue.clear();
        theAnsweredBeforeAck = 0;
    }
    // Records of this session must not reach the next one.
    int sleepers;
    {
        Guard guard(theSecondaryRequestMutex);
        thePDQueue.Clear();
        sleepers = theReaderDoorbell.TakeSleepers(INT_MAX);
    }
    theReaderDoorbell.Ring(sleepers);
}

int CIOCtl::IoControl(_IoctlRequest& request, unsigned long& returnLength)
{
    theLastRequestUnanswered = false;
    if (!IsDriverOpen() || !gClientSocket || request.inLength > kMaxRequestInput)
        return 0;
    int serial;
    unsigned droppedBefore;
    {
        Guard guard(thePrimaryRequestMutex);
        droppedBefore = theDroppedReplies;
        thePrimaryWait = true;
        thePendingPrimaryRequest = &request;
        thePrimaryRequestReturnLength = 0;
        serial = thePendingSerial = NextSerial();
    }
    gClientSocket->Send(static_cast<unsigned long>(kIoctlHeaderLength + request.inLength), &request, serial);

    if (gStopDriverHack) {
        GiveUpPendingRequest(droppedBefore);
        return 1;
    }
    const ACE_Time_Value sent = ACE_OS::gettimeofday();
    {
        Guard guard(thePrimaryRequestMutex);
        // The limit is looked at again every brief wait: a loss or a silent
        // daemon shortens the wait already begun.
        while (thePrimaryWait) {
            const ACE_Time_Value deadline = sent + ReplyWait();
            const ACE_Time_Value now = ACE_OS::gettimeofday();
            if (now >= deadline)
                break;
            const ACE_Time_Value until = std::min(deadline, now + LinkTime(kBriefWaitSeconds));
            thePrimaryRequestCondition.wait(&until);
        }
        if (!thePrimaryWait) {
            returnLength = static_cast<unsigned long>(thePrimaryRequestReturnLength);
            thePrimaryRequestReturnLength = 0;
            thePendingPrimaryRequest = nullptr;
            thePendingSerial = 0;
            return 1;
        }
    }
    if (theLinkUp)
        theDaemonSilent = true;
    theLastRequestUnanswered = true;
    GiveUpPendingRequest(droppedBefore);
    return 0;
}

int CIOCtl::IoControl(unsigned long code, _KWVIRPReg* records, unsigned int count)
{
    if (!IsDriverOpen())
        return 0;
    for (unsigned int sent = 0; sent < count;) {
        const unsigned int batch = std::min(count - sent, kRecordsPerRequest);
        SendRequest(code, 0, {records + sent, batch * kKWVIRPRegSize});
        sent += batch;
    }
    return 1;
}

void CIOCtl::FlushPendingRequests()
{
    int sleepers;
    {
        Guard guard(theSecondaryRequestMutex);
        sleepers = theReaderDoorbell.TakeSleepers(1);
    }
    theReaderDoorbell.Ring(sleepers);
}

int GetPointerData(int* count, _PointerData* records)
{
    if (bBlockReads) {
        *count = 0;
        return 0;
    }
    const size_t capacity = *count > 0 ? static_cast<size_t>(*count) : 1;
    Guard guard(theSecondaryRequestMutex);
    while (thePDQueue.empty() && AnyDataCallbacks() && !bBlockReads) {
        theReaderDoorbell.ExpectSleeper();
        theSecondaryRequestMutex.release();
        theReaderDoorbell.Sleep();
        theSecondaryRequestMutex.acquire();
    }
    *count = AnyDataCallbacks() ? static_cast<int>(thePDQueue.Pop(records, capacity)) : 0;
    return 1;
}
