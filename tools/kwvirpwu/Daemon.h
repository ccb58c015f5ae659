// Stand-in for the driver daemon kwvirpwu: a TCP server on 127.0.0.1 speaking the framed
// daemon link, with a thread-safe scripting interface for tests.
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

    explicit Daemon(std::uint16_t port = kDefaultPort);  // port 0: an ephemeral port, see port()
    ~Daemon();                                           // stops
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool start();                 // listens and starts the poll thread; false when the port cannot be bound
    void stop();                  // closes connection and listener, ends the thread; start() may follow
    std::uint16_t port() const;   // the port listened on (the bound one after start with port 0)

    // Replies: the reply handler first, then the code's handler in the request table, else
    // outLength zero bytes (at most 65,535). Replies leave in request order.
    RequestTable& handlers();                                            // the table the driver model and simulators plug into
    void setReply(std::uint64_t code, Bytes bytes);                      // the code's handler answers these bytes
    void setCodeHandler(std::uint64_t code, RequestHandler handler);     // handlers().set: empty removes it and setReply's bytes
    void setReplyHandler(RequestHandler handler);                        // generic handler for every code, asked first
    void setReplyDelay(std::uint64_t code, std::chrono::milliseconds delay);  // reply later; the loop runs on and the ack stays immediate
    void setNoReply(std::uint64_t code, bool silent);                    // acknowledge requests of the code but never answer them
    void setNoReplyTo(std::uint64_t code, int nth);                      // one shot: the nth request of the code from now on (1: the next) stays unanswered

    // Faults.
    void setAnswerAnnouncements(bool answer);  // false: announcements stay unanswered
    void setAckMode(AckMode mode);             // how data frames are acknowledged, see AckMode
    bool sendAck(std::uint16_t id);            // ack header {2, id, 0} now; false without a client
    void dropConnection();                     // closes the client connection (orderly end)
    void resetConnection();                    // closes it with an RST (SO_LINGER 0)
    void dropOnNextRequest(bool reset = false);  // one shot: the next data frame is logged, then the connection closes unacked and unanswered
    void closeListener();                      // stops listening; the client connection stays
    bool openListener();                       // listens again on the same port (SO_REUSEADDR); true when listening
    bool sendFrame(std::uint8_t type, std::uint16_t id, Bytes payload);  // one frame with any type and id, the length being the payload's
    bool sendBytes(Bytes bytes);               // raw bytes as given: partial frames, absurd headers

    // Data frames with the daemon's own transaction ids (1, 2, ... 65535, 0, 1, ... per Daemon
    // object); nullopt without a client, else the id used.
    std::optional<std::uint16_t> sendPointerData(const std::vector<PointerRecord>& records);  // one frame: byte 2 + the records
    std::optional<std::uint16_t> sendPayload(Bytes payload);  // one data frame with an arbitrary payload

    // Logs and waits.
    std::vector<Frame> frames() const;         // every frame received, in order
    std::size_t frameCount() const;            // frames().size() without the copy
    std::vector<Request> requests() const;     // every request received, in order
    std::vector<std::string> events() const;   // text log: connections, drops, announcements, requests, pointer frames, listener
    int connections() const;                   // connections accepted so far (not reset by clearLogs)
    bool waitUntil(std::function<bool()> condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;  // true once condition() holds; re-evaluated after every daemon event
    void clearLogs();                          // empties frames, requests and events
    void setKeepLogs(bool keep);               // false: frames, requests and events are no longer kept (a long run)
    void setLogSink(std::function<void(const std::string&)> sink);  // also hands every event line to sink (on the thread that logs it)
    void log(const std::string& line);         // adds an event line (for the code handlers' own events)

private:
    struct PendingReply {
        std::chrono::steady_clock::time_point due;
        Bytes payload;
        int connection;
    };

    void runOnLoop(std::function<void()> task);
    void wake();
    void loop();
    void runCommands();
    int pollTimeout() const;
    bool listen();
    void closeListenerSocket();
    void acceptClient();
    void readClient();
    void handleFrame(const FrameHeader& header, Bytes payload);
    void answerAnnouncement(const Bytes& payload);
    void handleData(const FrameHeader& header, Bytes payload);
    void scheduleReply(const Request& request);
    Bytes replyFor(const Request& request);
    void sendDueReplies();
    std::optional<std::uint16_t> sendData(const Bytes& payload);
    bool write(const Bytes& bytes);
    void closeClient(const std::string& why, bool reset);

    Script m_script;
    EventLog m_log;
    RequestTable m_handlers;

    // The hand-over to the poll thread; guarded by m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_commandsRun;
    std::deque<std::function<void()>> m_commands;
    std::uint64_t m_commandsQueued = 0;
    std::uint64_t m_commandsDone = 0;
    bool m_loopActive = false;
    std::thread::id m_loopThread;

    // Owned by the poll thread while it runs.
    std::thread m_thread;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<std::uint16_t> m_port;
    int m_wakeFd = -1;
    int m_listener = -1;
    std::unique_ptr<Connection> m_client;
    std::deque<PendingReply> m_pendingReplies;
    std::uint16_t m_nextTxId = 1;
};

// A 112-byte pointer record: touch state at +0x08, x and y at +0x18/+0x20 (64-bit),
// device at +0x60, contact at +0x61, type at +0x68 (64-bit), little-endian, rest zero.
PointerRecord makePointerRecord(std::uint8_t device, std::uint8_t contact, std::uint64_t type,
                                std::uint64_t x = 0, std::uint64_t y = 0,
                                std::uint8_t touchState = 0);

}  // namespace kwvirpwu
