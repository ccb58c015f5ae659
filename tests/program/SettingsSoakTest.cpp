// The daemon's side rewrites kwvirp.ini in every way a writer can leave it while touches
// stream; each record makes the program read its routing preferences again.
#include "IniDocument.h"
#include "ProgramFixture.h"
#include "TempFolder.h"
#include "Uninterrupted.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <random>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

const std::string kFolder = "/opt/kwvirplx";
const std::string kFile = kFolder + "/kwvirp.ini";
const std::string kEofLine = "<eof>\n";
constexpr int kPortOne = 3341;
constexpr int kPortTwo = 3342;
constexpr int kDefaultPort = 3333;
constexpr std::chrono::seconds kLongestWait{40};  // a give-up takes 15 s of pauses

// Two complete versions route devices 1 and 2 to swapped ports. Device 3 never touches and
// owns the default port, so a preference that falls back to its default sends a touch there;
// a cut port or host has no server and loses the touch. Calibration is turned by 180 degrees,
// so a cut or missing one shows as an unmirrored position.
struct Version {
    const char* name;
    int portOfDevice1;
    int portOfDevice2;
    const char* virpRate;

    int portOf(int device) const { return device == 1 ? portOfDevice1 : portOfDevice2; }
};
const Version kVersionA{"A", kPortOne, kPortTwo, "true"};
const Version kVersionB{"B", kPortTwo, kPortOne, "false"};

std::string deviceSection(int device, int port)
{
    const std::string number = std::to_string(device);
    return "[virp\\parameters\\" + number + "]\n"
           "Device Name=Touch screen " + number + "\n"
           "Controller Type=Touch controller\n"
           "PortType=" + kwvirpwu::dwordText(3) + "\n"
           "Enabled=" + kwvirpwu::dwordText(1) + "\n"
           "rotatedcalibration=" + kwvirpwu::dwordText(180) + "\n"
           "tuio host=127.0.0.1\n"
           "tuio port=" + kwvirpwu::dwordText(static_cast<std::uint32_t>(port)) + "\n";
}

std::string withoutEof(const Version& version)
{
    return "[virp\\parameters]\n"
           "Number Of Devices=" + kwvirpwu::dwordText(3) + "\n"
           "tuio displays have own host=true\n"
           "tuio send packets at virp rate=" + std::string(version.virpRate) + "\n" +
           deviceSection(1, version.portOfDevice1) + deviceSection(2, version.portOfDevice2) +
           deviceSection(3, kDefaultPort);
}

std::string complete(const Version& version)
{
    return withoutEof(version) + kEofLine;
}

// Backups as the daemon names them; the newest one lacks its "<eof>" line.
const std::string kBackupA = "kwvirp.ini.bak.20240101-000000.000001";
const std::string kBackupB = "kwvirp.ini.bak.20240102-000000.000001";
const std::string kBackupCut = "kwvirp.ini.bak.20991231-000000.000001";

std::string backupOf(const Version& version)
{
    return ReadFile(kFolder + "/" + (&version == &kVersionA ? kBackupA : kBackupB));
}

bool writeWhole(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno != EINTR)
            return false;
        done += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    return true;
}

// In place, as a writer that is not atomic does it: `flags` is O_TRUNC or O_APPEND.
bool writeInPlace(const std::string& path, const std::string& text, int flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    const bool written = writeWhole(fd, text);
    return ::close(fd) == 0 && written;
}

// A whole new file renamed over the old one.
bool replace(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".new";
    return writeInPlace(temporary, text, O_TRUNC) && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// Tells when a reader has closed kwvirp.ini after reading it.
class ReadWatch {
public:
    ReadWatch() : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd < 0 || inotify_add_watch(fd, kFolder.c_str(), IN_CLOSE_NOWRITE) < 0)
            ADD_FAILURE() << "cannot watch " << kFolder;
    }
    ~ReadWatch() { ::close(fd); }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    void forget() { takeEvents(); }

    bool waitForRead(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (takeEvents())
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || PollUninterrupted(&ready, 1, static_cast<int>(left.count()) + 1) <= 0)
                return takeEvents();
        }
    }

