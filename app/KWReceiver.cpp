#include "KWReceiver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <vector>

#include "Kwapi.h"
#include "TUIOServer.h"
#include "prefs.h"

// Created in this order before main and destroyed in the reverse one. The
// servers themselves are deleted by KWDeinitializeTUIO.
TUIOServerCollection servers;
QStringList processesWithNoMouseEmulation;
QString frontProcessName;
QMutex gTUIOmutex;
QMap<unsigned char, KWDeviceData> deviceData;
bool virpTouchesEnabled = true;
bool mouseEmulationEnabled = true;
bool applicationActivated = true;
bool hideCursor = false;

namespace {

constexpr unsigned long kForwardedRecords = kPositionType | kTouchStateType | kQuitType;

constexpr long kFullScale = 0xffff;
constexpr int kSettingsPathLength = 1024;
constexpr int kDeviceNameLength = 1024;
constexpr int kServerBufferSize = 65536;
constexpr int kRetryIntervalMs = 1000;
constexpr int kConnectingPollMs = 20;

const char* const kTitle = "VIRP-TUIO-Server";

using Target = QPair<QString, int>;

bool displaysHaveOwnHost()
{
    return prefGetSetting(kPrefDisplaysHaveOwnHost, 0).toBool();
}

Target targetOf(unsigned char device)
{
    return {prefGetSetting(kPrefHost, device).toString(),
            prefGetSetting(kPrefPort, device).toInt()};
}

Target targetOfDevice(unsigned char device)
{
    return targetOf(displaysHaveOwnHost() ? device : 0);
}

// One server may take the touches of several devices, so a cursor is named
// by its device and its contact.
int cursorIdOf(unsigned char device, int contact)
{
    return (device << 8) | contact;
}

template <class Visit>
void forEachVisibleDevice(Visit visit)
{
    for (int index = 0;; ++index) {
        const int device = KWApiGetRelativeDevice(index);
        if (device == 0)
            return;
        visit(static_cast<unsigned char>(device));
    }
}

void reportFailedServer(const Target& target)
{
    const QString reason = QString("Could not start the TUIO server on %1:%2").arg(target.first).arg(target.second);
    qDebug() << "Failed to initialize TUIO server!";
    qDebug().noquote() << reason;
    const QString text = "VIRP-TUIO-Server failed to start due to a critical error.\nReason: " + reason +
                         "\nTry configuring the TUIO server to use a different host and port in the "
                         "Settings window.";
    auto* box = new QMessageBox(QMessageBox::Warning, kTitle, text);
    box->moveToThread(QCoreApplication::instance()->thread());
    QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
    QMetaObject::invokeMethod(box, "exec", Qt::QueuedConnection);
}

// The targets of the preferences: one per visible device, or the general
// one. Read without gTUIOmutex: enumerating asks the daemon.
std::vector<Target> configuredTargets()
{
    if (!displaysHaveOwnHost())
        return {targetOf(0)};
    std::vector<Target> targets;
    forEachVisibleDevice([&](unsigned char device) { targets.push_back(targetOf(device)); });
    return targets;
}

TUIOConnection connectTarget(const Target& target)
{
    return connectTUIOTarget(target.first.toUtf8().constData(), target.second);
}

using Connections = std::map<Target, TUIOConnection>;

// Made without gTUIOmutex: resolving a name may wait for the name service.
Connections connectTargets(const std::vector<Target>& targets)
{
    Connections connections;
    for (const Target& target : targets) {
        if (connections.count(target) == 0)
            connections.emplace(target, connectTarget(target));
    }
    return connections;
}

void retryFailedServers();

// Runs on the GUI thread, whichever thread asks. The retry comes after the
// interval unless one is due already.
void scheduleRetry(int intervalMs = kRetryIntervalMs)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr)
        return;
    QMetaObject::invokeMethod(application, [application, intervalMs] {
        static QPointer<QTimer> timer;
        if (timer.isNull()) {
            timer = new QTimer(application);
            timer->setSingleShot(true);
            QObject::connect(timer, &QTimer::timeout, retryFailedServers);
        }
        if (!timer->isActive())
            timer->start(intervalMs);
    });
}

