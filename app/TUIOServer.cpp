/*
 * Keeps an ordered list of touch contacts and reports them to one UDP target as TUIO cursor and
 * object bundles, encoded with oscpack. connectTUIOTarget resolves and test-connects the target
 * before it builds oscpack's socket, so that a failure comes with a reason. The server runs only
 * once it holds a socket, and Start can try again later with a new connection. AddCursor,
 * MoveCursor and RemoveCursor edit the cursor vector and a list of changed places tied to the
 * current frame number. SendPacket, called once per tick, sends a frame of the changed cursors or
 * an idle refresh, then advances frameSeq. Every cursor bundle shares one encoded alive element,
 * which is copied in after the bundle header just before sending.
 */
#include "TUIOServer.h"

#include "linux/linuxMisc.h"

#include <ip/UdpSocket.h>
#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const cursorProfile = "/tuio/2Dcur";
const char* const objectProfile = "/tuio/2Dobj";

// initializeServer clamps the requested buffer size between this value and defaultBufferSize.
constexpr int minimumBufferSize = 576;
// When nothing changes, a cursor bundle and an object bundle are each sent again once more than
// this many milliseconds have passed since the last one of their kind.
constexpr double idleIntervalMs = 1000.0;
// A "set" element with its length, and with the closing "fseq" element too.
constexpr size_t setBytes = 56;
constexpr size_t setAndFseqBytes = 88;
// "#bundle" and the time tag.
constexpr size_t bundleHeaderBytes = 16;
// The alive element of 256 cursors, the most one device has.
constexpr size_t aliveBytesOf256 = 4 + 1308;

// Trailing whitespace is stripped from the cause so the result stays on one line; for example, the
// cause "Timed out\n" gives "what (Timed out)".
std::string withCause(const std::string& what, std::string cause)
{
    while (!cause.empty() && std::isspace(static_cast<unsigned char>(cause.back())))
        cause.pop_back();
    return what + " (" + cause + ")";
}

// The host's IPv4 address, or why there is none.
std::optional<unsigned long> resolveHost(const char* host, std::string& failure)
{
    // Only IPv4 datagram addresses are requested, which matches the sockaddr_in cast below and the
    // unsigned long address that IpEndpointName is given.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A null host is reported as EAI_NONAME without calling getaddrinfo.
    const int result = host ? getaddrinfo(host, nullptr, &hints, &found) : EAI_NONAME;
    if (result != 0) {
        // With EAI_SYSTEM the cause is in errno, not in gai_strerror's text.
        failure = withCause("the name does not resolve",
                            result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result));
        return std::nullopt;
    }
    // Only the first result is used. Its address is in network order and is turned into host order
    // here.
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const unsigned long ip = ntohl(address->sin_addr.s_addr);
    // The list is freed only after the address has been read, because address points into it.
    freeaddrinfo(found);
    return ip;
}

// Why no socket can be connected to the address, or nothing when one can:
// oscpack's socket only says that it failed.
std::string connectFailure(unsigned long ip, int port)
{
    // This socket is only a probe. Calling connect on a UDP socket sends nothing, but it fails
    // when there is no route, and its errno gives the reason.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return withCause("no socket can be made", std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(static_cast<uint32_t>(ip));
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // errno is saved before close, because close could overwrite it.
    const int error = errno;
    close(fd);
    if (connected)
        return {};
    const bool noRoute = error == ENETUNREACH || error == EHOSTUNREACH;
    return withCause(noRoute ? "no route to the host" : "the socket cannot be connected", std::strerror(error));
}

void reportCursorError(const char* attempt, int id)
{
    std::cerr << "TUIOServer error: attempting to " << attempt << ", cursorID = " << id
              << std::endl;
}

} // namespace

double milliseconds()
{
    return secondsClock() * 1000.0;
}

int32_t nextSequenceNumber(int32_t number)
{
    return number == INT32_MAX ? 0 : number + 1;
}

