/*
 * Tests the pipe client: opening picks a pair of FIFOs in the configured folder, and a request
 * sends a 24-byte header and the input on one pipe and reads a reply that starts with a length
 * prefix from the other. Each test starts PipePeer servers in a fresh TempFolder, and their
 * Answerer decides how each request is answered. The test then drives Open, Request and
 * CloseHandle and checks the handle, the reply and what the peer recorded. SetUp points the shared
 * ThePipeConfig at the scratch folder with a 200 ms reply deadline, and TearDown closes handles 0
 * to 7 and restores the default config. BlockingPeer plays a server that opens its ends with
 * blocking opens.
 */
#include "PipePeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "PollUntil.h"
#include "TempFolder.h"
#include "Watchdog.h"
#include "linux.h"

namespace {

// The prefix announces exactly the length of the bytes, so the client reads the whole reply and
// the stream stays in step; "cba" becomes Prefix(3) followed by "cba".
PipePeer::Reply Answer(const std::string& bytes)
{
    return {PipePeer::Reply::Answer, PipePeer::Prefix(bytes.size()) + bytes};
}

// Answers every request with its own input reversed.
PipePeer::Reply Mirror(const PipePeer::Request& request)
{
    // Reversing the input shows that it arrived whole and that the answer belongs to it: "abc"
    // gives "cba".
    return Answer(std::string(request.input.rbegin(), request.input.rend()));
}

// The tests expect -1 when no pair can be used, and otherwise a handle in 0 to 7 that, in these
// tests, is the number of the pair taken.
int Open()
{
    return CreateFile("pipe", 0, 0, nullptr, 0, 0, nullptr);
}

// A request with the input given; the reply goes into reply, at most capacity bytes.
int Request(int handle, const std::string& input, std::string& reply, unsigned long capacity,
            unsigned long& returned)
{
    // Filling with '#' keeps bytes the call did not write visible; a zero capacity passes no
    // buffer at all, which the drain cases rely on.
    reply.assign(capacity, '#');
    return DeviceIoControl(handle, 0x1b2403, input.data(), input.size(),
                           capacity ? &reply[0] : nullptr, capacity, &returned, nullptr);
}


// A peer that opens its sides with plain blocking opens, in the order a
// client that opens the reply pipe first needs: the reply pipe for writing,
// then the request pipe for reading. It answers one request with its input
// reversed.
class BlockingPeer {
public:
    // The thread opens the reply FIFO for writing and then the request FIFO for reading; each open
    // blocks until the client opens the other end. It then reads the header and as many input
    // bytes as byte 8 of the header gives.
    BlockingPeer(const std::string& folder, int number) : name_(folder + "/virppipe" + std::to_string(number))
    {
        mkfifo(name_.c_str(), 0600);
        mkfifo((name_ + "_B").c_str(), 0600);
        thread_ = std::thread([this] {
            // AwaitFirstOpen needs the kernel thread id to read this thread's /proc entry.
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            const int reply = open(name_.c_str(), O_WRONLY | O_CLOEXEC);
            const int request = open((name_ + "_B").c_str(), O_RDONLY | O_CLOEXEC);
            std::string header(24, '\0');
            // A failed open or a short read skips the answer, but the loop below still closes
            // whatever did open.
            if (reply >= 0 && request >= 0 && Read(request, header)) {
                std::string input(header[8], '\0');
                if (Read(request, input)) {
                    const std::string answer = PipePeer::Prefix(input.size()) + std::string(input.rbegin(), input.rend());
                    // Set only when the whole answer was written; the destructor stops waiting
                    // once it is true.
                    answered_ = write(reply, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
                }
            }
            for (int fd : {reply, request})
                if (fd >= 0)
                    close(fd);
        });
    }
    // A read end opened without blocking releases a thread still blocked in its open of the reply
    // FIFO. A non-blocking open for writing of the request FIFO only succeeds once the thread
    // holds its read end, so the poll retries until then or until the thread has answered. Closing
    // that end gives the thread end-of-file on its read, so join cannot hang.
    ~BlockingPeer()
    {
        // Lets opens still waiting for a client go on, and ends the wait for a request.
        const int reply = open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int request = -1;
        PollUntil([&] {
            request = open((name_ + "_B").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return request >= 0 || answered_;
        }, std::chrono::seconds(10));
        for (int fd : {reply, request})
            if (fd >= 0)
                close(fd);
        thread_.join();
    }
    BlockingPeer(const BlockingPeer&) = delete;
    BlockingPeer& operator=(const BlockingPeer&) = delete;

    // True once the peer waits in its first open.
    bool AwaitFirstOpen()
    {
        // The first field of /proc/self/task/<tid>/syscall is the number of the call the thread is
        // in. Once that is openat, the peer is blocked in its first open, and the test opens only
        // after that. Gives up after 10 s.
        return PollUntil([this] {
            // tid_ stays 0 until the thread has started.
            if (tid_ == 0)
                return false;
            std::ifstream call("/proc/self/task/" + std::to_string(tid_) + "/syscall");
            long number = -1;
            return call >> number && number == SYS_openat;
        }, std::chrono::seconds(10));
    }

private:
    // Loops over partial reads until the string is full; end-of-file or an error returns false, so
    // the peer gives up when the client closes.
    static bool Read(int fd, std::string& bytes)
    {
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t part = read(fd, &bytes[got], bytes.size() - got);
            if (part <= 0)
                return false;
            got += static_cast<size_t>(part);
        }
        return true;
    }

    std::string name_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

}  // namespace

// Pipes in a private folder and a short reply deadline.
class PipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder keeps its trailing slash, as the default "/tmp/" does.
        ThePipeConfig().folder = scratch.path() + "/";
        ThePipeConfig().replyDeadline = std::chrono::milliseconds(200);
    }

