/*
 * Tests the registry calls against a tree loaded from kImage before each test. They cover lookup
 * that ignores case and root, keys made on open, buffer sizes for queries and enumeration, and how
 * values and keys share one ordered child list, where the first child of a name wins. They also
 * cover deletion, refused handles, calls that do nothing, concurrent creation and reloading.
 * Results are read back through the fixture helpers, and through the text SaveRegistry writes.
 */
#include "RegistryFixture.h"

#include <functional>
#include <thread>
#include <vector>

namespace {

// Shadow's child list is built in file order: key x, then values x and y, then key y. The
// shadowing and deletion tests rely on that order.
const char kImage[] =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Control Panel\\International]\n"
    "\"Locale\"=\"00000407\"\n"
    "\"Count\"=dword:0000001f\n"
    "[HKEY_LOCAL_MACHINE\\Shadow\\x]\n"
    "\"inner\"=\"1\"\n"
    "[HKEY_LOCAL_MACHINE\\Shadow]\n"
    "\"x\"=\"value after the key\"\n"
    "\"y\"=\"value before the key\"\n"
    "[HKEY_LOCAL_MACHINE\\Shadow\\y]\n"
    "\"inner\"=\"2\"\n";

}  // namespace

class RegistryApiTest : public RegistryTest {
protected:
    void SetUp() override { Load(kImage); }
};

TEST_F(RegistryApiTest, EveryRootKeyOpensUnderTheMachineKey)
{
    // Every root, even 0 and 12345, leads to the same node; names match whatever their case, and
    // create returns the same handle as open.
    for (unsigned long root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, 0ul, 12345ul}) {
        unsigned long key = 0;
        ASSERT_EQ(RegOpenKeyEx(root, "control panel\\INTERNATIONAL", 0, 0, &key), 0);
        EXPECT_EQ(Text(key, "LOCALE"), "00000407");
        unsigned long created = 0;
        ASSERT_EQ(RegCreateKeyEx(root, "Control Panel\\International", 0, nullptr, 0, 0, nullptr,
                                 &created, nullptr),
                  0);
        EXPECT_EQ(created, key);
    }
    EXPECT_EQ(SubKey(Machine(), 0), "Control Panel");
    EXPECT_EQ(SubKey(Machine(), 1), "Shadow");
}

TEST_F(RegistryApiTest, OpeningCreatesTheMissingKeys)
{
    // None of the three levels exist yet; opening makes all of them.
    const unsigned long deep = Open("New\\Deeper\\Deepest");
    ASSERT_EQ(SetText(deep, "v", "1"), 0);
    EXPECT_EQ(Open("new\\deeper\\deepest"), deep);
    EXPECT_EQ(SubKey(Open("New"), 0), "Deeper");
    EXPECT_EQ(Saved().find("[HKEY_LOCAL_MACHINE\\New\\Deeper\\Deepest]\n\"v\"=\"1\"\n") !=
                  std::string::npos,
              true);
}

TEST_F(RegistryApiTest, TextQueryNeedsLengthPlusOne)
{
    const unsigned long key = Open("Control Panel\\International");
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // "00000407" has 8 characters, so a size of 8 leaves no room for the NUL: the call returns 1
    // and writes nothing.
    unsigned long size = 8;
    unsigned long type = 0xdead;
    EXPECT_EQ(RegQueryValueEx(key, "Locale", nullptr, &type,
                              reinterpret_cast<unsigned char*>(buffer), &size),
              1);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(buffer[0], '#');

    size = 9;
    ASSERT_EQ(RegQueryValueEx(key, "Locale", nullptr, &type,
                              reinterpret_cast<unsigned char*>(buffer), &size),
              0);
    EXPECT_STREQ(buffer, "00000407");
    // The size becomes length plus one even with a larger buffer, and the type out-parameter is
    // never written.
    EXPECT_EQ(size, 9u);
    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueEx(key, "Locale", nullptr, &type,
                              reinterpret_cast<unsigned char*>(buffer), &size),
              0);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(type, 0xdeadu);
}

