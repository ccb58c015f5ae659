/*
 * Tests TUIOServer by sending to a local UdpReceiver and comparing each datagram it receives, in
 * hex, with bytes built independently by the oscwire helpers, while liblo decodes the same
 * datagrams as a second check. The fixture gives the server a clock that returns nowMs, so tests
 * move time by changing that field. during() runs an action, collects exactly the expected number
 * of datagrams, checks that their time tags fall within the action and appends the decoded bundles
 * to decoded. Parameterised suites cover frames split across datagrams, buffer limits, cursor
 * mistakes and bad targets. Plain tests cover speed arithmetic, sequence-number wrapping and a
 * server in its own network namespace.
 */
#include "LibloDecoder.h"
#include "OscWire.h"
#include "UdpReceiver.h"
#include "Uninterrupted.h"

#include "TUIOServer.h"
#include "linux/linuxMisc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace oscwire;

namespace {

// Groups the hex digits by four bytes, one OSC word, so that in a failure message a mismatch lines
// up with the field it falls in.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            text += ' ';
        text += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        text += digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return text;
}

void expectBundle(const std::string& datagram, const std::vector<std::string>& messages)
{
    // The expected bundle borrows the datagram's own time tag, so only the time tag goes unchecked
    // here; during() checks it against the clock.
    EXPECT_EQ(hex(datagram), hex(bundle(timeTagOf(datagram), messages)));
}

std::vector<std::string> emptyCursorBundle()
{
    // The -1 sequence number is what the server's first bundles carry, as start() and the
    // destruction test require.
    return {cursorAlive({}), cursorFseq(-1)};
}

std::vector<std::string> emptyObjectBundle()
{
    return {objectAlive(), objectFseq(-1)};
}

class TUIOServerTest : public ::testing::Test {
protected:
    // Builds the server inside during() because construction itself sends one cursor bundle and
    // one object bundle; the clock lambda reads nowMs, so each test steers time through that
    // field.
    std::unique_ptr<TUIOServer> start(int bufferSize = TUIOServer::defaultBufferSize)
    {
        std::unique_ptr<TUIOServer> server;
        const auto sent = during(
            [&] {
                server = std::make_unique<TUIOServer>("127.0.0.1", receiver.port(),
                                                      bufferSize, [this] { return nowMs; });
            },
            2);
        EXPECT_TRUE(server->Initialized());
        // Comparing only when both datagrams arrived avoids indexing past a short vector; during()
        // has already reported the shortfall.
        if (sent.size() == 2) {
            expectBundle(sent[0], emptyCursorBundle());
            expectBundle(sent[1], emptyObjectBundle());
        }
        return server;
    }

    // Runs the action and returns what it sent, which must be exactly count
    // datagrams, each one OSC bundle that liblo decodes without complaint and
    // whose time tag was taken during the action.
    std::vector<std::string> during(const std::function<void()>& action, size_t count)
    {
        // Time tags taken before and after the action bound the tag that every datagram must
        // carry.
        const uint64_t tagBefore = oscCurrentTime();
        action();
        const uint64_t tagAfter = oscCurrentTime();
        std::vector<std::string> sent;
        while (sent.size() < count) {
            const auto datagram = receiver.receive();
            // receive() gives nothing when no datagram comes, which ends the wait with a failure
            // instead of blocking.
            if (!datagram) {
                ADD_FAILURE() << "expected " << count << " datagrams, got " << sent.size();
                return sent;
            }
            sent.push_back(*datagram);
        }
        // Checked after the count is reached, so a server that sends an extra datagram fails here.
        EXPECT_FALSE(receiver.pending()) << "more than " << count << " datagrams";
        for (const std::string& datagram : sent) {
            EXPECT_GE(timeTagOf(datagram), tagBefore);
            EXPECT_LE(timeTagOf(datagram), tagAfter);
            const auto bundles = liblo.decode(datagram);
            EXPECT_EQ(bundles.size(), 1u);
            for (const DecodedBundle& b : bundles) {
                EXPECT_TRUE(b.closed);
                EXPECT_EQ(b.timeTag, timeTagOf(datagram));
                // decoded accumulates across every call of during() in a test, start() included,
                // which is why later indexes into it count the start bundles.
                decoded.push_back(b);
            }
        }
        // front() is read only on failure, because gtest evaluates the streamed message only then,
        // so it is never taken from an empty list.
        EXPECT_TRUE(liblo.errors().empty()) << liblo.errors().front();
        return sent;
    }

    std::vector<std::string> tick(TUIOServer& server, size_t count)
    {
        return during([&] { server.SendPacket(); }, count);
    }

    UdpReceiver receiver;
    LibloDecoder liblo;
    std::vector<DecodedBundle> decoded;
    // Start time of the injected clock, in milliseconds; tests add to it or assign it to move time
    // forward.
    double nowMs = 5000.0;
};

