#include "linux.h"

#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>
#include <vector>

#include "Common.h"
#include "FileRules.h"
#include "strings.h"

namespace {

constexpr uint32_t kNodeMagic = 123456;
constexpr size_t kComponentLength = 1031;
// The reader takes at most this many characters at a time.
constexpr size_t kImageLineLength = 1023;
constexpr uint64_t kLargestDword = 0xffffffff;
constexpr char kMachineKey[] = "HKEY_LOCAL_MACHINE\\";
constexpr char kDwordPrefix[] = "dword:";
constexpr size_t kDwordPrefixLength = sizeof kDwordPrefix - 1;
constexpr char kLeftOut[] = "SaveRegistry leaves out ";
// A real image holds a few keys in a few KB; the bound keeps a planted or
// runaway file from taking the process's memory and time.
constexpr size_t kLongestImage = 4 << 20;

}  // namespace

struct ChildIndex;

struct RegNode {
    uint32_t magic;
    RegNode* next;
    RegNode* child;
    String name;
    unsigned char isValue;
    String text;
    uint64_t dword;
    uint64_t type;
    // Finds the children by name and kind; made with the first child.
    std::unique_ptr<ChildIndex> childIndex;
};

// A key's children by kind and ASCII-lower-cased name, with their places in
// the child list, and the list's last node. Kept in step with the list by
// every change of it.
struct ChildIndex {
    struct Entry {
        RegNode* node;
        uint64_t place;
    };
    std::unordered_map<std::string, Entry> named[2];  // keys, values
    RegNode* last = nullptr;
    uint64_t appended = 0;
};

