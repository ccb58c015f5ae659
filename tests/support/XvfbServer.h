#pragma once

#include <memory>
#include <string>

#include "ChildProcess.h"

// A private X server on a free display number, stopped when the object goes.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return name; }

private:
    std::unique_ptr<ChildProcess> server;
    std::string name;
};
