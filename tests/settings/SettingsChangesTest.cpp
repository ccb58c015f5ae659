// How soon a read sees a change of the settings file, whoever makes it and
// however, and what reads of an unchanged file cost.

#include "settings.h"

#include "Kwapi.h"
#include "PollUntil.h"
#include "SpinUntil.h"
#include "Store.h"
#include "SystemCalls.h"
#include "TempFolder.h"
#include "TestSeams.h"
#include "linux.h"
#include "settingsLook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

const char kPort[] = "virp\\parameters\\tuio port";
const std::string kFirst = "0x00000D05";
const std::string kSecond = "0x00000D06";
const std::string kNone = "none";
constexpr int kReads = 10000;

// The settings file holding port, the same size for every port.
std::string FileWithPort(const std::string& port)
{
    return "[virp\\parameters]\ntuio send packets at virp rate=false\ntuio port=" + port + "\n<eof>\n";
}

std::string PortRead()
{
    return Settings::GetSettingSZ(kPort, kNone);
}

// Writes content as the daemon does: a new file renamed over the old one.
void Replace(const std::string& file, const std::string& content)
{
    WriteFile(file + ".new", content);
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
}

void MakeFolder(const std::string& folder)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder << ": " << std::strerror(errno);
}

// AddressSanitizer's allocator holds freed blocks back and maps fresh memory
// of its own now and then, where the plain build's heap reuses its blocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kAllocatorCallsPerRead = 0.2;
#else
constexpr double kAllocatorCallsPerRead = 0;
#endif

// What the touch road may spend on the file per read.
constexpr double kFileCallsPerRead = 0.2;

bool ForMemory(int call)
{
    return call == SYS_brk || call == SYS_mmap || call == SYS_munmap || call == SYS_mprotect || call == SYS_madvise;
}

std::string Names(const std::vector<int>& calls)
{
    std::string text;
    for (int call : calls)
        text += std::to_string(call) + " ";
    return text;
}

// Expects reads of the file to make at most perRead system calls each on
// average, besides what the allocator may ask for.
void ExpectCallsOfReads(const std::function<void()>& read, int reads, double perRead)
{
    const std::vector<int> calls = SystemCallsOf([&] {
        for (int i = 0; i < reads; ++i)
            read();
    });
    const auto forMemory = std::count_if(calls.begin(), calls.end(), ForMemory);
    EXPECT_LE(static_cast<double>(calls.size() - forMemory), perRead * reads) << "system calls made: " << Names(calls);
    EXPECT_LE(static_cast<double>(forMemory), kAllocatorCallsPerRead * reads) << "system calls made: " << Names(calls);
}

// Whether the file's last change lies well behind the coarse wall clock
// that file systems stamp changes with.
bool ChangedLongAgo(const std::string& file)
{
    struct stat status;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const auto ns = [](const struct timespec& time) { return time.tv_sec * 1000000000LL + time.tv_nsec; };
    return stat(file.c_str(), &status) == 0 && ns(status.st_ctim) + 100000000LL < ns(now);
}

// Every test runs in a mount namespace of its own (the tests' main), so the
// rows may mount over their folders.
class SettingsChangesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* sub : {"opt", "tmp"})
            MakeFolder(scratch_ / sub);
        seams_.settingsIn(scratch_ / "opt/", scratch_ / "tmp/");
        Reset();
    }

    void TearDown() override
    {
        for (auto mounted = mounts_.rbegin(); mounted != mounts_.rend(); ++mounted)
            umount2(mounted->c_str(), MNT_DETACH);
        Reset();
    }

    static void Reset()
    {
        ForceSettings("");
        Settings::SetDriverUpdateDone();
        settings.clear();
        gAllowFlushHack = false;
    }

    void Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
               const char* options = nullptr)
    {
        ASSERT_EQ(mount(source.c_str(), target.c_str(), type, flags, options), 0)
            << target << ": " << std::strerror(errno);
        mounts_.push_back(target);
    }

    TempFolder scratch_;

private:
    std::vector<std::string> mounts_;
    TestSeams seams_;
};

