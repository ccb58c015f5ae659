#include "XvfbServer.h"

#include <csignal>
#include <stdexcept>

namespace {

constexpr std::chrono::milliseconds kStartPatience{30000};
constexpr int kAttempts = 3;

}  // namespace

// Servers started at the same moment may pick the same display number, and
// all but one then fail; another try picks a free one.
XvfbServer::XvfbServer(const std::string& screen)
{
    for (int attempt = 1; name.empty(); ++attempt) {
        // -terminate ends the server with its last client, so it does not
        // outlive a test process that dies early. Xvfb writes its display
        // number once it accepts connections.
        server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-terminate", "-screen",
                                     "0", screen},
            ErrorsApart());
        const std::optional<std::string> number = server->nextLine(kStartPatience);
        if (number && !number->empty())
            name = ":" + *number;
        else if (attempt == kAttempts)
            throw std::runtime_error("Xvfb did not report a display");
    }
}

XvfbServer::~XvfbServer()
{
    server->signal(SIGTERM);
    server->waitForExit();
}