TEST_F(TUIOServerTest, StartAndDestructionSendTheEmptyBundles)
{
    // Each message is preceded by its size: 0x18 is 24 = 12 address + 4 tags + 8 "alive", and 0x1c
    // is 28 once the 4-byte fseq argument is added; -1 appears as ff ff ff ff.
    static const char cursorTail[] =
        "\0\0\0\x18" "/tuio/2Dcur\0" ",s\0\0" "alive\0\0\0"
        "\0\0\0\x1c" "/tuio/2Dcur\0" ",si\0" "fseq\0\0\0\0" "\xff\xff\xff\xff";
    static const char objectTail[] =
        "\0\0\0\x18" "/tuio/2Dobj\0" ",s\0\0" "alive\0\0\0"
        "\0\0\0\x1c" "/tuio/2Dobj\0" ",si\0" "fseq\0\0\0\0" "\xff\xff\xff\xff";
    const std::string head("#bundle\0", 8);
    const std::string cursorBytes(cursorTail, sizeof cursorTail - 1);
    const std::string objectBytes(objectTail, sizeof objectTail - 1);

    std::unique_ptr<TUIOServer> server;
    for (int round = 0; round < 2; ++round) {
        const auto sent = round == 0 ? during([&] {
            server = std::make_unique<TUIOServer>("127.0.0.1", receiver.port());
        }, 2)
                                     : during([&] { server.reset(); }, 2);
        ASSERT_EQ(sent.size(), 2u);
        // 76 bytes = 8 "#bundle" + 8 time tag + (4 + 24) alive + (4 + 28) fseq.
        ASSERT_EQ(sent[0].size(), 76u);
        ASSERT_EQ(sent[1].size(), 76u);
        EXPECT_EQ(hex(sent[0].substr(0, 8)), hex(head));
        // substr(16) skips the time tag in bytes 8 to 15, which differs on each run.
        EXPECT_EQ(hex(sent[0].substr(16)), hex(cursorBytes));
        EXPECT_EQ(hex(sent[1].substr(0, 8)), hex(head));
        EXPECT_EQ(hex(sent[1].substr(16)), hex(objectBytes));
        if (round == 0) {
            // The cursors down at destruction are not listed.
            server->AddCursor(1, 0.5, 0.5);
        }
    }
}

TEST_F(TUIOServerTest, FrameAfterAddingACursor)
{
    auto server = start();
    server->AddCursor(3, 0.25, 0.5);
    const auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // 136 = 16 header + 32 alive with one id + 56 set (4 size, 12 address, 12 tags ",sifffff"
    // padded, 28 arguments) + 32 fseq.
    EXPECT_EQ(sent[0].size(), 136u);
    expectBundle(sent[0], {cursorAlive({0}), cursorSet(0, 0.25f, 0.5f, 0, 0, 0), cursorFseq(0)});

    server->MoveCursor(3, 0.25, 0.5);   // an unmoved move still counts
    const auto next = tick(*server, 1);
    ASSERT_EQ(next.size(), 1u);
    expectBundle(next[0], {cursorAlive({0}), cursorSet(0, 0.25f, 0.5f, 0, 0, 0), cursorFseq(1)});
}

TEST_F(TUIOServerTest, AliveAndSetsGoInCursorIdOrder)
{
    auto server = start();
    server->AddCursor(7, 0.7, 0.1);   // session 0
    server->AddCursor(2, 0.2, 0.1);   // session 1
    server->AddCursor(5, 0.5, 0.1);   // session 2
    const auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // The alive list and the sets follow cursor ids 2, 5, 7, not the order of addition, which
    // gives sessions 1, 2, 0.
    expectBundle(sent[0], {cursorAlive({1, 2, 0}), cursorSet(1, 0.2f, 0.1f, 0, 0, 0),
                           cursorSet(2, 0.5f, 0.1f, 0, 0, 0), cursorSet(0, 0.7f, 0.1f, 0, 0, 0),
                           cursorFseq(0)});
}

TEST_F(TUIOServerTest, OnlyCursorsChangedInThisFrameGetASet)
{
    auto server = start();
    server->AddCursor(1, 0.1, 0.1);
    server->AddCursor(2, 0.2, 0.2);
    tick(*server, 1);
    nowMs += 100.0;
    // Cursor 1 is not moved, so only cursor 2 (session 1) gets a set, while both stay in the alive
    // list.
    server->MoveCursor(2, 0.3, 0.2);
    const auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // 0.1 in 100 ms from rest: speed 1 per second, acceleration 10.
    expectBundle(sent[0], {cursorAlive({0, 1}), cursorSet(1, 0.3f, 0.2f, 1.0f, 0, 10.0f),
                           cursorFseq(1)});
}

TEST_F(TUIOServerTest, RemovedCursorLeavesTheAliveList)
{
    auto server = start();
    server->AddCursor(1, 0.1, 0.1);
    server->AddCursor(2, 0.2, 0.2);
    tick(*server, 1);
    server->RemoveCursor(1);
    auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // A removal sends an alive list without the session and no set; fseq still advances.
    expectBundle(sent[0], {cursorAlive({1}), cursorFseq(1)});
    server->RemoveCursor(2);
    sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    expectBundle(sent[0], {cursorAlive({}), cursorFseq(2)});
    // With no cursors left and nothing changed, a further tick sends nothing.
    tick(*server, 0);
}

