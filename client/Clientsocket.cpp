/*
 * Carries framed messages over one TCP connection to the daemon through an ACE reactor, with one
 * DATA frame at a time. A frame leaves the send queue, or the connection's first request, only
 * when none is in flight. It stays in flight, resent unchanged after a reconnect, until an ACK
 * with its id arrives. Incoming bytes collect until whole frames are present, each DATA frame is
 * delivered once per id and acknowledged, and DATA_INIT names the daemon's node in
 * theClientSockets. A periodic timer drives the acknowledgement give-up, keepalives and idle
 * wake-ups, and a one-shot timer retries lost connections with growing delay.
 */
#include "Clientsocket.h"

#include <ace/ACE.h>
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cctype>
#include <cerrno>
#include <cstring>

// The mutex is recursive because Init and the connect timer hold it while open takes it again.
ACE_Recursive_Thread_Mutex theSyncSockMutex;
// Node number to socket. An entry is filled on DATA_INIT and erased only by the socket it still
// names.
std::map<short, ClientSocket*> theClientSockets;
// This is the id of the short timer that retries a wake-up which found the mutex busy. Its address
// serves as that timer's argument.
long gNotifyToken = -1;
// The first Init creates these, and every later socket reuses them.
ACE_Select_Reactor* thePrimaryReactor = nullptr;
ACE_Reactor* theReactor = nullptr;

namespace {

using Guard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// Ticks of the periodic timer after which an unacknowledged frame gives up.
constexpr int kAckGiveUpTicks = 20;
// Keepalive ticks count only while no acknowledgement is awaited.
constexpr int kKeepAliveTicks = 120;
// Every tenth timer event wakes the sender, so queued frames go out even without a fresh
// notification.
constexpr int kIdleKickTicks = 10;
constexpr int kTryLockAttempts = 10;
constexpr long kFirstConnectSeconds = 5;
constexpr long kReconnectSeconds = 2;
constexpr long kSendSeconds = 5;
// Larger than any 16-bit id: the first DATA frame of a connection is always new.
constexpr uint32_t kNoFrameYet = 0x10000;

// This is a count of configured link seconds. With the default second, LinkSeconds(5) is five
// seconds.
ACE_Time_Value LinkSeconds(long count)
{
    return theLinkConfig().second * static_cast<double>(count);
}

// The header has the type at byte 0, the id low byte first in bytes 1 and 2, and the length
// little-endian in bytes 3 to 10. Id 0x1234 is written as 0x34, 0x12.
void WriteHeader(char* header, unsigned char type, uint16_t id, uint64_t length)
{
    header[0] = static_cast<char>(type);
    header[1] = static_cast<char>(id & 0xff);
    header[2] = static_cast<char>(id >> 8);
    for (int i = 0; i < 8; ++i)
        header[3 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
}

uint16_t ReadId(const char* header)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(header[1]) |
                                 (static_cast<unsigned char>(header[2]) << 8));
}

uint64_t ReadLength(const char* header)
{
    uint64_t length = 0;
    // Bytes are read from 10 down to 3, so byte 3 is shifted in last and becomes the lowest byte.
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(header[3 + i]);
    return length;
}

// A DATA frame carrying a copy of the payload; its id is stamped when it is sent.
MessageStruct DataFrame(unsigned long length, const void* payload, int flags)
{
    // The message owns this block. Once it is in flight, HandleAck, RenewFirstRequest or the
    // destructor frees it with delete[].
    char* block = new char[length + kFrameHeaderLength];
    WriteHeader(block, DATA, 0, length);
    std::memcpy(block + kFrameHeaderLength, payload, length);
    MessageStruct message;
    message.data = block;
    message.length = static_cast<int>(length + kFrameHeaderLength);
    message.flags = flags;
    return message;
}

short ParseNodeNumber(const char* text, uint64_t length)
{
    int node = 0;
    // Reading stops at the first non-digit or at the payload end, keeping 16 bits. "70000" gives
    // 4464, and "65535" gives -1 as a short.
    for (uint64_t i = 0; i < length && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        node = (node * 10 + (text[i] - '0')) & 0xffff;
    return static_cast<short>(node);
}

}  // namespace

LinkConfig& theLinkConfig()
{
    static LinkConfig config;
    return config;
}

long NextRetrySeconds(long currentSeconds)
{
    return 2 * currentSeconds > 9 ? 10 : 2 * currentSeconds;
}

ClientSocket::ClientSocket() : ACE_Svc_Handler(nullptr, nullptr, theReactor) {}

