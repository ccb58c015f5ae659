#include <dirent.h>

#include <future>
#include <thread>

#include "LinkFaults.h"
#include "LinkFixture.h"
#include "ReadData.h"

using kwvirpwu::Bytes;
using kwvirpwu::Daemon;
using kwvirpwu::Frame;

namespace {


// Copies the characters only, with no terminating zero, so Text("FAST") is four bytes.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

size_t EntriesIn(const char* folder)
{
    // The count includes "." and "..", and in /proc/self/fd also the descriptor that opendir
    // holds. Every call adds the same extras, so two counts can still be compared.
    size_t count = 0;
    // If the folder cannot be opened the count stays 0.
    if (DIR* dir = opendir(folder)) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

}  // namespace

TEST_F(LinkTest, AnnouncesThenSendsOneOpenRequest)
{
    Open();
    const std::vector<Frame> frames = daemon.frames();
    // There must be at least two frames: the announcement and the open request.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, DATA_INIT);
    EXPECT_EQ(frames[0].id, 0);
    EXPECT_EQ(frames[0].length, 5u);
    // The announcement's payload is the four letters followed by a zero byte, five bytes in all,
    // which matches the length checked above.
    EXPECT_EQ(frames[0].payload, (Bytes{'v', 'i', 'r', 'p', 0}));
    EXPECT_EQ(frames[1].type, DATA);
    EXPECT_EQ(frames[1].id, 1);

    const kwvirpwu::Request open = daemon.requests().at(0);
    EXPECT_EQ(open.code, kOpenRequestCode);
    EXPECT_EQ(open.device, 0u);
    EXPECT_EQ(open.inLength, 0u);
    EXPECT_EQ(open.outLength, 0u);
    EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(LinkTest, RequestFailsAtOnceWhileNotOpen)
{
    // Lets waits counted in link seconds pass in milliseconds, so the unanswered announcement does
    // not slow the test.
    seams.answersInLinkSeconds();
    auto expectRefused = [&](const char* when) {
        std::vector<uint8_t> out(8, 0xEE);
        unsigned long returnLength = 777;
        // The frame count is taken before the call, because a refused call must send nothing at
        // all.
        const size_t framesBefore = daemon.frames().size();
        EXPECT_EQ(Call(kGetRotateCode, {1, 2, 3}, out, returnLength), 0) << when;
        // A refused call returns 0 and leaves returnLength and the output buffer exactly as the
        // caller set them.
        EXPECT_EQ(returnLength, 777u) << when;
        EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE)) << when;
        EXPECT_EQ(daemon.frames().size(), framesBefore) << when;
    };
    expectRefused("before opening");

    // With the announcement unanswered, OpenDriver returns while the link is still not open.
    daemon.setAnswerAnnouncements(false);
    CIOCtl::OpenDriver();
    EXPECT_EQ(CIOCtl::IsDriverOpen(), 0);
    // Waits until the announcement has reached the daemon, so the refusal is tested after the link
    // has started and not before.
    ASSERT_TRUE(daemon.waitUntil([&] { return !daemon.frames().empty(); }));
    expectRefused("announcement unanswered");
    EXPECT_TRUE(daemon.requests().empty());

    // Answering again lets Open succeed. The following close then checks the third state, after
    // the link was open.
    daemon.setAnswerAnnouncements(true);
    CIOCtl::CloseDriver();
    Open();
    CIOCtl::CloseDriver();
    expectRefused("after closing");
}

