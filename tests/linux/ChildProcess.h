#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// A cat process (or a copy of cat) started for a test with a chosen command
// line (argv[0] is the program name it shows), killed and reaped when the
// object goes.
class ChildProcess {
public:
    // The constructor returns once the process echoed a byte, so its program
    // has been executed and /proc shows its command line and executable.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& program = "/bin/cat");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return id; }

    // Kills the process and waits until it is a zombie, without reaping it.
    void killToZombie();
    // Kills and reaps the process now, so its /proc entry is gone.
    void stop();

private:
    pid_t id = -1;
    int input = -1;
    int output = -1;
};