// One round of retries, on the GUI thread: the servers that could not start
// and the connections made for them on a thread of their own, so that
// neither the GUI thread nor gTUIOmutex waits for the name service.
struct RetryRound {
    std::vector<std::pair<Target, TUIOServer*>> failed;
    uint64_t generation = 0;   // the servers' when the round began
    std::future<std::vector<TUIOConnection>> connecting;
};

RetryRound& theRetryRound()
{
    static RetryRound round;
    return round;
}

void beginRetryRound(RetryRound& round)
{
    {
        QMutexLocker lock(&gTUIOmutex);
        round.failed = servers.failedServers();
        round.generation = servers.generation();
    }
    if (round.failed.empty())
        return;
    std::vector<Target> targets;
    for (const auto& entry : round.failed)
        targets.push_back(entry.first);
    round.connecting = std::async(std::launch::async, [targets] {
        std::vector<TUIOConnection> connections;
        for (const Target& target : targets)
            connections.push_back(connectTarget(target));
        return connections;
    });
    scheduleRetry(kConnectingPollMs);
}

// The servers the connections were made for are still there unless the
// collection changed meanwhile; a failure is written only by its reason,
// when that has changed.
void endRetryRound(RetryRound& round)
{
    std::vector<TUIOConnection> connections = round.connecting.get();
    QMutexLocker lock(&gTUIOmutex);
    if (servers.generation() == round.generation) {
        for (size_t i = 0; i < round.failed.size(); ++i)
            round.failed[i].second->Start(std::move(connections[i]));
    }
    round.failed.clear();
    if (!servers.failedServers().empty())
        scheduleRetry();
}

void retryFailedServers()
{
    RetryRound& round = theRetryRound();
    if (!round.connecting.valid())
        beginRetryRound(round);
    else if (round.connecting.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        endRetryRound(round);
    else
        scheduleRetry(kConnectingPollMs);
}

// The caller holds gTUIOmutex.
bool setupServers(const std::vector<Target>& targets, Connections& connections)
{
    bool allStarted = true;
    for (const Target& target : targets) {
        if (!servers.setupTUIOServer(target.first, target.second, std::move(connections[target]))) {
            reportFailedServer(target);
            allStarted = false;
        }
    }
    if (!allStarted)
        scheduleRetry();
    return allStarted;
}

bool anyContactDown(const KWContactFlags& touching)
{
    return std::any_of(touching.cbegin(), touching.cend(), [](bool down) { return down; });
}

// Puts the device's contacts that are down on the server, each at its last
// position: they went down while the device had no server. The caller holds
// gTUIOmutex.
void addDownContacts(unsigned char device, KWDeviceData& state, TUIOServer& server)
{
    for (auto contact = state.touching.cbegin(); contact != state.touching.cend(); ++contact) {
        if (!contact.value())
            continue;
        const KWPosition at = state.lastPos.value(contact.key());
        server.AddCursor(cursorIdOf(device, contact.key()), at.first, at.second);
        state.touchServer = &server;
    }
}

using DeviceTargets = std::map<unsigned char, Target>;

// The target of every device met so far, read without gTUIOmutex.
DeviceTargets targetsOfKnownDevices()
{
    std::vector<unsigned char> known;
    {
        QMutexLocker lock(&gTUIOmutex);
        known.assign(deviceData.keyBegin(), deviceData.keyEnd());
    }
    DeviceTargets targets;
    for (unsigned char device : known)
        targets.emplace(device, targetOfDevice(device));
    return targets;
}

// Contacts down on no server go on the server their device has now. The
// caller holds gTUIOmutex.
void addDownContactsToTheirServers(const DeviceTargets& targets)
{
    for (const auto& [device, target] : targets) {
        const auto state = deviceData.find(device);
        TUIOServer* server = servers.getTUIOServer(target);
        if (state != deviceData.end() && state->touchServer == nullptr && server != nullptr)
            addDownContacts(device, *state, *server);
    }
}

// Contacts stay down, on no server. The caller holds gTUIOmutex.
void clearAllServers()
{
    servers.clearServers();
    for (KWDeviceData& state : deviceData)
        state.touchServer = nullptr;
}

// Sets up the servers of the targets and puts the contacts that are down on
// them.
bool startServers(const std::vector<Target>& targets, bool replacing)
{
    Connections connections = connectTargets(targets);
    const DeviceTargets deviceTargets = targetsOfKnownDevices();
    QMutexLocker lock(&gTUIOmutex);
    if (replacing)
        clearAllServers();
    const bool allStarted = setupServers(targets, connections);
    addDownContactsToTheirServers(deviceTargets);
    return allStarted;
}

}  // namespace

