/*
 * Runs a loopback TCP server on one poll thread that owns the listener, every client socket and
 * each connection's reply queue. Calls from other threads are wrapped as tasks by runOnLoop,
 * queued under m_mutex and run by loop() after an eventfd wake-up, while the caller blocks until a
 * ticket count shows its task has run. Incoming bytes take the path serveClient, readClient,
 * handleFrame: announcements are answered with the connection number, and data frames are logged,
 * acked as the script says and turned into queued replies that sendDueReplies sends once due.
 * start() must come before any socket work; stop() ends the thread, closes everything and releases
 * waiting callers.
 */
#include "Daemon.h"

#include "Connection.h"
#include "FrameCodec.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kwvirpwu {

namespace {

using Clock = std::chrono::steady_clock;

// Lowercase hexadecimal with a 0x prefix, e.g. 255 gives "0xff"; the longest 64-bit value needs 18
// characters plus the NUL, within 24.
std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string endpoint(const sockaddr_in& address)
{
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

// The announcement's text up to its NUL, safe to print.
std::string printableText(const Bytes& payload)
{
    std::string text;
    // Stops at the first NUL or after 64 characters and turns every byte outside printable ASCII
    // into '?', so bytes 61 62 01 63 00 64 give "ab?c".
    for (std::uint8_t byte : payload) {
        if (byte == 0 || text.size() == 64)
            break;
        text += (byte >= 0x20 && byte < 0x7f) ? static_cast<char>(byte) : '?';
    }
    return text;
}

}  // namespace

Daemon::Daemon(std::uint16_t port) : m_port(port) {}

Daemon::~Daemon() { stop(); }

bool Daemon::start()
{
    // A second start() while the thread runs reports success and does nothing.
    if (m_thread.joinable())
        return true;
    // The wake descriptor is made before the listener so that a bind failure can release it again.
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        log(std::string("cannot create the wake-up descriptor: ") + std::strerror(errno));
        return false;
    }
    if (!listen()) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
        return false;
    }
    // Cleared here because an earlier stop() left it set.
    m_stopRequested = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the thread exists, so a call made right after start() queues its task instead
        // of being skipped.
        m_loopActive = true;
    }
    m_thread = std::thread(&Daemon::loop, this);
    return true;
}

void Daemon::stop()
{
    if (!m_thread.joinable())
        return;
    // Order matters: the flag, then a wake-up so the blocked poll sees it, the join, and only then
    // the eventfd close, since the thread polls and reads that descriptor until it exits.
    m_stopRequested = true;
    wake();
    m_thread.join();
    ::close(m_wakeFd);
    m_wakeFd = -1;
}

std::uint16_t Daemon::port() const { return m_port; }

void Daemon::setReply(std::uint64_t code, Bytes bytes)
{
    // The bytes live in the handler and a copy is returned for every request of the code.
    setCodeHandler(code, [bytes = std::move(bytes)](const Request&) { return std::optional<Bytes>(bytes); });
}

RequestTable& Daemon::handlers() { return m_handlers; }

void Daemon::setCodeHandler(std::uint64_t code, RequestHandler handler) { m_handlers.set(code, std::move(handler)); }

void Daemon::setReplyHandler(RequestHandler handler) { m_script.setReplyHandler(std::move(handler)); }

void Daemon::setReplyDelay(std::uint64_t code, std::chrono::milliseconds delay) { m_script.setReplyDelay(code, delay); }

void Daemon::setNoReply(std::uint64_t code, bool silent) { m_script.setNoReply(code, silent); }

void Daemon::setNoReplyTo(std::uint64_t code, int nth) { m_script.setNoReplyTo(code, nth); }

void Daemon::setAnswerAnnouncements(bool answer) { m_script.setAnswerAnnouncements(answer); }

void Daemon::setAckMode(AckMode mode) { m_script.setAckMode(mode); }

bool Daemon::sendAck(std::uint16_t id)
{
    bool sent = false;
    // The captures by reference stay valid because runOnLoop blocks until the task has run; when
    // the loop is not active the task is skipped and false is returned.
    runOnLoop([&] { sent = write(newestConnection(), encodeFrame(kAck, id)); });
    return sent;
}

