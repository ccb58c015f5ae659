/*
 * Answers the daemon's driver requests from a table of value queries and a few handlers that
 * change state, all sharing one State object behind a shared pointer. install registers one
 * handler per code. Value queries look up a (code, key) pair in the answers map and fall back to
 * the table's default. The setter, reset, mouse-port, toolbar, concurrency and settings handlers
 * check the size of the request's input bytes, decode them and log what they did or refused. The
 * public methods script answers, running programs and recencies, and read back what clients set,
 * under the same mutex; a connection's values are dropped when the daemon reports it closed.
 */
#include "DriverModel.h"

#include "Daemon.h"
#include "FrameCodec.h"
#include "IniDocument.h"
#include "SettingsFile.h"
#include "SettingsRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace kwvirpwu {

namespace {

// Whom a value belongs to.
enum class Scope { Device, Driver, Connection };

// A request answered with one unsigned 64-bit value.
struct Query {
    std::uint64_t code;
    Scope scope;
    std::uint64_t byDefault;
};

// queryOf searches this table by code, so entry order does not matter. Defaults apply to any key
// never set or since erased, so only kMaxX, kMaxY and kProduct answer nonzero before anything is
// scripted.
constexpr Query kQueries[] = {
    {code::kCommsErrors, Scope::Device, 0},
    {code::kOverflowErrors, Scope::Device, 0},
    {code::kSyncErrors, Scope::Device, 0},
    {code::kPagedAllocation, Scope::Driver, 0},
    {code::kNonPagedAllocation, Scope::Driver, 0},
    {code::kPagedHighWaterMark, Scope::Driver, 0},
    {code::kNonPagedHighWaterMark, Scope::Driver, 0},
    {code::kMacroStatus, Scope::Device, 0},
    {code::kAdx, Scope::Device, 0},
    {code::kAdy, Scope::Device, 0},
    {code::kReadDataType, Scope::Connection, 0},
    {code::kRotation, Scope::Device, 0},
    {code::kDeviceAddress, Scope::Device, 0},
    {code::kDeviceIrq, Scope::Device, 0},
    {code::kMaxX, Scope::Device, kHealthyMaxCoordinate},
    {code::kMaxY, Scope::Device, kHealthyMaxCoordinate},
    {code::kProduct, Scope::Device, kHealthyProduct},
    {code::kReloading, Scope::Driver, 0},
    {code::kUsbDeviceAddress, Scope::Device, 0},
};

// Filter of the read-data type setter: every value is stored as sent.
bool anyValue(std::uint64_t) { return true; }
// Filter of the rotation setter: only these four values pass, so 45 or 360 is logged as refused
// and the stored rotation stays as it was.
bool isRightAngle(std::uint64_t degrees) { return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270; }

// A request whose 8 input bytes become what a query answers.
struct Setter {
    std::uint64_t code;
    // The query code whose answer the value replaces; it must appear in kQueries, or queryOf
    // throws inside the handler.
    std::uint64_t query;
    // Checked before storing; a false result leaves the answer unchanged.
    bool (*accepts)(std::uint64_t value);
    const char* what;
};

// Each setter's query is the code that later reports the value, e.g. kSetRotation stores what
// kRotation answers for the same device.
constexpr Setter kSetters[] = {
    {code::kSetReadDataType, code::kReadDataType, anyValue, "read-data type"},
    {code::kSetRotation, code::kRotation, isRightAngle, "rotation"},
};

// Input sizes of the toolbar requests: {toolbar, button, 0}; the disable flag and a 256-byte name.
constexpr std::size_t kToolbarButtonInput = 24;
// A 4-byte disable flag followed by 256 name bytes; the toolbar-button input is three 8-byte
// fields, of which only the first two are read.
constexpr std::size_t kEnableToolbarInput = 260;

// The codes whose answers resetErrorCounts erases for every device.
constexpr std::uint64_t kErrorCounters[] = {code::kCommsErrors, code::kOverflowErrors, code::kSyncErrors};

std::string hex(std::uint64_t value)
{
    // "0x" plus at most 16 hex digits and the terminator make 19 characters, so 24 always fits;
    // 0x1b2468 prints as "0x1b2468".
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

const Query& queryOf(std::uint64_t code)
{
    for (const Query& query : kQueries)
        if (query.code == code)
            return query;
    // Reached for a code not in kQueries; DriverModel::setAnswer and answer let this exception
    // reach their caller.
    throw std::invalid_argument("no value query: " + hex(code));
}

// At most `capacity` bytes of the value, little-endian.
Bytes valueReply(std::uint64_t value, std::uint64_t capacity)
{
    // Encodes all 8 bytes, then truncates: with capacity 4 and value 0x1b2468 the reply is 68 24
    // 1b 00; capacity 0 gives an empty reply, and any capacity above 8 still gives 8 bytes.
    Bytes bytes(8);
    storeLittleEndian(bytes.data(), value, 8);
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, 8)));
    return bytes;
}

