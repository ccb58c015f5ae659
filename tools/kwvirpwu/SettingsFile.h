// kwvirp.ini in its folder. Every change writes a whole new file beside it and renames it over
// the old one, so a reader sees either file and never part of one; the old file is kept first
// as the newest backup "kwvirp.ini.bak.YYYYMMDD-HHMMSS.uuuuuu" (UTC, so names sort by time).
#pragma once

#include "SettingsRecord.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kwvirpwu {

class SettingsFile {
public:
    explicit SettingsFile(std::string folder);

    const std::string& folder() const { return m_folder; }
    std::string path() const;  // folder + "/kwvirp.ini"

    // A kwvirp.ini that is missing or lacks its "<eof>" line (caught while someone rewrites it
    // in place) stands for the newest backup that holds that line, as it does for the library.

    // Creates the folder and its missing parents and, when it holds no kwvirp.ini, writes the
    // newest complete backup there, or else `content`; false with the reason in `error`.
    bool create(const std::string& content, std::string& error);

    // Applies the changes in order on the file's content (or on the backup that stands for it,
    // which `note` then names) and replaces the file once. False, with the reason in `error`
    // and nothing changed, when the file cannot be read or written.
    bool apply(const std::vector<SettingsChange>& changes, std::string& note, std::string& error);

private:
    std::string nextBackupName();
    std::string newestCompleteBackup(std::string& content) const;

    std::mutex m_mutex;  // one change at a time
    std::string m_folder;
    std::int64_t m_lastBackupTime = 0;  // microseconds since the epoch
};

}  // namespace kwvirpwu