// The entry is erased only when it still names this socket, so a newer socket registered under the
// same node keeps it.
ClientSocket::~ClientSocket()
{
    {
        Guard guard(theSyncSockMutex);
        auto entry = theClientSockets.find(m_ServerNode);
        if (entry != theClientSockets.end() && entry->second == this)
            theClientSockets.erase(entry);
    }
    delete[] m_InFlight.data;
}

int ClientSocket::Init(const char* host, unsigned short port)
{
    m_Running = true;
    if (!thePrimaryReactor) {
        // The reactor handles no signal: it leaves the signal mask alone
        // around each dispatch instead of changing it twice per wake.
        thePrimaryReactor = new ACE_Select_Reactor(nullptr, nullptr, ACE_DISABLE_NOTIFY_PIPE_DEFAULT, nullptr, false);
        theReactor = new ACE_Reactor(thePrimaryReactor, false);
    }
    reactor(theReactor);
    m_RetryInterval = 1;
    // The address of the id field is the timer's argument; handle_timeout uses it to tell the
    // timers apart.
    m_PeriodicTimerId = reactor()->schedule_timer(this, &m_PeriodicTimerId, LinkSeconds(1), LinkSeconds(1));
    m_UpstreamId = MakeUpstreamIdCallback();
    m_Host = host;
    m_Port = port;

    // The mutex is held across connect and open. A failed first connect arms the reconnect timer
    // and returns 0.
    Guard guard(theSyncSockMutex);
    if (!Connect(LinkSeconds(kFirstConnectSeconds))) {
        DeferredConnect();
        return 0;
    }
    open();
    return 1;
}

void ClientSocket::Run()
{
    // Exceptions from the event loop are swallowed. While still running, the loop restarts after
    // one link second.
    while (m_Running) {
        try {
            reactor()->run_reactor_event_loop(ACE_Reactor::check_reconfiguration);
        } catch (...) {
        }
        if (m_Running)
            ACE_OS::sleep(LinkSeconds(1));
    }
    // A Terminate still inside the reactor finishes before the reactor goes.
    ACE_Guard<ACE_Thread_Mutex> wait(m_TerminateMutex);
}

void ClientSocket::Terminate()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_TerminateMutex);
    // m_Running is cleared before the loop is ended, so Run sees it false when the loop returns.
    m_Running = false;
    if (ACE_Reactor* r = reactor())
        r->end_reactor_event_loop();
}

void ClientSocket::destroy()
{
    if (reactor()) {
        // DONT_CALL keeps handle_close from running. Timers and pending notifications go too, so
        // none reaches the deleted object.
        reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
        reactor()->cancel_timer(this);
        reactor()->purge_pending_notifications(this, ACE_Event_Handler::ALL_EVENTS_MASK);
    }
    delete this;
}

bool ClientSocket::Connect(const ACE_Time_Value& timeout)
{
    ACE_INET_Addr address(m_Port, m_Host.c_str());
    ACE_Time_Value limit = timeout;
    if (m_Connector.connect(peer(), address, &limit) == -1) {
        // Closing on failure leaves the handle invalid, so IsSocketOpen reports false and the
        // reconnect path runs.
        peer().close();
        return false;
    }
    return true;
}

int ClientSocket::open(void*)
{
    Guard guard(theSyncSockMutex);
    if (!IsSocketOpen()) {
        ACE_ERROR((LM_ERROR, "(%t) open - no peer connection yet\n"));
        DeferredConnect();
        return -1;
    }
    // Requests and acknowledgements are small and answered at once: no Nagle delay.
    const int noDelay = 1;
    // The set_option result is not checked; only the switch to non-blocking can fail open.
    peer().set_option(IPPROTO_TCP, TCP_NODELAY, const_cast<int*>(&noDelay), sizeof noDelay);
    if (peer().enable(ACE_NONBLOCK) == -1) {
        ACE_ERROR((LM_ERROR, "(%t) %p\n", "enable"));
        DeferredConnect();
        return -1;
    }
    if (reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
        ACE_ERROR((LM_ERROR, "(%t) %p\n", "register_handler"));
        DeferredConnect();
        return -1;
    }
    // Per-connection state starts afresh. Bytes of a partial frame from the last connection are
    // discarded.
    m_RetryInterval = 1;
    m_AwaitingAck = false;
    m_ReconnectRequested = false;
    m_RxBuffer.clear();
    m_RxStart = 0;
    m_LastRxId = kNoFrameYet;

    // The length includes the terminating zero that c_str supplies.
    const uint16_t idLength = static_cast<uint16_t>(m_UpstreamId.size() + 1);
    char header[kFrameHeaderLength];
    WriteHeader(header, DATA_INIT, 0, idLength);
    if (!SendAll(header, sizeof header)) {
        ACE_ERROR((LM_ERROR, "(%t) %p\n", "DATA_INIT failed 1"));
        DeferredConnect();
        return -1;
    }
    if (!SendAll(m_UpstreamId.c_str(), idLength)) {
        ACE_ERROR((LM_ERROR, "(%t) %p\n", "DATA_INIT failed 2"));
        DeferredConnect();
        return -1;
    }
    // A stale first request is dropped before the resend, so only a queued frame is resent, still
    // with its old id.
    RenewFirstRequest();
    if (m_InFlight.data) {
        m_AwaitingAck = true;
        m_AckTicks = 0;
        if (!SendAll(m_InFlight.data, m_InFlight.length)) {
            ACE_ERROR((LM_ERROR, "(%t) %p\n", "Resend of unacked message at reconnect failed"));
            DeferredConnect();
            return -1;
        }
    }
    // The wake-up runs handle_exception, which takes the next frame once nothing is in flight.
    NotifySelf();
    m_IdleTicks = 0;
    return 0;
}

