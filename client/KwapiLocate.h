#pragma once

// The fixed folders of the help, language and morph-file location; its
// functions are in the interface, KwapiFileLocation.h.

#include <string>

#include "Kwapi.h"
#include "KwapiFileLocation.h"
#include "strings.h"

// The fixed folders besides "VIRP Folder": the relative one and the temporary
// one (GetTempPath's). Tests point them elsewhere.
struct MorphFolders {
    std::string relative;
    std::string temporary;
};
MorphFolders& TheMorphFolders();