TEST_F(SettingsChangesTest, ReadsWithinALookIntervalMakeNoSystemCall)
{
    if (!kSystemCallsCounted)
        GTEST_SKIP() << "no system-call counts under ThreadSanitizer";
    MakeFolder(scratch_ / "data");
    WriteFile(scratch_ / "data/kwvirp.ini", FileWithPort(kFirst));
    Settings::SetSettingPath(scratch_ / "data");
    TheSettingsPlaces().lookInterval = std::chrono::hours(1);
    ASSERT_EQ(PortRead(), kFirst);
    const struct {
        const char* what;
        std::function<void()> read;
    } reads[] = {
        {"text", [] { Settings::GetSettingSZ("virp\\parameters\\tuio send packets at virp rate", ""); }},
        {"DWORD", [] { Settings::GetSettingDWORD("virp\\parameters\\tuio port", 0); }},
        {"missing key", [] { Settings::GetSettingSZ("virp\\parameters\\none", ""); }},
        {"through the store",
         [] { CStore::Get(HKEY_LOCAL_MACHINE, "virp\\parameters", "tuio port", 3333ul, 1); }},
        {"the rate preference as the touch receiver reads it",
         [] {
             char text[64];
             KWApiGetSettingSZ(0, "tuio send packets at virp rate", text, sizeof text);
         }},
        {"a DWORD through the library",
         [] {
             unsigned long port = 0;
             KWApiGetSettingDWORD(0, "tuio port", &port);
         }},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.what);
        ExpectCallsOfReads(read.read, 1000, 0);
    }
}

// Reads spaced beyond the look interval, as the touch road makes them at a
// low record rate, take the looker's word and make hardly a system call,
// also when the first of them wakes a parked looker; reads within the
// interval make none of their own.
TEST_F(SettingsChangesTest, SpacedReadsOfAnUnchangedFileStayCheap)
{
    if (!kSystemCallsCounted)
        GTEST_SKIP() << "no system-call counts under ThreadSanitizer";
    const std::string file = scratch_ / "data/kwvirp.ini";
    MakeFolder(scratch_ / "data");
    WriteFile(file, FileWithPort(kFirst));
    Settings::SetSettingPath(scratch_ / "data");
    ASSERT_EQ(PortRead(), kFirst);
    ASSERT_TRUE(PollUntil([&] { return ChangedLongAgo(file); }, milliseconds(10000)));
    Settings::SetDriverUpdateDone();
    ASSERT_EQ(PortRead(), kFirst);
    const struct {
        const char* what;
        milliseconds spacing;
        bool parked;
    } rows[] = {
        {"a read every millisecond, within the look interval", milliseconds(1), false},
        {"a read every 25 ms, beyond it", milliseconds(25), false},
        {"a read every 25 ms, the first once the looker has parked", milliseconds(25), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.parked) {
            ASSERT_TRUE(PollUntil(LookerParked, milliseconds(10000)));
        }
        auto next = std::chrono::steady_clock::now();
        ExpectCallsOfReads(
            [&] {
                SpinUntil(next += row.spacing);
                EXPECT_EQ(PortRead(), kFirst);
            },
            100, kFileCallsPerRead);
    }
}

// The longest a change may stay unseen: the look interval and one step of the
// coarse clock the looks are timed by, with one more step for a late tick.
std::chrono::nanoseconds LookBound()
{
    struct timespec tick;
    clock_getres(CLOCK_MONOTONIC_COARSE, &tick);
    return TheSettingsPlaces().lookInterval + 2 * std::chrono::nanoseconds(tick.tv_nsec);
}

