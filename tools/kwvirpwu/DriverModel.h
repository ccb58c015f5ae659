// A healthy driver suite behind the stand-in daemon: it keeps kwvirp.ini in a settings folder
// and answers the driver's request codes with values that tests script.
//
// Every value the daemon answers is an unsigned 64-bit number per code and device (see
// `setAnswer`); a few requests change them or the model's other state:
//   0x1b2404  settings-change records: each decoded and written into kwvirp.ini before the
//             reply; a malformed record is refused, logged and changes nothing
//   0x1b2428  resets the three error counters of every device
//   0x1b2454  mouse-port interface on or off (`mousePortInterface`)
//   0x1b2464  sets the connection's read-data type that 0x1b2468 answers (each connection
//             its own, 0 until it sets one, forgotten when it closes)
//   0x1b246c  sets a device's rotation (0, 90, 180 or 270) that 0x1b2470 answers
//   0x1b258c  program concurrency: 0 for a program marked as running, else 1
//   0x1b2480  a toolbar button's recency value {toolbar, button, 0} (`setToolbarButtonRecency`)
//   0x1c2584  a toolbar enabled or disabled by name: logged
// Replies carry at most the request's output capacity; other codes keep the daemon's default.
// All methods are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kwvirpwu {

class Daemon;

namespace code {
constexpr std::uint64_t kSettingsChanges = 0x1b2404;
constexpr std::uint64_t kCommsErrors = 0x1b2408;
constexpr std::uint64_t kOverflowErrors = 0x1b240c;
constexpr std::uint64_t kSyncErrors = 0x1b2410;
constexpr std::uint64_t kPagedAllocation = 0x1b2414;
constexpr std::uint64_t kNonPagedAllocation = 0x1b2418;
constexpr std::uint64_t kPagedHighWaterMark = 0x1b241c;
constexpr std::uint64_t kNonPagedHighWaterMark = 0x1b2420;
constexpr std::uint64_t kMacroStatus = 0x1b2424;
constexpr std::uint64_t kResetErrorCounts = 0x1b2428;
constexpr std::uint64_t kMousePortInterface = 0x1b2454;
constexpr std::uint64_t kAdx = 0x1b2458;
constexpr std::uint64_t kAdy = 0x1b245c;
constexpr std::uint64_t kSetReadDataType = 0x1b2464;
constexpr std::uint64_t kReadDataType = 0x1b2468;
constexpr std::uint64_t kSetRotation = 0x1b246c;
constexpr std::uint64_t kRotation = 0x1b2470;
constexpr std::uint64_t kRecentToolbarButton = 0x1b2480;
constexpr std::uint64_t kDeviceAddress = 0x1b2490;
constexpr std::uint64_t kDeviceIrq = 0x1b2494;
constexpr std::uint64_t kMaxX = 0x1b24c0;
constexpr std::uint64_t kMaxY = 0x1b24c4;
constexpr std::uint64_t kProduct = 0x1b24cc;
constexpr std::uint64_t kProgramConcurrency = 0x1b258c;
constexpr std::uint64_t kReloading = 0x1c2564;
constexpr std::uint64_t kUsbDeviceAddress = 0x1c2580;
constexpr std::uint64_t kEnableToolbar = 0x1c2584;
}  // namespace code

constexpr std::uint64_t kNoProduct = 0xFFFFFFFF;       // product answer of a device that has none
constexpr std::uint64_t kHealthyProduct = 0x0001;      // product answer by default
constexpr std::uint64_t kHealthyMaxCoordinate = 0xFFFF;  // maximum x and y by default
constexpr int kDefaultDeviceCount = 2;                  // devices of the default kwvirp.ini

class DriverModel {
public:
    explicit DriverModel(std::string settingsFolder);

    // Installs the handlers of its codes into the daemon's request table; they share the
    // model's state, so the model may go before the daemon does.
    void install(Daemon& daemon);

    // Creates the settings folder and, when it has no kwvirp.ini, brings back the newest
    // complete backup or else writes one for a suite of kDefaultDeviceCount devices; false
    // with the reason in `error`.
    bool writeDefaultSettings(std::string& error);
    std::string settingsPath() const;

    // The answers to the value queries (the codes from kCommsErrors to kUsbDeviceAddress that
    // reply with 8 bytes); driver-wide ones (allocations, reloading) ignore the device. By
    // default 0, except kProduct (kHealthyProduct) and kMaxX and kMaxY (kHealthyMaxCoordinate).
    // Any value may be scripted, odd rotations included, except the read-data type, which
    // only a connection sets; its answer here is the one of the connection that set it last.
    // Both throw std::invalid_argument for a code that is no value query, setAnswer also for
    // the read-data type.
    void setAnswer(std::uint64_t code, std::uint64_t device, std::uint64_t value);
    std::uint64_t answer(std::uint64_t code, std::uint64_t device = 0) const;

    // The read-data type of each open connection that has set one, by connection number.
    std::map<int, std::uint64_t> readDataTypes() const;

    // What 0x1b2480 answers for a button of a toolbar (of any device); 0 unless scripted.
    // A failed query is no answer at all: Daemon::setNoReply(code::kRecentToolbarButton, true).
    void setToolbarButtonRecency(std::uint64_t toolbar, std::uint64_t button, std::uint64_t value);

    // Program names as the concurrency query carries them, e.g. "VIRP - KWCALIB".
    void setProgramRunning(const std::string& name, bool running);

    // The last value sent with 0x1b2454; none before the first.
    std::optional<std::int32_t> mousePortInterface() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace kwvirpwu
