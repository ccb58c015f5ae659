// The stand-in daemon seen from a raw client on loopback.
#include "Connection.h"
#include "Daemon.h"
#include "Request.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace kwtest;
using kwvirpwu::Daemon;

namespace {

// A code of the request form that names no request of the library.
constexpr std::uint64_t kNoRequestCode = 0x1b2400;

// Concatenates the parts in order; used to build byte streams out of headers, payloads and pieces
// of frames.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A frame header whose length field says whatever it is told.
Bytes header(std::uint8_t type, std::uint16_t id, std::uint64_t length)
{
    // Eleven bytes: the type, the id in two bytes and the length in eight, all little-endian. The
    // length is taken as given, so a header can claim a payload that never follows.
    return join({{type}, LittleEndian(id, 2), LittleEndian(length, 8)});
}

// An ack is a type 2 frame carrying the request's id and no payload. The ASSERT only leaves this
// helper, so the caller goes on after a missing ack.
void expectAck(TestClient& client, std::uint16_t id)
{
    const std::optional<RawFrame> frame = client.readFrame();
    ASSERT_TRUE(frame) << "no ack " << id;
    EXPECT_EQ(frame->type, 2);
    EXPECT_EQ(frame->id, id);
    EXPECT_EQ(frame->length, 0u);
}

// Reads one data frame, checks its id and kind byte and returns the bytes after the kind.
Bytes readData(TestClient& client, std::uint16_t id, std::uint8_t kind)
{
    // A missing frame is recorded as a failure and read as empty bytes, so the caller's comparison
    // fails too instead of reaching into an empty optional.
    const std::optional<RawFrame> frame = client.readFrame();
    if (!frame || frame->payload.empty()) {
        ADD_FAILURE() << "no data frame " << id << " with a payload";
        return {};
    }
    EXPECT_EQ(frame->type, 1);
    EXPECT_EQ(frame->id, id);
    EXPECT_EQ(frame->payload[0], kind);
    return Bytes(frame->payload.begin() + 1, frame->payload.end());
}

class DaemonTest : public ::testing::Test {
protected:
    // The daemon is built with port 0, and tests read the port it ended up on back through port().
    void SetUp() override { ASSERT_TRUE(daemon.start()); }

    // A client whose announcement the daemon has answered with `node`.
    std::unique_ptr<TestClient> announcedClient(int node)
    {
        // The node number expected in the answer is the connection's count since the daemon
        // started, as decimal text.
        auto client = std::make_unique<TestClient>(daemon.port());
        EXPECT_EQ(client->connectError(), 0);
        client->announce();
        const std::optional<RawFrame> answer = client->readFrame();
        EXPECT_TRUE(answer) << "announcement of node " << node << " unanswered";
        if (answer) {
            EXPECT_EQ(answer->type, 0);
            EXPECT_EQ(answer->payload, text(std::to_string(node)));
        }
        return client;
    }

    bool logged(const std::string& part)
    {
        // The event log is fetched again on each check until a line contains the part.
        return daemon.waitUntil([&] {
            const std::vector<std::string> events = daemon.events();
            return std::any_of(events.begin(), events.end(),
                               [&](const std::string& line) { return line.find(part) != std::string::npos; });
        });
    }