TEST_F(LinkTest, CopiesAtMostTheOutputCapacity)
{
    struct Row {
        size_t capacity;
        size_t replyLength;
        unsigned long expectedLength;
    };
    // Each row is capacity, reply length and expected length, and the expected length is the
    // smaller of the first two. For {8, 20, 8}, 20 bytes come back, 8 are copied, and the guard
    // bytes 8 to 11 stay 0xEE.
    const Row rows[] = {{0, 20, 0}, {8, 20, 8}, {20, 8, 8}, {16, 16, 16}, {4, 0, 0}, {1, 65535, 1}};
    Open();
    for (const Row& row : rows) {
        Bytes reply(row.replyLength);
        for (size_t i = 0; i < reply.size(); ++i)
            reply[i] = static_cast<uint8_t>(i + 1);
        daemon.setReply(kGetRotateCode, reply);
        // Four extra 0xEE guard bytes past the capacity show that no copy runs over it.
        std::vector<uint8_t> out(row.capacity + 4, 0xEE);
        _IoctlRequest request;
        request.code = kGetRotateCode;
        request.inLength = 0;
        request.outLength = row.capacity;
        request.outBuffer = out.data();
        unsigned long returnLength = 999;
        // A call that succeeds returns 1 even when nothing is copied, as in rows {0, 20, 0} and
        // {4, 0, 0}.
        ASSERT_EQ(CIOCtl::IoControl(request, returnLength), 1) << row.capacity << "/" << row.replyLength;
        EXPECT_EQ(returnLength, row.expectedLength) << row.capacity << "/" << row.replyLength;
        for (size_t i = 0; i < out.size(); ++i) {
            const uint8_t expected = i < row.expectedLength ? static_cast<uint8_t>(i + 1) : 0xEE;
            ASSERT_EQ(out[i], expected) << "byte " << i << " of row " << row.capacity << "/" << row.replyLength;
        }
        // The request tells the daemon the caller's capacity, not the length of the reply.
        EXPECT_EQ(daemon.requests().back().outLength, row.capacity);
    }
}

TEST_F(LinkTest, RequestCarriesHeaderAndInputOnly)
{
    Open();
    Bytes input(300);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> out(4);
    unsigned long returnLength = 0;
    ASSERT_EQ(Call(kGetRotateCode, input, out, returnLength), 1);
    const kwvirpwu::Request request = daemon.requests().back();
    EXPECT_EQ(request.code, kGetRotateCode);
    // Device 3 is the device that Call sets in every request.
    EXPECT_EQ(request.device, 3u);
    EXPECT_EQ(request.inLength, 300u);
    EXPECT_EQ(request.outLength, 4u);
    EXPECT_EQ(request.input, input);
    // The frame carries 32 bytes ahead of the 300 input bytes and nothing for the output capacity.
    EXPECT_EQ(DataFrames().back().length, 32u + 300u);
}

