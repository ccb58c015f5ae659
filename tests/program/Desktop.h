#pragma once

// What a test does on its X server: top-level windows that name their process
// in _NET_WM_PID and the root window's _NET_ACTIVE_WINDOW pointing at one;
// finding the icons docked in the system tray and popup windows; clicks with
// the XTEST extension; screenshots.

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

    Window windowOf(pid_t process);
    void activate(Window window);

    // True once the system-tray selection of screen 0 has an owner.
    bool waitForTrayHost(std::chrono::milliseconds timeout);
    // The screen rectangles of the icons docked in the tray host's panel,
    // once there are at least `count`.
    std::optional<std::vector<ScreenRect>> waitForDockedIcons(std::size_t count, std::chrono::milliseconds timeout);
    // The largest mapped override-redirect top-level window (a popup menu),
    // once something is drawn in it.
    std::optional<ScreenRect> waitForPopup(std::chrono::milliseconds timeout);

    void click(int x, int y);
    bool saveScreenshot(const std::string& pngPath);

private:
    std::vector<ScreenRect> dockedIcons();
    std::optional<ScreenRect> popup();
    bool painted(const ScreenRect& rect);
    ScreenRect onScreen(Window window);

    _XDisplay* display = nullptr;
};
