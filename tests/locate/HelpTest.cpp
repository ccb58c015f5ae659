/*
 * Tests how help-file names are chosen and copied out, and two string helpers. The help tests
 * build on the locate fixture: settings pick the customisation and language parts, and empty files
 * in the scratch folders make candidates exist. Help fills a buffer with '#' first, so bytes the
 * call leaves untouched stay visible. The ShortenFileName and ReplaceToken tables set out, case by
 * case, the results those helpers must give.
 */
#include "LocateFixture.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Watchdog.h"

namespace {

std::string Text(const String& text)
{
    // Copies the String's C text into a std::string for comparison.
    return static_cast<const char*>(text);
}

}  // namespace

class HelpTest : public LocateTest {
protected:
    std::string Help(int length = 512)
    {
        // The buffer is always 512 bytes, while length tells the API how much of it may be used.
        std::vector<char> buffer(512, '#');
        KWApiGetHelpFileName(buffer.data(), length);
        return buffer.data();
    }
};

TEST_F(HelpTest, TheEightCandidatesAreTriedInOrder)
{
    SetSetting("Customisation", "Cust");
    SetSetting("Language", "DE");
    const std::vector<std::string> candidates = {
        "Cust-DE.chm",    "Cust-DE.hlp",    "Cust-EN.chm",    "Cust-EN.hlp",
        "General-DE.chm", "General-DE.hlp", "General-EN.chm", "General-EN.hlp",
    };
    EXPECT_EQ(Help(), "");
    // Creates candidates from last to first. When candidate i appears, every later one already
    // exists, so finding i shows it comes before all of them.
    for (size_t first = candidates.size(); first-- > 0;) {
        Touch(scratch / "virp/" + candidates[first]);
        EXPECT_EQ(Help(), scratch / "virp/" + candidates[first]);
    }
}

TEST_F(HelpTest, NamePartsThatAreEmptyOrUnusableLeaveTheirPlaceEmpty)
{
    const struct {
        const char* customisation;
        const char* language;
        const char* file;
    } cases[] = {
        {"", "DE", "-DE.chm"},
        {"Cust", "", "Cust-.chm"},
        {"../Cust", "DE", "-DE.chm"},
        {"Cust", "D/E", "Cust-.chm"},
        {"C234567890123456789012345678901234567890123456789012345678901234", "DE", "-DE.chm"},
        {"C23456789012345678901234567890123456789012345678901234567890123", "DE",
         "C23456789012345678901234567890123456789012345678901234567890123-DE.chm"},
    };
    // No locale fallback here: the locale would give FR.
    SetLocale("0000040c");
    // Each case removes its file afterwards, so the next case cannot find it instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.customisation) + " / " + c.language);
        Touch(scratch / "rel/" + c.file);
        SetSetting("Customisation", c.customisation);
        SetSetting("Language", c.language);
        EXPECT_EQ(Help(), scratch / "rel/" + c.file);
        remove((scratch / "rel/" + c.file).c_str());
    }
}

TEST_F(HelpTest, TheNameIsCopiedAsStrncpyDoes)
{
    SetSetting("Customisation", "Cust");
    SetSetting("Language", "DE");
    const std::string path = scratch / "rel/Cust-DE.chm";
    Touch(path);

    char buffer[512];
    std::memset(buffer, '#', sizeof buffer);
    // When the length equals the path size, no terminator fits, and the next byte must still be
    // '#'.
    KWApiGetHelpFileName(buffer, path.size());
    EXPECT_EQ(std::string(buffer, path.size()), path);
    EXPECT_EQ(buffer[path.size()], '#');

    std::memset(buffer, '#', sizeof buffer);
    KWApiGetHelpFileName(buffer, path.size() + 4);
    // Like strncpy, four spare bytes are filled with NULs and nothing past them is written.
    EXPECT_EQ(std::string(buffer, path.size() + 4), path + std::string(4, '\0'));
    EXPECT_EQ(buffer[path.size() + 4], '#');

    // A zero or negative length must write nothing.
    for (int length : {0, -1}) {
        std::memset(buffer, '#', sizeof buffer);
        KWApiGetHelpFileName(buffer, length);
        EXPECT_EQ(buffer[0], '#');
    }

    remove(path.c_str());
    std::memset(buffer, '#', sizeof buffer);
    KWApiGetHelpFileName(buffer, 3);
    // With no file found, the three allowed bytes become NULs, which is strncpy of an empty name.
    EXPECT_EQ(std::string(buffer, 4), std::string(3, '\0') + "#");
}

