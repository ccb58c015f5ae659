// The program's command line.
#include "cmdline.h"

#include <QDebug>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "prefs.h"

namespace {

// printUsage prints one line per qDebug call when parsing fails or help is asked for.
const char* const usageLines[] = {
    "Usage:  VIRP TUIO [OPTIONS]",
    "Options:",
    " -b, --bind-address      Specify host / bind address of TUIO server",
    " -p, --port              Specify port of TUIO server",
    " -i, --no-icon           Runs application purely in the background with",
    "                         no menu bar icon.",
    " -m, --mouse-emulation   Specify 1 or 0 to set whether mouse emulation will",
    "                         be enabled at startup.",
    " -n, --no-mouse-in-apps  Specify one or more process names.  Whenever a process",
    "                         matching one of the names is frontmost mouse emulation",
    "                         will be automatically disabled.",
    " -r, --use-virp-rate     Specify 1 or 0 to set whether TUIO packets will be sent",
    "                         out at the same rate as the VIRP data rate.",
    " -h, --help              Displays this message",
};

void printUsage()
{
    for (const char* line : usageLines)
        qDebug("%s", line);
}

// Maps the options that take a true or false value to their settings. Any other argument gives
// null, which parseOption treats as an error.
const KWPref* boolOptionPref(char* arg)
{
    if (argEqualsAny(arg, "--mouse-emulation", "-m"))
        return &kPrefMouseEmulation;
    if (argEqualsAny(arg, "--hide-cursor", "-c"))
        return &kPrefHideCursor;
    if (argEqualsAny(arg, "--use-virp-rate", "-r"))
        return &kPrefSendAtVirpRate;
    return nullptr;
}

// The arguments from argv[index] up to the next one that begins with "-".
QStringList namesFrom(int& index, int argc, char** argv)
{
    QStringList names;
    // Stops at the end of argv or at the next argument starting with '-', and leaves index there.
    // For example, "-n a b -i" gives a and b and leaves index on "-i".
    while (index < argc && argv[index][0] != '-')
        names << QString::fromUtf8(argv[index++]);
    return names;
}

// One option at argv[index]; moves index past it. False for an error.
bool parseOption(bool& showIcon, int& index, int argc, char** argv)
{
    // index moves past the option before its value is read.
    char* arg = argv[index++];
    // A word that is not an option, or a request for help, ends parsing with the usage.
    if (arg[0] != '-' || argEqualsAny(arg, "-h", "--help"))
        return false;
    // An argument longer than four characters that starts with "-psn" is skipped, and it takes no
    // value.
    if (std::strlen(arg) > 4 && std::strncmp(arg, "-psn", 4) == 0)
        return true;
    if (argEqualsAny(arg, "--no-icon", "-i")) {
        showIcon = false;
        return true;
    }
    // Every option left to handle needs a value, so one at the end of argv fails.
    if (index == argc)
        return false;
    if (argEqualsAny(arg, "--no-mouse-in-apps", "-n")) {
        prefOverrideSetting(kPrefAppsWithoutMouseEmulation, namesFrom(index, argc, argv));
        return true;
    }
    char* value = argv[index++];
    if (argEqualsAny(arg, "--bind-address", "-b")) {
        prefOverrideSetting(kPrefHost, QString::fromUtf8(value));
        return true;
    }
    if (argEqualsAny(arg, "--port", "-p")) {
        // strtol gives 0 for text that is not a number, and that 0 is stored as the port.
        prefOverrideSetting(kPrefPort, static_cast<int>(std::strtol(value, nullptr, 10)));
        return true;
    }
    const KWPref* pref = boolOptionPref(arg);
    bool error = false;
    // boolValueFromArg is called only for known options, and it only ever sets error, never clears
    // it.
    const bool enabled = pref ? boolValueFromArg(value, error) : false;
    if (!pref || error)
        return false;
    prefOverrideSetting(*pref, enabled);
    return true;
}

}  // namespace

bool argEqualsAny(char* arg, const char* a, const char* b)
{
    return std::strcmp(arg, a) == 0 || std::strcmp(arg, b) == 0;
}

// on and off match in any letter case. A number must fill the whole argument and be exactly 0 or
// 1, so "01" gives true, while "2", "1x" and "" set error.
bool boolValueFromArg(char* arg, bool& error)
{
    if (strcasecmp(arg, "on") == 0)
        return true;
    if (strcasecmp(arg, "off") == 0)
        return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(arg, &end, 10);
    if (end != arg && *end == '\0' && errno == 0 && (number == 0 || number == 1))
        return number == 1;
    error = true;
    return false;
}

bool parseArgs(bool& showIcon, int argc, char** argv)
{
    // argv[0] is skipped.
    int index = 1;
    while (index < argc) {
        if (!parseOption(showIcon, index, argc, argv)) {
            printUsage();
            return false;
        }
    }
    return true;
}