    void TearDown() override
    {
        // Handles 0 to 7 are the whole table (8 is refused), so this frees every slot whatever the
        // test left open; calls on free slots just return 0.
        for (int handle = 0; handle < 8; ++handle)
            CloseHandle(handle);
        // Resets the shared config, so deadlines set by one test do not leak into the next.
        ThePipeConfig() = PipeConfig();
    }

    // The reply FIFO of a pair; the suffix "_B" names its request FIFO and ".lck" its lock.
    std::string Pipe(int number, const char* suffix = "") const
    {
        return scratch / ("virppipe" + std::to_string(number) + suffix);
    }

    TempFolder scratch;
    std::vector<std::unique_ptr<PipePeer>> peers;
};

TEST_F(PipeTest, TheShippedFolderIsTmp)
{
    EXPECT_EQ(PipeConfig().folder, "/tmp/");
}

TEST_F(PipeTest, OpeningTakesTheFirstUsablePair)
{
    const struct {
        const char* what;
        // The cases that expect 1 show pair 0 was skipped; the cases that expect -1 show that
        // opening failed even though pair 1 was usable.
        std::function<void()> slotZero;  // pair 1 always has a peer
        int expected;
    } cases[] = {
        {"a pair with a peer",
         [this] { peers.emplace_back(new PipePeer(scratch.path(), 0, Mirror)); }, 0},
        {"nothing there", [] {}, 1},
        {"a lock file",
         [this] {
             // Pair 0 has a working peer, so only the lock file can make the client move on to
             // pair 1.
             peers.emplace_back(new PipePeer(scratch.path(), 0, Mirror));
             WriteFile(Pipe(0, ".lck"), "");
         },
         1},
        {"a lock folder",
         [this] {
             peers.emplace_back(new PipePeer(scratch.path(), 0, Mirror));
             // A folder at the lock name counts as a lock, just as a file does.
             mkdir(Pipe(0, ".lck").c_str(), 0700);
         },
         1},
        {"a regular file for replies", [this] { WriteFile(Pipe(0), ""); }, 1},
        {"a link for replies",
         [this] {
             // Pair 0's names are links to peer 5's working FIFOs; the case expects 1, so links
             // are not followed to a usable pair.
             peers.emplace_back(new PipePeer(scratch.path(), 5, Mirror));
             symlink(Pipe(5).c_str(), Pipe(0).c_str());
             symlink(Pipe(5, "_B").c_str(), Pipe(0, "_B").c_str());
         },
         1},
        {"no request pipe", [this] { mkfifo(Pipe(0).c_str(), 0600); }, -1},
        {"a request pipe nobody reads",
         [this] {
             // Both FIFOs exist but nobody reads requests; unlike the cases above, the search ends
             // here with -1 instead of going on to pair 1.
             mkfifo(Pipe(0).c_str(), 0600);
             mkfifo(Pipe(0, "_B").c_str(), 0600);
         },
         -1},
        {"a regular file for requests",
         [this] {
             mkfifo(Pipe(0).c_str(), 0600);
             WriteFile(Pipe(0, "_B"), "");
         },
         -1},
    };
    // Old peers go before the folder is emptied, so each case sees only what slotZero and pair 1
    // set up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers.clear();
        scratch.Empty();
        c.slotZero();
        peers.emplace_back(new PipePeer(scratch.path(), 1, Mirror));
        const int handle = Open();
        EXPECT_EQ(handle, c.expected);
        if (handle >= 0) {
            std::string reply;
            unsigned long returned = 0;
            // "abc" into an 8-byte buffer: the call returns 1 and reports 3 bytes, "cba".
            EXPECT_EQ(Request(handle, "abc", reply, 8, returned), 1);
            EXPECT_EQ(reply.substr(0, returned), "cba");
            EXPECT_EQ(CloseHandle(handle), 1);
        }
    }
}

