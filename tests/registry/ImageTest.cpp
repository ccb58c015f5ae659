/*
 * Checks how registry image text becomes the key tree and how SaveRegistry writes it back. A table
 * pairs image texts with the saved text each must give, and further tests cover typed reads, the
 * default and missing image places, a non-regular image and a save-and-reload round trip. The
 * saver's omissions and a failing save are checked too. Saved text lists a key's values before its
 * subkeys.
 */
#include "RegistryFixture.h"

#include <vector>

#include "Common.h"

namespace {

struct ImageCase {
    const char* what;
    std::string image;
    std::string saved;  // the tree the image gives, as SaveRegistry writes it
};

const std::string kKey = "[HKEY_LOCAL_MACHINE\\K]\n";

std::vector<ImageCase> ImageCases()
{
    // After the five characters "L"=" the 1018 x's end the first piece of the line; the value
    // keeps one x fewer, and the rest, "M"="y", reads as a line of its own.
    const std::string x1018(1018, 'x');
    // Unclosed or bare values save as empty texts, unparsable numbers are dropped, name spans
    // under two characters except "" are dropped, a later [a] merges into [A] and overwrites "x",
    // and a key holding only a number above 32 bits saves as nothing.
    return {
        {"texts and numbers", "REGEDIT4\n" + kKey + "\"Locale\"=\"de\"\n\"Count\"=dword:1f\n",
         "REGEDIT4\n" + kKey + "\"Locale\"=\"de\"\n\"Count\"=dword:0000001f\n"},
        {"lower-case header and lines without =", "regedit4\n" + kKey + "no value\n\"v\"=\"1\"\n",
         "REGEDIT4\n" + kKey + "\"v\"=\"1\"\n"},
        {"empty texts", kKey + "\"e\"=\"\"\n\"open\"=\"\n\"bare\"=\n",
         "REGEDIT4\n" + kKey + "\"e\"=\"\"\n\"open\"=\"\"\n\"bare\"=\"\"\n"},
        {"quotes and backslashes stay", kKey + "\"q\"=\"say \"hi\"\\n\"\n",
         "REGEDIT4\n" + kKey + "\"q\"=\"say \"hi\"\\n\"\n"},
        {"last line without a line feed", kKey + "\"a\"=\"1\"\n\"b\"=\"2\"",
         "REGEDIT4\n" + kKey + "\"a\"=\"1\"\n"},
        {"a long line read in pieces", kKey + "\"L\"=\"" + x1018 + "\"M\"=\"y\"\n",
         "REGEDIT4\n" + kKey + "\"L\"=\"" + x1018.substr(1) + "\"\n\"M\"=\"y\"\n"},
        {"trailing backslash makes an empty-named key",
         "[HKEY_LOCAL_MACHINE\\K\\]\n\"v\"=\"1\"\n",
         "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\\]\n\"v\"=\"1\"\n"},
        {"dword: only right behind =", kKey + "\"t\"=\"see dword:12\"\n",
         "REGEDIT4\n" + kKey + "\"t\"=\"see dword:12\"\n"},
        {"a number that does not parse is not stored",
         kKey + "\"n\"=dword:zz\n\"m\"=dword:-1\n\"o\"=dword:10000000000000000\n\"v\"=\"1\"\n",
         "REGEDIT4\n" + kKey + "\"v\"=\"1\"\n"},
        {"a name span under two characters", kKey + "=\"1\"\nn=\"2\"\n\"\"=\"3\"\n",
         "REGEDIT4\n" + kKey + "\"\"=\"3\"\n"},
        {"values before any key line", "\"early\"=\"1\"\n" + kKey + "\"v\"=\"2\"\n",
         "REGEDIT4\n" + kKey + "\"v\"=\"2\"\n"},
        {"an unclosed key line is skipped", kKey + "[broken\n\"v\"=\"1\"\n",
         "REGEDIT4\n" + kKey + "\"v\"=\"1\"\n"},
        {"keys and names match without case",
         "[A]\n\"x\"=\"1\"\n[B]\n\"y\"=\"2\"\n[a]\n\"X\"=\"3\"\n\"z\"=\"4\"\n",
         "REGEDIT4\n[A]\n\"x\"=\"3\"\n\"z\"=\"4\"\n[B]\n\"y\"=\"2\"\n"},
        {"a backslash in a value name", kKey + "\"a\\b\"=\"1\"\n",
         "REGEDIT4\n" + kKey + "\"a\\b\"=\"1\"\n"},
        {"values before subkeys, keys without values left out",
         "[A]\n\"a\"=\"1\"\n[A\\S]\n\"v\"=\"2\"\n[A\\T]\n[A\\T\\U]\n[A]\n\"b\"=\"3\"\n",
         "REGEDIT4\n[A]\n\"a\"=\"1\"\n\"b\"=\"3\"\n[A\\S]\n\"v\"=\"2\"\n"},
        {"a first child that is a key goes first",
         "[A\\S]\n\"v\"=\"1\"\n[A]\n\"a\"=\"2\"\n[A\\T]\n\"w\"=\"3\"\n",
         "REGEDIT4\n[A\\S]\n\"v\"=\"1\"\n[A]\n\"a\"=\"2\"\n[A\\T]\n\"w\"=\"3\"\n"},
        {"a number above 32 bits is read but not written", kKey + "\"big\"=dword:123456789\n",
         "REGEDIT4\n"},
    };
}

}  // namespace

TEST_F(RegistryTest, ImageLinesGiveTheTree)
{
    // The expected texts show no keys from earlier cases, so each Load starts from an empty tree.
    for (const ImageCase& c : ImageCases()) {
        SCOPED_TRACE(c.what);
        Load(c.image);
        EXPECT_EQ(Saved(), c.saved);
    }
}