TEST_F(TUIOServerTest, ContactThatComesBackGetsANewSessionId)
{
    auto server = start();
    server->AddCursor(5, 0.5, 0.5);
    tick(*server, 1);
    server->RemoveCursor(5);
    tick(*server, 1);
    server->AddCursor(5, 0.6, 0.6);
    const auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // Cursor id 5 comes back with the next session, 1, not its old 0.
    expectBundle(sent[0], {cursorAlive({1}), cursorSet(1, 0.6f, 0.6f, 0, 0, 0), cursorFseq(2)});
}

TEST_F(TUIOServerTest, SpeedIsMeasuredBetweenSuccessiveSets)
{
    auto server = start();
    server->AddCursor(4, 0.1, 0.2);
    tick(*server, 1);
    nowMs += 50.0;
    server->MoveCursor(4, 0.2, 0.2);
    nowMs += 50.0;
    server->MoveCursor(4, 0.4, 0.2);   // last change 100 ms after the add
    nowMs += 16.0;
    const auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // Speed is measured from the set at 5000 ms to the last change at 5100 ms, not to the tick at
    // 5116: 0.3 in 0.1 s is 3 per second, which from rest is an acceleration of 30.
    expectBundle(sent[0], {cursorAlive({0}), cursorSet(0, 0.4f, 0.2f, 3.0f, 0.0f, 30.0f),
                           cursorFseq(1)});
    const DecodedMessage& set = decoded.back().messages[1];
    ASSERT_EQ(set.types, "sifffff");
    // args[4] is xSpeed and args[6] the acceleration, so liblo also reads them as floats.
    EXPECT_FLOAT_EQ(std::get<float>(set.args[4]), 3.0f);
    EXPECT_FLOAT_EQ(std::get<float>(set.args[6]), 30.0f);
}

TEST_F(TUIOServerTest, IdleServerRefreshesAfterOneSecond)
{
    auto server = start();
    nowMs += 1000.0;
    // Exactly 1000 ms after the start bundles is not yet a refresh; 0.5 ms later both bundles are
    // sent again.
    tick(*server, 0);
    nowMs += 0.5;
    auto sent = tick(*server, 2);
    ASSERT_EQ(sent.size(), 2u);
    // The refresh uses fseq 0, so it takes a sequence number like any frame, and the next cursor
    // frame is fseq 1.
    expectBundle(sent[0], {cursorAlive({}), cursorFseq(0)});
    expectBundle(sent[1], {objectAlive(), objectFseq(0)});
    tick(*server, 0);

    server->AddCursor(1, 0.5, 0.5);
    sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    expectBundle(sent[0], {cursorAlive({0}), cursorSet(0, 0.5f, 0.5f, 0, 0, 0), cursorFseq(1)});
}

TEST_F(TUIOServerTest, KeepAliveAndAliveRefreshKeepTheirOwnSchedules)
{
    auto server = start();   // both bundles at 5000 ms
    nowMs = 5500.0;
    server->AddCursor(1, 0.5, 0.5);
    tick(*server, 1);   // fseq 0

    nowMs = 6000.5;   // keep-alive due, cursor bundle 500.5 ms old
    auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // Only the object bundle goes out, because its last send is over 1000 ms old while the cursor
    // bundle's is not; it carries fseq 1, so both bundles draw on one counter.
    expectBundle(sent[0], {objectAlive(), objectFseq(1)});

    nowMs = 6500.5;   // alive refresh due
    sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // The refresh lists cursor session 0 but sends no set, since the cursor did not change.
    expectBundle(sent[0], {cursorAlive({0}), cursorFseq(2)});

    nowMs = 6600.0;
    // At 6600 ms neither bundle is more than 1000 ms old, so nothing goes out.
    tick(*server, 0);
}

// Parameter tables carry a name, used for the test name and when printed.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// One split frame: the requested buffer size, the number of cursors added, the sets expected in
// each datagram and the size of the first datagram in bytes.
struct SplitCase {
    const char* name;
    int requestedBuffer;
    int cursors;
    std::vector<int> setsPerPart;
    size_t firstPartBytes;
};

// Lets gtest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.name;
}

class TUIOServerSplitTest : public TUIOServerTest,
                            public ::testing::WithParamInterface<SplitCase> {};

