// kwvirpwu [--port N] [--verbose] [--settings <folder>] [--demo | --demo-once]: the stand-in
// driver daemon with a healthy driver suite behind it, in the foreground until SIGINT or SIGTERM.
#include "ControllerSim.h"
#include "Daemon.h"
#include "DemoGesture.h"
#include "DriverModel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "usage: kwvirpwu [--port N] [--verbose] [--settings <folder>]\n"
                      "       [--demo | --demo-once]  plays a touch gesture on two devices, again and again\n"
                      "                               or once, when a client asks for pointer data\n";

struct Options {
    std::uint16_t port = kwvirpwu::kDefaultPort;
    bool verbose = false;
    std::string settingsFolder = "/opt/kwvirplx";
    bool help = false;
    std::optional<kwvirpwu::DemoGesture::Repeat> demo;
};

void printLine(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Accepts only a whole decimal number from 0 to 65535, and leaves `port` untouched otherwise.
// Empty text, trailing characters as in "80x", or a value such as "70000" all return false.
bool parsePort(const char* text, std::uint16_t& port)
{
    char* end = nullptr;
    // Cleared first so that a nonzero errno after the call can only come from this strtol, for
    // example ERANGE on a very long digit string.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// False for an unknown option or a missing or bad value; "--help" ends the parsing.
bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc && !options.help; ++i) {
        const std::string option = argv[i];
        // The next argument is only looked at here. `++i` consumes it just when --port or
        // --settings accepts it, so "--port 8080 --verbose" skips "8080". A bad or missing value
        // falls to the last branch and fails the whole parse.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--help" || option == "-h")
            options.help = true;
        else if (option == "--verbose")
            options.verbose = true;
        else if (option == "--demo")
            options.demo = kwvirpwu::DemoGesture::Repeat::Forever;
        else if (option == "--demo-once")
            options.demo = kwvirpwu::DemoGesture::Repeat::Once;
        else if (option == "--port" && value && parsePort(value, options.port))
            ++i;
        else if (option == "--settings" && value && *value != '\0') {
            options.settingsFolder = value;
            ++i;
        } else
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    // A parse failure prints the usage text to stderr with exit status 2, while --help prints it
    // to stdout with status 0.
    if (!parseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    kwvirpwu::DriverModel model(options.settingsFolder);
    std::string error;
    // The default settings are written before anything else is set up, so a failure here exits
    // with status 1 before signals are blocked or the daemon exists.
    if (!model.writeDefaultSettings(error)) {
        std::fprintf(stderr, "kwvirpwu: %s\n", error.c_str());
        return 1;
    }

    // Blocked before the poll thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kwvirpwu::Daemon daemon(options.port);
    model.install(daemon);
    kwvirpwu::ControllerSim controllers(model);
    controllers.install(daemon);
    if (options.verbose) {
        daemon.setLogSink(printLine);
    }
    if (!daemon.start()) {
        // When start fails, the last recorded event, if there is one, becomes the error message.
        const std::vector<std::string> events = daemon.events();
        std::fprintf(stderr, "kwvirpwu: %s\n", events.empty() ? "cannot start" : events.back().c_str());
        return 1;
    }
    // Nothing reads the logs here; they would only grow.
    daemon.setKeepLogs(false);
    daemon.clearLogs();
    daemon.log("settings in " + model.settingsPath());
    std::unique_ptr<kwvirpwu::DemoGesture> demo;
    // The gesture player exists only with --demo or --demo-once. It is built after the daemon has
    // started and prints through the same line printer.
    if (options.demo)
        demo = std::make_unique<kwvirpwu::DemoGesture>(daemon, model, *options.demo, printLine);
    int received = 0;
    // Because both signals are blocked, they are not delivered with their default action. This
    // call waits for either one and then lets the shutdown below run.
    sigwait(&stopSignals, &received);
    // The gesture is destroyed first, while the daemon it was given is still running.
    demo.reset();
    daemon.stop();
    return 0;
}
