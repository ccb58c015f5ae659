#include "DemoGesture.h"

#include "DriverModel.h"
#include "FrameCodec.h"

#include <algorithm>
#include <cmath>

namespace kwvirpwu {

namespace {

constexpr double kMaxCoordinate = 65535.0;
constexpr std::chrono::milliseconds kBetweenRepeats{1000};

std::uint64_t coordinate(double fraction) { return static_cast<std::uint64_t>(std::lround(fraction * kMaxCoordinate)); }

PointerRecord position(const Stroke& stroke, int step)
{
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
    return last + 1;
}

std::vector<PointerRecord> demoStep(int step)
{
    std::vector<PointerRecord> records;
    for (const Stroke& stroke : demoStrokes()) {
        if (step < stroke.down || step > stroke.up)
            continue;
        records.push_back(position(stroke, step));
        if (step == stroke.down || step == stroke.up)
            records.push_back(makePointerRecord(stroke.device, stroke.contact, kTouchRecord, 0, 0,
                                                step == stroke.down ? 1 : 0));
    }
    return records;
}

DemoGesture::DemoGesture(Daemon& daemon, DriverModel& model, Repeat repeat, Report report,
                         std::chrono::milliseconds pace, std::chrono::milliseconds leadIn)
    : m_daemon(daemon), m_repeat(repeat), m_report(std::move(report)), m_pace(pace), m_leadIn(leadIn)
{
    model.setAnswer(code::kRotation, kDemoRotatedDevice, kDemoRotation);
    m_daemon.setReplyHandler([this](const Request& request) {
        if (request.code == code::kSetReadDataType && request.input.size() >= 8) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_asked = true;
                m_clientWantsData = loadLittleEndian(request.input.data(), 8) != 0;
            }
            m_wake.notify_all();
        }
        return std::optional<Bytes>();  // the model answers
    });
    m_thread = std::thread(&DemoGesture::run, this);
}

DemoGesture::~DemoGesture()
{
    m_daemon.setReplyHandler(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void DemoGesture::run()
{
    while (waitForClient() && pause(m_leadIn)) {
        bool again = true;
        while (again) {
            m_report("demo gesture started");
            if (!play())
                break;
            m_report("demo gesture finished");
            if (m_repeat == Repeat::Once)
                return;
            again = pause(kBetweenRepeats) && clientWantsData();
        }
    }
}

// True once a client wants pointer data, false when the gesture is to stop.
bool DemoGesture::waitForClient()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_stop || (m_asked && m_clientWantsData); });
    m_asked = false;
    return !m_stop;
}

// False when the gesture was cut short: the client went or no longer wants data, or a stop.
bool DemoGesture::play()
{
    for (int step = 0; step < demoStepCount(); ++step) {
        if (!clientWantsData() || !m_daemon.sendPointerData(demoStep(step)))
            return false;
        if (!pause(m_pace))
            return false;
    }
    return true;
}

bool DemoGesture::pause(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, time, [this] { return m_stop; });
}

bool DemoGesture::clientWantsData()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clientWantsData;
}

}  // namespace kwvirpwu