TEST_P(TUIOServerSplitTest, EveryPartCarriesTheFullAliveListAndTheSameFseq)
{
    const SplitCase& split = GetParam();
    auto server = start(split.requestedBuffer);
    std::vector<int32_t> sessions;
    for (int id = 0; id < split.cursors; ++id) {
        server->AddCursor(id, id / 100.0, 0.5);
        sessions.push_back(id);
    }
    const auto sent = tick(*server, split.setsPerPart.size());
    ASSERT_EQ(sent.size(), split.setsPerPart.size());
    // Requests below 576 bytes are raised to 576, and no buffer may exceed maxDatagramBytes; each
    // part must fit within the result.
    const size_t capacity =
        std::min(static_cast<size_t>(std::max(split.requestedBuffer, 576)), TUIOServer::maxDatagramBytes);
    int id = 0;
    for (size_t part = 0; part < sent.size(); ++part) {
        std::vector<std::string> messages{cursorAlive(sessions)};
        // id runs on from part to part, so across all parts the sets cover cursors 0 upward
        // exactly once and in order.
        for (int n = 0; n < split.setsPerPart[part]; ++n, ++id)
            messages.push_back(cursorSet(id, static_cast<float>(id / 100.0), 0.5f, 0, 0, 0));
        // Every part of one frame repeats the whole alive list and the same fseq 0.
        messages.push_back(cursorFseq(0));
        expectBundle(sent[part], messages);
        EXPECT_LE(sent[part].size(), capacity);
    }
    EXPECT_EQ(id, split.cursors);
    EXPECT_EQ(sent[0].size(), split.firstPartBytes);
}

// 9 cursors: header 16 + alive 72 + 8 sets leave exactly 88 bytes of 624,
// so the last set and the fseq fill the buffer; one byte less splits.
// A request of 1 byte gets the 576-byte minimum: 5 sets per part. With
// 1,097 cursors the first part would fill the whole 65,536-byte buffer,
// more than a UDP datagram carries: it ends below 65,507 bytes.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, TUIOServerSplitTest,
    ::testing::Values(SplitCase{"FreeSpace88", 624, 9, {9}, 624},
                      SplitCase{"FreeSpace87", 623, 9, {8, 1}, 568},
                      SplitCase{"DatagramLimit", 65536, 1097, {1070, 27}, 65480},
                      SplitCase{"MinimumBuffer", 1, 40, {5, 5, 5, 5, 5, 5, 5, 5}, 556}),
    caseName<SplitCase>);

// Frames one after another, each with the bytes of every part it splits
// into: the alive list as the cursors stand, and a "set" for each cursor
// touched in that frame. Every cursor sits at (id / 100, 0.5) and is only
// ever moved to where it is, so its speeds stay 0.
struct FramesCase {
    const char* name;
    int requestedBuffer;
    struct Frame {
        // Applied to the server just before that frame's tick.
        std::function<void(TUIOServer&)> change;
        // The sessions expected in the alive list, in cursor id order.
        std::vector<int32_t> alive;
        std::vector<std::vector<std::pair<int32_t, int>>> setsPerPart;   // (session, cursor id)
    };
    std::vector<Frame> frames;
};

void PrintTo(const FramesCase& c, std::ostream* out)
{
    *out << c.name;
}

class TUIOServerFramesTest : public TUIOServerTest,
                             public ::testing::WithParamInterface<FramesCase> {};

TEST_P(TUIOServerFramesTest, EachFrameListsTheCursorsAsTheyStand)
{
    auto server = start(GetParam().requestedBuffer);
    // Each frame is one sequence number after the previous one, starting at 0 after start()'s -1.
    int32_t fseq = 0;
    for (const FramesCase::Frame& frame : GetParam().frames) {
        SCOPED_TRACE("frame " + std::to_string(fseq));
        frame.change(*server);
        // A part with no sets still means one datagram, carrying the alive list and fseq alone.
        const auto sent = tick(*server, frame.setsPerPart.size());
        ASSERT_EQ(sent.size(), frame.setsPerPart.size());
        for (size_t part = 0; part < sent.size(); ++part) {
            std::vector<std::string> messages{cursorAlive(frame.alive)};
            for (const auto& [session, id] : frame.setsPerPart[part])
                messages.push_back(cursorSet(session, static_cast<float>(id / 100.0), 0.5f, 0, 0, 0));
            messages.push_back(cursorFseq(fseq));
            expectBundle(sent[part], messages);
        }
        ++fseq;
    }
}

void addAt(TUIOServer& server, std::initializer_list<int> ids)
{
    for (int id : ids)
        server.AddCursor(id, id / 100.0, 0.5);
}

// Moves each cursor to the place it already holds, which still marks it changed.
void touch(TUIOServer& server, std::initializer_list<int> ids)
{
    for (int id : ids)
        server.MoveCursor(id, id / 100.0, 0.5);
}

void removeCursors(TUIOServer& server, std::initializer_list<int> ids)
{
    for (int id : ids)
        server.RemoveCursor(id);
}

void touchRange(TUIOServer& server, int first, int last)
{
    for (int id = first; id <= last; ++id)
        server.MoveCursor(id, id / 100.0, 0.5);
}

// Pairs cursor ids first..last with sessions counting up from firstSession, so setsOf(8, 8, 8) is
// {(8, 8)}.
std::vector<std::pair<int32_t, int>> setsOf(int first, int last, int32_t firstSession)
{
    std::vector<std::pair<int32_t, int>> sets;
    for (int id = first; id <= last; ++id)
        sets.emplace_back(firstSession + id - first, id);
    return sets;
}

