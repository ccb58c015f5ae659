#include "ChildProcess.h"
#include "DriverFixture.h"

namespace {

struct Ended {
    int status = -1;  // the exit status, -1 when the child did not end
    std::string out;
    std::string err;
};

}  // namespace

class ApplyExitTest : public DriverTest {
protected:
    // Runs the child on this fixture's daemon and folders and waits until it
    // has ended.
    Ended RunChild(const std::string& mode)
    {
        ChildProcess child({APPLY_EXIT_CHILD, std::to_string(daemon.port()), scratch.path(), mode}, ErrorsApart());
        Ended ended;
        const std::optional<int> status = child.waitForExit();
        if (!status) {
            ADD_FAILURE() << "the child did not end";
            return ended;
        }
        ended.status = *status;
        ended.out = joined(child.lines());
        ended.err = joined(child.errorLines());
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