// A new connection is told the read-data type by a first request of its
// own, sent after the frame resent unchanged, so that ids rise on it. A first
// request of the last connection still unacknowledged is stale: it goes, and
// the new one is built when it is sent.
void ClientSocket::RenewFirstRequest()
{
    if (m_InFlightIsFirst) {
        delete[] m_InFlight.data;
        m_InFlight = MessageStruct();
        m_InFlightIsFirst = false;
    }
    m_FirstRequestDue = true;
}

// Under theSyncSockMutex, with nothing in flight: puts the next frame in
// flight with the next id, the connection's first request when it is due,
// else the front of the queue. False when there is none.
bool ClientSocket::TakeNextFrame()
{
    if (m_FirstRequestDue) {
        m_FirstRequestDue = false;
        std::vector<char> payload;
        int flags = 0;
        // When the callback supplies nothing, the queue's front is taken instead.
        if (FirstRequestCallback(payload, flags)) {
            m_InFlight = DataFrame(payload.size(), payload.data(), flags);
            m_InFlightIsFirst = true;
        }
    }
    if (!m_InFlight.data && !m_SendQueue.Dequeue(m_InFlight))
        return false;
    // Ids are stamped only when a frame enters flight, so they rise in send order.
    StampNextId(m_InFlight);
    return true;
}

void ClientSocket::StampNextId(MessageStruct& message)
{
    // The 16-bit counter wraps from 65535 to 0.
    message.data[1] = static_cast<char>(m_NextTxId & 0xff);
    message.data[2] = static_cast<char>(m_NextTxId >> 8);
    ++m_NextTxId;
}

int ClientSocket::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
    if (IsSocketOpen()) {
        // DONT_CALL stops the reactor from calling back into this method while it removes the
        // handler.
        reactor()->remove_handler(this, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
        peer().close();
    }
    return 0;
}

void ClientSocket::DeferredConnect()
{
    // DisconnectCallback runs only when a connection was open, so repeated failures report one
    // loss.
    if (IsSocketOpen()) {
        close();
        DisconnectCallback();
    }
    ArmReconnectTimer();
}

// One reconnect timer at a time: further losses while it is armed only wait for it.
void ClientSocket::ArmReconnectTimer()
{
    if (m_ConnectTimerId != -1)
        return;
    m_ConnectTimerId = reactor()->schedule_timer(this, &m_ConnectTimerId, LinkSeconds(m_RetryInterval));
}

int ClientSocket::handle_input(ACE_HANDLE)
{
    if (!ReceiveFrames())
        DeferredConnect();
    return 0;
}

