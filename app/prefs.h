#pragma once

// Typed preferences kept in the driver suite's settings store. Device 0 is
// the general path; "tuio host" and "tuio port" also live under each device.
// Command-line overrides win for every device and are never stored.

#include <QMap>
#include <QString>
#include <QVariant>

#include <utility>

enum KWPrefType {
    KWPrefString = 1,      // QString
    KWPrefBool = 2,        // bool, stored as "true"/"false"
    KWPrefInt = 3,         // int, stored as DWORD; a stored 0 reads as the default
    KWPrefStringList = 4   // QStringList, stored joined with "/"
};

// One preference: its key, which is also its value name in the settings
// store, its type and its built-in default. Entries are made by static
// initialisation only, each once: making one gives the key its default for
// the key-based functions too.
struct KWPref {
    KWPref(const char* key, KWPrefType type, QVariant defaultValue);
    KWPref(const KWPref&) = delete;
    KWPref& operator=(const KWPref&) = delete;

    const char* const key;
    const KWPrefType type;
    const QVariant defaultValue;
};

// The program's preferences. Host and port are also kept per device.
extern const KWPref kPrefHost;
extern const KWPref kPrefPort;
extern const KWPref kPrefMouseEmulation;
extern const KWPref kPrefAppsWithoutMouseEmulation;
extern const KWPref kPrefHideCursor;  // read, but nothing acts on it
extern const KWPref kPrefSendAtVirpRate;
extern const KWPref kPrefDisplaysHaveOwnHost;

// The override when there is one, else the device's stored value, else the
// built-in default.
QVariant prefGetSetting(const char* key, KWPrefType type, unsigned char device);
QVariant prefGetSetting(const KWPref& pref, unsigned char device);

// Stores the value for the device, whether or not the key is overridden.
void prefSetSetting(const char* key, QVariant value, KWPrefType type, unsigned char device);
inline void prefSetSetting(const KWPref& pref, QVariant value, unsigned char device)
{
    prefSetSetting(pref.key, std::move(value), pref.type, device);
}

// Sets or replaces the key's override; the value is kept as given.
void prefOverrideSetting(const char* key, QVariant value);
inline void prefOverrideSetting(const KWPref& pref, QVariant value)
{
    prefOverrideSetting(pref.key, std::move(value));
}

bool prefSettingIsOverridden(const char* key);
inline bool prefSettingIsOverridden(const KWPref& pref)
{
    return prefSettingIsOverridden(pref.key);
}

// The overrides in force, by key; they last for the process. Tests save and
// put them back.
QMap<QString, QVariant>& thePrefOverrides();
