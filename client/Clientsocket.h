#pragma once

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Select_Reactor.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LLMessageQueue.h"

class ACE_Reactor;


// Frame types of the daemon link.
enum : unsigned char { DATA_INIT = 0, DATA = 1, ACK = 2, KEEPALIVE = 3 };

constexpr int kFrameHeaderLength = 11;
// A frame from the daemon longer than this counts as a lost connection.
constexpr uint64_t kMaxIncomingPayload = 1024 * 1024;

// Where the link connects and how long its "second" lasts: every tick, back-off
// step and time-out of the link and the request channel is counted in it,
// but for the waits for the daemon's answers (a reply, the open's), counted
// in answerSecond. The shipped library keeps these values; tests may
// shorten the second and set the answers' apart.
struct LinkConfig {
    std::string host = "127.0.0.1";
    unsigned short port = 4141;
    ACE_Time_Value second{1};
    ACE_Time_Value answerSecond{1};
};
LinkConfig& theLinkConfig();

// The link's back-off: 1, 2, 4, 8, then 10 seconds between connect attempts.
long NextRetrySeconds(long currentSeconds);

// The framed, stop-and-wait TCP link to the driver daemon. Everything but
// Send, Terminate and RequestReconnect runs on the reactor thread.
class ClientSocket : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> {
public:
    ClientSocket();
    ~ClientSocket() override;

    int handle_input(ACE_HANDLE) override;
    int handle_exception(ACE_HANDLE) override;
    int handle_timeout(const ACE_Time_Value& now, const void* arg) override;
    int handle_close(ACE_HANDLE = ACE_INVALID_HANDLE, ACE_Reactor_Mask = ALL_EVENTS_MASK) override;
    int open(void* = nullptr) override;
    void destroy() override;

    // Appends a DATA frame carrying a copy of the bytes and wakes the reactor.
    virtual void Send(unsigned long length, void* data, const int& flags);

    int Init(const char* host, unsigned short port);
    void Run();
    void Terminate();
    void DeferredConnect();
    int GetServerNode() const { return m_ServerNode; }
    bool IsSendQueueEmpty();
    void SettingsChanged();
    void Reinit();
    // Any thread: drop the connection and reconnect, losing nothing queued.
    void RequestReconnect();
    // Reactor thread: the flags of the frame awaiting its acknowledgement, 0 if none.
    int InFlightFlags() const { return m_InFlight.data ? m_InFlight.flags : 0; }

    static void Send(const short& node, int length, void* data, const int& flags);

private:
    bool IsSocketOpen() const { return peer().get_handle() != ACE_INVALID_HANDLE; }
    bool Connect(const ACE_Time_Value& timeout);
    bool SendAll(const void* data, size_t length);
    bool SendHeader(unsigned char type, uint16_t id);
    bool TryLockSendQueue();
    void NotifySelf();
    void ArmReconnectTimer();
    void HandleAck(uint16_t id);
    void StampNextId(MessageStruct& message);
    void RenewFirstRequest();
    bool TakeNextFrame();
    bool HandleFrame(unsigned char type, uint16_t id, char* payload, uint64_t length);
    bool ReceiveFrames();

    ACE_SOCK_Connector m_Connector;
    long m_RetryInterval = 0;  // delay of the next reconnect attempt, in link seconds
    long m_ConnectTimerId = -1;
    std::string m_Host;
    unsigned short m_Port = 0;
    long m_PeriodicTimerId = -1;
    bool m_AwaitingAck = false;
    int m_AckTicks = 0;
    std::string m_UpstreamId;
    std::atomic<bool> m_Running{false};
    ACE_Thread_Mutex m_TerminateMutex;
    int m_IdleTicks = 0;
    short m_ServerNode = 0;
    LLMessageQueue m_SendQueue;
    MessageStruct m_InFlight;
    // The connection's first request is due: it goes out once the frame
    // resent at the connection is acknowledged, ahead of the queue.
    bool m_FirstRequestDue = false;
    bool m_InFlightIsFirst = false;  // the frame in flight is that request
    uint32_t m_LastRxId = 0;
    uint16_t m_NextTxId = 1;
    int m_KeepAliveTicks = 0;
    bool m_ReconnectRequested = false;  // under theSyncSockMutex
    std::vector<char> m_RxBuffer;       // bytes of frames not yet complete
    size_t m_RxStart = 0;
    std::vector<char> m_AckBuffer;      // the acknowledgements of one read
};

// Every link's send queue, the node table and the reconnect steps.
extern ACE_Recursive_Thread_Mutex theSyncSockMutex;
extern std::map<short, ClientSocket*> theClientSockets;
extern long gNotifyToken;
extern ACE_Select_Reactor* thePrimaryReactor;
extern ACE_Reactor* theReactor;

// Supplied by the request channel; called on the reactor thread.
std::string MakeUpstreamIdCallback();
void ConnectCallback();
// Called when a connection ends, by a loss or by the link's own renewal.
void DisconnectCallback();
void ReceiveClientDataCallback(char* payload, unsigned int length, const short& node);
// Called when the daemon has acknowledged a frame carrying these flags.
void AcknowledgedCallback(int flags);
// Supplied by the pointer-data delivery; called on the reactor thread, it
// must not wait for a lock. The payload and flags of a DATA frame to send on
// a new connection ahead of everything queued, after the frame that was
// awaiting its acknowledgement when the last one ended; false for none.
bool FirstRequestCallback(std::vector<char>& payload, int& flags);
