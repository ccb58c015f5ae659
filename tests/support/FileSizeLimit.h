#pragma once

// While it lives, the process writes no file beyond limit bytes: a write
// past it fails (SIGXFSZ is ignored meanwhile), as on a full disk.

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limited = {std::min(limit, saved_.rlim_max), saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_;
    void (*previous_)(int);
};
