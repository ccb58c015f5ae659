#include "settings.h"
#include "settingsWatch.h"

#include "Kwapi.h"
#include "SettingSoonReads.h"
#include "Store.h"
#include "SystemCalls.h"
#include "TempFolder.h"
#include "TestSeams.h"
#include "linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char kFile[] = "[virp\\parameters]\ntuio send packets at virp rate=false\ntuio port=0x00000D05\n<eof>\n";
constexpr int kReads = 1000;

// The settings file in <scratch>/data, the fixed places in the scratch folder.
class SettingsWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* sub : {"opt", "tmp", "data", "elsewhere"})
            ASSERT_EQ(mkdir((scratch_ / sub).c_str(), 0755), 0);
        seams_.settingsIn(scratch_ / "opt/", scratch_ / "tmp/");
        Reset();
    }

    void TearDown() override { Reset(); }

    // The watch goes too, so that no event of a folder of an earlier test
    // comes in while a later one counts.
    static void Reset()
    {
        SettingsWatch::Stop();
        ForceSettings("");
        Settings::SetDriverUpdateDone();
        settings.clear();
        gAllowFlushHack = false;
    }

    std::string File() const { return scratch_ / "data/kwvirp.ini"; }

    // Makes content the settings file and reads it once.
    void Use(const std::string& content)
    {
        WriteFile(File(), content);
        Settings::SetSettingPath(scratch_ / "data");
        Settings::SetDriverUpdateDone();
        ASSERT_EQ(Settings::GetSettingSZ("virp\\parameters\\tuio port", ""), "0x00000D05");
    }

    // Writes content as the daemon does: a new file renamed over the old one.
    void Replace(const std::string& content)
    {
        const std::string next = scratch_ / "data/kwvirp.ini.new";
        WriteFile(next, content);
        ASSERT_EQ(rename(next.c_str(), File().c_str()), 0);
    }

    TempFolder scratch_;

private:
    TestSeams seams_;
};

std::string Names(const std::vector<int>& calls)
{
    std::string text;
    for (int call : calls)
        text += std::to_string(call) + " ";
    return text;
}

std::vector<int> CallsOfReads(const std::function<void()>& read, int reads)
{
    return SystemCallsOf([&] {
        for (int i = 0; i < reads; ++i)
            read();
    });
}

void ExpectNoCallsOfReads(const std::function<void()>& read, int reads = kReads)
{
    const std::vector<int> calls = CallsOfReads(read, reads);
    EXPECT_TRUE(calls.empty()) << "system calls made: " << Names(calls);
}

// ThreadSanitizer's runtime makes system calls of its own while it holds
// locks of its own, which the counting thread's calls may need: a count can
// then wait for ever. Calls are counted in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCallsCounted = false;
#else
constexpr bool kCallsCounted = true;
#endif

// AddressSanitizer's allocator holds freed blocks back and maps fresh memory
// of its own now and then, where the plain build's heap reuses its blocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kAllocatorCallsPerRead = 0.2;
#else
constexpr double kAllocatorCallsPerRead = 0;
#endif

bool ForMemory(int call)
{
    return call == SYS_brk || call == SYS_mmap || call == SYS_munmap || call == SYS_mprotect || call == SYS_madvise;
}

// Whether a thread of the watch runs in this process.
bool WatchThreadRuns()
{
    bool found = false;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* task = tasks != nullptr ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        found = found || (std::getline(comm, name) && name == "kwsettingswatch");
    }
    if (tasks != nullptr)
        closedir(tasks);
    return found;
}

TEST_F(SettingsWatchTest, ReadsOfAnUnchangedFileMakeNoSystemCall)
{
    if (!kCallsCounted)
        GTEST_SKIP() << "no system-call counts under ThreadSanitizer";
    Use(kFile);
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
        const std::vector<int> calls = CallsOfReads(read.read, kReads);
        const auto forMemory = std::count_if(calls.begin(), calls.end(), ForMemory);
        EXPECT_EQ(static_cast<size_t>(forMemory), calls.size()) << "system calls made: " << Names(calls);
        EXPECT_LE(forMemory, kAllocatorCallsPerRead * kReads) << "system calls made: " << Names(calls);
    }
}

