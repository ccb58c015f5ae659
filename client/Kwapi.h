#pragma once

#include <pthread.h>

// The library lock: recursive; serialises most KWApi functions and guards the
// settings store's pending changes.
extern pthread_mutex_t KWApiCriticalSection;

// Trace level of the library's standard-output tracing; 0 prints nothing.
extern int gTraceLevel;
