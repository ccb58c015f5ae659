/*
 * Tests SettingsMap on its own. It checks that a walk visits keys in plain byte order under a byte
 * prefix, that changes and erasures made after a walk keep order and lookups correct, and that
 * many growing rewrites of one value leave every other value readable. A seeded random run
 * compares the map against the model in CheckSettingsMapAgainstModel, where an empty result means
 * agreement.
 */
#include "SettingsMapModel.h"
#include "settingsMap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The callback returns true every time so the walk runs to the end, collecting each key and value
// the walk visits.
Pairs Walked(const SettingsMap& map, const std::string& prefix)
{
    Pairs pairs;
    map.Walk(prefix, [&](std::string_view key, std::string_view value) {
        pairs.emplace_back(key, value);
        return true;
    });
    return pairs;
}

// The order is the keys' byte order, whatever part of the key their
// difference lies in.
TEST(SettingsMapTest, AWalkGoesInTheKeysByteOrderAcrossTheirSections)
{
    struct Case {
        const char* name;
        Pairs assigned;
        std::string prefix;
        Pairs walked;
    };
    // The prefix is a plain byte prefix, so "t\\1" also takes "t\\10\\rows". Byte 0xe9 sorts after
    // 'z', meaning bytes compare as unsigned.
    const Case cases[] = {
        {"a deeper section between two keys of its parent",
         {{"a\\z", "3"}, {"a\\b\\y", "2"}, {"a\\a", "1"}},
         "",
         {{"a\\a", "1"}, {"a\\b\\y", "2"}, {"a\\z", "3"}}},
        {"keys without a backslash and of the empty section",
         {{"b", "2"}, {"\\x", "0"}, {"a", "1"}, {"", "e"}},
         "",
         {{"", "e"}, {"\\x", "0"}, {"a", "1"}, {"b", "2"}}},
        {"bytes above 0x7f after the others",
         {{"s\\\xe9", "high"}, {"s\\z", "low"}},
         "s\\",
         {{"s\\z", "low"}, {"s\\\xe9", "high"}}},
        {"a prefix that ends inside a name",
         {{"t\\1\\columns", "c"}, {"t\\10\\rows", "r"}, {"t\\1\\rows", "r1"}, {"t\\2\\rows", "x"}},
         "t\\1",
         {{"t\\10\\rows", "r"}, {"t\\1\\columns", "c"}, {"t\\1\\rows", "r1"}}},
        {"a prefix that no key begins with",
         {{"a\\b", "1"}, {"c\\d", "2"}},
         "b",
         {}},
        {"the last value of a key wins, longer or shorter",
         {{"k\\v", "short"}, {"k\\v", "a much longer value"}, {"k\\w", "long one"}, {"k\\w", "x"}},
         "k",
         {{"k\\v", "a much longer value"}, {"k\\w", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsMap map;
        for (const auto& pair : c.assigned)
            map.Assign(pair.first, pair.second);
        EXPECT_EQ(Walked(map, c.prefix), c.walked);
    }
}

// Keys made after a walk, and keys erased, keep the order and the lookups
// right.
TEST(SettingsMapTest, ChangesAfterAWalkKeepOrderAndLookups)
{
    SettingsMap map;
    for (const char* key : {"s\\m", "s\\c", "s\\x"})
        map.Assign(key, key);
    ASSERT_EQ(Walked(map, "").size(), 3u);
    // Insert leaves an existing key alone, while Assign replaces its value; an erased key is gone
    // from both lookups and walks.
    map.Assign("s\\a", "new first");
    map.Erase("s\\m");
    map.Insert("s\\c", "not taken");
    map.Insert("s\\n", "taken");
    EXPECT_EQ(Walked(map, ""), (Pairs{{"s\\a", "new first"}, {"s\\c", "s\\c"}, {"s\\n", "taken"}, {"s\\x", "s\\x"}}));
    EXPECT_FALSE(map.Contains("s\\m"));
    EXPECT_EQ(map.size(), 4u);
}

// Many rewrites of one value leave the others readable, once the dead
// texts have been dropped over and over.
TEST(SettingsMapTest, RewritesThatOutgrowTheirRoomKeepEveryValue)
{
    // A thousand other keys stay in the map while one value grows from 1 to 2,999 characters,
    // forcing it out of its room again and again.
    SettingsMap map;
    for (int i = 0; i < 1000; ++i)
        map.Assign("keep\\" + std::to_string(i), std::to_string(i));
    for (size_t length = 1; length < 3000; ++length)
        map.Assign("grow\\v", std::string(length, 'g'));
    EXPECT_EQ(map.Find("grow\\v").value_or(""), std::string(2999, 'g'));
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(map.Find("keep\\" + std::to_string(i)).value_or("<none>"), std::to_string(i));
}

// Random sequences of changes, lookups and walks agree with a std::map.
TEST(SettingsMapTest, RandomChangesAgreeWithAnOrderedMapOfStrings)
{
    // A fixed seed keeps every run reproducible. The first 100 runs use 2,000 random bytes each
    // and the last 20 use 20,000.
    std::mt19937 random(20261217);
    for (int run = 0; run < 120; ++run) {
        std::vector<uint8_t> bytes(run < 100 ? 2000 : 20000);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        EXPECT_EQ(CheckSettingsMapAgainstModel(bytes.data(), bytes.size()), "") << "run " << run;
    }
}

}  // namespace
