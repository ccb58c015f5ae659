#include "ReadData.h"

#include <atomic>

// Number of registered data callbacks.
std::atomic<int> theDataCallbackCount{0};

bool AnyDataCallbacks()
{
    return theDataCallbackCount > 0;
}
