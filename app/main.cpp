// VIRP-TUIO-Server: forwards the touches of the VIRP driver as TUIO cursors.
#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "KWReceiver.h"
#include "cmdline.h"
#include "linux/linuxMisc.h"
#include "prefs.h"
#include "qmainwidget.h"

void signalHandler(int signal);

namespace {

std::atomic<int> exitcode{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes the exit status");

// The signal handler writes one byte naming the signal; the GUI thread reads them.
int signalPipe[2] = {-1, -1};

// Runs on the GUI thread for the bytes the signal handler wrote.
void onSignalsReceived()
{
    unsigned char signalNumber;
    while (read(signalPipe[0], &signalNumber, 1) == 1) {
        qDebug().nospace() << "Received " << strsignal(signalNumber) << "... exiting...";
        QCoreApplication::quit();
    }
}

// The pipe and its notifier exist before the handler is installed.
void installSignalHandling()
{
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        qDebug() << "Cannot create the signal pipe:" << strerror(errno);
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, onSignalsReceived);
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGHUP, SIGTERM, SIGINT, SIGQUIT})
        sigaction(signalNumber, &action, nullptr);
}

// Qt's default platform ends the process when it finds no X display. With
// none there and no platform chosen by the user, the program runs on the
// offscreen platform, where no window is seen. True when it chose it.
bool chooseOffscreenWithoutDisplay()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || x11DisplayAvailable())
        return false;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}

// True on the platforms that show no window to anyone.
bool windowsUnseen()
{
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

// Where nobody could close the box, the text goes to standard error and the
// program ends at once. A signal ends the box with the program.
void reportStartFailure()
{
    char settingsProblem[1024];
    if (KWApiGetSettingsProblem(settingsProblem, sizeof settingsProblem))
        qDebug("%s", settingsProblem);
    const char* const text =
        "VIRP-TUIO-Server failed to start due to a critical error.\n"
        "Reason: Could not initialize the VIRP.";
    if (windowsUnseen()) {
        qDebug("%s", text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, "VIRP-TUIO-Server", text, QMessageBox::Ok);
    box.exec();
}

void shutDown()
{
    QMainWidget* controller = QMainWidget::get();
    controller->stopThreads();
    qDebug() << "Exiting...";
    controller->waitForThreads();
    KWDeinitializeVIRP(true);
    KWDeinitializeTUIO();
}

}  // namespace

void signalHandler(int signal)
{
    const int savedErrno = errno;
    exitcode = signal;
    const unsigned char signalNumber = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up; the status is recorded either way.
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &signalNumber, 1);
    errno = savedErrno;
}

int main(int argc, char** argv)
{
    const bool choseOffscreen = chooseOffscreenWithoutDisplay();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // "-platform" on the command line wins over the choice.
    const bool noDisplay = choseOffscreen && QGuiApplication::platformName() == "offscreen";
    bool showIcon = true;
    if (!parseArgs(showIcon, argc, argv))
        return 0;
    if (showIcon && noDisplay) {
        qDebug("The tray icon needs a desktop, and no X display can be opened: run with --no-icon to go on without it.");
        return 0;
    }
    installSignalHandling();

    qDebug() << "Starting VIRP TUIO... built" << __TIME__ << __DATE__;
    qDebug() << "...connecting to the VIRP";
    if (!KWInitializeVIRP()) {
        qDebug() << "Failed to connect to the VIRP! exiting...";
        reportStartFailure();
        // The failed opening leaves the link's thread trying; it must end
        // before the library's globals are destroyed.
        KWDeinitializeVIRP(false);
        return exitcode;
    }
    KWLoadSettings();
    KWInitializeTUIOServer();
    qDebug() << "Running...";
    QMainWidget::initializeMainWidget();
    if (showIcon) {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            qDebug("No system tray is available yet: the tray icon appears once a system tray starts.");
        QMainWidget::get()->CreateSystemTrayIcon();
    }
    application.exec();

    shutDown();
    return exitcode;
}
