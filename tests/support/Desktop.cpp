/*
 * Implements Desktop over a single Xlib connection. Setters write window properties or the input
 * focus, then call XSync so the server has applied them before the test goes on. The wait methods
 * poll the server every 10 ms through pollFor until a condition holds or the timeout passes.
 * Docked icons are the viewable children, at least 8 by 8, of top-level windows whose class-hint
 * name is "panel". The popup is the largest viewable override-redirect top-level window, accepted
 * only once some pixel in its screen area is non-zero.
 */
#include "Desktop.h"

#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kPollStep{10};

// Checks the X server's state again and again until `found` holds.
template <typename T>
std::optional<T> pollFor(std::chrono::milliseconds timeout, const std::function<std::optional<T>()>& found)
{
    // found() runs before each deadline check, so it is tried at least once even with a zero
    // timeout, and a value found on any try is returned.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (std::optional<T> value = found())
            return value;
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
}

std::vector<Window> childrenOf(Display* display, Window parent)
{
    Window root;
    Window up;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> windows;
    // XQueryTree can succeed with no children and a null list; the list is freed only when there
    // is one, after it has been copied into the vector.
    if (XQueryTree(display, parent, &root, &up, &children, &count) && children) {
        windows.assign(children, children + count);
        XFree(children);
    }
    return windows;
}

bool hasClass(Display* display, Window window, const char* name)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return false;
    // Compares res_name, not res_class; both hint strings are freed after the comparison.
    const bool match = hint.res_name && std::strcmp(hint.res_name, name) == 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return match;
}

}  // namespace

Desktop::Desktop(const std::string& name)
{
    display = XOpenDisplay(name.c_str());
    if (!display)
        throw std::runtime_error("cannot open display " + name);
}

Desktop::~Desktop()
{
    XCloseDisplay(display);
}

