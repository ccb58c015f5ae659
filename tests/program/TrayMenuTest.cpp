// The controller's tray menu and windows, in this process under an X server
// with a tray host, against the stand-in daemon.
#include "Daemon.h"
#include "DriverModel.h"
#include "KWReceiver.h"
#include "TrayHost.h"
#include "changehistorywindow.h"
#include "qmainwidget.h"
#include "settingsdialog.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <functional>

namespace {

// Checks the condition before pumping any events, so one that already holds returns at once.
// Otherwise it runs Qt events in slices of at most 10 ms between checks, so signals and window
// events the condition relies on are delivered on this thread. Once more than `timeout` has passed
// it returns false without checking again.
bool waitWithEvents(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The window Qt docks in the tray is mapped and has been drawn.
bool trayIconExposed()
{
    // The tray's window class is internal to Qt, so it is matched by class name. `windowHandle()`
    // is null until the widget has a native window, hence the check before `isExposed()`.
    for (const QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QSystemTrayIconSys") && widget->windowHandle() && widget->windowHandle()->isExposed())
            return true;
    return false;
}

// Integer halves: x 100 and width 25 give 112.
QPoint centreOf(const ScreenRect& place)
{
    return {place.x + place.width / 2, place.y + place.height / 2};
}

// A snapshot of one menu action, taken so tests compare plain values rather than live actions.
struct Entry {
    QString text;
    bool enabled;
    bool separator;
};

// Keeps the menu's order and includes separators, so indexes match what the user sees.
std::vector<Entry> entriesOf(const QMenu& menu)
{
    std::vector<Entry> entries;
    for (const QAction* action : menu.actions())
        entries.push_back({action->text(), action->isEnabled(), action->isSeparator()});
    return entries;
}

class TrayMenuTest : public ::testing::Test {
protected:
    // The variables must be set before the QApplication is built, because the platform plugin
    // reads them then. argc and argv are static because QApplication keeps referring to them for
    // its whole life.
    void SetUp() override
    {
        setenv("DISPLAY", tray.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Widgets only: the machine's GL driver stays unloaded.
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        static int argc = 1;
        static char name[] = "tray-menu-test";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        // Only the tray icon stays up, so closing the settings dialog or the history window would
        // otherwise end the event loop.
        QApplication::setQuitOnLastWindowClosed(false);

        std::string error;
        // The settings are written and the daemon is started before any library call; a failed
        // ASSERT leaves SetUp early, with the later pointers still null.
        ASSERT_TRUE(model.writeDefaultSettings(error)) << error;
        model.install(daemon);
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(KWInitializeVIRP());
        KWLoadSettings();
        KWInitializeTUIOServer();
        QMainWidget::initializeMainWidget();
        controller = QMainWidget::get();
        controller->CreateSystemTrayIcon();
        // The icon is found as a child of the controller and its menu is read from it. Every test
        // works on this one menu.
        icon = controller->findChild<QSystemTrayIcon*>();
        ASSERT_NE(icon, nullptr);
        menu = icon->contextMenu();
        ASSERT_NE(menu, nullptr);
    }

    void TearDown() override
    {
        // The controller's threads are stopped and joined before the library is deinitialised
        // underneath them.
        controller->stopThreads();
        controller->waitForThreads();
        KWDeinitializeVIRP(true);
        KWDeinitializeTUIO();
    }

    // Matches the exact text, mnemonic ampersand included. On a miss it records a non-fatal
    // failure and returns nullptr.
    QAction* action(const QString& text)
    {
        for (QAction* entry : menu->actions())
            if (entry->text() == text)
                return entry;
        ADD_FAILURE() << "no entry " << text.toStdString();
        return nullptr;
    }

    // Members are built in this order and destroyed in reverse. The X server with its tray host
    // exists before SetUp points DISPLAY at it, and the QApplication is destroyed before the
    // daemon, the model and the X server.
    TrayHost tray;
    kwvirpwu::Daemon daemon{kwvirpwu::kDefaultPort};
    kwvirpwu::DriverModel model{"/opt/kwvirplx"};
    std::unique_ptr<QApplication> application;
    QMainWidget* controller = nullptr;
    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;
};

TEST_F(TrayMenuTest, TheMenuHasItsEntriesInOrderAndALeftClickOpensIt)
{
    const std::vector<Entry> entries = entriesOf(*menu);
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0].text, "VIRP TUIO");
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_FALSE(entries[1].text.isEmpty());
    EXPECT_FALSE(entries[1].enabled);
    EXPECT_EQ(entries[2].text, "TUIO Server running on 127.0.0.1:3333");
    EXPECT_FALSE(entries[2].enabled);
    EXPECT_TRUE(entries[3].separator);
    EXPECT_EQ(entries[4].text, "&Settings...");
    EXPECT_EQ(entries[5].text, "&Change History");
    EXPECT_TRUE(entries[6].separator);
    EXPECT_EQ(entries[7].text, "&Quit");
    // Entries 4, 5 and 7 are the ones a user can pick; 0 to 2 are status lines and must stay
    // disabled.
    for (std::size_t i : {4u, 5u, 7u})
        EXPECT_TRUE(entries[i].enabled) << i;

    // The tray lays its icons out again after one docks, so the icon is
    // clicked where the tray shows it now, and again whenever it moves,
    // until the menu is about to show.
    bool aboutToShow = false;
    // The connection's context object is a local, so the connection goes away at the end of the
    // test together with the `aboutToShow` flag it writes.
    const QObject spy;
    QObject::connect(menu, &QMenu::aboutToShow, &spy, [&] { aboutToShow = true; });
    // The last place clicked. A new click is made only when the icon's centre differs from it, so
    // each place the icon takes gets exactly one click, not one every 10 ms.
    std::optional<QPoint> cursor;
    ASSERT_TRUE(waitWithEvents([&] {
        if (aboutToShow)
            return true;
        const std::optional<std::vector<ScreenRect>> docked =
            tray.desktop.waitForDockedIcons(1, std::chrono::milliseconds(0));
        if (!docked || !trayIconExposed() || cursor == centreOf(docked->front()))
            return false;
        cursor = centreOf(docked->front());
        tray.desktop.click(cursor->x(), cursor->y());
        return false;
    }));
    ASSERT_TRUE(menu->isVisible());
    // It opens at the mouse cursor, moved only as far as the screen needs.
    const QRect opened = menu->geometry();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // For example, on a screen 1024 wide (right edge 1023) with a menu 200 wide and the cursor at
    // x 1000, the left edge is min(1000, 824) = 824.
    EXPECT_EQ(opened.left(), std::min(cursor->x(), screen.right() + 1 - opened.width()));
    EXPECT_EQ(opened.top(), std::min(cursor->y(), screen.bottom() + 1 - opened.height()));
    menu->hide();
}

TEST_F(TrayMenuTest, OnlyAPlainClickOpensTheMenu)
{
    // Each reason is passed straight to the slot, with no real click. None of these four may show
    // the menu, and Trigger alone does.
    for (const auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::Context,
                              QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
        controller->trayIconActivated(reason);
        EXPECT_FALSE(menu->isVisible()) << reason;
    }
    controller->trayIconActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
}

TEST_F(TrayMenuTest, SettingsRunsTheDialogModallyWithTheEntriesDisabled)
{
    QAction* settings = action("&Settings...");
    std::vector<bool> enabledWhileOpen;
    bool sawDialog = false;
    // The dialog runs modally inside `trigger()`. Its own event loop fires this zero-delay timer
    // while it is open, and rejecting it lets `trigger()` return.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        sawDialog = dialog != nullptr && dialog->isVisible();
        for (const char* text : {"&Settings...", "&Change History", "&Quit"})
            enabledWhileOpen.push_back(action(text)->isEnabled());
        if (dialog)
            dialog->reject();
    });
    settings->trigger();
    EXPECT_TRUE(sawDialog);
    EXPECT_EQ(enabledWhileOpen, std::vector<bool>({false, false, false}));
    EXPECT_TRUE(settings->isEnabled());
    EXPECT_TRUE(action("&Quit")->isEnabled());
    // After it closes, no SettingsDialog is left among the controller's children, and the status
    // line is unchanged.
    EXPECT_EQ(controller->findChildren<SettingsDialog*>().size(), 0);
    EXPECT_EQ(entriesOf(*menu)[2].text, "TUIO Server running on 127.0.0.1:3333");
}

