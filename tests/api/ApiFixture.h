#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Clientsocket.h"
#include "Daemon.h"
#include "DaemonRequests.h"
#include "IOCtl.h"
#include "Kwapi.h"
#include "linux.h"
#include "LittleEndian.h"
#include "Request.h"
#include "settings.h"
#include "StdoutCapture.h"
#include "Store.h"
#include "TempFolder.h"
#include "TestSeams.h"

// The library against a stand-in daemon on an ephemeral port with a shortened
// link second, and a settings folder in a scratch folder. The fixed places of
// the settings file point into the scratch folder too.
class ApiTest : public ::testing::Test {
protected:
    static constexpr int kSecondMs = 100;

    void SetUp() override
    {
        seams.settingsIn(scratch);
        savedInstalling = gInstalling;
        ASSERT_TRUE(daemon.start());
        seams.linkTo(daemon.port(), std::chrono::milliseconds(kSecondMs));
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
        // The library never clears it; the next test meets it as this one did.
        gInstalling = savedInstalling;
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
        ASSERT_TRUE(daemon.waitUntil([&] { return CountOf(kOpenRequestCode) == 1; }));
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

    std::vector<kwvirpwu::Request> RequestsOf(uint64_t code) const { return ::RequestsOf(daemon, code); }
    size_t CountOf(uint64_t code) const { return ::CountOf(daemon, code); }

    TempFolder scratch;
    kwvirpwu::Daemon daemon{0};
    TestSeams seams;
    int savedInstalling = 0;
};
