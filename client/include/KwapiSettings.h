#pragma once

// The suite's settings file kwvirp.ini, held in memory as one map from
// "section\name" (lower case) to the value text. One file per process.
// Upgrade is for installers; the library's own reads and writes go through
// the others.

#include <string>

class Settings {
public:
    static void SetSettingPath(const std::string& folder);  // folder + "/kwvirp.ini"
    static bool Healthy();  // the file holds "<eof>"
    static void SetDriverUpdateDone();  // the next access parses the file again
    static void LocateSettings();
    static void ReadSettings();
    static void RecoverSettings();

    // Keys are section\name in any case.
    static std::string GetSettingSZ(std::string key, const std::string& defaultValue);
    static unsigned long GetSettingDWORD(std::string key, unsigned long defaultValue);
    static int SetSettingSZ(std::string key, const std::string& value);
    static int SetSettingDWORD(std::string key, unsigned long value);
    static void Flush();

    // Carries the settings of the installation in oldFolder into the current
    // file's map (current values win) and flushes it. Without the flush switch
    // the merge stays in the map, as any stored value, until the file changes.
    // Changes nothing, with a line on standard output, when either file is
    // missing or incomplete. A flush that fails prints such a line too; the
    // merge then stays in the map only.
    static void Upgrade(const std::string& oldFolder);
};