private:
    // True when one of the pending events was kwvirp.ini.
    bool takeEvents()
    {
        bool read = false;
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = ::read(fd, buffer, sizeof buffer)) > 0)
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                read = read || (event->len > 0 && std::string(event->name) == "kwvirp.ini");
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return read;
    }

    int fd;
};

// Where one touch came out.
struct Sighting {
    int port = 0;
    std::size_t bundle = 0;  // its index in that port's bundles
    std::int32_t session = 0;
    bool mirrored = false;
};

class SettingsSoakTest : public ProgramFixture {
protected:
    void SetUp() override
    {
        ProgramFixture::SetUp();
        ASSERT_TRUE(replace(kFile, complete(kVersionA)));
        ASSERT_TRUE(writeInPlace(kFolder + "/" + kBackupA, complete(kVersionA), O_TRUNC));
        ASSERT_TRUE(writeInPlace(kFolder + "/" + kBackupB, complete(kVersionB), O_TRUNC));
        const std::string cut = complete(kVersionA);
        ASSERT_TRUE(writeInPlace(kFolder + "/" + kBackupCut, cut.substr(0, cut.size() / 2), O_TRUNC));
    }

    TuioListener& listenerOn(int port)
    {
        return port == kPortOne ? one : port == kPortTwo ? two : listener;
    }

    // Each step's position is its own; the program turns it by 180 degrees.
    static std::pair<double, double> positionOf(int step)
    {
        return {(step % 97 + 1) / 100.0 + 0.003, (step / 97 % 97 + 1) / 100.0 + 0.003};
    }

    static bool near(float wire, double expected) { return std::fabs(wire - expected) < 1e-4; }

