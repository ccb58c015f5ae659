/*
 * Moves the test process into new network and mount namespaces, brings loopback up, and covers
 * /opt with a tmpfs holding the folders the tests use. LoopbackAddress adds an extra loopback
 * address as a numbered alias and removes it on destruction. runInPrivatePidNamespace forks the
 * body as the first process of a new PID namespace with its own /proc, and exits with the body's
 * status. Failures throw runtime_error carrying errno's text, so errno must still hold the failing
 * call's value when check runs.
 */
#include "Namespace.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <stdlib.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <csignal>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

void bringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads lo's flags, adds up and running, and writes them back; the comma expression runs the
    // write only after a successful read.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0
        && (request.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    check(up, "bringing lo up");
}

// ThreadSanitizer names each report file after the process id, and ids
// repeat in every PID namespace: this process and every program it starts
// put the caller's id into the name as well.
void keepReportsApart()
{
#if defined(__SANITIZE_THREAD__)
    const char* options = getenv("TSAN_OPTIONS");
    const std::string given = options == nullptr ? "" : options;
    const std::string key = "log_path=";
    const size_t at = given.rfind(key);
    if (at == std::string::npos)
        return;
    const size_t start = at + key.size();
    // Appends .ns and this process's pid to the given path, so log_path=/tmp/tsan in process 42
    // becomes /tmp/tsan.ns42. The new entry goes at the end, where a later rfind will find it.
    const std::string path = given.substr(start, given.find(':', start) - start) + ".ns" + std::to_string(getpid());
    check(setenv("TSAN_OPTIONS", (given + ":" + key + path).c_str(), 1) == 0, "setenv TSAN_OPTIONS");
    __sanitizer_set_report_path(path.c_str());
#endif
}

ifreq requestFor(const std::string& name)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return request;
}

} // namespace

LoopbackAddress::LoopbackAddress(const std::string& address)
{
    // The counter is shared by every instance in the process, so each alias gets a new label:
    // lo:1, lo:2, and so on.
    static int aliases = 0;
    label = "lo:" + std::to_string(++aliases);
    ifreq request = requestFor(label);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    const bool added = ioctl(fd, SIOCSIFADDR, &request) == 0;
    // errno is saved across close so that check reports the ioctl's error.
    const int error = errno;
    close(fd);
    errno = error;
    check(added, "adding " + address + " to lo");
}

// Taking an alias down removes its address.
LoopbackAddress::~LoopbackAddress()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ifreq request = requestFor(label);
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags &= ~IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &request);
    }
    close(fd);
}

void enterPrivateNamespaces()
{
    check(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0, "unshare (run the tests as root)");
    // Makes every mount private, so the tmpfs over /opt stays out of the parent's mount namespace.
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "making / private");
    bringLoopbackUp();
    check(mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") == 0, "tmpfs over /opt");
    check(mkdir("/opt/kwvirplx", 0755) == 0, "mkdir /opt/kwvirplx");
    check(mkdir("/opt/runtime", 0700) == 0 && setenv("XDG_RUNTIME_DIR", "/opt/runtime", 1) == 0,
          "a runtime folder for Qt");
}

[[noreturn]] void runInPrivatePidNamespace(int (*body)(int argc, char** argv), int argc, char** argv)
{
    keepReportsApart();
    check(unshare(CLONE_NEWPID) == 0, "unshare (PID namespace)");
    const pid_t child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        // The child is killed if the parent dies, and with its first process gone the whole PID
        // namespace goes too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A fresh proc mount shows this namespace's process ids.
        check(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, "mounting /proc");
        std::exit(body(argc, argv));
    }
    int status = 0;
    // Retries waitpid only when a signal interrupts it. A body killed by a signal then gives 128
    // plus the signal number, so SIGKILL gives 137.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // No exit handlers: with its first process gone the namespace takes no new
    // process, and the leak checker's helper would be one.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
