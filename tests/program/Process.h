#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

constexpr std::chrono::milliseconds kPatience{20000};

// A program run by a test: standard output and error go into one list of
// lines; killed and reaped when the object goes.
class Process {
public:
    // argv[0] is the program's path and the name it runs under; environment
    // entries NAME=VALUE are added to the test's own.
    explicit Process(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return id; }
    void signal(int number) const;

    // The exit status, 128 + the signal when a signal ended it; nothing when
    // it still runs after the time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = kPatience);

    // True once a line of output after the last one found equals `line`
    // (or contains `part`), so consecutive waits check the lines' order.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = kPatience);
    bool waitForLineContaining(const std::string& part,
                               std::chrono::milliseconds timeout = kPatience);
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;

private:
    void readOutput(int fd);
    bool waitForMatch(bool whole, const std::string& text, std::chrono::milliseconds timeout);

    pid_t id = -1;
    bool reaped = false;
    std::optional<int> status;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> output;
    std::size_t matched = 0;  // lines before this index have been matched already
    std::thread reader;
};

std::string joined(const std::vector<std::string>& lines);
