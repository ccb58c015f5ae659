#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TempFolder.h"

// Everything written to standard output between construction and Text(),
// kept in the file given.
class StdoutCapture {
public:
    explicit StdoutCapture(std::string file) : file_(std::move(file))
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { Restore(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text()
    {
        Restore();
        return ReadFile(file_);
    }

private:
    void Restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }

    std::string file_;
    int saved_ = -1;
};
