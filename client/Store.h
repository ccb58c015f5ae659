#pragma once

// The cached, registry-style view of the settings: reads see the pending
// changes first, then the settings file; writes become pending changes.
// The store has no lock: its callers hold KWApiCriticalSection.

#include "strings.h"

#include <cstdio>
#include <memory>

// One pending change.
class CStoreData {
public:
    enum Type { TypeDWORD = 0, TypeText = 1, TypeBinary = 2 };

    CStoreData();  // three empty strings, one body shared by all records
    CStoreData(const CStoreData&) = delete;
    CStoreData& operator=(const CStoreData&) = delete;

    bool SaveToFile(FILE* file) const;
    bool LoadFromFile(FILE* file);  // false when the record cannot be read whole

    String path;
    String name;
    String szValue;
    unsigned long dwordValue = 0;
    std::unique_ptr<unsigned char[]> binaryData;
    int binaryLength = 0;
    int type = TypeDWORD;
    unsigned long hive = 0;
    unsigned char deleteMark = 0;

    // The pending changes in the order they were recorded; owns the records.
    // Only CStore changes it: it keeps an index of the records by key.
    static KWCArray<CStoreData*, CStoreData*&> theData;
};

class CStore {
public:
    CStore() = delete;

    static String GetGeneralParmPath();
    static String GetGlobalParmPath();
    static String GetDeviceParmPath(unsigned char device);
    static String GetControllerPath();
    static String GetControllerEntryPath(int controllerId);  // ...\controller\TSnnn
    static String GetDriverParmPath();

    // The last argument is ignored.
    static String Get(unsigned long hive, TextArgument path, TextArgument name,
                      const char* defaultValue, int);
    static unsigned long Get(unsigned long hive, TextArgument path, TextArgument name,
                             unsigned long defaultValue, int);
    static void Set(unsigned long hive, TextArgument path, TextArgument name, TextArgument value);
    static void Set(unsigned long hive, TextArgument path, TextArgument name, unsigned long value);
    static void Set(unsigned long hive, TextArgument path, TextArgument name,
                    const unsigned char* bytes, int length);
    // True when a change of the value is pending.
    static bool IsPending(unsigned long hive, TextArgument path, TextArgument name);
    static void RegDeleteBranchCached(unsigned long hive, TextArgument path);
    static void DeleteRegistryValueCached(unsigned long hive, TextArgument path, TextArgument name);
    static void ClearAndDestroy();

    // Sends the pending changes to the daemon, or keeps them in the in-memory
    // settings while it cannot take them, then empties the list; returns 1.
    // Opens the link for its own duration when it is closed and no install
    // runs. Ends the process with status 4 when the changes can go nowhere.
    // Callers hold KWApiCriticalSection.
    static int ApplyChanges();

    static int SaveToFile(const String& fileName);
    static int LoadFromFile(const String& fileName);

    static void SetDefaultDWORD(int controllerId, const String& name, const String& destinationPath);
    static String GetCustomisation();
    static int IsTolk();
    static int NotifyChanges(const CStoreData* record);

    static void SetPropertyPageModifiedCallback(void (*callback)(int));
    static void SetModified();

    static String TranslateMLStringText(const String& text);    // CR LF -> "\n"
    static String TranslateMLStringBinary(const String& text);  // "\n" or "\N" -> CR LF

    static int IsNTRunning();
    static int IsNT4Running();
    static int IsW2KRunning();
    static int IsXPRunning();
    static int IsWDMRunning();
    static int IsW98Running();
    static int IsW95Running();

    static int ApiValue(const char* name, unsigned long* value);
    static int GetRawBinary(unsigned long hive, const char* path, const char* name,
                            unsigned char* buffer, int length);
    static int WriteRegistry(unsigned long hive, const char* path, const char* name,
                             unsigned long value, int);
    static void WriteRegistry(unsigned long hive, const char* path, const char* name,
                              const char* value, int);
    static void RegDeleteBranch(unsigned long hive, const char* path);
    static void DeleteRegistryValue(unsigned long hive, const char* path, const char* name);
    static void RegistryError();
    static int CanUpdateRegistry();

    static void (*thePageModifiedCallback)(int modified);
    static void (*theProgressCallback)(int percent, int index, int count);
    static unsigned char theRetain;  // record every Set, changed or not
    static int theReadRegistry;      // while set, Get falls back to the settings file
};

struct _KWVIRPReg;

// The daemon's settings-change record for one pending change, its category
// taken from the lower-cased path. False for a change that is not sent: a
// deletion, a notification-only value, a mouse or desktop key, or one with a
// part that does not fit the record (then *unfitField names that part).
bool MakeSettingsChangeRecord(const CStoreData& change, _KWVIRPReg& record,
                              const char** unfitField = nullptr);

// Reads through the store under HKEY_LOCAL_MACHINE, in the shapes the KWApi
// functions use. Only a device's low 8 bits count.
String DevicePath(int device);
unsigned long ReadDWORD(TextArgument path, TextArgument name, unsigned long defaultValue);
String ReadText(TextArgument path, TextArgument name);

// Appends the fields of text, split at separator (compared case-insensitively).
// Empty fields are kept except a last one after a trailing separator; an empty
// separator yields the whole text as one field.
void KWSplitString(KWCArray<String, String>& fields, const String& text, const String& separator);