namespace {

RegNode registry{kNodeMagic, nullptr, nullptr, String(), 0, String(), 0, 0, nullptr};

unsigned long Handle(const RegNode* node)
{
    return reinterpret_cast<unsigned long>(node);
}

// Guards the tree, the set of live nodes and both flags. Taken after
// KWApiCriticalSection; nothing else is locked while it is held.
std::recursive_mutex theRegistryMutex;
typedef std::lock_guard<std::recursive_mutex> RegistryLock;
std::unordered_set<unsigned long> liveNodes{Handle(&registry)};
bool gRegInitDone = false;
bool theSetupMode = false;

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// The node a handle names, null when it is no live node. The handle is looked
// up before it is dereferenced.
RegNode* NodeOf(unsigned long handle)
{
    if (liveNodes.count(handle) == 0)
        return nullptr;
    RegNode* node = reinterpret_cast<RegNode*>(handle);
    return node->magic == kNodeMagic ? node : nullptr;
}

// The name as stricmp compares it.
std::string Folded(const char* name)
{
    std::string folded(name);
    strlwr(&folded[0]);
    return folded;
}

const ChildIndex::Entry* FindEntry(const RegNode* node, const std::string& folded, bool isValue)
{
    if (node->childIndex == nullptr)
        return nullptr;
    const auto& named = node->childIndex->named[isValue];
    const auto found = named.find(folded);
    return found == named.end() ? nullptr : &found->second;
}

RegNode* GetChild(RegNode* node, const char* name, bool isValue)
{
    const ChildIndex::Entry* entry = FindEntry(node, Folded(name), isValue);
    return entry != nullptr ? entry->node : nullptr;
}

// The first child of that name, key or value; null when there is none.
RegNode* FirstChildNamed(const RegNode* node, const char* name)
{
    const std::string folded = Folded(name);
    const ChildIndex::Entry* key = FindEntry(node, folded, false);
    const ChildIndex::Entry* value = FindEntry(node, folded, true);
    if (key == nullptr || value == nullptr)
        return key != nullptr ? key->node : value != nullptr ? value->node : nullptr;
    return key->place < value->place ? key->node : value->node;
}

RegNode* CreateChild(RegNode* node, const char* name, bool isValue)
{
    RegNode* created =
        new RegNode{kNodeMagic, nullptr, nullptr, String(name), isValue, String(), 0, 0, nullptr};
    if (node->childIndex == nullptr)
        node->childIndex.reset(new ChildIndex);
    ChildIndex& index = *node->childIndex;
    (index.last != nullptr ? index.last->next : node->child) = created;
    index.last = created;
    index.named[isValue][Folded(name)] = ChildIndex::Entry{created, index.appended++};
    liveNodes.insert(Handle(created));
    return created;
}

// Takes child out of node's children; the list is walked for its predecessor.
void Unlink(RegNode* node, RegNode* child)
{
    RegNode* previous = nullptr;
    for (RegNode* at = node->child; at != child; at = at->next)
        previous = at;
    (previous != nullptr ? previous->next : node->child) = child->next;
    ChildIndex& index = *node->childIndex;
    index.named[child->isValue != 0].erase(Folded(child->name));
    if (index.last == child)
        index.last = previous;
}

void FreeTree(RegNode* top)
{
    std::vector<RegNode*> pending{top};
    while (!pending.empty()) {
        RegNode* node = pending.back();
        pending.pop_back();
        for (RegNode* child = node->child; child != nullptr; child = child->next)
            pending.push_back(child);
        liveNodes.erase(Handle(node));
        delete node;
    }
}

RegNode* FindOrCreate(RegNode* node, const std::string& name, bool isValue)
{
    const std::string kept = name.substr(0, kComponentLength);
    RegNode* found = GetChild(node, kept.c_str(), isValue);
    if (found != nullptr)
        return found;
    return CreateChild(node, kept.c_str(), isValue);
}

void EnsureLoaded()
{
    RegistryLock lock(theRegistryMutex);
    if (!gRegInitDone)
        AlInitRegistry();
}

// The setup image lies in the shared /tmp/kwtemp.
FilePlace ImagePlace(bool setupMode)
{
    return setupMode ? FilePlace::Shared : FilePlace::Given;
}

// The number right behind "dword:"; false when no hexadecimal number is there.
bool ParseDword(const char* digits, unsigned long& number)
{
    if (!std::isxdigit(static_cast<unsigned char>(*digits)))
        return false;
    errno = 0;
    number = std::strtoul(digits, nullptr, 16);
    return errno != ERANGE;
}

// One line of the image, cut at its line feed; key lines change the current key.
void ReadImageLine(char* line, unsigned long& currentKey)
{
    line[std::strcspn(line, "\n")] = '\0';
    if (stricmp(line, "regedit4") == 0)
        return;
    if (line[0] == '[') {
        const char* close = std::strchr(line, ']');
        if (close != nullptr)
            AlRegCreateKey(Handle(&registry), std::string(line + 1, close - line - 1).c_str(),
                           &currentKey, false);
        return;
    }
    const char* equals = std::strchr(line, '=');
    // A value needs a key line before it and room for its name's two quotes.
    if (equals == nullptr || currentKey == 0 || equals - line < 2)
        return;
    const std::string name(line + 1, equals - line - 2);
    const char* value = equals + 1;
    if (std::strncmp(value, kDwordPrefix, kDwordPrefixLength) == 0) {
        unsigned long number;
        if (ParseDword(value + kDwordPrefixLength, number))
            AlRegSetValue(currentKey, name.c_str(), REG_DWORD, number);
        return;
    }
    // The text lies between the opening and the closing quote, taken by position.
    std::string text = *value != '\0' ? value + 1 : value;
    text = text.size() < 2 ? std::string() : text.substr(0, text.size() - 1);
    AlRegSetValue(currentKey, name.c_str(), REG_SZ, reinterpret_cast<unsigned long>(text.c_str()));
}

// A line the reader takes back whole (a line feed that does not fit its read
// comes as an empty line of its own).
bool FitsOneLine(const std::string& line)
{
    return line.size() <= kImageLineLength && line.find('\n') == std::string::npos;
}

std::string NodePath(const std::string& parentPath, bool parentIsRoot, const RegNode* node)
{
    const std::string name(node->name);
    return parentIsRoot ? name : parentPath + "\\" + name;
}

// The value's line, or empty when the image cannot carry it.
std::string ValueLine(const RegNode* node)
{
    const std::string name(node->name);
    if (name.find_first_of("=\"") != std::string::npos)
        return std::string();
    std::string line = "\"" + name + "\"=";
    if (node->type == REG_DWORD) {
        if (node->dword > kLargestDword)
            return std::string();
        char digits[16];
        std::snprintf(digits, sizeof digits, "%8.8x", static_cast<unsigned int>(node->dword));
        line += kDwordPrefix + std::string(digits);
    } else if (node->type == REG_SZ) {
        line += "\"" + std::string(node->text) + "\"";
    } else {
        return std::string();
    }
    return FitsOneLine(line) ? line : std::string();
}

// Writes one value under its key's line, which goes first when the header
// flag is clear. The root has no key line.
void WriteRegValueToFile(FILE* file, const RegNode* node, bool& header, const std::string& path,
                         bool atRoot)
{
    const std::string keyLine = "[" + path + "]";
    const std::string line = ValueLine(node);
    if (atRoot || line.empty() || !FitsOneLine(keyLine) ||
        path.find(']') != std::string::npos) {
        Trace((std::string(kLeftOut) + path + "\\" + static_cast<const char*>(node->name)).c_str());
        return;
    }
    if (!header) {
        std::fprintf(file, "%s\n", keyLine.c_str());
        header = true;
    }
    std::fprintf(file, "%s\n", line.c_str());
}

// node and, with walkSiblings, the siblings after it: values first, then keys.
// path is the parent's; atRoot when the parent is the root.
void WriteRegNode(FILE* file, const std::string& path, bool atRoot, const RegNode* node,
                  bool walkSiblings)
{
    bool header = false;
    if (node->isValue)
        WriteRegValueToFile(file, node, header, path, atRoot);
    if (node->child != nullptr) {
        const std::string own = NodePath(path, atRoot, node);
        // Nothing under a key without a readable line could be read back.
        if (!FitsOneLine("[" + own + "]"))
            Trace((kLeftOut + own.substr(0, kImageLineLength) + "...").c_str());
        else
            WriteRegNode(file, own, false, node->child, true);
    }
    if (!walkSiblings)
        return;
    for (const RegNode* sibling = node->next; sibling != nullptr; sibling = sibling->next)
        if (sibling->isValue)
            WriteRegValueToFile(file, sibling, header, path, atRoot);
    for (const RegNode* sibling = node->next; sibling != nullptr; sibling = sibling->next)
        if (!sibling->isValue)
            WriteRegNode(file, path, atRoot, sibling, false);
}

}  // namespace

