/*
 * Keeps settings as packed entries behind an open-addressing hash index, with a separately kept
 * key order for walks. Assign hashes the key and probes slots_ through SlotOf; a known key goes to
 * Rewrite, and a new one is split at its last backslash, its prefix interned by PrefixId, its name
 * and value copied into texts_, its number indexed and appended unsorted to order_. Erase empties
 * the slot by shifting its probe run back, marks the entry dead and drops it from order_. Rewrite
 * and Erase count dead text bytes, which CompactTexts reclaims. Walk and ToMap reach Sort through
 * LowerBound, which sorts only the entries added since the last walk and merges them in.
 */
#include "settingsMap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr size_t kBlockSize = 1 << 20;
// Slot.entry holds an entry's number plus one, so zero can mark a free slot.
constexpr uint32_t kNoSlot = 0;

// Hashing first and then second gives the same result as hashing their concatenation, because both
// run through one FNV-1a loop.
uint32_t Hash(std::string_view first, std::string_view second = {})
{
    uint32_t hash = 2166136261u;
    for (std::string_view part : {first, second})
        for (unsigned char c : part)
            hash = (hash ^ c) * 16777619u;
    // Mixed, so that the low bits the index uses depend on every byte.
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    return hash ^ (hash >> 16);
}

// Compares the texts a1 + a2 and b1 + b2 byte by byte, as std::string does.
int CompareJoined(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2)
{
    // Example: a1 "ab\", a2 "c" against b1 "ab\c", b2 "": three bytes match, a moves on to "c",
    // then "c" matches "c", b moves on to its empty second part, and both ends are reached, giving
    // 0.
    std::string_view a = a1, b = b1;
    bool aSecond = false, bSecond = false;
    for (;;) {
        if (a.empty() && !aSecond) {
            a = a2;
            aSecond = true;
            continue;
        }
        if (b.empty() && !bSecond) {
            b = b2;
            bSecond = true;
            continue;
        }
        // Only reached once a side has used up both parts, so the shorter text sorts first: "ab"
        // against "abc" gives -1.
        if (a.empty() || b.empty())
            return a.empty() ? (b.empty() ? 0 : -1) : 1;
        const size_t n = std::min(a.size(), b.size());
        if (const int order = std::memcmp(a.data(), b.data(), n))
            return order;
        a.remove_prefix(n);
        b.remove_prefix(n);
    }
}

uint32_t Narrow(size_t size)
{
    // The limit leaves room for an entry number plus one in Slot.entry without wrapping to
    // kNoSlot.
    if (size > UINT32_MAX - 1)
        throw std::length_error("settings: text or count too large");
    return static_cast<uint32_t>(size);
}

}  // namespace

void SettingsMap::Entries::push_back(const Entry& entry)
{
    // A new block of 4096 entries starts whenever size_ is a multiple of 4096, including 0;
    // entries already stored never move, so references to them stay valid.
    if ((size_ & kMask) == 0)
        blocks_.emplace_back(new Entry[kMask + 1]);
    (*this)[size_++] = entry;
}

void SettingsMap::Entries::swap(Entries& other)
{
    blocks_.swap(other.blocks_);
    std::swap(size_, other.size_);
}

// Never null, so that an entry's text tells whether it is alive.
const char* SettingsMap::Texts::Put(std::string_view name, std::string_view value)
{
    const size_t size = name.size() + value.size();
    char* at;
    if (size > kBlockSize / 4) {
        // A block of its own; the current block keeps its room.
        blocks_.emplace_back(new char[size]);
        at = blocks_.back().get();
    } else {
        // next_ is null in a fresh Texts; when the text does not fit, whatever is left of the
        // current block is abandoned.
        if (next_ == nullptr || size > left_) {
            blocks_.emplace_back(new char[kBlockSize]);
            next_ = blocks_.back().get();
            left_ = kBlockSize;
        }
        at = next_;
        next_ += size;
        left_ -= size;
    }
    std::memcpy(at, name.data(), name.size());
    std::memcpy(at + name.size(), value.data(), value.size());
    return at;
}

