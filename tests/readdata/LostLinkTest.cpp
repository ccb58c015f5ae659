// Touches left down when the link to the daemon breaks: their lifts may have
// been lost with the connection.
#include "DeliveryFixture.h"
#include "LinkFaults.h"

#include <string>
#include <utility>

namespace {

constexpr uint64_t kTouchState = 2;

using linkfaults::Fault;

kwvirpwu::PointerRecord touchState(uint8_t device, uint8_t contact, bool down)
{
    return kwvirpwu::makePointerRecord(device, contact, kTouchState, 0, 0, down ? 1 : 0);
}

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
        Inbox inbox;
        ASSERT_EQ(KWApiRegisterDataCallback(0, inbox.Context(), kTouchState, Collect<0>), 1);
        AddSentinel();
        ASSERT_TRUE(daemon.sendPointerData({touchState(1, 0, true), touchState(2, 3, true), touchState(3, 1, true),
                                            touchState(3, 1, false), touchState(3, 2, true)}));
        ASSERT_TRUE(daemon.sendPointerData({touchState(3, 2, false), touchState(3, 2, true)}));
        Sync();
        const size_t beforeFault = inbox.Count();
        ASSERT_EQ(beforeFault, 7u) << fault.name;

        BreakAndReconnect(fault);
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
    daemon.stop();
    ASSERT_TRUE(inbox.WaitForCount(4));
    EXPECT_EQ(liftsIn(inbox.Records(), 2), (std::vector<std::pair<int, int>>{{1, 0}, {2, 4}}));
    KWApiUnregisterDataCallback(nullptr);
}

}  // namespace