    Daemon daemon{0};
};

TEST_F(DaemonTest, ServesSeveralClientsEachWithItsOwnNodeIdsAcksAndReplies)
{
    auto first = announcedClient(1);
    auto second = announcedClient(2);
    // Both announcements were logged as 5-byte type 0 frames holding "virp" and a NUL, one from
    // each connection, in connection order.
    const std::vector<kwvirpwu::Frame> frames = daemon.frames();
    ASSERT_EQ(frames.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(frames[i].type, 0);
        EXPECT_EQ(frames[i].length, 5u);
        EXPECT_EQ(frames[i].payload, text(std::string("virp\0", 5)));
        EXPECT_EQ(frames[i].connection, i + 1);
    }

    // The same client ids on both: each is acked and answered on its own connection, with
    // the connection's own transaction ids.
    for (TestClient* client : {first.get(), second.get()}) {
        // Both clients send client id 7. Each ack carries 7 back on its own connection, and each
        // reply is that connection's data id 1.
        client->sendRequest(7, kOpenRequestCode, 0, {}, 0);
        expectAck(*client, 7);
        EXPECT_EQ(readData(*client, 1, 1), Bytes{});
    }
    // Without a connection the records go to the newest open one, the second; the next call names
    // connection 1. Both get id 2, one above each connection's reply.
    ASSERT_EQ(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, 2)}), std::uint16_t{2});
    ASSERT_EQ(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, 2)}, 1), std::uint16_t{2});
    EXPECT_EQ(readData(*second, 2, 2).size(), kwvirpwu::kPointerRecordSize);
    EXPECT_EQ(readData(*first, 2, 2).size(), kwvirpwu::kPointerRecordSize);
    // The log names connection 1, the target of the last send.
    EXPECT_TRUE(logged("connection 1: pointer data, 1 records, frame 2"));

    // A reply held back on one connection holds back nothing on another.
    daemon.setReplyDelay(0xdead, std::chrono::hours(1));
    // The 0xdead reply is held back for an hour, yet the second client's request just after it is
    // answered at once, with id 3.
    first->sendRequest(8, 0xdead, 0, {}, 0);
    expectAck(*first, 8);
    second->sendRequest(8, kOpenRequestCode, 0, {}, 0);
    expectAck(*second, 8);
    EXPECT_EQ(readData(*second, 3, 1), Bytes{});

    // A later connection's ids start above all ids sent so far: 2 on the first, 3 on the second.
    second->close();
    EXPECT_TRUE(logged("connection 2 closed by the client"));
    // The third connection's first data frame gets id 6, one above the five ids the first two
    // connections used between them (1 and 2, then 1 to 3).
    auto third = announcedClient(3);
    third->sendRequest(1, kOpenRequestCode, 0, {}, 0);
    expectAck(*third, 1);
    EXPECT_EQ(readData(*third, 6, 1), Bytes{});

    // The calls without a connection act on the newest one still open.
    third->close();
    EXPECT_TRUE(logged("connection 3 closed by the client"));
    // With the second and third connections closed, the newest one still open is the first. Its
    // held 0xdead reply is dropped unsent, the log counts it as 1 pending reply, and the client
    // got no bytes before the close.
    daemon.dropConnection();
    std::size_t discarded = 0;
    EXPECT_EQ(first->waitForEnd(discarded), TestClient::End::Closed);
    EXPECT_EQ(discarded, 0u);
    EXPECT_TRUE(logged("connection 1 closed by the daemon, 1 pending replies discarded"));
    // The count covers every connection made, closed ones included.
    EXPECT_EQ(daemon.connections(), 3);
}