TEST_F(RegistryTest, ImageValuesHaveTheirTypes)
{
    Load("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Control Panel\\International]\n\"Locale\"=\"de\"\n"
         "\"Count\"=dword:1f\n\"Big\"=dword:123456789\n\"Empty\"=\"\"\n");
    // Paths and names match without case, and "Big" reads back whole though SaveRegistry would
    // leave it out.
    const unsigned long key = Open("control panel\\INTERNATIONAL");
    EXPECT_EQ(Text(key, "locale"), "de");
    EXPECT_EQ(Text(key, "Empty"), "");
    unsigned long long number = 0;
    ASSERT_TRUE(Number(key, "COUNT", number));
    EXPECT_EQ(number, 31u);
    ASSERT_TRUE(Number(key, "Big", number));
    EXPECT_EQ(number, 0x123456789u);
    EXPECT_EQ(Text(key, "Missing"), "<failed>");
}

TEST_F(RegistryTest, TheShippedImageIsReadAndAMissingOneGivesAnEmptyTree)
{
    EXPECT_EQ(RegistryPlaces().image, "/opt/kwvirplx/kwvirp.reg");
    EXPECT_EQ(RegistryPlaces().setupImage, "/tmp/kwtemp/kwvirp.reg");
    EXPECT_EQ(Load(kKey + "\"v\"=\"1\"\n"), "NOT SETUPMODE\n");
    EXPECT_EQ(Text(Open("K"), "v"), "1");

    // A missing image is no error: the trace still shows setup mode off and the tree is empty.
    TheRegistryPlaces().image = scratch / "absent.reg";
    StdoutCapture out(scratch / "out.txt");
    AlInitRegistry();
    EXPECT_EQ(out.Text(), "NOT SETUPMODE\n");
    EXPECT_EQ(Saved(), "REGEDIT4\n");
    EXPECT_EQ(Text(Open("K"), "v"), "<failed>");
}

TEST_F(RegistryTest, AnImageThatIsNoRegularFileIsNotRead)
{
    ASSERT_EQ(mkfifo((scratch / "fifo.reg").c_str(), 0600), 0);
    TheRegistryPlaces().image = scratch / "fifo.reg";
    StdoutCapture quiet(scratch / "out.txt");
    AlInitRegistry();
    EXPECT_EQ(Saved(), "REGEDIT4\n");
}

TEST_F(RegistryTest, SavedThenReloadedGivesTheSameTree)
{
    // The source holds "=" and quotes inside a text, the largest 32-bit number and key names
    // ending in or containing a doubled backslash; two values are then added through the API.
    Load("[HKEY_LOCAL_MACHINE\\A]\n\"t\"=\"text with = and \"quotes\"\"\n\"n\"=dword:ffffffff\n"
         "[HKEY_LOCAL_MACHINE\\A\\B\\]\n\"e\"=\"\"\n[HKEY_LOCAL_MACHINE\\A\\B\\\\C]\n\"x\"=\"1\"\n");
    const unsigned long key = Open("A\\Made");
    ASSERT_EQ(SetText(key, "set", "by the api"), 0);
    ASSERT_EQ(SetNumber(key, "zero", 0), 0);
    const std::string first = Saved();

    // Reloading must save byte for byte the same, and the added values read back under other
    // letter cases.
    Load(first);
    EXPECT_EQ(Saved(), first);
    EXPECT_EQ(Text(Open("a\\made"), "SET"), "by the api");
    EXPECT_EQ(Text(Open("A\\B\\\\C"), "x"), "1");
    unsigned long long number = 0;
    ASSERT_TRUE(Number(Open("A"), "n", number));
    EXPECT_EQ(number, 0xffffffffu);
}

TEST_F(RegistryTest, SaveLeavesOutWhatWouldReadBackAsSomethingElse)
{
    Load(kKey);
    const unsigned long key = Open("K");
    // Only "kept" can be written back unchanged; the others have a line feed, '=' or a quote in
    // the name, 1020 characters, a number above 32 bits, the extra argument 3, or a key name with
    // ']'.
    ASSERT_EQ(SetText(key, "kept", "1"), 0);
    ASSERT_EQ(SetText(key, "feed", "two\nlines"), 0);
    ASSERT_EQ(SetText(key, "a=b", "1"), 0);
    ASSERT_EQ(SetText(key, "say\"", "1"), 0);
    ASSERT_EQ(SetText(key, "long", std::string(1020, 'x')), 0);
    ASSERT_EQ(SetNumber(key, "wide", 1ull << 32), 0);
    ASSERT_EQ(SetNumber(key, "binary", 7, 3), 0);
    const unsigned long bracket = Open("K]x");
    ASSERT_EQ(SetText(bracket, "v", "1"), 0);

    // The first save gives the text; the second repeats it under capture to collect the trace
    // lines gTraceLevel 1 turns on.
    gTraceLevel = 1;
    const std::string saved = Saved();
    StdoutCapture out(scratch / "trace.txt");
    Saved();
    const std::string trace = out.Text();
    gTraceLevel = 0;

    EXPECT_EQ(saved, "REGEDIT4\n" + kKey + "\"kept\"=\"1\"\n");
    for (const char* name : {"K\\feed", "K\\a=b", "K\\say\"", "K\\long", "K\\wide",
                             "K\\binary", "K]x\\v"})
        EXPECT_NE(trace.find(std::string("SaveRegistry leaves out HKEY_LOCAL_MACHINE\\") + name +
                             "\n"),
                  std::string::npos)
            << name << " in " << trace;
}

TEST_F(RegistryTest, SaveReportsAFileItCannotWrite)
{
    Load(kKey + "\"v\"=\"1\"\n");
    EXPECT_EQ(SaveRegistry((scratch / "no/such/folder.reg").c_str()), 1);
}