// The server collection.

bool TUIOServerCollection::setupTUIOServer(QString host, int port)
{
    if (serverMap.contains(Key(host, port)))
        return true;
    return setupTUIOServer(host, port, connectTarget(Key(host, port)));
}

bool TUIOServerCollection::setupTUIOServer(QString host, int port, TUIOConnection connection)
{
    const Key key(host, port);
    if (serverMap.contains(key))
        return true;
    auto* server = new TUIOServer(host.toUtf8().constData(), port, std::move(connection), kServerBufferSize);
    const auto continued = nextFrames.constFind(key);
    if (continued != nextFrames.cend())
        server->ContinueFrameSequence(*continued);
    serverMap.insert(key, server);
    ++changes;
    return server->Initialized();
}

void TUIOServerCollection::sendPackets()
{
    for (TUIOServer* server : qAsConst(serverMap))
        server->SendPacket();
}

void TUIOServerCollection::clearServers()
{
    for (auto entry = serverMap.cbegin(); entry != serverMap.cend(); ++entry) {
        nextFrames.insert(entry.key(), entry.value()->FrameSequence());
        delete entry.value();
    }
    serverMap.clear();
    ++changes;
}

TUIOServer* TUIOServerCollection::getTUIOServerForDevice(unsigned char device)
{
    return getTUIOServer(targetOfDevice(device));
}

TUIOServer* TUIOServerCollection::getTUIOServer(const Key& target) const
{
    return serverMap.value(target, nullptr);
}

std::vector<std::pair<QPair<QString, int>, TUIOServer*>> TUIOServerCollection::failedServers() const
{
    std::vector<std::pair<Key, TUIOServer*>> failed;
    for (auto entry = serverMap.cbegin(); entry != serverMap.cend(); ++entry) {
        if (!entry.value()->Initialized())
            failed.emplace_back(entry.key(), entry.value());
    }
    return failed;
}

QString TUIOServerCollection::statusString() const
{
    const auto initialized = [](const TUIOServer* server) { return server->Initialized(); };
    if (serverMap.size() == 1 && initialized(serverMap.first())) {
        const Key& key = serverMap.firstKey();
        return QString("TUIO Server running on %1:%2").arg(key.first, QString::number(key.second));
    }
    if (serverMap.size() < 2)
        return "TUIO server not running";
    if (std::all_of(serverMap.cbegin(), serverMap.cend(), initialized))
        return "Multiple TUIO servers running";
    return "Some or all TUIO servers not running";
}

// Contacts that went down while their device had no server have no cursor
// anywhere: they are only lifted.
void TUIOServerCollection::releaseTouchesForDevice(unsigned char device, KWContactFlags& touching)
{
    const auto known = deviceData.constFind(device);
    TUIOServer* server = known != deviceData.cend() ? known->touchServer : nullptr;
    for (auto contact = touching.begin(); contact != touching.end(); ++contact) {
        if (!contact.value())
            continue;
        contact.value() = false;
        if (server != nullptr)
            server->RemoveCursor(cursorIdOf(device, contact.key()));
    }
}

bool KWInitializeTUIOServer()
{
    return startServers(configuredTargets(), false);
}

void KWDeinitializeTUIO()
{
    QMutexLocker lock(&gTUIOmutex);
    clearAllServers();
}

void KWSendTUIOPacket()
{
    QMutexLocker lock(&gTUIOmutex);
    servers.sendPackets();
}

QString TUIOStatusString()
{
    return servers.statusString();
}

// The driver session and its data.

namespace {

std::string settingsFolder()
{
    char folder[kSettingsPathLength] = "";
    KWApiDefaultSettingsPath(folder);
    if (QFileInfo::exists(QString::fromUtf8(folder) + "kwvirp.ini"))
        return folder;
    qDebug() << "Warning: KWApiDefaultSettingsPath did not return valid path to kwvirp.ini. "
                "Using platform default instead.";
    return theFallbackSettingsFolder();
}

// The reader thread asks the GUI thread; the request waits for the event loop
// when that has not started yet.
void requestQuit()
{
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, "quit", Qt::QueuedConnection);
}