TEST_F(DaemonTest, AcksEveryRequestAndAnswersItOnceByTheReplyRules)
{
    // One row per reply rule. The script, when there is one, runs before the request is sent, and
    // scripts pile up on the same daemon from row to row.
    struct Case {
        const char* name;
        std::uint64_t code;
        std::uint64_t outLength;
        Bytes input;
        std::function<void(Daemon&)> script;
        std::optional<Bytes> reply;  // nullopt: never answered
    };
    // Echoes the device number followed by the input, to show the handler sees the whole request:
    // device 3 and input {7, 8, 9} give {3, 7, 8, 9}.
    const auto echoDeviceAndInput = [](const kwvirpwu::Request& request) {
        return std::optional<Bytes>(join({{static_cast<std::uint8_t>(request.device)}, request.input}));
    };
    const std::vector<Case> cases = {
        {"default for no capacity", kOpenRequestCode, 0, {}, nullptr, Bytes{}},
        {"default fills the capacity with zeros", kGetReadDataTypeCode, 8, {1, 2, 3, 4, 5, 6, 7, 8}, nullptr, Bytes(8, 0)},
        {"default stops at 65535 bytes", kNoRequestCode, 100000, {}, nullptr, Bytes(65535, 0)},
        {"scripted bytes whatever the capacity", kGetRotateCode, 8, {},
         [](Daemon& d) { d.setReply(kGetRotateCode, {90, 0, 0, 0}); }, Bytes{90, 0, 0, 0}},
        {"silent code", kAbortDriverCode, 8, {}, [](Daemon& d) { d.setNoReply(kAbortDriverCode, true); }, std::nullopt},
        {"code handler sees the request", kGetProductCode, 4, {7, 8, 9},
         [&](Daemon& d) { d.setCodeHandler(kGetProductCode, echoDeviceAndInput); }, Bytes{3, 7, 8, 9}},
        {"removed handler gives the default again", kDeviceAddressCode, 2, {},
         [](Daemon& d) {
             // Clearing the code handler also drops the scripted bytes set just before it, so the
             // default of two zeros is expected.
             d.setReply(kDeviceAddressCode, {9});
             d.setCodeHandler(kDeviceAddressCode, nullptr);
         },
         Bytes{0, 0}},
        {"reply handler comes first", kRecentToolbarButtonCode, 0, {},
         [](Daemon& d) {
             d.setReply(kRecentToolbarButtonCode, {1});
             // The reply handler stays installed for the later rows; it returns nullopt for other
             // codes, which is how the next row's scripted {4} still gets through.
             d.setReplyHandler([](const kwvirpwu::Request& request) {
                 return request.code == kRecentToolbarButtonCode ? std::optional<Bytes>({2, 2}) : std::nullopt;
             });
         },
         Bytes{2, 2}},
        {"reply handler passes on to the scripted bytes", kMouseScalingCode, 0, {},
         [](Daemon& d) { d.setReply(kMouseScalingCode, {4}); }, Bytes{4}},
    };

    auto client = announcedClient(1);
    // Only answered rows take a daemon id, so the silent row leaves the next reply at the id that
    // row would have had.
    std::uint16_t daemonId = 1;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& row = cases[i];
        SCOPED_TRACE(row.name);
        if (row.script)
            row.script(daemon);
        // A distinct client id per row, so each ack shows which request it belongs to.
        const auto clientId = static_cast<std::uint16_t>(0x100 + i);
        client->sendRequest(clientId, row.code, 3, row.input, row.outLength);
        expectAck(*client, clientId);

        // Read after the ack; the logged request must repeat every field sent, with the client's
        // frame id and connection 1.
        const kwvirpwu::Request logged = daemon.requests().back();
        EXPECT_EQ(logged.code, row.code);
        EXPECT_EQ(logged.device, 3u);
        EXPECT_EQ(logged.inLength, row.input.size());
        EXPECT_EQ(logged.outLength, row.outLength);
        EXPECT_EQ(logged.input, row.input);
        EXPECT_EQ(logged.frameId, clientId);
        EXPECT_EQ(logged.connection, 1);
        // An unanswered row shows itself by the next row's ack coming first.
        if (row.reply) {
            EXPECT_EQ(readData(*client, daemonId++, 1), *row.reply);
        }
    }
    // Exactly one request is logged per row.
    EXPECT_EQ(daemon.requests().size(), cases.size());
}

TEST_F(DaemonTest, DelayedReplyLeavesLaterWhileTheLoopRunsOnAndRepliesKeepRequestOrder)
{
    const auto delay = std::chrono::milliseconds(300);
    daemon.setReplyDelay(kGetRotateCode, delay);
    daemon.setReply(kGetRotateCode, {90});
    auto client = announcedClient(1);

    const auto sent = std::chrono::steady_clock::now();
    client->sendRequest(1, kGetRotateCode, 1, {}, 4);
    expectAck(*client, 1);
    client->sendRequest(2, kGetReadDataTypeCode, 0, {}, 1);
    expectAck(*client, 2);
    // The payload gets id 1 although it was sent after both requests were acked: the held-back
    // reply has taken no id yet.
    ASSERT_EQ(daemon.sendPayload({0x77}), std::uint16_t{1});

    EXPECT_EQ(readData(*client, 1, 0x77), Bytes{});
    // The delayed reply comes next, with id 2 and the scripted {90} despite the capacity of 4. The
    // later request's reply waits behind it and takes id 3, so replies keep request order.
    EXPECT_EQ(readData(*client, 2, 1), Bytes{90});
    EXPECT_GE(std::chrono::steady_clock::now() - sent, delay);
    EXPECT_EQ(readData(*client, 3, 1), Bytes{0});
}

