#pragma once

// The client library on a settings file in a scratch folder. The library's
// fixed places of the settings file point into the scratch folder too.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "Common.h"
#include "Kwapi.h"
#include "ProgramTestSeams.h"
#include "TempFolder.h"
#include "Store.h"
#include "linux.h"
#include "prefs.h"
#include "settings.h"

class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        seams.settingsIn(scratch);
        savedOverrides = thePrefOverrides();
    }

    void TearDown() override
    {
        EnterCriticalSection(&KWApiCriticalSection);
        CStore::ClearAndDestroy();
        LeaveCriticalSection(&KWApiCriticalSection);
        // The next test meets the overrides this one met.
        thePrefOverrides() = savedOverrides;
    }

    std::string Folder() const { return scratch / "conf"; }
    std::string SettingsPath() const { return scratch / "conf/kwvirp.ini"; }

    // Writes a complete settings file of the lines given into Folder().
    void WriteSettings(std::initializer_list<std::string> lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        WriteSettingsFile(text + "<eof>\n");
    }

    // Writes the settings file and, as after the daemon has stored changes,
    // has the library read it at its next read rather than once the watch
    // on its folder has told of the change.
    void WriteSettingsFile(const std::string& text)
    {
        WriteFile(SettingsPath(), text);
        EnterCriticalSection(&KWApiCriticalSection);
        Settings::SetDriverUpdateDone();
        LeaveCriticalSection(&KWApiCriticalSection);
    }

    void InitOn(std::initializer_list<std::string> lines)
    {
        WriteSettings(lines);
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    }

    static int PendingChanges() { return KWApiSettingsCacheDirty(); }

    TempFolder scratch;
    ProgramTestSeams seams;
    QMap<QString, QVariant> savedOverrides;
};
