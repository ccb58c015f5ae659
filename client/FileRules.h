#pragma once

// The rules for every file the library reads or writes by a path: the
// settings file and its backups, the pending-changes file, toolbar files and
// the registry image.
//
// A path is opened one component at a time from an open folder, so that what
// is checked is what is used. A folder others may write is one that is
// writable by all (sticky or not), one of neither root nor us that its group
// may write, or one of neither root nor us reached out of a folder others may
// write; a folder of root's or ours that only its group may write is an
// installation's admin group, and trusted.
// - Out of a folder of root's that others may not write, a step may go to
//   anything. Out of such a folder of a user who is not root (ours included),
//   a step goes only to that user's files, folders and links, and from there
//   on the path stays within that user's (root's folders aside).
// - A link is followed only when it lies in a folder others may not write and
//   is root's or ours, or is the user's in a folder of that user's; at most
//   40 links in all.
// - In a folder others may write, only a regular file of root's or ours that
//   neither group nor others may write, with a single link, is used.
// - Elsewhere any regular file the steps allow is used.
// - The shared places (./kwvirp.ini and /tmp/kwtemp) follow no link at all,
//   and the file and its folder must be root's or ours, writable by neither
//   group nor others.
// A refusal is told in a trace line, at every trace level, naming the file
// and the reason, once until the file is used or refused for another reason;
// errno is then EACCES, and the caller goes on as with no file there.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <string>
#include <vector>

enum class FilePlace {
    Given,   // a path the library was given, or the installation folder
    Shared,  // ./kwvirp.ini and /tmp/kwtemp
};

enum class FileOpened { Opened, Missing, Refused };

// The reason of the calling thread's last refusal; empty before the first.
const std::string& LastRefusalReason();

// Opens a regular file for reading, without waiting on a FIFO; fd holds it
// when Opened, -1 otherwise. A file the reader may not read is Refused, so
// that nothing replaces it; any other failure to open counts as Missing.
FileOpened OpenByRules(const std::string& path, FilePlace place, int& fd);

// The same as a stdio stream, null unless opened.
FILE* OpenStreamByRules(const std::string& path, FilePlace place, FileOpened* how = nullptr);

// Reads the whole file into content; a file longer than limit is refused.
FileOpened ReadByRules(const std::string& path, FilePlace place, size_t limit, std::string& content);

// Replaces the file by what write puts into a new file made in its folder,
// synced, given the mode, owner and group of the file it replaces (the owner
// and group as far as we may) and renamed over it; a missing file is made
// 0666 less the umask, and given to the owner of a folder of one user's. The
// file keeps its old content unless all of that succeeded. Nothing the rules
// refuse is replaced. Only an existing file of ours in a folder we may not
// write is written in place, truncated first.
bool ReplaceByRules(const std::string& path, FilePlace place, const std::function<bool(FILE*)>& write);

// The names in the folder that begin with prefix and are no folders, save
// those the rules would refuse to open (each refusal traced); none when the
// folder cannot be opened by the rules.
std::vector<std::string> ListByRules(const std::string& folder, FilePlace place, const std::string& prefix);

// For tests: called between the walk to a file and its opening for reading.
struct FileRulesSeams {
    std::function<void()> beforeLastOpen;
};
FileRulesSeams& TheFileRulesSeams();

// Whether a lock file is held at path: a name that is no link and opens for
// reading. A FIFO, device or socket there counts as held without being
// opened, so the test never waits and sets nothing off.
bool LockFileHeld(const std::string& path);

// Opens the FIFO at path, ours or root's, without following a link at its
// last name and without waiting for its peer; the descriptor does not block
// until the caller clears O_NONBLOCK. mode: O_RDONLY or O_WRONLY and further
// open flags. -1 with errno set when it cannot be opened or is none of ours.
int OpenFifoByRules(const std::string& path, int mode);

// True when status is of something of the current user or root.
bool OursOrRoots(const struct stat& status);

// True when status is of something of the current user or root that neither
// group nor others may write (a sticky folder writable by others is not).
bool OwnedAndGuarded(const struct stat& status);