TEST_F(DaemonTest, SendsPointerRecordsAndLogsTheClientsAcksAndKeepAlives)
{
    auto client = announcedClient(1);
    // The checks below show where the arguments land: device at 0x60, the second argument at 0x61,
    // type at 0x68, 0x1234 at 0x18, 0xfedc at 0x20, and the first record's sixth argument at 0x08.
    const std::vector<kwvirpwu::PointerRecord> records = {
        kwvirpwu::makePointerRecord(3, 1, 2, 0, 0, 1),
        kwvirpwu::makePointerRecord(4, 2, 0x1000, 0x1234, 0xfedc),
    };
    ASSERT_EQ(daemon.sendPointerData(records), std::uint16_t{1});
    const Bytes data = readData(*client, 1, 2);
    ASSERT_EQ(data.size(), 2 * kwvirpwu::kPointerRecordSize);
    const std::size_t second = kwvirpwu::kPointerRecordSize;
    EXPECT_EQ(data[0x08], 1);
    EXPECT_EQ(data[0x60], 3);
    EXPECT_EQ(data[0x61], 1);
    EXPECT_EQ(FromLittleEndian(data, 0x68, 8), 2u);
    EXPECT_EQ(FromLittleEndian(data, second + 0x18, 8), 0x1234u);
    EXPECT_EQ(FromLittleEndian(data, second + 0x20, 8), 0xfedcu);
    EXPECT_EQ(data[second + 0x60], 4);
    EXPECT_EQ(data[second + 0x61], 2);
    EXPECT_EQ(FromLittleEndian(data, second + 0x68, 8), 0x1000u);
    // Eleven non-zero bytes in all: four in the first record (0x08, 0x60, 0x61, 0x68), and seven
    // in the second, two each for 0x1234 and 0xfedc, plus 0x60, 0x61 and the 0x10 of the
    // little-endian 0x1000.
    EXPECT_EQ(std::count(data.begin(), data.end(), 0), static_cast<long>(data.size()) - 11) << "the rest is zero";

    EXPECT_TRUE(logged("connection 1: pointer data, 2 records, frame 1"));
    // The payload's first byte is its kind, so readData hands back only the second 9.
    ASSERT_EQ(daemon.sendPayload({9, 9}), std::uint16_t{2});
    EXPECT_EQ(readData(*client, 2, 9), Bytes{9});

    daemon.clearLogs();
    // An ack of frame 1 and a keep-alive; the daemon logs both as frames but answers neither.
    client->sendFrame(2, 1);
    client->sendFrame(3, 0);
    client->sendRequest(5, kOpenRequestCode, 0, {}, 0);
    expectAck(*client, 5);  // nothing came back for the ack or the keep-alive
    const std::vector<kwvirpwu::Frame> frames = daemon.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, 2);
    EXPECT_EQ(frames[0].id, 1);
    EXPECT_EQ(frames[1].type, 3);
    EXPECT_EQ(frames[2].type, 1);
    EXPECT_EQ(frames[2].id, 5);
}

