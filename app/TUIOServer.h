#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class UdpTransmitSocket;
namespace osc {
class OutboundPacketStream;
}

// One touch contact as a TUIO cursor.
struct _TUIOCursor {
    int64_t sessionId = 0;
    int64_t cursorId = 0;
    int32_t frame = 0;          // frame sequence number of the last change
    double x = 0.0;             // position, normalised 0..1
    double y = 0.0;
    double lastX = 0.0;         // position at the last speed calculation
    double lastY = 0.0;
    double xSpeed = 0.0;        // units per second
    double ySpeed = 0.0;
    double motionSpeed = 0.0;
    double lastMotionSpeed = 0.0;
    double motionAccel = 0.0;   // units per second squared
    double timeMs = 0.0;        // time of the last change
    double lastTimeMs = 0.0;    // time of the last speed calculation
};

// Velocity and acceleration since the previous calculation; a time step
// that is not positive counts as one second.
void CalculateCursorSpeedAndAcceleration(_TUIOCursor& cursor);

// Milliseconds of the monotonic clock.
double milliseconds();

// The successor of a frame or session counter; after INT32_MAX comes 0, so
// the counter never reaches the -1 of the empty bundles.
int32_t nextSequenceNumber(int32_t number);

// A UDP socket connected to a target, or why none could be made. Making one
// may wait for the name service, so it is made before the server it is for
// is locked.
struct TUIOConnection {
    TUIOConnection();
    TUIOConnection(TUIOConnection&&) noexcept;
    TUIOConnection& operator=(TUIOConnection&&) noexcept;
    ~TUIOConnection();

    std::unique_ptr<UdpTransmitSocket> socket;
    std::string failure;   // when there is no socket: the name does not resolve, ...
};

TUIOConnection connectTUIOTarget(const char* host, int port);

// One TUIO 1.1 target: the cursors that are down and the "/tuio/2Dcur"
// frames that report them, sent as OSC bundles over UDP.
// Not thread-safe; callers serialise every call, construction included.
class TUIOServer {
public:
    using Clock = std::function<double()>;   // milliseconds

    static constexpr int defaultBufferSize = 65536;
    // The most an IPv4 UDP datagram carries; a frame is split below it.
    static constexpr size_t maxDatagramBytes = 65507;

    TUIOServer();
    TUIOServer(const char* host, int port, int bufferSize = defaultBufferSize,
               Clock clock = milliseconds);
    // The same on a connection made beforehand to that host and port.
    TUIOServer(const char* host, int port, TUIOConnection connection,
               int bufferSize = defaultBufferSize, Clock clock = milliseconds);
    ~TUIOServer();

    TUIOServer(const TUIOServer&) = delete;
    TUIOServer& operator=(const TUIOServer&) = delete;

    bool Initialized() const;

    // Starts a server that could not start, on a connection made since: it
    // sends its empty bundles, and its next tick the cursors it holds. A
    // failure writes its reason only when that differs from the last one.
    // True when the server runs.
    bool Start(TUIOConnection connection);

    void AddCursor(int id, double x, double y);
    void MoveCursor(int id, double x, double y);
    void RemoveCursor(int id);

    // One send tick: the frame when something changed, the refreshes when idle.
    void SendPacket();

    // The frame number the next frame carries. A server that replaces
    // another on the same target continues its sequence, so that clients
    // dropping late frames take the new server's first ones.
    int32_t FrameSequence() const { return frameSeq; }
    void ContinueFrameSequence(int32_t next) { frameSeq = next; }

    void PrintDebugInformation() const;

private:
    void initializeServer(TUIOConnection connection, int requestedSize);
    void reportFailure(const std::string& failure);
    void sendCursorFrame();
    void syncChangedCursors();
    std::vector<_TUIOCursor>::iterator findCursor(int id);
    // The bytes of the bundle once its alive element is in.
    size_t startCursorBundle();
    void encodeAliveElement();
    void addCursorToCursorBundle(const _TUIOCursor& cursor);
    void sendCursorBundle(int fseq);
    void sendKeepAliveObjectBundle(int fseq);
    void sendEmptyCursorBundle();
    void sendEmptyObjectBundle();
    void beginBundle();
    void writeEmptyAlive(const char* profile);
    void closeBundle(const char* profile, int fseq);
    void closeAndSendBundle(const char* profile, int fseq);
    void send(size_t size);
    size_t freeSpace(size_t written) const;

    std::unique_ptr<UdpTransmitSocket> socket;
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<osc::OutboundPacketStream> stream;
    size_t bufferSize = 0;
    int32_t nextSessionId = 0;
    int32_t frameSeq = 0;
    std::vector<_TUIOCursor> cursors;   // ascending cursor id
    bool updated = false;
    // The places in cursors of the cursors whose frame is changedFor, in
    // the order they changed, so that a frame's work follows what changed.
    // Taken afresh from the cursors when frameSeq is no longer changedFor.
    std::vector<size_t> changedPlaces;
    int32_t changedFor = 0;
    // The cursor bundles' alive element with its length, encoded again only
    // when a cursor comes or goes; it is put in after the bundle's header
    // when the bundle is sent.
    std::vector<char> aliveElement;
    bool aliveStale = true;
    double lastCursorBundleMs = 0.0;
    double lastObjectBundleMs = 0.0;
    Clock clock;
    std::string target;                 // host:port, for the error stream
    std::string lastFailure;            // the reason last written
    bool sendFailureReported = false;   // only the first failed send is
};
