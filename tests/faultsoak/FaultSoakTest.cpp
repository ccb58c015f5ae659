// The real program against a stand-in daemon that keeps failing: killed and
// restarted, hanging without acknowledging, cut off in the middle of a frame
// and sending absurd lengths, while touches of several devices flow.
#include "../program/ProgramFixture.h"
#include "LinkFaults.h"
#include "PollUntil.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>

namespace {

constexpr std::uint8_t kDevices[] = {1, 2, 3};
constexpr std::uint8_t kContactsPerDevice = 3;
constexpr std::size_t kTouches = std::size(kDevices) * kContactsPerDevice;
// The link gives up on an unacknowledged frame after 21 one-second ticks.
constexpr std::chrono::seconds kHangPatience{40};
// Anonymous memory the program may gain over the run after its warm-up.
constexpr long kMemoryToleranceKb = 512;

enum class FaultKind { Kill, Hang, CutFrame, CutFrameReset, AbsurdLength };

const char* nameOf(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Kill: return "kill and restart";
    case FaultKind::Hang: return "hang without acknowledging";
    case FaultKind::CutFrame: return "frame cut by an orderly end";
    case FaultKind::CutFrameReset: return "frame cut by a reset";
    case FaultKind::AbsurdLength: return "absurd length";
    }
    return "";
}

// The first four are the warm-up, after which the figures are taken.
constexpr FaultKind kSchedule[] = {
    FaultKind::Kill,         FaultKind::CutFrame,      FaultKind::CutFrameReset, FaultKind::AbsurdLength,
    FaultKind::Hang,         FaultKind::Kill,          FaultKind::AbsurdLength,  FaultKind::CutFrame,
    FaultKind::CutFrameReset, FaultKind::Kill,         FaultKind::CutFrame,      FaultKind::AbsurdLength,
    FaultKind::CutFrameReset, FaultKind::Kill,         FaultKind::AbsurdLength,  FaultKind::CutFrame,
    FaultKind::CutFrameReset, FaultKind::Kill,         FaultKind::AbsurdLength,  FaultKind::CutFrame,
};
constexpr std::size_t kWarmUpFaults = 4;
static_assert(std::size(kSchedule) == 20, "twenty faults");

std::size_t entriesIn(const std::string& folder)
{
    std::size_t count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Resident anonymous memory: unlike VmRSS, pages of the libraries mapped
// from files do not count.
long anonymousMemoryKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

struct Figures {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    long memoryKb = 0;
};

Figures figuresOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    return {entriesIn(proc + "/fd"), entriesIn(proc + "/task"), anonymousMemoryKb(pid)};
}

// The last lines of a log, for a failure's message.
std::string tailOf(const std::vector<std::string>& lines, std::size_t count = 40)
{
    const std::size_t from = lines.size() > count ? lines.size() - count : 0;
    return joined({lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()});
}

std::string describe(const Figures& figures)
{
    std::ostringstream text;
    text << figures.descriptors << " descriptors, " << figures.threads << " threads, " << figures.memoryKb
         << " kB anonymous memory";
    return text.str();
}

