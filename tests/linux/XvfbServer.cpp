/*
 * Starts Xvfb on whatever display number it picks, waits until it reports that number, and keeps
 * it as ":N". The number arrives over a pipe that the child sees as descriptor 3. If nothing is
 * reported, the process is killed and reaped before the constructor throws. The destructor ends
 * the server with SIGTERM and reaps it.
 */
#include "XvfbServer.h"

#include "../support/Uninterrupted.h"
#include <csignal>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
constexpr int displayFd = 3;
constexpr int startTimeoutMs = 30000;
} // namespace

XvfbServer::XvfbServer(const std::string& screen)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The adddup2 action clears close-on-exec on descriptor 3, so Xvfb inherits the write end
    // under that number.
    posix_spawn_file_actions_adddup2(&actions, ends[1], displayFd);
    // Xvfb's output is discarded so it does not mix with the test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(displayFd);
    // -terminate ends the server with its last client, so it does not outlive
    // a test process that dies early.
    std::vector<const char*> args{"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp",
                                  "-terminate", "-screen", "0", screen.c_str(), nullptr};
    // posix_spawnp finds Xvfb through PATH.
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr,
                                     const_cast<char* const*>(args.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without the parent's copy of the write end, the read loop sees end of file once Xvfb exits.
    close(ends[1]);
    if (spawned != 0) {
        close(ends[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    char c;
    pollfd ready{ends[0], POLLIN, 0};
    // Reads one byte at a time up to the newline, end of file, or a poll that waits 30 s with no
    // byte; "42\n" gives ":42".
    while (PollUninterrupted(&ready, 1, startTimeoutMs) == 1 && Uninterrupted([&] { return read(ends[0], &c, 1); }) == 1
           && c != '\n')
        number += c;
    close(ends[0]);
    if (number.empty()) {
        // The server is reaped here because the destructor does not run after a constructor
        // throws.
        kill(pid, SIGKILL);
        WaitpidUninterrupted(pid, nullptr);
        throw std::runtime_error("Xvfb did not report a display");
    }
    name = ":" + number;
}

XvfbServer::~XvfbServer()
{
    kill(pid, SIGTERM);
    WaitpidUninterrupted(pid, nullptr);
}