void Daemon::dropConnection()
{
    runOnLoop([&] {
        // newestConnection() gives 0 when nothing is open, and then nothing is closed.
        if (const int newest = newestConnection())
            closeClient(newest, "closed by the daemon", false);
    });
}

void Daemon::resetConnection()
{
    runOnLoop([&] {
        if (const int newest = newestConnection())
            closeClient(newest, "reset by the daemon", true);
    });
}

void Daemon::dropOnNextRequest(bool reset, int frames) { m_script.dropOnNextRequest(reset, frames); }

void Daemon::closeListener()
{
    runOnLoop([&] { closeListenerSocket(); });
}

bool Daemon::openListener()
{
    bool listening = false;
    // Already listening counts as success; otherwise listen() binds m_port again, which after a
    // start on port 0 holds the port the kernel chose.
    runOnLoop([&] { listening = m_listener >= 0 || listen(); });
    return listening;
}

bool Daemon::sendFrame(std::uint8_t type, std::uint16_t id, Bytes payload)
{
    bool sent = false;
    runOnLoop([&] { sent = write(newestConnection(), encodeFrame(type, id, payload)); });
    return sent;
}

bool Daemon::sendBytes(Bytes bytes)
{
    bool sent = false;
    runOnLoop([&] { sent = write(newestConnection(), bytes); });
    return sent;
}

std::optional<std::uint16_t> Daemon::sendPointerData(const std::vector<PointerRecord>& records, int connection)
{
    // Built on the caller's thread: the kind byte and then each 112-byte record back to back, so
    // three records give 1 + 336 = 337 bytes.
    Bytes payload{kPointerDataKind};
    for (const PointerRecord& record : records)
        payload.insert(payload.end(), record.begin(), record.end());
    std::optional<std::uint16_t> id;
    runOnLoop([&] {
        // Connection 0 means the newest open connection.
        const int number = connection != 0 ? connection : newestConnection();
        id = sendData(number, payload);
        if (id)
            log("connection " + std::to_string(number) + ": pointer data, " + std::to_string(records.size()) +
                " records, frame " + std::to_string(*id));
    });
    return id;
}

std::optional<std::uint16_t> Daemon::sendPayload(Bytes payload)
{
    std::optional<std::uint16_t> id;
    runOnLoop([&] { id = sendData(newestConnection(), payload); });
    return id;
}

void Daemon::onConnectionClosed(std::function<void(int connection)> observer)
{
    // Under m_mutex because closeClient copies this list under the same lock on the poll thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeObservers.push_back(std::move(observer));
}

std::vector<Frame> Daemon::frames() const { return m_log.frames(); }

std::size_t Daemon::frameCount() const { return m_log.frameCount(); }

std::vector<Request> Daemon::requests() const { return m_log.requests(); }

std::vector<std::string> Daemon::events() const { return m_log.events(); }

int Daemon::connections() const { return m_log.connections(); }

bool Daemon::waitUntil(std::function<bool()> condition, std::chrono::milliseconds timeout) const
{
    return m_log.waitUntil(condition, timeout);
}

void Daemon::clearLogs() { m_log.clear(); }

void Daemon::setKeepLogs(bool keep) { m_log.setKeep(keep); }

void Daemon::setLogSink(std::function<void(const std::string&)> sink) { m_log.setSink(std::move(sink)); }

void Daemon::log(const std::string& line) { m_log.add(line); }

// Runs task on the poll thread and waits for it; at once when called there (from a handler).
// Nothing runs while the loop is not active.
void Daemon::runOnLoop(std::function<void()> task)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // On the poll thread the task runs inline with the lock released: queuing it there would wait
    // for the loop forever, and tasks such as closeClient take m_mutex themselves.
    if (std::this_thread::get_id() == m_loopThread) {
        lock.unlock();
        task();
        return;
    }
    if (!m_loopActive)
        return;
    m_commands.push_back(std::move(task));
    // Tickets follow queue order and m_commandsDone only grows, so the third task queued gets
    // ticket 3 and its caller returns once done reaches 3, whether by runCommands or by loop()
    // discarding the queue at exit.
    const std::uint64_t ticket = ++m_commandsQueued;
    wake();
    m_commandsRun.wait(lock, [&] { return m_commandsDone >= ticket; });
}

