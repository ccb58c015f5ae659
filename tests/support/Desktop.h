#pragma once

// The test's own connection to an X server, through which it plays the
// window manager and the applications: top-level windows that name their
// process in _NET_WM_PID, the root window's _NET_ACTIVE_WINDOW and the input
// focus; finding the icons docked in the system tray and popup windows;
// clicks with the XTEST extension; screenshots.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

struct _XDisplay;

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class Desktop {
public:
    using Window = unsigned long;  // an X window id

    explicit Desktop(const std::string& display);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // A mapped top-level window.
    Window createWindow();
    void destroy(Window window);
    void setPid(Window window, unsigned long pid);
    // A window that names the process.
    Window windowOf(pid_t process);
    // Points _NET_ACTIVE_WINDOW at the window (0 for none).
    void activate(Window window);
    void focus(Window window);

    // True once the system-tray selection of screen 0 has an owner.
    bool waitForTrayHost(std::chrono::milliseconds timeout);
    // The screen rectangles of the icons docked in the tray host's panel,
    // once there are at least `count`.
    std::optional<std::vector<ScreenRect>> waitForDockedIcons(std::size_t count, std::chrono::milliseconds timeout);
    // The largest mapped override-redirect top-level window (a popup menu),
    // once something is drawn in it.
    std::optional<ScreenRect> waitForPopup(std::chrono::milliseconds timeout);

    // A mapped top-level window with the title, once there is one.
    std::optional<Window> waitForWindowNamed(const std::string& title, std::chrono::milliseconds timeout);

    void click(int x, int y);
    bool saveScreenshot(const std::string& pngPath);

private:
    std::vector<ScreenRect> dockedIcons();
    std::optional<ScreenRect> popup();
    bool painted(const ScreenRect& rect);
    ScreenRect onScreen(Window window);
    void setCardinal(Window window, const char* property, unsigned long type, unsigned long value);

    _XDisplay* display = nullptr;
};