// The step is measured from the last calculation, not from the last change. For example, moving
// 0.1 in x over 50 ms gives an xSpeed of 0.1 / 0.05 = 2.0.
void CalculateCursorSpeedAndAcceleration(_TUIOCursor& cursor)
{
    double dt = (cursor.timeMs - cursor.lastTimeMs) / 1000.0;
    // The negated comparison also catches a NaN step, because every comparison with NaN is false.
    if (!(dt > 0.0))
        dt = 1.0;
    const double dx = cursor.x - cursor.lastX;
    const double dy = cursor.y - cursor.lastY;
    cursor.xSpeed = dx / dt;
    cursor.ySpeed = dy / dt;
    cursor.motionSpeed = std::sqrt(dx * dx + dy * dy) / dt;
    cursor.motionAccel = (cursor.motionSpeed - cursor.lastMotionSpeed) / dt;
    // The current values become the baseline for the next call. A second call without a change
    // therefore sees a zero step, uses one second, and gives speed 0.
    cursor.lastMotionSpeed = cursor.motionSpeed;
    cursor.lastX = cursor.x;
    cursor.lastY = cursor.y;
    cursor.lastTimeMs = cursor.timeMs;
}

// These are defined out of line because UdpTransmitSocket is only forward-declared in the header,
// and unique_ptr needs the complete type wherever it is moved or destroyed.
TUIOConnection::TUIOConnection() = default;
TUIOConnection::TUIOConnection(TUIOConnection&&) noexcept = default;
TUIOConnection& TUIOConnection::operator=(TUIOConnection&&) noexcept = default;
TUIOConnection::~TUIOConnection() = default;

// The checks run in order: port range, name, route, then oscpack's socket. The first failure fills
// failure and leaves socket null.
TUIOConnection connectTUIOTarget(const char* host, int port)
{
    TUIOConnection connection;
    // For example, port 0 gives "port 0 is outside 1..65535".
    if (port < 1 || port > 65535) {
        connection.failure = "port " + std::to_string(port) + " is outside 1..65535";
        return connection;
    }
    const std::optional<unsigned long> ip = resolveHost(host, connection.failure);
    if (!ip)
        return connection;
    connection.failure = connectFailure(*ip, port);
    if (!connection.failure.empty())
        return connection;
    // oscpack's constructor throws when it fails, and its message becomes the cause.
    try {
        connection.socket = std::make_unique<UdpTransmitSocket>(IpEndpointName(*ip, port));
    } catch (const std::exception& error) {
        connection.failure = withCause("the socket cannot be made", error.what());
    }
    return connection;
}

TUIOServer::TUIOServer() : TUIOServer("127.0.0.1", 3333) {}

// The connection is made inside the delegated call, before any member is set up.
TUIOServer::TUIOServer(const char* host, int port, int bufferSize, Clock clock)
    : TUIOServer(host, port, connectTUIOTarget(host, port), bufferSize, std::move(clock))
{
}

// A null host gives a target such as ":3333", used only in messages.
TUIOServer::TUIOServer(const char* host, int port, TUIOConnection connection, int bufferSize, Clock clock)
    : clock(std::move(clock)), target(std::string(host ? host : "") + ":" + std::to_string(port))
{
    initializeServer(std::move(connection), bufferSize);
}

// Empty alive lists with fseq -1 announce that no cursors or objects remain.
TUIOServer::~TUIOServer()
{
    if (Initialized()) {
        sendEmptyCursorBundle();
        sendEmptyObjectBundle();
    }
}

bool TUIOServer::Initialized() const
{
    // initializeServer creates buffer and stream even without a socket, so in practice the socket
    // alone decides.
    return socket && buffer && stream;
}

void TUIOServer::initializeServer(TUIOConnection connection, int requestedSize)
{
    // For example, 100 becomes 576 and 100000 becomes 65536.
    bufferSize = static_cast<size_t>(
        std::clamp(requestedSize, minimumBufferSize, defaultBufferSize));
    buffer = std::make_unique<char[]>(bufferSize);
    stream = std::make_unique<osc::OutboundPacketStream>(buffer.get(), bufferSize);
    aliveElement.reserve(aliveBytesOf256);
    nextSessionId = 0;
    frameSeq = 0;
    updated = false;
    lastCursorBundleMs = lastObjectBundleMs = clock();
    if (!connection.socket)
        std::cerr << "Failed to create OSC socket.  TUIOServer is not initialized!" << std::endl;
    // With a null socket, Start reports the failure and the server stays uninitialized until a
    // later Start succeeds.
    Start(std::move(connection));
}

