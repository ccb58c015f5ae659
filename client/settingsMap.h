#pragma once

// The settings file's values by key, walked in the keys' byte order.
//
// A file of a million values must not take a gigabyte: each key is kept in
// two parts, the text up to and including its last backslash (stored once
// for every key that shares it) and the name after it; names and values are
// packed one after another in large blocks; lookups go through a hash index
// of entry numbers, and the order is sorted only when a walk needs it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class SettingsMap {
public:
    SettingsMap() = default;
    SettingsMap(const SettingsMap&) = delete;
    SettingsMap& operator=(const SettingsMap&) = delete;
    SettingsMap& operator=(const std::map<std::string, std::string>& values);

    size_t size() const { return live_; }
    void clear();
    void swap(SettingsMap& other);

    // The value of key; valid until the map changes.
    std::optional<std::string_view> Find(std::string_view key) const;
    bool Contains(std::string_view key) const { return Find(key).has_value(); }
    // Sets the value, making the key when the map lacks it.
    void Assign(std::string_view key, std::string_view value);
    // Makes the key with the value only when the map lacks it.
    void Insert(std::string_view key, std::string_view value);
    void Erase(std::string_view key);

    // Calls visit(key, value) for every key that begins with prefix, in key
    // order, until visit returns false. The map must not change meanwhile;
    // the key's text is valid for the call alone.
    template <class Visit>
    void Walk(std::string_view prefix, Visit visit) const
    {
        std::string key;
        for (size_t at = LowerBound(prefix); at < order_.size(); ++at) {
            const Entry& entry = entries_[order_[at]];
            key.assign(prefixes_[entry.prefix]).append(NameOf(entry));
            if (key.compare(0, prefix.size(), prefix) != 0 || !visit(std::string_view(key), ValueOf(entry)))
                return;
        }
    }

    std::map<std::string, std::string> ToMap() const;
    bool operator==(const std::map<std::string, std::string>& values) const;

private:
    struct Entry {
        const char* text;  // the name, then the value; null once erased
        uint32_t prefix;   // in prefixes_
        uint32_t nameLength;
        uint32_t valueLength;
        uint32_t hash;  // of the whole key
    };

    // The entries in blocks of a fixed size: growing never copies them all.
    class Entries {
    public:
        size_t size() const { return size_; }
        Entry& operator[](size_t at) { return blocks_[at >> kShift][at & kMask]; }
        const Entry& operator[](size_t at) const { return blocks_[at >> kShift][at & kMask]; }
        void push_back(const Entry& entry);
        void swap(Entries& other);

    private:
        static constexpr size_t kShift = 12;
        static constexpr size_t kMask = (size_t(1) << kShift) - 1;
        std::vector<std::unique_ptr<Entry[]>> blocks_;
        size_t size_ = 0;
    };

    // Names and values, packed in blocks that are never moved.
    class Texts {
    public:
        const char* Put(std::string_view name, std::string_view value);
        void swap(Texts& other);

    private:
        std::vector<std::unique_ptr<char[]>> blocks_;
        char* next_ = nullptr;  // the free room of the block in use
        size_t left_ = 0;
    };

    static std::string_view NameOf(const Entry& entry) { return {entry.text, entry.nameLength}; }
    static std::string_view ValueOf(const Entry& entry)
    {
        return {entry.text + entry.nameLength, entry.valueLength};
    }
    bool HasKey(const Entry& entry, std::string_view key) const;
    bool KeyLess(uint32_t a, uint32_t b) const;
    // Where the entry of key is in slots_ (or the empty slot it would take).
    size_t SlotOf(std::string_view key, uint32_t hash) const;
    uint32_t PrefixId(std::string_view prefix);
    void Index(uint32_t entry);
    void Unindex(size_t slot);
    void Rewrite(Entry& entry, std::string_view value);
    void CompactTexts();
    void Sort() const;
    size_t LowerBound(std::string_view prefix) const;

    Entries entries_;
    std::vector<std::string> prefixes_;
    std::unordered_map<std::string, uint32_t> prefixIds_;
    struct Slot {
        uint32_t entry;  // its number + 1; 0 when the slot is free
        uint32_t hash;   // the entry's, so that a probe seldom reaches the entry
    };
    std::vector<Slot> slots_;  // a power of two in size, or empty
    mutable std::vector<uint32_t> order_;  // the live entries, in key order up to sorted_
    mutable size_t sorted_ = 0;
    Texts texts_;
    size_t live_ = 0;
    size_t liveBytes_ = 0;  // of live names and values
    size_t deadBytes_ = 0;  // left behind by rewrites and erasures
};
