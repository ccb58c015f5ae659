#pragma once

// Win32-style names on POSIX: critical sections, threads, sleeping, ASCII text
// helpers, file copy and the temporary folder.

#include <pthread.h>

#include <cwchar>  // wcslen: the C library's counts 4-byte characters here

// Root keys of registry-style settings addresses.
constexpr unsigned long HKEY_CURRENT_USER = 0x80000001;
constexpr unsigned long HKEY_LOCAL_MACHINE = 0x80000002;

// Critical sections are recursive mutexes: the owner may enter again and the
// section is free once every entry has been left. Entering always waits.
void InitializeCriticalSection(pthread_mutex_t* section);
void EnterCriticalSection(pthread_mutex_t* section);
void LeaveCriticalSection(pthread_mutex_t* section);
void DeleteCriticalSection(pthread_mutex_t* section);

typedef unsigned long (*KWThreadStartRoutine)(void* parameter);

// Starts a detached thread running start(parameter). Security attributes,
// stack size, flags and threadId are ignored (threadId is not written).
// Returns the low 32 bits of the thread handle, 0 when no thread started.
unsigned long KWApi_CreateThread(void* securityAttributes, unsigned long stackSize,
                                 KWThreadStartRoutine start, void* parameter,
                                 unsigned long creationFlags, unsigned long* threadId);
int SetThreadPriority(unsigned long thread, int priority);

// Sleeps the given number of microseconds.
void OurSleep(int microseconds);

// Case functions that map the ASCII letters A-Z and a-z only.
int stricmp(const char* first, const char* second);
char* strlwr(char* text);
char* strupr(char* text);

// Copies source over destination (created 0644, or truncated; failIfExists is
// ignored). Returns 1 once every byte is written and flushed, 0 on any failure.
int CopyFileA(const char* source, const char* destination, bool failIfExists);

// Writes "/tmp" into buffer as strncpy with length would; returns 1.
int GetTempPath(unsigned long length, char* buffer);
