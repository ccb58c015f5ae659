/*
 * Exercises the Linux implementations of Windows-style calls declared in linux.h: ASCII-only case
 * folding and comparison, the temp path copy, recursive critical sections on pthread mutexes,
 * thread creation and sleep, and CopyFileA. Each test checks only what can be seen from outside,
 * such as return codes, buffer bytes, file contents and modes, and whether another thread can take
 * a lock. The CopyFileA tests share a fixture whose TempFolder gives each test its own directory.
 * The link test needs root so it can give a symlink another owner.
 */
#include "linux.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

int Sign(int value)
{
    // Reduces a comparison result to -1, 0 or 1, because stricmp returns a byte difference; for
    // example Sign(-2) is (0) - (1) = -1.
    return (value > 0) - (value < 0);
}

// One stricmp case: the two texts and the expected sign of the result.
struct CompareCase {
    const char* first;
    const char* second;
    int sign;
};

TEST(LinuxText, StricmpMapsOnlyAsciiLetters)
{
    // Bytes at or above 0x80 are compared unmapped and as unsigned, so "\xc4" sorts below "\xe4"
    // and "\x80" above "a". '[' and '{', or '@' and '`', differ by 32 as letter cases do, but they
    // are not folded.
    const CompareCase cases[] = {
        {"Name", "NAME", 0},      {"abc", "abd", -1},   {"ab", "abc", -1},
        {"abc", "ab", 1},         {"", "", 0},          {"", "a", -1},
        {"[", "{", -1},           {"Z", "z", 0},        {"@", "`", -1},
        {"\xc4", "\xe4", -1},     {"a\xff", "A\xff", 0}, {"\x80", "a", 1},
    };
    for (const CompareCase& c : cases)
        EXPECT_EQ(Sign(stricmp(c.first, c.second)), c.sign) << c.first << " vs " << c.second;
    // The result is the difference of the mapped bytes as unsigned values.
    EXPECT_EQ(stricmp("a", "C"), 'a' - 'c');
    // 0xff is read as 255, not -1, so the result is 255 - 97 = 158.
    EXPECT_EQ(stricmp("\xff", "a"), 0xff - 'a');
}

