/*
 * Linux helpers built on X11, /proc and the monotonic clock. They find the process behind the
 * frontmost window and its executable's file name, find a process by program name, time and sleep,
 * and build OSC time tags. Each X query opens its own display connection and closes it on return,
 * with a scoped handler that turns X errors into failed requests. Time tags are anchored to
 * wall-clock time on first use, then advanced by the monotonic clock.
 */
#include "linux/linuxMisc.h"

#include <QDebug>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- frontmost window -------------------------------------------------------

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

struct XDataFree {
    void operator()(unsigned char* data) const { XFree(data); }
};
using XData = std::unique_ptr<unsigned char, XDataFree>;

int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

// While alive, X errors (a window gone, a bad atom) only make the failing
// request return an error status instead of ending the process.
class LocalXErrorHandler {
public:
    explicit LocalXErrorHandler(Display* display)
        : display(display), previous(XSetErrorHandler(ignoreXError)) {}
    ~LocalXErrorHandler()
    {
        // XSync runs first, so errors from requests still queued reach the ignoring handler before
        // the previous handler is restored.
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    LocalXErrorHandler(const LocalXErrorHandler&) = delete;
    LocalXErrorHandler& operator=(const LocalXErrorHandler&) = delete;

private:
    Display* display;
    XErrorHandler previous;
};

// First 32-bit item of a window property, when the property exists and reads.
std::optional<unsigned long> readFirstItem(Display* display, Window window,
                                           const char* atomName, long length)
{
    // With only_if_exists set to True, an atom the server does not know means the property cannot
    // exist, and no atom is created.
    const Atom property = XInternAtom(display, atomName, True);
    if (property == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, length, False,
                                          AnyPropertyType, &type, &format, &count,
                                          &remaining, &raw);
    // The reply is freed on every return path, including the failures below.
    const XData data(raw);
    // Only a 32-bit property with at least one item is accepted.
    if (status != Success || !data || format != 32 || count < 1)
        return std::nullopt;
    // Xlib hands out 32-bit items as longs.
    return reinterpret_cast<const unsigned long*>(data.get())[0];
}

Window frontWindow(Display* display)
{
    // The root's _NET_ACTIVE_WINDOW is tried first. When it is missing or zero, the input focus is
    // used, and PointerRoot counts as no window.
    const auto active = readFirstItem(display, DefaultRootWindow(display),
                                      "_NET_ACTIVE_WINDOW", 1);
    if (active && *active != 0)
        return *active;
    Window focus = None;
    int revertTo = 0;
    XGetInputFocus(display, &focus, &revertTo);
    return focus == static_cast<Window>(PointerRoot) ? None : focus;
}

int32_t frontWindowProcessId()
{
    const DisplayConnection display(XOpenDisplay(nullptr));
    if (!display)
        return -1;
    const LocalXErrorHandler errors(display.get());
    const Window window = frontWindow(display.get());
    if (window == None)
        return -1;
    const auto pid = readFirstItem(display.get(), window, "_NET_WM_PID", 1024);
    if (!pid)
        return -1;
    const uint32_t cardinal = static_cast<uint32_t>(*pid);
    // Values outside 1..INT32_MAX give -1, the same value every failure here returns.
    return cardinal >= 1 && cardinal <= INT32_MAX ? static_cast<int32_t>(cardinal) : -1;
}

QString fileNameOf(const QString& path)
{
    // lastIndexOf gives -1 when there is no slash, so mid(0) returns the whole path.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString executableFileName(int32_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
    struct stat info;
    if (lstat(path, &info) != 0)
        return QString();
    // When lstat reports no positive size for the link, 4096 bytes are tried.
    const size_t size = info.st_size > 0 ? static_cast<size_t>(info.st_size) : 4096;
    std::vector<char> target(size + 1);
    // The spare byte lets a target longer than expected show up as a length above size, which is
    // rejected rather than returned cut short. A pid of -1 fails already at lstat.
    const ssize_t length = readlink(path, target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) > size)
        return QString();
    return fileNameOf(QString::fromLocal8Bit(target.data(), static_cast<int>(length)));
}

