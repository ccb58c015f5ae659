/*
 * Checks the registry's first use in a process with both image places pointed into the scratch
 * folder. Enumerating leaves the tree unloaded, and the first open loads the shipped image. After
 * SetSetupMode, each AlInitRegistry reads only the setup image, refusing it when it is shared or
 * linked. The cases run in order, each undoing the previous change.
 */
#include "RegistryFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

// The process's first registry calls: the load on first use and setup mode,
// which no call clears. Runs in a process of its own.
TEST_F(RegistryTest, LoadsOnFirstUseAndSetupModeReadsOnlyAPrivateImage)
{
    WriteFile(scratch / "kwvirp.reg", "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"shipped\"\n");
    TheRegistryPlaces().image = scratch / "kwvirp.reg";
    // The folder at 0700 and the file at 0644 are the layout the first case accepts.
    ASSERT_EQ(mkdir((scratch / "kwtemp").c_str(), 0700), 0);
    WriteFile(scratch / "kwtemp/kwvirp.reg", "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"setup\"\n");
    ASSERT_EQ(chmod((scratch / "kwtemp/kwvirp.reg").c_str(), 0644), 0);
    TheRegistryPlaces().setupImage = scratch / "kwtemp/kwvirp.reg";

    {
        // Enumerating does not load the image.
        StdoutCapture out(scratch / "enum.txt");
        unsigned long machine = 0;
        ASSERT_EQ(AlRegCreateKey(0, "HKEY_LOCAL_MACHINE", &machine, false), 0);
        EXPECT_EQ(SubKey(machine, 0), "<none>");
        EXPECT_EQ(out.Text(), "");
    }
    {
        StdoutCapture out(scratch / "open.txt");
        const unsigned long key = Open("K");
        // Opening K triggers the load, whose trace shows setup mode off, and the shipped value is
        // read.
        EXPECT_EQ(out.Text(), "NOT SETUPMODE\n");
        EXPECT_EQ(Text(key, "v"), "shipped");
    }
    SetSetupMode();
    const struct {
        const char* what;
        std::function<void()> prepare;
        const char* expected;
        const char* refusal;  // the reason traced, "" for none
    } cases[] = {
        {"private", [] {}, "setup", ""},
        {"file writable by others",
         [&] { chmod((scratch / "kwtemp/kwvirp.reg").c_str(), 0666); }, "<failed>",
         "a shared file that is another user's or others may write"},
        {"folder writable by others",
         [&] {
             chmod((scratch / "kwtemp/kwvirp.reg").c_str(), 0644);
             chmod((scratch / "kwtemp").c_str(), 0777);
         },
         "<failed>", "a shared folder that is another user's or others may write"},
        {"file is a link",
         [&] {
             // The folder is made private again so that the link is the only reason left for
             // refusal.
             chmod((scratch / "kwtemp").c_str(), 0700);
             rename((scratch / "kwtemp/kwvirp.reg").c_str(), (scratch / "kwtemp/real.reg").c_str());
             symlink("real.reg", (scratch / "kwtemp/kwvirp.reg").c_str());
         },
         "<failed>", "a link in a shared place"},
        {"folder is a link",
         [&] {
             // The file link is replaced by the real file before the folder itself becomes a link.
             remove((scratch / "kwtemp/kwvirp.reg").c_str());
             rename((scratch / "kwtemp/real.reg").c_str(), (scratch / "kwtemp/kwvirp.reg").c_str());
             rename((scratch / "kwtemp").c_str(), (scratch / "real").c_str());
             symlink("real", (scratch / "kwtemp").c_str());
         },
         "<failed>", "a link in a shared place"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        StdoutCapture out(scratch / "setup.txt");
        AlInitRegistry();
        const std::string refused =
            *c.refusal ? "Refused " + TheRegistryPlaces().setupImage + ": " + c.refusal + "\n" : "";
        EXPECT_EQ(out.Text(), "SETUPMODE\n" + refused);
        // A refused setup image leaves no value under K, so the shipped image is not read in its
        // place.
        EXPECT_EQ(Text(Open("K"), "v"), c.expected);
    }
}