TEST_F(RegistryApiTest, NumberQueryNeedsEightBytesAndLeavesTheSize)
{
    const unsigned long key = Open("Control Panel\\International");
    unsigned char bytes[12];
    std::memset(bytes, 0xee, sizeof bytes);
    unsigned long size = 7;
    // 7 bytes are too few; 12 succeeds, leaves size at 12 and writes only 8 bytes (0x1f is 31).
    EXPECT_EQ(RegQueryValueEx(key, "Count", nullptr, nullptr, bytes, &size), 1);
    EXPECT_EQ(bytes[0], 0xee);
    size = sizeof bytes;
    ASSERT_EQ(RegQueryValueEx(key, "Count", nullptr, nullptr, bytes, &size), 0);
    EXPECT_EQ(size, sizeof bytes);
    unsigned long long number;
    std::memcpy(&number, bytes, sizeof number);
    EXPECT_EQ(number, 31u);
    EXPECT_EQ(bytes[8], 0xee);
}

TEST_F(RegistryApiTest, AKeyEarlierInTheChildListHidesAValueOfItsName)
{
    // Under Shadow, key x comes before value x, so x finds the key and the text query fails; value
    // y comes before key y.
    const unsigned long key = Open("Shadow");
    EXPECT_EQ(Text(key, "x"), "<failed>");
    EXPECT_EQ(Text(key, "y"), "value before the key");
    EXPECT_EQ(Text(Open("Shadow\\y"), "inner"), "2");
}

TEST_F(RegistryApiTest, SetStoresTextsWithinTheSizeAndNumbersWithTheirType)
{
    const unsigned long key = Open("Set");
    const unsigned char text[] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no NUL
    // Without a NUL the text is cut at the given size: 3 gives "abc" and 0 gives "".
    ASSERT_EQ(RegSetValueEx(key, "cut", 0, REG_SZ, text, 3), 0);
    EXPECT_EQ(Text(key, "cut"), "abc");
    ASSERT_EQ(RegSetValueEx(key, "empty", 0, REG_SZ, text, 0), 0);
    EXPECT_EQ(Text(key, "empty"), "");

    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Four bytes under REG_DWORD read back with the upper bytes zero; eight bytes under type 11
    // keep all of them.
    ASSERT_EQ(RegSetValueEx(key, "dword", 0, REG_DWORD, bytes, 4), 0);
    ASSERT_EQ(RegSetValueEx(key, "qword", 0, 11, bytes, 8), 0);
    unsigned long long number = 0;
    ASSERT_TRUE(Number(key, "dword", number));
    EXPECT_EQ(number, 0x04030201u);
    ASSERT_TRUE(Number(key, "qword", number));
    EXPECT_EQ(number, 0x0807060504030201u);
    // A zero size or null data is refused.
    EXPECT_EQ(RegSetValueEx(key, "none", 0, REG_DWORD, bytes, 0), 1);
    EXPECT_EQ(RegSetValueEx(key, "null", 0, REG_SZ, nullptr, 4), 1);

    // A value may change its type and shares its name with a key.
    ASSERT_EQ(SetText(key, "dword", "now text"), 0);
    EXPECT_EQ(Text(key, "dword"), "now text");
    // Creates a key named like the value; the value still comes first in the list, so text queries
    // find it.
    const unsigned long sub = Open("Set\\dword");
    EXPECT_NE(sub, key);
    EXPECT_EQ(Text(key, "DWORD"), "now text");
    EXPECT_EQ(SubKey(key, 0), "dword");
}

TEST_F(RegistryApiTest, AValueNameWithABackslashIsOneName)
{
    const unsigned long key = Open("Names");
    // The backslash does not split the name, and names ignore case, so "A\\B" overwrites "a\\b"
    // and no key appears.
    ASSERT_EQ(SetText(key, "a\\b", "1"), 0);
    ASSERT_EQ(SetText(key, "A\\B", "2"), 0);
    EXPECT_EQ(Text(key, "a\\b"), "2");
    EXPECT_EQ(SubKey(key, 0), "<none>");
}

TEST_F(RegistryApiTest, PathComponentsKeepAtMost1031Characters)
{
    const std::string component(1040, 'c');
    // A 1040-character component is cut to 1031, so both paths reach the same key.
    const unsigned long key = Open(("Long\\" + component + "\\end").c_str());
    EXPECT_EQ(SubKey(Open("Long"), 0), component.substr(0, 1031));
    EXPECT_EQ(Open(("Long\\" + component.substr(0, 1031) + "\\end").c_str()), key);
}