TEST_F(TrayMenuTest, ChangeHistoryOpensOneWindowAndShowsItAgain)
{
    action("&Change History")->trigger();
    // The second trigger must bring back the same window: the count stays 1 and the pointer kept
    // from the first trigger is visible again.
    auto windows = controller->findChildren<ChangeHistoryWindow*>();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_TRUE(windows.front()->isVisible());
    windows.front()->hide();
    action("&Change History")->trigger();
    EXPECT_EQ(controller->findChildren<ChangeHistoryWindow*>().size(), 1);
    EXPECT_TRUE(windows.front()->isVisible());
}

TEST_F(TrayMenuTest, QuitEndsTheEventLoop)
{
    // Queued so that Quit fires inside `exec()`. `exec()` must then return 0.
    QTimer::singleShot(0, action("&Quit"), &QAction::trigger);
    EXPECT_EQ(QApplication::exec(), 0);
}

} // namespace

// Servers that could not start keep trying, so the status entry is read
// whenever the menu opens.
TEST_F(TrayMenuTest, TheStatusEntryIsReadAnewWheneverTheMenuOpens)
{
    // Opens the menu through the Trigger path, so any refresh done on opening has run before entry
    // 2 is read.
    const auto statusShown = [&] {
        controller->trayIconActivated(QSystemTrayIcon::Trigger);
        EXPECT_TRUE(menu->isVisible());
        const QString text = entriesOf(*menu)[2].text;
        menu->hide();
        return text;
    };
    // The TUIO server is stopped and then started again, and each change must show at the next
    // opening.
    KWDeinitializeTUIO();
    EXPECT_EQ(statusShown(), "TUIO server not running");
    KWInitializeTUIOServer();
    EXPECT_EQ(statusShown(), "TUIO Server running on 127.0.0.1:3333");
}
