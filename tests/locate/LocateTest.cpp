/*
 * Tests how LocateMorphFile resolves a pattern with a [LANG] token into an existing file, and the
 * helpers behind it. Each test runs in a scratch tree set up by the fixture: rel, tmp/KWTEMP and
 * virp are probed in that order, and settings and the registry image supply the language.
 * Candidates are made to exist with Touch, and the tests vary permissions, links and file types.
 * The last test also needs root to create files owned by another user.
 */
#include "LocateFixture.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

TEST_F(LocateTest, TheShippedFolders)
{
    // SetUp saved these folders before pointing the library at the scratch tree, so this reads the
    // built-in values.
    EXPECT_EQ(ShippedFolders().relative, "c:/ZuraVodev/");
    EXPECT_EQ(ShippedFolders().temporary, "/tmp");
}

TEST_F(LocateTest, CandidatesAreProbedInOrder)
{
    const std::vector<std::string> candidates = {
        scratch / "rel/name_DE.qm",        scratch / "rel/name_EN.qm",
        scratch / "tmp/KWTEMP/name_DE.qm", scratch / "tmp/KWTEMP/name_EN.qm",
        scratch / "virp/name_DE.qm",       scratch / "virp/name_EN.qm",
    };
    // The language from the setting, then from the locale.
    for (const char* setting : {"DE", ""}) {
        SCOPED_TRACE(setting);
        SetSetting("Language", setting);
        SetLocale("00000407");
        // The second pass starts from a clean tree, because the first one left every candidate in
        // place.
        for (const std::string& candidate : candidates)
            remove(candidate.c_str());
        EXPECT_EQ(Located("name_[LANG].qm"), "");
        // Files are created from last to first, so each result shows that the candidate comes
        // before every later one.
        for (size_t first = candidates.size(); first-- > 0;) {
            Touch(candidates[first]);
            EXPECT_EQ(Located("name_[LANG].qm"), candidates[first]);
        }
    }
}

TEST_F(LocateTest, APatternThatNamesAFileIsReturnedUnchanged)
{
    SetSetting("Language", "DE");
    const std::string pattern = scratch / "as[LANG]is.qm";
    Touch(pattern);
    // Even with a matching file under rel, an existing pattern path wins unchanged, with [LANG]
    // left in it.
    Touch(scratch / "rel" + pattern);
    EXPECT_EQ(Located(pattern), pattern);
}

TEST_F(LocateTest, TheLanguageComesFromTheSettingOrTheLocale)
{
    const struct {
        const char* setting;  // null: absent
        const char* locale;   // null: absent
        const char* code;
    } cases[] = {
        {"DE", nullptr, "DE"},
        {"fr", "00000407", "fr"},
        {nullptr, "00000407", "DE"},
        {"", "0000040c", "FR"},
        {"", "00000c0a", "ES"},
        {"", "00000411", "JA"},
        {"", "00000409", "EN"},
        {"", nullptr, "EN"},
        {"", "zz", "EN"},
        {"", "000004ff", "EN"},
        {"", "00000000", "EN"},
        {"../DE", "0000040c", "FR"},
        {"a/b", "0000040c", "FR"},
        {"FIFTEEN-LETTERS", nullptr, "FIFTEEN-LETTERS"},
        {"SIXTEEN-LETTERS!", "0000040c", "FR"},
    };
    for (const char* code : {"DE", "fr", "FR", "ES", "JA", "EN", "FIFTEEN-LETTERS"})
        Touch(scratch / "rel/name_" + code + ".qm");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "(absent)") + " / " +
                     (c.locale ? c.locale : "(absent)"));
        {
            ApiLock lock;
            // Clearing the store makes the absent cases truly lack a Language setting, and the
            // VIRP folder then has to be set again.
            CStore::ClearAndDestroy();
        }
        SetSetting("VIRP Folder", scratch / "virp");
        if (c.setting != nullptr)
            SetSetting("Language", c.setting);
        SetLocale(c.locale);
        EXPECT_EQ(Located("name_[LANG].qm"), scratch / "rel/name_" + c.code + ".qm");
    }
}

TEST_F(LocateTest, OnlyTheFirstTokenIsReplaced)
{
    SetSetting("Language", "DE");
    ASSERT_EQ(mkdir((scratch / "rel/DE").c_str(), 0700), 0);
    Touch(scratch / "rel/DE/x_[LANG].qm");
    Touch(scratch / "rel/DE/x_DE.qm");
    // Only the folder's [LANG] becomes DE; the file name keeps its token.
    EXPECT_EQ(Located("[LANG]/x_[LANG].qm"), scratch / "rel/DE/x_[LANG].qm");
}

