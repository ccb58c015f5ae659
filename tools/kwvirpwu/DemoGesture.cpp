/*
 * Plays a scripted multi-touch gesture to a Daemon's clients from a background thread. The
 * constructor wraps the request table's handler for code::kSetReadDataType so that each such
 * request, after the previous handler answers, sets a shared flag and wakes the thread; the
 * destructor puts the previous handler back, sets the stop flag and joins. The thread waits for
 * that flag and for a connection whose read-data type in the DriverModel includes position or
 * touch records, pauses for the lead-in, then sends one pointer-data frame per step and connection
 * at the given pace. Every wait goes through the shared Signal, so a stop cuts any pause short.
 */
#include "DemoGesture.h"

#include "DriverModel.h"
#include "FrameCodec.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace kwvirpwu {

namespace {

constexpr double kMaxCoordinate = 65535.0;
constexpr std::chrono::milliseconds kBetweenRepeats{1000};
constexpr std::uint64_t kGestureRecords = kPositionRecord | kTouchRecord;

// Maps a fraction from 0 to 1 onto 0..65535 with rounding: 0.5 gives lround(32767.5) = 32768 and
// 0.2 gives 13107.
std::uint64_t coordinate(double fraction) { return static_cast<std::uint64_t>(std::lround(fraction * kMaxCoordinate)); }

PointerRecord position(const Stroke& stroke, int step)
{
    // t runs from 0 at down to 1 at up, so the step halfway between them yields the midpoint of
    // the stroke's segment.
    const double t = static_cast<double>(step - stroke.down) / (stroke.up - stroke.down);
    const double x = stroke.fromX + t * (stroke.toX - stroke.fromX);
    const double y = stroke.fromY + t * (stroke.toY - stroke.fromY);
    return makePointerRecord(stroke.device, stroke.contact, kPositionRecord, coordinate(x), coordinate(y));
}

}  // namespace

const std::vector<Stroke>& demoStrokes()
{
    static const std::vector<Stroke> strokes = {
        {1, 0, 0, 120, 0.20, 0.30, 0.80, 0.30},
        {1, 1, 40, 100, 0.20, 0.70, 0.80, 0.70},
        {2, 2, 20, 140, 0.30, 0.20, 0.30, 0.80},
        {2, 3, 60, 130, 0.70, 0.20, 0.70, 0.80},
    };
    return strokes;
}

int demoStepCount()
{
    int last = 0;
    for (const Stroke& stroke : demoStrokes())
        last = std::max(last, stroke.up);
    // One more than the largest up, so steps 0 to that up all get played.
    return last + 1;
}

std::vector<PointerRecord> demoStep(int step)
{
    std::vector<PointerRecord> records;
    for (const Stroke& stroke : demoStrokes()) {
        // A stroke yields records only for steps from its down to its up, both included.
        if (step < stroke.down || step > stroke.up)
            continue;
        records.push_back(position(stroke, step));
        // At down a touch record with state 1 follows the position record, at up one with state 0.
        if (step == stroke.down || step == stroke.up)
            records.push_back(makePointerRecord(stroke.device, stroke.contact, kTouchRecord, 0, 0,
                                                step == stroke.down ? 1 : 0));
    }
    return records;
}

DemoGesture::DemoGesture(Daemon& daemon, DriverModel& model, Repeat repeat, Report report,
                         std::chrono::milliseconds pace, std::chrono::milliseconds leadIn)
    : m_daemon(daemon),
      m_model(model),
      m_repeat(repeat),
      m_report(std::move(report)),
      m_pace(pace),
      m_leadIn(leadIn),
      m_modelHandler(daemon.handlers().find(code::kSetReadDataType)),
      m_signal(std::make_shared<Signal>())
{
    model.setAnswer(code::kRotation, kDemoRotatedDevice, kDemoRotation);
    m_daemon.handlers().set(code::kSetReadDataType,
                            [signal = m_signal, modelHandler = m_modelHandler](const Request& request) {
                                std::optional<Bytes> reply = modelHandler ? modelHandler(request) : std::nullopt;
                                {
                                    std::lock_guard<std::mutex> lock(signal->mutex);
                                    signal->asked = true;
                                }
                                signal->wake.notify_all();
                                return reply;
                            });
    // Started last, once the wrapper is in place.
    m_thread = std::thread(&DemoGesture::run, this);
}

DemoGesture::~DemoGesture()
{
    // The previous handler goes back first; the stop flag is set under the mutex so no waiter
    // misses it, and the notify ends every wait before the join.
    m_daemon.handlers().set(code::kSetReadDataType, m_modelHandler);
    {
        std::lock_guard<std::mutex> lock(m_signal->mutex);
        m_signal->stop = true;
    }
    m_signal->wake.notify_all();
    m_thread.join();
}

void DemoGesture::run()
{
    // A stop ends the outer loop; a play cut short because no client wants the records falls back
    // to waiting for a new request.
    while (waitForClient() && pause(m_leadIn)) {
        bool again = true;
        while (again) {
            m_report("demo gesture started");
            if (!play())
                break;
            m_report("demo gesture finished");
            if (m_repeat == Repeat::Once)
                return;
            // Repeats only when the one-second pause passed without a stop and a client still
            // wants the records.
            again = pause(kBetweenRepeats) && clientWantsData();
        }
    }
}

// True once a client wants the gesture's records, false when the gesture is to stop.
bool DemoGesture::waitForClient()
{
    std::unique_lock<std::mutex> lock(m_signal->mutex);
    // Needs a fresh request since the last wait as well as a wanting connection; asked is cleared
    // so the next round needs another request.
    m_signal->wake.wait(lock, [this] { return m_signal->stop || (m_signal->asked && clientWantsData()); });
    m_signal->asked = false;
    return !m_signal->stop;
}

// False when the gesture was cut short: no client wants its records any more, or a stop.
bool DemoGesture::play()
{
    for (int step = 0; step < demoStepCount(); ++step) {
        if (!sendStep(step) || !pause(m_pace))
            return false;
    }
    return true;
}

// Each connection that wants the gesture gets the step's records of the types it asked for;
// false when none wants it.
bool DemoGesture::sendStep(int step)
{
    const std::vector<PointerRecord> records = demoStep(step);
    bool wanted = false;
    for (const auto& [connection, type] : m_model.readDataTypes()) {
        if ((type & kGestureRecords) == 0)
            continue;
        wanted = true;
        const std::vector<PointerRecord> asked = recordsOfTypes(records, type);
        // A connection still counts as wanting when this step has none of its types; each frame
        // goes to that connection by number.
        if (!asked.empty())
            m_daemon.sendPointerData(asked, connection);
    }
    return wanted;
}

bool DemoGesture::pause(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(m_signal->mutex);
    // wait_for returns true when the stop came, so the result is true only when the whole time
    // passed.
    return !m_signal->wake.wait_for(lock, time, [this] { return m_signal->stop; });
}

bool DemoGesture::clientWantsData() const
{
    // A copy of the model's map from connection to read-data type mask.
    const std::map<int, std::uint64_t> types = m_model.readDataTypes();
    return std::any_of(types.begin(), types.end(),
                       [](const auto& entry) { return (entry.second & kGestureRecords) != 0; });
}

}  // namespace kwvirpwu
