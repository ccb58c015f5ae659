/*
 * Reads and writes typed preferences through the settings store's text and DWORD calls. Each
 * KWPref constant registers its default while static objects are built. readPreference then
 * settles a value in a fixed order: a command-line override for the key, whatever the device, then
 * the stored value, then the default. Texts, bools and lists are all stored as UTF-8 text, bools
 * as "true"/"false" and lists joined with "/", while ints go through the DWORD calls. Writing
 * ignores overrides, so the stored value shows again once an override is removed.
 */
#include "prefs.h"

#include <QByteArray>
#include <QDebug>
#include <QMap>
#include <QStringList>

#include <utility>

#include "Kwapi.h"

namespace {

// The default of every preference made, by key; complete before main runs.
QMap<QString, QVariant>& defaultValues()
{
    // A function-local static is built at its first call, so the KWPref constants below can insert
    // into it during static initialisation whatever order the translation units are initialised
    // in.
    static QMap<QString, QVariant> defaults;
    return defaults;
}

}  // namespace

KWPref::KWPref(const char* key, KWPrefType type, QVariant defaultValue)
    : key(key), type(type), defaultValue(std::move(defaultValue))
{
    // A second KWPref with the same key would replace the default that the key-based
    // prefGetSetting uses.
    defaultValues().insert(key, this->defaultValue);
}

const KWPref kPrefHost{"tuio host", KWPrefString, QString("127.0.0.1")};
const KWPref kPrefPort{"tuio port", KWPrefInt, 3333};
const KWPref kPrefMouseEmulation{"tuio mouse emulation", KWPrefBool, true};
const KWPref kPrefAppsWithoutMouseEmulation{"tuio apps without mouse emulation", KWPrefStringList,
                                            QStringList()};
const KWPref kPrefHideCursor{"tuio hide cursor", KWPrefBool, false};
const KWPref kPrefSendAtVirpRate{"tuio send packets at virp rate", KWPrefBool, false};
const KWPref kPrefDisplaysHaveOwnHost{"tuio displays have own host", KWPrefBool, false};

namespace {

// A stored text longer than 511 bytes cannot be read.
constexpr int kTextBufferLength = 512;
const QChar kListSeparator('/');

// Reads the stored text into a buffer of kTextBufferLength bytes; false when
// the read fails or the text is empty.
bool readStoredText(const char* key, unsigned char device, char* text)
{
    // The && keeps the buffer from being looked at when the read fails and it holds nothing
    // written.
    return KWApiGetSettingSZ(device, key, text, kTextBufferLength) && text[0] != '\0';
}

// Stored texts are UTF-8 both ways.
QString getStringPreference(const char* key, const QString& defaultText, unsigned char device)
{
    char text[kTextBufferLength];
    return readStoredText(key, device, text) ? QString::fromUtf8(text) : defaultText;
}

void setStringPreference(const char* key, const QString& value, unsigned char device)
{
    KWApiSetSettingSZ(device, key, value.toUtf8().constData());
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// True exactly for "true" in any case; an empty text reads as the default.
bool getBoolPreference(const char* key, const QVariant& defaultValue, unsigned char device)
{
    char text[kTextBufferLength];
    if (!readStoredText(key, device, text))
        return defaultValue.toBool();
    // "TRUE" or "True" read as true; "yes" or "1" read as false.
    return qstricmp(text, boolText(true)) == 0;
}

int getIntPreference(const char* key, const QVariant& defaultValue, unsigned char device)
{
    unsigned long stored = 0;
    // A stored 0 falls through to the default, so the port reads as 3333. A stored 4294967295 goes
    // through uint32_t to int32_t and reads as -1.
    if (KWApiGetSettingDWORD(device, key, &stored) && stored != 0)
        return static_cast<int32_t>(static_cast<uint32_t>(stored));
    return defaultValue.toInt();
}

QStringList getListPreference(const char* key, const QVariant& defaultValue, unsigned char device)
{
    char text[kTextBufferLength];
    if (!readStoredText(key, device, text))
        return defaultValue.toStringList();
    // "a//b/" gives ["a","b"] because empty parts are dropped; a stored "/" gives an empty list
    // rather than the default.
    return QString::fromUtf8(text).split(kListSeparator, Qt::SkipEmptyParts);
}

QVariant readPreference(const char* key, KWPrefType type, const QVariant& defaultValue,
                        unsigned char device)
{
    const QMap<QString, QVariant>& overrides = thePrefOverrides();
    // The lookup ignores the device, so one override covers the general path and every device.
    const auto overridden = overrides.constFind(QString(key));
    if (overridden != overrides.constEnd())
        return overridden.value();
    switch (type) {
    case KWPrefString:
        return getStringPreference(key, defaultValue.toString(), device);
    case KWPrefBool:
        return getBoolPreference(key, defaultValue, device);
    case KWPrefInt:
        return getIntPreference(key, defaultValue, device);
    case KWPrefStringList:
        return getListPreference(key, defaultValue, device);
    }
    // Reached only for a value outside the enum, since every named type returns inside the switch.
    qDebug() << "Warning: getting unknown pref type" << static_cast<int>(type) << "for key" << key;
    return QVariant();
}

}  // namespace

QVariant prefGetSetting(const char* key, KWPrefType type, unsigned char device)
{
    // An unregistered key gets an invalid QVariant as its default, which reads as an empty text,
    // false, 0 or an empty list.
    return readPreference(key, type, defaultValues().value(QString(key)), device);
}

QVariant prefGetSetting(const KWPref& pref, unsigned char device)
{
    return readPreference(pref.key, pref.type, pref.defaultValue, device);
}

void prefSetSetting(const char* key, QVariant value, KWPrefType type, unsigned char device)
{
    switch (type) {
    case KWPrefString:
        setStringPreference(key, value.toString(), device);
        return;
    case KWPrefBool:
        setStringPreference(key, boolText(value.toBool()), device);
        return;
    case KWPrefInt:
        // A value of 0 is stored as written but reads back as the default.
        KWApiSetSettingDWORD(device, key, static_cast<unsigned long>(static_cast<long>(value.toInt())));
        return;
    case KWPrefStringList:
        // Joined with "/", so an entry that itself holds "/" comes back split into several
        // entries.
        setStringPreference(key, value.toStringList().join(kListSeparator), device);
        return;
    }
    qDebug() << "Warning: setting unknown pref type" << static_cast<int>(type) << "for key" << key;
}

void prefOverrideSetting(const char* key, QVariant value)
{
    // insert replaces any earlier override for the same key.
    thePrefOverrides().insert(key, value);
}

bool prefSettingIsOverridden(const char* key)
{
    return thePrefOverrides().contains(key);
}

QMap<QString, QVariant>& thePrefOverrides()
{
    // Function-local for the same reason as defaultValues: it is ready at its first use.
    static QMap<QString, QVariant> overrides;
    return overrides;
}
