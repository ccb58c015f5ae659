#pragma once

// The library's test seams and the program's own: the settings folder it
// falls back on and the link that names its executable.

#include <QString>

#include <string>

#include "KWReceiver.h"
#include "TestSeams.h"
#include "settingsdialog.h"

class ProgramTestSeams : public TestSeams {
public:
    ProgramTestSeams() : fallback(theFallbackSettingsFolder()), ownLink(theOwnExecutableLink()) {}
    ~ProgramTestSeams()
    {
        theFallbackSettingsFolder() = fallback;
        theOwnExecutableLink() = ownLink;
    }

    void fallbackSettingsIn(const std::string& folder) { theFallbackSettingsFolder() = folder; }
    void ownExecutableLinkAt(const std::string& link) { theOwnExecutableLink() = QString::fromStdString(link); }

private:
    std::string fallback;
    QString ownLink;
};
