#include "RunningCopy.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kEchoTimeoutMs = 20000;

std::string LinkTarget(const std::string& link)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}  // namespace

RunningCopy::RunningCopy(const std::string& path) : copy(path)
{
    std::filesystem::copy_file("/bin/cat", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    char* argv[] = {const_cast<char*>(copy.c_str()), nullptr};
    const int spawned = posix_spawn(&id, copy.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    input = toChild[1];
    output = fromChild[0];
    if (spawned != 0)
        fail("cannot start " + copy);
    char byte = 'x';
    pollfd ready{output, POLLIN, 0};
    if (write(input, &byte, 1) != 1 || poll(&ready, 1, kEchoTimeoutMs) != 1 || read(output, &byte, 1) != 1)
        fail(copy + " did not echo");
    if (LinkTarget(executableLink()) != copy)
        fail(executableLink() + " does not name " + copy);
}

void RunningCopy::fail(const std::string& why)
{
    stop();
    close(input);
    close(output);
    throw std::runtime_error(why);
}

RunningCopy::~RunningCopy()
{
    stop();
    close(input);
    close(output);
}

void RunningCopy::stop()
{
    if (id <= 0)
        return;
    kill(id, SIGKILL);
    waitpid(id, nullptr, 0);
    id = -1;
}