bool TUIOServer::Start(TUIOConnection connection)
{
    // A running server keeps its socket and discards the new connection.
    if (Initialized())
        return true;
    if (!connection.socket) {
        reportFailure(connection.failure);
        return false;
    }
    socket = std::move(connection.socket);
    // The idle timers restart from now, so the first refreshes come a full interval after the
    // empty bundles.
    lastCursorBundleMs = lastObjectBundleMs = clock();
    sendEmptyCursorBundle();
    sendEmptyObjectBundle();
    return true;
}

void TUIOServer::reportFailure(const std::string& failure)
{
    // Repeated attempts that fail for the same reason write it only once.
    if (failure == lastFailure)
        return;
    lastFailure = failure;
    std::cerr << "TUIOServer: cannot start on " << target << ": " << failure << std::endl;
}

// Binary search over the ascending cursorId. It returns the first cursor whose id is not less than
// id, so callers must check for equality, and AddCursor uses the same position to insert.
std::vector<_TUIOCursor>::iterator TUIOServer::findCursor(int id)
{
    return std::lower_bound(cursors.begin(), cursors.end(), id,
                            [](const _TUIOCursor& cursor, int key) { return cursor.cursorId < key; });
}

void TUIOServer::AddCursor(int id, double x, double y)
{
    const auto at = findCursor(id);
    if (at != cursors.end() && at->cursorId == id) {
        reportCursorError("add cursor that already exists", id);
        return;
    }
    _TUIOCursor cursor;
    // Session ids come from a counter that is never reused until it wraps, so a contact that lifts
    // and returns gets a new one.
    cursor.sessionId = nextSessionId;
    cursor.cursorId = id;
    // Setting frame to frameSeq marks the new cursor as changed in the current frame.
    cursor.frame = frameSeq;
    cursor.x = cursor.lastX = x;
    cursor.y = cursor.lastY = y;
    cursor.timeMs = cursor.lastTimeMs = clock();
    // The sync must happen before the shift below, so that changedPlaces describes this frame
    // before its indices move.
    syncChangedCursors();
    const size_t place = static_cast<size_t>(at - cursors.begin());
    // Places at or after the insertion point move up by one. For example, the list {0,2} with
    // insertion at 1 becomes {0,3}, and then 1 is appended.
    for (size_t& listed : changedPlaces)
        listed += listed >= place ? 1 : 0;
    changedPlaces.push_back(place);
    cursors.insert(at, cursor);
    nextSessionId = nextSequenceNumber(nextSessionId);
    updated = true;
    // A session id joined the list, so the alive element must be encoded again.
    aliveStale = true;
}

void TUIOServer::MoveCursor(int id, double x, double y)
{
    const auto found = findCursor(id);
    if (found == cursors.end() || found->cursorId != id) {
        reportCursorError("move cursor that does not exist", id);
        return;
    }
    _TUIOCursor& cursor = *found;
    syncChangedCursors();
    // A cursor that already changed in this frame stays listed once; only its first change adds
    // its place.
    if (cursor.frame != frameSeq)
        changedPlaces.push_back(static_cast<size_t>(found - cursors.begin()));
    cursor.x = x;
    cursor.y = y;
    cursor.timeMs = clock();
    cursor.frame = frameSeq;
    updated = true;
}

void TUIOServer::RemoveCursor(int id)
{
    const auto found = findCursor(id);
    if (found == cursors.end() || found->cursorId != id) {
        reportCursorError("remove cursor that does not exist", id);
        return;
    }
    syncChangedCursors();
    const size_t place = static_cast<size_t>(found - cursors.begin());
    // The removed place leaves the list and later places move down. For example, {0,2,3} with
    // place 2 removed becomes {0,2}.
    changedPlaces.erase(std::remove(changedPlaces.begin(), changedPlaces.end(), place), changedPlaces.end());
    for (size_t& listed : changedPlaces)
        listed -= listed > place ? 1 : 0;
    cursors.erase(found);
    updated = true;
    aliveStale = true;
}