TEST_F(DaemonTest, TransactionIdsWrapLikeTheClientsAndStartAtOneInANewDaemon)
{
    // A handler runs on the poll thread and may drive the daemon itself: a burst of frames.
    const std::uint32_t count = 65537;
    std::vector<std::optional<std::uint16_t>> ids;
    // The handler runs on the poll thread and sends 65537 one-byte payloads before the request's
    // reply. It returns nullopt, which leaves the reply to the default rule.
    daemon.setCodeHandler(0xbeef, [&](const kwvirpwu::Request&) {
        for (std::uint32_t n = 0; n < count; ++n)
            ids.push_back(daemon.sendPayload({0x42}));
        return std::nullopt;
    });
    auto client = announcedClient(1);
    client->sendRequest(1, 0xbeef, 0, {}, 0);
    expectAck(*client, 1);

    // Each frame of the burst is the 11-byte header plus one payload byte, so the burst is 65537 ×
    // 12 = 786444 bytes.
    const std::size_t frameSize = 12;
    const std::optional<Bytes> burst = client->readBytes(count * frameSize);
    ASSERT_TRUE(burst);
    // The burst took ids 1 through 65535, then 0, then 1, so the reply that follows gets 2.
    EXPECT_EQ(readData(*client, 2, 1), Bytes{});  // the reply follows once the handler is done
    ASSERT_EQ(ids.size(), count);
    for (std::uint32_t n = 1; n <= count; ++n) {  // ... 65535, 0, 1
        ASSERT_EQ(ids[n - 1], static_cast<std::uint16_t>(n));
        ASSERT_EQ(FromLittleEndian(*burst, (n - 1) * frameSize + 1, 2), static_cast<std::uint16_t>(n));
    }

    const std::uint16_t port = daemon.port();
    daemon.stop();
    // A new daemon on the same port starts counting afresh: its first node is "1" and its first
    // data id is 1.
    Daemon restarted(port);
    ASSERT_TRUE(restarted.start());
    TestClient again(port);
    again.announce();
    const std::optional<RawFrame> answer = again.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, text("1"));
    ASSERT_EQ(restarted.sendPayload({0x42}), std::uint16_t{1});
    EXPECT_EQ(readData(again, 1, 0x42), Bytes{});
}

TEST_F(DaemonTest, AckModes)
{
    struct Case {
        Daemon::AckMode mode;
        std::uint16_t clientId;
        std::optional<std::uint16_t> ack;
    };
    // Wrong acks with the client id plus one and wraps 65535 to 0; Withhold sends no ack at all.
    const std::vector<Case> cases = {
        {Daemon::AckMode::Auto, 41, 41},
        {Daemon::AckMode::Wrong, 41, 42},
        {Daemon::AckMode::Wrong, 65535, 0},
        {Daemon::AckMode::Withhold, 41, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& row = cases[i];
        SCOPED_TRACE(i);
        daemon.setAckMode(row.mode);
        auto client = announcedClient(static_cast<int>(i + 1));
        client->sendRequest(row.clientId, kOpenRequestCode, 0, {}, 0);
        if (row.ack)
            expectAck(*client, *row.ack);
        // The reply comes whatever the ack mode, and each new connection's reply id is one above
        // the ids sent before it, so row i's reply is i + 1.
        EXPECT_EQ(readData(*client, static_cast<std::uint16_t>(i + 1), 1), Bytes{});
        // A correct ack sent by hand still reaches the client after the reply.
        EXPECT_TRUE(daemon.sendAck(row.clientId));
        expectAck(*client, row.clientId);
    }
}

TEST_F(DaemonTest, UnansweredAnnouncementLeavesTheRestOfTheLinkWorking)
{
    // The client reads no announcement answer, so the first frame it sees is the ack.
    daemon.setAnswerAnnouncements(false);
    TestClient client(daemon.port());
    client.announce();
    client.sendRequest(5, kOpenRequestCode, 0, {}, 0);
    expectAck(client, 5);
    EXPECT_TRUE(logged("connection 1: announcement \"virp\" left unanswered"));
}

TEST_F(DaemonTest, EndsTheConnectionAsScripted)
{
    struct Case {
        const char* name;
        std::function<void(Daemon&, TestClient&)> act;
        TestClient::End end;
        std::size_t requestsLogged;
    };
    const auto sendRequest = [](TestClient& client) { client.sendRequest(9, kOpenRequestCode, 0, {}, 0); };
    // Drop ends the connection in an orderly way and reset aborts it. The next-request forms log
    // the request that set them off but neither ack nor answer it.
    const std::vector<Case> cases = {
        {"drop", [](Daemon& d, TestClient&) { d.dropConnection(); }, TestClient::End::Closed, 0},
        {"reset", [](Daemon& d, TestClient&) { d.resetConnection(); }, TestClient::End::Reset, 0},
        {"drop on the next request",
         [&](Daemon& d, TestClient& c) {
             d.dropOnNextRequest();
             sendRequest(c);
         },
         TestClient::End::Closed, 1},
        {"reset on the next request",
         [&](Daemon& d, TestClient& c) {
             d.dropOnNextRequest(true);
             sendRequest(c);
         },
         TestClient::End::Reset, 1},
    };
    int node = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto client = announcedClient(++node);
        daemon.clearLogs();
        row.act(daemon, *client);
        std::size_t discarded = 0;
        EXPECT_EQ(client->waitForEnd(discarded), row.end);
        EXPECT_EQ(discarded, 0u) << "neither ack nor reply before the end";
        EXPECT_EQ(daemon.requests().size(), row.requestsLogged);
    }
    // No earlier connection got a data frame, so this reply takes id 1.
    auto client = announcedClient(++node);  // the one-shot drops are used up
    sendRequest(*client);
    expectAck(*client, 9);
    EXPECT_EQ(readData(*client, 1, 1), Bytes{});
}

