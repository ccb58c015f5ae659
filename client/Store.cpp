/*
 * Keeps an in-memory list of pending settings changes, each addressed by hive, path and name, and
 * applies them later. Every write goes through CStore::Set into PendingList, which owns the
 * CStoreData records in CStoreData::theData and indexes the first record of each key. CStore::Get
 * answers from that list before it falls back to Settings. The list can be saved to a
 * little-endian file and replayed from it. ApplyChanges turns each record into a _KWVIRPReg, then
 * either sends the records to the daemon in one IoControl call or writes them into the local
 * settings; after that it empties the list and tells the page-modified callback.
 */
#include "Store.h"

#include "FileRules.h"
#include "IOCtl.h"
#include "Kwapi.h"
#include "Request.h"
#include "linux.h"
#include "settings.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static_assert(sizeof(unsigned long) == 8, "DWORD and hive values are stored as 64 bits");

KWCArray<CStoreData*, CStoreData*&> CStoreData::theData;

void (*CStore::thePageModifiedCallback)(int) = nullptr;
void (*CStore::theProgressCallback)(int, int, int) = nullptr;
// When nonzero, RecordForWrite keeps a record and counts the write as a change even when the value
// equals the pending or stored one.
unsigned char CStore::theRetain = 0;
// Zero makes both Get overloads skip Settings, so a key with no pending record yields its default.
int CStore::theReadRegistry = 1;

namespace {

// Defaults that no stored value equals: a Set compares the current value with
// the new one, and a missing value must count as different.
const char kUnsetText[] = "__**__";
constexpr unsigned long kUnsetDWORD = 98765432;

// Pending-list file: a text holds at most this many characters, and a record
// with three empty texts takes this many bytes.
constexpr int64_t kMaxFileText = 31999;
constexpr int64_t kSmallestRecord = 8 + 4 + 8 + 3 * (8 + 1);

// Filled on the first IsTolk call and kept for the life of the process, so a later change of
// Customisation is not seen.
bool tolkTested = false;
int isTolk = 0;

// Builds the Settings key as path, a backslash, then name; "virp" and "Foo" give "virp\Foo". The
// hive plays no part in it.
std::string SettingsKey(const char* path, const char* name)
{
    const size_t pathLength = std::strlen(path);
    std::string key;
    key.reserve(pathLength + 1 + std::strlen(name));
    key.append(path, pathLength).append(1, '\\').append(name);
    return key;
}

// Lowers only A to Z, whatever the locale, so that KeyHash folds case the same way for every
// input.
char AsciiLowerCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A hash of a record's key that agrees with its comparison: hive equal,
// path and name ASCII case-insensitively.
size_t KeyHash(unsigned long hive, const char* path, const char* name)
{
    // An FNV-1a style hash, seeded with the hive so that the same path and name under two hives
    // land apart.
    uint64_t hash = 14695981039346656037ull ^ hive;
    for (const char* text : {path, name}) {
        for (const char* c = text; *c != '\0'; ++c)
            hash = (hash ^ static_cast<unsigned char>(AsciiLowerCase(*c))) * 1099511628211ull;
        // Mixes in 0x100, which no byte can equal, after each text; "ab" with "c" then hashes
        // apart from "a" with "bc".
        hash = (hash ^ 0x100u) * 1099511628211ull;
    }
    // Slots are picked from the low bits (hash & mask), so the high bits are folded down first.
    return static_cast<size_t>(hash ^ (hash >> 29));
}

// The equality test behind the index; it must treat keys as equal exactly where KeyHash gives
// equal hashes, or find would miss a record.
bool HasKey(const CStoreData& record, unsigned long hive, const char* path, const char* name)
{
    return record.hive == hive && stricmp(record.path.Text(), path) == 0 && stricmp(record.name.Text(), name) == 0;
}

// The first record of each key, found by the hash of the key: the records
// themselves hold the keys.
class FirstOfKey {
public:
    CStoreData* find(size_t hash, unsigned long hive, const char* path, const char* name) const
    {
        if (slots_.empty())
            return nullptr;
        // Linear probing. The load stays at three quarters or less, so an empty slot always ends
        // the walk, and a miss costs a short run of slots.
        for (size_t at = hash & mask(); slots_[at].record != nullptr; at = (at + 1) & mask())
            if (slots_[at].hash == hash && HasKey(*slots_[at].record, hive, path, name))
                return slots_[at].record;
        return nullptr;
    }

    // Room for one more record; afterwards add cannot fail.
    void reserveOne()
    {
        // Grows only past three quarters full. With 64 slots, a 48th record fits (48 * 4 = 192 =
        // 64 * 3), and the 49th doubles the table to 128.
        if ((used_ + 1) * 4 <= slots_.size() * 3)
            return;
        std::vector<Slot> grown(std::max<size_t>(slots_.size() * 2, 64));
        slots_.swap(grown);
        // The table size changed, so every entry is placed again from its stored hash; no key is
        // compared here.
        for (const Slot& slot : grown)
            if (slot.record != nullptr)
                place(slot);
    }

