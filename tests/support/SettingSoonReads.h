#pragma once

#include "PollUntil.h"
#include "settings.h"

#include <chrono>
#include <string>

// A change that another writer makes to the settings file reaches this
// process's reads within the look interval: true as soon as the key reads as
// value, false after a bounded wait.
inline bool SettingSoonReads(const std::string& key, const std::string& value)
{
    return PollUntil([&] { return Settings::GetSettingSZ(key, "") == value; }, std::chrono::seconds(10));
}

// The same for a DWORD value.
inline bool SettingSoonReadsDWORD(const std::string& key, unsigned long value)
{
    return PollUntil([&] { return Settings::GetSettingDWORD(key, ~value) == value; }, std::chrono::seconds(10));
}