TEST_F(LinkTest, RefusesInputLongerThanARequestCarries)
{
    Open();
    _IoctlRequest request;
    request.code = kGetRotateCode;
    request.inLength = kMaxRequestInput + 1;
    unsigned long returnLength = 5;
    // The oversized request is refused before anything is sent. returnLength keeps 5, and the
    // daemon still holds only the open request.
    EXPECT_EQ(CIOCtl::IoControl(request, returnLength), 0);
    EXPECT_EQ(returnLength, 5u);
    EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(LinkTest, SettingsRecordsGoInRequestsOfAtMostTen)
{
    struct Row {
        unsigned int count;
        std::vector<uint64_t> inLengths;
    };
    // One record gives 5408 input bytes. Eleven records go out as 10 + 1, that is 54080 and 5408.
    // Twenty-five records go out as 10 + 10 + 5, that is 54080, 54080 and 27040.
    const Row rows[] = {{0, {}}, {1, {5408}}, {11, {54080, 5408}}, {25, {54080, 54080, 27040}}};
    Open();
    for (const Row& row : rows) {
        std::vector<_KWVIRPReg> records(row.count);
        for (unsigned int i = 0; i < row.count; ++i)
            std::memset(&records[i], static_cast<int>(i + 1), sizeof records[i]);
        // Clears the daemon's logs so that requests() shows only this row's requests.
        daemon.clearLogs();
        EXPECT_EQ(CIOCtl::IoControl(kSettingsChangesCode, records.data(), row.count), 1);
        const std::vector<kwvirpwu::Request> requests = daemon.requests();
        ASSERT_EQ(requests.size(), row.inLengths.size()) << row.count;
        // The record counter runs on across requests, which checks that the order holds over the
        // split.
        unsigned int record = 0;
        for (size_t r = 0; r < requests.size(); ++r) {
            EXPECT_EQ(requests[r].code, kSettingsChangesCode);
            EXPECT_EQ(requests[r].device, 0u);
            EXPECT_EQ(requests[r].outLength, 0u);
            ASSERT_EQ(requests[r].inLength, row.inLengths[r]);
            for (size_t offset = 0; offset < requests[r].input.size(); offset += kKWVIRPRegSize, ++record)
                ASSERT_EQ(requests[r].input[offset + kKWVIRPRegSize - 1], record + 1) << "record " << record;
        }
    }
    CIOCtl::CloseDriver();
    _KWVIRPReg one{};
    // Once the driver is closed, settings changes are refused as well.
    EXPECT_EQ(CIOCtl::IoControl(kSettingsChangesCode, &one, 1), 0);
}

TEST_F(LinkTest, LateReplyIsNotHandedToTheNextRequest)
{
    seams.answersInLinkSeconds();
    Open();
    const uint64_t slow = kRecentToolbarButtonCode, quick = kMouseScalingCode;
    daemon.setReply(slow, Text("SLOW"));
    // The delay is twice the reply wait, so the slow call gives up first and its reply arrives
    // while later calls are waiting.
    daemon.setReplyDelay(slow, std::chrono::milliseconds(kReplyWaitSeconds * kSecondMs * 2));
    daemon.setReply(quick, Text("FAST"));

    std::vector<uint8_t> out(4, 0);
    unsigned long returnLength = 0;
    EXPECT_EQ(Call(slow, {}, out, returnLength), 0);
    // Repeats the quick call until one is answered. The late "SLOW" reply may still be on its way
    // during the first tries.
    ASSERT_TRUE(CallUntilAnswered(quick, out, returnLength));
    for (int i = 0; i < 3; ++i) {
        out.assign(4, 0);
        ASSERT_EQ(Call(quick, {}, out, returnLength), 1);
        // Every later answer must be the quick code's own reply and never the stale "SLOW".
        EXPECT_EQ(std::string(out.begin(), out.end()), "FAST");
        EXPECT_EQ(returnLength, 4u);
    }
}

TEST_F(LinkTest, MissingReplyGivesUpAndLaterRequestsStillWork)
{
    seams.answersInLinkSeconds();
    Open();
    const uint64_t silent = kGetEventSelectorOneHitModeCode, quick = kMouseScalingCode;
    daemon.setNoReply(silent, true);
    daemon.setReply(quick, Text("FAST"));
    std::vector<uint8_t> out(4, 0xEE);
    unsigned long returnLength = 3;
    // With no reply at all the call fails and leaves the output as it was.
    EXPECT_EQ(Call(silent, {}, out, returnLength), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
    ASSERT_TRUE(CallUntilAnswered(quick, out, returnLength));
    for (int i = 0; i < 3; ++i) {
        out.assign(4, 0);
        ASSERT_EQ(Call(quick, {}, out, returnLength), 1);
        EXPECT_EQ(std::string(out.begin(), out.end()), "FAST");
    }
}

// The caller does not wait out the reconnection; its frame does.
TEST_F(LinkTest, RequestInFlightSurvivesALostConnection)
{
    Open();
    daemon.setReply(kGetRotateCode, Text("once"));
    daemon.dropOnNextRequest();
    std::vector<uint8_t> out(4, 0);
    unsigned long returnLength = 0;
    // The drop makes the call return 0 without waiting for the reconnection.
    EXPECT_EQ(Call(kGetRotateCode, {9, 9}, out, returnLength), 0);
    // Waits until the second connection has carried one data frame.
    ASSERT_TRUE(daemon.waitUntil([&] { return DataFrames(2).size() == 1; }));

    const std::vector<Frame> frames = daemon.frames();
    std::vector<Frame> second;
    // Acknowledgements are left out, so the second connection's own frames begin with its
    // announcement.
    for (const Frame& frame : frames)
        if (frame.connection == 2 && frame.type != ACK)
            second.push_back(frame);
    const std::vector<Frame> first = DataFrames(1);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0].type, DATA_INIT);
    EXPECT_EQ(second[1].type, DATA);
    // The resent frame keeps the id and payload it had on the first connection.
    EXPECT_EQ(second[1].id, first.back().id);
    EXPECT_EQ(second[1].payload, first.back().payload);
}