RegistryPlaces& TheRegistryPlaces()
{
    static RegistryPlaces places;
    return places;
}

int AlRegCreateKey(unsigned long parent, const char* path, unsigned long* key, bool isValue)
{
    RegistryLock lock(theRegistryMutex);
    RegNode* node = parent == 0 ? &registry : NodeOf(parent);
    if (node == nullptr)
        return 1;
    const std::string components(OrEmpty(path));
    if (isValue) {
        node = FindOrCreate(node, components, true);
    } else {
        size_t start = 0;
        for (;;) {
            const size_t end = components.find('\\', start);
            node = FindOrCreate(node, components.substr(start, end - start), false);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    if (key != nullptr)
        *key = Handle(node);
    return 0;
}

int AlRegSetValue(unsigned long key, const char* name, unsigned long type, unsigned long value)
{
    const char* text = reinterpret_cast<const char*>(value);
    if (type == REG_SZ && text != nullptr &&
        std::strlen(text) > static_cast<size_t>(String::kMaxLength))
        return 1;
    RegistryLock lock(theRegistryMutex);
    unsigned long handle;
    if (AlRegCreateKey(key, name, &handle, true) != 0)
        return 1;
    RegNode* node = NodeOf(handle);
    node->isValue = 1;
    node->type = type;
    if (type == REG_SZ)
        node->text = text;
    else
        node->dword = value;
    return 0;
}

int AlRegQueryValueEx(unsigned long key, const char* name, unsigned long*, unsigned char* data,
                      unsigned long* size)
{
    RegistryLock lock(theRegistryMutex);
    RegNode* node = NodeOf(key);
    if (node == nullptr || data == nullptr || size == nullptr)
        return 1;
    const RegNode* child = FirstChildNamed(node, OrEmpty(name));
    if (child == nullptr || !child->isValue)
        return 1;
    if (child->type == REG_SZ) {
        const unsigned long needed = child->text.GetLength() + 1;
        if (*size < needed)
            return 1;
        std::memcpy(data, static_cast<const char*>(child->text), needed);
        *size = needed;
    } else {
        if (*size < sizeof child->dword)
            return 1;
        std::memcpy(data, &child->dword, sizeof child->dword);
    }
    return 0;
}

int AlRegEnumKeyEx(unsigned long key, unsigned long index, unsigned char* name,
                   unsigned long* size)
{
    RegistryLock lock(theRegistryMutex);
    RegNode* node = NodeOf(key);
    if (node == nullptr || name == nullptr || size == nullptr)
        return 1;
    unsigned long position = 0;
    for (RegNode* child = node->child; child != nullptr; child = child->next) {
        if (child->isValue)
            continue;
        if (position++ != index)
            continue;
        const unsigned long needed = child->name.GetLength() + 1;
        if (*size < needed)
            return 1;
        std::memcpy(name, static_cast<const char*>(child->name), needed);
        *size = needed;
        return 0;
    }
    return 1;
}

int AlRegDeleteValue(unsigned long key, const char* name)
{
    RegistryLock lock(theRegistryMutex);
    RegNode* node = NodeOf(key);
    if (node == nullptr)
        return 1;
    RegNode* const child = FirstChildNamed(node, OrEmpty(name));
    if (child == nullptr)
        return 1;
    Unlink(node, child);
    FreeTree(child);
    return 0;
}

int MacXRegistryKey(unsigned long& key, const String& path)
{
    key = Handle(&registry);
    return AlRegCreateKey(key, String(kMachineKey) + path, &key, false);
}

void AlInitRegistry()
{
    RegistryLock lock(theRegistryMutex);
    gRegInitDone = true;
    for (RegNode* child = registry.child; child != nullptr;) {
        RegNode* next = child->next;
        FreeTree(child);
        child = next;
    }
    registry.child = nullptr;
    registry.childIndex.reset();
    registry.next = nullptr;
    registry.name.Empty();
    registry.text.Empty();
    registry.isValue = 0;
    registry.dword = 0;
    registry.type = 0;
    AlReloadRegistry();
}

void AlReloadRegistry()
{
    RegistryLock lock(theRegistryMutex);
    std::puts(theSetupMode ? "SETUPMODE" : "NOT SETUPMODE");
    const RegistryPlaces& places = TheRegistryPlaces();
    std::string image;
    if (ReadByRules(theSetupMode ? places.setupImage : places.image, ImagePlace(theSetupMode), kLongestImage,
                    image) != FileOpened::Opened || image.empty())
        return;
    FILE* file = fmemopen(&image[0], image.size(), "r");
    if (file == nullptr)
        return;
    char line[kImageLineLength + 1];
    unsigned long currentKey = 0;
    // A piece that ends the file without a line feed is not taken.
    while (std::fgets(line, sizeof line, file) != nullptr && !std::feof(file))
        ReadImageLine(line, currentKey);
    std::fclose(file);
}

int SaveRegistry(const char* path)
{
    RegistryLock lock(theRegistryMutex);
    const bool written = path != nullptr && ReplaceByRules(path, FilePlace::Given, [](FILE* file) {
        std::fputs("REGEDIT4\n", file);
        if (registry.child != nullptr)
            WriteRegNode(file, std::string(), true, registry.child, true);
        return !std::ferror(file);
    });
    return written ? 0 : 1;
}

void SetSetupMode()
{
    RegistryLock lock(theRegistryMutex);
    theSetupMode = true;
}

long RegOpenKeyEx(unsigned long, const char* subKey, unsigned long, unsigned long,
                  unsigned long* key)
{
    EnsureLoaded();
    unsigned long found;
    if (key == nullptr || MacXRegistryKey(found, OrEmpty(subKey)) != 0)
        return 1;
    *key = found;
    return 0;
}

long RegCreateKeyEx(unsigned long rootKey, const char* subKey, unsigned long, char*,
                    unsigned long options, unsigned long access, void*, unsigned long* key,
                    unsigned long*)
{
    return RegOpenKeyEx(rootKey, subKey, options, access, key);
}

long RegQueryValueEx(unsigned long key, const char* name, unsigned long*, unsigned long* type,
                     unsigned char* data, unsigned long* size)
{
    EnsureLoaded();
    return AlRegQueryValueEx(key, name, type, data, size);
}

long RegSetValueEx(unsigned long key, const char* name, unsigned long, unsigned long type,
                   const unsigned char* data, unsigned long size)
{
    EnsureLoaded();
    if (data == nullptr)
        return 1;
    if (type == REG_SZ) {
        const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
        const std::string text(reinterpret_cast<const char*>(data), length);
        return AlRegSetValue(key, name, REG_SZ, reinterpret_cast<unsigned long>(text.c_str()));
    }
    if (size == 0)
        return 1;
    unsigned long number = 0;
    for (unsigned long i = 0; i < size && i < sizeof number; ++i)
        number |= static_cast<unsigned long>(data[i]) << (8 * i);
    return AlRegSetValue(key, name, type, number);
}

long RegDeleteValue(unsigned long key, const char* name)
{
    EnsureLoaded();
    return AlRegDeleteValue(key, name);
}

long RegEnumKeyEx(unsigned long key, unsigned long index, char* name, unsigned long* size)
{
    return AlRegEnumKeyEx(key, index, reinterpret_cast<unsigned char*>(name), size);
}

long RegCloseKey(unsigned long)
{
    return 1;
}

long RegQueryInfoKey(unsigned long, char*, unsigned long*, unsigned long*, unsigned long*,
                     unsigned long*, unsigned long*, unsigned long*, unsigned long*,
                     unsigned long*, unsigned long*, void*)
{
    return 1;
}

long RegEnumValue(unsigned long, unsigned long, char*, unsigned long*, unsigned long*,
                  unsigned long*, unsigned char*, unsigned long*)
{
    return 1;
}

long RegDeleteKey(unsigned long, const char*)
{
    return 1;
}
