#pragma once

// The suite's settings file kwvirp.ini, held in memory as one map from
// "section\name" (lower case) to the value text. One file per process.

#include <ace/Recursive_Thread_Mutex.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

// The settings file in use and the mutex around every read and write of a value.
class myglobs {
public:
    static myglobs& theInstance();

    std::string path;  // empty while no file is in use
    // Set when the path was found in a shared or relative place: the file is
    // then used only when it and its folder are owned by root or by us and
    // writable by nobody else, and never through a link.
    bool pathNeedsTrust = false;
    ACE_Recursive_Thread_Mutex mutex;
};

extern std::map<std::string, std::string> settings;
extern std::string lastReadTime;  // stamp of the file at its last open; empty forces a read
extern bool noreadhack;           // while set, SetSettingSZ does not re-read first
extern bool gAllowFlushHack;      // while set, Flush writes the file
extern bool gUnixInstalling;      // while set, only the installer's copy is looked for

// The fixed places the file and its backups are looked for in, the pause
// between two attempts to read an incomplete file, and how long after a look
// at the file a read takes it as unchanged. Tests point them elsewhere.
struct SettingsPlaces {
    std::string installFolder = "/opt/kwvirplx/";
    std::string tempFolder = "/tmp/";
    std::function<void()> pauseBetweenAttempts;  // one second
    std::chrono::milliseconds lookInterval{10};
};
SettingsPlaces& TheSettingsPlaces();

std::string GetSettingsFolder();
std::string GetTempFolder();

// A settings file by its path, and whether it lies in a shared place.
struct SettingsLocation {
    std::string path;
    bool needsTrust = false;
};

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

    // The file in use, located first while none is.
    static SettingsLocation Located();
    // For a file that Healthy() found unusable: one line naming the file and
    // saying why (none there, refused and why, no "<eof>" line, ...).
    static std::string WhyNotHealthy(const SettingsLocation& file);

    // Carries the settings of the installation in oldFolder into the current
    // file's map (current values win) and flushes it. Without the flush switch
    // the merge stays in the map, as any stored value, until the file changes.
    // Changes nothing, with a line on standard output, when either file is
    // missing or incomplete. A flush that fails prints such a line too; the
    // merge then stays in the map only.
    static void Upgrade(const std::string& oldFolder);
};

void ForceSettings(const std::string& path);
bool TestFile(const char* path);
bool FileExists(const std::string& path);
void FlushSettings();
bool WriteSettingsToFile(FILE* file);
bool WriteSortedLinesToFile(FILE* file, const std::set<std::string>& lines);
// A value as written to a file: every line feed in it as "\\n", so it stays on its line.
std::string OnOneLine(std::string value);
