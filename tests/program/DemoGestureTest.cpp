// The stand-in daemon's demo gesture, read by a client that speaks the link by hand.
#include "DemoGesture.h"
#include "DriverModel.h"
#include "Request.h"
#include "TempFolder.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

using namespace kwtest;
using kwvirpwu::DemoGesture;

namespace {

// One pointer record as read from a frame: device and contact bytes, record type, x and y, and the
// state byte, which the tests expect to be 1 on touch-down and 0 on touch-up.
struct Touch {
    std::uint8_t device;
    std::uint8_t contact;
    std::uint64_t type;
    std::uint64_t x, y;
    std::uint8_t state;
};

// Gathers the lines passed to the gesture's report callback. The mutex and condition variable let
// a test block until enough copies of a line have arrived.
class Reports {
public:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        // Wakes every waiter on each line, since each waits for a different line and count.
        changed.notify_all();
    }
    bool waitForCount(const std::string& line, std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false once kPatience passes without count copies of the line.
        return changed.wait_for(lock, kPatience, [&] {
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
        });
    }

    std::size_t count(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A snapshot that does not wait.
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

class DemoGestureTest : public ::testing::Test {
protected:
    void start(DemoGesture::Repeat repeat)
    {
        std::string error;
        // Settings and model come first, then the gesture and the daemon start. The client
        // announces itself and reads its first frame before any test sends a request.
        ASSERT_TRUE(model.writeDefaultSettings(error)) << error;
        model.install(daemon);
        demo = std::make_unique<DemoGesture>(daemon, model, repeat,
                                             [this](const std::string& line) { reports.add(line); },
                                             std::chrono::milliseconds(1), std::chrono::milliseconds(0));
        ASSERT_TRUE(daemon.start());
        client = std::make_unique<TestClient>(daemon.port());
        ASSERT_EQ(client->connectError(), 0);
        client->announce();
        ASSERT_TRUE(client->readFrame());
    }

    std::uint64_t query(std::uint16_t id, std::uint64_t code, std::uint64_t device, const Bytes& input = {})
    {
        const std::optional<Bytes> reply = client->call(id, code, device, input, 8);
        // A missing reply or one that is not 8 bytes gives all ones, which never equals the small
        // values the tests expect.
        return reply && reply->size() == 8 ? FromLittleEndian(*reply, 0, 8) : ~0ull;
    }

    void setReadDataType(std::uint16_t id, std::uint64_t type)
    {
        // The type goes as 8 little-endian bytes, with no reply data expected.
        client->call(id, kSetReadDataTypeCode, 0, LittleEndian(type, 8), 0);
    }

    // The touches of the pointer frames read until `steps` frames have come.
    std::vector<Touch> readTouches(int steps)
    {
        std::vector<Touch> touches;
        for (int frames = 0; frames < steps;) {
            const std::optional<RawFrame> frame = client->readFrame();
            if (!frame)
                break;
            // Only type-1 frames whose payload starts with 2 carry pointer records. Other frames,
            // such as type-2 acknowledgements, are skipped and not counted toward the steps.
            if (frame->type != 1 || frame->payload.empty() || frame->payload[0] != 2)
                continue;
            ++frames;
            // Records lie back to back after the leading byte, and a partial record at the end is
            // ignored. The offsets map device, contact, type, x, y and state.
            for (std::size_t at = 1; at + kwvirpwu::kPointerRecordSize <= frame->payload.size();
                 at += kwvirpwu::kPointerRecordSize)
                touches.push_back({frame->payload[at + 0x60], frame->payload[at + 0x61],
                                   FromLittleEndian(frame->payload, at + 0x68, 8),
                                   FromLittleEndian(frame->payload, at + 0x18, 8),
                                   FromLittleEndian(frame->payload, at + 0x20, 8), frame->payload[at + 0x08]});
        }
        return touches;
    }

    // Members are built in declaration order, so the folder exists before the model takes its
    // path. Reports outlives demo, whose callback adds to it.
    TempFolder folder;
    kwvirpwu::Daemon daemon{0};
    kwvirpwu::DriverModel model{folder.path()};
    Reports reports;
    std::unique_ptr<DemoGesture> demo;
    std::unique_ptr<TestClient> client;
};

TEST_F(DemoGestureTest, AnswersAsAHealthySuiteWithTheSecondDeviceRotated)
{
    start(DemoGesture::Repeat::Once);
    EXPECT_EQ(query(1, kGetRotateCode, 1), 0u);
    // Device 2 is the rotated one.
    EXPECT_EQ(query(2, kGetRotateCode, 2), 90u);
    EXPECT_EQ(query(3, kGetProductCode, 1), kwvirpwu::kHealthyProduct);
    EXPECT_EQ(query(4, kGetProductCode, 2), kwvirpwu::kHealthyProduct);
    EXPECT_EQ(query(5, kProgramConcurrencyCode, 0, text("VIRP - KWCALIB|N|Y|N")), 1u);
}

TEST_F(DemoGestureTest, PlaysEveryFingerDownMovingAndUpOnceAClientAsksForData)
{
    start(DemoGesture::Repeat::Once);
    setReadDataType(1, 0x203);
    // Reads as many pointer frames as the gesture has steps.
    const std::vector<Touch> touches = readTouches(kwvirpwu::demoStepCount());
    ASSERT_TRUE(reports.waitForCount("demo gesture finished", 1));

    // Per finger: positions throughout, the touch-down right after the first, the touch-up last.
    std::map<std::pair<int, int>, std::vector<Touch>> fingers;
    // A running count per device, one up on each touch-down and one down on each touch-up. Its
    // peak must reach 2, two fingers down at once on one device, and each device must end at 0.
    int mostDownOnOneDevice = 0;
    std::map<int, int> downOnDevice;
    for (const Touch& touch : touches) {
        fingers[{touch.device, touch.contact}].push_back(touch);
        if (touch.type == kwvirpwu::kTouchRecord)
            mostDownOnOneDevice = std::max(mostDownOnOneDevice, downOnDevice[touch.device] += touch.state ? 1 : -1);
        EXPECT_LE(touch.x, 0xffffu);
        EXPECT_LE(touch.y, 0xffffu);
    }
    // Two contacts on each of the two devices.
    const std::vector<std::pair<int, int>> expected = {{1, 0}, {1, 1}, {2, 2}, {2, 3}};
    ASSERT_EQ(fingers.size(), expected.size());
    for (const auto& key : expected) {
        SCOPED_TRACE(std::to_string(key.first) + "/" + std::to_string(key.second));
        const std::vector<Touch>& records = fingers[key];
        // At least a position, the touch-down, another position, and the touch-up.
        ASSERT_GE(records.size(), 4u);
        EXPECT_EQ(records[0].type, kwvirpwu::kPositionRecord);
        EXPECT_EQ(records[1].type, kwvirpwu::kTouchRecord);
        EXPECT_EQ(records[1].state, 1);
        EXPECT_EQ(records.back().type, kwvirpwu::kTouchRecord);
        EXPECT_EQ(records.back().state, 0);
        const auto touchRecords = std::count_if(records.begin(), records.end(),
                                                [](const Touch& t) { return t.type == kwvirpwu::kTouchRecord; });
        EXPECT_EQ(touchRecords, 2);
        // Exactly two touch records, the second and the last, so the one before last is a
        // position. It must differ from the first, which proves the finger moved.
        const Touch& lastPosition = records[records.size() - 2];
        EXPECT_TRUE(records.front().x != lastPosition.x || records.front().y != lastPosition.y);
    }
    EXPECT_EQ(mostDownOnOneDevice, 2);
    EXPECT_EQ(downOnDevice[1], 0);
    EXPECT_EQ(downOnDevice[2], 0);
}

TEST_F(DemoGestureTest, RepeatsWhileTheClientWantsData)
{
    start(DemoGesture::Repeat::Forever);
    setReadDataType(1, 0x203);
    // Repeat::Forever replays the gesture, so a second start is reported.
    EXPECT_TRUE(reports.waitForCount("demo gesture started", 2));
}

TEST_F(DemoGestureTest, WaitsUntilAClientAsksForData)
{
    start(DemoGesture::Repeat::Once);
    setReadDataType(1, 0);
    // Type 0 asks for nothing. The query confirms the setting took effect before 0x203 is asked
    // for, after which exactly one start follows.
    EXPECT_EQ(query(2, kGetReadDataTypeCode, 0), 0u);
    setReadDataType(3, 0x203);
    ASSERT_TRUE(reports.waitForCount("demo gesture finished", 1));
    EXPECT_EQ(reports.count("demo gesture started"), 1u);
}

TEST_F(DemoGestureTest, SendsEachClientOnlyTheRecordTypesItAskedFor)
{
    start(DemoGesture::Repeat::Once);
    // Each extra client announces itself and reads its first frame, as start does for the main
    // client.
    const auto connect = [&] {
        auto other = std::make_unique<TestClient>(daemon.port());
        other->announce();
        EXPECT_TRUE(other->readFrame());
        return other;
    };
    auto endOnly = connect();
    auto touchesOnly = connect();
    endOnly->call(1, kSetReadDataTypeCode, 0, LittleEndian(0x200, 8), 0);
    touchesOnly->call(1, kSetReadDataTypeCode, 0, LittleEndian(kwvirpwu::kTouchRecord, 8), 0);
    ASSERT_TRUE(reports.waitForCount("demo gesture finished", 1));

    // Every finger's touch-down and touch-up, in frames of their own, and no position.
    std::size_t touchRecords = 0;
    std::size_t touchFrames = 0;
    // The reply to this request (frame type 2) comes after the pointer frames queued before it, so
    // the loop reads everything sent so far.
    touchesOnly->sendRequest(2, kGetRotateCode, 1, {}, 8);
    for (std::optional<RawFrame> frame = touchesOnly->readFrame(); frame && frame->type != 2;
         frame = touchesOnly->readFrame()) {
        ASSERT_EQ(frame->payload.at(0), 2);
        ++touchFrames;
        for (std::size_t at = 1; at < frame->payload.size(); at += kwvirpwu::kPointerRecordSize) {
            EXPECT_EQ(FromLittleEndian(frame->payload, at + 0x68, 8), kwvirpwu::kTouchRecord);
            ++touchRecords;
        }
    }
    // Each stroke gives one touch-down and one touch-up. Fewer frames than steps shows that steps
    // holding only positions sent this client nothing.
    EXPECT_EQ(touchRecords, 2 * kwvirpwu::demoStrokes().size());
    EXPECT_LT(touchFrames, static_cast<std::size_t>(kwvirpwu::demoStepCount()));

    // The gesture has none of the types asked for by the others.
    for (TestClient* other : {endOnly.get(), client.get()}) {
        other->sendRequest(2, kGetRotateCode, 1, {}, 8);
        const std::optional<RawFrame> first = other->readFrame();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->type, 2) << "the ack comes first";
    }
}

}  // namespace