// The client has announced itself on the connection and been answered.
bool waitForAnsweredAnnouncement(kwvirpwu::Daemon& daemon, int connection,
                                 std::chrono::milliseconds limit = kPatience)
{
    const std::string answered = "connection " + std::to_string(connection) + ": announcement";
    return daemon.waitUntil(
        [&] {
            for (const std::string& line : daemon.events())
                if (line.rfind(answered, 0) == 0 && line.find("answered with node") != std::string::npos)
                    return true;
            return false;
        },
        limit);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif

using Contact = std::pair<std::uint8_t, std::uint8_t>;  // device, contact

// The touches the daemon sends: what it believes is down, and for each
// position sent while its contact was down, the contact.
class TouchScript {
public:
    explicit TouchScript(kwvirpwu::Daemon& daemon) : daemon(daemon) {}

    // Every contact of every device goes down where it hovered before.
    void downAll()
    {
        std::vector<kwvirpwu::PointerRecord> hovers, downs;
        for (std::uint8_t device : kDevices)
            for (std::uint8_t contact = 0; contact < kContactsPerDevice; ++contact) {
                hovers.push_back(position({device, contact}));
                downs.push_back(position({device, contact}));
                downs.push_back(touchState({device, contact}, true));
            }
        daemon.sendPointerData(hovers);
        daemon.sendPointerData(downs);
    }

    void moveAll()
    {
        std::vector<kwvirpwu::PointerRecord> moves;
        for (const Contact& contact : down)
            moves.push_back(position(contact));
        daemon.sendPointerData(moves);
    }

    // Lifts the contact of each device, which then hovers.
    void liftContacts(std::uint8_t contact)
    {
        std::vector<kwvirpwu::PointerRecord> records;
        for (std::uint8_t device : kDevices)
            records.push_back(touchState({device, contact}, false));
        for (std::uint8_t device : kDevices)
            records.push_back(position({device, contact}));
        daemon.sendPointerData(records);
    }

    // A contact no round uses goes down or lifts, in one frame.
    void probe(bool isDown)
    {
        const Contact contact{kDevices[0], kContactsPerDevice};
        if (isDown)
            daemon.sendPointerData({position(contact), touchState(contact, true)});
        else
            daemon.sendPointerData({touchState(contact, false), position(contact)});
    }

    // After an outage nothing is down any more, whatever was sent.
    void forgetDown() { down.clear(); }

    std::size_t downCount() const { return down.size(); }

    std::optional<Contact> contactAt(float x, float y) const
    {
        const auto value = [](float normalised) { return std::lround(static_cast<double>(normalised) * 65535.0); };
        const auto found = sentWhileDown.find({value(x), value(y)});
        if (found == sentWhileDown.end() || std::fabs(found->first.first / 65535.0 - x) > 1e-6
            || std::fabs(found->first.second / 65535.0 - y) > 1e-6)
            return std::nullopt;
        return found->second;
    }

private:
    // A position not sent before; it counts when its contact is down or
    // goes down in the same frame.
    kwvirpwu::PointerRecord position(const Contact& contact)
    {
        ++sent;
        const long x = (sent * 37) % 65536;
        const long y = (sent * 101 + 7) % 65536;
        pendingPosition = {{x, y}, contact};
        if (down.count(contact))
            sentWhileDown[{x, y}] = contact;
        return kwvirpwu::makePointerRecord(contact.first, contact.second, kPositionType, static_cast<std::uint64_t>(x),
                                           static_cast<std::uint64_t>(y));
    }

    kwvirpwu::PointerRecord touchState(const Contact& contact, bool isDown)
    {
        if (isDown) {
            down.insert(contact);
            if (pendingPosition.second == contact)
                sentWhileDown[pendingPosition.first] = contact;
        } else {
            down.erase(contact);
        }
        return kwvirpwu::makePointerRecord(contact.first, contact.second, kTouchStateType, 0, 0, isDown ? 1 : 0);
    }

    kwvirpwu::Daemon& daemon;
    long sent = 0;
    std::set<Contact> down;
    std::pair<std::pair<long, long>, Contact> pendingPosition;
    std::map<std::pair<long, long>, Contact> sentWhileDown;
};

class FaultSoakTest : public ProgramFixture {
protected:
    void SetUp() override
    {
        ProgramFixture::SetUp();
        daemonProcess = startDaemonProcess();
        program = startRunning();
        // The first daemon check has remembered the daemon's process.
        ASSERT_TRUE(waitForMousePortRequests(2));
    }

    // A kwvirpwu process on another port stands for the daemon's process.
    static std::unique_ptr<ChildProcess> startDaemonProcess()
    {
        return std::make_unique<ChildProcess>(std::vector<std::string>{KWVIRPWU_PROGRAM, "--port", "4142"});
    }

    // Touches go down, move and partly lift on every device, and the stream
    // shows them.
    void touchRound()
    {
        std::size_t from = listener.bundles().size();
        script.downAll();
        ASSERT_TRUE(listener.waitFor(frameWithAlive(kTouches, from))) << "the touches did not go down" << recent();
        from = listener.bundles().size();
        script.moveAll();
        script.liftContacts(0);
        script.moveAll();
        ASSERT_TRUE(listener.waitFor(frameWithAlive(script.downCount(), from))) << "the lifts did not arrive" << recent();
    }

    // The fault, with touches sent while it lasts, and the wait until the
    // program is back on the link with nothing left down.
    void faultRound(FaultKind kind)
    {
        const int connectionsBefore = daemon.connections();
        switch (kind) {
        case FaultKind::Kill:
            kill();
            break;
        case FaultKind::Hang:
            hang();
            break;
        case FaultKind::CutFrame:
        case FaultKind::CutFrameReset:
            ASSERT_TRUE(linkfaults::dropMidFrame(daemon, kind == FaultKind::CutFrameReset));
            script.moveAll();
            break;
        case FaultKind::AbsurdLength:
            ASSERT_TRUE(linkfaults::sendAbsurdLength(daemon));
            script.moveAll();
            break;
        }
        const std::size_t faultAt = listener.bundles().size();
        if (kind == FaultKind::Kill) {
            ASSERT_TRUE(waitForReinitialization(connectionsBefore));
        } else {
            ASSERT_TRUE(waitForAnsweredAnnouncement(daemon, connectionsBefore + 1,
                                                    kind == FaultKind::Hang ? kHangPatience : kPatience));
        }
        ASSERT_TRUE(listener.waitFor(frameWithAlive(0, faultAt))) << "a touch stayed down across the outage" << recent();
        script.forgetDown();
        ASSERT_TRUE(waitForForwarding()) << "forwarding did not resume" << recent();
    }

    // The calibration query reads as calibrating while the link is down,
    // which pauses forwarding until a later query is answered on the new
    // connection: a probe goes down until its cursor shows, then lifts.
    bool waitForForwarding()
    {
        constexpr std::chrono::milliseconds kProbePatience{1500};
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        bool shown = false;
        while (!shown && std::chrono::steady_clock::now() < deadline) {
            const std::size_t from = listener.bundles().size();
            script.probe(true);
            shown = listener.waitFor(frameWithAlive(1, from), kProbePatience);
            script.probe(false);
        }
        const std::size_t from = listener.bundles().size();
        return shown && listener.waitFor(frameWithAlive(0, from));
    }

    void kill()
    {
        daemonProcess->signal(SIGKILL);
        ASSERT_TRUE(daemonProcess->waitForExit());
        daemon.stop();
        script.moveAll();  // lost: no daemon
        daemonProcess = startDaemonProcess();
        ASSERT_TRUE(daemon.start());
    }

    // The next request stays unacknowledged; the daemon's data still flows.
    // The program's request holds the library meanwhile, so these records
    // come late, after touches the given-up request may have lifted.
    void hang()
    {
        const std::size_t requests = daemon.requests().size();
        daemon.setAckMode(kwvirpwu::Daemon::AckMode::Withhold);
        ASSERT_TRUE(daemon.waitUntil([&] { return daemon.requests().size() > requests; }, kPatience));
        daemon.setAckMode(kwvirpwu::Daemon::AckMode::Auto);
        script.moveAll();
        script.liftContacts(1);
    }

    // The program has seen the new process and opened the driver again on a
    // connection after the kill: it registers for data, then reads the
    // rotations.
    bool waitForReinitialization(int connectionsBefore)
    {
        return program->waitForLine("kwvirpwu pid changed, is now " + std::to_string(daemonProcess->pid()) +
                                    ". Reinitializing connection to VIRP.")
            && daemon.waitUntil(
                   [&] {
                       int registeredOn = 0;
                       for (const kwvirpwu::Request& request : daemon.requests()) {
                           if (request.code == kSetReadDataTypeCode && request.connection > connectionsBefore)
                               registeredOn = request.connection;
                           else if (request.code == kGetRotateCode && request.connection == registeredOn)
                               return true;
                       }
                       return false;
                   },
                   kPatience);
    }

    std::string recent() const
    {
        return "\nthe daemon's last events:\n" + tailOf(daemon.events()) + "\nthe program's last lines:\n"
            + tailOf(program->lines());
    }

    // Every cursor on the wire is at a position the daemon sent for a
    // contact that was down, and each session stays with its contact.
    void expectOnlySentCursors() const
    {
        std::map<std::int32_t, Contact> contactOfSession;
        std::size_t unknown = 0, moved = 0;
        for (const TuioBundle& bundle : cursorFrames(listener.bundles()))
            for (const TuioSet& set : bundle.sets) {
                const std::optional<Contact> contact = script.contactAt(set.x, set.y);
                if (!contact) {
                    ADD_FAILURE() << "a cursor at (" << set.x << ", " << set.y << ")";
                    ++unknown;
                    continue;
                }
                const auto known = contactOfSession.emplace(set.session, *contact);
                moved += known.first->second != *contact;
            }
        EXPECT_EQ(unknown, 0u) << "cursors at positions the daemon never sent for a contact that was down";
        EXPECT_EQ(moved, 0u) << "sessions that changed contact";
        EXPECT_FALSE(contactOfSession.empty());
    }

    std::unique_ptr<ChildProcess> daemonProcess;
    std::unique_ptr<ChildProcess> program;
    TouchScript script{daemon};
};

using LinkOutageTest = ProgramFixture;

TEST_F(LinkOutageTest, ATouchDownWhenTheConnectionEndsIsLiftedOnceTheLinkIsBack)
{
    auto program = startRunning();
    touch(2, 1, 0.25, 0.75);
    ASSERT_TRUE(listener.waitFor(frameWithAlive(1)));
    const int connections = daemon.connections();
    daemon.dropConnection();
    ASSERT_TRUE(waitForAnsweredAnnouncement(daemon, connections + 1));
    EXPECT_TRUE(listener.waitFor(frameWithAlive(0)));
}

TEST_F(FaultSoakTest, TheProgramForwardsOnlyWhatWasSentAndEndsAsItBeganThroughTwentyDaemonFaults)
{
    Figures before;
    for (std::size_t i = 0; i < std::size(kSchedule); ++i) {
        SCOPED_TRACE("fault " + std::to_string(i + 1) + ": " + nameOf(kSchedule[i]));
        touchRound();
        faultRound(kSchedule[i]);
        if (HasFatalFailure())
            return;
        if (i + 1 == kWarmUpFaults) {
            touchRound();
            before = figuresOf(program->pid());
        }
    }

    // A last touch of every contact goes down and up.
    std::size_t from = listener.bundles().size();
    script.downAll();
    ASSERT_TRUE(listener.waitFor(frameWithAlive(kTouches, from)));
    from = listener.bundles().size();
    for (std::uint8_t contact = 0; contact < kContactsPerDevice; ++contact)
        script.liftContacts(contact);
    ASSERT_TRUE(listener.waitFor(frameWithAlive(0, from)));
    listener.receivePending();

    const std::vector<TuioBundle> frames = cursorFrames(listener.bundles());
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back().alive.empty()) << "cursors left on the wire";
    EXPECT_TRUE(listener.problems().empty()) << joined(listener.problems());
    expectOnlySentCursors();
    EXPECT_EQ(program->count("Failed to reinitialize the VIRP after kwvirpwu restarted."), 0u);

    // Threads of a closed session end on their own.
    Figures after = figuresOf(program->pid());
    EXPECT_TRUE(PollUntil([&] {
        after = figuresOf(program->pid());
        return after.descriptors == before.descriptors && after.threads == before.threads;
    }, kPatience)) << "before: " << describe(before) << "; after: " << describe(after);
    // AddressSanitizer holds freed blocks in its quarantine and ThreadSanitizer
    // keeps their history, both with shadow memory mapped as the heap moves,
    // so there the figure says nothing about leaks; the leak checker of the
    // ASan build covers them at the program's end.
    if (!kSanitizerHeap) {
        EXPECT_LE(after.memoryKb, before.memoryKb + kMemoryToleranceKb)
            << "before: " << describe(before) << "; after: " << describe(after);
    }

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(), SIGTERM);
}

}  // namespace
