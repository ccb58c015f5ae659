#include "DriverFixture.h"

#include "../support/Uninterrupted.h"
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

struct Ended {
    int status = -1;  // the exit status, -1 when the child did not exit
    std::string out;
    std::string err;
};

}  // namespace

class ApplyExitTest : public DriverTest {
protected:
    // Runs the child on this fixture's daemon and folders, its standard
    // streams going to files, and waits until it has ended.
    Ended RunChild(const std::string& mode)
    {
        const std::string out = scratch / "child.out";
        const std::string err = scratch / "child.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string port = std::to_string(daemon.port());
        std::string folder = scratch.path();
        std::string modeArgument = mode;
        char program[] = APPLY_EXIT_CHILD;
        char* argv[] = {program, port.data(), folder.data(), modeArgument.data(), nullptr};
        pid_t child = -1;
        const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        Ended ended;
        int status = 0;
        if (spawned != 0 || WaitpidUninterrupted(child, &status) != child) {
            ADD_FAILURE() << "the child did not run";
            return ended;
        }
        if (WIFEXITED(status))
            ended.status = WEXITSTATUS(status);
        ended.out = ReadFile(out);
        ended.err = ReadFile(err);
        return ended;
    }
};

TEST_F(ApplyExitTest, AChangeThatCanGoNowhereEndsTheProcessWithStatus4FromInsideTheApply)
{
    ASSERT_EQ(mkdir((scratch / "empty").c_str(), 0755), 0);
    for (const char* mode : {"installing", "connected"}) {
        WriteSettings(kDriverSettings);
        daemon.clearLogs();
        const Ended ended = RunChild(mode);
        EXPECT_EQ(ended.status, 4) << mode << "\n" << ended.out << ended.err;
        // What the process wrote before it ended is not lost.
        EXPECT_NE(ended.out.find("KWApiApplyNoReload called\n"), std::string::npos) << mode << "\n" << ended.out;
        EXPECT_EQ(ended.out.find("the apply returned"), std::string::npos) << mode;
        EXPECT_NE(ended.err.find("ending with status 4"), std::string::npos) << mode << "\n" << ended.err;
        EXPECT_EQ(ended.err.find("Sanitizer"), std::string::npos) << mode << "\n" << ended.err;
        EXPECT_EQ(CountOf(kSettingsChangesCode), 0u) << mode;
    }
}
