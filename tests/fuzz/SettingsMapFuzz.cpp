// The settings map against a std::map: every sequence of changes, lookups
// and walks gives the same answers.
#include "FuzzSupport.h"

#include "SettingsMapModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string problem = CheckSettingsMapAgainstModel(data, size);
    if (!problem.empty())
        FuzzFailure(problem.c_str());
    return 0;
}
