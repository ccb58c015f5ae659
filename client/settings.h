#pragma once

// The suite's settings file kwvirp.ini, held in memory as one map from
// "section\name" (lower case) to the value text. One file per process.

#include <ace/Recursive_Thread_Mutex.h>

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

// The fixed places the file and its backups are looked for in, and the pause
// between two attempts to read an incomplete file. Tests point them elsewhere.
struct SettingsPlaces {
    std::string installFolder = "/opt/kwvirplx/";
    std::string tempFolder = "/tmp/";
    std::function<void()> pauseBetweenAttempts;  // one second
};
SettingsPlaces& TheSettingsPlaces();

std::string GetSettingsFolder();
std::string GetTempFolder();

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

void ForceSettings(const std::string& path);
bool TestFile(const char* path);
bool FileExists(const std::string& path);
void FlushSettings();
bool WriteSettingsToFile(FILE* file);
// Files the library reads and replaces by a path it was given. A folder of
// root or ours that nobody else may write is trusted: its links of root or
// ours are followed. In any other folder only a regular file of root or ours
// that nobody else may write is read, and a link is never followed.
//
// Opens path for reading by that rule, a regular file only; null otherwise.
FILE* OpenFileForReading(const std::string& path);
// True when path is a link that rule follows: one of root or ours in a
// trusted folder.
bool IsTrustedLink(const std::string& path);
// Writes target through a temporary file in its folder that is renamed over
// it, keeping the permissions of a target the read takes: target keeps its
// old content unless write succeeded and the new content reached the disk
// whole. A link that the read would not follow is replaced itself, never the
// file it names.
bool WriteFileAtomically(const std::string& target, const std::function<bool(FILE*)>& write);
bool WriteSortedLinesToFile(FILE* file, const std::set<std::string>& lines);
// A value as written to a file: every line feed in it as "\\n", so it stays on its line.
std::string OnOneLine(std::string value);
