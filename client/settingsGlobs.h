#pragma once

// The settings file's singleton, apart from the rest of the settings unit so
// that the settings watch below it can take its mutex.

#include <ace/Recursive_Thread_Mutex.h>

#include <string>

// The settings file in use and the mutex around every read and write of a value.
class myglobs {
public:
    static myglobs& theInstance();

    std::string path;  // empty while no file is in use
    // Set when the path was found in a shared or relative place: the file is
    // then used only when it and its folder are owned by root or by us and
    // writable by nobody else, and never through a link.
    bool pathNeedsTrust = false;
    ACE_Recursive_Thread_Mutex mutex;
};
