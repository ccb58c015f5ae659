#pragma once

// Where touches enter the program: the driver session with its data
// callback, the per-device touch state, and the TUIO servers the touches go
// to. gTUIOmutex guards the servers, the device state and
// virpTouchesEnabled; it is taken before any of the library's locks and the
// program's paths never hold it across a call that waits for the daemon or
// the settings file, so the send thread and the reader thread never wait
// behind one (docs/locks.md).

#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Kwapi.h"

class TUIOServer;
struct TUIOConnection;

using KWContactFlags = QMap<int, bool>;
using KWPosition = QPair<double, double>;

struct KWDeviceData {
    uint32_t rotatedCalibration = 0;   // the setting "rotatedcalibration", degrees
    uint32_t rotation = 0;             // as the daemon reports it, degrees
    KWContactFlags touching;           // contact is down
    QMap<int, KWPosition> lastPos;     // last position, normalised 0..1
    TUIOServer* touchServer = nullptr; // the server the down contacts are on
};

// The TUIO servers of the current configuration, keyed by (host, port).
// Every call but statusString is made with gTUIOmutex held; the map changes
// only on the GUI thread, which calls statusString.
class TUIOServerCollection {
public:
    // True when the key's server exists already or the new one initialised.
    // A server that failed is kept under its key.
    bool setupTUIOServer(QString host, int port);
    // The same on a connection made beforehand, without gTUIOmutex.
    bool setupTUIOServer(QString host, int port, TUIOConnection connection);
    void sendPackets();
    void clearServers();   // each server sends its empty bundles
    // The server the device's touches go to by its target preferences, or
    // null. It reads three preferences, which may wait for the settings
    // file, with gTUIOmutex held: the program's paths read the target with
    // gTUIOmutex released and look it up with getTUIOServer instead.
    TUIOServer* getTUIOServerForDevice(unsigned char device);
    // The server of a target (host, port), or null.
    TUIOServer* getTUIOServer(const QPair<QString, int>& target) const;
    // The servers that could not start, with their targets.
    std::vector<std::pair<QPair<QString, int>, TUIOServer*>> failedServers() const;
    QString statusString() const;
    // Counts the changes of the servers: a target read with gTUIOmutex
    // released holds only when the count did not move meanwhile.
    uint64_t generation() const { return changes; }
    // Lifts every contact of the device that is down, removing their cursors
    // from the server they are on; reads no preference.
    void releaseTouchesForDevice(unsigned char device, KWContactFlags& touching);

private:
    using Key = QPair<QString, int>;
    QMap<Key, TUIOServer*> serverMap;
    uint64_t changes = 0;
    // The next frame number of each target's last deleted server: its
    // successor goes on from there, so fseq never goes back within a run.
    QMap<Key, int32_t> nextFrames;
};

extern TUIOServerCollection servers;
extern QMutex gTUIOmutex;
extern QMap<unsigned char, KWDeviceData> deviceData;
extern bool virpTouchesEnabled;   // touches are forwarded only while true

// The server collection; each but TUIOStatusString, which runs on the GUI
// thread, takes gTUIOmutex. A server that cannot start is reported with a
// warning box shown once the event loop runs, and is tried again on the GUI
// thread at most once a second until it starts. Contacts down when their
// device's server comes to exist go on it.
bool KWInitializeTUIOServer();
void KWDeinitializeTUIO();
void KWSendTUIOPacket();
QString TUIOStatusString();

// The folder of the settings file when the library's default folder holds
// none. The program keeps "/opt/kwvirplx"; tests point it elsewhere.
std::string& theFallbackSettingsFolder();

// The driver session, opened and closed on the GUI thread.
bool KWInitializeVIRP();
void KWDeinitializeVIRP(bool restoreMouse);

// The data callback, run on the library's reader thread.
void KWCallback(unsigned long context, _PointerData* record);

// Position 0..0xffff through the device's calibration rotation, then back
// through its reported rotation, normalised to 0..1.
void toNormalizedCoordinates(double& outX, double& outY, long x, long y,
                             unsigned rotatedCalibration, unsigned rotation);

void KWGetRotationData();      // reads and stores every device's rotations
bool KWRotationHasChanged();   // a known device's rotations differ from the stored ones

// Each visible device's "device name" and number.
QMap<QString, unsigned char> KWGetDeviceNames();

// Lifts every contact that is down; the caller holds gTUIOmutex.
void KWReleaseAllTouches();

// Mouse emulation and touch enabling, on the GUI thread. The driver's mouse
// emulation is off while forwarding is paused or while an application of the
// excluded list is in front; otherwise the global switch decides.
extern QStringList processesWithNoMouseEmulation;  // "tuio apps without mouse emulation"
extern QString frontProcessName;                  // without a trailing ".exe"
extern bool mouseEmulationEnabled;                // "tuio mouse emulation"
extern bool applicationActivated;
extern bool hideCursor;                           // "tuio hide cursor"; nothing acts on it

// Sends the state the policy gives to the daemon, one request per call, and
// returns the daemon's answer.
unsigned char KWUpdateMouseEmulation();
bool inProcessWithNoMouseEmulation();
QString KWRemoveExeFromProcessName(const QString& name);
void KWFrontProcessChanged(const QString& name);

// The suite's calibration program runs; also true while the link is closed
// and when the query was given up (KWApiIsDaemonSilent then says so).
bool KWVIRPIsCalibrating();

// Loads the mouse-emulation preferences, then applies the policy.
void KWLoadSettings();

// Touches are forwarded while every reason set so far is enabled; pausing
// lifts every touch. Takes gTUIOmutex and applies the policy.
void KWSetTouchesEnabled(const char* reason, bool enabled);

// After the settings dialog: reloads the mouse-emulation preferences, then
// replaces the servers by those of the stored preferences in one hold of
// gTUIOmutex; contacts that are down go on their device's new server.
void KWReloadTUIOServerAndSettings();

void KWActivateApplication();
void KWDeactivateApplication();
