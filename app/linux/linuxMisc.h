#pragma once

#include <QString>

#include <cstdint>

// File name of the executable whose window is frontmost; empty when unknown.
QString getFrontProcessName();

// An X display connection can be opened (DISPLAY names a running server).
bool x11DisplayAvailable();

// Id of the first process in /proc whose program name (argv[0] without its
// folder) equals name exactly; -1 when there is none.
int32_t getPIDByName(const QString& name);

// Id of the driver daemon process; -1 when it does not run.
int32_t getVIRPProcessId();

// Seconds of the monotonic clock.
double secondsClock();

// Sleeps once for the given time; a signal ends the sleep early.
void sleepForSeconds(double seconds);

// Current time as an OSC (NTP) time tag: seconds since 1900 in the upper
// 32 bits, the fraction times 2^32 in the lower. Anchored to the wall clock
// at the first call, advanced by the monotonic clock afterwards.
uint64_t oscCurrentTime();