TEST_F(LinkTest, FramesQueuedDuringAnOutageArriveInOrder)
{
    Open();
    // With the listener closed and the connection dropped, every send has to wait in the queue.
    daemon.closeListener();
    daemon.dropConnection();
    // Each payload is four bytes including its zero. The check below drops that last byte before
    // comparing.
    char payloads[3][4] = {"one", "two", "six"};
    for (auto& payload : payloads)
        gClientSocket->Send(sizeof payload, payload, 0);
    ASSERT_TRUE(daemon.openListener());
    // All three frames must reach the daemon on the second connection.
    ASSERT_TRUE(daemon.waitUntil([&] { return DataFrames(2).size() == 3; }));
    const std::vector<Frame> resent = DataFrames(2);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(resent[i].payload.begin(), resent[i].payload.end() - 1), payloads[i]);
    // front() is the first frame the daemon ever logged, which is the first connection's
    // announcement.
    EXPECT_EQ(daemon.frames().front().type, DATA_INIT);
}

TEST_F(LinkTest, ReconnectBackOff)
{
    // The delay doubles from 1 and is capped at 10: 2, 4, 8, then 16 becomes 10 and stays 10.
    const long expected[] = {2, 4, 8, 10, 10, 10};
    long seconds = 1;
    for (long next : expected) {
        seconds = NextRetrySeconds(seconds);
        EXPECT_EQ(seconds, next);
    }
}

TEST_F(LinkTest, DaemonAbsentAtStartIsReachedLaterWithTheFramesQueuedMeanwhile)
{
    seams.answersInLinkSeconds();
    daemon.closeListener();
    CIOCtl::OpenDriver();
    // With no daemon listening, opening does not complete.
    EXPECT_EQ(CIOCtl::IsDriverOpen(), 0);
    char payload[] = "queued";
    gClientSocket->Send(sizeof payload, payload, 0);
    ASSERT_TRUE(daemon.openListener());
    // The limit is 20 seconds because the retry delay grows while the listener stays closed.
    ASSERT_TRUE(daemon.waitUntil([&] { return DataFrames().size() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(daemon.frames().front().type, DATA_INIT);
    // The payload queued before any connection arrives with its zero byte, behind the
    // announcement.
    EXPECT_EQ(DataFrames().front().payload, (Bytes{'q', 'u', 'e', 'u', 'e', 'd', 0}));
    ASSERT_TRUE(WaitFor([] { return CIOCtl::IsDriverOpen() == 1; }));

    // The delay had grown to 8 seconds; the connection starts it at 1 again.
    // Long seconds from here, so that 8 of them lie far beyond the wait and
    // a loaded machine still reconnects well within it after 1.
    const int second = 500;
    // The link is up, so the second is changed on the reactor thread, between its events.
    ASSERT_TRUE(onReactor.Run([] { SetSecond(second); }));
    daemon.dropConnection();
    // The limit is 5 link seconds, 2500 ms, which is well past a 1-second retry and short of an
    // 8-second one.
    EXPECT_TRUE(daemon.waitUntil([&] { return daemon.connections() == 2; }, std::chrono::milliseconds(5 * second)));
}

TEST_F(LinkTest, NextFrameWaitsForTheAcknowledgementOfTheOneInFlight)
{
    // Long enough that the withheld acknowledgement never reaches the give-up.
    SetSecond(250);
    // The link must be open before acknowledgements are withheld, so that the open request has its
    // acknowledgement.
    Open();
    daemon.setAckMode(Daemon::AckMode::Withhold);
    char first[] = "A", second[] = "B";
    gClientSocket->Send(sizeof first, first, 0);
    gClientSocket->Send(sizeof second, second, 0);
    // Two data frames: the open request and "A". "B" is held back behind "A".
    ASSERT_TRUE(daemon.waitUntil([&] { return DataFrames().size() == 2; }));
    // The id of "A", the frame that is still unacknowledged.
    const uint16_t inFlight = DataFrames().back().id;

    // A wrong id keeps it waiting: the client's acknowledgement of a later
    // daemon frame proves it has moved on, and still "B" has not come.
    daemon.sendAck(static_cast<uint16_t>(inFlight + 1));
    const auto probe = daemon.sendPayload({9});
    ASSERT_TRUE(probe);
    ASSERT_TRUE(daemon.waitUntil([&] { return AckedByClient(*probe); }));
    EXPECT_EQ(DataFrames().size(), 2u);

    daemon.sendAck(inFlight);
    ASSERT_TRUE(daemon.waitUntil([&] { return DataFrames().size() == 3; }));
    // "B" follows with the next id, once "A" has its acknowledgement.
    EXPECT_EQ(DataFrames().back().id, inFlight + 1);
    EXPECT_EQ(DataFrames().back().payload, (Bytes{'B', 0}));
}

TEST_F(LinkTest, TransactionIdsWrapFrom65535ToZero)
{
    // A whole second: no stall of the acknowledgements may outlast the
    // give-up and renew the link, which would resend a frame.
    SetSecond(1000);
    Open();
    char byte[] = "x";
    // 65537 payloads follow the open request, which has id 1, so the ids pass 65535 and wrap.
    const size_t frames = 65537;
    for (size_t i = 0; i < frames; ++i)
        gClientSocket->Send(1, byte, 0);
    // The total is the announcement, the open request and 65537 payloads, which is frames + 2, and
    // frames + 1 of them are data frames.
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.frameCount() >= frames + 2 && DataFrames().size() == frames + 1; },
                                 std::chrono::seconds(120)));
    const std::vector<Frame> data = DataFrames();
    EXPECT_EQ(data[0].id, 1);  // the open request
    // Payload 65534 in the list has id 65535, the next one has id 0, and the one after that has id
    // 1 again.
    EXPECT_EQ(data[65534].id, 65535);
    EXPECT_EQ(data[65535].id, 0);
    EXPECT_EQ(data[65536].id, 1);
}

