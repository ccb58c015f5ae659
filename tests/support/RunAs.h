#pragma once

// Runs a part of a test as another user in a child process of its own, by
// numeric ids, so no account needs to exist. The test runs as root.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

struct Identity {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // the supplementary groups
};

// Takes the identity's ids as the effective ones; the saved user id stays
// root, so that BecomeRoot can go back. False when a switch failed.
inline bool Become(const Identity& who)
{
    return setgroups(who.groups.size(), who.groups.data()) == 0 && setresgid(who.gid, who.gid, 0) == 0 &&
           setresuid(who.uid, who.uid, 0) == 0;
}

inline bool BecomeRoot()
{
    return setresuid(0, 0, 0) == 0 && setresgid(0, 0, 0) == 0 && setgroups(0, nullptr) == 0;
}

// Runs body in a forked child and returns the text it returned; a child that
// did not end normally gives "<child failed>". The test process must not run
// threads of its own.
inline std::string InChild(const std::function<std::string()>& body)
{
    int channel[2];
    if (pipe(channel) != 0)
        return "<no pipe>";
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const std::string text = body();
        const char* at = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t written = write(channel[1], at, left);
            if (written <= 0)
                _exit(2);
            at += written;
            left -= static_cast<size_t>(written);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string text;
    char block[4096];
    ssize_t got;
    while ((got = read(channel[0], block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child failed>";
    return text;
}
