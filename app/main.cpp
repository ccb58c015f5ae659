// VIRP-TUIO-Server: forwards the touches of the VIRP driver as TUIO cursors.
#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "KWReceiver.h"
#include "prefs.h"
#include "qmainwidget.h"

bool argEqualsAny(char* arg, const char* a, const char* b);
bool boolValueFromArg(char* arg, bool& error);
bool parseArgs(bool& showIcon, int argc, char** argv);
void signalHandler(int signal);

namespace {

std::atomic<int> exitcode{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes the exit status");

// The signal handler writes one byte naming the signal; the GUI thread reads them.
int signalPipe[2] = {-1, -1};

const char* const usageLines[] = {
    "Usage:  VIRP TUIO [OPTIONS]",
    "Options:",
    " -b, --bind-address      Specify host / bind address of TUIO server",
    " -p, --port              Specify port of TUIO server",
    " -i, --no-icon           Runs application purely in the background with",
    "                         no menu bar icon.",
    " -m, --mouse-emulation   Specify 1 or 0 to set whether mouse emulation will",
    "                         be enabled at startup.",
    " -n, --no-mouse-in-apps  Specify one or more process names.  Whenever a process",
    "                         matching one of the names is frontmost mouse emulation",
    "                         will be automatically disabled.",
    " -r, --use-virp-rate     Specify 1 or 0 to set whether TUIO packets will be sent",
    "                         out at the same rate as the VIRP data rate.",
    " -h, --help              Displays this message",
};

void printUsage()
{
    for (const char* line : usageLines)
        qDebug("%s", line);
}

const char* boolOptionKey(char* arg)
{
    if (argEqualsAny(arg, "--mouse-emulation", "-m"))
        return "tuio mouse emulation";
    if (argEqualsAny(arg, "--hide-cursor", "-c"))
        return "tuio hide cursor";
    if (argEqualsAny(arg, "--use-virp-rate", "-r"))
        return "tuio send packets at virp rate";
    return nullptr;
}

// The arguments from argv[index] up to the next one that begins with "-".
QStringList namesFrom(int& index, int argc, char** argv)
{
    QStringList names;
    while (index < argc && argv[index][0] != '-')
        names << QString::fromUtf8(argv[index++]);
    return names;
}

// One option at argv[index]; moves index past it. False for an error.
bool parseOption(bool& showIcon, int& index, int argc, char** argv)
{
    char* arg = argv[index++];
    if (arg[0] != '-' || argEqualsAny(arg, "-h", "--help"))
        return false;
    if (std::strlen(arg) > 4 && std::strncmp(arg, "-psn", 4) == 0)
        return true;
    if (argEqualsAny(arg, "--no-icon", "-i")) {
        showIcon = false;
        return true;
    }
    if (index == argc)
        return false;
    if (argEqualsAny(arg, "--no-mouse-in-apps", "-n")) {
        prefOverrideSetting("tuio apps without mouse emulation", namesFrom(index, argc, argv));
        return true;
    }
    char* value = argv[index++];
    if (argEqualsAny(arg, "--bind-address", "-b")) {
        prefOverrideSetting("tuio host", QString::fromUtf8(value));
        return true;
    }
    if (argEqualsAny(arg, "--port", "-p")) {
        prefOverrideSetting("tuio port", static_cast<int>(std::strtol(value, nullptr, 10)));
        return true;
    }
    const char* key = boolOptionKey(arg);
    bool error = false;
    const bool enabled = key ? boolValueFromArg(value, error) : false;
    if (!key || error)
        return false;
    prefOverrideSetting(key, enabled);
    return true;
}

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

void showStartFailure()
{
    QMessageBox box(QMessageBox::Critical, "VIRP-TUIO-Server",
                    "VIRP-TUIO-Server failed to start due to a critical error.\n"
                    "Reason: Could not initialize the VIRP.",
                    QMessageBox::Ok);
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

bool argEqualsAny(char* arg, const char* a, const char* b)
{
    return std::strcmp(arg, a) == 0 || std::strcmp(arg, b) == 0;
}

bool boolValueFromArg(char* arg, bool& error)
{
    if (strcasecmp(arg, "on") == 0)
        return true;
    if (strcasecmp(arg, "off") == 0)
        return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(arg, &end, 10);
    if (end != arg && *end == '\0' && errno == 0 && (number == 0 || number == 1))
        return number == 1;
    error = true;
    return false;
}

bool parseArgs(bool& showIcon, int argc, char** argv)
{
    int index = 1;
    while (index < argc) {
        if (!parseOption(showIcon, index, argc, argv)) {
            printUsage();
            return false;
        }
    }
    return true;
}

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
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    bool showIcon = true;
    if (!parseArgs(showIcon, argc, argv))
        return 0;
    installSignalHandling();

    qDebug() << "Starting VIRP TUIO... built" << __TIME__ << __DATE__;
    qDebug() << "...connecting to the VIRP";
    if (!KWInitializeVIRP()) {
        qDebug() << "Failed to connect to the VIRP! exiting...";
        showStartFailure();
        // The failed opening leaves the link's thread trying; it must end
        // before the library's globals are destroyed.
        KWDeinitializeVIRP(false);
        return 0;
    }
    KWLoadSettings();
    KWInitializeTUIOServer();
    qDebug() << "Running...";
    QMainWidget::initializeMainWidget();
    if (showIcon)
        QMainWidget::get()->CreateSystemTrayIcon();
    application.exec();

    shutDown();
    return exitcode;
}
