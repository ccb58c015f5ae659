#pragma once

// The settings file's insides: its map, mutex, places and helpers. The
// class Settings is in the interface, KwapiSettings.h.

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "KwapiSettings.h"
#include "settingsGlobs.h"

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

void ForceSettings(const std::string& path);
bool TestFile(const char* path);
bool FileExists(const std::string& path);
void FlushSettings();
bool WriteSettingsToFile(FILE* file);
bool WriteSortedLinesToFile(FILE* file, const std::set<std::string>& lines);
// A value as written to a file: every line feed in it as "\\n", so it stays on its line.
std::string OnOneLine(std::string value);
