#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "../support/StdoutCapture.h"
#include "../support/TempFolder.h"
#include "Clientsocket.h"
#include "Daemon.h"
#include "IOCtl.h"
#include "Kwapi.h"
#include "Store.h"
#include "linux.h"
#include "settings.h"

// The library against a stand-in daemon on an ephemeral port with a shortened
// link second, and a settings folder in a scratch folder. The fixed places of
// the settings file point into the scratch folder too.
class ApiTest : public ::testing::Test {
protected:
    static constexpr int kSecondMs = 100;
    static constexpr uint64_t kOpenCode = 0x1c2550;
    static constexpr uint64_t kProductCode = 0x1b24cc;
    static constexpr uint64_t kRotateCode = 0x1b2470;
    static constexpr uint64_t kMousePortCode = 0x1b2454;
    static constexpr uint64_t kAddDeviceCode = 0x1b2550;

    void SetUp() override
    {
        savedPlaces_ = TheSettingsPlaces();
        for (const char* sub : {"opt", "tmp", "conf"})
            ASSERT_EQ(mkdir((scratch / sub).c_str(), 0755), 0);
        TheSettingsPlaces() = SettingsPlaces{scratch / "opt/", scratch / "tmp/", [] {}};
        ASSERT_TRUE(daemon.start());
        theLinkConfig().port = daemon.port();
        theLinkConfig().second = ACE_Time_Value(0, kSecondMs * 1000);
    }

    void TearDown() override
    {
        KWApiClose();
        gTraceLevel = 0;
        KWApiSetShowBootLoaders(0);
        DropPendingChanges();
        ForceSettings("");
        Settings::SetDriverUpdateDone();
        settings.clear();
        healthy = 0;
        TheSettingsPlaces() = savedPlaces_;
        theLinkConfig() = LinkConfig();
    }

    static void DropPendingChanges()
    {
        EnterCriticalSection(&KWApiCriticalSection);
        CStore::ClearAndDestroy();
        LeaveCriticalSection(&KWApiCriticalSection);
    }

    std::string Folder() const { return scratch / "conf"; }

    // Writes the settings file of the lines given, closed by "<eof>" when complete.
    void WriteSettings(std::initializer_list<std::string> lines, bool complete = true)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        if (complete)
            text += "<eof>\n";
        WriteFile(scratch / "conf/kwvirp.ini", text);
        Settings::SetDriverUpdateDone();
    }

    // Initialises the library on the settings written and opens the link.
    void InitAndOpen()
    {
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
        ASSERT_EQ(KWApiOpen(), 1);
        ASSERT_TRUE(daemon.waitUntil([&] { return CountOf(kOpenCode) == 1; }));
    }

    // Opens the link and closes it again; returns once the daemon has seen the
    // connection end, with its logs emptied.
    void OpenAndClose()
    {
        InitAndOpen();
        KWApiClose();
        // Frames of the closed connection are all in the log once the daemon has seen its end.
        ASSERT_TRUE(daemon.waitUntil([&] {
            for (const std::string& event : daemon.events())
                if (event.find("closed by the client") != std::string::npos || event.find("lost:") != std::string::npos)
                    return true;
            return false;
        }));
        daemon.clearLogs();
    }

    // What a request is expected to carry.
    struct Sent {
        uint64_t code;
        uint64_t device;
        kwvirpwu::Bytes input;
        uint64_t outLength;
    };

    static void ExpectSent(const kwvirpwu::Request& request, const Sent& sent, const std::string& what)
    {
        EXPECT_EQ(request.code, sent.code) << what;
        EXPECT_EQ(request.device, sent.device) << what;
        EXPECT_EQ(request.inLength, sent.input.size()) << what;
        EXPECT_TRUE(request.input == sent.input) << what;
        EXPECT_EQ(request.outLength, sent.outLength) << what;
    }

    std::vector<kwvirpwu::Request> RequestsOf(uint64_t code) const
    {
        std::vector<kwvirpwu::Request> found;
        for (const kwvirpwu::Request& request : daemon.requests())
            if (request.code == code)
                found.push_back(request);
        return found;
    }

    size_t CountOf(uint64_t code) const { return RequestsOf(code).size(); }

    static kwvirpwu::Bytes LittleEndian(uint64_t value, size_t length = 8)
    {
        kwvirpwu::Bytes bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        return bytes;
    }

    TempFolder scratch;
    kwvirpwu::Daemon daemon{0};

private:
    SettingsPlaces savedPlaces_;
};
