#pragma once

// Points the library's test seams at a scratch folder and a stand-in daemon
// for as long as the object lives; what they held before, the shipped
// values as a rule, is restored when it goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Clientsocket.h"
#include "TempFolder.h"
#include "settings.h"

class TestSeams {
public:
    TestSeams();
    ~TestSeams();
    TestSeams(const TestSeams&) = delete;
    TestSeams& operator=(const TestSeams&) = delete;

    // The fixed places of the settings file; each folder ends in "/". An
    // incomplete file is read again at once unless `pause` waits.
    void settingsIn(const std::string& installFolder, const std::string& tempFolder,
                    std::function<void()> pause = [] {});
    // Makes "opt", "tmp" and "conf" in the scratch folder: the first two are
    // the fixed places, "conf" the folder the test hands the library.
    void settingsIn(const TempFolder& scratch);
    // The link to a stand-in daemon's port, its second shortened to `second`.
    // The waits for the daemon's answers are counted in seconds of
    // kAnswerSecond, so that no answer is late on a loaded machine.
    void linkTo(std::uint16_t port, std::chrono::microseconds second = std::chrono::seconds(1));
    // For the tests of answers that never come: the answer waits counted in
    // the link's second again.
    void answersInLinkSeconds();

    static constexpr std::chrono::seconds kAnswerSecond{5};

private:
    SettingsPlaces places;
    LinkConfig link;
};