TEST_F(LinkTest, UnacknowledgedFrameIsResentAfterTheGiveUp)
{
    // The link ticks from its connection on. The late answer to the open
    // request puts the send early in a tick, where giving up a tick early
    // would show in the time to the resend.
    daemon.setReplyDelay(kOpenRequestCode, std::chrono::milliseconds(kSecondMs * 3 / 4));
    // Open also waits out the delayed answer set above.
    Open();
    daemon.setAckMode(Daemon::AckMode::Withhold);
    const auto sent = std::chrono::steady_clock::now();
    char payload[] = "keep";
    gClientSocket->Send(sizeof payload, payload, 0);
    // The frame appears on the second connection only after the give-up and the reconnect.
    ASSERT_TRUE(daemon.waitUntil([&] { return !DataFrames(2).empty(); }, std::chrono::seconds(20)));
    // Acknowledging again lets the resent frame and the new connection settle before the fixture's
    // teardown.
    daemon.setAckMode(Daemon::AckMode::Auto);
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    // The 21st tick after the send gives up, and the reconnect waits a second more.
    EXPECT_GE(elapsed, std::chrono::milliseconds(21 * kSecondMs));
    // The resend reuses the id of the frame that was not acknowledged.
    EXPECT_EQ(DataFrames(1).back().id, DataFrames(2).front().id);
    EXPECT_EQ(DataFrames(2).front().payload, (Bytes{'k', 'e', 'e', 'p', 0}));
}

TEST_F(LinkTest, IdleLinkSendsKeepAlives)
{
    // A short second: the open request may miss the opening's wait under load,
    // which does not matter here; the link only has to be up.
    SetSecond(5);
    const auto opened = std::chrono::steady_clock::now();
    CIOCtl::OpenDriver();
    ASSERT_TRUE(WaitFor([] { return CIOCtl::IsDriverOpen() == 1; }));
    auto keepAlives = [&] {
        std::vector<Frame> found;
        for (const Frame& frame : daemon.frames())
            if (frame.type == KEEPALIVE)
                found.push_back(frame);
        return found;
    };
    // The limit of 30 seconds allows for slow ticks.
    ASSERT_TRUE(daemon.waitUntil([&] { return keepAlives().size() == 2; }, std::chrono::seconds(30)));
    // The second keep-alive may come no sooner than 2 × 119 ticks of 5 ms, that is 1190 ms after
    // opening.
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(2 * 119 * 5));
    EXPECT_EQ(keepAlives()[0].id, 0);
    EXPECT_EQ(keepAlives()[0].length, 0u);
    // Keep-alives must hold the link as it is, without a reconnect.
    EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(LinkTest, RepeatedOrUndeliverableFramesAreAcknowledgedOnly)
{
    Open();
    QueueRecords();
    // QueueRecords leaves reads blocked. Unblocking them lets the one record pass through.
    bBlockReads = 0;
    const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(1, 2, 1, 10, 20);
    Bytes payload{2};
    payload.insert(payload.end(), record.begin(), record.end());

    // The same id twice: both are acknowledged, but the record is queued once.
    ASSERT_TRUE(daemon.sendFrame(DATA, 500, payload));
    ASSERT_TRUE(daemon.sendFrame(DATA, 500, payload));
    // A keep-alive and frame type 7 carry the same payload, yet only an acknowledgement answers
    // them.
    ASSERT_TRUE(daemon.sendFrame(KEEPALIVE, 501, payload));
    ASSERT_TRUE(daemon.sendFrame(7, 502, payload));
    // Waits for two acknowledgements of 500 and one each of 501 and 502.
    ASSERT_TRUE(daemon.waitUntil([&] { return AcksByClient(500) == 2 && AckedByClient(501) && AckedByClient(502); }));
    // Only the first frame with id 500 adds a record.
    EXPECT_EQ(thePDQueue.size(), 1u);
    // None of these frames ends the connection.
    EXPECT_EQ(daemon.connections(), 1);
}