bool sendsAtVirpRate()
{
    return prefGetSetting(kPrefSendAtVirpRate, 0).toBool();
}

bool applyTouchState(const _PointerData& record, TUIOServer* server, KWDeviceData& state, bool& touching)
{
    const bool down = record.pd.touching != 0;
    if (down == touching)
        return false;
    touching = down;
    if (server == nullptr)
        return false;
    const int cursor = cursorIdOf(record.device, record.contact);
    if (down) {
        const KWPosition& at = state.lastPos[record.contact];
        server->AddCursor(cursor, at.first, at.second);
    } else {
        server->RemoveCursor(cursor);
    }
    return true;
}

bool isPosition(const _PointerData& record)
{
    return record.type == kPositionType || record.type == kAlternatePositionType;
}

// The contact's last position seen, where its next touch-down places the cursor.
KWPosition rememberPosition(const _PointerData& record, KWDeviceData& state)
{
    KWPosition at;
    toNormalizedCoordinates(at.first, at.second, static_cast<long>(record.pd.x),
                            static_cast<long>(record.pd.y), state.rotatedCalibration, state.rotation);
    state.lastPos[record.contact] = at;
    return at;
}

bool applyPosition(const _PointerData& record, TUIOServer* server, KWDeviceData& state, bool touching)
{
    const KWPosition at = rememberPosition(record, state);
    if (!touching || server == nullptr)
        return false;
    server->MoveCursor(cursorIdOf(record.device, record.contact), at.first, at.second);
    return true;
}

// True when a cursor of the server changed.
bool forward(const _PointerData& record, TUIOServer* server, KWDeviceData& state, bool& touching)
{
    if (record.type == kTouchStateType)
        return applyTouchState(record, server, state, touching);
    if (isPosition(record))
        return applyPosition(record, server, state, touching);
    return false;
}

// The record adds, moves or removes a cursor, so it needs its device's server.
bool needsServer(const _PointerData& record, bool touching)
{
    if (record.type == kTouchStateType)
        return (record.pd.touching != 0) != touching;
    return isPosition(record) && touching;
}

// The device's target as read with gTUIOmutex released, and the servers'
// generation before the read.
struct TargetRead {
    std::optional<Target> target;
    uint64_t generation = 0;
};

// A server whose cursors a record changed, and the servers' generation then.
struct ChangedServer {
    TUIOServer* server = nullptr;
    uint64_t generation = 0;
};

// Applies the record under gTUIOmutex; `changed` becomes the server whose
// cursors it changed, or null. A record that needs a server while its device
// has no contact down on one needs the device's target, read since the
// servers last changed: without it the record changes nothing, the result is
// false and `read` holds the generation the next read starts from.
bool applyRecord(const _PointerData& record, TargetRead& read, ChangedServer& changed)
{
    QMutexLocker lock(&gTUIOmutex);
    KWDeviceData& state = deviceData[record.device];
    // Paused forwarding still follows the positions, so that a touch-down
    // after the pause starts where its contact is, not where it was.
    if (!virpTouchesEnabled) {
        if (isPosition(record))
            rememberPosition(record, state);
        return true;
    }
    bool& touching = state.touching[record.contact];
    // Down contacts stay on their server when the settings move the device.
    TUIOServer* server = state.touchServer;
    if (server == nullptr && needsServer(record, touching)) {
        if (!read.target || read.generation != servers.generation()) {
            read.generation = servers.generation();
            return false;
        }
        server = servers.getTUIOServer(*read.target);
        // Contacts that went down before the server existed.
        if (server != nullptr)
            addDownContacts(record.device, state, *server);
    }
    changed.server = forward(record, server, state, touching) ? server : nullptr;
    changed.generation = servers.generation();
    state.touchServer = anyContactDown(state.touching) ? server : nullptr;
    return true;
}

// The server may have gone while gTUIOmutex was released, and another may
// have taken its place in memory.
void sendAtOnce(const ChangedServer& changed)
{
    QMutexLocker lock(&gTUIOmutex);
    if (servers.generation() == changed.generation)
        changed.server->SendPacket();
}

