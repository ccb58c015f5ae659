#pragma once

// The client library on a settings file in a scratch folder. The library's
// fixed places of the settings file point into the scratch folder too.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "../support/TempFolder.h"
#include "Kwapi.h"
#include "Store.h"
#include "linux.h"
#include "settings.h"

class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* sub : {"opt", "tmp", "conf"})
            ASSERT_EQ(mkdir((scratch / sub).c_str(), 0755), 0);
        TheSettingsPlaces() = SettingsPlaces{scratch / "opt/", scratch / "tmp/", [] {}};
    }

    void TearDown() override
    {
        EnterCriticalSection(&KWApiCriticalSection);
        CStore::ClearAndDestroy();
        LeaveCriticalSection(&KWApiCriticalSection);
        TheSettingsPlaces() = SettingsPlaces();
    }

    std::string Folder() const { return scratch / "conf"; }
    std::string SettingsPath() const { return scratch / "conf/kwvirp.ini"; }

    // Writes a complete settings file of the lines given into Folder().
    void WriteSettings(std::initializer_list<std::string> lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        WriteFile(SettingsPath(), text + "<eof>\n");
    }

    void InitOn(std::initializer_list<std::string> lines)
    {
        WriteSettings(lines);
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    }

    static int PendingChanges() { return KWApiSettingsCacheDirty(); }

    TempFolder scratch;
};