void Daemon::wake()
{
    const std::uint64_t one = 1;
    // The result is ignored: any nonzero counter already makes the descriptor readable for the
    // next poll.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void Daemon::loop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded so that runOnLoop can tell calls made from handlers on this thread and run them
        // inline.
        m_loopThread = std::this_thread::get_id();
    }
    // Each pass runs queued tasks, sends replies already due, polls, serves what is ready and ends
    // in m_log.note() so waitUntil callers check their condition again.
    while (!m_stopRequested) {
        runCommands();
        sendDueReplies();

        // fds[0] is the wake descriptor, fds[1..n] the clients in the order kept in polled, and
        // the listener, when open, comes last.
        std::vector<pollfd> fds{{m_wakeFd, POLLIN, 0}};
        std::vector<int> polled;
        for (const auto& [number, client] : m_clients) {
            // POLLOUT is asked for only while output waits, otherwise poll would return at once
            // for every writable socket.
            fds.push_back({client->fd(), static_cast<short>(POLLIN | (client->wantsWrite() ? POLLOUT : 0)), 0});
            polled.push_back(number);
        }
        const bool listening = m_listener >= 0;
        if (listening)
            fds.push_back({m_listener, POLLIN, 0});

        // pollTimeout bounds the sleep by the next due reply; an interrupted poll starts the pass
        // again.
        if (::poll(fds.data(), fds.size(), pollTimeout()) < 0) {
            if (errno == EINTR)
                continue;
            log(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            std::uint64_t drained;
            // One read of a non-semaphore eventfd resets its counter to zero, so several wake-ups
            // collapse into one.
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &drained, sizeof drained);
        }
        // The connections first: an accept may reuse the number of a descriptor closed meanwhile.
        for (std::size_t i = 0; i < polled.size(); ++i)
            serveClient(polled[i], fds[i + 1].revents);
        if (listening && fds.back().revents != 0)
            acceptClient();
        m_log.note();
    }
    // After the stop every connection is closed, with its observers told, and then the listener.
    while (!m_clients.empty())
        closeClient(m_clients.begin()->first, "closed by the daemon (stopping)", false);
    closeListenerSocket();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loopActive = false;
        m_loopThread = std::thread::id();
        m_commands.clear();
        // Queued tasks are dropped and m_commandsDone jumps to the queued count, so every caller
        // blocked in runOnLoop returns; with m_loopActive false later calls skip their task.
        m_commandsDone = m_commandsQueued;
    }
    m_commandsRun.notify_all();
    m_log.note();
}

void Daemon::runCommands()
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping the queue out lets the tasks run without m_mutex, which they may take, and lets
        // new tasks queue meanwhile for the next pass.
        batch.swap(m_commands);
    }
    if (batch.empty())
        return;
    for (auto& task : batch)
        task();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted only after the whole batch has run, so no caller returns before its own task is
        // done.
        m_commandsDone += batch.size();
    }
    m_commandsRun.notify_all();
    m_log.note();
}

