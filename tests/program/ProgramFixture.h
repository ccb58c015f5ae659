#pragma once

// The real program against the stand-in daemon inside the test's namespaces:
// the daemon on 127.0.0.1:4141 with the suite's settings in /opt/kwvirplx,
// the TUIO stream read on 127.0.0.1:3333.

#include "ChildProcess.h"
#include "Daemon.h"
#include "DaemonRequests.h"
#include "DriverModel.h"
#include "Kwapi.h"
#include "LittleEndian.h"
#include "Request.h"
#include "TuioListener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline std::vector<std::string> usageText()
{
    return {
        "Usage:  VIRP TUIO [OPTIONS]",
        "Options:",
        " -b, --bind-address      Specify host / bind address of TUIO server",
        " -p, --port              Specify port of TUIO server",
        " -i, --no-icon           Runs application purely in the background with",
        "                         no menu bar icon.",
        " -m, --mouse-emulation   Specify 1 or 0 to set whether mouse emulation will",
        "                         be enabled at startup.",
        " -n, --no-mouse-in-apps  Specify one or more process names.  Whenever a process",
        "                         matching one of the names is frontmost mouse emulation",
        "                         will be automatically disabled.",
        " -r, --use-virp-rate     Specify 1 or 0 to set whether TUIO packets will be sent",
        "                         out at the same rate as the VIRP data rate.",
        " -h, --help              Displays this message",
    };
}

// Takes the lines of standard error until each expected one has come, in order.
inline bool waitForErrorLines(ChildProcess& program, const std::vector<std::string>& expected)
{
    for (const std::string& line : expected) {
        std::optional<std::string> next;
        while ((next = program.nextErrorLine()) && *next != line) {
        }
        if (!next)
            return false;
    }
    return true;
}

// The program's environment: the offscreen platform, no GL integration
// should a test choose xcb (the program draws no GL), and under the leak
// checker no list of the suppressions used mixed into its output.
inline std::vector<std::string> programEnvironment(std::vector<std::string> more = {})
{
    const char* leakOptions = std::getenv("LSAN_OPTIONS");
    more.insert(more.begin(), {"QT_QPA_PLATFORM=offscreen", "QT_XCB_GL_INTEGRATION=none",
                               std::string("LSAN_OPTIONS=") + (leakOptions ? leakOptions : "") +
                                   ":print_suppressions=0"});
    return more;
}

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(model.writeDefaultSettings(error)) << error;
        model.install(daemon);
        ASSERT_TRUE(daemon.start());
    }

    // The program on the offscreen platform unless `environment` says otherwise.
    std::unique_ptr<ChildProcess> startProgram(std::vector<std::string> arguments = {},
                                          std::vector<std::string> environment = {})
    {
        arguments.insert(arguments.begin(), VIRP_TUIO_SERVER);
        return std::make_unique<ChildProcess>(arguments, programEnvironment(std::move(environment)));
    }

    // Starts the program and waits until it has registered for pointer data.
    std::unique_ptr<ChildProcess> startRunning(std::vector<std::string> arguments = {"-i"},
                                          std::vector<std::string> environment = {})
    {
        std::unique_ptr<ChildProcess> program = startProgram(std::move(arguments), std::move(environment));
        EXPECT_TRUE(program->waitForLine("Running..."));
        return program;
    }

    void touch(std::uint8_t device, std::uint8_t contact, double x, double y)
    {
        daemon.sendPointerData({position(device, contact, x, y),
                                kwvirpwu::makePointerRecord(device, contact, kTouchStateType, 0, 0, 1)});
    }
    void move(std::uint8_t device, std::uint8_t contact, double x, double y)
    {
        daemon.sendPointerData({position(device, contact, x, y)});
    }
    void lift(std::uint8_t device, std::uint8_t contact)
    {
        daemon.sendPointerData({kwvirpwu::makePointerRecord(device, contact, kTouchStateType, 0, 0, 0)});
    }
    static kwvirpwu::PointerRecord position(std::uint8_t device, std::uint8_t contact, double x, double y)
    {
        return kwvirpwu::makePointerRecord(device, contact, kPositionType, static_cast<std::uint64_t>(x * 0xffff),
                                           static_cast<std::uint64_t>(y * 0xffff));
    }

    // The values of the mouse-port requests the daemon has received, in order.
    std::vector<std::int64_t> mousePortRequests() const
    {
        std::vector<std::int64_t> values;
        for (const kwvirpwu::Request& request : RequestsOf(daemon, kMousePortInterfaceCode))
            if (request.input.size() >= 4)
                values.push_back(static_cast<std::int32_t>(FromLittleEndian(request.input, 0, 4)));
        return values;
    }
    bool waitForMousePortRequests(std::size_t count)
    {
        return daemon.waitUntil([&] { return mousePortRequests().size() >= count; }, kPatience);
    }
    bool waitForRequest(std::uint64_t code, std::size_t count = 1)
    {
        return daemon.waitUntil([&] { return requestCount(code) >= count; }, kPatience);
    }
    std::size_t requestCount(std::uint64_t code) const { return CountOf(daemon, code); }

    kwvirpwu::Daemon daemon{kwvirpwu::kDefaultPort};
    kwvirpwu::DriverModel model{"/opt/kwvirplx"};
    TuioListener listener;
};