// A daemon that announces another node number on the same connection: the
// node table keeps no entry of the link once it is gone.
TEST_F(LinkTest, ReannouncedNodeLeavesNoEntryBehind)
{
    Open();
    // std::string("5", 2) is "5" followed by a zero byte, so the payload is two bytes.
    ASSERT_TRUE(daemon.sendFrame(DATA_INIT, 0, Text(std::string("5", 2))));
    ASSERT_TRUE(daemon.sendFrame(DATA_INIT, 0, Text(std::string("6", 2))));
    // The client acknowledges this frame after handling both announcements, so waiting for it
    // means they have been processed.
    ASSERT_TRUE(daemon.sendFrame(7, 900, Text("x")));
    ASSERT_TRUE(daemon.waitUntil([&] { return AckedByClient(900); }));
    {
        // The node table is read under its mutex. The block ends the lock before CloseDriver runs.
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        EXPECT_EQ(theClientSockets.count(5), 0u);
        // Only the latest node number stays in the table.
        EXPECT_EQ(theClientSockets.count(6), 1u);
    }
    CIOCtl::CloseDriver();
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    // Closing removes that last entry too.
    EXPECT_TRUE(theClientSockets.empty());
}

// Each fault ends the connection as a lost one: a request after it is
// answered on a new connection (those made while the link is down give up
// at once). Writing into a connection the daemon has reset does not end the
// process.
TEST_F(LinkTest, AfterEachLinkFaultTheLinkRecoversAndTheNextRequestSucceeds)
{
    std::vector<linkfaults::Fault> faults = linkfaults::all();
    // The added fault resets the connection and sends again, ten times, so writes meet a reset
    // socket.
    faults.push_back({"resets while sending", [](Daemon& d) {
                          char payload[] = "after reset";
                          for (int round = 0; round < 10; ++round) {
                              d.resetConnection();
                              gClientSocket->Send(sizeof payload, payload, 0);
                          }
                          return true;
                      }});
    Open();
    daemon.setReply(kGetRotateCode, Text("ok"));
    for (const linkfaults::Fault& fault : faults) {
        // The connection count is taken before each fault, so the new connection can be seen.
        const int before = daemon.connections();
        ASSERT_TRUE(fault.inject(daemon)) << fault.name;
        std::vector<uint8_t> out(2);
        unsigned long returnLength = 0;
        // Calls made while the link is down fail at once, so the call is repeated until it is
        // answered and gives "ok".
        const bool answered = CallUntilAnswered(kGetRotateCode, out, returnLength) && std::string(out.begin(), out.end()) == "ok";
        // Both parts must hold: the answer came, and it came over a new connection.
        EXPECT_TRUE(answered && daemon.connections() > before) << fault.name;
    }
}

