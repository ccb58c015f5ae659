// What a new connection is sent, and in which order, while data callbacks
// are registered: the frame left unacknowledged by the last connection
// first, with its own id, then the read-data type the registry wants.
#include <optional>

#include "FrameCodec.h"
#include "LinkFixture.h"
#include "ReadData.h"

using kwvirpwu::Daemon;
using kwvirpwu::Frame;

namespace {

void Ignore(unsigned long, _PointerData*) {}
void IgnoreToo(unsigned long, _PointerData*) {}

// The type a frame tells the daemon; none when it is no set-read-data-type request.
std::optional<uint64_t> TypeToldBy(const Frame& frame)
{
    const std::optional<kwvirpwu::RequestHeader> header = kwvirpwu::decodeRequestHeader(frame.payload);
    if (!header || header->code != kSetReadDataTypeCode || header->inLength != sizeof(uint64_t)
        || frame.payload.size() != kwvirpwu::kRequestHeaderSize + sizeof(uint64_t))
        return std::nullopt;
    return kwvirpwu::loadLittleEndian(frame.payload.data() + kwvirpwu::kRequestHeaderSize, sizeof(uint64_t));
}

class ReconnectOrderTest : public LinkTest {
protected:
    static void Register(unsigned long typeMask, PointerDataCallback callback)
    {
        ASSERT_EQ(KWApiRegisterDataCallback(0, 0, typeMask, callback), 1);
    }

    bool WaitForTypeToldOn(int connection)
    {
        return daemon.waitUntil([&] {
            for (const Frame& frame : DataFrames(connection))
                if (TypeToldBy(frame))
                    return true;
            return false;
        });
    }

    // Each data frame of the connection carries the id after the last one's.
    ::testing::AssertionResult IdsRiseOn(int connection) const
    {
        const std::vector<Frame> data = DataFrames(connection);
        for (size_t i = 1; i < data.size(); ++i)
            if (data[i].id != static_cast<uint16_t>(data[i - 1].id + 1))
                return ::testing::AssertionFailure()
                    << "connection " << connection << ": id " << data[i].id << " after " << data[i - 1].id;
        return ::testing::AssertionSuccess();
    }

    char held[5] = "held";
};

TEST_F(ReconnectOrderTest, ResentFrameGoesFirstWithItsIdAndTheTypeOnlyAfterItsAcknowledgement)
{
    // Long enough that the withheld acknowledgement never reaches the give-up.
    SetSecond(250);
    Open();
    Register(0x203, Ignore);
    daemon.dropOnNextRequest();
    daemon.setAckMode(Daemon::AckMode::Withhold);
    gClientSocket->Send(sizeof held, held, 0);
    ASSERT_TRUE(daemon.waitUntil([&] { return !DataFrames(2).empty(); }));
    const Frame lost = DataFrames(1).back();

    // The client's acknowledgement of a later daemon frame shows that it
    // has moved on, and still nothing followed the unacknowledged frame.
    const auto probe = daemon.sendPayload({9});
    ASSERT_TRUE(probe);
    ASSERT_TRUE(daemon.waitUntil([&] { return AckedByClient(*probe); }));
    std::vector<Frame> data = DataFrames(2);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].id, lost.id);
    EXPECT_EQ(data[0].payload, lost.payload);

    daemon.setAckMode(Daemon::AckMode::Auto);
    ASSERT_TRUE(daemon.sendAck(lost.id));
    ASSERT_TRUE(WaitForTypeToldOn(2));
    data = DataFrames(2);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].id, static_cast<uint16_t>(lost.id + 1));
    EXPECT_EQ(TypeToldBy(data[1]), 0x203u);
}

TEST_F(ReconnectOrderTest, NextConnectionIsToldTheTypesLeftAfterARemoval)
{
    Open();
    Register(0x203, Ignore);
    Register(8, IgnoreToo);
    ASSERT_EQ(KWApiUnregisterDataCallback(IgnoreToo), 1);
    daemon.dropConnection();
    ASSERT_TRUE(WaitForTypeToldOn(2));
    EXPECT_EQ(TypeToldBy(DataFrames(2).front()), 0x203u);
}

// Lost on its first connection and again when it is resent: the frame is
// resent once more, with its id, and the type follows it.
TEST_F(ReconnectOrderTest, FrameLostOnTwoConnectionsInARowIsResentOnTheThird)
{
    Open();
    Register(0x203, Ignore);
    daemon.dropOnNextRequest(false, 2);
    gClientSocket->Send(sizeof held, held, 0);
    ASSERT_TRUE(WaitForTypeToldOn(3));
    const Frame lost = DataFrames(1).back();
    EXPECT_EQ(std::string(lost.payload.begin(), lost.payload.end()), std::string(held, sizeof held));

    const std::vector<Frame> second = DataFrames(2), third = DataFrames(3);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, lost.id);
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(third[0].id, lost.id);
    EXPECT_EQ(third[0].payload, lost.payload);
    EXPECT_EQ(TypeToldBy(third[1]), 0x203u);
    for (int connection = 1; connection <= 3; ++connection)
        EXPECT_TRUE(IdsRiseOn(connection));
}

}  // namespace