TEST_F(DaemonTest, DropsOnEachOfTheNextRequestsItWasToldOf)
{
    // The count 2 makes the next two requests drop their connections, each on its own connection,
    // and the third is served.
    daemon.dropOnNextRequest(false, 2);
    for (int node = 1; node <= 2; ++node) {
        auto client = announcedClient(node);
        client->sendRequest(9, kOpenRequestCode, 0, {}, 0);
        std::size_t discarded = 0;
        EXPECT_EQ(client->waitForEnd(discarded), TestClient::End::Closed) << node;
    }
    auto client = announcedClient(3);
    client->sendRequest(9, kOpenRequestCode, 0, {}, 0);
    expectAck(*client, 9);
}

TEST_F(DaemonTest, ListenerClosesAndComesBackOnTheSamePort)
{
    const std::uint16_t port = daemon.port();
    auto client = announcedClient(1);
    // New connections are refused while the listener is closed, but the connection already open
    // stays served.
    daemon.closeListener();
    EXPECT_EQ(TestClient(port).connectError(), ECONNREFUSED);

    client->sendRequest(1, kOpenRequestCode, 0, {}, 0);  // the open connection stays served
    expectAck(*client, 1);
    EXPECT_EQ(readData(*client, 1, 1), Bytes{});

    // Opening again listens on the same port.
    ASSERT_TRUE(daemon.openListener());
    EXPECT_EQ(daemon.port(), port);
    announcedClient(2);
}

TEST_F(DaemonTest, RawSendsGoOutByteForByteWithoutTakingTransactionIds)
{
    // With no client connected both sends fail, the payload giving no id.
    EXPECT_FALSE(daemon.sendFrame(1, 1, {1}));
    EXPECT_FALSE(daemon.sendPayload({1}));

    auto client = announcedClient(1);
    ASSERT_TRUE(daemon.sendFrame(7, 0x1234, {0xaa}));
    // Type 7, id 0x1234 as 34 12, the length 1 in eight bytes, then 0xaa: 12 bytes exactly as
    // given.
    EXPECT_EQ(client->readBytes(12), (Bytes{7, 0x34, 0x12, 1, 0, 0, 0, 0, 0, 0, 0, 0xaa}));
    ASSERT_TRUE(daemon.sendFrame(3, 0, {}));
    EXPECT_EQ(client->readBytes(11), header(3, 0, 0));
    // A header claiming 2^64-1 payload bytes is passed on as it stands.
    ASSERT_TRUE(daemon.sendBytes(header(1, 2, ~0ull)));
    EXPECT_EQ(client->readBytes(11), header(1, 2, ~0ull));
    // The raw sends before it took no transaction ids, so the first payload still gets 1.
    ASSERT_EQ(daemon.sendPayload({5}), std::uint16_t{1});
}