int Daemon::pollTimeout() const
{
    std::optional<Clock::time_point> next;
    for (const auto& entry : m_clients) {
        // Only each connection's front reply counts, matching sendDueReplies, which sends a
        // connection's replies strictly in queue order.
        const std::deque<Connection::PendingReply>& replies = entry.second->replies();
        if (!replies.empty() && (!next || replies.front().due < *next))
            next = replies.front().due;
    }
    if (!next)
        return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    // Milliseconds are truncated, so one is added: 4.3 ms left gives 4 + 1 = 5 and poll does not
    // return before the reply is due; an overdue reply gives 0, and no pending reply gives -1, a
    // wait without limit.
    return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

bool Daemon::listen()
{
    const std::string where = "127.0.0.1:" + std::to_string(m_port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log("cannot listen on " + where + ": " + std::strerror(errno));
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    socklen_t length = sizeof address;
    // The listener binds to the loopback address only, with a backlog of 8.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(fd, 8) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        // errno is saved before close() can change it.
        const int error = errno;
        ::close(fd);
        log("cannot listen on " + where + ": " + std::strerror(error));
        return false;
    }
    // With port 0, getsockname gives the port the kernel chose; it is kept for port() and for a
    // later openListener.
    m_port = ntohs(address.sin_port);
    m_listener = fd;
    log("listening on " + endpoint(address));
    return true;
}

void Daemon::closeListenerSocket()
{
    // Closing when not listening does nothing.
    if (m_listener < 0)
        return;
    ::close(m_listener);
    m_listener = -1;
    log("listener closed");
}

void Daemon::acceptClient()
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // No pending connection, an interruption or a connection aborted before the accept is not
        // logged.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            log(std::string("accept failed: ") + std::strerror(errno));
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int number = m_log.addConnection();
    // Above every id sent so far: a client that reconnects drops a first frame that repeats
    // the last id it got, and a first frame with id 0.
    auto firstId = static_cast<std::uint16_t>(m_idsSent + 1);
    // E.g. with 10 ids sent so far the new connection starts at 11; with 65535 sent, 65536
    // truncates to 0, which is replaced by 1.
    if (firstId == 0)
        firstId = 1;
    // m_clients is ordered by number, which newestConnection relies on.
    m_clients.emplace(number, std::make_unique<Connection>(fd, number, firstId));
    log("connection " + std::to_string(number) + " accepted from " + endpoint(peer));
}

Connection* Daemon::client(int number) const
{
    const auto found = m_clients.find(number);
    return found == m_clients.end() ? nullptr : found->second.get();
}

// The highest-numbered open connection, the last key of the ordered map.
int Daemon::newestConnection() const { return m_clients.empty() ? 0 : m_clients.rbegin()->first; }

void Daemon::serveClient(int number, short events)
{
    Connection* connection = client(number);
    // A number already closed earlier in the same pass is skipped.
    if (!connection || events == 0)
        return;
    // Pending output is flushed before reading; a failed flush closes the connection and skips the
    // read.
    if ((events & POLLOUT) && !connection->flush()) {
        closeClient(number, "lost: " + connection->error(), false);
        return;
    }
    // Hang-ups and errors also lead to readClient, where receive() reports the end or the failure
    // and the connection is closed.
    if (events & (POLLIN | POLLHUP | POLLERR))
        readClient(number);
}

void Daemon::readClient(int number)
{
    Connection* connection = client(number);
    // The socket is read once, then every complete frame already buffered is decoded and handled,
    // even when this read also saw the end of the stream, so frames sent just before a close are
    // still logged.
    const Connection::ReadResult result = connection->receive();
    FrameHeader header;
    Bytes payload;
    for (;;) {
        const FrameDecoder::Status status = connection->decoder().next(header, payload);
        if (status == FrameDecoder::Status::NeedMore)
            break;
        if (status == FrameDecoder::Status::UnknownType) {
            // Frames before the bad one have already been handled; the connection is closed
            // without reading further.
            closeClient(number, "dropped: unknown frame type " + std::to_string(header.type), false);
            return;
        }
        if (status == FrameDecoder::Status::Oversized) {
            closeClient(number,
                        "dropped: payload length " + std::to_string(header.length) + " above the limit of " +
                            std::to_string(kMaxClientPayload),
                        false);
            return;
        }
        handleFrame(number, header, std::move(payload));
        // A handler may have closed this connection (a scripted drop, a failed write), which
        // destroys the Connection, so it is looked up again.
        connection = client(number);
        if (!connection)
            return;
    }
    if (result == Connection::ReadResult::Closed) {
        // Bytes of an unfinished frame still buffered, e.g. a 3-byte fragment of a header gives "3
        // bytes left over".
        const std::size_t left = connection->decoder().pending();
        closeClient(number,
                    left == 0 ? "closed by the client"
                              : "closed by the client in the middle of a frame (" + std::to_string(left) +
                                    " bytes left over)",
                    false);
    } else if (result == Connection::ReadResult::Failed) {
        closeClient(number, "lost: " + connection->error(), false);
    }
}

