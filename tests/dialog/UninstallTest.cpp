// Uninstall runs on a copy of cat that a child process executes: the
// dialog's link to the running executable points at the child's.
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include <functional>

#include "DialogFixture.h"
#include "DialogWidgets.h"
#include "ModalAnswer.h"
#include "RunningCopy.h"

namespace {

// Upper bound on one run of the event loop: when it passes, RunUninstall returns -1, so a test
// that nothing ends fails on its exit code instead of hanging.
const int kLoopBoundMs = 30000;
// Exit code the tests' own handlers end the loop with; it differs from 0, the code the confirmed
// uninstall expects, and from -1, the bound's code, so it shows the dialog did not end the loop
// itself.
const int kNoQuit = 7;

// Looks up a box's button by its exact text and throws when none matches, so a missing button
// fails the test here instead of dereferencing null at the click.
QAbstractButton* ButtonNamed(QMessageBox& box, const QString& text)
{
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text)
            return button;
    throw std::runtime_error("no button " + text.toStdString());
}

// Fixture with one configured device and a shown SettingsDialog; the helpers below drive the
// uninstall question and check its outcome.
class UninstallTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        Start({"[virp\\parameters]\nNumber Of Devices=0x00000001", "[virp\\parameters\\1]\nDevice Name=One"});
        // Closing the dialog or a box must not end the loop on its own, so only explicit exit
        // calls decide what RunUninstall returns.
        QApplication::setQuitOnLastWindowClosed(false);
        dialog = std::make_unique<SettingsDialog>(nullptr);
        dialog->show();
    }

    void TearDown() override
    {
        // The dialog is destroyed before the base fixture tears down what its SetUp started.
        dialog.reset();
        DialogTest::TearDown();
    }

    // Clicks Uninstall in the dialog from the application's event loop and
    // runs that loop until something ends it; its exit code.
    int RunUninstall()
    {
        // The click is posted rather than made now, so the modal question it opens, and the
        // WhenModal handlers answering it, run inside the exec below.
        QTimer::singleShot(0, &Find<QPushButton>(*dialog, "uninstallButton"), &QPushButton::click);
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
        bound.start(kLoopBoundMs);
        // Returns the code of the first exit call: kNoQuit from a test handler, 0 from the program
        // ending its loop, -1 from the bound.
        return QApplication::exec();
    }

    // Answers the question with Uninstall, then the next box with OK, noting
    // its text, and ends the loop with kNoQuit.
    void ConfirmThenAcknowledgeFailure(QString& failureText)
    {
        // The second handler is registered only after the question has been answered, so it
        // catches the box that follows the question and not the question itself.
        WhenModal<QMessageBox>([&failureText](QMessageBox* question) {
            ButtonNamed(*question, "Uninstall")->click();
            WhenModal<QMessageBox>([&failureText](QMessageBox* failure) {
                failureText = failure->text();
                EXPECT_EQ(failure->windowTitle(), "");
                EXPECT_EQ(failure->icon(), QMessageBox::NoIcon);
                EXPECT_EQ(failure->standardButtons(), QMessageBox::Ok);
                failure->button(QMessageBox::Ok)->click();
                // The exit is posted, so the loop ends only after the failure box's click has been
                // handled.
                QTimer::singleShot(0, [] { QCoreApplication::exit(kNoQuit); });
            });
        });
    }

    // Uninstall must change no settings: nothing is pending and no request with either settings
    // code was counted.
    void ExpectNothingWritten()
    {
        EXPECT_FALSE(ChangesPending());
        EXPECT_EQ(CountOf(kSettingsChangesCode), 0u);
        EXPECT_EQ(CountOf(kApplyNoReloadCode), 0u);
    }

    std::unique_ptr<SettingsDialog> dialog;
};

// Any stat failure, not only a missing file, reads as absent.
bool Exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

}  // namespace