    // A record whose key the index does not hold yet.
    void add(size_t hash, CStoreData* record)
    {
        // Holds no deletion: entries go only through clear, so a probe chain never has holes.
        place({record, hash});
        ++used_;
    }

    void clear()
    {
        // Swapping with an empty vector gives back the memory, which resizing to zero would keep.
        std::vector<Slot>().swap(slots_);
        used_ = 0;
    }

private:
    struct Slot {
        CStoreData* record;
        size_t hash;
    };

    size_t mask() const { return slots_.size() - 1; }

    void place(const Slot& slot)
    {
        size_t at = slot.hash & mask();
        while (slots_[at].record != nullptr)
            at = (at + 1) & mask();
        slots_[at] = slot;
    }

    std::vector<Slot> slots_;  // a power of two in size, or empty
    size_t used_ = 0;
};

// The pending list, CStoreData::theData, with an index of the first record
// of each key, so that a lookup does not walk the list. Every change of the
// list goes through here; like the list, it is guarded by the callers'
// KWApiCriticalSection.
class PendingList {
public:
    // Returns the earliest record of the key in the list, even when later records of that key
    // exist, such as deletions.
    CStoreData* find(unsigned long hive, const char* path, const char* name) const
    {
        return firstOfKey_.find(KeyHash(hive, path, name), hive, path, name);
    }

    // A new record of that key at the end of the list.
    CStoreData* append(unsigned long hive, const char* path, const char* name)
    {
        // The record stays owned here until it is in the list, so a throw while the list grows
        // frees it.
        std::unique_ptr<CStoreData> owned(new CStoreData);
        CStoreData* record = owned.get();
        // Records written one after another mostly share a path: they share
        // its body too.
        if (lastPath_.GetLength() > 0 && std::strcmp(lastPath_.Text(), path) == 0)
            record->path = lastPath_;
        else
            record->path = path;
        record->name = name;
        record->hive = hive;
        const size_t hash = KeyHash(hive, path, name);
        // A key that has a record already keeps it as its first.
        const bool first = firstOfKey_.find(hash, hive, path, name) == nullptr;
        if (first)
            firstOfKey_.reserveOne();
        // The list grows by half its size: the array's own step stops at
        // 1,024 elements, so a million changes would copy it a thousand times.
        KWCArray<CStoreData*, CStoreData*&>& list = CStoreData::theData;
        if (list.m_Size == list.m_Capacity)
            list.SetSize(list.m_Size, std::max(1024, list.m_Size / 2));
        list.SetAtGrow(list.m_Size, record);
        if (first)
            firstOfKey_.add(hash, record);
        lastPath_ = record->path;
        return owned.release();
    }

    // A record's text value; records written one after another mostly hold
    // the same few texts, and an equal text shares the body of the last.
    void setText(CStoreData& record, const char* value)
    {
        // An unchanged value keeps its own body and leaves lastText_ as it was.
        if (std::strcmp(record.szValue.Text(), value) == 0)
            return;
        if (lastText_.GetLength() > 0 && std::strcmp(lastText_.Text(), value) == 0)
            record.szValue = lastText_;
        else
            record.szValue = value;
        lastText_ = record.szValue;
    }