void Daemon::handleFrame(int number, const FrameHeader& header, Bytes payload)
{
    // Every decoded frame is logged first, whatever its type; types other than announcements and
    // data frames get no further handling.
    m_log.addFrame({header.type, header.id, header.length, payload, number});
    if (header.type == kDataInit)
        answerAnnouncement(number, payload);
    else if (header.type == kData)
        handleData(number, header, std::move(payload));
}

void Daemon::answerAnnouncement(int number, const Bytes& payload)
{
    const std::string node = std::to_string(number);
    const std::string line = "connection " + node + ": announcement \"" + printableText(payload) + "\"";
    if (!m_script.answersAnnouncements()) {
        log(line + " left unanswered");
        return;
    }
    // The answer is an announcement frame with id 0 whose payload is the connection number as
    // decimal text, e.g. "3" for connection 3.
    if (write(number, encodeFrame(kDataInit, 0, Bytes(node.begin(), node.end()))))
        log(line + " answered with node " + node);
}

void Daemon::handleData(int number, const FrameHeader& header, Bytes payload)
{
    const std::string where = " (connection " + std::to_string(number) + ", frame " + std::to_string(header.id) + ")";
    std::optional<Request> request;
    // A payload whose header does not decode leaves request empty, yet the frame is still logged,
    // acked as the mode says and then left unanswered.
    if (const std::optional<RequestHeader> fields = decodeRequestHeader(payload)) {
        request = Request{fields->code, fields->device, fields->inLength, fields->outLength,
                          Bytes(payload.begin() + kRequestHeaderSize, payload.end()), header.id, number};
    }
    // The script in force when the frame came decides, even when a test
    // that waits for the logged request changes it at once.
    const std::optional<bool> withReset = m_script.takeDrop();
    const AckMode ackMode = m_script.ackMode();
    // The request is logged before any drop, so a scripted drop still leaves it in requests().
    if (request)
        m_log.addRequest(*request);
    if (withReset) {
        log("data frame" + where + " received, dropping the connection as scripted");
        closeClient(number, *withReset ? "reset by the daemon" : "closed by the daemon", *withReset);
        return;
    }
    // Auto acks with the frame's id, Wrong with id + 1 (65535 wraps to 0), other modes send none;
    // a failed ack write has already closed the connection, so no reply is scheduled.
    if (ackMode == AckMode::Auto && !write(number, encodeFrame(kAck, header.id)))
        return;
    if (ackMode == AckMode::Wrong && !write(number, encodeFrame(kAck, static_cast<std::uint16_t>(header.id + 1))))
        return;
    if (!request) {
        log("data frame" + where + " of " + std::to_string(payload.size()) + " bytes is no request, not answered");
        return;
    }
    scheduleReply(*request);
}

void Daemon::scheduleReply(const Request& request)
{
    // The plan is read per request, so delays and silence set between two requests of a code take
    // effect on the second.
    const ReplyPlan plan = m_script.planFor(request.code);
    const std::string line = "request code " + hex(request.code) + " device " + std::to_string(request.device) +
                             " in " + std::to_string(request.inLength) + " out " +
                             std::to_string(request.outLength) + " (connection " +
                             std::to_string(request.connection) + ", frame " + std::to_string(request.frameId) + ")";
    if (plan.silent) {
        log(line + ": not answered");
        return;
    }
    // Built at once, even when the reply is delayed, so the handlers see the request now.
    const Bytes reply = replyFor(request);
    // Looked up after replyFor, since a handler may have closed the connection.
    Connection* connection = client(request.connection);
    if (!connection) {
        log(line + ": connection gone before the reply");
        return;
    }
    Bytes payload{kReplyKind};
    payload.insert(payload.end(), reply.begin(), reply.end());
    // The payload is kReplyKind followed by the reply bytes; the call below sends it right away
    // when the delay is zero and no reply ahead of it is still waiting.
    connection->replies().push_back({Clock::now() + plan.delay, std::move(payload)});
    log(line + ": reply of " + std::to_string(reply.size()) + " bytes" +
        (plan.delay.count() > 0 ? " in " + std::to_string(plan.delay.count()) + " ms" : ""));
    sendDueReplies();
}

