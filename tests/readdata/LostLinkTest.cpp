// Touches left down when the link to the daemon breaks: their lifts may have
// been lost with the connection.
#include "DeliveryFixture.h"
#include "FrameCodec.h"
#include "LinkFaults.h"
#include "ReadDataTypes.h"

#include <functional>
#include <string>
#include <utility>

namespace {

constexpr uint64_t kTouchState = 2;

using linkfaults::Fault;

// The last field is 1 for down and 0 for up.
kwvirpwu::PointerRecord touchState(uint8_t device, uint8_t contact, bool down)
{
    return kwvirpwu::makePointerRecord(device, contact, kTouchState, 0, 0, down ? 1 : 0);
}

// Returns the (device, contact) pairs of records from index `from` on that are touch-state records
// with `touching` 0, in delivery order.
std::vector<std::pair<int, int>> liftsIn(const std::vector<_PointerData>& records, size_t from)
{
    std::vector<std::pair<int, int>> lifts;
    for (size_t i = from; i < records.size(); ++i)
        if (records[i].type == kTouchState && records[i].pd.touching == 0)
            lifts.emplace_back(records[i].device, records[i].contact);
    return lifts;
}

class LostLinkTest : public DeliveryTest {
protected:
    // Breaks the link and waits until the client has announced itself on
    // the next connection and been answered.
    void BreakAndReconnect(const Fault& fault)
    {
        // The next connection's number is `before + 1`. With `before` 1, the wait is for a line
        // that starts with "connection 2: announcement" and says it was answered with a node.
        const int before = daemon.connections();
        ASSERT_TRUE(fault.inject(daemon)) << fault.name;
        const std::string answered = "connection " + std::to_string(before + 1) + ": announcement";
        ASSERT_TRUE(daemon.waitUntil([&] {
            for (const std::string& line : daemon.events())
                if (line.find(answered) == 0 && line.find("answered with node") != std::string::npos)
                    return true;
            return false;
        })) << fault.name;
    }
};

TEST_F(LostLinkTest, ContactsDownWhenTheLinkBreaksAreLiftedOnceBeforeTheNextConnectionsRecords)
{
    for (const Fault& fault : linkfaults::all()) {
        // A fresh inbox for each fault, so counts start at zero every time.
        Inbox inbox;
        ASSERT_EQ(KWApiRegisterDataCallback(0, inbox.Context(), kTouchState, Collect<0>), 1);
        AddSentinel();
        // Seven records in all. After both batches, (1,0), (2,3) and (3,2) are still down; (3,1)
        // was lifted, and (3,2) was lifted and put down again.
        ASSERT_TRUE(daemon.sendPointerData({touchState(1, 0, true), touchState(2, 3, true), touchState(3, 1, true),
                                            touchState(3, 1, false), touchState(3, 2, true)}));
        ASSERT_TRUE(daemon.sendPointerData({touchState(3, 2, false), touchState(3, 2, true)}));
        // The marker makes sure all seven have been dispatched before they are counted. Its type
        // differs from kTouchState, so it never reaches `inbox`.
        Sync();
        const size_t beforeFault = inbox.Count();
        ASSERT_EQ(beforeFault, 7u) << fault.name;

        BreakAndReconnect(fault);
        // The first record on the new connection is sent after the break. It must come last, after
        // the three lifts, so the lifts were delivered before the new connection's records.
        ASSERT_TRUE(daemon.sendPointerData({touchState(2, 3, true)}));
        Sync();
        const std::vector<_PointerData> records = inbox.Records();
        EXPECT_EQ(liftsIn(records, beforeFault), (std::vector<std::pair<int, int>>{{1, 0}, {2, 3}, {3, 2}}))
            << fault.name;
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().device, 2) << fault.name;
        EXPECT_EQ(records.back().pd.touching, 1) << fault.name;

        // Only the contact down again is lifted by the next break.
        const size_t beforeSecond = inbox.Count();
        BreakAndReconnect(fault);
        Sync();
        EXPECT_EQ(liftsIn(inbox.Records(), beforeSecond), (std::vector<std::pair<int, int>>{{2, 3}})) << fault.name;

        // Nothing is down at the third break, so the count stays at `beforeSecond + 1`: just the
        // lift from the second break.
        BreakAndReconnect(fault);
        Sync();
        EXPECT_EQ(inbox.Count(), beforeSecond + 1) << fault.name;
        KWApiUnregisterDataCallback(nullptr);
    }
}

TEST_F(LostLinkTest, ContactsDownAreLiftedAtTheLossWithoutWaitingForTheDaemon)
{
    Inbox inbox;
    ASSERT_EQ(KWApiRegisterDataCallback(0, inbox.Context(), kTouchState, Collect<0>), 1);
    ASSERT_TRUE(daemon.sendPointerData({touchState(1, 0, true), touchState(2, 4, true)}));
    ASSERT_TRUE(inbox.WaitForCount(2));
    // The daemon is stopped and never answers again. Two downs plus two lifts make the four
    // records awaited.
    daemon.stop();
    ASSERT_TRUE(inbox.WaitForCount(4));
    EXPECT_EQ(liftsIn(inbox.Records(), 2), (std::vector<std::pair<int, int>>{{1, 0}, {2, 4}}));
    KWApiUnregisterDataCallback(nullptr);
}