TEST_F(RegistryApiTest, DeleteRemovesTheFirstChildOfTheNameWithItsChildren)
{
    const unsigned long shadow = Open("Shadow");
    const unsigned long inner = Open("Shadow\\x");
    // Deletes the first child named x whatever its case or kind: the key goes with its subtree,
    // uncovering the value, and handles into it are refused from then on.
    ASSERT_EQ(RegDeleteValue(shadow, "X"), 0);
    EXPECT_EQ(Text(shadow, "x"), "value after the key");
    EXPECT_EQ(Text(inner, "inner"), "<failed>");
    EXPECT_EQ(SetText(inner, "again", "1"), 1);
    ASSERT_EQ(RegDeleteValue(shadow, "x"), 0);
    EXPECT_EQ(Text(shadow, "x"), "<failed>");
    EXPECT_EQ(RegDeleteValue(shadow, "x"), 1);
    EXPECT_EQ(SubKey(shadow, 0), "y");

    // Deleting a top-level key removes it from the saved text too.
    ASSERT_EQ(RegDeleteValue(Machine(), "Shadow"), 0);
    EXPECT_EQ(Text(shadow, "y"), "<failed>");
    EXPECT_EQ(Saved().find("Shadow"), std::string::npos);
}

TEST_F(RegistryApiTest, EnumerationCountsKeysOnlyAndNeedsLengthPlusOne)
{
    const unsigned long shadow = Open("Shadow");
    EXPECT_EQ(SubKey(shadow, 0), "x");
    EXPECT_EQ(SubKey(shadow, 1), "y");
    EXPECT_EQ(SubKey(shadow, 2), "<none>");
    char name[8] = "#######";
    unsigned long size = 1;
    // "x" needs a size of 2 for its NUL; with 1 the call fails and changes neither size nor name.
    EXPECT_EQ(RegEnumKeyEx(shadow, 0, name, &size), 1);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(name[0], '#');
    size = 2;
    ASSERT_EQ(RegEnumKeyEx(shadow, 1, name, &size), 0);
    EXPECT_STREQ(name, "y");
    EXPECT_EQ(size, 2u);
}

TEST_F(RegistryApiTest, HandlesThatAreNoLiveNodeAreRefused)
{
    const unsigned long deleted = Open("Gone");
    ASSERT_EQ(RegDeleteValue(Machine(), "Gone"), 0);
    unsigned long onStack = 123456;
    // The deleted node first, before anything could take its memory; 0 is the
    // root where a parent is asked for.
    const unsigned long handles[] = {deleted, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, 1,
                                     reinterpret_cast<unsigned long>(&onStack), 0};
    for (unsigned long handle : handles) {
        SCOPED_TRACE(handle);
        char buffer[64];
        unsigned long size = sizeof buffer;
        unsigned long out = 77;
        EXPECT_EQ(RegQueryValueEx(handle, "Locale", nullptr, nullptr,
                                  reinterpret_cast<unsigned char*>(buffer), &size),
                  1);
        EXPECT_EQ(SetText(handle, "v", "1"), handle == 0 ? 0 : 1);
        EXPECT_EQ(RegDeleteValue(handle, "v"), 1);
        EXPECT_EQ(RegEnumKeyEx(handle, 0, buffer, &size), 1);
        EXPECT_EQ(AlRegCreateKey(handle, "K", &out, false), handle == 0 ? 0 : 1);
        if (handle != 0) {
            EXPECT_EQ(out, 77u);
        }
    }
}