Bytes Daemon::replyFor(const Request& request)
{
    // Both handlers are copied before either runs, so a generic handler that changes the code's
    // handler does not change this request's answer.
    const RequestHandler generic = m_script.replyHandler();
    const RequestHandler forCode = m_handlers.find(request.code);
    if (generic)
        if (std::optional<Bytes> reply = generic(request))
            return *reply;
    if (forCode)
        if (std::optional<Bytes> reply = forCode(request))
            return *reply;
    // Neither handler answered: outLength zero bytes capped at kMaxDefaultReply, so outLength
    // 100000 gives 65535 bytes and 0 an empty reply.
    return Bytes(static_cast<std::size_t>(std::min(request.outLength, kMaxDefaultReply)), 0);
}

void Daemon::sendDueReplies()
{
    const auto now = Clock::now();
    std::vector<int> numbers;
    // The numbers are copied first and each connection looked up again per reply, because sendData
    // can close a connection on a failed write and erase it from m_clients.
    for (const auto& entry : m_clients)
        numbers.push_back(entry.first);
    for (const int number : numbers) {
        for (Connection* connection = client(number);
             connection && !connection->replies().empty() && connection->replies().front().due <= now;
             connection = client(number)) {
            const Bytes payload = std::move(connection->replies().front().payload);
            connection->replies().pop_front();
            sendData(number, payload);
        }
    }
}

std::optional<std::uint16_t> Daemon::sendData(int number, const Bytes& payload)
{
    Connection* connection = client(number);
    if (!connection)
        return std::nullopt;
    // The id is taken and m_idsSent raised before the write, so a failed write still uses up the
    // id and yields nullopt.
    const std::uint16_t id = connection->takeTxId();
    ++m_idsSent;
    if (!write(number, encodeFrame(kData, id, payload)))
        return std::nullopt;
    return id;
}

bool Daemon::write(int number, const Bytes& bytes)
{
    Connection* connection = client(number);
    if (!connection)
        return false;
    if (connection->send(bytes))
        return true;
    // The connection is closed here on failure, so callers must look it up again afterwards.
    closeClient(number, "lost: " + connection->error(), false);
    return false;
}

void Daemon::closeClient(int number, const std::string& why, bool reset)
{
    const auto found = m_clients.find(number);
    // An unknown number is ignored, so closing twice is harmless.
    if (found == m_clients.end())
        return;
    // Counted before the Connection is destroyed by the erase.
    const std::size_t discarded = found->second->replies().size();
    found->second->close(reset);
    m_clients.erase(found);
    log("connection " + std::to_string(number) + " " + why +
        (discarded > 0 ? ", " + std::to_string(discarded) + " pending replies discarded" : ""));
    std::vector<std::function<void(int)>> observers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied under m_mutex and called without it, so an observer may register observers or
        // call daemon methods that take the lock.
        observers = m_closeObservers;
    }
    for (const auto& observer : observers)
        observer(number);
}

PointerRecord makePointerRecord(std::uint8_t device, std::uint8_t contact, std::uint64_t type, std::uint64_t x,
                                std::uint64_t y, std::uint8_t touchState)
{
    // Starts all zero; each field goes to its fixed offset, the 64-bit ones as 8 little-endian
    // bytes.
    PointerRecord record{};
    record[0x08] = touchState;
    storeLittleEndian(&record[0x18], x, 8);
    storeLittleEndian(&record[0x20], y, 8);
    record[0x60] = device;
    record[0x61] = contact;
    storeLittleEndian(&record[0x68], type, 8);
    return record;
}

std::uint64_t recordType(const PointerRecord& record) { return loadLittleEndian(&record[0x68], 8); }

std::vector<PointerRecord> recordsOfTypes(const std::vector<PointerRecord>& records, std::uint64_t types)
{
    std::vector<PointerRecord> kept;
    std::copy_if(records.begin(), records.end(), std::back_inserter(kept),
                 [types](const PointerRecord& record) { return (recordType(record) & types) != 0; });
    return kept;
}

}  // namespace kwvirpwu
