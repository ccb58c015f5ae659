/*
 * Runs a program for a test with posix_spawn, its standard output (and standard error, unless read
 * apart) in a pipe read by a background thread into a list of lines, and its standard input either
 * a pipe or /dev/null. Reader threads append lines under one mutex and notify a condition
 * variable; the wait and next methods block on it until a line past the stream's matched index
 * appears, then move that index on. Reaping joins the reader threads, so once a status is known
 * all output is in the lists. The destructor kills and reaps a process not reaped yet.
 */
#include "ChildProcess.h"
#include "Uninterrupted.h"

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

// How long EchoingCat waits for its echoed line.
constexpr std::chrono::milliseconds kEchoPatience{10000};

std::string nameOf(const std::string& entry)
{
    // With no '=', find gives npos and the whole entry is the name.
    return entry.substr(0, entry.find('='));
}

// The test's environment with the entries given, later entries replacing
// earlier ones of the same name, and without the names removed.
std::vector<std::string> environmentWith(const std::vector<std::string>& more,
                                         const std::vector<std::string>& removed)
{
    // Keyed by name so later entries replace earlier ones; the result comes out sorted by name,
    // not in environ's order.
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        entries[nameOf(*entry)] = *entry;
    for (const std::string& entry : more)
        entries[nameOf(entry)] = entry;
    for (const std::string& name : removed)
        entries.erase(name);
    std::vector<std::string> all;
    for (auto& entry : entries)
        all.push_back(entry.second);
    return all;
}

// The pointers point into the strings, so these must outlive the spawn call; the array ends with
// the null that exec-style calls require.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> all;
    for (std::string& text : strings)
        all.push_back(text.data());
    all.push_back(nullptr);
    return all;
}

void makePipe(int ends[2])
{
    // Close-on-exec keeps the parent's pipe ends out of every spawned program, so another child
    // holding a write end cannot keep a reader from seeing end of file; dup2 in the child clears
    // the flag on the copies.
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
    : ChildProcess(argv, ChildOptions{environment, {}, false, false, {}})
{
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
{
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = environmentWith(options.environment, options.removed);
    const std::string program = options.program.empty() ? argv.front() : options.program;

    int out[2];
    // Unused pipes stay at -1, which the closing loops below skip.
    int err[2] = {-1, -1};
    int in[2] = {-1, -1};
    makePipe(out);
    if (options.errorsApart)
        makePipe(err);
    if (options.input)
        makePipe(in);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Without errorsApart both streams share one pipe, so error lines are interleaved in lines().
    posix_spawn_file_actions_adddup2(&actions, options.errorsApart ? err[1] : out[1], STDERR_FILENO);
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // posix_spawn returns an error number instead of setting errno; the pointer arrays live until
    // the end of this statement.
    const int spawned = posix_spawn(&id, program.c_str(), &actions, nullptr, pointers(arguments).data(),
                                    pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends, or the reader would never see end of file while the
    // parent still held a write end.
    for (int end : {out[1], err[1], in[0]})
        if (end >= 0)
            close(end);
    // Stored before the failure check so the cleanup loop closes it too.
    input = in[1];
    if (spawned != 0) {
        for (int end : {out[0], err[0], input})
            if (end >= 0)
                close(end);
        throw std::runtime_error("cannot start " + program);
    }
    output.reader = std::thread(&ChildProcess::read, this, out[0], std::ref(output));
    if (options.errorsApart)
        errors.reader = std::thread(&ChildProcess::read, this, err[0], std::ref(errors));
}

ChildProcess::~ChildProcess()
{
    stop();
}

void ChildProcess::signal(int number) const
{
    kill(id, number);
}

bool ChildProcess::write(const std::string& bytes)
{
    // A short write counts as failure, as does having no input pipe.
    return input >= 0
           && Uninterrupted([&] { return ::write(input, bytes.data(), bytes.size()); })
                  == static_cast<ssize_t>(bytes.size());
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (reaped)
        return status;
    // A pidfd becomes readable when the process ends, which gives a time-out without polling
    // waitpid; waitpid is called only after that, so it does not block.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, id, 0));
    if (pidfd < 0)
        return std::nullopt;
    pollfd entry{pidfd, POLLIN, 0};
    const bool ended = PollUninterrupted(&entry, 1, static_cast<int>(timeout.count())) == 1;
    close(pidfd);
    int raw = 0;
    if (!ended || WaitpidUninterrupted(id, &raw) != id)
        return std::nullopt;
    reap(raw);
    return status;
}

void ChildProcess::stop()
{
    if (!reaped) {
        // SIGKILL cannot be caught, so the blocking wait below returns.
        kill(id, SIGKILL);
        int raw = 0;
        WaitpidUninterrupted(id, &raw);
        reap(raw);
    }
}

void ChildProcess::killToZombie()
{
    kill(id, SIGKILL);
    siginfo_t info;
    // WNOWAIT leaves the child waitable, so it stays a zombie; reaped stays false and the
    // destructor still reaps it.
    Uninterrupted([&] { return waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOWAIT); });
}

// The output up to the end is read before the status counts as known.
void ChildProcess::reap(int raw)
{
    reaped = true;
    // A process killed by SIGKILL (9) gets 128 + 9 = 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (input >= 0)
        close(input);
    input = -1;
    for (Stream* stream : {&output, &errors})
        if (stream->reader.joinable())
            stream->reader.join();
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout)
{
    return waitForMatch(true, line, timeout);
}

bool ChildProcess::waitForLineContaining(const std::string& part, std::chrono::milliseconds timeout)
{
    return waitForMatch(false, part, timeout);
}

bool ChildProcess::waitForMatch(bool whole, const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        // Searching from matched means a line found once is never found again; with lines a, b, a,
        // two waits for "a" find index 0 then 2, leaving matched at 3.
        const auto found = std::find_if(output.lines.begin() + static_cast<long>(output.matched), output.lines.end(),
                                        [&](const std::string& line) {
                                            return whole ? line == text : line.find(text) != std::string::npos;
                                        });
        if (found == output.lines.end())
            return false;
        output.matched = static_cast<std::size_t>(found - output.lines.begin()) + 1;
        return true;
    });
}

