#pragma once

#include <memory>
#include <string>

#include "ChildProcess.h"

// A private X server on a free display number, stopped when the object goes;
// its one screen is width x height x depth as given.
class XvfbServer {
public:
    explicit XvfbServer(const std::string& screen = "320x240x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return name; }

private:
    std::unique_ptr<ChildProcess> server;
    std::string name;
};