// False, with a log line, when the request carries fewer than `size` input bytes.
bool hasInput(const Request& request, std::size_t size, Daemon& daemon)
{
    // Longer input is accepted; callers read only the bytes they need.
    if (request.input.size() >= size)
        return true;
    daemon.log("request " + hex(request.code) + " refused: " + std::to_string(request.input.size()) +
               " input bytes, " + std::to_string(size) + " expected");
    return false;
}

// The program name of a concurrency query "name|Y|N|N", nullopt when it has another form.
std::optional<std::string> programOf(const Bytes& input)
{
    // The text stops at the first NUL, or takes all bytes when there is none.
    const auto nul = std::find(input.begin(), input.end(), 0);
    const std::string text(input.begin(), nul);
    const std::size_t n = text.size();
    // Only the three '|' positions are checked, not the letters between them: "VIRP -
    // KWCALIB|Y|N|N" has n = 20 and pipes at 14, 16 and 18, and yields "VIRP - KWCALIB"; exactly
    // "|Y|N|N" yields an empty name.
    if (n < 6 || text[n - 6] != '|' || text[n - 4] != '|' || text[n - 2] != '|')
        return std::nullopt;
    return text.substr(0, n - 6);
}

std::string defaultSettings()
{
    IniDocument document;
    // With kDefaultDeviceCount at 2 this writes sections virp\parameters\1 and virp\parameters\2,
    // named "Touch screen 1" and "Touch screen 2", each enabled.
    document.set("virp\\parameters", "Number Of Devices", dwordText(kDefaultDeviceCount));
    for (int device = 1; device <= kDefaultDeviceCount; ++device) {
        const std::string section = "virp\\parameters\\" + std::to_string(device);
        document.set(section, "Device Name", "Touch screen " + std::to_string(device));
        document.set(section, "Controller Type", "Touch controller");
        document.set(section, "PortType", dwordText(3));
        document.set(section, "Enabled", dwordText(1));
        document.set(section, "Initialise", dwordText(1));
    }
    return document.text();
}

}  // namespace

// Everything the handlers and the public methods share; each handler holds a shared pointer to it,
// so it stays alive as long as any installed handler does.
struct DriverModel::State {
    using Key = std::pair<std::uint64_t, std::uint64_t>;  // code, device
    using ToolbarButton = std::pair<std::uint64_t, std::uint64_t>;  // toolbar, button

    explicit State(std::string folder) : settings(std::move(folder)) {}

    // The device's, the driver's (0) or, for the connection's values, the connection's.
    static Key keyOf(const Query& query, const Request& request)
    {
        // Driver-scoped values all map to device 0, so setting one through any device changes it
        // for all. Connection values put the connection number in the device slot, and their codes
        // differ from the device codes, so their keys never meet.
        switch (query.scope) {
        case Scope::Device:
            return {query.code, request.device};
        case Scope::Connection:
            return {query.code, static_cast<std::uint64_t>(request.connection)};
        case Scope::Driver:
            break;
        }
        return {query.code, 0};
    }