TEST_F(PipeTest, PairsOfOtherUsersAreSkipped)
{
    // Only root may give the FIFOs to another owner.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the pipes away";
    peers.emplace_back(new PipePeer(scratch.path(), 0, Mirror));
    peers.emplace_back(new PipePeer(scratch.path(), 1, Mirror));
    // With pair 0 owned by another user and pair 1 still ours, the client is expected to take pair
    // 1.
    ASSERT_EQ(chown(Pipe(0).c_str(), 65534, 65534), 0);
    EXPECT_EQ(Open(), 1);
}

TEST_F(PipeTest, ARequestSendsTheHeaderAndInputAndReturnsTheReply)
{
    peers.emplace_back(new PipePeer(scratch.path(), 0, [](const PipePeer::Request&) {
        return Answer("hello");
    }));
    const int handle = Open();
    ASSERT_EQ(handle, 0);
    // The buffer is zeroed, so the 5-byte "hello" reads as a C string.
    char reply[16] = {};
    unsigned long returned = 99;
    const std::string input = "\x01\x02\x03";
    ASSERT_EQ(DeviceIoControl(handle, 0x1c2550abcdef, input.data(), input.size(), reply,
                              sizeof reply, &returned, nullptr),
              1);
    EXPECT_EQ(returned, 5u);
    EXPECT_STREQ(reply, "hello");
    // A request with no input and no buffer still reaches the peer, and the peer records it.
    ASSERT_EQ(DeviceIoControl(handle, 7, nullptr, 0, nullptr, 0, &returned, nullptr), 1);

    const std::vector<PipePeer::Request> requests = peers[0]->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The 24 header bytes exactly as the peer read them for this code, three bytes of input and a
    // 16-byte buffer.
    EXPECT_EQ(requests[0].header, std::string("\xef\xcd\xab\x50\x25\x1c\x00\x00"
                                              "\x03\x00\x00\x00\x00\x00\x00\x00"
                                              "\x10\x00\x00\x00\x00\x00\x00\x00",
                                              24));
    EXPECT_EQ(requests[0].input, input);
    EXPECT_EQ(requests[1].code, 7u);
    EXPECT_EQ(requests[1].inLength, 0u);
    EXPECT_EQ(requests[1].outCapacity, 0u);
}

TEST_F(PipeTest, RepliesBeyondTheBufferAreDrainedAndTheStreamStaysInStep)
{
    // A reply far larger than any buffer the steps give, so most of it must be read and dropped.
    const std::string big(100000, 'b');
    peers.emplace_back(new PipePeer(scratch.path(), 0, [&](const PipePeer::Request& request) {
        return request.input == "big" ? Answer(big) : Mirror(request);
    }));
    const int handle = Open();
    ASSERT_EQ(handle, 0);
    std::string reply;
    unsigned long returned = 0;
    const struct {
        const char* input;
        unsigned long capacity;
        unsigned long returned;
        std::string reply;
    } steps[] = {
        {"big", 4, 4, "bbbb"},
        {"next", 16, 4, "txen"},
        {"big", 0, 100000, ""},
        {"last", 4, 4, "tsal"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.input);
        ASSERT_EQ(Request(handle, step.input, reply, step.capacity, returned), 1);
        EXPECT_EQ(returned, step.returned);
        EXPECT_EQ(reply.substr(0, step.reply.size()), step.reply);
    }
}