TEST_F(DaemonTest, ReassemblesFramesThatArriveInPieces)
{
    auto client = announcedClient(1);
    const Bytes first = frameBytes(1, 1, requestPayload(kGetRotateCode, 1, {}, 4));
    const Bytes second = frameBytes(1, 2, requestPayload(kSettingsChangesCode, 2, {1, 2, 3}, 0));

    // The first frame goes out whole together with seven bytes of the second, which leaves the
    // second's 11-byte header unfinished.
    client->send(join({first, Bytes(second.begin(), second.begin() + 7)}));
    // Waiting for the first request to be logged ensures it was handled while the second frame was
    // still partial.
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.requests().size() == 1; }));
    for (auto byte = second.begin() + 7; byte != second.end(); ++byte)
        client->send({*byte});

    expectAck(*client, 1);
    // The rotate request has a capacity of 4 and no script, so its reply is four zeros.
    EXPECT_EQ(readData(*client, 1, 1), Bytes(4, 0));
    expectAck(*client, 2);
    EXPECT_EQ(readData(*client, 2, 1), Bytes{});
    ASSERT_EQ(daemon.requests().size(), 2u);
    EXPECT_EQ(daemon.requests()[1].input, (Bytes{1, 2, 3}));
}

TEST_F(DaemonTest, SurvivesHostileClients)
{
    enum class Outcome { DaemonDrops, ClientLeaves, Acked };
    struct Case {
        const char* name;
        Bytes bytes;
        Outcome outcome;
        std::string logged;
    };
    // The limit is 1 MiB, that is 1048576 bytes, and one byte more is dropped. 'G' is byte 71, an
    // unknown type. The leftover counts are the 2 header bytes, and 11 header bytes plus 10
    // payload bytes, 21 in all. A payload of exactly the limit is acked but logged as no request.
    const std::vector<Case> cases = {
        {"payload length one above 1 MiB", header(1, 1, (1u << 20) + 1), Outcome::DaemonDrops,
         "dropped: payload length 1048577 above the limit of 1048576"},
        {"payload length 2^64-1", header(1, 1, ~0ull), Outcome::DaemonDrops, "payload length 18446744073709551615"},
        {"garbage", text("GET / HTTP/1.0\r\n\r\n"), Outcome::DaemonDrops, "dropped: unknown frame type 71"},
        {"header cut short", {1, 5}, Outcome::ClientLeaves, "in the middle of a frame (2 bytes left over)"},
        {"payload cut short", join({header(1, 3, 40), Bytes(10, 0)}), Outcome::ClientLeaves,
         "in the middle of a frame (21 bytes left over)"},
        {"payload of exactly 1 MiB", frameBytes(1, 4, Bytes(1u << 20, 0xee)), Outcome::Acked,
         "of 1048576 bytes is no request"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TestClient client(daemon.port());
        client.send(row.bytes);
        std::size_t discarded = 0;
        if (row.outcome == Outcome::DaemonDrops)
            EXPECT_NE(client.waitForEnd(discarded), TestClient::End::StillOpen);
        else if (row.outcome == Outcome::ClientLeaves)
            client.close();
        else
            expectAck(client, 4);
        EXPECT_TRUE(logged(row.logged));
    }
    // Every hostile connection counted as a node, so the next announcement is answered with 7.
    announcedClient(static_cast<int>(cases.size()) + 1);
}

TEST_F(DaemonTest, ServesOnWithoutKeepingLogs)
{
    // Without logs, frames, requests and events stay empty while acks and replies go on as before.
    daemon.setKeepLogs(false);
    daemon.clearLogs();
    auto client = announcedClient(1);
    client->sendRequest(1, kGetReadDataTypeCode, 0, {}, 8);
    expectAck(*client, 1);
    EXPECT_EQ(readData(*client, 1, 1), Bytes(8, 0));
    EXPECT_TRUE(daemon.frames().empty());
    EXPECT_TRUE(daemon.requests().empty());
    EXPECT_TRUE(daemon.events().empty());
}

TEST(Connection, WritingToAVanishedPeerFailsWithoutSigpipe)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The other end is closed before the send, so the write has no reader; the send must return
    // false with an error text, and the process must not be ended by SIGPIPE.
    kwvirpwu::Connection connection(pair[0], 1);
    ::close(pair[1]);
    EXPECT_FALSE(connection.send({1, 2, 3}));
    EXPECT_FALSE(connection.error().empty());
}

}  // namespace
