// Compiled with client/include/ as the library's only include folder: every
// call here is one a caller of the interface can make.

#include "Kwapi.h"
#include "KwapiFileLocation.h"
#include "KwapiPipes.h"
#include "KwapiSettings.h"
#include "KwapiString.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Each test gets its own folder made by mkdtemp under /tmp, with an "older" subfolder that stands
// for an earlier installation; TearDown removes it all again.
class InterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kwinterface.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::filesystem::create_directory(folder_ + "/older");
    }

    void TearDown() override
    {
        // The library is terminated before the folder it was given is removed.
        KWApiTerminate();
        std::filesystem::remove_all(folder_);
    }

    void Write(const std::string& name, const std::string& content) const
    {
        std::ofstream(folder_ + "/" + name) << content;
    }

    // The settings file of the current installation, in use.
    void UseSettings() const
    {
        // "VIRP Folder" names the test folder, which is where the help-file test expects files to
        // be found; Language=DE is the configured language that test relies on.
        Write("kwvirp.ini", "[virp\\parameters]\nNumber Of Devices=0x1\nLanguage=DE\nVIRP Folder=" + folder_ +
                                "\n[virp\\parameters\\1]\nDevice Name=Current\n<eof>\n");
        KWApiInit(folder_.c_str());
    }

    static std::string Setting(int device, const char* name)
    {
        char text[256] = "";
        // The buffer starts empty, so a setting the call leaves unwritten reads as "".
        KWApiGetSettingSZ(device, name, text, sizeof text);
        return text;
    }

    std::string folder_;
};

TEST_F(InterfaceTest, UpgradeCarriesAnOlderInstallationsSettingsOver)
{
    UseSettings();
    Write("older/kwvirp.ini", "[virp\\parameters]\nNumber Of Devices=0x2\n[virp\\parameters\\1]\n"
                              "Device Name=Older first\n[virp\\parameters\\2]\nDevice Name=Older second\n<eof>\n");
    // The expectations show the merge: device 1's name stays the current one, device 2 exists only
    // in the older file and is taken from it, and the device count becomes the older 2.
    Settings::Upgrade(folder_ + "/older");
    EXPECT_EQ(Setting(1, "Device Name"), "Current");
    EXPECT_EQ(Setting(2, "Device Name"), "Older second");
    unsigned long devices = 0;
    EXPECT_EQ(KWApiGetSettingDWORD(0, "Number Of Devices", &devices), 1);
    EXPECT_EQ(devices, 2u);
}

TEST_F(InterfaceTest, FilesAreLocatedWithTheConfiguredLanguage)
{
    UseSettings();
    Write("Kiosk-DE.chm", "help");
    const String path((folder_ + "/Kiosk-DE.chm").c_str());
    EXPECT_EQ(FileExists(path), 1);
    EXPECT_EQ(FileExists(String((folder_ + "/Kiosk-EN.chm").c_str())), 0);
    EXPECT_TRUE(LocateMorphFile(path) == path) << "an existing file is its own result";
    String found;
    EXPECT_EQ(TestHelpFileName("Kiosk", "DE", "chm", found), 1);
    EXPECT_STREQ(found, (folder_ + "/Kiosk-DE.chm").c_str()) << "found in \"VIRP Folder\"";
    EXPECT_EQ(TestHelpFileName("Kiosk", "FR", "hlp", found), 0);
    EXPECT_TRUE(found.IsEmpty());
}

TEST_F(InterfaceTest, NamesAreRewrittenInPlace)
{
    // ReplaceToken rewrites only the first occurrence and reports it with 1; ReplaceTokens then
    // rewrites the remaining one, and 0 is the result expected from it here.
    String name("help_[LANG]_[LANG].qm");
    EXPECT_EQ(ReplaceToken(name, "[LANG]", "DE"), 1);
    EXPECT_STREQ(name, "help_DE_[LANG].qm");
    EXPECT_EQ(ReplaceToken(name, "[FR]", "DE"), 0);
    EXPECT_EQ(ReplaceTokens(name, "[LANG]", "EN"), 0);
    EXPECT_STREQ(name, "help_DE_EN.qm");
    String shortened("1Report.Text");
    ShortenFileName(shortened);
    // For this name the expected result is upper case, with the extension cut to three characters
    // and '@' put in front.
    EXPECT_STREQ(shortened, "@1REPORT.TEX");
}

TEST_F(InterfaceTest, ARegistryValueNoImageHoldsIsNotRead)
{
    char text[16] = "unchanged";
    // An absent value must fail with 0 and leave the caller's buffer as it was.
    EXPECT_EQ(ReadRegistry(0x80000001, "Software\\Interface Test", "Absent", text, sizeof text), 0);
    EXPECT_STREQ(text, "unchanged");
}

TEST_F(InterfaceTest, PipeCallsRefuseAHandleOfNoPair)
{
    // 99 is taken as a handle of no pipe pair; the failing call must touch neither the reply
    // buffer nor the returned length.
    constexpr int kNoSlot = 99;
    unsigned char reply[8] = {7};
    unsigned long returned = 5;
    EXPECT_EQ(DeviceIoControl(kNoSlot, 1, "x", 1, reply, sizeof reply, &returned, nullptr), 0);
    EXPECT_EQ(reply[0], 7);
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(CloseHandle(kNoSlot), 0);
    // No pair is set up here; one a peer offers would be taken and given back.
    const int handle = CreateFile("pipe", 0, 0, nullptr, 0, 0, nullptr);
    // -1 means no pipe was offered; only a handle actually taken is checked and closed.
    if (handle != -1) {
        EXPECT_GE(handle, 0);
        EXPECT_EQ(CloseHandle(handle), 1);
    }
}

}  // namespace