// Reads what has arrived and handles every complete frame; false when the
// connection is lost (end of stream, read error, or a frame the link refuses).
// The acknowledgements of one read leave together, each after its frame has
// been handled.
bool ClientSocket::ReceiveFrames()
{
    char chunk[64 * 1024];
    const ssize_t received = peer().recv(chunk, sizeof chunk);
    if (received == 0)
        return false;
    // A read that would block or was interrupted does not count as a loss.
    if (received < 0)
        return errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR;
    m_RxBuffer.insert(m_RxBuffer.end(), chunk, chunk + received);

    // Kept across reads, so a read allocates nothing once it has grown.
    std::vector<char>& acks = m_AckBuffer;
    acks.clear();
    bool lost = false;
    // Handling stops once the socket has been closed during the loop.
    while (IsSocketOpen() && m_RxBuffer.size() - m_RxStart >= kFrameHeaderLength) {
        const char* header = m_RxBuffer.data() + m_RxStart;
        const unsigned char type = static_cast<unsigned char>(header[0]);
        const uint16_t id = ReadId(header);
        if (type == ACK) {
            // An ACK is only a header; its length field is not read.
            m_RxStart += kFrameHeaderLength;
            HandleAck(id);
            continue;
        }
        const uint64_t length = ReadLength(header);
        // A refused length leaves m_RxStart unchanged. The next open clears the buffer.
        if (length == 0 || length > kMaxIncomingPayload) {
            lost = true;
            break;
        }
        // For an incomplete frame, m_RxStart stays on its header until more bytes arrive.
        if (m_RxBuffer.size() - m_RxStart < kFrameHeaderLength + length)
            break;
        char* payload = m_RxBuffer.data() + m_RxStart + kFrameHeaderLength;
        m_RxStart += kFrameHeaderLength + length;
        if (HandleFrame(type, id, payload, length)) {
            acks.resize(acks.size() + kFrameHeaderLength);
            WriteHeader(acks.data() + acks.size() - kFrameHeaderLength, ACK, id, 0);
        }
    }
    if (!acks.empty() && IsSocketOpen() && !SendAll(acks.data(), acks.size()))
        lost = true;
    if (lost)
        return false;
    // Consumed bytes are dropped only on success. For example, after 30 bytes with one 16-byte
    // frame handled, the last 14 bytes move to the front.
    m_RxBuffer.erase(m_RxBuffer.begin(), m_RxBuffer.begin() + static_cast<long>(m_RxStart));
    m_RxStart = 0;
    return true;
}

void ClientSocket::HandleAck(uint16_t id)
{
    // An ACK for any other id, or with nothing in flight, is ignored.
    if (!m_InFlight.data || ReadId(m_InFlight.data) != id)
        return;
    const int flags = m_InFlight.flags;
    m_AwaitingAck = false;
    delete[] m_InFlight.data;
    m_InFlight = MessageStruct();
    m_InFlightIsFirst = false;
    {
        Guard guard(theSyncSockMutex);
        NotifySelf();
    }
    // The flags were saved before the frame was freed, and the callback runs without the mutex.
    AcknowledgedCallback(flags);
}

// Handles one frame other than an acknowledgement; true when it is to be acknowledged.
bool ClientSocket::HandleFrame(unsigned char type, uint16_t id, char* payload, uint64_t length)
{
    // DATA_INIT carries the daemon's node number in decimal and gets no acknowledgement.
    if (type == DATA_INIT) {
        {
            Guard guard(theSyncSockMutex);
            // A new number replaces the link's entry: the destructor removes only the current one.
            auto previous = theClientSockets.find(m_ServerNode);
            if (previous != theClientSockets.end() && previous->second == this)
                theClientSockets.erase(previous);
            m_ServerNode = ParseNodeNumber(payload, length);
            theClientSockets[m_ServerNode] = this;
        }
        ConnectCallback();
        return false;
    }
    // A repeat of the last id is not delivered again, but it is still acknowledged, so the
    // daemon's resend after a lost ACK gets its answer.
    if (type == DATA && id != m_LastRxId) {
        m_LastRxId = id;
        try {
            ReceiveClientDataCallback(payload, static_cast<unsigned int>(length), m_ServerNode);
        } catch (...) {
        }
    }
    return true;
}

void ClientSocket::Send(unsigned long length, void* data, const int& flags)
{
    // The copy is made before the mutex is taken.
    const MessageStruct message = DataFrame(length, data, flags);
    Guard guard(theSyncSockMutex);
    m_SendQueue.Enqueue(message);
    NotifySelf();
}

void ClientSocket::Send(const short& node, int length, void* data, const int& flags)
{
    Guard guard(theSyncSockMutex);
    auto entry = theClientSockets.find(node);
    // Data for a node with no entry is dropped.
    if (entry != theClientSockets.end())
        entry->second->Send(static_cast<unsigned long>(length), data, flags);
}

int ClientSocket::handle_exception(ACE_HANDLE)
{
    if (!IsSocketOpen()) {
        DeferredConnect();
        return 0;
    }
    // After ten failed attempts, a 100-microsecond timer retries the wake-up instead of blocking
    // the reactor.
    if (!TryLockSendQueue()) {
        gNotifyToken = reactor()->schedule_timer(this, &gNotifyToken, ACE_Time_Value(0, 100));
        return 0;
    }
    const bool reconnect = m_ReconnectRequested;
    m_ReconnectRequested = false;
    const bool taken = !reconnect && !m_InFlight.data && TakeNextFrame();
    // Sending happens after the mutex is released, because SendAll may wait up to kSendSeconds for
    // room.
    theSyncSockMutex.release();

    if (reconnect) {
        DeferredConnect();
        return 0;
    }
    if (taken) {
        m_IdleTicks = 0;
        m_AwaitingAck = true;
        m_AckTicks = 0;
        if (!SendAll(m_InFlight.data, m_InFlight.length))
            DeferredConnect();
    }
    return 0;
}

