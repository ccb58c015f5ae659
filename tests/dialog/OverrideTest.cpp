// Command-line overrides last for the process, so these tests share one set.
#include <QCheckBox>
#include <QGroupBox>
#include <QStringList>

#include "DialogFixture.h"
#include "DialogWidgets.h"
#include "prefs.h"

namespace {

class OverrideTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        // The override host and port reappear below in the device rows; 4444 is written as
        // 0x0000115C.
        prefOverrideSetting("tuio host", QString("192.168.7.7"));
        prefOverrideSetting("tuio port", 4444);
        prefOverrideSetting("tuio mouse emulation", false);
        prefOverrideSetting("tuio hide cursor", true);
        prefOverrideSetting("tuio apps without mouse emulation", QStringList({"override"}));
        prefOverrideSetting("tuio send packets at virp rate", true);
        Start({"[virp\\parameters]\nNumber Of Devices=0x00000002\ntuio host=10.0.0.1\ntuio port=0x00000FA0\n"
               "tuio apps without mouse emulation=stored",
               "[virp\\parameters\\1]\nDevice Name=One\ntuio host=10.0.0.2",
               "[virp\\parameters\\2]\nDevice Name=Two"});
    }
};

}  // namespace

TEST_F(OverrideTest, OverriddenControlsShowTheOverrideAndAreDisabled)
{
    SettingsDialog dialog(nullptr);
    dialog.show();
    EXPECT_EQ(Find<QLineEdit>(dialog, "tuioHostLineEdit").text(), "192.168.7.7");
    EXPECT_EQ(Find<QLineEdit>(dialog, "tuioPortLineEdit").text(), "4444");
    EXPECT_FALSE(Find<QCheckBox>(dialog, "mouseEmulationCheckBox").isChecked());
    EXPECT_TRUE(Find<QCheckBox>(dialog, "hideCursorCheckBox").isChecked());
    EXPECT_TRUE(Find<QCheckBox>(dialog, "virpPacketRateCheckBox").isChecked());
    EXPECT_EQ(ItemsOf(Find<QListWidget>(dialog, "appListWidget")), QStringList({"override"}));
    // EnabledItself looks only at the widget's own disabled flag, so this shows each control was
    // disabled directly and not through a parent.
    for (const char* name : {"tuioHostLineEdit", "tuioPortLineEdit", "mouseEmulationCheckBox", "hideCursorCheckBox",
                             "virpPacketRateCheckBox", "appListWidget", "appPlusButton", "appMinusButton",
                             "mouseEmulationGroupBox"})
        EXPECT_FALSE(EnabledItself(Find<QWidget>(dialog, name))) << name;
    // This control is not overridden, so it stays usable.
    EXPECT_TRUE(Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox").isEnabled());
    for (const DeviceRow& row : DeviceRowsOf(dialog)) {
        EXPECT_EQ(row.host->text(), "192.168.7.7");
        EXPECT_EQ(row.port->text(), "4444");
        EXPECT_TRUE(row.host->isEnabled());
        EXPECT_TRUE(row.port->isEnabled());
    }
}

TEST_F(OverrideTest, AcceptLeavesOverriddenGeneralValuesUnwrittenButWritesEveryDevice)
{
    SettingsDialog dialog(nullptr);
    dialog.show();
    // Row 1 is the second device, so 4002 is sent for it as 0x00000FA2.
    DeviceRowsOf(dialog).at(1).port->setText("4002");
    // Only what Accept sends is left in the log.
    daemon.clearLogs();
    ClickOk(dialog);
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    // The overridden general values are absent from the changes. Each device row is written in
    // full, with the override host and port unless it was edited.
    EXPECT_EQ(ChangesSent(), std::vector<std::string>({
                                 "virp\\parameters|tuio displays have own host=false",
                                 "virp\\parameters\\1|tuio host=192.168.7.7",
                                 "virp\\parameters\\1|tuio port=0x0000115C",
                                 "virp\\parameters\\2|tuio host=192.168.7.7",
                                 "virp\\parameters\\2|tuio port=0x00000FA2",
                             }));
    EXPECT_TRUE(AppliedOnceAfterTheChanges());
    // The settings file still holds the stored general values.
    const std::string stored = ReadFile(SettingsFile());
    for (const char* line : {"tuio host=10.0.0.1", "tuio port=0x00000FA0", "tuio apps without mouse emulation=stored"})
        EXPECT_NE(stored.find(line), std::string::npos) << line;
}
