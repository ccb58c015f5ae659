/*
 * Runs a child program with posix_spawn, its standard output and error sharing one pipe, and
 * gathers that output into lines on a reader thread. The reader appends whole lines under the
 * mutex and notifies the condition variable; waitForMatch waits on it, searching only past the
 * last match so successive waits follow the output's order. waitForExit waits on a pidfd for the
 * end, reaps the child, then joins the reader so every line is in before the status is returned.
 * The destructor kills and reaps a child not yet reaped, then joins the reader.
 */
#include "Process.h"

#include "../support/Uninterrupted.h"
#include <algorithm>
#include <csignal>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The name is the part before '='; an entry with no '=' is all name.
std::string nameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

} // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Later entries replace earlier ones of the same name.
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        entries[nameOf(*entry)] = *entry;
    for (const std::string& entry : environment)
        entries[nameOf(entry)] = entry;
    std::vector<char*> env;
    // env points into the map's strings, which live until posix_spawn has returned.
    for (auto& entry : entries)
        env.push_back(entry.second.data());
    env.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child except as the dup2 copies, which do not
    // carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // Standard input is /dev/null, so the child never reads the test's input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int spawned = posix_spawn(&id, argv.front().c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so the reader sees end of file once the child's copies
    // close.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + argv.front());
    }
    // The reader thread owns out[0] and closes it at end of file.
    reader = std::thread(&Process::readOutput, this, out[0]);
}

Process::~Process()
{
    if (!reaped) {
        // SIGKILL then reap, so the child never outlives the object; the reader then ends as the
        // pipe closes.
        kill(id, SIGKILL);
        WaitpidUninterrupted(id, nullptr);
    }
    if (reader.joinable())
        reader.join();
}

void Process::signal(int number) const
{
    kill(id, number);
}

std::optional<int> Process::waitForExit(std::chrono::milliseconds timeout)
{
    if (reaped)
        return status;
    // The pidfd becomes readable when the process ends; if it cannot be opened, nothing is
    // returned, as for a child still running.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, id, 0));
    if (pidfd < 0)
        return std::nullopt;
    pollfd entry{pidfd, POLLIN, 0};
    const bool ended = PollUninterrupted(&entry, 1, static_cast<int>(timeout.count())) == 1;
    close(pidfd);
    int raw = 0;
    // The child counts as reaped only when the poll saw it end and waitpid returned its id.
    if (!ended || WaitpidUninterrupted(id, &raw) != id)
        return std::nullopt;
    reaped = true;
    // For example, a child ended by SIGKILL (9) gives 137, and exit(3) gives 3.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    reader.join();  // the output up to the end
    return status;
}

bool Process::waitForLine(const std::string& line, std::chrono::milliseconds timeout)
{
    return waitForMatch(true, line, timeout);
}

bool Process::waitForLineContaining(const std::string& part, std::chrono::milliseconds timeout)
{
    return waitForMatch(false, part, timeout);
}

bool Process::waitForMatch(bool whole, const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        // The search starts at `matched`, skipping lines an earlier wait has used.
        const auto found = std::find_if(output.begin() + static_cast<long>(matched), output.end(),
                                        [&](const std::string& line) {
                                            return whole ? line == text : line.find(text) != std::string::npos;
                                        });
        if (found == output.end())
            return false;
        // `matched` moves just past the line found, so the next wait needs a later line.
        matched = static_cast<std::size_t>(found - output.begin()) + 1;
        return true;
    });
}

std::vector<std::string> Process::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return output;
}

std::size_t Process::count(const std::string& line) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count(output.begin(), output.end(), line));
}

void Process::readOutput(int fd)
{
    std::string pending;
    char chunk[4096];
    ssize_t got;
    while ((got = Uninterrupted([&] { return read(fd, chunk, sizeof chunk); })) > 0) {
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t end;
        std::lock_guard<std::mutex> lock(mutex);
        // A partial last line stays in `pending`; text left without a final newline at end of file
        // is never added.
        while ((end = pending.find('\n')) != std::string::npos) {
            output.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        // Waiters are woken after each chunk read, whether or not it completed a line.
        changed.notify_all();
    }
    close(fd);
}

// Each line is followed by "\n", the last one too; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}
