#pragma once

// The program's command line: its options become overrides of the settings
// (prefOverrideSetting); "-i" hides the tray icon.

// True when arg is one of the two spellings of an option.
bool argEqualsAny(char* arg, const char* a, const char* b);
// "on", "off", "1" or "0"; any other value sets error.
bool boolValueFromArg(char* arg, bool& error);
// False, after printing the usage, for an unknown option, a missing or bad
// value and for "-h".
bool parseArgs(bool& showIcon, int argc, char** argv);
