#pragma once

// A private X server with a system-tray host (trayer) on it.

#include "Desktop.h"
#include "Process.h"

#include "../linux/XvfbServer.h"

#include <gtest/gtest.h>

#include <memory>

class TrayHost {
public:
    TrayHost()
        : host({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                "--SetDockType", "false", "--transparent", "false"},
               {"DISPLAY=" + xvfb.display()}),
          desktop(xvfb.display())
    {
        EXPECT_TRUE(desktop.waitForTrayHost(kPatience)) << joined(host.lines());
    }

    const std::string& display() const { return xvfb.display(); }

    XvfbServer xvfb;
    Process host;
    Desktop desktop;
};