// With a 623-byte buffer 9 cursors split 8 and 1 (see Boundaries); 8 fit in one.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TUIOServerFramesTest,
    ::testing::Values(
        FramesCase{"AliveChangesBetweenFrames", 65536,
                   {{[](TUIOServer& s) { addAt(s, {1, 2}); }, {0, 1}, {{{0, 1}, {1, 2}}}},
                    {[](TUIOServer& s) { touch(s, {2}); }, {0, 1}, {{{1, 2}}}},
                    {[](TUIOServer& s) { addAt(s, {3}); }, {0, 1, 2}, {{{2, 3}}}},
                    {[](TUIOServer& s) { removeCursors(s, {1}); }, {1, 2}, {{}}},
                    {[](TUIOServer& s) { touch(s, {3}); }, {1, 2}, {{{2, 3}}}},
                    {[](TUIOServer& s) { removeCursors(s, {2, 3}); }, {}, {{}}},
                    {[](TUIOServer& s) { addAt(s, {0}); }, {3}, {{{3, 0}}}},
                    {[](TUIOServer& s) { removeCursors(s, {0}); addAt(s, {0}); }, {4}, {{{4, 0}}}}}},
        FramesCase{"SplitFramesWithTheSameAndAChangedAliveList", 623,
                   {{[](TUIOServer& s) { addAt(s, {0, 1, 2, 3, 4, 5, 6, 7, 8}); },
                     {0, 1, 2, 3, 4, 5, 6, 7, 8}, {setsOf(0, 7, 0), setsOf(8, 8, 8)}},
                    {[](TUIOServer& s) { touchRange(s, 0, 8); },
                     {0, 1, 2, 3, 4, 5, 6, 7, 8}, {setsOf(0, 7, 0), setsOf(8, 8, 8)}},
                    {[](TUIOServer& s) { removeCursors(s, {4}); touchRange(s, 0, 3); touchRange(s, 5, 8); },
                     {0, 1, 2, 3, 5, 6, 7, 8},
                     {{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}}},
                    {[](TUIOServer& s) { addAt(s, {4}); touchRange(s, 0, 3); touchRange(s, 5, 8); },
                     {0, 1, 2, 3, 9, 5, 6, 7, 8},
                     {{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {9, 4}, {5, 5}, {6, 6}, {7, 7}}, {{8, 8}}}},
                    {[](TUIOServer& s) { touch(s, {8}); }, {0, 1, 2, 3, 9, 5, 6, 7, 8}, {{{8, 8}}}}}},
        // The buffer runs full before cursor 8, which did not change: the
        // last part carries no set.
        FramesCase{"SplitBeforeAnUnchangedCursor", 623,
                   {{[](TUIOServer& s) { addAt(s, {0, 1, 2, 3, 4, 5, 6, 7, 8}); },
                     {0, 1, 2, 3, 4, 5, 6, 7, 8}, {setsOf(0, 7, 0), setsOf(8, 8, 8)}},
                    {[](TUIOServer& s) { touchRange(s, 0, 7); }, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {setsOf(0, 7, 0), {}}},
                    {[](TUIOServer& s) { touch(s, {8, 2, 8}); }, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {{{2, 2}, {8, 8}}}},
                    {[](TUIOServer& s) { touch(s, {5}); removeCursors(s, {5}); },
                     {0, 1, 2, 3, 4, 6, 7, 8}, {{}}},
                    {[](TUIOServer& s) { addAt(s, {5}); touch(s, {5}); }, {0, 1, 2, 3, 4, 9, 6, 7, 8}, {{{9, 5}}}}}}),
    caseName<FramesCase>);

struct TooSmallCase {
    const char* name;
    int cursors;
    // The exact text expected on the error stream.
    const char* error;
};

void PrintTo(const TooSmallCase& c, std::ostream* out)
{
    *out << c.name;
}

class TUIOServerTooSmallTest : public TUIOServerTest,
                               public ::testing::WithParamInterface<TooSmallCase> {};

