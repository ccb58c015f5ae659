/*
 * Turns arbitrary bytes into a run of operations applied both to a SettingsMap and to a std::map
 * beside it, and returns the first disagreement found. Reader hands out the bytes one at a time
 * and gives 0 once they run out, so any input, empty included, ends after a finite number of
 * steps. Each step reads an operation byte, a key and, for assignments and inserts, a value. After
 * every step the lookup of that step's key and the two sizes are compared; walks and whole-content
 * comparisons run only when the operation byte picks them.
 */
#include "SettingsMapModel.h"

#include "settingsMap.h"

#include <map>
#include <string_view>

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    // Past the end this yields 0 rather than failing, so a key or value begun on the last bytes
    // still completes and more() then ends the loop.
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

    std::string key()
    {
        static const char letters[] = {'a', 'b', '\\', 'A', '\0', '\xff', '=', 'z'};
        std::string text;
        // One byte picks a length of 0 to 6, then one byte per character; for example bytes 3, 2,
        // 0, 1 give length 3 and the key backslash, 'a', 'b'. The letters include a zero byte and
        // 0xff, so keys can hold both.
        for (int length = next() % 7; length > 0; --length)
            text += letters[next() % sizeof letters];
        return text;
    }

    // Mostly short; now and then long enough for a block of its own.
    std::string value()
    {
        const uint8_t kind = next();
        // Kinds 0 to 249 give lengths 0 to 11; kinds 250 to 255 give 50,000 up to 300,000
        // characters, all the same digit chosen by the next byte.
        const size_t length = kind < 250 ? kind % 12 : (kind - 249) * 50000u;
        return std::string(length, static_cast<char>('0' + next() % 10));
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::string Shown(std::string_view text)
{
    std::string shown;
    // Keeps at most the first 40 characters; an unprintable byte shows as \x followed by its
    // decimal value.
    for (unsigned char c : text.substr(0, 40))
        shown += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
    return shown;
}

std::string CheckWalk(const SettingsMap& map, const std::map<std::string, std::string>& model,
                      const std::string& prefix)
{
    // The first model key not below the prefix is the first that starts with it, if any does; each
    // entry the walk visits must match the model's entries in that order.
    auto expected = model.lower_bound(prefix);
    std::string problem;
    map.Walk(prefix, [&](std::string_view key, std::string_view value) {
        if (expected == model.end() || expected->first.compare(0, prefix.size(), prefix) != 0 ||
            key != expected->first || value != expected->second) {
            problem = "walk from \"" + Shown(prefix) + "\" gave \"" + Shown(key) + "\"";
            // The mismatch is recorded before the callback returns false.
            return false;
        }
        ++expected;
        return true;
    });
    // If the model still has a key with the prefix after the walk ended without a mismatch, the
    // walk left that key out.
    if (problem.empty() && expected != model.end() && expected->first.compare(0, prefix.size(), prefix) == 0)
        problem = "walk from \"" + Shown(prefix) + "\" missed \"" + Shown(expected->first) + "\"";
    return problem;
}

}  // namespace

std::string CheckSettingsMapAgainstModel(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    SettingsMap map;
    std::map<std::string, std::string> model;
    for (int step = 0; in.more(); ++step) {
        // Values 0 and 1 both assign, so assignment is twice as likely as each other operation.
        const uint8_t operation = in.next() % 6;
        // A key is read for every operation, even checks that ignore it, because the lookup after
        // the switch uses it.
        const std::string key = in.key();
        switch (operation) {
        case 0:
        case 1: {
            const std::string value = in.value();
            map.Assign(key, value);
            model[key] = value;
            break;
        }
        case 2: {
            const std::string value = in.value();
            map.Insert(key, value);
            // emplace keeps an existing value, so the model expects Insert not to overwrite
            // either.
            model.emplace(key, value);
            break;
        }
        case 3:
            map.Erase(key);
            model.erase(key);
            break;
        case 4:
            if (std::string problem = CheckWalk(map, model, key); !problem.empty())
                return "step " + std::to_string(step) + ": " + problem;
            break;
        default:
            // Every seventh step, step 0 included, the content is swapped into an empty map and
            // back, and must come out unchanged.
            if (step % 7 == 0) {
                SettingsMap other;
                other.swap(map);
                map.swap(other);
            }
            if (!(map == model) || (step % 16 == 0 && map.ToMap() != model))
                return "step " + std::to_string(step) + ": the content differs";
            break;
        }
        // These checks run after every operation, whatever it was.
        const auto found = map.Find(key);
        const auto expected = model.find(key);
        if (found.has_value() != (expected != model.end()) || (found && *found != expected->second))
            return "step " + std::to_string(step) + ": lookup of \"" + Shown(key) + "\" differs";
        if (map.size() != model.size())
            return "step " + std::to_string(step) + ": size " + std::to_string(map.size()) + " instead of " +
                   std::to_string(model.size());
    }
    return map.ToMap() == model ? std::string() : "the final content differs";
}
