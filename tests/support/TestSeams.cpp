/*
 * Snapshots the settings places and the link configuration when constructed and writes both back
 * when destroyed, so a test can repoint them through settingsIn and linkTo in between. The object
 * must therefore exist before the first change, or the snapshot holds the changed values.
 */
#include "TestSeams.h"

#include <stdexcept>

#include <sys/stat.h>

TestSeams::TestSeams() : places(TheSettingsPlaces()), link(theLinkConfig())
{
}

TestSeams::~TestSeams()
{
    TheSettingsPlaces() = places;
    theLinkConfig() = link;
}

void TestSeams::settingsIn(const std::string& installFolder, const std::string& tempFolder,
                           std::function<void()> pause)
{
    TheSettingsPlaces() = SettingsPlaces{installFolder, tempFolder, std::move(pause)};
}

void TestSeams::settingsIn(const TempFolder& scratch)
{
    // Each subfolder must be new, because mkdir fails on one that exists; settingsIn on a scratch
    // folder already prepared this way throws.
    for (const char* sub : {"opt", "tmp", "conf"})
        if (mkdir((scratch / sub).c_str(), 0755) != 0)
            throw std::runtime_error("cannot make " + scratch / sub);
    settingsIn(scratch / "opt/", scratch / "tmp/");
}

void TestSeams::linkTo(std::uint16_t port, std::chrono::microseconds second)
{
    theLinkConfig().port = port;
    theLinkConfig().second = ACE_Time_Value(second);
    theLinkConfig().answerSecond = ACE_Time_Value(std::chrono::microseconds(kAnswerSecond));
}

void TestSeams::answersInLinkSeconds()
{
    theLinkConfig().answerSecond = theLinkConfig().second;
}
