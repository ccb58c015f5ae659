#include "Kwapi.h"

#include "linux.h"

namespace {

struct LibraryLock {
    LibraryLock() { InitializeCriticalSection(&KWApiCriticalSection); }
    ~LibraryLock() { DeleteCriticalSection(&KWApiCriticalSection); }
};

}  // namespace

pthread_mutex_t KWApiCriticalSection;
static LibraryLock theLibraryLock;

int gTraceLevel = 0;
