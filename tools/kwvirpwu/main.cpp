// kwvirpwu [--port N] [--verbose]: the stand-in driver daemon, in the foreground until
// SIGINT or SIGTERM.
#include "Daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "usage: kwvirpwu [--port N] [--verbose]\n";

bool parsePort(const char* text, std::uint16_t& port)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint16_t port = kwvirpwu::kDefaultPort;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--verbose")
            verbose = true;
        else if (!(option == "--port" && i + 1 < argc && parsePort(argv[++i], port))) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    // Blocked before the poll thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kwvirpwu::Daemon daemon(port);
    if (verbose) {
        daemon.setLogSink([](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
    }
    if (!daemon.start()) {
        const std::vector<std::string> events = daemon.events();
        std::fprintf(stderr, "kwvirpwu: %s\n", events.empty() ? "cannot start" : events.back().c_str());
        return 1;
    }
    // Nothing reads the logs here; they would only grow.
    daemon.setKeepLogs(false);
    daemon.clearLogs();
    int received = 0;
    sigwait(&stopSignals, &received);
    daemon.stop();
    return 0;
}
