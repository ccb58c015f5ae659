#pragma once

// The settings file's insides: its map, mutex, places and helpers. The
// class Settings is in the interface, KwapiSettings.h.

#include <ace/Recursive_Thread_Mutex.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "KwapiSettings.h"
#include "settingsMap.h"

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

extern SettingsMap settings;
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

// The file in use, located first while none is.
SettingsLocation LocatedSettings();
// For a file that Settings::Healthy() found unusable: one line naming the
// file and saying why (none there, refused and why, no "<eof>" line, ...).
std::string WhyNotHealthy(const SettingsLocation& file);

void ForceSettings(const std::string& path);
bool TestFile(const char* path);
bool FileExists(const std::string& path);
// Whether the settings file holds the key (any case), after a re-read if the
// file changed.
bool SettingsHoldKey(std::string key);
void FlushSettings();
bool WriteSettingsToFile(FILE* file);
bool WriteSortedLinesToFile(FILE* file, const std::set<std::string>& lines);
// A value as written to a file: every line feed in it as "\\n", so it stays on its line.
std::string OnOneLine(std::string value);