// --- process scan -----------------------------------------------------------

// The number an entry of /proc names, or 0 when it names no process.
int32_t processNumber(const char* entryName)
{
    // For example, "self" and "12a" give 0, and "42" gives 42.
    char* end = nullptr;
    const long number = std::strtol(entryName, &end, 10);
    if (end == entryName || *end != '\0' || number < 1 || number > INT32_MAX)
        return 0;
    return static_cast<int32_t>(number);
}

// argv[0] of a process: its cmdline up to the first NUL.
QString programName(int32_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    std::string name;
    char chunk[256];
    ssize_t length;
    // Reads in chunks until a NUL appears. A cmdline without a NUL is returned whole, and an empty
    // one gives an empty name.
    while ((length = read(fd, chunk, sizeof chunk)) > 0) {
        const size_t before = name.size();
        name.append(chunk, static_cast<size_t>(length));
        const size_t nul = name.find('\0', before);
        if (nul != std::string::npos) {
            name.resize(nul);
            break;
        }
    }
    close(fd);
    return QString::fromLocal8Bit(name.data(), static_cast<int>(name.size()));
}

// --- time tag ---------------------------------------------------------------

int64_t initSecondsSince1970 = 0;
double initClockSeconds = 0.0;

constexpr double secondsFrom1900To1970 = 2208988800.0;
constexpr double fractionScale = 4294967296.0;

} // namespace

QString getFrontProcessName()
{
    return executableFileName(frontWindowProcessId());
}

bool x11DisplayAvailable()
{
    return DisplayConnection(XOpenDisplay(nullptr)) != nullptr;
}

int32_t getPIDByName(const QString& name)
{
    // Returns the first match in directory order, comparing the file name of argv[0]. It returns
    // -1 when nothing matches or /proc cannot be opened.
    DIR* proc = opendir("/proc");
    if (!proc) {
        qDebug() << "getPIDByName error: couldn't open /proc";
        return -1;
    }
    int32_t found = -1;
    while (const dirent* entry = readdir(proc)) {
        const int32_t pid = processNumber(entry->d_name);
        if (pid == 0)
            continue;
        const QString program = programName(pid);
        if (!program.isEmpty() && fileNameOf(program) == name) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

int32_t getVIRPProcessId()
{
    return getPIDByName(QStringLiteral("kwvirpwu"));
}

double secondsClock()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_nsec / 1000000000.0 + now.tv_sec;
}

void sleepForSeconds(double seconds)
{
    double whole = 0.0;
    // For example, 1.25 splits into 1 s and 250000000 ns.
    const double fraction = std::modf(seconds, &whole);
    timespec duration;
    duration.tv_sec = static_cast<time_t>(whole);
    duration.tv_nsec = static_cast<long>(fraction * 1000000000.0);
    nanosleep(&duration, nullptr);
}

uint64_t oscCurrentTime()
{
    // The first call records wall-clock seconds and monotonic seconds together. Later calls add
    // elapsed monotonic time to that anchor, so the tag follows the monotonic clock rather than
    // changes to the system clock, and then add the offset from the 1970 epoch to the 1900 epoch
    // of OSC time tags.
    if (initSecondsSince1970 == 0) {
        initSecondsSince1970 = std::time(nullptr);
        initClockSeconds = secondsClock();
    }
    const double t = secondsClock() - initClockSeconds
                     + static_cast<double>(initSecondsSince1970) + secondsFrom1900To1970;
    double whole = 0.0;
    // Whole seconds go in the high 32 bits and the fraction, scaled by 2^32, in the low 32 bits.
    // For example, a fraction of 0.5 gives 0x80000000.
    const double fraction = std::modf(t, &whole);
    // Shifting drops the seconds above 32 bits: the NTP era wraps in 2036.
    return (static_cast<uint64_t>(whole) << 32)
           | static_cast<uint32_t>(fraction * fractionScale);
}