TEST_P(TUIOServerTooSmallTest, FrameIsDroppedAndTheServerGoesOn)
{
    // 576 is the smallest buffer: 120 cursors make a 628-byte alive message, which cannot fit,
    // while 100 cursors make 16 + 528 alive + 32 fseq = 576, full before any set.
    auto server = start(576);
    for (int id = 0; id < GetParam().cursors; ++id)
        server->AddCursor(id, 0.5, 0.5);
    // Capture starts before the tick so that the drop message is caught.
    testing::internal::CaptureStderr();
    tick(*server, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().error);

    for (int id = 3; id < GetParam().cursors; ++id)
        server->RemoveCursor(id);
    const auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // The dropped frame used fseq 0, and the sets of cursors 0 to 2 are not sent again, so this
    // frame has only the alive list and fseq 1.
    expectBundle(sent[0], {cursorAlive({0, 1, 2}), cursorFseq(1)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TUIOServerTooSmallTest,
    ::testing::Values(
        TooSmallCase{"AliveDoesNotFit", 120,
                     "TUIOServer error: frame dropped, out of buffer memory\n"},
        TooSmallCase{"NoRoomForASet", 100,
                     "TUIOServer error: frame dropped, buffer too small for a frame\n"}),
    caseName<TooSmallCase>);

struct CursorErrorCase {
    const char* name;
    std::function<void(TUIOServer&)> mistake;
    // The exact error text the mistake must produce.
    const char* line;
};

void PrintTo(const CursorErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

class TUIOServerCursorErrorTest : public TUIOServerTest,
                                  public ::testing::WithParamInterface<CursorErrorCase> {};

TEST_P(TUIOServerCursorErrorTest, ErrorLineAndNothingChanges)
{
    auto server = start();
    server->AddCursor(1, 0.25, 0.5);
    tick(*server, 1);
    testing::internal::CaptureStderr();
    GetParam().mistake(*server);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().line);
    // A rejected call leaves nothing to send.
    tick(*server, 0);

    // Cursor 1 is as it was: same session, speed measured from its last set.
    nowMs += 100.0;
    server->MoveCursor(1, 0.35, 0.5);
    const auto sent = tick(*server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // Session 0, and a move from 0.25 to 0.35 over 100 ms giving speed 1 and acceleration 10, show
    // that the cursor kept its session and its last set time.
    expectBundle(sent[0], {cursorAlive({0}), cursorSet(0, 0.35f, 0.5f, 1.0f, 0, 10.0f),
                           cursorFseq(1)});
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, TUIOServerCursorErrorTest,
    ::testing::Values(
        CursorErrorCase{"AddExisting", [](TUIOServer& s) { s.AddCursor(1, 0.9, 0.9); },
                        "TUIOServer error: attempting to add cursor that already exists, "
                        "cursorID = 1\n"},
        CursorErrorCase{"MoveMissing", [](TUIOServer& s) { s.MoveCursor(2, 0.9, 0.9); },
                        "TUIOServer error: attempting to move cursor that does not exist, "
                        "cursorID = 2\n"},
        CursorErrorCase{"RemoveMissing", [](TUIOServer& s) { s.RemoveCursor(3); },
                        "TUIOServer error: attempting to remove cursor that does not exist, "
                        "cursorID = 3\n"}),
    caseName<CursorErrorCase>);

TEST_F(TUIOServerTest, LibloSeesTheTuioTypeTags)
{
    auto server = start();
    server->AddCursor(0, 0.1, 0.2);
    server->AddCursor(1, 0.3, 0.4);
    server->AddCursor(2, 0.5, 0.6);
    tick(*server, 1);
    nowMs += 1001.0;
    // After 1001 ms both bundles are refreshed; the cursor bundle lists three sessions without
    // sets.
    tick(*server, 2);
    during([&] { server.reset(); }, 2);

    // Seven bundles: two from start, the frame with three sets, the two refreshes and the two from
    // destruction, which have an empty alive list.
    const std::vector<std::vector<std::string>> expected{
        {"/tuio/2Dcur s", "/tuio/2Dcur si"},
        {"/tuio/2Dobj s", "/tuio/2Dobj si"},
        {"/tuio/2Dcur siii", "/tuio/2Dcur sifffff", "/tuio/2Dcur sifffff",
         "/tuio/2Dcur sifffff", "/tuio/2Dcur si"},
        {"/tuio/2Dcur siii", "/tuio/2Dcur si"},
        {"/tuio/2Dobj s", "/tuio/2Dobj si"},
        {"/tuio/2Dcur s", "/tuio/2Dcur si"},
        {"/tuio/2Dobj s", "/tuio/2Dobj si"},
    };
    std::vector<std::vector<std::string>> seen;
    for (const DecodedBundle& b : decoded) {
        seen.emplace_back();
        for (const DecodedMessage& m : b.messages)
            seen.back().push_back(m.path + " " + m.types);
    }
    EXPECT_EQ(seen, expected);

    // decoded[2] is the frame, and its messages[2] is the second set, session 1 at (0.3, 0.4).
    const DecodedMessage& set = decoded[2].messages[2];
    ASSERT_EQ(set.args.size(), 7u);
    EXPECT_EQ(std::get<std::string>(set.args[0]), "set");
    EXPECT_EQ(std::get<int32_t>(set.args[1]), 1);
    EXPECT_FLOAT_EQ(std::get<float>(set.args[2]), 0.3f);
    EXPECT_FLOAT_EQ(std::get<float>(set.args[3]), 0.4f);
    // decoded[3] is the cursor refresh, whose fseq is 1.
    EXPECT_EQ(std::get<std::string>(decoded[3].messages[1].args[0]), "fseq");
    EXPECT_EQ(std::get<int32_t>(decoded[3].messages[1].args[1]), 1);
}

struct BadTarget {
    const char* name;
    const char* host;
    // Maps the receiver's port to the port given to the server, so a case can aim at the live port
    // or push the port out of range.
    std::function<int(int receiverPort)> port;
    // How the reason written for the port begins.
    std::function<std::string(int port)> reason;
};

std::string DoesNotResolve(int)
{
    return "the name does not resolve (";
}

std::string OutOfRange(int port)
{
    return "port " + std::to_string(port) + " is outside 1..65535";
}

// The first line written when construction fails; the reason follows on a second line.
const char* const kNotInitialised = "Failed to create OSC socket.  TUIOServer is not initialized!";

// The line that gives the reason a server could not start on the target.
std::string ReasonLine(const std::string& written, const std::string& target)
{
    const std::string begin = "TUIOServer: cannot start on " + target + ": ";
    const size_t at = written.find(begin);
    // Empty when no reason line names this host and port.
    if (at == std::string::npos)
        return "";
    // Takes the text after the prefix up to the next newline; with no newline, find gives npos and
    // substr keeps the rest.
    return written.substr(at + begin.size(), written.find('\n', at) - at - begin.size());
}

void PrintTo(const BadTarget& c, std::ostream* out)
{
    *out << c.name;
}

class TUIOServerBadTargetTest : public TUIOServerTest,
                                public ::testing::WithParamInterface<BadTarget> {};

TEST_P(TUIOServerBadTargetTest, ServerIsNotInitialisedAndSendsNothing)
{
    testing::internal::CaptureStderr();
    const int port = GetParam().port(receiver.port());
    auto server = std::make_unique<TUIOServer>(GetParam().host, port);
    const std::string written = testing::internal::GetCapturedStderr();
    // rfind(..., 0) matches only at position 0, so this checks that the output begins with that
    // line.
    EXPECT_EQ(written.rfind(std::string(kNotInitialised) + "\n", 0), 0u) << written;
    const std::string reason = ReasonLine(written, GetParam().host + (":" + std::to_string(port)));
    EXPECT_EQ(reason.rfind(GetParam().reason(port), 0), 0u) << written;
    // Exactly two lines: the not-initialised notice and the reason.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
    EXPECT_FALSE(server->Initialized());

    testing::internal::CaptureStderr();
    server->AddCursor(1, 0.5, 0.5);
    server->MoveCursor(1, 0.6, 0.5);
    server->SendPacket();
    server.reset();
    // A server that did not start writes nothing more for cursor calls, a send or its destruction,
    // and sends no datagram.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(receiver.pending());
}

// Sending to 0.0.0.0 reaches the local host, and a port is cut to 16 bits
// on the wire, so a silent fallback would show up at the receiver.
INSTANTIATE_TEST_SUITE_P(
    Targets, TUIOServerBadTargetTest,
    ::testing::Values(
        BadTarget{"UnknownHost", "no-such-host.invalid", [](int port) { return port; }, DoesNotResolve},
        BadTarget{"EmptyHost", "", [](int port) { return port; }, DoesNotResolve},
        BadTarget{"PortAboveRange", "127.0.0.1", [](int port) { return port + 65536; }, OutOfRange},
        BadTarget{"PortZero", "127.0.0.1", [](int) { return 0; }, OutOfRange},
        BadTarget{"NegativePort", "127.0.0.1", [](int) { return -1; }, OutOfRange}),
    caseName<BadTarget>);

// Nothing listens on the port: every other datagram comes back refused.
TEST(TUIOServerRefused, AFailedSendIsReportedOnceOnTheErrorStream)
{
    int port = 0;
    {
        UdpReceiver closed;
        // The receiver closes at the end of this block, leaving a local port with nothing bound to
        // it.
        port = closed.port();
    }
    testing::internal::CaptureStderr();
    {
        TUIOServer server("127.0.0.1", port);
        for (int id = 0; id < 8; ++id) {
            server.AddCursor(id, 0.5, 0.5);
            server.SendPacket();
        }
    }
    // The failed sends to this target produce a single line in all.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TUIOServer error: sending to 127.0.0.1:" + std::to_string(port) + " failed, Connection refused\n");
}

// In a network namespace of its own the loopback device is down, so the
// socket cannot be connected: the server is built in a child process there.
TEST(TUIOServerUnreachable, TargetThatCannotBeConnectedMeansNotInitialised)
{
    constexpr int noNamespace = 77;
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(output[0]);
        // A new network namespace needs privileges; exit code 77 tells the parent to skip.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(noNamespace);
        // Sends the child's error stream into the pipe so the parent can compare it.
        dup2(output[1], STDERR_FILENO);
        TUIOServer server("127.0.0.1", 3333);
        server.AddCursor(1, 0.5, 0.5);
        server.SendPacket();
        // _exit ends the child without atexit handlers or destructors, and status 0 reports that
        // the server did not initialise.
        _exit(server.Initialized() ? 1 : 0);
    }
    // The parent must close its write end, or the read below would never see end of file after the
    // child exits.
    close(output[1]);
    std::string written;
    char chunk[256];
    ssize_t length;
    while ((length = Uninterrupted([&] { return read(output[0], chunk, sizeof chunk); })) > 0)
        written.append(chunk, static_cast<size_t>(length));
    close(output[0]);
    int status = 0;
    ASSERT_EQ(WaitpidUninterrupted(child, &status), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 77 means unshare failed, so the test is skipped rather than failed.
    if (WEXITSTATUS(status) == noNamespace)
        GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "server initialised";
    EXPECT_EQ(written, std::string(kNotInitialised) + "\n" +
                           "TUIOServer: cannot start on 127.0.0.1:3333: no route to the host (Network is unreachable)\n");
}

// A server that could not start starts on a later connection, then sends
// the cursors it took meanwhile; failing again for the same reason it
// writes nothing more.
TEST_F(TUIOServerTest, AServerThatCouldNotStartStartsOnALaterConnection)
{
    testing::internal::CaptureStderr();
    // Port 70000 is out of range, so construction fails; its error output is captured only to be
    // discarded.
    TUIOServer server("127.0.0.1", 70000, TUIOServer::defaultBufferSize, [this] { return nowMs; });
    testing::internal::GetCapturedStderr();
    server.AddCursor(3, 0.25, 0.5);
    server.SendPacket();
    EXPECT_FALSE(receiver.pending());

    testing::internal::CaptureStderr();
    // A second failure for the same reason returns false and writes nothing.
    EXPECT_FALSE(server.Start(connectTUIOTarget("127.0.0.1", 70000)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the same reason again";
    EXPECT_FALSE(server.Initialized());

    // Starting on a working target sends the two empty bundles, as construction does.
    std::vector<std::string> sent = during([&] { EXPECT_TRUE(server.Start(connectTUIOTarget("127.0.0.1", receiver.port()))); }, 2);
    ASSERT_EQ(sent.size(), 2u);
    expectBundle(sent[0], emptyCursorBundle());
    expectBundle(sent[1], emptyObjectBundle());
    EXPECT_TRUE(server.Initialized());
    sent = tick(server, 1);
    ASSERT_EQ(sent.size(), 1u);
    // The cursor added while the server could not start goes out in the first frame, with fseq 0.
    expectBundle(sent[0], {cursorAlive({0}), cursorSet(0, 0.25f, 0.5f, 0, 0, 0), cursorFseq(0)});
    // Start on a running server returns true and neither reconnects nor sends.
    EXPECT_TRUE(server.Start(connectTUIOTarget("127.0.0.1", 70000))) << "a running server stays as it is";
    EXPECT_FALSE(receiver.pending());
}

struct SpeedCase {
    const char* name;
    double timeMs;
    double xSpeed, ySpeed, motionSpeed, motionAccel;
};

void PrintTo(const SpeedCase& c, std::ostream* out)
{
    *out << c.name;
}

class CursorSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(CursorSpeedTest, VelocityAndAccelerationSinceTheLastCalculation)
{
    _TUIOCursor cursor;
    cursor.x = 0.5;
    cursor.y = 0.6;
    cursor.lastX = 0.2;
    cursor.lastY = 0.2;
    cursor.lastMotionSpeed = 0.2;
    cursor.lastTimeMs = 1000.0;
    // HalfSecond: 0.5 s gives speeds 0.6 and 0.8, motion 0.5 / 0.5 = 1.0 and acceleration (1.0 -
    // 0.2) / 0.5 = 1.6; a zero or backward step is divided as 1 s, giving 0.5 and (0.5 - 0.2) / 1
    // = 0.3.
    cursor.timeMs = GetParam().timeMs;
    CalculateCursorSpeedAndAcceleration(cursor);
    EXPECT_NEAR(cursor.xSpeed, GetParam().xSpeed, 1e-9);
    EXPECT_NEAR(cursor.ySpeed, GetParam().ySpeed, 1e-9);
    EXPECT_NEAR(cursor.motionSpeed, GetParam().motionSpeed, 1e-9);
    EXPECT_NEAR(cursor.motionAccel, GetParam().motionAccel, 1e-9);
    // The calculation stores this step's speed, position and time as the base for the next one.
    EXPECT_EQ(cursor.lastMotionSpeed, cursor.motionSpeed);
    EXPECT_EQ(cursor.lastX, 0.5);
    EXPECT_EQ(cursor.lastY, 0.6);
    EXPECT_EQ(cursor.lastTimeMs, GetParam().timeMs);
}

// Moved by (0.3, 0.4), a distance of 0.5, with a previous speed of 0.2.
INSTANTIATE_TEST_SUITE_P(
    Steps, CursorSpeedTest,
    ::testing::Values(SpeedCase{"HalfSecond", 1500.0, 0.6, 0.8, 1.0, 1.6},
                      SpeedCase{"ZeroStepCountsAsOneSecond", 1000.0, 0.3, 0.4, 0.5, 0.3},
                      SpeedCase{"BackwardStepCountsAsOneSecond", 900.0, 0.3, 0.4, 0.5, 0.3}),
    caseName<SpeedCase>);

TEST(SequenceNumber, WrapsToZeroWithoutOverflow)
{
    EXPECT_EQ(nextSequenceNumber(0), 1);
    EXPECT_EQ(nextSequenceNumber(41), 42);
    EXPECT_EQ(nextSequenceNumber(INT32_MAX - 1), INT32_MAX);
    // INT32_MAX wraps to 0 rather than to a negative number.
    EXPECT_EQ(nextSequenceNumber(INT32_MAX), 0);
}

TEST(TUIOServerCopy, IsNotCopyable)
{
    EXPECT_FALSE(std::is_copy_constructible_v<TUIOServer>);
    EXPECT_FALSE(std::is_copy_assignable_v<TUIOServer>);
}

} // namespace