TEST_F(HelpTest, TheCallIsTraced)
{
    gTraceLevel = 1;
    StdoutCapture out(scratch / "trace.txt");
    Help();
    // rfind starting at 0 matches only at the front, so the trace must begin with this line.
    EXPECT_EQ(out.Text().rfind("KWApiGetHelpFileName called\n", 0), 0u);
}

TEST(ShortenFileName, GivesTheEightPlusThreeForm)
{
    const struct {
        const char* name;
        const char* shortened;
    } cases[] = {
        {"1Report.Text", "@1REPORT.TEX"},
        {"lang_de.qm", "LANG_DE.QM"},
        {"very.long.name.qm", "VERY.LONG.NAME.QM"},
        {"ABCDEFGHIJK.doc", "ABCDEIJK.DOC"},
        {"abcdefgh.txt", "ABCDEFGH.TXT"},
        {"dlgSettingsPage.hlp", "DLGSPAGE.HLP"},
        {"DLGX", "DLGXDLGX"},
        {"DLG", "DLG"},
        {"one.two.three", "ONE.TWO"},
        {"noextension", "NOEXTION"},
        {"name.", "NAME"},
        {".hidden", ".HID"},
        {"9", "@9"},
        {"ab", "AB"},
        {"qm", "QM"},
        {"", ""},
    };
    for (const auto& c : cases) {
        String name(c.name);
        ShortenFileName(name);
        EXPECT_EQ(Text(name), c.shortened) << c.name;
    }
}

TEST(ReplaceTokens, ReplaceTheFirstOrEveryOccurrence)
{
    // "aa" and this make the longest text that replacing may leave.
    const std::string filler(32764, 'x');
    const struct {
        std::string text;
        std::string token;
        std::string replacement;
        int firstResult;
        std::string first;
        std::string every;
    } cases[] = {
        {"a[LANG]b[LANG]", "[LANG]", "DE", 1, "aDEb[LANG]", "aDEbDE"},
        {"[lang]", "[LANG]", "DE", 0, "[lang]", "[lang]"},
        {"", "[LANG]", "DE", 0, "", ""},
        {"xx", "x", "", 1, "x", ""},
        {"a-b", "", "+", 1, "+a-b", "a-b"},
        {"a-b", "-", "--", 1, "a--b", "a-b"},
        {"[[LANG]LANG]", "[LANG]", "", 1, "[LANG]", ""},
        // Each search starts again from the front, so a token that a
        // replacement completes is found too.
        {"aabb", "ab", "a", 1, "aab", "aa"},
        {"aaabbb", "ab", "ba", 1, "aababb", "bbbaaa"},
        {"aab", "ab", "bba", 1, "abba", "bbbbaa"},
        {"b" + filler, "b", "aa", 1, "aa" + filler, "aa" + filler},
        {"ab" + filler + "x", "ab", "a", 1, "a" + filler + "x", "a" + filler + "x"},
        // Left as it was: replacing would never end, or would make the text
        // longer than that.
        {"ab", "ab", "ab", 1, "ab", "ab"},
        {"aab", "ab", "bbaa", 1, "abbaa", "aab"},
        {"bb" + filler, "b", "aa", 1, "aab" + filler, "bb" + filler},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 16) + " / " + c.token + " / " + c.replacement);
        String first(c.text.c_str());
        EXPECT_EQ(ReplaceToken(first, c.token.c_str(), c.replacement.c_str()), c.firstResult);
        EXPECT_EQ(Text(first), c.first);
        const auto every = std::make_shared<std::string>();
        const auto result = std::make_shared<int>(-1);
        // The lambda captures the case by value and shares the results through shared_ptr, so it
        // refers to nothing on this stack frame.
        ASSERT_TRUE(ReturnsWithin(std::chrono::seconds(10), [c, every, result] {
            String text(c.text.c_str());
            *result = ReplaceTokens(text, c.token.c_str(), c.replacement.c_str());
            *every = Text(text);
        }));
        // ReplaceTokens returns 0 in every case, whether it replaced anything or not.
        EXPECT_EQ(*result, 0);
        EXPECT_EQ(*every, c.every);
    }
}