// However long a reply, it is read whole within the deadline: what fits the
// buffer is copied, the rest dropped, and the pair stays in step.
TEST_F(PipeTest, TheRestOfAReplyIsDroppedWhateverItsLength)
{
    // Nothing here waits for the deadline.
    ThePipeConfig().replyDeadline = std::chrono::seconds(30);
    // The lengths go past 1 MiB, up to 64 MiB, and one case fills a 2 MiB buffer exactly.
    constexpr unsigned long kMiB = 1 << 20;
    const std::string start = "abcd";
    const struct {
        unsigned long capacity;
        unsigned long length;  // the start, then filler
        unsigned long returned;
    } cases[] = {
        {4, 4 + kMiB + 1, 4},
        {0, kMiB + 1, kMiB + 1},
        {0, 2 * kMiB, 2 * kMiB},
        {0, 64 * kMiB, 64 * kMiB},
        {2 * kMiB, 2 * kMiB, 2 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " of " + std::to_string(c.length));
        peers.clear();
        // Prefix announcing c.length, then "abcd", then c.length - 4 filler bytes 'f', so the
        // bytes sent match the announced length; 2 MiB gives 4 + (2 MiB - 4).
        const PipePeer::Reply big{PipePeer::Reply::Answer, PipePeer::Prefix(c.length) + start,
                                  std::chrono::milliseconds(0), c.length - start.size()};
        peers.emplace_back(new PipePeer(scratch.path(), 0, [big](const PipePeer::Request& request) {
            return request.input == "big" ? big : Mirror(request);
        }));
        const int handle = Open();
        ASSERT_EQ(handle, 0);
        std::string reply;
        unsigned long returned = 55;
        EXPECT_EQ(Request(handle, "big", reply, c.capacity, returned), 1);
        EXPECT_EQ(returned, c.returned);
        // The first capacity bytes of the stream: capacity 4 gives "abcd", 0 gives "", and 2 MiB
        // gives "abcd" and 2 MiB - 4 'f'.
        const std::string expected = (start + std::string(c.capacity, 'f')).substr(0, c.capacity);
        // EXPECT_EQ would print both strings on failure, and they can be megabytes long.
        EXPECT_TRUE(reply == expected) << "the reply's first " << c.capacity << " bytes";
        // A mirrored "next" afterwards proves the client read the whole reply, however long.
        EXPECT_EQ(Request(handle, "next", reply, 8, returned), 1);
        EXPECT_EQ(reply.substr(0, returned), "txen");
        EXPECT_EQ(CloseHandle(handle), 1);
    }
}