// A daemon that keeps a read-data type for each connection, as the stand-in
// does: a new connection knows none until it is told.
class RenewedConnectionTest : public LostLinkTest {
protected:
    // With the model installed, the daemon keeps a read-data type per connection, and
    // `ReadDataTypeOf` can be asked about any connection.
    void SetUp() override
    {
        LostLinkTest::SetUp();
        model.install(daemon);
    }

    std::vector<kwvirpwu::Frame> DataFramesOn(int connection) const
    {
        std::vector<kwvirpwu::Frame> data;
        for (const kwvirpwu::Frame& frame : daemon.frames())
            if (frame.type == DATA && frame.connection == connection)
                data.push_back(frame);
        return data;
    }

    TempFolder modelFolder;
    kwvirpwu::DriverModel model{modelFolder.path()};
};

// Cut by the daemon, or given up by the library itself when an
// acknowledgement does not come: the new connection is sent the frame left
// unacknowledged (with its id) first, then told the union of the registered
// types, and the records flow again.
TEST_F(RenewedConnectionTest, EveryNewConnectionIsToldTheRegisteredTypesAfterTheResentFrame)
{
    // `leavesFrameInFlight` marks the one cut in which a frame was sent but never acknowledged.
    struct Cut {
        const char* name;
        std::function<void()> cut;
        bool leavesFrameInFlight;
    };
    // The array includes its terminating zero, so `sizeof` is 5 and the payload is "keep" plus one
    // zero byte, which is why the check below drops the last byte.
    char unacknowledged[] = "keep";
    const Cut cuts[] = {
        {"closed by the daemon", [&] { daemon.dropConnection(); }, false},
        {"reset by the daemon", [&] { daemon.resetConnection(); }, false},
        {"given up without an acknowledgement", [&] {
             // With acknowledgements withheld, the raw frame stays unacknowledged until the
             // library gives up on the connection.
             daemon.setAckMode(kwvirpwu::Daemon::AckMode::Withhold);
             gClientSocket->Send(sizeof unacknowledged, unacknowledged, 0);
         }, true},
    };
    Inbox touches, rawBytes;
    // Types 0x203 and 8 are registered; their union, 0x203 | 0x8 = 0x20b, is what connection 1
    // must hold.
    ASSERT_EQ(KWApiRegisterDataCallback(0, touches.Context(), 0x203, Collect<0>), 1);
    ASSERT_EQ(KWApiRegisterDataCallback(3, rawBytes.Context(), 8, Collect<1>), 1);
    ASSERT_EQ(ReadDataTypeOf(model, 1), 0x20bu);

    for (const Cut& cut : cuts) {
        const int before = daemon.connections();
        cut.cut();
        ASSERT_TRUE(daemon.waitUntil([&] { return daemon.connections() > before; })) << cut.name;
        // Acknowledgements go back to automatic, so the renewed connection's frames are answered.
        daemon.setAckMode(kwvirpwu::Daemon::AckMode::Auto);
        // A withheld acknowledgement may have cost one more connection.
        const size_t framesDue = cut.leavesFrameInFlight ? 2 : 1;
        int renewed = 0;
        // `renewed` is read again on every poll because the connection number may rise more than
        // once before the conditions hold.
        ASSERT_TRUE(daemon.waitUntil([&] {
            renewed = daemon.connections();
            return ReadDataTypeOf(model, renewed) == 0x20bu && DataFramesOn(renewed).size() >= framesDue;
        })) << cut.name;

        const std::vector<kwvirpwu::Frame> data = DataFramesOn(renewed);
        if (cut.leavesFrameInFlight) {
            const kwvirpwu::Frame sent = DataFramesOn(before).back();
            EXPECT_EQ(data[0].payload, sent.payload) << cut.name;
            EXPECT_EQ(std::string(data[0].payload.begin(), data[0].payload.end() - 1), "keep") << cut.name;
            EXPECT_EQ(data[0].id, sent.id) << cut.name;
            // The resent frame keeps its id, and the next frame takes the id after it, wrapped to
            // 16 bits: 65535 is followed by 0.
            EXPECT_EQ(data[1].id, static_cast<uint16_t>(sent.id + 1)) << cut.name;
        }
        // The last due frame must be the set-type request, with no output expected.
        const kwvirpwu::Frame& told = data[framesDue - 1];
        const std::optional<kwvirpwu::RequestHeader> header = kwvirpwu::decodeRequestHeader(told.payload);
        ASSERT_TRUE(header) << cut.name;
        EXPECT_EQ(header->code, kSetReadDataTypeCode) << cut.name;
        EXPECT_EQ(header->outLength, 0u) << cut.name;

        const size_t touchesBefore = touches.Count(), rawBefore = rawBytes.Count();
        // Of the four records, three are expected at the type-0x203 callback and the type-8 record
        // at the other, showing that delivery works again on the renewed connection.
        ASSERT_TRUE(SendAsAsked(daemon, model, renewed,
                                {touchState(1, 0, true), kwvirpwu::makePointerRecord(3, 0, 8),
                                 kwvirpwu::makePointerRecord(3, 0, 1, 0x100, 0x200), touchState(1, 0, false)}));
        ASSERT_TRUE(touches.WaitForCount(touchesBefore + 3)) << cut.name;
        ASSERT_TRUE(rawBytes.WaitForCount(rawBefore + 1)) << cut.name;
    }
}

}  // namespace
