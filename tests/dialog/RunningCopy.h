#pragma once

#include <string>

#include <sys/types.h>

// A copy of cat, running as a child process. The constructor returns once
// the copy has been executed (it echoed a byte), so the child's /proc link
// names the copy; the destructor kills and reaps the child.
class RunningCopy {
public:
    explicit RunningCopy(const std::string& path);
    ~RunningCopy();
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    const std::string& path() const { return copy; }
    std::string executableLink() const { return "/proc/" + std::to_string(id) + "/exe"; }

    // Kills and reaps the child now, so its /proc entry is gone.
    void stop();

private:
    [[noreturn]] void fail(const std::string& why);

    std::string copy;
    pid_t id = -1;
    int input = -1;
    int output = -1;
};