    std::uint64_t answer(const Key& key, const Query& query) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = answers.find(key);
        return found == answers.end() ? query.byDefault : found->second;
    }

    void setAnswer(const Key& key, std::uint64_t value, const Request& request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers[key] = value;
        // Remembered per code so that DriverModel::answer can tell which connection's read-data
        // type to report.
        lastSetOn[key.first] = request.connection;
    }

    // The connection's values go with it.
    void forget(int connection)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Query& query : kQueries)
            if (query.scope == Scope::Connection)
                answers.erase({query.code, static_cast<std::uint64_t>(connection)});
    }

    void set(const Setter& setter, const Request& request, Daemon& daemon)
    {
        // Exactly the first 8 input bytes form the value, little-endian; shorter input is refused
        // and logged.
        if (!hasInput(request, 8, daemon))
            return;
        const std::uint64_t value = loadLittleEndian(request.input.data(), 8);
        // The log line names the request's device even for the read-data type, which is stored per
        // connection.
        const std::string what = std::string(setter.what) + " " + std::to_string(value) + " for device " +
                                 std::to_string(request.device);
        if (!setter.accepts(value)) {
            daemon.log(what + " refused");
            return;
        }
        const Query& query = queryOf(setter.query);
        setAnswer(keyOf(query, request), value, request);
        daemon.log(what);
    }

    void resetErrorCounts(Daemon& daemon)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Erasing rather than zeroing lets every device's counters fall back to their default
            // of 0, scripted ones included.
            for (auto at = answers.begin(); at != answers.end();) {
                const bool counter =
                    std::count(std::begin(kErrorCounters), std::end(kErrorCounters), at->first.first) != 0;
                at = counter ? answers.erase(at) : std::next(at);
            }
        }
        // Logged after the lock is released.
        daemon.log("error counts reset");
    }

    void setMousePortInterface(const Request& request, Daemon& daemon)
    {
        if (!hasInput(request, 4, daemon))
            return;
        // Only the low 4 bytes are read; any nonzero value counts as on.
        const auto enable = static_cast<std::int32_t>(loadLittleEndian(request.input.data(), 4));
        {
            std::lock_guard<std::mutex> lock(mutex);
            mousePortInterface = enable;
        }
        daemon.log(std::string("mouse-port interface ") + (enable != 0 ? "on" : "off"));
    }

    Bytes programConcurrency(const Request& request, Daemon& daemon) const
    {
        const std::optional<std::string> program = programOf(request.input);
        // A malformed query answers 1, as for a program not marked as running.
        if (!program) {
            daemon.log("program concurrency query refused: not of the form name|Y|N|N");
            return valueReply(1, request.outLength);
        }
        std::lock_guard<std::mutex> lock(mutex);
        return valueReply(runningPrograms.count(*program) != 0 ? 0 : 1, request.outLength);
    }

    void applySettingsChanges(const Request& request, Daemon& daemon)
    {
        const std::size_t size = request.input.size();
        const std::size_t count = size / kSettingsRecordSize;
        // The input must be a whole number of records, from 1 to kMaxSettingsRecords; a partial
        // record refuses the entire request before any record is decoded.
        if (size % kSettingsRecordSize != 0 || count == 0 || count > kMaxSettingsRecords) {
            daemon.log("settings changes refused: " + std::to_string(size) + " input bytes are not 1 to " +
                       std::to_string(kMaxSettingsRecords) + " records of " + std::to_string(kSettingsRecordSize) +
                       " bytes");
            return;
        }
        std::vector<SettingsChange> changes;
        for (std::size_t i = 0; i < count; ++i) {
            std::string refusal;
            if (std::optional<SettingsChange> change =
                    decodeSettingsRecord(request.input.data() + i * kSettingsRecordSize, refusal))
                changes.push_back(std::move(*change));
            else
                daemon.log("settings record " + std::to_string(i + 1) + " of " + std::to_string(count) +
                           " refused: " + refusal);
        }
        // With no valid record nothing is written at all.
        if (changes.empty())
            return;
        std::string note;
        std::string error;
        // All changes go in one call; if it fails, no change lines are logged.
        if (!settings.apply(changes, note, error)) {
            daemon.log("settings changes not written: " + error);
            return;
        }
        if (!note.empty())
            daemon.log(note);
        // Each applied change is logged; a change without a value removes the name.
        for (const SettingsChange& change : changes)
            daemon.log("kwvirp.ini: [" + change.section + "] " + change.name +
                       (change.value ? "=" + *change.value : " removed"));
    }

    Bytes toolbarButtonRecency(const Request& request, Daemon& daemon) const
    {
        // Short input gets an empty reply rather than no reply.
        if (!hasInput(request, kToolbarButtonInput, daemon))
            return Bytes();
        // The toolbar is bytes 0 to 7 and the button bytes 8 to 15; the remaining bytes and the
        // request's device are not part of the lookup, so every device shares a button's value.
        const ToolbarButton button{loadLittleEndian(request.input.data(), 8),
                                   loadLittleEndian(request.input.data() + 8, 8)};
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = recencies.find(button);
        return valueReply(found == recencies.end() ? 0 : found->second, request.outLength);
    }

    void enableToolbar(const Request& request, Daemon& daemon) const
    {
        if (!hasInput(request, kEnableToolbarInput, daemon))
            return;
        const auto disable = static_cast<std::int32_t>(loadLittleEndian(request.input.data(), 4));
        const auto* name = reinterpret_cast<const char*>(request.input.data() + 4);
        // strnlen bounds the name to its 256 bytes, so a name without a terminator is cut there;
        // this request only logs and changes no state.
        daemon.log("toolbar '" + std::string(name, strnlen(name, kEnableToolbarInput - 4)) + "' of device " +
                   std::to_string(request.device) + (disable != 0 ? " disabled" : " enabled"));
    }

    // DriverModel's public methods also take it directly; settings is not used under it.
    mutable std::mutex mutex;  // guards the members above settings
    std::map<Key, std::uint64_t> answers;
    std::map<std::uint64_t, int> lastSetOn;  // by query code: the connection of the last request that set it
    std::map<ToolbarButton, std::uint64_t> recencies;
    std::set<std::string> runningPrograms;
    std::optional<std::int32_t> mousePortInterface;
    SettingsFile settings;
};