Desktop::Window Desktop::createWindow()
{
    // A 10 by 10 window at the origin with no border, mapped and synced so that it exists on the
    // server when it is returned.
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

void Desktop::destroy(Window window)
{
    XDestroyWindow(display, window);
    XSync(display, False);
}

void Desktop::setCardinal(Window window, const char* property, unsigned long type, unsigned long value)
{
    // Format-32 properties are handed to Xlib as arrays of long, so the value is widened to long
    // first.
    const long item = static_cast<long>(value);
    XChangeProperty(display, window, XInternAtom(display, property, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&item), 1);
    XSync(display, False);
}

void Desktop::setPid(Window window, unsigned long pid)
{
    setCardinal(window, "_NET_WM_PID", XA_CARDINAL, pid);
}

Desktop::Window Desktop::windowOf(pid_t process)
{
    const Window window = createWindow();
    setPid(window, static_cast<unsigned long>(process));
    return window;
}

void Desktop::activate(Window window)
{
    // Writes the property directly on the root window, as a window manager would, rather than
    // sending a client message.
    setCardinal(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW, window);
}

void Desktop::focus(Window window)
{
    // XSync makes the focus change take effect before the caller checks anything.
    XSetInputFocus(display, window, RevertToNone, CurrentTime);
    XSync(display, False);
}

bool Desktop::waitForTrayHost(std::chrono::milliseconds timeout)
{
    // Any owner of screen 0's tray selection counts as a tray host.
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    return pollFor<bool>(timeout, [&]() -> std::optional<bool> {
               if (XGetSelectionOwner(display, selection) == None)
                   return std::nullopt;
               return true;
           })
        .has_value();
}

ScreenRect Desktop::onScreen(Window window)
{
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    int x = 0;
    int y = 0;
    Window child;
    // Translates the window's origin into root coordinates so that nested sockets get absolute
    // positions; width and height come from the attributes.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

std::vector<ScreenRect> Desktop::dockedIcons()
{
    std::vector<ScreenRect> icons;
    for (Window top : childrenOf(display, DefaultRootWindow(display))) {
        if (!hasClass(display, top, "panel"))
            continue;
        // Only direct children of a panel count as icon sockets; deeper windows are not searched.
        for (Window socket : childrenOf(display, top)) {
            XWindowAttributes attributes{};
            const ScreenRect rect = onScreen(socket);
            // Skips unmapped sockets and any smaller than 8 pixels on either side, for example a 1
            // by 1 placeholder.
            if (XGetWindowAttributes(display, socket, &attributes) && attributes.map_state == IsViewable
                && rect.width >= 8 && rect.height >= 8)
                icons.push_back(rect);
        }
    }
    return icons;
}

std::optional<std::vector<ScreenRect>> Desktop::waitForDockedIcons(std::size_t count, std::chrono::milliseconds timeout)
{
    return pollFor<std::vector<ScreenRect>>(timeout, [&]() -> std::optional<std::vector<ScreenRect>> {
        std::vector<ScreenRect> icons = dockedIcons();
        // At least count icons, not exactly count: extra icons still end the wait and are all
        // returned.
        if (icons.size() < count)
            return std::nullopt;
        return icons;
    });
}

std::optional<ScreenRect> Desktop::popup()
{
    std::optional<ScreenRect> largest;
    for (Window top : childrenOf(display, DefaultRootWindow(display))) {
        XWindowAttributes attributes{};
        // Only viewable override-redirect windows qualify, so ordinary managed windows such as
        // those from createWindow never count as popups.
        if (!XGetWindowAttributes(display, top, &attributes) || !attributes.override_redirect
            || attributes.map_state != IsViewable)
            continue;
        // Strictly greater, so among equal areas the first in XQueryTree's bottom-to-top stacking
        // order wins.
        if (!largest || attributes.width * attributes.height > largest->width * largest->height)
            largest = ScreenRect{attributes.x, attributes.y, attributes.width, attributes.height};
    }
    // A largest window under 1000 square pixels counts as no popup at all; for example, 30 by 30 =
    // 900 is rejected.
    if (largest && largest->width * largest->height < 1000)
        return std::nullopt;
    return largest;
}

bool Desktop::painted(const ScreenRect& rect)
{
    // Reads the rectangle from the root window, so it sees whatever is drawn at those coordinates;
    // a failed read counts as unpainted.
    XImage* shot = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, static_cast<unsigned>(rect.width),
                             static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
    if (!shot)
        return false;
    bool lit = false;
    // Stops at the first non-zero pixel value; a rectangle whose pixels are all 0 counts as
    // unpainted.
    for (int y = 0; y < rect.height && !lit; ++y)
        for (int x = 0; x < rect.width && !lit; ++x)
            lit = XGetPixel(shot, x, y) != 0;
    XDestroyImage(shot);
    return lit;
}

std::optional<ScreenRect> Desktop::waitForPopup(std::chrono::milliseconds timeout)
{
    return pollFor<ScreenRect>(timeout, [&]() -> std::optional<ScreenRect> {
        const std::optional<ScreenRect> shown = popup();
        // Waits for both the window and its content, because a popup can be mapped before it draws
        // anything.
        if (!shown || !painted(*shown))
            return std::nullopt;
        return shown;
    });
}

std::optional<Desktop::Window> Desktop::waitForWindowNamed(const std::string& title,
                                                           std::chrono::milliseconds timeout)
{
    return pollFor<Window>(timeout, [&]() -> std::optional<Window> {
        for (Window top : childrenOf(display, DefaultRootWindow(display))) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            // Windows without a WM_NAME, or with a different title, are skipped; the fetched name
            // is freed either way.
            const bool named = XFetchName(display, top, &name) && name && title == name;
            if (name)
                XFree(name);
            // Returns the first viewable window with the title; a window that has the title but is
            // not mapped does not count.
            if (named && XGetWindowAttributes(display, top, &attributes) && attributes.map_state == IsViewable)
                return top;
        }
        return std::nullopt;
    });
}

void Desktop::click(int x, int y)
{
    // Moves the pointer on screen 0, then presses and releases button 1; XSync flushes the fake
    // events to the server.
    XTestFakeMotionEvent(display, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

bool Desktop::saveScreenshot(const std::string& pngPath)
{
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* shot = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                             static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!shot)
        return false;
    // Each pixel value is used directly as a QRgb with its top byte set to 0xff, so every saved
    // pixel is opaque.
    QImage image(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
            image.setPixel(x, y, static_cast<QRgb>(XGetPixel(shot, x, y)) | 0xff000000u);
    XDestroyImage(shot);
    // Also returns false when Qt cannot write the PNG to the path.
    return image.save(QString::fromStdString(pngPath), "PNG");
}
