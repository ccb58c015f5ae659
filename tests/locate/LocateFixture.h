#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "StdoutCapture.h"
#include "TempFolder.h"
#include "TestSeams.h"
#include "Common.h"
#include "Kwapi.h"
#include "KwapiLocate.h"
#include "Store.h"
#include "linux.h"
#include "settings.h"

// The fixed folders, the settings places and the registry image in a scratch
// folder: "rel/" the relative folder, "tmp" the temporary one with a private
// "KWTEMP", "virp" for "VIRP Folder". Settings are set as pending changes.
class LocateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedFolders_ = TheMorphFolders();
        for (const char* sub : {"rel", "tmp", "tmp/KWTEMP", "virp", "settings"})
            ASSERT_EQ(mkdir((scratch / sub).c_str(), 0700), 0) << sub;
        TheMorphFolders() = MorphFolders{scratch / "rel/", scratch / "tmp"};
        seams_.settingsIn(scratch / "settings/", scratch / "settings/");
        SetLocale(nullptr);
        SetSetting("VIRP Folder", scratch / "virp");
    }

    void TearDown() override
    {
        gTraceLevel = 0;
        ApiLock lock;
        CStore::ClearAndDestroy();
        TheMorphFolders() = savedFolders_;
        TheRegistryPlaces() = RegistryPlaces{scratch / "absent.reg", scratch / "absent.reg"};
        StdoutCapture quiet(scratch / "teardown.txt");
        AlInitRegistry();
    }

    static void SetSetting(const char* name, const std::string& value)
    {
        ASSERT_EQ(KWApiSetSettingSZ(0, name, value.c_str()), 1);
    }

    // The registry image with the locale given, or none.
    void SetLocale(const char* locale)
    {
        std::string image = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Control Panel\\International]\n";
        if (locale != nullptr)
            image += std::string("\"Locale\"=\"") + locale + "\"\n";
        WriteFile(scratch / "kwvirp.reg", image);
        TheRegistryPlaces().image = scratch / "kwvirp.reg";
        StdoutCapture quiet(scratch / "load.txt");
        AlInitRegistry();
    }

    // An empty file, made private to us.
    void Touch(const std::string& path) const
    {
        WriteFile(path, "");
        chmod(path.c_str(), 0600);
    }

    static std::string Located(const std::string& pattern)
    {
        return static_cast<const char*>(LocateMorphFile(pattern.c_str()));
    }

    const MorphFolders& ShippedFolders() const { return savedFolders_; }

    TempFolder scratch;

private:
    MorphFolders savedFolders_;
    TestSeams seams_;
};
