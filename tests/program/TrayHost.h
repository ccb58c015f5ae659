#pragma once

// A private X server with a system-tray host (trayer) on it.

#include "Desktop.h"
#include "ChildProcess.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

class TrayHost {
public:
    // Without hostNow the X server has no tray host until startHost().
    explicit TrayHost(bool hostNow = true) : xvfb(std::make_unique<XvfbServer>()), desktop(xvfb->display())
    {
        if (hostNow)
            startHost();
    }

    void startHost()
    {
        host = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "32", "--SetDockType", "false", "--transparent", "false"},
            std::vector<std::string>{"DISPLAY=" + xvfb->display()});
        EXPECT_TRUE(desktop.waitForTrayHost(kPatience)) << joined(host->lines());
    }

    const std::string& display() const { return xvfb->display(); }

    // Clicks the docked icon until its menu shows: a click that comes while
    // the program is still setting the icon up goes unseen, and the tray may
    // move the icon as it lays itself out, so each click goes where the icon
    // is then.
    std::optional<ScreenRect> clickForMenu()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto icons = desktop.waitForDockedIcons(1, kPatience);
            if (!icons)
                return std::nullopt;
            const ScreenRect& icon = icons->front();
            desktop.click(icon.x + icon.width / 2, icon.y + icon.height / 2);
            if (std::optional<ScreenRect> menu = desktop.waitForPopup(std::chrono::seconds(4)))
                return menu;
        }
        return std::nullopt;
    }

    std::unique_ptr<XvfbServer> xvfb;
    Desktop desktop;
    std::unique_ptr<ChildProcess> host;
};