TEST_F(LinkTest, PartialFrameDoesNotStopTheLink)
{
    // Long enough that the withheld acknowledgement never reaches the give-up.
    SetSecond(250);
    Open();
    QueueRecords();
    // Counts the data frames before sending, so the one frame sent meanwhile can be recognised.
    const size_t dataFramesBefore = DataFrames().size();
    const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(4, 1, 2);
    Bytes frame{DATA, 0x34, 0x12, 113, 0, 0, 0, 0, 0, 0, 0, 2};
    frame.insert(frame.end(), record.begin(), record.end());
    // Only the first 30 bytes are sent, so the frame stays incomplete.
    ASSERT_TRUE(daemon.sendBytes(Bytes(frame.begin(), frame.begin() + 30)));

    // The reactor goes on sending while the frame is incomplete; the daemon
    // must not acknowledge it, or its bytes would land inside the frame.
    daemon.setAckMode(Daemon::AckMode::Withhold);
    char payload[] = "meanwhile";
    gClientSocket->Send(sizeof payload, payload, 0);
    ASSERT_TRUE(daemon.waitUntil([&] { return DataFrames().size() == dataFramesBefore + 1; }));

    // The rest completes the frame. The client must then acknowledge it under its id and queue one
    // record for device 4.
    ASSERT_TRUE(daemon.sendBytes(Bytes(frame.begin() + 30, frame.end())));
    ASSERT_TRUE(daemon.waitUntil([&] { return AckedByClient(0x1234); }));
    ASSERT_EQ(thePDQueue.size(), 1u);
    EXPECT_EQ(thePDQueue.front().device, 4);
    // The incomplete frame must not end the connection.
    EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(LinkTest, FirstFrameOfARestartedDaemonIsDelivered)
{
    Open();
    QueueRecords();
    // The old daemon's last frame answers the registration's second request;
    // a restarted daemon counts its ids afresh and may reuse that one first.
    const uint16_t lastId = 3;
    // Waits until the old daemon's frame with id 3 has been acknowledged, so the client has that
    // id in mind.
    ASSERT_TRUE(daemon.waitUntil([&] { return AckedByClient(lastId); }));
    const uint16_t port = daemon.port();
    // Stopping the daemon drops the link. The restarted daemon then listens on the same port.
    daemon.stop();

    Daemon restarted(port);
    ASSERT_TRUE(restarted.start());
    // The first frame it logs is the client's reconnection. The limit is 20 seconds to cover the
    // retry delay.
    ASSERT_TRUE(restarted.waitUntil([&] { return restarted.frameCount() >= 1; }, std::chrono::seconds(20)));
    const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(1, 1, 1);
    Bytes payload{2};
    payload.insert(payload.end(), record.begin(), record.end());
    // The reused id 3 arrives on a new connection. It must be treated as a new frame, not as a
    // repeat.
    ASSERT_TRUE(restarted.sendFrame(DATA, lastId, payload));
    ASSERT_TRUE(restarted.waitUntil([&] {
        for (const Frame& frame : restarted.frames())
            if (frame.type == ACK && frame.id == lastId)
                return true;
        return false;
    }));
    // The record was delivered and not just acknowledged.
    EXPECT_EQ(thePDQueue.size(), 1u);
}

TEST_F(LinkTest, PointerDataQueuesWholeRecordsInOrder)
{
    Open();
    bBlockReads = 0;
    auto send = [&](std::vector<uint8_t> payload) {
        const auto id = daemon.sendPayload(payload);
        ASSERT_TRUE(id);
        ASSERT_TRUE(daemon.waitUntil([&] { return AckedByClient(*id); }));
    };
    // Builds payloads of the form: a leading 2, then count records with contacts 0 to count-1,
    // then extra filler bytes of 0x55.
    auto records = [](int count, size_t extra) {
        Bytes payload{2};
        for (int i = 0; i < count; ++i) {
            const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(1, static_cast<uint8_t>(i), 1);
            payload.insert(payload.end(), record.begin(), record.end());
        }
        payload.insert(payload.end(), extra, 0x55);
        return payload;
    };

    // The daemon sends the records before any callback is registered.
    send(records(2, 0));  // no callback registered: dropped
    EXPECT_TRUE(thePDQueue.empty());

    QueueRecords();
    bBlockReads = 0;
    send(records(3, 0));
    // The trailing filler is not a whole record and adds nothing. The queue holds 3 + 1 records.
    send(records(1, 150 - 112));
    ASSERT_EQ(thePDQueue.size(), 4u);
    // A fetch takes what waits, up to its capacity.
    _PointerData fetched[4];
    int count = 3;
    // A capacity of 3 takes 3 of the 4 records.
    ASSERT_EQ(GetPointerData(&count, fetched), 1);
    ASSERT_EQ(count, 3);
    count = 32;
    // A capacity of 32 takes the one record left and reports count 1.
    ASSERT_EQ(GetPointerData(&count, fetched + 3), 1);
    ASSERT_EQ(count, 1);
    // Contacts 0, 1 and 2 come from the three-record payload, then 0 from the single one, which
    // shows the order is kept.
    const uint8_t contacts[] = {0, 1, 2, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fetched[i].contact, contacts[i]);
        EXPECT_EQ(fetched[i].type, 1u);
    }
}

