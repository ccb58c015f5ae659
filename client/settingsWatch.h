#pragma once

// Tells, without a system call, whether anything may have happened to the
// settings file since a given moment: a thread of the library's own watches
// the file's folder with inotify and counts what happens in it.

#include <cstdint>
#include <string>

namespace SettingsWatch {

// A mark of the folder of path as it stands now, watched from now on
// (starting the watch thread when it is not running); 0 when it cannot be
// watched: a relative path, a folder reached through a link, a file that is
// a link itself, or no inotify. The caller holds the settings mutex.
std::uint64_t Mark(const std::string& path);

// True while nothing has happened in the folder since mark was taken; never
// for 0. Makes no system call.
bool Unchanged(std::uint64_t mark);

// Ends the watch and its thread; every mark taken before is stale. A later
// Mark starts them again.
void Stop();

}  // namespace SettingsWatch
