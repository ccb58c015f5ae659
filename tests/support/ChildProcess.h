#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

constexpr std::chrono::milliseconds kPatience{20000};

struct ChildOptions {
    // NAME=VALUE entries added to the test's own environment.
    std::vector<std::string> environment;
    // The file executed; argv[0] when empty.
    std::string program;
    // Standard error into errorLines() instead of lines().
    bool errorsApart = false;
    // Standard input a pipe written by write(), else /dev/null.
    bool input = false;
    // Names taken out of the environment, after the entries above are added.
    std::vector<std::string> removed;
};

// Standard error read apart from standard output.
inline ChildOptions ErrorsApart(std::vector<std::string> environment = {})
{
    ChildOptions options;
    options.environment = std::move(environment);
    options.errorsApart = true;
    return options;
}

// A program run by a test: its output is read into lists of lines; killed
// and reaped when the object goes.
class ChildProcess {
public:
    // argv[0] is the program's path and the name it runs under.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return id; }
    void signal(int number) const;
    bool write(const std::string& bytes);

    // The exit status, 128 + the signal when a signal ended it; nothing when
    // it still runs after the time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = kPatience);
    // Kills and reaps the process now, so its /proc entry is gone.
    void stop();
    // Kills the process and waits until it is a zombie, without reaping it.
    void killToZombie();

    // True once a line of output after the last one found equals `line`
    // (or contains `part`), so consecutive waits check the lines' order.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = kPatience);
    bool waitForLineContaining(const std::string& part, std::chrono::milliseconds timeout = kPatience);
    // The line after the last one found or taken; nothing once the stream
    // has ended or the time-out passed.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = kPatience);
    std::optional<std::string> nextErrorLine(std::chrono::milliseconds timeout = kPatience);

    std::vector<std::string> lines() const;
    std::vector<std::string> errorLines() const;
    std::size_t count(const std::string& line) const;

private:
    struct Stream {
        std::vector<std::string> lines;
        std::size_t matched = 0;  // lines before this index have been found or taken
        bool ended = false;
        std::thread reader;
    };

    void read(int fd, Stream& stream);
    bool waitForMatch(bool whole, const std::string& text, std::chrono::milliseconds timeout);
    std::optional<std::string> next(Stream& stream, std::chrono::milliseconds timeout);
    void reap(int raw);

    pid_t id = -1;
    int input = -1;
    bool reaped = false;
    std::optional<int> status;
    mutable std::mutex mutex;
    std::condition_variable changed;
    Stream output;
    Stream errors;
};

// /bin/cat, or a copy of it, for the tests of what /proc tells about a
// process. Returns once the process echoed a line, so its program has been
// executed and /proc shows its command line and executable.
class EchoingCat : public ChildProcess {
public:
    explicit EchoingCat(const std::vector<std::string>& argv, const std::string& program = "/bin/cat");
};

std::string joined(const std::vector<std::string>& lines);