void TUIOServer::SendPacket()
{
    if (!Initialized())
        return;
    const double now = clock();
    bool sent = false;
    // A frame goes out when something changed. Otherwise, after more than one idle second, a
    // bundle goes out that holds only the alive list and the current fseq.
    if (updated || now - lastCursorBundleMs > idleIntervalMs) {
        try {
            if (updated) {
                sendCursorFrame();
            } else {
                startCursorBundle();
                sendCursorBundle(frameSeq);
            }
        } catch (const std::exception& error) {
            std::cerr << "TUIOServer error: frame dropped, " << error.what() << std::endl;
        }
        lastCursorBundleMs = now;
        sent = true;
    }
    updated = false;
    // No objects are tracked, so object bundles are only idle refreshes on their own timer.
    // frameSeq advances once per tick, whether one bundle or both went out.
    if (now - lastObjectBundleMs > idleIntervalMs) {
        sendKeepAliveObjectBundle(frameSeq);
        lastObjectBundleMs = now;
        frameSeq = nextSequenceNumber(frameSeq);
    } else if (sent) {
        frameSeq = nextSequenceNumber(frameSeq);
    }
}

// Splits the frame over several bundles when the buffer runs full; every part
// carries the full alive list and the same fseq. Every set element has the
// same size, so the bytes written are counted here rather than asked of the
// stream for each cursor. Only the changed cursors are visited: the free
// space shrinks only with a set, and a part is closed before the next
// cursor, changed or not, once another set and the fseq would not fit.
void TUIOServer::sendCursorFrame()
{
    syncChangedCursors();
    // The tick that sends this frame moves frameSeq on by one, sent or not.
    struct ForgetChanges {
        // The destructor runs on a normal return and on a throw, so the list is always cleared.
        // changedFor is set to the next frameSeq, so the empty list already stands for the next
        // frame and no rescan is needed there.
        TUIOServer& server;
        ~ForgetChanges()
        {
            server.changedPlaces.clear();
            server.changedFor = nextSequenceNumber(server.frameSeq);
        }
    } forget{*this};
    size_t written = startCursorBundle();
    const size_t room = freeSpace(0);
    // One set plus the fseq must fit after the header and alive element, or no part could be sent
    // at all.
    if (written + setAndFseqBytes > room)
        throw osc::OutOfBufferMemoryException("buffer too small for a frame");
    // Contacts mostly report in their order.
    if (!std::is_sorted(changedPlaces.begin(), changedPlaces.end()))
        std::sort(changedPlaces.begin(), changedPlaces.end());
    for (const size_t place : changedPlaces) {
        _TUIOCursor& cursor = cursors[place];
        CalculateCursorSpeedAndAcceleration(cursor);
        addCursorToCursorBundle(cursor);
        written += setBytes;
        // With a 576-byte buffer and a 28-byte alive element, a part starts at 44 bytes. After its
        // eighth set, 492 + 88 exceeds 576, so the part is sent. The place check skips the split
        // after the last cursor in the vector.
        if (written + setAndFseqBytes > room && place + 1 < cursors.size()) {
            sendCursorBundle(frameSeq);
            written = startCursorBundle();
        }
    }
    sendCursorBundle(frameSeq);
}

// The list is rebuilt only when frameSeq has moved on since it was built. The scan yields places
// in ascending order, so sendCursorFrame's sort is skipped.
void TUIOServer::syncChangedCursors()
{
    if (changedFor == frameSeq)
        return;
    changedPlaces.clear();
    for (size_t place = 0; place < cursors.size(); ++place) {
        if (cursors[place].frame == frameSeq)
            changedPlaces.push_back(place);
    }
    changedFor = frameSeq;
}

size_t TUIOServer::startCursorBundle()
{
    // The alive element must be encoded before beginBundle, because encoding uses the same stream
    // and beginBundle clears it.
    if (aliveStale)
        encodeAliveElement();
    beginBundle();
    // The alive element is not in the stream yet, but it is counted as if it were.
    return stream->Size() + aliveElement.size();
}

// Encoded in a bundle of its own, whose bytes after the header are the
// element with its length.
void TUIOServer::encodeAliveElement()
{
    beginBundle();
    *stream << osc::BeginMessage(cursorProfile) << "alive";
    for (const _TUIOCursor& cursor : cursors)
        *stream << static_cast<osc::int32>(cursor.sessionId);
    *stream << osc::EndMessage;
    // The copy holds the elements after the header: the length prefix and the message, with
    // session ids in ascending cursor id order.
    aliveElement.assign(stream->Data() + bundleHeaderBytes, stream->Data() + stream->Size());
    aliveStale = false;
}