int ClientSocket::handle_timeout(const ACE_Time_Value&, const void* arg)
{
    if (arg == &gNotifyToken) {
        Guard guard(theSyncSockMutex);
        reactor()->cancel_timer(gNotifyToken);
        NotifySelf();
    } else if (arg == &m_ConnectTimerId) {
        Guard guard(theSyncSockMutex);
        // The id is reset so ArmReconnectTimer can arm again. A failed attempt doubles the delay
        // before re-arming, for example 2 to 4 seconds.
        reactor()->cancel_timer(m_ConnectTimerId);
        m_ConnectTimerId = -1;
        if (!IsSocketOpen()) {
            if (!Connect(LinkSeconds(kReconnectSeconds))) {
                m_RetryInterval = NextRetrySeconds(m_RetryInterval);
                DeferredConnect();
                return 0;
            }
            open();
        }
    } else if (arg == &m_PeriodicTimerId) {
        if (m_AwaitingAck) {
            // The give-up comes on the 21st tick without an acknowledgement.
            if (++m_AckTicks > kAckGiveUpTicks) {
                m_AwaitingAck = false;
                DeferredConnect();
                return 0;
            }
        } else if (++m_KeepAliveTicks % kKeepAliveTicks == 0 && IsSocketOpen()) {
            // The keepalive is a header-only frame with id 0 and length 0.
            if (!SendHeader(KEEPALIVE, 0))
                DeferredConnect();
        }
    }

    // Every timer event counts, and sends and open reset the count. When the mutex is busy, this
    // kick is skipped.
    if (++m_IdleTicks % kIdleKickTicks == 0 && TryLockSendQueue()) {
        NotifySelf();
        theSyncSockMutex.release();
    }
    return 0;
}

bool ClientSocket::IsSendQueueEmpty()
{
    Guard guard(theSyncSockMutex);
    return m_SendQueue.Empty() && !m_InFlight.data;
}

void ClientSocket::SettingsChanged()
{
    // This close does not call DisconnectCallback. An already armed timer keeps its old delay.
    if (IsSocketOpen())
        close();
    m_RetryInterval = 1;
    ArmReconnectTimer();
}

void ClientSocket::Reinit()
{
    m_RetryInterval = 1;
    // All of this handler's timers are cancelled, including the wake-up retry, and only the
    // periodic timer is scheduled again.
    reactor()->cancel_timer(this);
    m_ConnectTimerId = -1;
    m_PeriodicTimerId = reactor()->schedule_timer(this, &m_PeriodicTimerId, LinkSeconds(1), LinkSeconds(1));
    if (IsSocketOpen())
        return;
    Guard guard(theSyncSockMutex);
    if (Connect(LinkSeconds(kFirstConnectSeconds)))
        open();
    else
        DeferredConnect();
}

void ClientSocket::RequestReconnect()
{
    Guard guard(theSyncSockMutex);
    m_ReconnectRequested = true;
    NotifySelf();
}

// The socket is non-blocking from open on, so a send never reads its flags:
// a full socket buffer is waited on for room, each wait up to the limit.
bool ClientSocket::SendAll(const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        const ssize_t sent = ACE_OS::send(peer().get_handle(), bytes, length, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        const ACE_Time_Value limit = LinkSeconds(kSendSeconds);
        // Giving up happens on a zero send, any error other than would-block, or when the wait
        // passes the limit without room.
        if (sent == 0 || (errno != EWOULDBLOCK && errno != EAGAIN)
            || ACE::handle_write_ready(peer().get_handle(), &limit) != 1)
            return false;
    }
    return true;
}

bool ClientSocket::SendHeader(unsigned char type, uint16_t id)
{
    char header[kFrameHeaderLength];
    WriteHeader(header, type, id, 0);
    return SendAll(header, sizeof header);
}

bool ClientSocket::TryLockSendQueue()
{
    // This returns with the mutex held, and the caller must release it. tryacquire returns 0 on
    // success.
    for (int attempt = 0; attempt < kTryLockAttempts; ++attempt)
        if (theSyncSockMutex.tryacquire() == 0)
            return true;
    return false;
}

void ClientSocket::NotifySelf()
{
    if (ACE_Reactor* r = reactor())
        r->notify(this, ACE_Event_Handler::EXCEPT_MASK);
}
