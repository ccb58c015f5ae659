#pragma once

#include <memory>
#include <string>

#include "ChildProcess.h"

// A copy of cat, running as a child process. The constructor returns once
// the copy has been executed, so the child's /proc link names the copy; the
// child is killed and reaped when the object goes.
class RunningCopy {
public:
    explicit RunningCopy(const std::string& path);

    const std::string& path() const { return copy; }
    std::string executableLink() const { return "/proc/" + std::to_string(child->pid()) + "/exe"; }

    // Kills and reaps the child now, so its /proc entry is gone.
    void stop() { child->stop(); }

private:
    std::string copy;
    std::unique_ptr<EchoingCat> child;
};
