#pragma once

// The real client library against the stand-in daemon and its driver model
// on loopback, with the settings file in a scratch folder, and the Qt
// application on the offscreen platform unless the environment names another.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <QString>

#include "Clientsocket.h"
#include "Daemon.h"
#include "DaemonRequests.h"
#include "DriverModel.h"
#include "Kwapi.h"
#include "linux.h"
#include "ProgramTestSeams.h"
#include "QtApplication.h"
#include "Request.h"
#include "settings.h"
#include "settingsdialog.h"
#include "SettingsRecord.h"
#include "Store.h"
#include "TempFolder.h"



class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QCoreApplication::instance() == nullptr)
            TheApplication();
        seams.settingsIn(scratch);
        // Nothing a test does may reach the test program's own executable.
        seams.ownExecutableLinkAt(scratch / "no-executable-link");
        model.install(daemon);
        ASSERT_TRUE(daemon.start());
        seams.linkTo(daemon.port());
    }

    void TearDown() override
    {
        KWApiClose();
        EnterCriticalSection(&KWApiCriticalSection);
        CStore::ClearAndDestroy();
        LeaveCriticalSection(&KWApiCriticalSection);
    }

    std::string Folder() const { return scratch / "conf"; }
    std::string SettingsFile() const { return scratch / "conf/kwvirp.ini"; }

    // Writes the settings file of the lines given, closed by "<eof>", starts
    // the library on it and opens the link.
    void Start(std::initializer_list<std::string> lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        WriteFile(SettingsFile(), text + "<eof>\n");
        KWApiInit(Folder().c_str());
        ASSERT_EQ(KWApiOpen(), 1);
    }

    size_t CountOf(uint64_t code) const { return ::CountOf(daemon, code); }

    // Every settings change the daemon received, in order, as
    // "section|name=value".
    std::vector<std::string> ChangesSent() const
    {
        std::vector<std::string> changes;
        for (const kwvirpwu::Request& request : daemon.requests()) {
            if (request.code != kSettingsChangesCode)
                continue;
            for (size_t at = 0; at + kwvirpwu::kSettingsRecordSize <= request.input.size();
                 at += kwvirpwu::kSettingsRecordSize) {
                std::string refusal;
                const auto change = kwvirpwu::decodeSettingsRecord(request.input.data() + at, refusal);
                changes.push_back(change ? change->section + "|" + change->name + "=" + change->value.value_or("<removed>")
                                         : "refused: " + refusal);
            }
        }
        return changes;
    }

    // True when the apply request followed every settings change, once.
    bool AppliedOnceAfterTheChanges() const
    {
        const std::vector<kwvirpwu::Request> requests = daemon.requests();
        size_t applies = 0;
        bool changeAfterApply = false;
        for (const kwvirpwu::Request& request : requests) {
            applies += request.code == kApplyNoReloadCode;
            changeAfterApply |= applies > 0 && request.code == kSettingsChangesCode;
        }
        return applies == 1 && !changeAfterApply;
    }

    static bool ChangesPending() { return KWApiSettingsCacheDirty() != 0; }

    TempFolder scratch;
    kwvirpwu::Daemon daemon{0};
    kwvirpwu::DriverModel model{scratch / "conf"};
    ProgramTestSeams seams;
};