void SettingsMap::Texts::swap(Texts& other)
{
    blocks_.swap(other.blocks_);
    std::swap(next_, other.next_);
    std::swap(left_, other.left_);
}

SettingsMap& SettingsMap::operator=(const std::map<std::string, std::string>& values)
{
    // The std::map's keys are distinct, so each Assign here adds a new entry.
    clear();
    for (const auto& entry : values)
        Assign(entry.first, entry.second);
    return *this;
}

void SettingsMap::clear()
{
    // Every block moves into empty and is freed when it leaves scope.
    SettingsMap empty;
    swap(empty);
}

void SettingsMap::swap(SettingsMap& other)
{
    entries_.swap(other.entries_);
    prefixes_.swap(other.prefixes_);
    prefixIds_.swap(other.prefixIds_);
    slots_.swap(other.slots_);
    order_.swap(other.order_);
    std::swap(sorted_, other.sorted_);
    texts_.swap(other.texts_);
    std::swap(live_, other.live_);
    std::swap(liveBytes_, other.liveBytes_);
    std::swap(deadBytes_, other.deadBytes_);
}

bool SettingsMap::HasKey(const Entry& entry, std::string_view key) const
{
    const std::string& prefix = prefixes_[entry.prefix];
    // The length test comes first, so most mismatches cost no byte comparison.
    return key.size() == prefix.size() + entry.nameLength && key.compare(0, prefix.size(), prefix) == 0 &&
           key.substr(prefix.size()) == NameOf(entry);
}

size_t SettingsMap::SlotOf(std::string_view key, uint32_t hash) const
{
    // slots_ is a power of two in size, so the mask wraps the probe; Index keeps a free slot, so
    // the loop ends.
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    for (; slots_[at].entry != kNoSlot; at = (at + 1) & mask)
        if (slots_[at].hash == hash && HasKey(entries_[slots_[at].entry - 1], key))
            break;
    return at;
}

std::optional<std::string_view> SettingsMap::Find(std::string_view key) const
{
    // With no slots the mask would wrap to all ones.
    if (slots_.empty())
        return std::nullopt;
    const uint32_t slot = slots_[SlotOf(key, Hash(key))].entry;
    if (slot == kNoSlot)
        return std::nullopt;
    return ValueOf(entries_[slot - 1]);
}

uint32_t SettingsMap::PrefixId(std::string_view prefix)
{
    const auto found = prefixIds_.find(std::string(prefix));
    if (found != prefixIds_.end())
        return found->second;
    const uint32_t id = Narrow(prefixes_.size());
    // The id is the prefix's place in prefixes_; prefixIds_ gets its own copy of the text as key.
    prefixes_.emplace_back(prefix);
    prefixIds_.emplace(prefixes_.back(), id);
    return id;
}

// Kept at most 3/4 full, so that a probe ends soon.
void SettingsMap::Index(uint32_t entry)
{
    const auto place = [this](const Slot& slot) {
        const size_t mask = slots_.size() - 1;
        size_t at = slot.hash & mask;
        while (slots_[at].entry != kNoSlot)
            at = (at + 1) & mask;
        slots_[at] = slot;
    };
    // Example: 48 live entries in 64 slots, and a 49th gives 196 > 192, so the table grows to 128;
    // the first Assign grows it from 0 to 64. Reinsertion uses the hash kept in each slot, so no
    // key is hashed again.
    if ((live_ + 1) * 4 > slots_.size() * 3) {
        std::vector<Slot> grown(std::max<size_t>(64, slots_.size() * 2), Slot{kNoSlot, 0});
        grown.swap(slots_);
        for (const Slot& slot : grown)
            if (slot.entry != kNoSlot)
                place(slot);
    }
    place(Slot{entry + 1, entries_[entry].hash});
}

