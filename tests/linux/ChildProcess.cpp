/*
 * Starts a program with its stdin and stdout on pipes, checks that it runs with a one-byte echo,
 * and later kills and reaps it. The constructor either leaves a running, echoing child with both
 * parent pipe ends open, or it throws after closing what it opened. stop and the destructor share
 * id, which is -1 once no child is left to reap.
 */
#include "ChildProcess.h"

#include "../support/Uninterrupted.h"
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
constexpr int echoTimeoutMs = 10000;
} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& program)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawn needs a null-terminated argv; the pointers point into argv's strings, which
    // outlive the call.
    args.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicated descriptors lose close-on-exec, so the child keeps only its stdin and stdout
    // from these pipes.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&id, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the child's ends here lets a read on output see end of file once the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    input = toChild[1];
    output = fromChild[0];
    if (spawned != 0) {
        // With -1 there is no child, so stop and the destructor do not signal anything.
        id = -1;
        close(input);
        close(output);
        throw std::runtime_error("posix_spawn " + program);
    }
    char echo = 'x';
    pollfd ready{output, POLLIN, 0};
    // Writing a byte, waiting at most ten seconds for it, and reading it back shows the program is
    // running and copying its input.
    if (Uninterrupted([&] { return write(input, &echo, 1); }) != 1 || PollUninterrupted(&ready, 1, echoTimeoutMs) != 1
        || Uninterrupted([&] { return read(output, &echo, 1); }) != 1) {
        stop();
        close(input);
        close(output);
        throw std::runtime_error(program + " did not echo");
    }
}

ChildProcess::~ChildProcess()
{
    stop();
    close(input);
    close(output);
}

void ChildProcess::stop()
{
    // This guard is needed because kill with 0 or -1 signals a whole process group or every
    // process.
    if (id <= 0)
        return;
    kill(id, SIGKILL);
    WaitpidUninterrupted(id, nullptr);
    id = -1;
}

void ChildProcess::killToZombie()
{
    kill(id, SIGKILL);
    siginfo_t info;
    // WNOWAIT waits for the exit but leaves the zombie unreaped. id stays set, so the destructor's
    // stop still reaps it.
    waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOWAIT);
}
