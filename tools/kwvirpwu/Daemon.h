// Stand-in for the driver daemon kwvirpwu: a TCP server on 127.0.0.1 speaking the framed
// daemon link to any number of clients, with a thread-safe scripting interface for tests.
// Each connection has its own node number (its connection number), transaction ids, acks and
// replies; the calls that name no connection act on the newest open one.
//
// One poll thread owns every socket; the calls below hand their socket work to it and return
// once it is done (while the daemon is not started they do nothing and report false/nullopt).
// Handlers run on the poll thread with no lock held: they may call any method here except
// stop() and waitUntil().
#pragma once

#include "EventLog.h"
#include "RequestTable.h"
#include "Script.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kwvirpwu {

class Connection;

constexpr std::uint16_t kDefaultPort = 4141;
constexpr std::size_t kPointerRecordSize = 112;
constexpr std::uint64_t kMaxDefaultReply = 65535;

using PointerRecord = std::array<std::uint8_t, kPointerRecordSize>;

class Daemon {
public:
    using AckMode = kwvirpwu::AckMode;

    // Port 0: an ephemeral port, see port().
    explicit Daemon(std::uint16_t port = kDefaultPort);
    ~Daemon();  // stops
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Listens and starts the poll thread; false when the port cannot be bound.
    bool start();
    // Closes connections and listener and ends the thread; start() may follow.
    void stop();
    // The port listened on (the bound one after start with port 0).
    std::uint16_t port() const;

    // Replies: the reply handler first, then the code's handler in the request table, else
    // outLength zero bytes (at most 65,535). Each connection's replies leave in request order.
    // The table that the driver model and the controller simulators plug into.
    RequestTable& handlers();
    // The code's handler answers these bytes.
    void setReply(std::uint64_t code, Bytes bytes);
    // handlers().set: an empty handler removes the code's, setReply's bytes too.
    void setCodeHandler(std::uint64_t code, RequestHandler handler);
    // A generic handler for every code, asked first.
    void setReplyHandler(RequestHandler handler);
    // Replies later; the loop runs on and the ack stays immediate.
    void setReplyDelay(std::uint64_t code, std::chrono::milliseconds delay);
    // Requests of the code are acknowledged but never answered.
    void setNoReply(std::uint64_t code, bool silent);
    // One shot: the nth request of the code from now on (1: the next) stays unanswered.
    void setNoReplyTo(std::uint64_t code, int nth);

    // Faults.
    // False: announcements stay unanswered.
    void setAnswerAnnouncements(bool answer);
    void setAckMode(AckMode mode);
    // An ack header {2, id, 0} now; false without a client.
    bool sendAck(std::uint16_t id);
    // Closes the newest connection (an orderly end) or resets it (an RST, SO_LINGER 0).
    void dropConnection();
    void resetConnection();
    // The next `frames` data frames are logged, then each one's connection closes unacked and
    // unanswered: a loss at each of that many connections in a row.
    void dropOnNextRequest(bool reset = false, int frames = 1);
    // Stops listening; open connections stay.
    void closeListener();
    // Listens again on the same port (SO_REUSEADDR); true when listening.
    bool openListener();
    // One frame with any type and id, the length being the payload's.
    bool sendFrame(std::uint8_t type, std::uint16_t id, Bytes payload);
    // Raw bytes as given: partial frames, absurd headers.
    bool sendBytes(Bytes bytes);

    // Data frames with the connection's transaction ids (1, 2, ... 65535, 0, 1, ... on the first
    // connection; a later one starts above every id sent before it); nullopt without the
    // client, else the id used.
    // One frame: byte 2 and the records; to the newest connection when `connection` is 0.
    std::optional<std::uint16_t> sendPointerData(const std::vector<PointerRecord>& records, int connection = 0);
    // One data frame with an arbitrary payload.
    std::optional<std::uint16_t> sendPayload(Bytes payload);

    // Called on the poll thread after a connection has closed, for the per-connection state of
    // the handlers; observers stay for the daemon's life.
    void onConnectionClosed(std::function<void(int connection)> observer);

    // Logs and waits (see EventLog).
    std::vector<Frame> frames() const;
    std::size_t frameCount() const;
    std::vector<Request> requests() const;
    // Connections, drops, announcements, requests, pointer frames, the listener.
    std::vector<std::string> events() const;
    // Connections accepted so far (not reset by clearLogs).
    int connections() const;
    // True once condition() holds; evaluated again after every daemon event.
    bool waitUntil(std::function<bool()> condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearLogs();
    // False: frames, requests and events are no longer kept (a long run).
    void setKeepLogs(bool keep);
    // Also hands every event line to sink, on the thread that logs it.
    void setLogSink(std::function<void(const std::string&)> sink);
    // An event line of the handlers' own.
    void log(const std::string& line);

private:
    void runOnLoop(std::function<void()> task);
    void wake();
    void loop();
    void runCommands();
    int pollTimeout() const;
    bool listen();
    void closeListenerSocket();
    void acceptClient();
    Connection* client(int number) const;
    int newestConnection() const;  // 0 when none is open
    void serveClient(int number, short events);
    void readClient(int number);
    void handleFrame(int number, const FrameHeader& header, Bytes payload);
    void answerAnnouncement(int number, const Bytes& payload);
    void handleData(int number, const FrameHeader& header, Bytes payload);
    void scheduleReply(const Request& request);
    Bytes replyFor(const Request& request);
    void sendDueReplies();
    std::optional<std::uint16_t> sendData(int number, const Bytes& payload);
    bool write(int number, const Bytes& bytes);
    void closeClient(int number, const std::string& why, bool reset);

    Script m_script;
    EventLog m_log;
    RequestTable m_handlers;

    // The hand-over to the poll thread and the close observers; guarded by m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_commandsRun;
    std::deque<std::function<void()>> m_commands;
    std::uint64_t m_commandsQueued = 0;
    std::uint64_t m_commandsDone = 0;
    bool m_loopActive = false;
    std::thread::id m_loopThread;
    std::vector<std::function<void(int)>> m_closeObservers;

    // Owned by the poll thread while it runs.
    std::thread m_thread;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<std::uint16_t> m_port;
    int m_wakeFd = -1;
    int m_listener = -1;
    // The open connections by number, and the transaction ids taken on all of them.
    std::map<int, std::unique_ptr<Connection>> m_clients;
    std::uint64_t m_idsSent = 0;
};

// A 112-byte pointer record: touch state at +0x08, x and y at +0x18/+0x20 (64-bit),
// device at +0x60, contact at +0x61, type at +0x68 (64-bit), little-endian, rest zero.
PointerRecord makePointerRecord(std::uint8_t device, std::uint8_t contact, std::uint64_t type,
                                std::uint64_t x = 0, std::uint64_t y = 0,
                                std::uint8_t touchState = 0);
std::uint64_t recordType(const PointerRecord& record);
// The records whose type is in `types` (a read-data type), in order.
std::vector<PointerRecord> recordsOfTypes(const std::vector<PointerRecord>& records, std::uint64_t types);

}  // namespace kwvirpwu