// Empties the slot and moves up the entries of the probe run after it that
// would no longer be found.
void SettingsMap::Unindex(size_t slot)
{
    const size_t mask = slots_.size() - 1;
    slots_[slot].entry = kNoSlot;
    for (size_t next = (slot + 1) & mask; slots_[next].entry != kNoSlot; next = (next + 1) & mask) {
        // Example with mask 7: slot 2 is emptied; an entry at 3 with home 3 stays, while one at 4
        // with home 2 moves to 2 and slot 4 becomes the hole.
        const size_t home = slots_[next].hash & mask;
        // The entry may stay when its home lies cyclically in (slot, next].
        const bool stays = slot < next ? (home > slot && home <= next) : (home > slot || home <= next);
        if (!stays) {
            slots_[slot] = slots_[next];
            slots_[next].entry = kNoSlot;
            slot = next;
        }
    }
}

void SettingsMap::Assign(std::string_view key, std::string_view value)
{
    const uint32_t hash = Hash(key);
    if (!slots_.empty()) {
        const uint32_t slot = slots_[SlotOf(key, hash)].entry;
        if (slot != kNoSlot) {
            Rewrite(entries_[slot - 1], value);
            return;
        }
    }
    // Example: "a\b\c" gives prefix "a\b\" and name "c"; a key without backslash has an empty
    // prefix and is all name.
    const size_t slash = key.rfind('\\');
    const size_t nameAt = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = key.substr(nameAt);
    const uint32_t number = Narrow(entries_.size());
    const uint32_t prefix = PrefixId(key.substr(0, nameAt));
    // Room first, so that a failed allocation leaves the map as it was.
    if (order_.size() == order_.capacity())
        order_.reserve(std::max<size_t>(64, order_.size() * 2));
    // number was taken before the push, so it is the new entry's index.
    entries_.push_back(Entry{texts_.Put(name, value), prefix, Narrow(name.size()), Narrow(value.size()), hash});
    Index(number);
    order_.push_back(number);
    ++live_;
    liveBytes_ += name.size() + value.size();
}

void SettingsMap::Insert(std::string_view key, std::string_view value)
{
    if (!Contains(key))
        Assign(key, value);
}

// A value that fits where the old one stands is written over it.
void SettingsMap::Rewrite(Entry& entry, std::string_view value)
{
    if (value.size() <= entry.valueLength) {
        // memmove because value may point into this entry's own text, as in Assign(key,
        // *Find(key)).
        std::memmove(const_cast<char*>(entry.text) + entry.nameLength, value.data(), value.size());
        deadBytes_ += entry.valueLength - value.size();
    } else {
        entry.text = texts_.Put(NameOf(entry), value);
        deadBytes_ += entry.nameLength + entry.valueLength;
        liveBytes_ += entry.nameLength;
    }
    liveBytes_ = liveBytes_ - entry.valueLength + value.size();
    entry.valueLength = Narrow(value.size());
    // Compaction moves every text, so views handed out by Find before this call no longer hold.
    CompactTexts();
}

void SettingsMap::Erase(std::string_view key)
{
    if (slots_.empty())
        return;
    const size_t slot = SlotOf(key, Hash(key));
    if (slots_[slot].entry == kNoSlot)
        return;
    const uint32_t number = slots_[slot].entry - 1;
    Unindex(slot);
    Entry& entry = entries_[number];
    const size_t bytes = entry.nameLength + entry.valueLength;
    liveBytes_ -= bytes;
    deadBytes_ += bytes;
    entry.text = nullptr;
    // Erasing keeps the others' relative order, so the sorted front stays sorted; example: sorted_
    // 5 and the entry at 2 leaves sorted_ at 4.
    const auto at = std::find(order_.begin(), order_.end(), number);
    if (static_cast<size_t>(at - order_.begin()) < sorted_)
        --sorted_;
    order_.erase(at);
    --live_;
    CompactTexts();
}

