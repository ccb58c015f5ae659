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
        reader_ = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~StdoutCapture()
    {
        Restore();
        if (reader_ >= 0)
            close(reader_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text()
    {
        Restore();
        return ReadFile(file_);
    }

    // What has been written so far, the capture going on; read through a
    // descriptor opened with the capture, so a process that has since
    // changed its identity can still read it.
    std::string SoFar()
    {
        std::fflush(stdout);
        std::string text;
        char chunk[4096];
        ssize_t length;
        while ((length = pread(reader_, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0)
            text.append(chunk, static_cast<size_t>(length));
        return text;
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
    int reader_ = -1;
};
