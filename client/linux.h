#pragma once

// Win32-style names on POSIX: critical sections, threads, sleeping, ASCII text
// helpers, file copy, the temporary folder, an emulated registry and a
// request transport over named pipes (whose calls are in KwapiPipes.h).

#include <pthread.h>

#include <chrono>
#include <cwchar>  // wcslen: the C library's counts 4-byte characters here
#include <string>

#include "KwapiPipes.h"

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

// Copies source over destination, both by the file rules: the destination is
// replaced whole by a new file (failIfExists is ignored). Returns 1 once every
// byte is written and flushed, 0 on any failure.
int CopyFileA(const char* source, const char* destination, bool failIfExists);

// Writes "/tmp" into buffer as strncpy with length would; returns 1.
int GetTempPath(unsigned long length, char* buffer);

// The emulated registry: a tree of keys and values in memory, loaded on the
// first open, create, set, query or delete from a REGEDIT4 image. Every path
// lies under the key "HKEY_LOCAL_MACHINE", whatever root key is named. Handles
// are node addresses; one that is no live node is refused. The calls return 0
// for success and 1 for failure, and write no out-parameter when they fail.
// The tree has a lock of its own; any thread may call.

class String;

constexpr unsigned long REG_SZ = 1;
constexpr unsigned long REG_DWORD = 4;

// Where the image is read from: setup mode reads the second, and only when it
// and its folder are private to the current user or root. Tests point them
// elsewhere.
struct RegistryPlaces {
    std::string image = "/opt/kwvirplx/kwvirp.reg";
    std::string setupImage = "/tmp/kwtemp/kwvirp.reg";
};
RegistryPlaces& TheRegistryPlaces();

// Both find the key "HKEY_LOCAL_MACHINE\\" + subKey, creating the keys that
// are missing; the other arguments are ignored.
long RegOpenKeyEx(unsigned long rootKey, const char* subKey, unsigned long options,
                  unsigned long access, unsigned long* key);
long RegCreateKeyEx(unsigned long rootKey, const char* subKey, unsigned long reserved,
                    char* className, unsigned long options, unsigned long access,
                    void* security, unsigned long* key, unsigned long* disposition);
// A text needs its length + 1 bytes and reports that size; a number needs 8
// bytes and leaves the size alone. type is never written.
long RegQueryValueEx(unsigned long key, const char* name, unsigned long* reserved,
                     unsigned long* type, unsigned char* data, unsigned long* size);
// REG_SZ stores the text within the first size bytes; any other type stores
// the number in the first size bytes (at most 8, little-endian) with that type.
long RegSetValueEx(unsigned long key, const char* name, unsigned long reserved,
                   unsigned long type, const unsigned char* data, unsigned long size);
long RegDeleteValue(unsigned long key, const char* name);
// The index-th subkey's name (counted over keys only); does not load the image.
long RegEnumKeyEx(unsigned long key, unsigned long index, char* name, unsigned long* size);
// These do nothing and return 1.
long RegCloseKey(unsigned long key);
long RegQueryInfoKey(unsigned long key, char* className, unsigned long* classLength,
                     unsigned long* reserved, unsigned long* subKeys,
                     unsigned long* maxSubKeyLength, unsigned long* maxClassLength,
                     unsigned long* values, unsigned long* maxValueNameLength,
                     unsigned long* maxValueLength, unsigned long* securityLength,
                     void* lastWriteTime);
long RegEnumValue(unsigned long key, unsigned long index, char* name, unsigned long* nameLength,
                  unsigned long* reserved, unsigned long* type, unsigned char* data,
                  unsigned long* dataLength);
long RegDeleteKey(unsigned long key, const char* subKey);

// The operations underneath. A parent of 0 is the root. Each path component
// keeps at most 1,031 characters; a value name is one component.
int AlRegCreateKey(unsigned long parent, const char* path, unsigned long* key, bool isValue);
// REG_SZ: value is the address of a NUL-terminated text (refused when longer
// than a String holds); otherwise the number.
int AlRegSetValue(unsigned long key, const char* name, unsigned long type, unsigned long value);
int AlRegQueryValueEx(unsigned long key, const char* name, unsigned long* type,
                      unsigned char* data, unsigned long* size);
int AlRegEnumKeyEx(unsigned long key, unsigned long index, unsigned char* name,
                   unsigned long* size);
// Removes the first child of that name, key or value, with everything under it.
int AlRegDeleteValue(unsigned long key, const char* name);
// key = the key "HKEY_LOCAL_MACHINE\\" + path, created as needed.
int MacXRegistryKey(unsigned long& key, const String& path);
// Drops the tree and loads the image again (prints "SETUPMODE" or
// "NOT SETUPMODE").
void AlInitRegistry();
void AlReloadRegistry();
// Writes the tree as a REGEDIT4 image; a value that would read back as
// something else is left out. 0 once written, 1 when the file failed.
int SaveRegistry(const char* path);
void SetSetupMode();

// The folder of the named-pipe request channel (KwapiPipes.h) and the time a
// request may take. Tests point them elsewhere.
struct PipeConfig {
    std::string folder = "/tmp/";
    std::chrono::milliseconds replyDeadline{5000};  // for the whole request
    std::chrono::milliseconds pairDeadline{2000};   // for a peer to open its side
};
PipeConfig& ThePipeConfig();