// Full scale minus the value, without overflow for values off the scale.
long mirrored(long value)
{
    return static_cast<long>(static_cast<unsigned long>(kFullScale) - static_cast<unsigned long>(value));
}

// Turns the position as the calibration's rotation does; other angles leave it.
void turn(long& x, long& y, unsigned angle)
{
    const long x0 = x;
    const long y0 = y;
    switch (angle) {
    case 90:
        x = y0;
        y = mirrored(x0);
        return;
    case 180:
        x = mirrored(x0);
        y = mirrored(y0);
        return;
    case 270:
        x = mirrored(y0);
        y = x0;
        return;
    }
}

unsigned reverseAngle(unsigned angle)
{
    return angle == 90 ? 270 : angle == 270 ? 90 : angle;
}

// A read that the daemon did not answer keeps the rotation last known.
uint32_t reportedRotation(unsigned char device, uint32_t known)
{
    unsigned long rotation = 0;
    if (KWApiGetRotate(device, &rotation) != 1)
        return known;
    return static_cast<uint32_t>(rotation);
}

uint32_t rotatedCalibrationOf(unsigned char device)
{
    unsigned long degrees = 0;
    KWApiGetSettingDWORD(device, "rotatedcalibration", &degrees);
    return static_cast<uint32_t>(degrees);
}

struct Rotations {
    uint32_t rotation = 0;
    uint32_t rotatedCalibration = 0;
    bool operator!=(const Rotations& other) const
    {
        return rotation != other.rotation || rotatedCalibration != other.rotatedCalibration;
    }
};

Rotations askedRotations(unsigned char device, const Rotations& known)
{
    Rotations rotations;
    rotations.rotation = reportedRotation(device, known.rotation);
    rotations.rotatedCalibration = rotatedCalibrationOf(device);
    return rotations;
}

// Every known device's rotations as stored.
std::map<unsigned char, Rotations> storedRotations()
{
    QMutexLocker lock(&gTUIOmutex);
    std::map<unsigned char, Rotations> stored;
    for (auto known = deviceData.cbegin(); known != deviceData.cend(); ++known)
        stored[known.key()] = {known->rotation, known->rotatedCalibration};
    return stored;
}

}  // namespace

std::string& theFallbackSettingsFolder()
{
    static std::string folder = "/opt/kwvirplx";
    return folder;
}

// The library calls wait for the daemon, so none is made with gTUIOmutex
// held: the send thread and the reader thread need it meanwhile.
bool KWInitializeVIRP()
{
    KWApiInit(settingsFolder().c_str());
    if (!KWApiOpen()) {
        qDebug() << "Critical error: KWApiOpen failure.  Cannot receive touch events from the VIRP.";
        return false;
    }
    KWApiRegisterDataCallback(0, 0, kForwardedRecords, KWCallback);
    KWGetRotationData();
    return true;
}

// The callback goes first, so no record comes after the touches are released.
void KWDeinitializeVIRP(bool restoreMouse)
{
    KWApiUnregisterDataCallback(KWCallback);
    {
        QMutexLocker lock(&gTUIOmutex);
        KWReleaseAllTouches();
    }
    if (restoreMouse)
        KWApiMousePortInterfaceEnable(1);
    KWApiClose();
    KWApiTerminate();
}

void KWCallback(unsigned long, _PointerData* record)
{
    if (record->type == kQuitType)
        requestQuit();
    // Preference reads may wait for the library, so each is made with
    // gTUIOmutex released, and only when the record needs it. A target read
    // while the servers were replaced is read again.
    ChangedServer changed;
    TargetRead read;
    while (!applyRecord(*record, read, changed))
        read.target = targetOfDevice(record->device);
    if (changed.server != nullptr && sendsAtVirpRate())
        sendAtOnce(changed);
}

void toNormalizedCoordinates(double& outX, double& outY, long x, long y,
                             unsigned rotatedCalibration, unsigned rotation)
{
    turn(x, y, rotatedCalibration);
    turn(x, y, reverseAngle(rotation));
    outX = x / 65535.0;
    outY = y / 65535.0;
}