TEST_F(RegistryApiTest, TheCallsThatDoNothingReturnOne)
{
    const unsigned long key = Open("Control Panel");
    // These calls return 1 and leave the tree as it was.
    EXPECT_EQ(RegCloseKey(key), 1);
    EXPECT_EQ(RegDeleteKey(key, "International"), 1);
    EXPECT_EQ(RegEnumValue(key, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(Text(Open("Control Panel\\International"), "Locale"), "00000407");
}

TEST_F(RegistryApiTest, ThreadsCreateAndSetAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kKeys = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int k = 0; k < kKeys; ++k) {
                const std::string path = "Shared\\" + std::to_string(k);
                unsigned long key = 0;
                if (RegOpenKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, 0, &key) == 0)
                    SetText(key, ("t" + std::to_string(t)).c_str(), std::to_string(k));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const unsigned long shared = Open("Shared");
    for (int k = 0; k < kKeys; ++k) {
        // Exactly one key per path, in order, each holding all four threads' values.
        EXPECT_EQ(SubKey(shared, k), std::to_string(k));
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(Text(Open(("Shared\\" + std::to_string(k)).c_str()),
                           ("t" + std::to_string(t)).c_str()),
                      std::to_string(k));
    }
    EXPECT_EQ(SubKey(shared, kKeys), "<none>");
}

TEST_F(RegistryApiTest, DeletingAndAddingKeepTheChildListInOrder)
{
    const unsigned long key = Open("Order");
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(SetText(key, name, name), 0);
    const std::string header = "[HKEY_LOCAL_MACHINE\\Order]\n";
    const struct {
        const char* what;
        std::function<void()> change;
        std::string saved;  // the key's lines afterwards
        const char* query;
        const char* text;
    } steps[] = {
        {"the last child goes, one is appended",
         [&] {
             // Names match without case, so "C" deletes "c"; "d" is appended at the end.
             ASSERT_EQ(RegDeleteValue(key, "C"), 0);
             ASSERT_EQ(SetText(key, "d", "d"), 0);
         },
         header + "\"a\"=\"a\"\n\"b\"=\"b\"\n\"d\"=\"d\"\n", "c", "<failed>"},
        {"the first child goes and comes back at the end",
         [&] {
             ASSERT_EQ(RegDeleteValue(key, "a"), 0);
             // The re-added value keeps its new case "A" and goes to the end of the list.
             ASSERT_EQ(SetText(key, "A", "again"), 0);
         },
         header + "\"b\"=\"b\"\n\"d\"=\"d\"\n\"A\"=\"again\"\n", "a", "again"},
        {"a key named like a value after it",
         [&] { ASSERT_EQ(SetText(Open("Order\\B"), "v", "1"), 0); },
         header + "\"b\"=\"b\"\n\"d\"=\"d\"\n\"A\"=\"again\"\n[HKEY_LOCAL_MACHINE\\Order\\B]\n"
                  "\"v\"=\"1\"\n",
         "b", "b"},
        {"the value goes: the key comes first now",
         [&] {
             // Deletes value b, the first child named b; the new b comes after key B, so text
             // queries now stop at the key.
             ASSERT_EQ(RegDeleteValue(key, "b"), 0);
             ASSERT_EQ(SetText(key, "b", "after the key"), 0);
         },
         header + "\"d\"=\"d\"\n\"A\"=\"again\"\n\"b\"=\"after the key\"\n"
                  "[HKEY_LOCAL_MACHINE\\Order\\B]\n\"v\"=\"1\"\n",
         "b", "<failed>"},
        {"the key goes: the value is found",
         [&] { ASSERT_EQ(RegDeleteValue(key, "b"), 0); },
         header + "\"d\"=\"d\"\n\"A\"=\"again\"\n\"b\"=\"after the key\"\n", "B", "after the key"},
        {"every child goes, then one is added",
         [&] {
             for (const char* name : {"d", "a", "b"})
                 ASSERT_EQ(RegDeleteValue(key, name), 0);
             // Once no child of the name is left, a delete fails.
             ASSERT_EQ(RegDeleteValue(key, "b"), 1);
             ASSERT_EQ(SetText(key, "e", "e"), 0);
         },
         header + "\"e\"=\"e\"\n", "e", "e"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const std::string saved = Saved();
        const size_t at = saved.find(header);
        ASSERT_NE(at, std::string::npos) << saved;
        EXPECT_EQ(saved.substr(at), step.saved);
        EXPECT_EQ(Text(key, step.query), step.text);
    }

    // A new load drops what the old tree held.
    Load(kImage);
    EXPECT_EQ(Text(Open("Order"), "e"), "<failed>");
    EXPECT_EQ(Text(Open("Control Panel\\International"), "Locale"), "00000407");
}