TEST_F(UninstallTest, QuestionDeclinedInAnyWayDoesNothing)
{
    RunningCopy copy(scratch / "viewer");
    // Points the dialog's link to its running executable at the child copy's.
    seams.ownExecutableLinkAt(copy.executableLink());
    const std::vector<std::pair<const char*, std::function<void(QMessageBox&)>>> ways = {
        {"Cancel", [](QMessageBox& box) { ButtonNamed(box, "Cancel")->click(); }},
        {"Escape",
         [](QMessageBox& box) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&box, &escape);
         }},
        {"close button", [](QMessageBox& box) { box.close(); }},
    };
    // Every way runs in turn on the same dialog and the same running copy, so each must leave both
    // as they were.
    for (const auto& way : ways) {
        SCOPED_TRACE(way.first);
        bool asked = false;
        WhenModal<QMessageBox>([&](QMessageBox* box) {
            asked = true;
            EXPECT_EQ(box->text(), "Are you sure you want to uninstall VIRP TUIO?");
            EXPECT_EQ(box->parentWidget(), nullptr);
            EXPECT_EQ(box->windowTitle(), "");
            EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
            ASSERT_EQ(box->buttons().size(), 2);
            EXPECT_EQ(box->buttonRole(ButtonNamed(*box, "Uninstall")), QMessageBox::AcceptRole);
            EXPECT_EQ(box->buttonRole(ButtonNamed(*box, "Cancel")), QMessageBox::RejectRole);
            // With Cancel as the default button, pressing Enter declines as well.
            EXPECT_EQ(box->defaultButton(), ButtonNamed(*box, "Cancel"));
            way.second(*box);
            QTimer::singleShot(0, [] { QCoreApplication::exit(kNoQuit); });
        });
        EXPECT_EQ(RunUninstall(), kNoQuit);
        EXPECT_TRUE(asked);
        EXPECT_TRUE(Exists(copy.path()));
        EXPECT_TRUE(dialog->isVisible());
    }
    // Checked once, after all three ways have declined.
    ExpectNothingWritten();
}

TEST_F(UninstallTest, ConfirmedUninstallDeletesTheRunningExecutableAndEndsTheProgram)
{
    RunningCopy copy(scratch / "viewer");
    // An unrelated file next to the executable must survive, so only the executable is removed.
    WriteFile(scratch / "bystander", "stays");
    seams.ownExecutableLinkAt(copy.executableLink());
    WhenModal<QMessageBox>([](QMessageBox* question) { ButtonNamed(*question, "Uninstall")->click(); });
    // 0 can only come from the program ending its own loop, since the test's handler here never
    // calls exit.
    EXPECT_EQ(RunUninstall(), 0) << "the program's event loop ends";
    EXPECT_FALSE(Exists(copy.path()));
    EXPECT_TRUE(Exists(scratch / "bystander"));
    EXPECT_TRUE(Exists(SettingsFile()));
    EXPECT_FALSE(dialog->isVisible());
    // The dialog closes as rejected, not accepted, when the program ends.
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    ExpectNothingWritten();
}

TEST_F(UninstallTest, ExecutableReplacedSinceItStartedIsKeptAndTheFailureShown)
{
    RunningCopy copy(scratch / "viewer");
    // Unlinking the file while the child still runs it, then writing a new file under the same
    // path, replaces the executable.
    ASSERT_EQ(std::remove(copy.path().c_str()), 0);
    WriteFile(copy.path(), "a newer program");
    // The kernel now names the executable with this suffix.
    const std::string namedLikeTheLink = copy.path() + " (deleted)";
    // A real file carries the very name the link now reports, so deleting by that name would hit
    // someone else's file.
    WriteFile(namedLikeTheLink, "someone else's file");
    seams.ownExecutableLinkAt(copy.executableLink());
    QString failure;
    ConfirmThenAcknowledgeFailure(failure);
    EXPECT_EQ(RunUninstall(), kNoQuit);
    EXPECT_EQ(failure, "Uninstallation failed. Couldn't delete VIRP TUIO executable file.");
    EXPECT_EQ(ReadFile(copy.path()), "a newer program");
    EXPECT_EQ(ReadFile(namedLikeTheLink), "someone else's file");
    EXPECT_TRUE(dialog->isVisible());
    ExpectNothingWritten();
}

TEST_F(UninstallTest, WithoutTheKernelsLinkNothingIsDeleted)
{
    RunningCopy copy(scratch / "viewer");
    seams.ownExecutableLinkAt(copy.executableLink());
    // With the child stopped, the link the dialog was given no longer leads to a running
    // executable.
    copy.stop();
    QString failure;
    ConfirmThenAcknowledgeFailure(failure);
    EXPECT_EQ(RunUninstall(), kNoQuit);
    EXPECT_EQ(failure, "Uninstallation failed. Couldn't delete VIRP TUIO executable file.");
    EXPECT_TRUE(Exists(copy.path()));
    EXPECT_TRUE(dialog->isVisible());

    // The dialog stays usable.
    ClickOk(*dialog);
    // After the failure the dialog still accepts through OK.
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}