// The visible devices and every device met before, so that a change seen
// by KWRotationHasChanged is stored here. Asked without gTUIOmutex, stored
// under it.
void KWGetRotationData()
{
    std::map<unsigned char, Rotations> read = storedRotations();
    forEachVisibleDevice([&](unsigned char device) { read[device]; });
    for (auto& [device, rotations] : read)
        rotations = askedRotations(device, rotations);
    QMutexLocker lock(&gTUIOmutex);
    for (const auto& [device, rotations] : read) {
        KWDeviceData& state = deviceData[device];
        state.rotation = rotations.rotation;
        state.rotatedCalibration = rotations.rotatedCalibration;
    }
}

bool KWRotationHasChanged()
{
    for (const auto& [device, stored] : storedRotations()) {
        if (askedRotations(device, stored) != stored)
            return true;
    }
    return false;
}

QMap<QString, unsigned char> KWGetDeviceNames()
{
    QMap<QString, unsigned char> names;
    forEachVisibleDevice([&](unsigned char device) {
        char name[kDeviceNameLength] = "";
        KWApiGetSettingSZ(device, "device name", name, sizeof name);   // a failure copies nothing
        names.insert(QString::fromUtf8(name), device);
    });
    return names;
}

void KWReleaseAllTouches()
{
    for (auto device = deviceData.begin(); device != deviceData.end(); ++device) {
        servers.releaseTouchesForDevice(device.key(), device->touching);
        device->touchServer = nullptr;
    }
}

// Mouse emulation and touch enabling.

namespace {

const char* const kCalibrationProgram = "VIRP - KWCALIB";
const char* const kExeSuffix = ".exe";

bool mouseEmulationWanted()
{
    if (!applicationActivated)
        return true;
    if (!virpTouchesEnabled || inProcessWithNoMouseEmulation())
        return false;
    return mouseEmulationEnabled;
}

// Each reason's state; a reason never set does not count.
QMap<QString, bool>& enableReasons()
{
    static QMap<QString, bool> reasons;
    return reasons;
}

}  // namespace

unsigned char KWUpdateMouseEmulation()
{
    return KWApiMousePortInterfaceEnable(mouseEmulationWanted() ? 1 : 0);
}

bool inProcessWithNoMouseEmulation()
{
    return processesWithNoMouseEmulation.contains(frontProcessName, Qt::CaseSensitive);
}

QString KWRemoveExeFromProcessName(const QString& name)
{
    if (!name.endsWith(kExeSuffix, Qt::CaseInsensitive))
        return name;
    return name.left(name.size() - static_cast<int>(strlen(kExeSuffix)));
}

void KWFrontProcessChanged(const QString& name)
{
    frontProcessName = KWRemoveExeFromProcessName(name);
    KWUpdateMouseEmulation();
}

bool KWVIRPIsCalibrating()
{
    return KWApiProgramConcurrency(kCalibrationProgram, 0, 1, 0) == 0;
}

void KWLoadSettings()
{
    processesWithNoMouseEmulation = prefGetSetting(kPrefAppsWithoutMouseEmulation, 0).toStringList();
    mouseEmulationEnabled = prefGetSetting(kPrefMouseEmulation, 0).toBool();
    hideCursor = prefGetSetting(kPrefHideCursor, 0).toBool();
    KWUpdateMouseEmulation();
}

void KWSetTouchesEnabled(const char* reason, bool enabled)
{
    {
        QMutexLocker lock(&gTUIOmutex);
        QMap<QString, bool>& reasons = enableReasons();
        reasons.insert(reason, enabled);
        virpTouchesEnabled = std::all_of(reasons.cbegin(), reasons.cend(), [](bool on) { return on; });
        if (!virpTouchesEnabled)
            KWReleaseAllTouches();
    }
    KWUpdateMouseEmulation();
}

void KWReloadTUIOServerAndSettings()
{
    KWLoadSettings();
    startServers(configuredTargets(), true);
}

void KWActivateApplication()
{
    qDebug() << "Activating...";
    KWSetTouchesEnabled("activate", true);
    KWInitializeTUIOServer();
    applicationActivated = true;
    KWUpdateMouseEmulation();
}

void KWDeactivateApplication()
{
    qDebug() << "Deactivating...";
    KWSetTouchesEnabled("activate", false);
    KWDeinitializeTUIO();
    applicationActivated = false;
    KWUpdateMouseEmulation();
}