TEST_F(SettingsWatchTest, AChangeAnotherWriterMakesIsSeenWithinMilliseconds)
{
    const struct {
        const char* what;
        std::function<void(const std::string&)> write;
    } writers[] = {
        {"renamed over it", [this](const std::string& content) { Replace(content); }},
        {"rewritten in place", [this](const std::string& content) { WriteFile(File(), content); }},
        {"removed, then written anew",
         [this](const std::string& content) {
             ASSERT_EQ(unlink(File().c_str()), 0);
             WriteFile(File(), content);
         }},
        {"renamed over it by another thread",
         [this](const std::string& content) { std::thread([&] { Replace(content); }).join(); }},
    };
    int port = 0x0D05;
    Use(kFile);
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.what);
        ++port;
        char line[64];
        std::snprintf(line, sizeof line, "[virp\\parameters]\ntuio port=0x%08X\n<eof>\n", port);
        writer.write(line);
        EXPECT_TRUE(SettingSoonReadsDWORD("virp\\parameters\\tuio port", port));
        // Watched again: once the write's last events are in, reads are free once more.
        EXPECT_TRUE(!kCallsCounted || PollUntil(
            [] {
                return SystemCallsOf([] {
                           for (int i = 0; i < 100; ++i)
                               Settings::GetSettingDWORD("virp\\parameters\\tuio port", 0);
                       }).empty();
            },
            std::chrono::seconds(10)));
    }
}

TEST_F(SettingsWatchTest, AChangeThisProcessMakesIsSeenAtTheNextRead)
{
    Use(kFile);
    // The daemon has stored what this process sent: the apply marks the file.
    Replace("[virp\\parameters]\ntuio port=0x00000D06\n<eof>\n");
    Settings::SetDriverUpdateDone();
    EXPECT_EQ(Settings::GetSettingDWORD("virp\\parameters\\tuio port", 0), 0xD06u);

    // A flush: the next read gives the file as written.
    gAllowFlushHack = true;
    ASSERT_EQ(Settings::SetSettingSZ("virp\\parameters\\1\\device name", "Lobby kiosk 2 "), 1);
    Settings::Flush();
    EXPECT_EQ(Settings::GetSettingSZ("virp\\parameters\\1\\device name", ""), "Lobby kiosk 2");

    // Another folder.
    WriteFile(scratch_ / "elsewhere/kwvirp.ini", "[virp\\parameters]\ntuio port=0x00000D07\n<eof>\n");
    Settings::SetSettingPath(scratch_ / "elsewhere");
    EXPECT_EQ(Settings::GetSettingDWORD("virp\\parameters\\tuio port", 0), 0xD07u);
}

// Where a change need not happen inside the watched folder, every read asks
// the file system, as without a watch, and sees a change at once.
TEST_F(SettingsWatchTest, WhatTheWatchCannotVouchForIsAskedAtEveryRead)
{
    Use(kFile);
    const std::string target = scratch_ / "elsewhere/kwvirp.ini";
    const std::string folderLink = scratch_ / "linked";
    ASSERT_EQ(symlink((scratch_ / "data").c_str(), folderLink.c_str()), 0);
    const struct {
        const char* what;
        std::function<void()> use;
        std::string changed;  // the file a change goes into
    } cases[] = {
        {"a file that is a link",
         [&] {
             WriteFile(target, kFile);
             ASSERT_EQ(unlink(File().c_str()), 0);
             ASSERT_EQ(symlink(target.c_str(), File().c_str()), 0);
             Settings::SetSettingPath(scratch_ / "data");
         },
         target},
        {"a folder reached through a link", [&] { Settings::SetSettingPath(folderLink); }, File()},
    };
    int port = 0x0D05;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.use();
        Settings::SetDriverUpdateDone();
        char line[64];
        std::snprintf(line, sizeof line, "[virp\\parameters]\ntuio port=0x%08X\n<eof>\n", ++port);
        WriteFile(c.changed, line);
        EXPECT_EQ(Settings::GetSettingDWORD("virp\\parameters\\tuio port", 0), static_cast<unsigned>(port));
        std::snprintf(line, sizeof line, "[virp\\parameters]\ntuio port=0x%08X\n<eof>\n", ++port);
        WriteFile(c.changed, line);
        EXPECT_EQ(Settings::GetSettingDWORD("virp\\parameters\\tuio port", 0), static_cast<unsigned>(port));
    }
}

TEST_F(SettingsWatchTest, StoppedWithTheLibraryAndStartedByTheNextRead)
{
    Use(kFile);
    EXPECT_TRUE(WatchThreadRuns());
    SettingsWatch::Stop();
    EXPECT_FALSE(WatchThreadRuns());

    // Nothing watches: the next read asks the file system and sees the change.
    Replace("[virp\\parameters]\ntuio port=0x00000D06\n<eof>\n");
    EXPECT_EQ(Settings::GetSettingDWORD("virp\\parameters\\tuio port", 0), 0xD06u);
    EXPECT_TRUE(WatchThreadRuns());
    if (kCallsCounted)
        ExpectNoCallsOfReads([] { Settings::GetSettingDWORD("virp\\parameters\\tuio port", 0); }, 100);
}

}  // namespace
