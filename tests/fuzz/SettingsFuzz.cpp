// The settings file parser and its recovery from backups. The input's first
// piece (up to a NUL byte) is kwvirp.ini, absent when empty; every further
// piece is one backup, the later ones with the greater names. The last of at
// most kMaxBackups keeps the NULs that follow.
#include "FuzzSupport.h"

#include "settings.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char kDevices[] = "virp\\parameters\\number of devices";
constexpr size_t kMaxBackups = 5;

std::string BackupName(size_t index)
{
    char name[48];
    std::snprintf(name, sizeof name, "kwvirp.ini.bak.2%04zu", index);
    return name;
}

// Enough for the reader to take the text as complete: a line that is "<eof>" exactly.
bool HoldsCleanEofLine(const std::string& text)
{
    return text.compare(0, 6, "<eof>\n") == 0 || text.find("\n<eof>\n") != std::string::npos;
}

bool SettingsFileInUse()
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(myglobs::theInstance().mutex);
    return !myglobs::theInstance().path.empty();
}

std::vector<std::string> KeysRead()
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(myglobs::theInstance().mutex);
    std::vector<std::string> keys;
    settings.Walk("", [&](std::string_view key, std::string_view) {
        keys.emplace_back(key);
        return true;
    });
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TempFolder& folder = PlacesFolder();
    folder.Empty();
    const std::vector<std::string> pieces = SplitAtNul(data, size, 1 + kMaxBackups);
    if (!pieces[0].empty())
        WriteBytes(folder / "kwvirp.ini", pieces[0].data(), pieces[0].size());
    for (size_t i = 1; i < pieces.size(); ++i)
        WriteBytes(folder / BackupName(i), pieces[i].data(), pieces[i].size());

    Settings::SetSettingPath(folder.path());
    Settings::SetDriverUpdateDone();
    Settings::GetSettingDWORD(kDevices, 0);
    // A complete file or backup is never given up for lost.
    if (!SettingsFileInUse() && std::any_of(pieces.begin(), pieces.end(), HoldsCleanEofLine))
        FuzzFailure("the settings were given up although a complete copy was there");
    for (const std::string& key : KeysRead()) {
        Settings::GetSettingSZ(key, "");
        Settings::GetSettingDWORD(key, 0);
    }
    Settings::Healthy();
    return 0;
}
