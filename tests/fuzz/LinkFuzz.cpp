// The link's frame reader fed the daemon's side of a real loopback connection.
// The input's first byte chooses what is outstanding when the rest arrives:
// bit 0 a request awaiting its reply, bit 1 that request already acknowledged;
// and how the rest is written: with bit 2 in pieces of (byte >> 3) + 1 bytes
// (at most kMaxPieces, the last one taking what is left), so frames arrive
// cut, else at once. Then the connection ends; the client
// closes its end once it has handled every byte, and reconnects for the next
// input.
#include "FuzzSupport.h"
#include "LinkPeer.h"

#include "Clientsocket.h"
#include "Daemon.h"
#include "IOCtl.h"
#include "ReadData.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr unsigned char kProbeType = 7;  // no type of the link: acknowledged and otherwise ignored
constexpr uint16_t kProbeId = 0xfeed;
// A code of the request form that names no request of the library.
constexpr uint64_t kRequestCode = 0x1b2400;
constexpr unsigned char kWithRequest = 1;
constexpr unsigned char kRequestAcked = 2;
constexpr unsigned char kInPieces = 4;
constexpr size_t kMaxPieces = 64;

void Ignore(unsigned long, _PointerData*) {}

// The library opened against the stand-in daemon, with a data callback so
// pointer data is queued; reads stay blocked, so the queue only fills. The
// daemon then leaves the port to the harness.
std::unique_ptr<LinkPeer> OpenLink()
{
    kwvirpwu::Daemon daemon(0);
    if (!daemon.start())
        FuzzFailure("the stand-in daemon did not start");
    Seams().linkTo(daemon.port(), std::chrono::microseconds(100));
    // The peer answers what it likes: no input may wait for answers long.
    Seams().answersInLinkSeconds();
    CIOCtl::OpenDriver();
    CloseLinkAtExit();
    bBlockReads = 1;
    // The opening's wait is short in these seconds: the link may connect after it.
    if (!WaitUntil([] { return CIOCtl::IsDriverOpen() == 1; }) || !KWApiRegisterDataCallback(0, 0, ~0ul, Ignore))
        FuzzFailure("the link did not open");
    if (!WaitUntil([] { return theReadThreadHandle == 0; }))
        FuzzFailure("the reader thread did not give up");
    daemon.stop();
    return std::make_unique<LinkPeer>(theLinkConfig().port);
}

// Acknowledges what the client sends again on reconnecting, until a probe's
// acknowledgement comes with no data frame before it.
bool SettleResends(LinkPeer& peer)
{
    for (bool resent = true; resent;) {
        resent = false;
        if (!peer.WriteFrame(kProbeType, kProbeId, std::string(1, '\0')))
            return false;
        PeerFrame frame;
        do {
            if (!peer.NextFrame(frame))
                return false;
            if (frame.type == DATA) {
                resent = true;
                if (!peer.WriteFrame(ACK, frame.id, ""))
                    return false;
            }
        } while (frame.type != ACK || frame.id != kProbeId);
    }
    return true;
}

// A fresh connection with nothing outstanding, announced to the client
// (which forgets every reply due from before).
bool Connect(LinkPeer& peer)
{
    PeerFrame frame;
    return peer.Accept() && peer.NextFrame(frame) && frame.type == DATA_INIT && SettleResends(peer) &&
           peer.WriteFrame(DATA_INIT, 0, std::string("1", 2)) && SettleResends(peer);
}

void CallDaemon()
{
    auto request = std::make_unique<_IoctlRequest>();
    char reply[16];
    request->code = kRequestCode;
    request->outLength = sizeof reply;
    request->outBuffer = reply;
    unsigned long returnLength = 0;
    CIOCtl::IoControl(*request, returnLength);
}

// Starts a request and waits for its frame; false when the connection went first.
bool StartRequest(LinkPeer& peer, std::thread& caller, bool acknowledge)
{
    caller = std::thread(CallDaemon);
    PeerFrame frame;
    do {
        if (!peer.NextFrame(frame))
            return false;
    } while (frame.type != DATA);
    return !acknowledge || peer.WriteFrame(ACK, frame.id, "");
}

// One link, so one entry in the node table, whatever the daemon announced.
void CheckNodeTable()
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    if (theClientSockets.size() > 1)
        FuzzFailure("the node table keeps entries of numbers the link no longer has");
}

void WriteInput(LinkPeer& peer, unsigned char choice, const uint8_t* bytes, size_t length)
{
    const size_t piece = choice & kInPieces ? (choice >> 3) + 1 : length;
    size_t at = 0;
    for (size_t written = 1; written < kMaxPieces && length - at > piece; ++written, at += piece)
        if (!peer.Write(bytes + at, piece))
            return;
    peer.Write(bytes + at, length - at);
}

void DropQueuedRecords()
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSecondaryRequestMutex);
    thePDQueue.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::unique_ptr<LinkPeer> peer = OpenLink();
    if (size == 0)
        return 0;
    const unsigned char choice = data[0];
    std::thread caller;
    for (int attempt = 0; !Connect(*peer); ++attempt)
        if (attempt == 100)
            FuzzFailure("the client did not reconnect");
    if (!(choice & kWithRequest) || StartRequest(*peer, caller, choice & kRequestAcked))
        WriteInput(*peer, choice, data + 1, size - 1);
    peer->ReadToEnd();
    peer->Close();
    if (caller.joinable())
        caller.join();
    CheckNodeTable();
    DropQueuedRecords();
    return 0;
}