std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds timeout)
{
    return next(output, timeout);
}

std::optional<std::string> ChildProcess::nextErrorLine(std::chrono::milliseconds timeout)
{
    return next(errors, timeout);
}

std::optional<std::string> ChildProcess::next(Stream& stream, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // nextLine shares matched with the waits above; nothing is returned on time-out or when the
    // stream ended with no line left.
    if (!changed.wait_for(lock, timeout, [&] { return stream.matched < stream.lines.size() || stream.ended; })
        || stream.matched == stream.lines.size())
        return std::nullopt;
    return stream.lines[stream.matched++];
}

std::vector<std::string> ChildProcess::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return output.lines;
}

std::vector<std::string> ChildProcess::errorLines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return errors.lines;
}

std::size_t ChildProcess::count(const std::string& line) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Counts every equal line, including those before matched.
    return static_cast<std::size_t>(std::count(output.lines.begin(), output.lines.end(), line));
}

// A last line without its line feed counts too.
void ChildProcess::read(int fd, Stream& stream)
{
    std::string pending;
    char chunk[4096];
    ssize_t got;
    // Lines are split and published after each chunk, so a line split across two reads appears
    // only when its line feed arrives.
    while ((got = Uninterrupted([&] { return ::read(fd, chunk, sizeof chunk); })) > 0) {
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t end;
        std::lock_guard<std::mutex> lock(mutex);
        while ((end = pending.find('\n')) != std::string::npos) {
            stream.lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        changed.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    // Setting ended and notifying wakes next() callers waiting on a stream that will grow no more.
    if (!pending.empty())
        stream.lines.push_back(pending);
    stream.ended = true;
    changed.notify_all();
}

EchoingCat::EchoingCat(const std::vector<std::string>& argv, const std::string& program)
    : ChildProcess(argv, ChildOptions{{}, program, false, true, {}})
{
    // Standard input is a pipe, so the echoed "x" shows the program is running and reading.
    if (!write("x\n") || !waitForLine("x", kEchoPatience))
        throw std::runtime_error(program + " did not echo");
}

// Each line gets its own line feed; no lines give an empty string.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}