DriverModel::DriverModel(std::string settingsFolder) : m_state(std::make_shared<State>(std::move(settingsFolder))) {}

void DriverModel::install(Daemon& daemon)
{
    const std::shared_ptr<State> state = m_state;
    RequestTable& table = daemon.handlers();
    for (const Query& query : kQueries)
        table.set(query.code, [state, &query](const Request& request) {
            const std::uint64_t value = state->answer(State::keyOf(query, request), query);
            return std::optional<Bytes>(valueReply(value, request.outLength));
        });
    for (const Setter& setter : kSetters)
        table.set(setter.code, [state, &setter, &daemon](const Request& request) {
            state->set(setter, request, daemon);
            return std::optional<Bytes>();
        });
    table.set(code::kResetErrorCounts, [state, &daemon](const Request&) {
        state->resetErrorCounts(daemon);
        return std::optional<Bytes>();
    });
    table.set(code::kMousePortInterface, [state, &daemon](const Request& request) {
        state->setMousePortInterface(request, daemon);
        return std::optional<Bytes>();
    });
    table.set(code::kProgramConcurrency, [state, &daemon](const Request& request) {
        return std::optional<Bytes>(state->programConcurrency(request, daemon));
    });
    table.set(code::kRecentToolbarButton, [state, &daemon](const Request& request) {
        return std::optional<Bytes>(state->toolbarButtonRecency(request, daemon));
    });
    table.set(code::kEnableToolbar, [state, &daemon](const Request& request) {
        state->enableToolbar(request, daemon);
        return std::optional<Bytes>();
    });
    table.set(code::kSettingsChanges, [state, &daemon](const Request& request) {
        state->applySettingsChanges(request, daemon);
        return std::optional<Bytes>();
    });
    // Without this, a closed connection's read-data type would stay in answers and keep showing in
    // readDataTypes.
    daemon.onConnectionClosed([state](int connection) { state->forget(connection); });
}

// The default text is built on each call and handed to create, which decides whether it is
// written.
bool DriverModel::writeDefaultSettings(std::string& error) { return m_state->settings.create(defaultSettings(), error); }

std::string DriverModel::settingsPath() const { return m_state->settings.path(); }

void DriverModel::setAnswer(std::uint64_t code, std::uint64_t device, std::uint64_t value)
{
    const Query& query = queryOf(code);
    // Read-data types belong to connections, so scripting one is refused rather than stored under
    // a device key.
    if (query.scope == Scope::Connection)
        throw std::invalid_argument("set by each connection: " + hex(code));
    // Only device is set; keyOf ignores it for driver-scoped queries.
    Request scripted;
    scripted.device = device;
    m_state->setAnswer(State::keyOf(query, scripted), value, scripted);
}

std::uint64_t DriverModel::answer(std::uint64_t code, std::uint64_t device) const
{
    const Query& query = queryOf(code);
    Request asked;
    asked.device = device;
    // A separate lock scope, because std::mutex is not recursive and State::answer locks it again.
    if (query.scope == Scope::Connection) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto last = m_state->lastSetOn.find(code);
        // With no setter yet, connection 0 is looked up, which gives the default unless some entry
        // for 0 exists.
        asked.connection = last == m_state->lastSetOn.end() ? 0 : last->second;
    }
    return m_state->answer(State::keyOf(query, asked), query);
}

std::map<int, std::uint64_t> DriverModel::readDataTypes() const
{
    std::map<int, std::uint64_t> types;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // A connection appears only while its entry exists, since forget removes it on close.
    for (const auto& [key, value] : m_state->answers)
        if (key.first == code::kReadDataType)
            types[static_cast<int>(key.second)] = value;
    return types;
}

void DriverModel::setToolbarButtonRecency(std::uint64_t toolbar, std::uint64_t button, std::uint64_t value)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Replaces any earlier value for the same toolbar and button.
    m_state->recencies[{toolbar, button}] = value;
}

void DriverModel::setProgramRunning(const std::string& name, bool running)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Names must match exactly what programOf extracts, case and spaces included.
    if (running)
        m_state->runningPrograms.insert(name);
    else
        m_state->runningPrograms.erase(name);
}

std::optional<std::int32_t> DriverModel::mousePortInterface() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Stays nullopt until the first 0x1b2454 request with at least 4 input bytes.
    return m_state->mousePortInterface;
}

}  // namespace kwvirpwu