    // The first cursor set at the step's position, turned or not, on any port.
    std::optional<Sighting> waitForTouch(int step, std::chrono::milliseconds timeout)
    {
        const auto [x, y] = positionOf(step);
        std::optional<Sighting> seen;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!seen && std::chrono::steady_clock::now() < deadline)
            for (int port : {kPortOne, kPortTwo, kDefaultPort}) {
                const std::size_t from = marks[port];
                const auto found = [&](const std::vector<TuioBundle>& bundles) {
                    for (std::size_t i = from; i < bundles.size() && !seen; ++i)
                        for (const TuioSet& set : bundles[i].sets) {
                            const bool mirrored = near(set.x, 1 - x) && near(set.y, 1 - y);
                            if (mirrored || (near(set.x, x) && near(set.y, y)))
                                seen = Sighting{port, i, set.session, mirrored};
                        }
                    return seen.has_value();
                };
                if (listenerOn(port).waitFor(found, std::chrono::milliseconds(2)))
                    break;
            }
        return seen;
    }

    // A frame on the sighting's port, after it, without its cursor.
    bool waitForLift(const Sighting& sighting)
    {
        return listenerOn(sighting.port).waitFor([&](const std::vector<TuioBundle>& bundles) {
            for (std::size_t i = sighting.bundle + 1; i < bundles.size(); ++i)
                if (bundles[i].isCursorFrame() &&
                    std::find(bundles[i].alive.begin(), bundles[i].alive.end(), sighting.session) ==
                        bundles[i].alive.end())
                    return true;
            return false;
        }, kLongestWait);
    }

    void markAll()
    {
        for (int port : {kPortOne, kPortTwo, kDefaultPort}) {
            listenerOn(port).receivePending();
            marks[port] = listenerOn(port).bundles().size();
        }
    }

    // Touches with the step's device and position while `rewrite` works on the file, expects
    // the touch on the port `expected` gives its device, and lifts it there.
    // When the file now differs from what the program last read, the touch waits until
    // the program has read it again: another writer's change reaches it within
    // milliseconds, at its next record.
    void step(const std::string& what, const Version& expected, bool changed,
              const std::function<void(ReadWatch&)>& rewrite = {})
    {
        const std::uint8_t device = static_cast<std::uint8_t>(1 + steps % 2);
        const std::uint8_t contact = static_cast<std::uint8_t>(1 + steps / 2 % 200);
        SCOPED_TRACE("step " + std::to_string(steps) + ": " + what + ", device " +
                     std::to_string(device) + ", expecting version " + expected.name);
        markAll();
        if (changed) {
            ASSERT_TRUE(probeUntilRead()) << "the program did not read the changed file";
        }
        reads.forget();
        const auto [x, y] = positionOf(steps);
        touch(device, contact, x, y);
        if (rewrite)
            rewrite(reads);
        const std::optional<Sighting> seen = waitForTouch(steps, kLongestWait);
        ++steps;
        ASSERT_TRUE(seen) << "the touch was lost";
        EXPECT_TRUE(seen->mirrored) << "the calibration's rotation was not applied";
        ASSERT_EQ(seen->port, expected.portOf(device));
        lift(device, contact);
        ASSERT_TRUE(waitForLift(*seen)) << "the lift did not arrive";
    }

    // Touches of device 1 apart from every step's contact and position, turned or not,
    // until the program has read the file: a touch needs its target.
    bool probeUntilRead()
    {
        constexpr std::uint8_t kProbeContact = 250;
        constexpr double kProbeAt = 0.0055;
        const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
        while (std::chrono::steady_clock::now() < deadline) {
            touch(1, kProbeContact, kProbeAt, kProbeAt);
            lift(1, kProbeContact);
            if (reads.waitForRead(std::chrono::milliseconds(20)))
                return true;
        }
        return false;
    }

    // The rest of the file, once a reader has seen the part written so far.
    static void completeAfterARead(ReadWatch& watch, const std::string& rest)
    {
        ASSERT_TRUE(watch.waitForRead(kLongestWait)) << "nobody read the incomplete file";
        ASSERT_TRUE(writeInPlace(kFile, rest, O_APPEND));
    }

    TuioListener one{"127.0.0.1", kPortOne};
    TuioListener two{"127.0.0.1", kPortTwo};
    std::map<int, std::size_t> marks;
    ReadWatch reads;
    int steps = 0;
};

enum class Rewrite { Whole, Halves, Thirds, NoEof, BackupRenamed, BackupCopied };

