#include "settingsWatch.h"

#include "settingsGlobs.h"

#include <ace/Guard_T.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Guard;

// Whatever can change which file the path names or what it holds.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The folder itself has gone from where it was watched.
constexpr uint32_t kWatchLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// True for an absolute folder without links, "." or ".." on its way: only
// then does a change of what the path names happen inside the folder watched.
bool Canonical(const std::string& folder)
{
    if (folder.empty() || folder[0] != '/')
        return false;
    std::string plain;
    for (char c : folder)
        if (c != '/' || plain.empty() || plain.back() != '/')
            plain += c;
    if (plain.size() > 1 && plain.back() == '/')
        plain.pop_back();
    char resolved[PATH_MAX];
    return realpath(plain.c_str(), resolved) != nullptr && plain == resolved;
}

// The watch thread touches nothing but its descriptors and the atomics, so
// it takes no lock at all. The other members change under the settings mutex.
class FolderWatch {
public:
    std::uint64_t Mark(const std::string& path)
    {
        if (!running_ && (cannotStart_ || !Start()))
            return 0;
        if (ended_)
            return 0;  // the thread met an error: nothing counts any more
        const std::string folder = FolderOf(path);
        if (folder != folder_ || (!watching_ && !refused_))
            Arm(folder);
        const std::uint64_t mark = changes_.load();
        struct stat entry;
        if (!watching_ || lstat(path.c_str(), &entry) != 0 || S_ISLNK(entry.st_mode))
            return 0;
        return mark;
    }

    bool Unchanged(std::uint64_t mark) const { return mark != 0 && changes_.load() == mark; }

    void Stop()
    {
        cannotStart_ = false;
        if (!running_)
            return;
        const std::uint64_t one = 1;
        if (write(wake_, &one, sizeof one) == sizeof one)
            pthread_join(thread_, nullptr);
        else
            pthread_detach(thread_);  // cannot be told: it ends with the process
        Forget();
    }

    // In a child of fork: the thread did not come along.
    void Orphaned()
    {
        if (running_)
            Forget();
    }

private:
    bool Start()
    {
        inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        wake_ = eventfd(0, EFD_CLOEXEC);
        sigset_t all, old;
        sigfillset(&all);
        // The thread takes none of the program's signals.
        pthread_sigmask(SIG_SETMASK, &all, &old);
        ended_ = false;
        running_ = inotify_ >= 0 && wake_ >= 0 && pthread_create(&thread_, nullptr, &FolderWatch::Run, this) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        cannotStart_ = !running_;
        if (!running_)
            CloseDescriptors();
        else
            pthread_setname_np(thread_, "kwsettingswatch");
        return running_;
    }

    void Arm(const std::string& folder)
    {
        Unwatch();
        folder_ = folder;
        refused_ = !Canonical(folder);
        if (refused_)
            return;
        const int watch = inotify_add_watch(inotify_, folder.c_str(), kEvents);
        if (watch < 0)
            return;
        watch_ = watch;
        watching_ = true;
        ++changes_;
    }

    void Unwatch()
    {
        watching_ = false;
        ++changes_;
        const int watch = watch_.exchange(-1);
        if (watch >= 0)
            inotify_rm_watch(inotify_, watch);
        folder_.clear();
    }

    void Forget()
    {
        cannotStart_ = false;
        watching_ = false;
        ++changes_;
        watch_ = -1;
        folder_.clear();
        running_ = false;
        CloseDescriptors();
    }

    void CloseDescriptors()
    {
        for (int* fd : {&inotify_, &wake_}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

    static void* Run(void* self)
    {
        static_cast<FolderWatch*>(self)->Watch();
        return nullptr;
    }

    void Watch()
    {
        pollfd ready[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        alignas(inotify_event) char events[4096];
        for (;;) {
            if (poll(ready, 2, -1) < 0 && errno != EINTR)
                break;
            if (ready[1].revents != 0)
                return;
            if ((ready[0].revents & POLLIN) == 0)
                continue;
            const ssize_t got = read(inotify_, events, sizeof events);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                break;
            for (const char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & kWatchLost) != 0 && event->wd == watch_)
                    watching_ = false;
                at += sizeof(inotify_event) + event->len;
            }
            ++changes_;  // overflows of the event queue included
        }
        ended_ = true;
        watching_ = false;
        ++changes_;
    }

    // Counts from 1, so that 0 is never a current mark.
    std::atomic<std::uint64_t> changes_{1};
    std::atomic<bool> watching_{false};
    std::atomic<bool> ended_{false};  // the thread has stopped on an error
    std::atomic<int> watch_{-1};
    int inotify_ = -1;
    int wake_ = -1;
    bool running_ = false;
    pthread_t thread_{};
    std::string folder_;
    bool refused_ = false;      // folder_ is one a watch cannot vouch for
    bool cannotStart_ = false;  // no watch until the next Stop: every read stats
};

// Never destroyed: the thread may still run while the process ends.
FolderWatch& TheWatch()
{
    static FolderWatch* watch = [] {
        pthread_atfork(nullptr, nullptr, [] { TheWatch().Orphaned(); });
        return new FolderWatch;
    }();
    return *watch;
}

}  // namespace

namespace SettingsWatch {

std::uint64_t Mark(const std::string& path)
{
    return TheWatch().Mark(path);
}

bool Unchanged(std::uint64_t mark)
{
    return TheWatch().Unchanged(mark);
}

void Stop()
{
    Guard guard(myglobs::theInstance().mutex);
    TheWatch().Stop();
}

}  // namespace SettingsWatch