TEST_F(PipeTest, ARequestEndsByItsDeadlineHoweverThePeerPacesItself)
{
    // Each step of the peer comes well within the deadline; a peer that reads
    // slowly gets a longer one, as the request's last 64 KiB wait in the pipe
    // for it.
    const std::chrono::milliseconds pace(20);
    // Announces `announced` bytes, then sends one byte every pace until the peer is closed, so no
    // reply ever finishes.
    const auto trickle = [pace](uint64_t announced) {
        return [pace, announced](const PipePeer::Request&) {
            return PipePeer::Reply{PipePeer::Reply::Trickle, PipePeer::Prefix(announced), pace};
        };
    };
    const std::chrono::milliseconds none(0);
    const std::chrono::milliseconds shortDeadline(200);
    const std::chrono::milliseconds longDeadline(1000);
    const std::chrono::seconds watchdog(10);
    const struct {
        const char* what;
        PipePeer::Answerer answer;
        std::chrono::milliseconds readPace;
        size_t inLength;
        unsigned long capacity;
        std::chrono::milliseconds deadline;
    } cases[] = {
        {"announces 2^40 bytes and sends one at a time", trickle(1ull << 40), none, 3, 8,
         shortDeadline},
        {"trickles a reply to drop", trickle(100000), none, 3, 0, shortDeadline},
        {"trickles a 64 MiB reply to drop", trickle(64 << 20), none, 3, 0, shortDeadline},
        {"trickles a reply that fits the buffer", trickle(64), none, 3, 64, shortDeadline},
        {"reads a long request slowly", [](const PipePeer::Request&) { return Answer("ok"); },
         pace, 1 << 20, 8, longDeadline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThePipeConfig().replyDeadline = c.deadline;
        peers.clear();
        peers.emplace_back(new PipePeer(scratch.path(), 0, c.answer, c.readPace));
        const int handle = Open();
        ASSERT_EQ(handle, 0);
        // What the request thread writes lives in shared_ptrs captured by value, so it stays valid
        // even if that thread is still running when the loop moves on.
        const auto result = std::make_shared<int>(-1);
        const auto returned = std::make_shared<unsigned long>(55);
        const auto input = std::make_shared<std::string>(c.inLength, 'i');
        const unsigned long capacity = c.capacity;
        const auto reply = std::make_shared<std::vector<char>>(capacity, '#');
        Watchdog request([=] {
            *result = DeviceIoControl(handle, 7, input->data(), input->size(),
                                      capacity ? reply->data() : nullptr, capacity,
                                      returned.get(), nullptr);
        });
        // Closing the slot while the request is under way waits for the
        // request only.
        ASSERT_TRUE(PollUntil([&] { return peers[0]->Started() == 1; }, watchdog));
        const auto closed = std::make_shared<int>(-1);
        // CloseHandle runs on its own thread while the request is still in progress.
        Watchdog closing([=] { *closed = CloseHandle(handle); });
        EXPECT_TRUE(closing.ReturnedWithin(watchdog));
        EXPECT_TRUE(request.ReturnedWithin(watchdog));
        // A call still waiting ends once the peer is gone.
        peers[0]->Close();
        ASSERT_TRUE(request.ReturnedWithin(watchdog));
        ASSERT_TRUE(closing.ReturnedWithin(watchdog));
        // A failed request returns 0, leaves returned at 55 and copies nothing into the '#'-filled
        // buffer.
        EXPECT_EQ(*result, 0);
        EXPECT_EQ(*returned, 55u);
        EXPECT_TRUE(*reply == std::vector<char>(capacity, '#')) << "a failed request copies nothing";
        EXPECT_EQ(*closed, 1);
    }
}

TEST_F(PipeTest, APeerThatIsSilentOrGoneFailsTheRequest)
{
    const struct {
        const char* what;
        PipePeer::Reply::Action action;
        bool closedBefore;
    } cases[] = {
        {"silent", PipePeer::Reply::Silent, false},
        {"hangs up after the request", PipePeer::Reply::HangUp, false},
        {"gone before the request", PipePeer::Reply::Answer, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers.clear();
        peers.emplace_back(new PipePeer(scratch.path(), 0, [&](const PipePeer::Request&) {
            // Empty bytes; for the Answer case the peer is closed before any request, so it never
            // answers.
            return PipePeer::Reply{c.action, ""};
        }));
        const int handle = Open();
        ASSERT_EQ(handle, 0);
        if (c.closedBefore)
            peers[0]->Close();
        std::string reply;
        unsigned long returned = 55;
        EXPECT_EQ(Request(handle, "abc", reply, 8, returned), 0);
        EXPECT_EQ(returned, 55u);
        // The pair is out of step now and refuses further requests.
        EXPECT_EQ(Request(handle, "again", reply, 8, returned), 0);
        EXPECT_EQ(CloseHandle(handle), 1);
        // At most the first request reaches the peer: none when the peer was gone, and the second
        // is refused by the client.
        EXPECT_LE(peers[0]->Requests().size(), 1u);
    }
}

TEST_F(PipeTest, HandlesOutsideTheTableOrOfFreeSlotsAreRefused)
{
    peers.emplace_back(new PipePeer(scratch.path(), 0, Mirror));
    // -1, 8 and 1000 are outside the table; 0 and 3 are inside it but were never opened. All are
    // refused, and nothing reaches the peer.
    for (int handle : {-1, 8, 1000, 0, 3}) {
        SCOPED_TRACE(handle);
        std::string reply;
        unsigned long returned = 0;
        EXPECT_EQ(Request(handle, "abc", reply, 8, returned), 0);
        EXPECT_EQ(CloseHandle(handle), 0);
    }
    EXPECT_TRUE(peers[0]->Requests().empty());
}

TEST_F(PipeTest, ClosingFreesTheSlot)
{
    peers.emplace_back(new PipePeer(scratch.path(), 0, Mirror));
    ASSERT_EQ(Open(), 0);
    // One peer only, so a second open finds no free pair.
    EXPECT_EQ(Open(), -1);
    EXPECT_EQ(CloseHandle(0), 1);
    // A second close of the same slot fails; the slot is free again and reopens as 0.
    EXPECT_EQ(CloseHandle(0), 0);
    EXPECT_EQ(Open(), 0);
}

TEST_F(PipeTest, ThreadsOpeningAtOnceGetDistinctSlots)
{
    // Eight peers for eight threads opening at the same moment.
    for (int number = 0; number < 8; ++number)
        peers.emplace_back(new PipePeer(scratch.path(), number, Mirror));
    std::atomic<int> handles[8];
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            handles[t] = Open();
            std::string reply;
            unsigned long returned = 0;
            // Thread t sends "<t>x" and must get "x<t>" back; a wrong reply turns its handle into
            // -2, which breaks the set below.
            if (handles[t] >= 0 && Request(handles[t], std::to_string(t) + "x", reply, 8,
                                           returned) == 1 &&
                reply.substr(0, returned) != "x" + std::to_string(t))
                handles[t] = -2;
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<int> distinct;
    for (const std::atomic<int>& handle : handles)
        distinct.insert(handle);
    // Equal only when every thread got its own slot and its own reply.
    EXPECT_EQ(distinct, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Peers that open with blocking opens pair as soon as they open, however long
// the deadline; with no peer the opening fails at once.
TEST_F(PipeTest, ABlockingPeerPairsAndAnAbsentOneFailsAtOnce)
{
    // With an hour to pair, a client that waited for the deadline would trip the 20 s limit below.
    ThePipeConfig().pairDeadline = std::chrono::hours(1);
    const struct {
        const char* what;
        bool peer;
        int expected;
    } cases[] = {
        {"a peer opening with blocking opens", true, 0},
        {"no peer", false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch.Empty();
        std::unique_ptr<BlockingPeer> peer;
        if (c.peer) {
            peer.reset(new BlockingPeer(scratch.path(), 0));
            // Open only once the peer is blocked in its first open, so pairing meets a peer that
            // is already waiting.
            ASSERT_TRUE(peer->AwaitFirstOpen());
        } else {
            // Bare FIFOs with no peer; the case expects -1 well within the 20 s limit despite the
            // hour-long deadline.
            mkfifo(Pipe(0).c_str(), 0600);
            mkfifo(Pipe(0, "_B").c_str(), 0600);
        }
        // Starts at -2, so an open that never returned can be told apart from -1.
        const auto handle = std::make_shared<int>(-2);
        ASSERT_TRUE(ReturnsWithin(std::chrono::seconds(20), [handle] { *handle = Open(); }));
        EXPECT_EQ(*handle, c.expected);
        if (*handle >= 0) {
            std::string reply;
            unsigned long returned = 0;
            EXPECT_EQ(Request(*handle, "abc", reply, 8, returned), 1);
            EXPECT_EQ(reply.substr(0, returned), "cba");
            EXPECT_EQ(CloseHandle(*handle), 1);
        }
    }
}

// The lock name is looked at without following a link and without opening
// what cannot be opened at once; what a link there names is never opened.
TEST_F(PipeTest, TheLockNameIsNeverFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, who may open every file";
    // A root-only file and a FIFO as targets for links at the lock name.
    const std::string secret = scratch / "secret";
    const std::string fifo = scratch / "fifo";
    const struct {
        const char* what;
        std::function<void()> lock;
        const std::string* target;  // never opened
        int expected;
    } cases[] = {
        {"a link to root's 0600 file", [&] { symlink(secret.c_str(), Pipe(0, ".lck").c_str()); }, &secret, 0},
        {"a link to a FIFO", [&] { symlink(fifo.c_str(), Pipe(0, ".lck").c_str()); }, &fifo, 0},
        {"a link to nothing", [&] { symlink("missing", Pipe(0, ".lck").c_str()); }, nullptr, 0},
        {"a lock file", [&] { WriteFile(Pipe(0, ".lck"), ""); }, nullptr, 1},
        {"a FIFO", [&] { mkfifo(Pipe(0, ".lck").c_str(), 0600); }, nullptr, 1},
        {"no lock", [] {}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers.clear();
        scratch.Empty();
        // Remade for each case, since Empty removed them.
        WriteFile(secret, "secret");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        peers.emplace_back(new PipePeer(scratch.path(), 0, Mirror));
        peers.emplace_back(new PipePeer(scratch.path(), 1, Mirror));
        c.lock();
        // An IN_OPEN watch on the link target; a non-blocking read finding no event below means
        // the target was never opened.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        if (c.target != nullptr) {
            ASSERT_GE(inotify_add_watch(watch, c.target->c_str(), IN_OPEN), 0);
        }
        // The time limit also catches a client blocked opening a FIFO at the lock name.
        const int handle = ReturnsInTime(c.what, [] { return Open(); });
        EXPECT_EQ(handle, c.expected);
        char events[4096];
        EXPECT_LT(read(watch, events, sizeof events), 0) << "the link's target was opened";
        close(watch);
        if (handle >= 0) {
            EXPECT_EQ(CloseHandle(handle), 1);
        }
    }
}