TEST_F(SettingsSoakTest, NoTouchEverComesFromAHalfWrittenFile)
{
    std::unique_ptr<ChildProcess> program = startRunning();
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 random(20240611);
    RecordProperty("seed", 20240611);

    // Quick rewrites, with the slow ones (each waits a second in the program) among them.
    std::vector<Rewrite> plan(96, Rewrite::Whole);
    for (int i = 0; i < 24; ++i)
        plan[i] = i % 2 ? Rewrite::BackupRenamed : Rewrite::BackupCopied;
    for (Rewrite slow : {Rewrite::Halves, Rewrite::Halves, Rewrite::Halves, Rewrite::Thirds,
                         Rewrite::Thirds, Rewrite::NoEof, Rewrite::NoEof})
        plan.push_back(slow);
    std::shuffle(plan.begin(), plan.end(), random);

    std::string current = complete(kVersionA);  // what the file holds
    for (Rewrite rewrite : plan) {
        reads.forget();
        const Version& version = random() % 2 ? kVersionA : kVersionB;
        const std::string text = complete(version);
        std::uniform_int_distribution<std::size_t> cutAt(1, text.size() - 2);
        std::size_t cut = cutAt(random);
        std::size_t secondCut = cutAt(random);
        if (cut > secondCut)
            std::swap(cut, secondCut);
        switch (rewrite) {
        case Rewrite::Whole:
            ASSERT_TRUE(writeInPlace(kFile, text, O_TRUNC));
            step("rewritten whole", version, text != current);
            break;
        case Rewrite::BackupRenamed:
            ASSERT_TRUE(replace(kFile, backupOf(version)));
            step("replaced by its backup", version, backupOf(version) != current);
            break;
        case Rewrite::BackupCopied:
            ASSERT_TRUE(writeInPlace(kFile, backupOf(version), O_TRUNC));
            step("its backup copied over it", version, backupOf(version) != current);
            break;
        case Rewrite::Halves:
            ASSERT_TRUE(writeInPlace(kFile, text.substr(0, cut), O_TRUNC));
            step("cut at " + std::to_string(cut), version, true,
                 [&](ReadWatch& watch) { completeAfterARead(watch, text.substr(cut)); });
            break;
        case Rewrite::Thirds:
            ASSERT_TRUE(writeInPlace(kFile, text.substr(0, cut), O_TRUNC));
            step("cut at " + std::to_string(cut) + " and " + std::to_string(secondCut), version, true,
                 [&](ReadWatch& watch) {
                     completeAfterARead(watch, text.substr(cut, secondCut - cut));
                     completeAfterARead(watch, text.substr(secondCut));
                 });
            break;
        case Rewrite::NoEof:
            ASSERT_TRUE(writeInPlace(kFile, withoutEof(version), O_TRUNC));
            step("without <eof>", version, true, [&](ReadWatch& watch) { completeAfterARead(watch, kEofLine); });
            break;
        }
        ASSERT_FALSE(HasFatalFailure());
        current = text;
    }

    // Left without "<eof>": the program restores the newest complete backup.
    reads.forget();
    ASSERT_TRUE(writeInPlace(kFile, withoutEof(kVersionA), O_TRUNC));
    step("recovered from the newest complete backup", kVersionB, true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ReadFile(kFile), complete(kVersionB));

    // Left half written with no complete backup: after its wait the program keeps the last
    // complete file, then reads the file again once it is finished.
    reads.forget();
    ASSERT_TRUE(writeInPlace(kFile, complete(kVersionA), O_TRUNC));
    step("rewritten whole", kVersionA, true);
    for (const std::string& backup : {kBackupA, kBackupB})
        ASSERT_EQ(::rename((kFolder + "/" + backup).c_str(), (kFolder + "/saved." + backup).c_str()), 0);
    const std::string text = complete(kVersionB);
    const std::size_t beforePort = text.find("tuio port", text.find("[virp\\parameters\\1]"));
    reads.forget();
    ASSERT_TRUE(writeInPlace(kFile, text.substr(0, beforePort), O_TRUNC));
    step("left half written", kVersionA, true);
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& backup : {kBackupA, kBackupB})
        ASSERT_EQ(::rename((kFolder + "/saved." + backup).c_str(), (kFolder + "/" + backup).c_str()), 0);
    reads.forget();
    ASSERT_TRUE(writeInPlace(kFile, text.substr(beforePort), O_APPEND));
    step("finished late", kVersionB, true);
    step("finished late", kVersionB, false);
    ASSERT_FALSE(HasFatalFailure());

    // Still answering: the GUI thread's next mouse-emulation request, then a clean end.
    const std::size_t requests = mousePortRequests().size();
    EXPECT_TRUE(waitForMousePortRequests(requests + 1));
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(kLongestWait), SIGTERM);
    for (int port : {kPortOne, kPortTwo, kDefaultPort}) {
        SCOPED_TRACE(port);
        TuioListener& on = listenerOn(port);
        EXPECT_TRUE(on.waitFor(endsWithEmptyBundles));
        EXPECT_TRUE(on.problems().empty()) << on.problems().front();
    }
    for (const TuioBundle& bundle : listener.bundles())
        EXPECT_TRUE(bundle.sets.empty()) << "a touch went to the default port";
}

}  // namespace