TEST_F(LinkTest, ClosingTheLinkDropsTheRecordsStillQueued)
{
    Open();
    QueueRecords();
    Bytes payload{2};
    for (uint8_t contact = 0; contact < 3; ++contact) {
        const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(1, contact, 2, 0, 0, 1);
        payload.insert(payload.end(), record.begin(), record.end());
    }
    const auto id = daemon.sendPayload(payload);
    ASSERT_TRUE(id);
    ASSERT_TRUE(daemon.waitUntil([&] { return AckedByClient(*id); }));
    // All three records wait in the queue once the frame is acknowledged.
    EXPECT_EQ(thePDQueue.size(), 3u);

    CIOCtl::CloseDriver();
    // Closing empties the queue.
    EXPECT_TRUE(thePDQueue.empty());
    CIOCtl::OpenDriver();
    ASSERT_EQ(CIOCtl::IsDriverOpen(), 1);
    bBlockReads = 0;
    _PointerData record;
    // The queue is read under theSecondaryRequestMutex. Reopening must not bring back the records
    // dropped at close.
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSecondaryRequestMutex);
    EXPECT_FALSE(thePDQueue.Pop(record));
}

TEST_F(LinkTest, BlockedOrAbandonedReadsReturnWithoutARecord)
{
    _PointerData record;
    int count = 1;
    // With reads blocked and nothing open, a read returns 0 at once and sets count to 0.
    bBlockReads = 1;
    EXPECT_EQ(GetPointerData(&count, &record), 0);
    EXPECT_EQ(count, 0);

    Open();
    QueueRecords();
    bBlockReads = 0;
    // This reader waits for a record on its own thread.
    auto reader = std::async(std::launch::async, [&] {
        int got = 1;
        const int result = GetPointerData(&got, &record);
        return std::make_pair(result, got);
    });
    // Unregistering the callback leaves the waiting read with nothing to return.
    EXPECT_EQ(KWApiUnregisterDataCallback(nullptr), 1);
    // Flushes pending requests again and again until the reader returns, so it cannot stay
    // waiting.
    while (reader.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        CIOCtl::FlushPendingRequests();
    // An abandoned read still returns 1, but with count 0.
    EXPECT_EQ(reader.get(), std::make_pair(1, 0));
}

TEST_F(LinkTest, OpeningAndClosingLeavesNoThreadsOrDescriptors)
{
    // The daemon shares the process: count once it has seen each close.
    auto closeAndWait = [&](int connection) {
        CIOCtl::CloseDriver();
        // The daemon writes this event once it has seen the client close the given connection.
        const std::string closed = "connection " + std::to_string(connection) + " closed by the client";
        ASSERT_TRUE(daemon.waitUntil([&] {
            for (const std::string& event : daemon.events())
                if (event.rfind(closed, 0) == 0)
                    return true;
            return false;
        }));
    };
    Open();
    // The baseline is taken after one full open and close, so one-time setup is already counted.
    closeAndWait(1);
    const size_t descriptors = EntriesIn("/proc/self/fd");
    const size_t threads = EntriesIn("/proc/self/task");
    for (int i = 0; i < 20; ++i) {
        CIOCtl::OpenDriver();
        ASSERT_EQ(CIOCtl::IsDriverOpen(), 1);
        // Connection numbers run on from 2, one for each reopening.
        closeAndWait(i + 2);
    }
    EXPECT_EQ(EntriesIn("/proc/self/fd"), descriptors);
    // Twenty cycles must leave the descriptor and thread counts as they were.
    EXPECT_EQ(EntriesIn("/proc/self/task"), threads);
}