TEST_F(LocateTest, TemporaryCandidatesCountOnlyWhenPrivate)
{
    SetSetting("Language", "DE");
    const std::string file = scratch / "tmp/KWTEMP/name_DE.qm";
    const std::string folder = scratch / "tmp/KWTEMP";
    const struct {
        const char* what;
        std::function<void()> prepare;
        bool found;
    } cases[] = {
        {"private", [] {}, true},
        {"file writable by the group", [&] { chmod(file.c_str(), 0620); }, false},
        {"file writable by others", [&] { chmod(file.c_str(), 0602); }, false},
        {"folder writable by others", [&] { chmod(folder.c_str(), 0777); }, false},
        {"file is a link",
         [&] {
             Touch(scratch / "tmp/KWTEMP/real.qm");
             remove(file.c_str());
             symlink("real.qm", file.c_str());
         },
         false},
        {"folder is a link",
         [&] {
             ASSERT_EQ(rename(folder.c_str(), (scratch / "tmp/real").c_str()), 0);
             ASSERT_EQ(symlink("real", folder.c_str()), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to a private folder holding a private file.
        if (unlink(folder.c_str()) == 0)
            rename((scratch / "tmp/real").c_str(), folder.c_str());
        chmod(folder.c_str(), 0700);
        remove(file.c_str());
        // Touch makes the file mode 0600, which together with the 0700 folder gives the private
        // starting state.
        Touch(file);
        c.prepare();
        EXPECT_EQ(Located("name_[LANG].qm"), c.found ? file : "");
    }
}

TEST_F(LocateTest, OnlyRegularFilesAreFoundAndAFifoDoesNotBlock)
{
    SetSetting("Language", "DE");
    // A FIFO and a folder take the two rel names, so virp/name_DE.qm is the first regular file.
    ASSERT_EQ(mkfifo((scratch / "rel/name_DE.qm").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((scratch / "rel/name_EN.qm").c_str(), 0700), 0);
    Touch(scratch / "virp/name_DE.qm");
    EXPECT_EQ(Located("name_[LANG].qm"), scratch / "virp/name_DE.qm");
    EXPECT_EQ(FileExists(String((scratch / "rel/name_DE.qm").c_str())), 0);
    EXPECT_EQ(FileExists(String((scratch / "rel/name_EN.qm").c_str())), 0);
    EXPECT_EQ(FileExists(String((scratch / "virp/name_DE.qm").c_str())), 1);
    EXPECT_EQ(FileExists(String((scratch / "virp/absent").c_str())), 0);
    EXPECT_EQ(FileExists(String("")), 0);
}

TEST_F(LocateTest, AVirpFolderThatDoesNotFitIsNotProbed)
{
    SetSetting("Language", "DE");
    SetSetting("VIRP Folder", std::string(256, 'v'));
    // What the temporary folder left in the buffer would have named.
    Touch(scratch / "tmp/name_DE.qm");
    EXPECT_EQ(Located("name_[LANG].qm"), "");
    SetSetting("VIRP Folder", scratch / "tmp");
    // With a folder that fits, the same file is found, so it was never unfindable.
    EXPECT_EQ(Located("name_[LANG].qm"), scratch / "tmp/name_DE.qm");
}

TEST_F(LocateTest, TheResultIsTracedAtLevelOne)
{
    SetSetting("Language", "DE");
    // Only an EN file exists, so the lookup with DE falls back to it, and other_[LANG].qm finds
    // nothing.
    Touch(scratch / "virp/name_EN.qm");
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        gTraceLevel = level;
        StdoutCapture out(scratch / "trace.txt");
        Located("name_[LANG].qm");
        Located("other_[LANG].qm");
        const std::string trace = out.Text();
        const bool traced = level > 0;
        EXPECT_EQ(trace.find("LocateMorphFile returns " + scratch / "virp/name_EN.qm" + "\n") !=
                      std::string::npos,
                  traced)
            << trace;
        EXPECT_EQ(trace.find("LocateMorphFile fails to locate other_[LANG].qm\n") !=
                      std::string::npos,
                  traced)
            << trace;
    }
}

TEST_F(LocateTest, KWApiLocateMorphFileCopiesOnlyWhatFits)
{
    SetSetting("Language", "DE");
    const std::string path = scratch / "rel/name_DE.qm";
    Touch(path);
    std::vector<char> buffer(path.size() + 8, '#');
    // A buffer exactly the size of the path has no room for the terminator, so the call fails and
    // writes nothing.
    EXPECT_EQ(KWApiLocateMorphFile("name_[LANG].qm", buffer.data(), path.size()), 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(KWApiLocateMorphFile("name_[LANG].qm", buffer.data(), path.size() + 1), 1);
    EXPECT_STREQ(buffer.data(), path.c_str());

    std::fill(buffer.begin(), buffer.end(), '#');
    EXPECT_EQ(KWApiLocateMorphFile("absent_[LANG].qm", buffer.data(), 0), 0);
    EXPECT_EQ(buffer[0], '#');
    // A one-byte buffer receives the empty result as a single NUL.
    EXPECT_EQ(KWApiLocateMorphFile("absent_[LANG].qm", buffer.data(), 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
}

TEST_F(LocateTest, ThreadsLocateWithAndWithoutTheLibraryLock)
{
    SetLocale("00000407");
    Touch(scratch / "rel/name_DE.qm");
    // With no customisation set, the only help candidate created is General-EN.chm.
    Touch(scratch / "rel/General-EN.chm");
    constexpr int kRounds = 50;
    int helpFound = 0;
    int morphFound = 0;
    std::thread help([&] {
        for (int i = 0; i < kRounds; ++i) {
            char buffer[512] = {};
            KWApiGetHelpFileName(buffer, sizeof buffer);
            // Each counter is written only by its own thread and read after both joins.
            helpFound += scratch / "rel/General-EN.chm" == buffer;
        }
    });
    std::thread morph([&] {
        for (int i = 0; i < kRounds; ++i) {
            char buffer[512] = {};
            morphFound += KWApiLocateMorphFile("name_[LANG].qm", buffer, sizeof buffer);
        }
    });
    help.join();
    morph.join();
    EXPECT_EQ(helpFound, kRounds);
    EXPECT_EQ(morphFound, kRounds);
}

TEST_F(LocateTest, ReadRegistryReadsATextValue)
{
    SetLocale("00000407");
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // The eight-character value needs nine bytes with its terminator, so eight fails and leaves
    // the buffer untouched.
    EXPECT_EQ(ReadRegistry(HKEY_CURRENT_USER, "Control Panel\\International", "Locale", buffer, 8),
              0);
    EXPECT_EQ(buffer[0], '#');
    // The image writes the key under HKEY_LOCAL_MACHINE, yet reading it through HKEY_CURRENT_USER
    // finds it.
    EXPECT_EQ(ReadRegistry(HKEY_CURRENT_USER, "Control Panel\\International", "Locale", buffer, 9),
              1);
    EXPECT_STREQ(buffer, "00000407");
    EXPECT_EQ(ReadRegistry(HKEY_CURRENT_USER, "Control Panel\\International", "Absent", buffer,
                           sizeof buffer),
              0);
    EXPECT_EQ(ReadRegistry(HKEY_LOCAL_MACHINE, "Elsewhere", "Locale", buffer, sizeof buffer), 0);
}

// A candidate is opened by the file rules: a link is followed only where
// nobody else can have placed it, and in a folder others may write only a
// file of ours or root's counts.
TEST_F(LocateTest, ACandidateCountsOnlyWhereTheFileRulesLetItBeRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's files";
    // A uid other than root's that is used as the foreign owner.
    constexpr uid_t kAttacker = 4244;
    const std::string shared = scratch / "shared";
    const std::string real = scratch / "real.qm";
    const struct {
        const char* what;
        std::string path;
        std::function<void(const std::string&)> plant;
        int exists;
    } cases[] = {
        {"a file", scratch / "virp/plain.qm", [&](const std::string& path) { Touch(path); }, 1},
        {"our link in our folder", scratch / "virp/ours.qm",
         [&](const std::string& path) { symlink(real.c_str(), path.c_str()); }, 1},
        {"another user's link in our folder", scratch / "virp/theirs.qm",
         [&](const std::string& path) {
             symlink(real.c_str(), path.c_str());
             // lchown changes the owner of the link itself, not of real.qm.
             lchown(path.c_str(), kAttacker, kAttacker);
         },
         0},
        {"our link in a folder others may write", shared + "/ours.qm",
         [&](const std::string& path) { symlink(real.c_str(), path.c_str()); }, 0},
        {"another user's file in a folder others may write", shared + "/theirs.qm",
         [&](const std::string& path) {
             Touch(path);
             chown(path.c_str(), kAttacker, kAttacker);
         },
         0},
    };
    Touch(real);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // 01777 makes the folder world-writable with the sticky bit, like /tmp.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant(c.path);
        EXPECT_EQ(FileExists(String(c.path.c_str())), c.exists);
    }
}
