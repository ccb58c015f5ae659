// A scripted touch gesture on two devices for demonstrations: once a client has asked for
// position or touch records (its read-data type), the daemon plays fingers going down, moving,
// a second finger joining and all of them lifting, over a few seconds. Each connection gets
// only the record types it asked for. Device 2 reports a rotation of 90 degrees. The gesture
// plays once or again and again while a client wants its records.
#pragma once

#include "Daemon.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kwvirpwu {

class DriverModel;

constexpr std::uint64_t kPositionRecord = 1;
constexpr std::uint64_t kTouchRecord = 2;
constexpr std::uint64_t kDemoRotatedDevice = 2;
constexpr std::uint64_t kDemoRotation = 90;

// One finger of the gesture: down at step `down` at `from`, moving in a straight line, up at
// step `up` at `to`. Coordinates are fractions of the screen.
struct Stroke {
    std::uint8_t device;
    std::uint8_t contact;
    int down;
    int up;
    double fromX, fromY, toX, toY;
};

// The gesture's strokes; contacts are numbered apart on the two devices.
const std::vector<Stroke>& demoStrokes();

// The records of one step of the gesture: for each finger a position, then on its first step
// the touch-down (state 1) and on its last the touch-up (state 0). Empty past the last step.
std::vector<PointerRecord> demoStep(int step);
int demoStepCount();

class DemoGesture {
public:
    enum class Repeat { Once, Forever };
    using Report = std::function<void(const std::string&)>;

    // Installs on `daemon` after `model` (it wraps the model's handler of the read-data type
    // request, to be told of each) and sets the rotated device's answer. The gesture runs on a thread of its own, one step per `pace`,
    // `leadIn` after the client's request, so the client is ready for its first touch.
    DemoGesture(Daemon& daemon, DriverModel& model, Repeat repeat, Report report,
                std::chrono::milliseconds pace = std::chrono::milliseconds(20),
                std::chrono::milliseconds leadIn = std::chrono::milliseconds(1000));
    ~DemoGesture();
    DemoGesture(const DemoGesture&) = delete;
    DemoGesture& operator=(const DemoGesture&) = delete;

private:
    // Shared with the wrapped handler, which may outlast the gesture on the poll thread.
    struct Signal {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;   // guarded by mutex
        bool asked = false;  // a read-data type was set since the last wait; mutex
    };

    void run();
    bool waitForClient();
    bool play();
    bool sendStep(int step);
    bool pause(std::chrono::milliseconds time);
    bool clientWantsData() const;

    Daemon& m_daemon;
    const DriverModel& m_model;
    const Repeat m_repeat;
    const Report m_report;
    const std::chrono::milliseconds m_pace;
    const std::chrono::milliseconds m_leadIn;
    const RequestHandler m_modelHandler;  // put back when the gesture goes
    const std::shared_ptr<Signal> m_signal;
    std::thread m_thread;
};

}  // namespace kwvirpwu