// A change another writer makes reaches the first read that starts after the
// bound, whether the looker has been looking, has just been handed the file
// or has parked, and whether reads came in between or not.
TEST_F(SettingsChangesTest, AnotherWritersChangeIsSeenWithinTheBoundWhateverTheLooker)
{
    enum class Looker { Looking, JustHanded, Parked };
    const auto renameOver = [](const std::string& file) { Replace(file, FileWithPort(kSecond)); };
    const struct {
        const char* what;
        Looker looker;
        std::function<void(const std::string& file)> change;
        bool readsBetween;
        bool tickTimes = false;  // on a file system whose times step by clock ticks (ramfs)
    } rows[] = {
        {"renamed over it while the looker looks, reads all along", Looker::Looking, renameOver, true},
        {"renamed over it while the looker looks, no read before the bound", Looker::Looking, renameOver, false},
        {"rewritten in place with the same size and times at once after the read", Looker::JustHanded,
         [](const std::string& file) { WriteFile(file, FileWithPort(kSecond)); }, true, true},
        {"renamed over it once the looker has parked, reads all along", Looker::Parked, renameOver, true},
        {"renamed over it once the looker has parked, no read before the bound", Looker::Parked, renameOver,
         false},
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string folder = scratch_ / ("row" + std::to_string(++number));
        const std::string file = folder + "/kwvirp.ini";
        MakeFolder(folder);
        if (row.tickTimes)
            Mount("ramfs", folder, "ramfs", 0, "mode=0755");
        WriteFile(file, FileWithPort(kFirst));
        Settings::SetSettingPath(folder);
        Settings::SetDriverUpdateDone();
        ASSERT_EQ(PortRead(), kFirst);
        if (row.looker == Looker::Looking) {
            for (int read = 0; read < 3; ++read) {
                SpinUntil(std::chrono::steady_clock::now() + 2 * TheSettingsPlaces().lookInterval);
                ASSERT_EQ(PortRead(), kFirst);
            }
        }
        if (row.looker == Looker::Parked) {
            ASSERT_TRUE(PollUntil(LookerParked, milliseconds(10000)));
        }
        row.change(file);
        const auto bound = std::chrono::steady_clock::now() + LookBound();
        while (std::chrono::steady_clock::now() < bound) {
            if (row.readsBetween)
                PortRead();
        }
        EXPECT_EQ(PortRead(), kSecond);
    }
}

enum class Writer { Another, ThisProcess, Nobody };

// Each row's folder holds data/, the settings folder as a rule.
struct Change {
    const char* what;
    Writer writer;
    // Makes the file in the row's folder and gives its path; the first read
    // follows, and reads kFirst unless noted.
    std::function<void(const std::string& row)> prepare;
    // Makes the file read kSecond.
    std::function<void(const std::string& row)> change;
    std::string before = kFirst;
    // Whether the change comes long after the file was written and read.
    bool settled = true;
};

