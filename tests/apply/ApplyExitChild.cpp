// Applies a pending change that can go nowhere: the settings file is gone, and
// the change has to be kept locally. The apply ends the process with status 4.
//
// apply_exit_child <daemon port> <scratch folder> installing|connected
//   installing: the link stays closed and the library is in installing mode
//   connected:  the link is open and "Install In Progress" is pending as 1

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Kwapi.h"
#include "PollUntil.h"
#include "TestSeams.h"
#include "settings.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string scratch = argv[2];
    const std::string mode = argv[3];
    TestSeams seams;
    seams.settingsIn(scratch + "/opt/", scratch + "/tmp/");
    seams.linkTo(static_cast<std::uint16_t>(std::atoi(argv[1])), std::chrono::milliseconds(100));

    const std::string folder = scratch + "/conf";
    if (KWApiInitEx(folder.c_str()) != 1)
        return 3;
    if (mode == "connected") {
        if (KWApiOpen() != 1)
            return 5;
        KWApiSetSettingDWORD(0, "Install In Progress", 1);
    } else {
        KWApiSetInstalling();
    }
    KWApiSetSettingDWORD(1, "Rotate", 90);
    // No settings file anywhere: not in the folder, the fixed places or here.
    if (std::remove((folder + "/kwvirp.ini").c_str()) != 0 || chdir((scratch + "/empty").c_str()) != 0)
        return 6;
    // The library learns of the removal within milliseconds; once it has, a
    // read finds no file anywhere and leaves none in use.
    const bool gone = PollUntil(
        [] {
            Settings::GetSettingDWORD("virp\\parameters\\number of devices", 0);
            return myglobs::theInstance().path.empty();
        },
        std::chrono::seconds(10));
    if (!gone)
        return 7;

    KWApiSetApiTraceLevel(1);
    KWApiApplyNoReload();
    std::puts("the apply returned");
    return 0;
}