// Every set has the same layout of one int32 and five floats, which is why a constant setBytes can
// be used.
void TUIOServer::addCursorToCursorBundle(const _TUIOCursor& cursor)
{
    *stream << osc::BeginMessage(cursorProfile) << "set"
            << static_cast<osc::int32>(cursor.sessionId)
            << static_cast<float>(cursor.x) << static_cast<float>(cursor.y)
            << static_cast<float>(cursor.xSpeed) << static_cast<float>(cursor.ySpeed)
            << static_cast<float>(cursor.motionAccel) << osc::EndMessage;
}

// The elements written after the header move up to make room for the alive
// element.
void TUIOServer::sendCursorBundle(int fseq)
{
    closeBundle(cursorProfile, fseq);
    const size_t size = stream->Size() + aliveElement.size();
    // The stream checked only its own bytes, so the total including the alive element is checked
    // against the buffer here.
    if (size > bufferSize)
        throw osc::OutOfBufferMemoryException("buffer too small for the alive list");
    char* const afterHeader = buffer.get() + bundleHeaderBytes;
    // The regions overlap, so memmove is needed to shift the elements up before the alive element
    // is copied in.
    std::memmove(afterHeader + aliveElement.size(), afterHeader, stream->Size() - bundleHeaderBytes);
    std::memcpy(afterHeader, aliveElement.data(), aliveElement.size());
    send(size);
}

void TUIOServer::sendKeepAliveObjectBundle(int fseq)
{
    beginBundle();
    writeEmptyAlive(objectProfile);
    closeAndSendBundle(objectProfile, fseq);
}

void TUIOServer::sendEmptyCursorBundle()
{
    beginBundle();
    writeEmptyAlive(cursorProfile);
    // fseq -1 is a value nextSequenceNumber never produces.
    closeAndSendBundle(cursorProfile, -1);
}

void TUIOServer::sendEmptyObjectBundle()
{
    sendKeepAliveObjectBundle(-1);
}

void TUIOServer::beginBundle()
{
    stream->Clear();
    *stream << osc::BeginBundle(oscCurrentTime());
}

void TUIOServer::writeEmptyAlive(const char* profile)
{
    *stream << osc::BeginMessage(profile) << "alive" << osc::EndMessage;
}

void TUIOServer::closeBundle(const char* profile, int fseq)
{
    *stream << osc::BeginMessage(profile) << "fseq" << static_cast<osc::int32>(fseq)
            << osc::EndMessage << osc::EndBundle;
}

void TUIOServer::closeAndSendBundle(const char* profile, int fseq)
{
    closeBundle(profile, fseq);
    send(stream->Size());
}

// The first `size` bytes of the buffer.
void TUIOServer::send(size_t size)
{
    // oscpack's Send ignores the result of send(2), which leaves errno set.
    errno = 0;
    socket->Send(buffer.get(), size);
    // Only the first failing send is written; later failures stay silent for the server's
    // lifetime.
    if (errno != 0 && !sendFailureReported) {
        sendFailureReported = true;
        std::cerr << "TUIOServer error: sending to " << target << " failed, " << std::strerror(errno)
                  << std::endl;
    }
}

size_t TUIOServer::freeSpace(size_t written) const
{
    // With the default buffer of 65536, the limit is 65507. The result is 0 once written reaches
    // the limit.
    const size_t limit = std::min(bufferSize, maxDatagramBytes);
    return written < limit ? limit - written : 0;
}

void TUIOServer::PrintDebugInformation() const
{
    std::cout << "Number of cursors: " << cursors.size() << "\n";
    for (const _TUIOCursor& cursor : cursors) {
        std::cout << "Cursor ID " << cursor.cursorId << ":\n"
                  << "          (x , y): " << cursor.x << " , " << cursor.y << "\n"
                  << "   speedX, speedY: " << cursor.xSpeed << " , " << cursor.ySpeed << "\n"
                  << "            speed: " << cursor.motionSpeed << "\n"
                  << "     acceleration: " << cursor.motionAccel << "\n";
    }
    std::cout.flush();
}