    void clear()
    {
        // The list owns its records; each is deleted here before the size drops to zero.
        for (int i = 0; i < CStoreData::theData.m_Size; ++i)
            delete CStoreData::theData.m_Data[i];
        CStoreData::theData.SetSize(0);
        firstOfKey_.clear();
        lastPath_.Empty();
        lastText_.Empty();
    }

private:
    FirstOfKey firstOfKey_;
    String lastPath_;
    String lastText_;
};

// The one pending list of the process, behind CStoreData::theData.
PendingList thePendingList;

const String& EmptyText()
{
    // One empty String for every new record's three texts.
    static const String empty;
    return empty;
}

void AppendDeletion(unsigned long hive, const char* path, const char* name)
{
    // Always appends, even when the key already has a record. That earlier record stays first for
    // find, so Get still returns its value. An empty name marks a whole branch.
    CStoreData* record = thePendingList.append(hive, path, name);
    record->deleteMark = 1;
    CStore::SetModified();
}

// The double-click values live under the current user whatever the caller names.
void RedirectDoubleClick(const char* name, unsigned long& hive, const char*& path)
{
    // Only the text Set calls this, so DWORD and binary writes of these names keep the hive and
    // path they were given.
    if (stricmp(name, "DoubleClickHeight") == 0 || stricmp(name, "DoubleClickWidth") == 0) {
        path = "control panel\\desktop";
        hive = HKEY_CURRENT_USER;
    } else if (stricmp(name, "DoubleClickSpeed") == 0) {
        path = "control panel\\mouse";
        hive = HKEY_CURRENT_USER;
    }
}

bool SameBytes(const unsigned char* a, int aLength, const unsigned char* b, int bLength)
{
    // A zero length skips memcmp, so empty data whose pointer is null is never passed to it.
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

// ASCII case-insensitive comparison of exactly count characters, with no stop at a terminator; the
// caller makes sure both sides hold count characters.
bool SameLetters(const char* a, const char* b, int count)
{
    for (int i = 0; i < count; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Writes the low `bytes` bytes, least significant first, so the file does not depend on the host's
// byte order; 0x0102 on 4 bytes gives 02 01 00 00.
bool PutLittleEndian(FILE* file, uint64_t value, int bytes)
{
    unsigned char data[8];
    for (int i = 0; i < bytes; ++i)
        data[i] = static_cast<unsigned char>(value >> (8 * i));
    return std::fwrite(data, 1, bytes, file) == static_cast<size_t>(bytes);
}

bool GetLittleEndian(FILE* file, uint64_t& value, int bytes)
{
    unsigned char data[8];
    if (std::fread(data, 1, bytes, file) != static_cast<size_t>(bytes))
        return false;
    value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(data[i]) << (8 * i);
    return true;
}

bool GetSigned64(FILE* file, int64_t& value)
{
    uint64_t bits;
    if (!GetLittleEndian(file, bits, 8))
        return false;
    value = static_cast<int64_t>(bits);
    return true;
}

bool PutText(FILE* file, const String& text)
{
    const char* data = text.Text();
    const size_t length = std::strlen(data);
    // The length excludes the terminator, but the terminator is written too, so GetText can check
    // for it.
    return PutLittleEndian(file, length, 8) && std::fwrite(data, 1, length + 1, file) == length + 1;
}

bool GetText(FILE* file, String& text)
{
    int64_t length;
    // The length is bounded before anything is allocated, so a corrupt count cannot ask for a huge
    // buffer.
    if (!GetSigned64(file, length) || length < 0 || length > kMaxFileText)
        return false;
    std::vector<char> buffer(length + 1);
    // Reads the text and its terminator in one call; a missing terminator in the last byte rejects
    // the file.
    if (std::fread(buffer.data(), 1, buffer.size(), file) != buffer.size() || buffer[length] != '\0')
        return false;
    text = buffer.data();
    return true;
}

// Bytes from the current position to the end of the file. A failed ftell or fstat gives 0, and
// ReplayRecords then accepts only a count of 0.
int64_t BytesLeft(FILE* file)
{
    struct stat status;
    long at = std::ftell(file);
    if (at < 0 || fstat(fileno(file), &status) != 0)
        return 0;
    return static_cast<int64_t>(status.st_size) - at;
}

bool ReplayRecords(FILE* file)
{
    int64_t count;
    // The count is checked against the file size: with 1,000 bytes left and at least 47 bytes per
    // record, no more than 21 records are accepted.
    if (!GetSigned64(file, count) || count < 0 || count > BytesLeft(file) / kSmallestRecord)
        return false;
    for (int64_t i = 0; i < count; ++i) {
        CStoreData record;
        // A record that fails to load stops the replay; the records before it have already gone
        // through Set.
        if (!record.LoadFromFile(file))
            return false;
        // Only the type picks the overload: every type other than text replays as a DWORD write.
        if (record.type == CStoreData::TypeText)
            CStore::Set(record.hive, record.path, record.name, record.szValue);
        else
            CStore::Set(record.hive, record.path, record.name, record.dwordValue);
    }
    return true;
}

}  // namespace

// Starts all three texts from one shared empty String rather than from three separate empty texts.
CStoreData::CStoreData() : path(EmptyText()), name(EmptyText()), szValue(EmptyText()) {}

bool CStoreData::SaveToFile(FILE* file) const
{
    // Layout: 8-byte DWORD, 4-byte type, 8-byte hive, then path, name and text value, each as an
    // 8-byte length, its bytes and a terminator. The closing ferror check catches write errors
    // that fwrite's count does not report.
    return PutLittleEndian(file, dwordValue, 8) && PutLittleEndian(file, static_cast<uint32_t>(type), 4) &&
           PutLittleEndian(file, hive, 8) && PutText(file, path) && PutText(file, name) &&
           PutText(file, szValue) && !std::ferror(file);
}

bool CStoreData::LoadFromFile(FILE* file)
{
    // Reads into locals first, so a failure part-way leaves the record as it was.
    uint64_t dword, typeBits, hiveValue;
    String texts[3];
    if (!GetLittleEndian(file, dword, 8) || !GetLittleEndian(file, typeBits, 4) ||
        !GetLittleEndian(file, hiveValue, 8))
        return false;
    for (String& text : texts)
        if (!GetText(file, text))
            return false;
    dwordValue = dword;
    type = static_cast<int32_t>(static_cast<uint32_t>(typeBits));
    hive = hiveValue;
    path = texts[0];
    name = texts[1];
    szValue = texts[2];
    return true;
}

String CStore::GetGeneralParmPath()
{
    return "virp\\parameters";
}

String CStore::GetGlobalParmPath()
{
    return "virp";
}

// Device 0 is the general path itself; device 3 gives "virp\parameters\3". The largest device,
// 255, fits the 32-byte buffer.
String CStore::GetDeviceParmPath(unsigned char device)
{
    if (device == 0)
        return GetGeneralParmPath();
    // Built whole: every device setting's read and write builds one.
    char path[32];
    std::snprintf(path, sizeof path, "virp\\parameters\\%u", static_cast<unsigned>(device));
    return path;
}

String CStore::GetControllerPath()
{
    return GetGeneralParmPath() + "\\controller";
}

String CStore::GetControllerEntryPath(int controllerId)
{
    // Pads the id to three digits by taking the last three of "000" plus the number: id 7 gives
    // "TS007", while id 1234 gives "0001234" cut to "234".
    return GetControllerPath() + "\\TS" + (String("000") + String::IToString(controllerId)).Right(3);
}

String CStore::GetDriverParmPath()
{
    return "System\\CurrentControlSet\\Services\\KWVIRP";
}

String CStore::Get(unsigned long hive, TextArgument path, TextArgument name,
                   const char* defaultValue, int)
{
    // A pending change hides the stored value, so a read after a Set sees the new value before it
    // is applied.
    if (const CStoreData* record = thePendingList.find(hive, path, name))
        return record->szValue;
    const char* fallback = defaultValue ? defaultValue : "";
    if (!theReadRegistry)
        return fallback;
    // The hive does not take part in the Settings lookup; only path and name form its key.
    return Settings::GetSettingSZ(SettingsKey(path, name), fallback).c_str();
}

unsigned long CStore::Get(unsigned long hive, TextArgument path, TextArgument name,
                          unsigned long defaultValue, int)
{
    if (const CStoreData* record = thePendingList.find(hive, path, name))
        return record->dwordValue;
    if (!theReadRegistry)
        return defaultValue;
    return Settings::GetSettingDWORD(SettingsKey(path, name), defaultValue);
}

bool CStore::IsPending(unsigned long hive, TextArgument path, TextArgument name)
{
    return thePendingList.find(hive, path, name) != nullptr;
}

namespace {

// The record a write goes into: the pending change of that value, or a new
// one unless the value it would store is the stored one already (then null).
// `modified` tells whether the write counts as a change of the store.
template <typename SameAsPending, typename SameAsStored>
CStoreData* RecordForWrite(unsigned long hive, const char* path, const char* name, SameAsPending sameAsPending,
                           SameAsStored sameAsStored, bool& modified)
{
    // A key's first record takes every later write of it, whatever has been appended after it.
    CStoreData* record = thePendingList.find(hive, path, name);
    modified = true;
    if (record) {
        // A pending record is reused in every case; modified only tells whether its value will
        // change, or whether theRetain forces a change.
        modified = CStore::theRetain || !sameAsPending(*record);
    } else {
        // With no pending record and nothing forcing one, an equal stored value means nothing is
        // recorded, and null tells the caller to stop.
        if (!CStore::theRetain && sameAsStored())
            return nullptr;
        record = thePendingList.append(hive, path, name);
    }
    // The key as the caller wrote it; an equal text keeps its body.
    if (std::strcmp(record->path.Text(), path) != 0)
        record->path = path;
    if (std::strcmp(record->name.Text(), name) != 0)
        record->name = name;
    record->hive = hive;
    return record;
}

}  // namespace

void CStore::Set(unsigned long hive, TextArgument keyPath, TextArgument name, TextArgument value)
{
    const char* path = keyPath;
    // Redirected first, so the lookup, the comparison and the stored record all use the redirected
    // key.
    RedirectDoubleClick(name, hive, path);
    bool modified;
    CStoreData* record = RecordForWrite(
        hive, path, name, [&](const CStoreData& pending) { return std::strcmp(pending.szValue.Text(), value) == 0; },
        [&] { return std::strcmp(Get(hive, path, name, kUnsetText, 1).Text(), value) == 0; }, modified);
    if (!record)
        return;
    thePendingList.setText(*record, value);
    record->type = CStoreData::TypeText;
    if (modified)
        SetModified();
}

void CStore::Set(unsigned long hive, TextArgument path, TextArgument name, unsigned long value)
{
    bool modified;
    CStoreData* record = RecordForWrite(
        hive, path, name, [&](const CStoreData& pending) { return pending.dwordValue == value; },
        [&] { return Get(hive, path, name, kUnsetDWORD, 1) == value; }, modified);
    if (!record)
        return;
    record->dwordValue = value;
    record->type = CStoreData::TypeDWORD;
    if (modified)
        SetModified();
}

void CStore::Set(unsigned long hive, TextArgument path, TextArgument name,
                 const unsigned char* bytes, int length)
{
    // A negative length counts as no bytes.
    length = std::max(length, 0);
    bool modified;
    CStoreData* record = RecordForWrite(
        hive, path, name,
        [&](const CStoreData& pending) {
            return SameBytes(pending.binaryData.get(), pending.binaryLength, bytes, length);
        },
        [&] {
            // The GetRawBinary shown here always returns 0, so this test is false and every binary
            // write without a pending record makes one.
            std::vector<unsigned char> current(length);
            return GetRawBinary(hive, path, name, current.data(), length) &&
                   SameBytes(current.data(), length, bytes, length);
        },
        modified);
    if (!record)
        return;
    // The record keeps its own copy, so the caller's buffer may go away after the call.
    record->binaryData.reset(new unsigned char[length]);
    std::copy(bytes, bytes + length, record->binaryData.get());
    record->binaryLength = length;
    record->type = CStoreData::TypeBinary;
    if (modified)
        SetModified();
}

void CStore::RegDeleteBranchCached(unsigned long hive, TextArgument path)
{
    AppendDeletion(hive, path, "");
}

void CStore::DeleteRegistryValueCached(unsigned long hive, TextArgument path, TextArgument name)
{
    AppendDeletion(hive, path, name);
}

void CStore::ClearAndDestroy()
{
    // Tells the page that nothing is pending any more.
    thePendingList.clear();
    if (thePageModifiedCallback)
        thePageModifiedCallback(0);
}

// A failed save leaves the previous file as it was.
int CStore::SaveToFile(const String& fileName)
{
    return ReplaceByRules(static_cast<const char*>(fileName), FilePlace::Given, [](FILE* file) {
        // The file starts with the record count in 8 bytes, which ReplayRecords checks against the
        // file size.
        bool written = PutLittleEndian(file, static_cast<uint64_t>(CStoreData::theData.m_Size), 8);
        for (int i = 0; written && i < CStoreData::theData.m_Size; ++i)
            written = CStoreData::theData.m_Data[i]->SaveToFile(file);
        return written;
    }) ? 1 : 0;
}

int CStore::LoadFromFile(const String& fileName)
{
    // Values are not put directly into the list: each record is written through Set, so equal
    // values and redirects are handled as for any caller.
    FILE* file = OpenStreamByRules(static_cast<const char*>(fileName), FilePlace::Given);
    if (file == nullptr)
        return 0;
    const bool loaded = ReplayRecords(file);
    std::fclose(file);
    return loaded ? 1 : 0;
}

void CStore::SetDefaultDWORD(int controllerId, const String& name, const String& destinationPath)
{
    // Copies the controller entry's value, or 0 when it has none, to the destination key; the copy
    // counts as a change only when it differs.
    const unsigned long value =
        Get(HKEY_LOCAL_MACHINE, GetControllerEntryPath(controllerId), name, 0ul, 1);
    Set(HKEY_LOCAL_MACHINE, destinationPath, name, value);
}

String CStore::GetCustomisation()
{
    return Get(HKEY_LOCAL_MACHINE, GetGeneralParmPath(), "Customisation", "", 1);
}

int CStore::IsTolk()
{
    if (!tolkTested) {
        static const char* const editions[] = {"Tolk",   "TolkSu", "TolkSu2", "Tolk2",
                                               "TOLKVA", "TolkRa", "TolkRe"};
        const String customisation = GetCustomisation();
        // The Customisation text is compared case-insensitively with each name in the list.
        isTolk = std::any_of(std::begin(editions), std::end(editions), [&](const char* edition) {
            return stricmp(customisation.Text(), edition) == 0;
        });
        tolkTested = true;
    }
    return isTolk;
}

int CStore::NotifyChanges(const CStoreData* record)
{
    // Changes of this name make MakeSettingsChangeRecord skip the record.
    return stricmp(record->name.Text(), "DoubleClickSpeed") == 0 ? 1 : 0;
}

void CStore::SetPropertyPageModifiedCallback(void (*callback)(int))
{
    thePageModifiedCallback = callback;
}

void CStore::SetModified()
{
    if (thePageModifiedCallback)
        thePageModifiedCallback(1);
}

// Each CR LF pair becomes the two characters backslash and n; "a\r\nb" gives "a\nb" as written
// text. A lone CR or LF is kept as it is.
String CStore::TranslateMLStringText(const String& text)
{
    std::string result;
    for (const char* c = text.Text(); *c; ++c) {
        if (c[0] == '\r' && c[1] == '\n') {
            result += "\\n";
            ++c;
        } else {
            result += *c;
        }
    }
    return result.c_str();
}

String CStore::TranslateMLStringBinary(const String& text)
{
    std::string result;
    for (const char* c = text.Text(); *c; ++c) {
        // The reverse of the text form; an upper-case N is accepted too. An escape takes both
        // characters, so "\\n" turns into a backslash and then a line break.
        if (c[0] == '\\' && (c[1] == 'n' || c[1] == 'N')) {
            result += "\r\n";
            ++c;
        } else {
            result += *c;
        }
    }
    return result.c_str();
}

// Each of these returns 0 on this platform.
int CStore::IsNTRunning() { return 0; }
int CStore::IsNT4Running() { return 0; }
int CStore::IsW2KRunning() { return 0; }
int CStore::IsXPRunning() { return 0; }
int CStore::IsWDMRunning() { return 0; }
int CStore::IsW98Running() { return 0; }
int CStore::IsW95Running() { return 0; }

int CStore::ApiValue(const char*, unsigned long*)
{
    return 0;
}

int CStore::GetRawBinary(unsigned long, const char*, const char*, unsigned char*, int)
{
    return 0;
}

int CStore::WriteRegistry(unsigned long, const char*, const char*, unsigned long, int)
{
    return 1;
}

void CStore::WriteRegistry(unsigned long, const char*, const char*, const char*, int) {}
void CStore::RegDeleteBranch(unsigned long, const char*) {}
void CStore::DeleteRegistryValue(unsigned long, const char*, const char*) {}
void CStore::RegistryError() {}

// Tries a write that is not meant to last; the WriteRegistry shown returns 1, so this is always 1.
int CStore::CanUpdateRegistry()
{
    return WriteRegistry(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\", "__bogus__",
                         0ul, 0);
}

// Applying the pending changes.

namespace {

// The key categories of the daemon's records.
enum KeyCategory {
    // The numbers go into each record's category field; MakeSettingsChangeRecord drops the two
    // unsent categories.
    MouseCategory = 0,  // never sent
    DeviceCategory = 1,
    GeneralCategory = 2,
    ControllerCategory = 3,
    DesktopCategory = 4,  // never sent
    CalibrationStyleCategory = 5,
    ToolbarCategory = 6,
    GlobalCategory = 7,
    MacroCategory = 8,
    DisplayDriverCategory = 10,
    VideoCategory = 11,
};

const char kDisplayDriverKey[] =
    "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\services\\smimini\\device0";
const char kVideoKey[] =
    "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\control\\video";
// The key's length without its terminator, used for the prefix test and to cut off the sub-key.
constexpr size_t kVideoKeyLength = sizeof kVideoKey - 1;
// "virp\parameters\" is 4 + 1 + 10 + 1 = 16 characters.
constexpr size_t kDeviceNumberAt = 16;  // after the general path and its backslash
constexpr int kClosePause = 500;

// Numbered keys below a device.
struct NumberedKey {
    KeyCategory category;
    const char* word;
    const char* format;  // the device number, then the key's own number
};
// Searched in this order by CategoryOf and FillAddress; each format reads two numbers from the
// device-number part.
const NumberedKey kNumberedKeys[] = {
    {CalibrationStyleCategory, "calibration styles", "%lu\\calibration styles\\%lu"},
    {ToolbarCategory, "toolbars", "%lu\\toolbars\\%lu"},
    {MacroCategory, "macros", "%lu\\macros\\%lu"},
};

bool Contains(const std::string& path, const char* word)
{
    return path.find(word) != std::string::npos;
}

// The category of a lower-case key path.
KeyCategory CategoryOf(const std::string& path)
{
    // The checks run in order: exact keys first, then the video prefix, then controller entries
    // before the numbered words, with device as the fallback. A controller path that also holds
    // "macros" counts as a controller.
    if (path == "virp\\parameters")
        return GeneralCategory;
    if (path == "virp")
        return GlobalCategory;
    if (path == "control panel\\mouse")
        return MouseCategory;
    // The constants are lower case, which is why callers lower the path first.
    if (path == kDisplayDriverKey)
        return DisplayDriverCategory;
    if (path.compare(0, kVideoKeyLength, kVideoKey) == 0)
        return VideoCategory;
    if (path == "control panel\\desktop")
        return DesktopCategory;
    if (Contains(path, "controller\\ts"))
        return ControllerCategory;
    for (const NumberedKey& key : kNumberedKeys)
        if (Contains(path, key.word))
            return key.category;
    return DeviceCategory;
}

// The path from its device number on; empty for a path that ends before.
const char* DeviceNumberPart(const std::string& path)
{
    // Guards short paths such as "virp" so that the pointer never runs past the end.
    return path.size() > kDeviceNumberAt ? path.c_str() + kDeviceNumberAt : "";
}

// A video key's tail after its separating backslash.
std::string VideoSubKey(const std::string& path)
{
    // "...control\video\abc" gives "abc"; the key alone, or the key plus one character, gives an
    // empty text.
    return path.size() > kVideoKeyLength + 1 ? path.substr(kVideoKeyLength + 1) : std::string();
}

void FillAddress(_KWVIRPReg& record, KeyCategory category, const std::string& path)
{
    const char* numberPart = DeviceNumberPart(path);
    for (const NumberedKey& key : kNumberedKeys) {
        if (key.category != category)
            continue;
        unsigned long device = 0;
        unsigned long number = 0;
        // "3\toolbars\2" matched against "%lu\toolbars\%lu" gives device 3 and number 2. A part
        // that fails to match leaves its value at 0.
        std::sscanf(numberPart, key.format, &device, &number);
        record.device = device;
        record.subIndex = number;
    }
    if (category == DeviceCategory) {
        int device = 0;
        // Reads the leading digits of the device part; "3\foo" gives 3, and a part that is not a
        // number gives 0.
        std::sscanf(numberPart, "%d", &device);
        record.device = static_cast<uint64_t>(static_cast<int64_t>(device));
    } else if (category == VideoCategory) {
        const std::string subKey = VideoSubKey(path);
        // UnfitField has already checked that the sub-key and its terminator fit.
        std::memcpy(record.subKey, subKey.c_str(), subKey.size() + 1);
    }
}

void FillValue(_KWVIRPReg& record, const CStoreData& change)
{
    record.valueType = change.type;
    // Copies the terminator too; the record was zeroed beforehand and its name length checked by
    // UnfitField.
    std::memcpy(record.name, change.name.Text(), change.name.GetLength() + 1);
    switch (change.type) {
    case CStoreData::TypeDWORD:
        record.dwordValue = change.dwordValue;
        break;
    case CStoreData::TypeBinary:
        if (change.binaryLength > 0)
            std::memcpy(record.value, change.binaryData.get(), change.binaryLength);
        // A binary value carries its byte count in the DWORD field.
        record.dwordValue = static_cast<uint64_t>(change.binaryLength);
        break;
    default:
        std::memcpy(record.value, change.szValue.Text(), change.szValue.GetLength() + 1);
        break;
    }
}

// The record field that cannot hold the change; null when every part fits.
const char* UnfitField(const CStoreData& change, KeyCategory category, const std::string& path)
{
    // Texts need one byte more than their length for the terminator, hence >=; binary data has no
    // terminator and may fill the field exactly, hence >.
    if (static_cast<size_t>(change.name.GetLength()) >= kRegNameSize)
        return "name";
    if (category == VideoCategory && VideoSubKey(path).size() >= kRegSubKeySize)
        return "sub-key";
    if (change.type == CStoreData::TypeBinary)
        return change.binaryLength < 0 || static_cast<size_t>(change.binaryLength) > kRegValueSize
                   ? "binary value" : nullptr;
    if (change.type != CStoreData::TypeDWORD && static_cast<size_t>(change.szValue.GetLength()) >= kRegValueSize)
        return "text value";
    return nullptr;
}

void LogRefusal(const std::string& path, const CStoreData& change, const char* field)
{
    char line[512];
    // Each text is cut to 160 characters, so the line fits its 512 bytes.
    std::snprintf(line, sizeof line, "settings change %.160s\\%.160s refused: its %s does not fit the record",
                  path.c_str(), change.name.Text(), field);
    ACE_ERROR((LM_ERROR, "(%t) %s\n", line));
}

std::string LowerCasePath(const CStoreData& change)
{
    std::string path = change.path.Text();
    // Lowers in place through the string's own buffer.
    strlwr(&path[0]);
    return path;
}

bool DaemonTakesChanges()
{
    const unsigned long installing =
        CStore::Get(HKEY_LOCAL_MACHINE, CStore::GetGeneralParmPath(), "Install In Progress", 0ul, 1);
    // Read for each change, so a nonzero "Install In Progress", pending or stored, or a
    // disconnected driver, sends changes to the local settings instead.
    return installing == 0 && theDriverConnected;
}

// Into the in-memory settings only; 0 when no settings file is in use.
int WriteLocally(const _KWVIRPReg& record, const std::string& path)
{
    const std::string key = path + "\\" + record.name;
    if (record.valueType == CStoreData::TypeDWORD)
        return Settings::SetSettingDWORD(key, record.dwordValue);
    const char* text = reinterpret_cast<const char*>(record.value);
    // The value is read only up to the field's size, even without a terminator.
    return Settings::SetSettingSZ(key, std::string(text, strnlen(text, kRegValueSize)));
}

// Other threads still use the library's objects: nothing is torn down.
[[noreturn]] void EndProcessWithChangesLost()
{
    // _exit skips stream and atexit clean-up, so every stream is flushed by hand first.
    ACE_ERROR((LM_ERROR, "(%t) %s\n", "settings changes could not be applied: ending with status 4"));
    std::cout.flush();
    std::clog.flush();
    std::fflush(nullptr);
    _exit(4);
}

// One apply: the records for the daemon and what went into the local copy.
class ApplyRun {
public:
    // False once a local write has failed.
    bool Take(const CStoreData& change)
    {
        const std::string path = LowerCasePath(change);
        _KWVIRPReg record;
        const char* unfitField = nullptr;
        // A skipped change, such as a deletion, is not an error; only one that does not fit is
        // logged, and the run goes on.
        if (!MakeSettingsChangeRecord(change, record, &unfitField)) {
            if (unfitField != nullptr)
                LogRefusal(path, change, unfitField);
            return true;
        }
        if (DaemonTakesChanges()) {
            queued.push_back(record);
            return true;
        }
        // Set before the write, so Flush runs even when the write fails.
        wroteLocally = true;
        result = WriteLocally(record, path);
        return result != 0;
    }

    void SendQueued()
    {
        if (queued.empty())
            return;
        // All queued records go out in one call, and its result replaces whatever result was set
        // before.
        result = CIOCtl::IoControl(kSettingsChangesCode, queued.data(), static_cast<unsigned int>(queued.size()));
        // Marked even when the call fails.
        Settings::SetDriverUpdateDone();
    }

    // Starts at 1, so a run with no changes, or one where every change is queued and sent, counts
    // as success until a call returns 0.
    int result = 1;
    bool wroteLocally = false;

private:
    std::vector<_KWVIRPReg> queued;
};

void ReportProgress(int index, int count)
{
    // The percent is reported before each change: for 4 changes it goes 0, 25, 50, 75, and 100 is
    // never reported here. count is at least 1 inside the loop.
    if (CStore::theProgressCallback)
        CStore::theProgressCallback(index * 100 / count, index, count);
}

}  // namespace

bool MakeSettingsChangeRecord(const CStoreData& change, _KWVIRPReg& record, const char** unfitField)
{
    // Deletions and notify-only names yield no record and leave unfitField untouched, so the
    // caller logs nothing for them.
    if (change.deleteMark || CStore::NotifyChanges(&change))
        return false;
    const std::string path = LowerCasePath(change);
    const KeyCategory category = CategoryOf(path);
    if (category == MouseCategory || category == DesktopCategory)
        return false;
    if (const char* field = UnfitField(change, category, path)) {
        if (unfitField != nullptr)
            *unfitField = field;
        return false;
    }
    // Zeroed first, so the parts FillAddress and FillValue leave alone read as zero and the copied
    // texts stay terminated.
    record = _KWVIRPReg{};
    record.category = category;
    FillAddress(record, category, path);
    FillValue(record, change);
    return true;
}

int CStore::ApplyChanges()
{
    // The API is opened only when no one else has it open and no installation is running; it is
    // then closed again at the end.
    const bool openedHere = !KWApiIsApiActive() && gInstalling == 0;
    if (openedHere)
        KWApiOpen();
    ApplyRun run;
    const int count = CStoreData::theData.m_Size;
    for (int i = 0; i < count; ++i) {
        ReportProgress(i, count);
        // A failed local write stops the loop; the records already queued are still sent.
        if (!run.Take(*CStoreData::theData.m_Data[i]))
            break;
    }
    run.SendQueued();
    // Does not return, so every path that goes on past here has been applied.
    if (run.result == 0)
        EndProcessWithChangesLost();
    if (run.wroteLocally)
        Settings::Flush();
    // Empties the pending list, which also reports 0 to the callback; the call below reports 0
    // again.
    if (CStoreData::theData.m_Size > 0)
        ClearAndDestroy();
    if (thePageModifiedCallback)
        thePageModifiedCallback(0);
    if (openedHere) {
        OurSleep(kClosePause);
        KWApiClose();
    }
    return 1;
}

String DevicePath(int device)
{
    // The device is cut to one byte: 256 becomes 0 and gives the general path.
    return CStore::GetDeviceParmPath(static_cast<unsigned char>(device));
}

unsigned long ReadDWORD(TextArgument path, TextArgument name, unsigned long defaultValue)
{
    return CStore::Get(HKEY_LOCAL_MACHINE, path, name, defaultValue, 1);
}

String ReadText(TextArgument path, TextArgument name)
{
    return CStore::Get(HKEY_LOCAL_MACHINE, path, name, "", 1);
}

void KWSplitString(KWCArray<String, String>& fields, const String& text, const String& separator)
{
    const char* whole = text.Text();
    const char* mark = separator.Text();
    const int length = static_cast<int>(std::strlen(whole));
    const int n = static_cast<int>(std::strlen(mark));
    int start = 0;
    if (n > 0) {
        // A separator is matched case-insensitively, and the scan goes on after it; "aXbxc" split
        // on "x" gives "a", "b" and "c".
        for (int i = 0; i + n <= length;) {
            if (!SameLetters(whole + i, mark, n)) {
                ++i;
                continue;
            }
            // Appends to whatever fields already holds; a leading separator gives an empty first
            // field.
            fields.SetAtGrow(fields.m_Size, text.Mid(start, i - start));
            start = i = i + n;
        }
    }
    // A trailing separator adds no empty last field, and an empty text adds nothing. An empty
    // separator leaves the whole text as one field.
    if (start < length)
        fields.SetAtGrow(fields.m_Size, text.Mid(start, -1));
}