TEST(LinuxText, CaseConversionTouchesOnlyAsciiLetters)
{
    const struct {
        const char* text;
        const char* upper;
        const char* lower;
    } cases[] = {
        {"Mixed Case", "MIXED CASE", "mixed case"},
        {"09 @[`{ ~", "09 @[`{ ~", "09 @[`{ ~"},
        {"\xe4\xc4\xff\x80z", "\xe4\xc4\xff\x80Z", "\xe4\xc4\xff\x80z"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string upper = c.text;
        std::string lower = c.text;
        // Both conversions work in place on the writable std::string buffer and return the pointer
        // they were given. For the empty case that pointer is the terminator.
        EXPECT_EQ(strupr(&upper[0]), &upper[0]);
        EXPECT_EQ(strlwr(&lower[0]), &lower[0]);
        EXPECT_EQ(upper, c.upper);
        EXPECT_EQ(lower, c.lower);
    }
}

TEST(LinuxText, WcslenCountsFourByteCharacters)
{
    // wcslen is checked only for 4-byte wchar_t, and the static_assert makes that a build-time
    // precondition.
    static_assert(sizeof(wchar_t) == 4, "4-byte characters");
    wchar_t text[] = L"touch";
    wchar_t empty[] = L"";
    EXPECT_EQ(wcslen(text), 5u);
    EXPECT_EQ(wcslen(empty), 0u);
}

TEST(LinuxText, GetTempPathIsBoundedLikeStrncpy)
{
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    // A return of 1 means success. The buffer is pre-filled with 'x' so any byte left unwritten
    // would show.
    EXPECT_EQ(GetTempPath(sizeof buffer, buffer), 1);
    EXPECT_STREQ(buffer, "/tmp");
    EXPECT_EQ(buffer[255], '\0');  // the rest is filled with zero bytes

    char shortBuffer[6];
    std::memset(shortBuffer, 'x', sizeof shortBuffer);
    // With a length of 3 only "/tm" is written, strncpy-style and without a terminator, so byte 3
    // still holds the 'x' from the memset.
    EXPECT_EQ(GetTempPath(3, shortBuffer), 1);
    EXPECT_EQ(std::string(shortBuffer, 4), "/tmx");  // no terminator within 3 bytes
}

TEST(LinuxSections, RecursiveSectionHeldUntilEveryEntryIsLeft)
{
    pthread_mutex_t section;
    InitializeCriticalSection(&section);

    EnterCriticalSection(&section);
    EnterCriticalSection(&section);  // the owner enters again without blocking

    // Asks a separate thread whether the mutex is free. A trylock from the owning thread would
    // succeed on a recursive mutex, so the probe must run elsewhere.
    auto otherCanTake = [&section] {
        return std::async(std::launch::async, [&section] {
            if (pthread_mutex_trylock(&section) != 0)
                return false;
            pthread_mutex_unlock(&section);
            return true;
        }).get();
    };

    EXPECT_FALSE(otherCanTake());
    LeaveCriticalSection(&section);
    // After one of the two entries is left, the owner still holds the section.
    EXPECT_FALSE(otherCanTake());

    std::promise<void> entered;
    // The waiter blocks in EnterCriticalSection until the second Leave below releases the last
    // entry, and the promise lets the main thread see that it got in.
    std::thread waiter([&] {
        EnterCriticalSection(&section);
        entered.set_value();
        LeaveCriticalSection(&section);
    });
    LeaveCriticalSection(&section);
    // The 30 second bound turns a section that is never released into a failure instead of a hung
    // test.
    EXPECT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    waiter.join();
    // The waiter left its own entry before the join, so the section is free again.
    EXPECT_TRUE(otherCanTake());

    DeleteCriticalSection(&section);
}

// Shared between the test and the created thread: RecordParameter writes under the mutex and
// notifies, and the test waits on the condition until ran is set.
struct ThreadProbe {
    std::mutex mutex;
    std::condition_variable changed;
    void* seen = nullptr;
    bool ran = false;
};

unsigned long RecordParameter(void* parameter)
{
    // The parameter is the probe itself, so recording it in seen lets the test check the exact
    // pointer passed through KWApi_CreateThread.
    ThreadProbe* probe = static_cast<ThreadProbe*>(parameter);
    std::lock_guard<std::mutex> lock(probe->mutex);
    probe->seen = parameter;
    probe->ran = true;
    probe->changed.notify_all();
    return 0;
}

TEST(LinuxThreads, CreateThreadRunsTheRoutineWithItsParameter)
{
    ThreadProbe probe;
    // Pre-set to a marker so the test can tell whether KWApi_CreateThread writes the id.
    unsigned long threadId = 12345;
    unsigned long handle = KWApi_CreateThread(nullptr, 0, RecordParameter, &probe, 0, &threadId);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(threadId, 12345u);  // not written
    EXPECT_EQ(SetThreadPriority(handle, 0), 1);

    std::unique_lock<std::mutex> lock(probe.mutex);
    // The predicate covers spurious wakeups and a routine that finished before the wait began.
    // False after 30 seconds means the routine never ran.
    ASSERT_TRUE(probe.changed.wait_for(lock, std::chrono::seconds(30), [&] { return probe.ran; }));
    EXPECT_EQ(probe.seen, &probe);
}

TEST(LinuxThreads, OurSleepCountsMicroseconds)
{
    auto start = std::chrono::steady_clock::now();
    OurSleep(2000);
    auto slept = std::chrono::steady_clock::now() - start;
    // The lower bound shows the full 2000 microseconds passed, and the upper bound rules out
    // reading the argument as milliseconds.
    EXPECT_GE(slept, std::chrono::microseconds(2000));
    EXPECT_LT(slept, std::chrono::seconds(1));  // 2 ms, not 2 s
}

class CopyFileTest : public ::testing::Test {
protected:
    // Joins a name onto the fixture's folder through TempFolder's operator/.
    std::string Path(const std::string& name) const { return folder_ / name; }

    TempFolder folder_;
};

TEST_F(CopyFileTest, ReplacesTheDestinationWhole)
{
    const struct {
        size_t sourceSize;
        size_t destinationSize;  // 0: no destination yet
    } cases[] = {{100, 1000}, {0, 50}, {1300, 0}, {512, 512}, {1024, 7}};
    for (const auto& c : cases) {
        std::string source(c.sourceSize, '\0');
        // A repeating a..z pattern makes a misplaced or dropped byte show in the comparison.
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = static_cast<char>('a' + i % 26);
        WriteFile(Path("source"), source);
        // Removed each round so that cases with size 0 really start without a destination. A
        // failed unlink of a missing file is ignored.
        unlink(Path("destination").c_str());
        if (c.destinationSize)
            WriteFile(Path("destination"), std::string(c.destinationSize, 'X'));

        // Even with the third argument true, an existing destination is replaced and the call
        // returns 1.
        EXPECT_EQ(CopyFileA(Path("source").c_str(), Path("destination").c_str(), true), 1);
        EXPECT_EQ(ReadFile(Path("destination")), source) << c.sourceSize << " over " << c.destinationSize;
    }
}

TEST_F(CopyFileTest, CreatesTheDestinationReadableByAll)
{
    WriteFile(Path("source"), "x");
    // With the mask fixed at 022, the 0644 checked below shows the new file is readable by group
    // and others, whatever mask the runner had. The old mask is put back right after.
    mode_t old = umask(022);
    EXPECT_EQ(CopyFileA(Path("source").c_str(), Path("new").c_str(), false), 1);
    umask(old);
    struct stat status;
    ASSERT_EQ(stat(Path("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(CopyFileTest, ReportsFailureAsFailure)
{
    WriteFile(Path("source"), "content");
    WriteFile(Path("destination"), "kept");

    // A missing source leaves the destination as it was.
    EXPECT_EQ(CopyFileA(Path("missing").c_str(), Path("destination").c_str(), false), 0);
    EXPECT_EQ(ReadFile(Path("destination")), "kept");
    // A destination that cannot be created.
    EXPECT_EQ(CopyFileA(Path("source").c_str(), Path("no/such/folder").c_str(), false), 0);
    // A source that cannot be read: a folder opens but does not read.
    EXPECT_EQ(CopyFileA(folder_.path().c_str(), Path("destination").c_str(), false), 0);
    // A destination that cannot take the bytes.
    EXPECT_EQ(CopyFileA(Path("source").c_str(), "/dev/full", false), 0);
}

// A destination reached through a link is replaced only where the link may
// be trusted; the file a refused link names keeps its content.
TEST_F(CopyFileTest, ADestinationLinkIsFollowedOnlyWhereTrusted)
{
    // Setting a symlink's owner to another uid with lchown needs root, so other users skip.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's link";
    constexpr uid_t kAttacker = 4244;
    const std::string shared = Path("shared");
    const std::string victim = Path("victim");
    const struct {
        const char* what;
        std::string destination;
        uid_t linkOwner;  // 0: no link, the destination is the victim itself
        int result;
        const char* victimAfter;
    } cases[] = {
        {"the file itself", victim, 0, 1, "copied"},
        {"our link in our folder", Path("link"), geteuid(), 1, "copied"},
        {"our link in a folder others may write", shared + "/link", geteuid(), 0, "root's secret"},
        {"another user's link in a folder others may write", shared + "/link", kAttacker, 0, "root's secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, so the shared directory and link from the last
        // case do not make mkdir or symlink fail.
        folder_.Empty();
        WriteFile(Path("source"), "copied");
        WriteFile(victim, "root's secret");
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        // chmod sets 01777, writable by everyone with the sticky bit, because the mode given to
        // mkdir is cut by the umask.
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        if (c.destination != victim) {
            ASSERT_EQ(symlink(victim.c_str(), c.destination.c_str()), 0);
            // lchown changes the link's own owner without following it, so the target file keeps
            // root as owner.
            ASSERT_EQ(lchown(c.destination.c_str(), c.linkOwner, c.linkOwner), 0);
        }
        EXPECT_EQ(CopyFileA(Path("source").c_str(), c.destination.c_str(), false), c.result);
        EXPECT_EQ(ReadFile(victim), c.victimAfter);
        struct stat status;
        ASSERT_EQ(lstat(c.destination.c_str(), &status), 0);
        // After the call the destination path must still be a link where one was planted, and a
        // plain file where the destination is the file itself.
        EXPECT_EQ(S_ISLNK(status.st_mode), c.destination != victim) << "the link is kept";
    }
}

}  // namespace