// A change another writer makes, through whatever path, is seen within a
// bounded time, one this process makes at the next read; afterwards reads
// of the unchanged file are cheap again. Prints each row's staleness.
TEST_F(SettingsChangesTest, EveryChangeIsSeenSoonAndUnchangedReadsStayCheap)
{
    const auto inData = [](const std::string& row) {
        WriteFile(row + "/data/kwvirp.ini", FileWithPort(kFirst));
        Settings::SetSettingPath(row + "/data");
    };
    const auto writeSecond = [](const std::string& file) { WriteFile(file, FileWithPort(kSecond)); };
    const Change changes[] = {
        {"renamed over it, as the daemon writes it", Writer::Another, inData,
         [](const std::string& row) { Replace(row + "/data/kwvirp.ini", FileWithPort(kSecond)); }},
        {"rewritten in place", Writer::Another, inData,
         [&](const std::string& row) { writeSecond(row + "/data/kwvirp.ini"); }},
        {"removed, then written anew", Writer::Another, inData,
         [&](const std::string& row) {
             ASSERT_EQ(unlink((row + "/data/kwvirp.ini").c_str()), 0);
             writeSecond(row + "/data/kwvirp.ini");
         }},
        {"renamed over it by another thread", Writer::Another, inData,
         [](const std::string& row) {
             std::thread([&] { Replace(row + "/data/kwvirp.ini", FileWithPort(kSecond)); }).join();
         }},
        {"rewritten in place keeping size, inode and modification time", Writer::Another, inData,
         [&](const std::string& row) {
             const std::string file = row + "/data/kwvirp.ini";
             struct stat before;
             ASSERT_EQ(stat(file.c_str(), &before), 0);
             writeSecond(file);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         }},
        {"rewritten in place on a file system whose times step by clock ticks (ramfs)", Writer::Another,
         [&](const std::string& row) {
             Mount("ramfs", row + "/data", "ramfs", 0, "mode=0755");
             inData(row);
         },
         // Read right after a write, then written again within the same tick.
         [&](const std::string& row) {
             WriteFile(row + "/data/kwvirp.ini", FileWithPort("0x00000D07"));
             Settings::SetDriverUpdateDone();
             ASSERT_EQ(PortRead(), "0x00000D07");
             writeSecond(row + "/data/kwvirp.ini");
         },
         kFirst, false},
        {"a folder bind-mounted over the settings folder", Writer::Another,
         [&](const std::string& row) {
             MakeFolder(row + "/other");
             writeSecond(row + "/other/kwvirp.ini");
             inData(row);
         },
         [&](const std::string& row) { Mount(row + "/other", row + "/data", nullptr, MS_BIND); }},
        {"a file bind-mounted over kwvirp.ini", Writer::Another,
         [&](const std::string& row) {
             writeSecond(row + "/other.ini");
             inData(row);
         },
         [&](const std::string& row) { Mount(row + "/other.ini", row + "/data/kwvirp.ini", nullptr, MS_BIND); }},
        {"the folder above the settings folder mounted late", Writer::Another,
         [](const std::string& row) {
             MakeFolder(row + "/late");
             MakeFolder(row + "/late/kwvirplx");
             WriteFile(row + "/late/kwvirplx/kwvirp.ini", FileWithPort(kFirst));
             Settings::SetSettingPath(row + "/late/kwvirplx");
         },
         [&](const std::string& row) {
             Mount("tmpfs", row + "/late", "tmpfs", 0, "mode=0755");
             MakeFolder(row + "/late/kwvirplx");
             writeSecond(row + "/late/kwvirplx/kwvirp.ini");
         }},
        {"bind-mounted over with the same file, then rewritten through the mount's source", Writer::Another,
         [&](const std::string& row) {
             MakeFolder(row + "/source");
             WriteFile(row + "/source/kwvirp.ini", FileWithPort(kFirst));
             inData(row);
         },
         [&](const std::string& row) {
             Mount(row + "/source", row + "/data", nullptr, MS_BIND);
             Replace(row + "/source/kwvirp.ini", FileWithPort(kSecond));
         }},
        {"the folder removed and made again", Writer::Another, inData,
         [&](const std::string& row) {
             ASSERT_EQ(unlink((row + "/data/kwvirp.ini").c_str()), 0);
             ASSERT_EQ(rmdir((row + "/data").c_str()), 0);
             MakeFolder(row + "/data");
             writeSecond(row + "/data/kwvirp.ini");
         }},
        {"the folder renamed away and another put in its place", Writer::Another, inData,
         [&](const std::string& row) {
             ASSERT_EQ(rename((row + "/data").c_str(), (row + "/gone").c_str()), 0);
             MakeFolder(row + "/data");
             writeSecond(row + "/data/kwvirp.ini");
         }},
        {"a missing installation folder that appears", Writer::Another,
         [](const std::string& row) {
             TheSettingsPlaces().installFolder = row + "/opt/";
             Settings::SetSettingPath(row + "/opt");
         },
         [&](const std::string& row) {
             MakeFolder(row + "/opt");
             writeSecond(row + "/opt/kwvirp.ini");
         },
         kNone, false},
        {"a file that is a link, rewritten through its target", Writer::Another,
         [](const std::string& row) {
             MakeFolder(row + "/elsewhere");
             WriteFile(row + "/elsewhere/kwvirp.ini", FileWithPort(kFirst));
             ASSERT_EQ(symlink((row + "/elsewhere/kwvirp.ini").c_str(), (row + "/data/kwvirp.ini").c_str()), 0);
             Settings::SetSettingPath(row + "/data");
         },
         [&](const std::string& row) { writeSecond(row + "/elsewhere/kwvirp.ini"); }},
        {"a folder reached through a link", Writer::Another,
         [](const std::string& row) {
             WriteFile(row + "/data/kwvirp.ini", FileWithPort(kFirst));
             ASSERT_EQ(symlink((row + "/data").c_str(), (row + "/linked").c_str()), 0);
             Settings::SetSettingPath(row + "/linked");
         },
         [&](const std::string& row) { writeSecond(row + "/data/kwvirp.ini"); }},
        {"an apply: the daemon has stored what this process sent", Writer::ThisProcess, inData,
         [](const std::string& row) {
             Replace(row + "/data/kwvirp.ini", FileWithPort(kSecond));
             Settings::SetDriverUpdateDone();
         }},
        // The flush writes the value without its trailing blank; the next
        // read gives the file as written.
        {"a flush of this process's change", Writer::ThisProcess, inData,
         [](const std::string&) {
             gAllowFlushHack = true;
             ASSERT_EQ(Settings::SetSettingSZ(kPort, kSecond + " "), 1);
             Settings::Flush();
         }},
        {"the path set anew", Writer::ThisProcess,
         [&](const std::string& row) {
             MakeFolder(row + "/elsewhere");
             writeSecond(row + "/elsewhere/kwvirp.ini");
             inData(row);
         },
         [](const std::string& row) { Settings::SetSettingPath(row + "/elsewhere"); }},
        {"nothing changed, the file read many times", Writer::Nobody, inData, [](const std::string&) {}},
    };
    int number = 0;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const std::string row = scratch_ / ("row" + std::to_string(++number));
        MakeFolder(row);
        MakeFolder(row + "/data");
        c.prepare(row);
        Settings::SetDriverUpdateDone();
        ASSERT_EQ(PortRead(), c.before);
        // Long after the last change: whatever told of the writes above has
        // been taken in, and the reads make no system call.
        if (c.settled) {
            ASSERT_TRUE(PollUntil([] { return ChangedLongAgo(myglobs::theInstance().path); }, milliseconds(10000)));
            Settings::SetDriverUpdateDone();
            ASSERT_EQ(PortRead(), c.before);
        }
        if (kSystemCallsCounted && c.settled) {
            ASSERT_TRUE(PollUntil(
                [] {
                    return SystemCallsOf([] {
                               for (int i = 0; i < 100; ++i)
                                   PortRead();
                           }).empty();
                },
                milliseconds(10000)));
        }

        const std::string after = c.writer == Writer::Nobody ? kFirst : kSecond;
        if (c.writer == Writer::ThisProcess)  // only the change itself can make the next read look
            TheSettingsPlaces().lookInterval = std::chrono::hours(1);
        c.change(row);
        const auto changed = std::chrono::steady_clock::now();
        if (c.writer == Writer::Another) {
            EXPECT_TRUE(PollUntil([&] { return PortRead() == after; }, milliseconds(5000)));
            const std::chrono::duration<double, std::milli> staleness = std::chrono::steady_clock::now() - changed;
            std::printf("staleness of a change %s: %.2f ms\n", c.what, staleness.count());
        }
        EXPECT_EQ(PortRead(), after);
        TheSettingsPlaces().lookInterval = SettingsPlaces().lookInterval;
        if (kSystemCallsCounted)
            ExpectCallsOfReads([] { Settings::GetSettingSZ(kPort, kNone); }, kReads, kFileCallsPerRead);
        EXPECT_EQ(PortRead(), after);
        TearDown();
        TheSettingsPlaces().installFolder = scratch_ / "opt/";
    }
}

// A value this process keeps in memory stays until the file changes, even
// when the file's times cannot yet vouch that it has not.
TEST_F(SettingsChangesTest, ALocalValueStaysWhileTheFileIsUnchanged)
{
    const std::string row = scratch_ / "data";
    MakeFolder(row);
    Mount("ramfs", row, "ramfs", 0, "mode=0755");
    TheSettingsPlaces().lookInterval = milliseconds(0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        WriteFile(row + "/kwvirp.ini", FileWithPort(round % 2 == 0 ? kFirst : kSecond));
        Settings::SetSettingPath(row);
        Settings::SetDriverUpdateDone();
        ASSERT_EQ(Settings::SetSettingSZ(kPort, "local"), 1);
        EXPECT_EQ(PortRead(), "local");
    }
}

}  // namespace