// Once more texts are dead than alive, the live ones move to new blocks.
void SettingsMap::CompactTexts()
{
    // Example: with 100 KiB alive, texts are compacted only once more than 1.1 MiB are dead, so
    // small maps are not copied over and over.
    if (deadBytes_ <= liveBytes_ + kBlockSize)
        return;
    Texts moved;
    // Erased entries stay in entries_ with null text; only their texts are reclaimed here.
    for (size_t at = 0; at < entries_.size(); ++at) {
        Entry& entry = entries_[at];
        if (entry.text != nullptr)
            entry.text = moved.Put(NameOf(entry), ValueOf(entry));
    }
    texts_.swap(moved);
    deadBytes_ = 0;
}

bool SettingsMap::KeyLess(uint32_t a, uint32_t b) const
{
    const Entry& x = entries_[a];
    const Entry& y = entries_[b];
    // Distinct prefix ids name distinct prefixes, whose joined keys must be compared in full.
    if (x.prefix == y.prefix)
        return NameOf(x) < NameOf(y);
    return CompareJoined(prefixes_[x.prefix], NameOf(x), prefixes_[y.prefix], NameOf(y)) < 0;
}

// Entries made since the last sort are sorted and merged into the rest. The
// sort compares the first bytes of the names, copied beside the numbers, so
// that it seldom has to reach the texts.
void SettingsMap::Sort() const
{
    if (sorted_ == order_.size())
        return;
    struct Item {
        char head[16];  // the name's first bytes, zero after its end
        uint32_t prefix;
        uint32_t number;
    };
    std::vector<Item> items(order_.size() - sorted_);
    for (size_t at = 0; at < items.size(); ++at) {
        const uint32_t number = order_[sorted_ + at];
        const Entry& entry = entries_[number];
        Item& item = items[at];
        std::memset(item.head, 0, sizeof item.head);
        // Zero padding orders "ab" before "abc"; heads that tie, including through a zero byte in
        // a name, fall through to KeyLess.
        std::memcpy(item.head, entry.text, std::min<size_t>(entry.nameLength, sizeof item.head));
        item.prefix = entry.prefix;
        item.number = number;
    }
    std::sort(items.begin(), items.end(), [this](const Item& a, const Item& b) {
        // Heads only order names under one prefix; other pairs go straight to the full comparison.
        if (a.prefix == b.prefix)
            if (const int order = std::memcmp(a.head, b.head, sizeof a.head))
                return order < 0;
        return KeyLess(a.number, b.number);
    });
    for (size_t at = 0; at < items.size(); ++at)
        order_[sorted_ + at] = items[at].number;
    const auto less = [this](uint32_t a, uint32_t b) { return KeyLess(a, b); };
    // Keys are unique, so the merged order is strict.
    std::inplace_merge(order_.begin(), order_.begin() + sorted_, order_.end(), less);
    sorted_ = order_.size();
}

size_t SettingsMap::LowerBound(std::string_view prefix) const
{
    Sort();
    // Binary search for the first key not less than prefix; keys that begin with prefix follow it
    // together. Example: prefix "a\" over "a", "a\x", "a\y", "b" gives 1.
    const auto first = std::partition_point(order_.begin(), order_.end(), [&](uint32_t number) {
        const Entry& entry = entries_[number];
        return CompareJoined(prefixes_[entry.prefix], NameOf(entry), prefix, {}) < 0;
    });
    return static_cast<size_t>(first - order_.begin());
}

std::map<std::string, std::string> SettingsMap::ToMap() const
{
    std::map<std::string, std::string> values;
    Walk("", [&](std::string_view key, std::string_view value) {
        // Walk yields ascending keys, so each hint at the end is the right place.
        values.emplace_hint(values.end(), key, value);
        return true;
    });
    return values;
}

bool SettingsMap::operator==(const std::map<std::string, std::string>& values) const
{
    // Keys are unique on both sides, so equal counts and every key found with an equal value mean
    // equal contents.
    if (values.size() != live_)
        return false;
    for (const auto& entry : values) {
        const auto found = Find(entry.first);
        if (!found || *found != entry.second)
            return false;
    }
    return true;
}
