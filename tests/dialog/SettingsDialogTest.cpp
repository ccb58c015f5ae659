/*
 * Drives the settings dialog against the DialogTest fixture: each test hands Start the text of
 * settings sections, builds a SettingsDialog that reads them, then checks its widgets or works
 * them as a user would. Helpers here format those sections and the section|name=value entries that
 * ChangesSent returns, so the expected writes can be listed in order. Accepting is checked through
 * those entries, the message codes counted by CountOf and values read back with prefGetSetting.
 * Cancelling, a closed link and out-of-range ports must leave the store unchanged. Modal file
 * dialogs and message boxes are answered by handlers passed to WhenModal before the click that
 * opens them.
 */
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "DialogFixture.h"
#include "DialogWidgets.h"
#include "ModalAnswer.h"
#include "prefs.h"

namespace {

// Section that holds the general values; each device's section is this name followed by a
// backslash and the device number, starting at 1.
const std::string kGeneral = "virp\\parameters";

// DeviceSection(1, "One") gives "[virp\parameters\1]" and "Device Name=One" on the next line.
std::string DeviceSection(int device, const std::string& name)
{
    return "[" + kGeneral + "\\" + std::to_string(device) + "]\nDevice Name=" + name;
}

// The count is written as eight uppercase hex digits, e.g. DeviceCount(2) gives "Number Of
// Devices=0x00000002"; the line is far shorter than the 64-byte buffer.
std::string DeviceCount(int count)
{
    char line[64];
    std::snprintf(line, sizeof line, "Number Of Devices=0x%08X", count);
    return line;
}

// Formats one entry the way ChangesSent reports it, with device 0 meaning the general section:
// Change(1, "tuio port", "0x00000FA1") gives "virp\parameters\1|tuio port=0x00000FA1".
std::string Change(unsigned device, const std::string& name, const std::string& value)
{
    const std::string section = device == 0 ? kGeneral : kGeneral + "\\" + std::to_string(device);
    return section + "|" + name + "=" + value;
}

// Expected state of one named widget: the class its meta object reports, its text property, its
// tooltip and whether it is visible once the dialog is shown.
struct WidgetText {
    const char* name;
    const char* className;
    QString text;
    QString toolTip;
    bool shown;
};

// Widgets without a "text" property, such as group boxes and stacked widgets, give an invalid
// QVariant and so an empty string.
QString TextOf(const QWidget& widget)
{
    return widget.property("text").toString();
}

// Every port field must accept exactly 1 to 65535; the ASSERT on a missing validator returns from
// this helper only, and the caller goes on.
void ExpectIntValidator(const QLineEdit& field)
{
    const auto* validator = qobject_cast<const QIntValidator*>(field.validator());
    ASSERT_NE(validator, nullptr) << field.objectName().toStdString();
    EXPECT_EQ(validator->bottom(), 1);
    EXPECT_EQ(validator->top(), 65535);
}

// Types the text into the emptied field key by key, as its validator sees it.
void TypeInto(QLineEdit& field, const QString& text)
{
    // Selecting all and deleting empties the field through the editing path, so the validator sees
    // the start of every typed sequence.
    field.selectAll();
    field.del();
    for (const QChar character : text) {
        // Key code 0 with the character as the event's text makes the field insert that text;
        // unlike setText, each keystroke passes through the validator.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
        QApplication::sendEvent(&field, &press);
    }
}

// Fixture for the dialog's own tests; it adds only the two-device store most tests start from.
class SettingsDialogTest : public DialogTest {
protected:
    // Two devices, nothing of the program stored.
    void StartWithTwoDevices()
    {
        // The general section has no tuio values, so every field shows its default; the devices
        // are named "Touch screen 1" and "Touch screen 2", the names the port warnings quote.
        Start({"[" + kGeneral + "]", DeviceCount(2), DeviceSection(1, "Touch screen 1"), DeviceSection(2, "Touch screen 2")});
    }
};

}  // namespace

TEST_F(SettingsDialogTest, FormHoldsEveryWidgetWithItsTexts)
{
    StartWithTwoDevices();
    SettingsDialog dialog(nullptr);
    // The dialog is shown so that isVisible reports the real state of each page and label rather
    // than false for all.
    dialog.show();
    EXPECT_EQ(dialog.objectName(), "SettingsDialog");
    EXPECT_EQ(dialog.windowTitle(), "VIRP TUIO Settings");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    const QString appsText = "Turn off mouse emulation when these applications are in front:";
    // Entries with shown false stay hidden after show: the per-device page while the global page
    // is current, the warning label, the Mac label, the hide-cursor and run-at-login boxes.
    const WidgetText widgets[] = {
        {"displaysUseOwnHostsCheckBox", "QCheckBox", "Each display has its own TUIO host and port", "", true},
        {"hostAndPortGroupBox", "QGroupBox", "", "", true},
        {"hostAndPortStackedWidget", "QStackedWidget", "", "", true},
        {"tuioGlobalPage", "QWidget", "", "", true},
        {"label", "QLabel", "Global TUIO server host:", "", true},
        {"tuioHostLineEdit", "QLineEdit", "127.0.0.1", "", true},
        {"label_2", "QLabel", "Global TUIO server port:", "", true},
        {"tuioPortLineEdit", "QLineEdit", "3333", "", true},
        {"tuioIndividualPage", "QWidget", "", "", false},
        {"tuioIndividualScrollArea", "QScrollArea", "", "", false},
        {"tuioIndividualScrollAreaContents", "QWidget", "", "", false},
        {"mouseEmulationGesturesWarningLabel", "QLabel",
         "Mouse emulation cannot be enabled while VIRP Gestures is running", "", false},
        {"mouseEmulationCheckBox", "QCheckBox", "Enable Mouse Emulation",
         "When checked, VIRP mouse emulation will be enabled, causing touches to produce mouse clicks.", true},
        {"mouseEmulationGroupBox", "QGroupBox", "", "", true},
        {"appListLabelMac", "QLabel", appsText, "", false},
        {"appListLabelWindows", "QLabel", appsText, "", true},
        {"appListWidget", "QListWidget", "",
         "When one of the applications in this list is active and the frontmost application, mouse emulation "
         "will be automatically disabled.",
         true},
        {"appPlusButton", "QPushButton", "+", "", true},
        {"appMinusButton", "QPushButton", "-", "", true},
        {"virpPacketRateCheckBox", "QCheckBox", "Send TUIO packets at same rate as VIRP",
         "When unchecked, TUIO packets will be sent out at a standard rate of 60 per second. When checked, packets "
         "will be sent out as soon as any data is received from the VIRP that updates the position of a touch.",
         true},
        {"hideCursorCheckBox", "QCheckBox", "Hide mouse cursor during touches",
         "Hides the cursor when a touch occurs. It will automatically become visible again when the mouse is moved.",
         false},
        {"runAtLoginCheckBox", "QCheckBox", "Run VIRP TUIO at login", "", false},
        {"uninstallButton", "QPushButton", "Uninstall", "", true},
        {"buttonBox", "QDialogButtonBox", "", "", true},
    };
    for (const WidgetText& expected : widgets) {
        // Names the widget in any failure from this round of the loop.
        SCOPED_TRACE(expected.name);
        const QWidget& widget = Find<QWidget>(dialog, expected.name);
        // Compared by the meta object's class name, so a subclass would not match the plain Qt
        // class listed.
        EXPECT_STREQ(widget.metaObject()->className(), expected.className);
        EXPECT_EQ(TextOf(widget), expected.text);
        EXPECT_EQ(widget.toolTip(), expected.toolTip);
        EXPECT_EQ(widget.isVisible(), expected.shown);
    }
    // Both group boxes carry no title; their text comes from the labels and check boxes inside.
    EXPECT_EQ(Find<QGroupBox>(dialog, "hostAndPortGroupBox").title(), "");
    EXPECT_EQ(Find<QGroupBox>(dialog, "mouseEmulationGroupBox").title(), "");
    EXPECT_EQ(Find<QDialogButtonBox>(dialog, "buttonBox").standardButtons(),
              QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

TEST_F(SettingsDialogTest, FormPlacesItsEntriesAndStylesThem)
{
    StartWithTwoDevices();
    SettingsDialog dialog(nullptr);
    auto& grid = Find<QGridLayout>(dialog, "gridLayout");
    struct Place {
        const char* name;
        int row, column, rowSpan, columnSpan;
    };
    // Each entry gives row, column, row span and column span in the grid; e.g. buttonBox at row
    // 18, column 2 shares the last row with uninstallButton at column 0.
    for (const Place& place : {Place{"verticalLayout_7", 0, 0, 1, 3}, Place{"verticalLayout_2", 8, 0, 1, 3},
                               Place{"virpPacketRateCheckBox", 11, 0, 1, 2}, Place{"hideCursorCheckBox", 12, 0, 1, 3},
                               Place{"runAtLoginCheckBox", 17, 0, 1, 2}, Place{"uninstallButton", 18, 0, 1, 1},
                               Place{"buttonBox", 18, 2, 1, 1}}) {
        SCOPED_TRACE(place.name);
        // Searches the grid's items for the name, taking a widget's or a nested layout's
        // objectName; index stays -1 if nothing matches, which the ASSERT turns into a failure.
        int index = -1;
        for (int i = 0; i < grid.count(); ++i) {
            QLayoutItem* item = grid.itemAt(i);
            const QObject* object = item->widget() ? static_cast<QObject*>(item->widget()) : item->layout();
            if (object != nullptr && object->objectName() == place.name)
                index = i;
        }
        ASSERT_NE(index, -1);
        int row, column, rowSpan, columnSpan;
        grid.getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        // Comparing all four numbers as vectors prints the whole position when any one differs.
        EXPECT_EQ(std::vector<int>({row, column, rowSpan, columnSpan}),
                  std::vector<int>({place.row, place.column, place.rowSpan, place.columnSpan}));
    }

    const auto& warning = Find<QLabel>(dialog, "mouseEmulationGesturesWarningLabel");
    EXPECT_EQ(warning.font().pointSize(), 12);
    EXPECT_TRUE(warning.wordWrap());
    EXPECT_EQ(warning.alignment(), Qt::AlignHCenter | Qt::AlignTop);
    // The warning reads dark red in active and inactive windows and grey when disabled.
    EXPECT_EQ(warning.palette().color(QPalette::Active, QPalette::WindowText), QColor(128, 0, 0));
    EXPECT_EQ(warning.palette().color(QPalette::Inactive, QPalette::WindowText), QColor(128, 0, 0));
    EXPECT_EQ(warning.palette().color(QPalette::Disabled, QPalette::WindowText), QColor(69, 69, 69));
    EXPECT_EQ(Find<QLabel>(dialog, "appListLabelMac").font().pointSize(), 11);
    EXPECT_EQ(Find<QLabel>(dialog, "label").alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(Find<QListWidget>(dialog, "appListWidget").selectionMode(), QAbstractItemView::ExtendedSelection);
    for (const char* button : {"appPlusButton", "appMinusButton"})
        EXPECT_EQ(Find<QPushButton>(dialog, button).maximumSize(), QSize(28, 24)) << button;
    EXPECT_EQ(Find<QLineEdit>(dialog, "tuioPortLineEdit").maximumWidth(), 80);
    ExpectIntValidator(Find<QLineEdit>(dialog, "tuioPortLineEdit"));
    const auto& area = Find<QScrollArea>(dialog, "tuioIndividualScrollArea");
    EXPECT_EQ(area.frameShape(), QFrame::NoFrame);
    // Resizable contents let the device rows follow the scroll area's width.
    EXPECT_TRUE(area.widgetResizable());
    EXPECT_EQ(area.widget()->objectName(), "tuioIndividualScrollAreaContents");
    // Every page and the scroll area are transparent so the group box's background shows through;
    // the sheet is compared character for character.
    EXPECT_EQ(Find<QStackedWidget>(dialog, "hostAndPortStackedWidget").styleSheet(),
              "QWidget#tuioGlobalPage {\nbackground-color:transparent;\n}\n"
              "QWidget#tuioIndividualPage {\nbackground-color:transparent;\n}\n"
              "QWidget#tuioIndividualScrollArea {\nbackground-color:transparent;\n}\n"
              "QWidget#tuioIndividualScrollAreaContents {\nbackground-color:transparent;\n}");
}

namespace {

// One loading case: lines appended to the general section and what the fields must then show.
struct Shown {
    const char* description;
    std::vector<std::string> stored;  // lines of the general section
    QString host, port;
    bool mouseEmulation, hideCursor, virpRate;
    QStringList apps;
};

}  // namespace

TEST_F(SettingsDialogTest, FieldsShowTheStoredPreferencesOrTheDefaults)
{
    // Worked values: 0x00000FA0 is 4000; 0x00011170 is 70000, shown as stored although outside
    // 1..65535; "True" and "TRUE" both read as true; "b/a/b" splits on slashes into a, b, b,
    // sorted with the duplicate kept.
    const Shown cases[] = {
        {"nothing stored", {}, "127.0.0.1", "3333", true, false, false, {}},
        {"values stored",
         {"tuio host=10.1.1.1", "tuio port=0x00000FA0", "tuio mouse emulation=false", "tuio hide cursor=True",
          "tuio send packets at virp rate=TRUE", "tuio apps without mouse emulation=b/a/b"},
         "10.1.1.1", "4000", false, true, true, {"a", "b", "b"}},
        {"port out of range", {"tuio port=0x00011170"}, "127.0.0.1", "70000", true, false, false, {}},
    };
    for (const Shown& expected : cases) {
        SCOPED_TRACE(expected.description);
        // Each case starts from zero devices, so only the general values are under test.
        std::string general = "[" + kGeneral + "]\n" + DeviceCount(0);
        for (const std::string& line : expected.stored)
            general += "\n" + line;
        Start({general});
        SettingsDialog dialog(nullptr);
        EXPECT_EQ(Find<QLineEdit>(dialog, "tuioHostLineEdit").text(), expected.host);
        EXPECT_EQ(Find<QLineEdit>(dialog, "tuioPortLineEdit").text(), expected.port);
        EXPECT_EQ(Find<QCheckBox>(dialog, "mouseEmulationCheckBox").isChecked(), expected.mouseEmulation);
        // The application group is enabled exactly when mouse emulation is checked.
        EXPECT_EQ(Find<QGroupBox>(dialog, "mouseEmulationGroupBox").isEnabled(), expected.mouseEmulation);
        EXPECT_EQ(Find<QCheckBox>(dialog, "hideCursorCheckBox").isChecked(), expected.hideCursor);
        EXPECT_EQ(Find<QCheckBox>(dialog, "virpPacketRateCheckBox").isChecked(), expected.virpRate);
        EXPECT_FALSE(Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox").isChecked());
        EXPECT_EQ(ItemsOf(Find<QListWidget>(dialog, "appListWidget")), expected.apps);
        for (const char* name : {"tuioHostLineEdit", "tuioPortLineEdit", "mouseEmulationCheckBox", "hideCursorCheckBox",
                                 "virpPacketRateCheckBox", "displaysUseOwnHostsCheckBox", "appListWidget",
                                 "appPlusButton"})
            EXPECT_TRUE(EnabledItself(Find<QWidget>(dialog, name))) << name;
        // The minus button starts disabled, since nothing in the list is selected yet.
        EXPECT_FALSE(EnabledItself(Find<QPushButton>(dialog, "appMinusButton")));
        // Index 0 is the global page, which opens whenever own hosts is not stored as true.
        EXPECT_EQ(Find<QStackedWidget>(dialog, "hostAndPortStackedWidget").currentIndex(), 0);
        // Closes the link at the end of each case, as the next case calls Start again.
        KWApiClose();
    }
}

TEST_F(SettingsDialogTest, DeviceRowsAreSortedByNameAndShowEachDevicesTarget)
{
    Start({"[" + kGeneral + "]\n" + DeviceCount(5) + "\ntuio host=10.9.9.9\ntuio port=0x00001000",
           DeviceSection(1, "beta") + "\ntuio host=10.0.0.1",
           DeviceSection(2, "Alpha") + "\ntuio host=10.0.0.2\ntuio port=0x00000FA2",
           DeviceSection(3, "alpha"), DeviceSection(4, "Zeta") + "\ntuio port=0x00000FA4",
           DeviceSection(5, "beta") + "\ntuio host=10.0.0.5\ntuio port=0x00000FA5"});
    SettingsDialog dialog(nullptr);
    const std::vector<DeviceRow> rows = DeviceRowsOf(dialog);
    // Character codes order the names; of two devices named alike the later one stays.
    const std::vector<std::vector<QString>> expected = {{"Alpha", "10.0.0.2", "4002"},
                                                        {"Zeta", "127.0.0.1", "4004"},
                                                        {"alpha", "127.0.0.1", "3333"},
                                                        {"beta", "10.0.0.5", "4005"}};
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i][0].toStdString());
        const DeviceRow& row = rows[i];
        // Name, host and port are compared together so a failure shows the whole row.
        EXPECT_EQ(std::vector<QString>({row.name->text(), row.host->text(), row.port->text()}), expected[i]);
        EXPECT_EQ(row.layout->spacing(), 2);
        EXPECT_EQ(row.hostLabel->text(), "Host:");
        EXPECT_EQ(row.portLabel->text(), "  Port:");
        EXPECT_EQ(row.port->maximumWidth(), 75);
        EXPECT_EQ(row.port->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        EXPECT_EQ(row.port->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
        ExpectIntValidator(*row.port);
        EXPECT_TRUE(row.host->isEnabled());
        EXPECT_TRUE(row.port->isEnabled());
    }
}

TEST_F(SettingsDialogTest, OwnHostsCheckBoxSwitchesPagesAndFitsTheDialog)
{
    StartWithTwoDevices();
    SettingsDialog dialog(nullptr);
    auto& own = Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox");
    auto& stack = Find<QStackedWidget>(dialog, "hostAndPortStackedWidget");
    auto& globalPage = Find<QWidget>(dialog, "tuioGlobalPage");
    auto& individualPage = Find<QWidget>(dialog, "tuioIndividualPage");
    auto& box = Find<QGroupBox>(dialog, "hostAndPortGroupBox");
    const auto policy = [](const QWidget& widget) {
        return std::make_pair(widget.sizePolicy().horizontalPolicy(), widget.sizePolicy().verticalPolicy());
    };
    using P = QSizePolicy;
    const QSize stretched(760, 580);
    // Text is entered on both pages before switching, so the last checks show that a switch keeps
    // what each page holds.
    Find<QLineEdit>(dialog, "tuioHostLineEdit").setText("10.2.2.2");
    DeviceRowsOf(dialog).at(0).host->setText("10.3.3.3");

    // The dialog is stretched before each switch; a different size afterwards proves the switch
    // fitted it to its contents.
    dialog.resize(stretched);
    own.setChecked(true);
    EXPECT_EQ(stack.currentWidget(), &individualPage);
    EXPECT_EQ(policy(individualPage), std::make_pair(P::Preferred, P::Preferred));
    // The hidden page takes Ignored policies so its size does not count towards the stack's.
    EXPECT_EQ(policy(globalPage), std::make_pair(P::Ignored, P::Ignored));
    EXPECT_EQ(policy(box), std::make_pair(P::Preferred, P::Expanding));
    // isVisibleTo checks visibility within the dialog, which has not been shown here.
    EXPECT_TRUE(DeviceRowsOf(dialog).at(1).port->isVisibleTo(&dialog));
    EXPECT_NE(dialog.size(), stretched) << "fitted to its contents";

    dialog.resize(stretched);
    own.setChecked(false);
    EXPECT_EQ(stack.currentWidget(), &globalPage);
    EXPECT_EQ(policy(globalPage), std::make_pair(P::Preferred, P::Preferred));
    EXPECT_EQ(policy(individualPage), std::make_pair(P::Ignored, P::Ignored));
    EXPECT_EQ(policy(box), std::make_pair(P::Preferred, P::Maximum));
    EXPECT_TRUE(Find<QLineEdit>(dialog, "tuioPortLineEdit").isVisibleTo(&dialog));
    EXPECT_NE(dialog.size(), stretched) << "fitted to its contents";
    EXPECT_EQ(Find<QLineEdit>(dialog, "tuioHostLineEdit").text(), "10.2.2.2");
    EXPECT_EQ(DeviceRowsOf(dialog).at(0).host->text(), "10.3.3.3");
}

// Every device row is seen without scrolling as far as the screen has room
// beside the rest of the dialog, and the dialog fits itself on every switch.
TEST_F(SettingsDialogTest, DevicePageShowsEveryRowTheScreenHolds)
{
    // Up to three rows fit any screen the test runs on; 40 rows are more than the screen holds, so
    // the page must scroll.
    for (const int devices : {1, 2, 3, 40}) {
        SCOPED_TRACE(std::to_string(devices) + " devices");
        std::string general = "[" + kGeneral + "]\n" + DeviceCount(devices);
        for (int device = 1; device <= devices; ++device)
            general += "\n" + DeviceSection(device, "Display " + std::to_string(device));
        Start({general});
        SettingsDialog dialog(nullptr);
        auto& own = Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox");
        dialog.show();
        // Height of the dialog on the global page, taken once shown so its layout has run.
        const int globalHeight = dialog.height();

        own.setChecked(true);
        // Lets the queued resize run before the height is read.
        QApplication::processEvents();
        const int deviceHeight = dialog.height();
        const int seen = DeviceRowsInView(dialog);
        // The whole frame, title bar included, stays within the screen's available height.
        EXPECT_LE(dialog.frameGeometry().height(), dialog.screen()->availableGeometry().height());
        if (devices < 5) {
            EXPECT_EQ(seen, devices);
        } else {
            EXPECT_GT(seen, 3) << "the rows take the room the screen leaves";
            EXPECT_LT(seen, devices);
        }

        // Switching back and forth must give the same two heights and the same number of rows in
        // view each time.
        own.setChecked(false);
        QApplication::processEvents();
        EXPECT_EQ(dialog.height(), globalHeight);
        own.setChecked(true);
        QApplication::processEvents();
        EXPECT_EQ(dialog.height(), deviceHeight);
        EXPECT_EQ(DeviceRowsInView(dialog), seen);
        KWApiClose();
    }
}

// The gestures check is an empty slot, and no timer calls it.
TEST_F(SettingsDialogTest, GesturesCheckIsAnEmptySlotThatNothingRuns)
{
    StartWithTwoDevices();
    SettingsDialog dialog(nullptr);
    // invokeMethod returns true only if the slot exists and ran.
    EXPECT_TRUE(QMetaObject::invokeMethod(&dialog, "checkGesturesRunning"));
    // Only direct children are searched, so timers owned by the widgets inside are not counted.
    EXPECT_TRUE(dialog.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
}

TEST_F(SettingsDialogTest, OwnHostsStoredOpensOnTheDevicePage)
{
    // A stored "tuio displays have own host=true" checks the box and opens on the device page,
    // index 1.
    Start({"[" + kGeneral + "]\n" + DeviceCount(1) + "\ntuio displays have own host=true", DeviceSection(1, "One")});
    SettingsDialog dialog(nullptr);
    EXPECT_TRUE(Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox").isChecked());
    EXPECT_EQ(Find<QStackedWidget>(dialog, "hostAndPortStackedWidget").currentIndex(), 1);
}

TEST_F(SettingsDialogTest, MouseEmulationCheckBoxEnablesTheApplicationGroup)
{
    StartWithTwoDevices();
    SettingsDialog dialog(nullptr);
    auto& check = Find<QCheckBox>(dialog, "mouseEmulationCheckBox");
    auto& group = Find<QGroupBox>(dialog, "mouseEmulationGroupBox");
    // Both directions are toggled, so the result holds whatever the stored value was.
    check.setChecked(false);
    EXPECT_FALSE(group.isEnabled());
    check.setChecked(true);
    EXPECT_TRUE(group.isEnabled());
}

namespace {

// Fixture for the application list, which the store keeps as one slash-separated value.
class AppListTest : public SettingsDialogTest {
protected:
    void StartWithApps(const std::string& stored)
    {
        Start({"[" + kGeneral + "]\n" + DeviceCount(0) + "\ntuio apps without mouse emulation=" + stored});
    }

    // Chooses the files in the file dialog that the plus button opens;
    // none cancels it.
    void ChooseFiles(SettingsDialog& dialog, const std::vector<std::string>& paths)
    {
        QString caption;
        QString folder;
        // The handler receives the file dialog the plus button opens; caption and folder are
        // recorded there and checked after click returns.
        WhenModal<QFileDialog>([&](QFileDialog* files) {
            caption = files->windowTitle();
            folder = files->directory().absolutePath();
            if (paths.empty()) {
                files->reject();
                return;
            }
            QString typed;
            // Several files are typed into the name field as quoted paths separated by spaces, the
            // form the file dialog reads as more than one choice.
            for (const std::string& path : paths)
                typed += "\"" + QString::fromStdString(path) + "\" ";
            Find<QLineEdit>(*files, "fileNameEdit").setText(typed);
            Find<QDialogButtonBox>(*files, "buttonBox").button(QDialogButtonBox::Open)->click();
        });
        // The plus button runs the file dialog inside this click, so the handler has run by the
        // time it returns.
        Find<QPushButton>(dialog, "appPlusButton").click();
        EXPECT_EQ(caption, "Select one or more executables");
        EXPECT_EQ(folder, "/");
    }

    // An empty file of that name in a folder of the scratch folder.
    std::string Executable(const std::string& folder, const std::string& name)
    {
        // Errors from mkdir are ignored, since two files may share a folder, as "c" does in the
        // first test.
        mkdir((scratch / folder).c_str(), 0755);
        // scratch is joined with the / operator of a filesystem path; the result converts to a
        // string.
        const std::string path = scratch / (folder + "/" + name);
        WriteFile(path, "");
        return path;
    }
};

}  // namespace

TEST_F(AppListTest, PlusAddsEachChosenFileNameOnce)
{
    StartWithApps("tool");
    SettingsDialog dialog(nullptr);
    dialog.show();
    // Two files named viewer in different folders give one entry, tool is already listed, and the
    // list sorts by character code, putting "Browser" first.
    ChooseFiles(dialog, {Executable("a", "viewer"), Executable("b", "viewer"), Executable("c", "tool"),
                         Executable("c", "Browser")});
    EXPECT_EQ(ItemsOf(Find<QListWidget>(dialog, "appListWidget")), QStringList({"Browser", "tool", "viewer"}));
}

TEST_F(AppListTest, CancelledFileDialogAddsNothing)
{
    // The stored list keeps its duplicate b until the file dialog closes.
    StartWithApps("b/a/b");
    SettingsDialog dialog(nullptr);
    dialog.show();
    ChooseFiles(dialog, {});
    // The list still passes through a set, so its duplicates go.
    EXPECT_EQ(ItemsOf(Find<QListWidget>(dialog, "appListWidget")), QStringList({"a", "b"}));
}

TEST_F(AppListTest, MinusRemovesEveryOccurrenceOfTheSelectedNames)
{
    StartWithApps("b/a/b/c/d");
    SettingsDialog dialog(nullptr);
    dialog.show();
    auto& list = Find<QListWidget>(dialog, "appListWidget");
    auto& minus = Find<QPushButton>(dialog, "appMinusButton");
    // Loading keeps the duplicates the store holds, so removal of both b entries can be seen.
    ASSERT_EQ(ItemsOf(list), QStringList({"a", "b", "b", "c", "d"}));
    EXPECT_FALSE(minus.isEnabled());
    // Selecting row 1, a "b", enables minus; clicking it removes both occurrences of "b".
    list.setCurrentRow(1);
    EXPECT_TRUE(minus.isEnabled());
    minus.click();
    EXPECT_EQ(ItemsOf(list), QStringList({"a", "c", "d"}));
    // After removal nothing is selected, so minus is disabled again.
    EXPECT_FALSE(minus.isEnabled());

    // In extended selection rows 0 and 2, "a" and "d", are selected together, leaving only "c".
    list.setCurrentRow(0);
    list.item(2)->setSelected(true);
    minus.click();
    EXPECT_EQ(ItemsOf(list), QStringList({"c"}));
}

TEST_F(AppListTest, AcceptStoresEachListedNameOnce)
{
    StartWithApps("tool");
    SettingsDialog dialog(nullptr);
    dialog.show();
    ChooseFiles(dialog, {Executable("a", "viewer"), Executable("b", "viewer")});
    ClickOk(dialog);
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    const QStringList stored = prefGetSetting("tuio apps without mouse emulation", KWPrefStringList, 0).toStringList();
    // Two viewers and the stored tool give two names; the store's order is not checked, only the
    // set.
    EXPECT_EQ(stored.size(), 2);
    EXPECT_EQ(QSet<QString>(stored.begin(), stored.end()), QSet<QString>({"tool", "viewer"}));
}

TEST_F(SettingsDialogTest, AcceptWritesEveryValueThenAppliesOnce)
{
    StartWithTwoDevices();
    SettingsDialog dialog(nullptr);
    dialog.show();
    Find<QLineEdit>(dialog, "tuioHostLineEdit").setText("10.0.0.7");
    Find<QLineEdit>(dialog, "tuioPortLineEdit").setText("4000");
    Find<QCheckBox>(dialog, "mouseEmulationCheckBox").setChecked(false);
    Find<QCheckBox>(dialog, "virpPacketRateCheckBox").setChecked(true);
    Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox").setChecked(true);
    const std::vector<DeviceRow> rows = DeviceRowsOf(dialog);
    rows.at(0).host->setText("10.0.0.8");
    rows.at(0).port->setText("4001");
    // Clears what loading sent, so only the OK click's messages are compared.
    daemon.clearLogs();

    ClickOk(dialog);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    // Device 2 had nothing stored: its row's defaults become its own values.
    EXPECT_EQ(ChangesSent(), std::vector<std::string>({
                                 Change(0, "tuio host", "10.0.0.7"),
                                 Change(0, "tuio port", "0x00000FA0"),
                                 Change(0, "tuio mouse emulation", "false"),
                                 Change(0, "tuio apps without mouse emulation", ""),
                                 Change(0, "tuio send packets at virp rate", "true"),
                                 Change(0, "tuio displays have own host", "true"),
                                 Change(1, "tuio host", "10.0.0.8"),
                                 Change(1, "tuio port", "0x00000FA1"),
                                 Change(2, "tuio host", "127.0.0.1"),
                                 Change(2, "tuio port", "0x00000D05"),
                             }));
    // The apply message follows all the changes and is sent only once.
    EXPECT_TRUE(AppliedOnceAfterTheChanges());
    EXPECT_FALSE(ChangesPending());

    // What the library reads back now comes from the daemon's kwvirp.ini.
    const std::string stored = ReadFile(SettingsFile());
    // Each line must appear in the daemon's file, proving the changes reached its storage and not
    // only its log.
    for (const char* line : {"tuio host=10.0.0.7", "tuio port=0x00000FA0", "tuio displays have own host=true",
                             "tuio host=10.0.0.8", "tuio port=0x00000FA1"})
        EXPECT_NE(stored.find(line), std::string::npos) << line;
    // Device 1 reads back its own host, and the general port reads back 4000.
    EXPECT_EQ(prefGetSetting("tuio host", KWPrefString, 1).toString(), "10.0.0.8");
    EXPECT_EQ(prefGetSetting("tuio port", KWPrefInt, 0).toInt(), 4000);
    EXPECT_FALSE(prefGetSetting("tuio mouse emulation", KWPrefBool, 0).toBool());
}

TEST_F(SettingsDialogTest, AcceptWithoutEditsWritesOnlyWhatDiffersFromTheStore)
{
    // Every general value already matches what the dialog shows, including the out-of-range port
    // 70000; device 1 has a host but no port stored.
    Start({"[" + kGeneral + "]\n" + DeviceCount(1) +
               "\ntuio host=10.0.0.7\ntuio port=0x00011170\ntuio mouse emulation=true\n"
               "tuio send packets at virp rate=false\ntuio displays have own host=false\n"
               "tuio apps without mouse emulation=a/b",
           DeviceSection(1, "One") + "\ntuio host=127.0.0.1"});
    SettingsDialog dialog(nullptr);
    dialog.show();
    daemon.clearLogs();
    ClickOk(dialog);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Every value was written; only the device's port was not stored yet.
    // The port outside 1..65535 goes back unchanged.
    EXPECT_EQ(ChangesSent(), std::vector<std::string>({Change(1, "tuio port", "0x00000D05")}));
    EXPECT_TRUE(AppliedOnceAfterTheChanges());
    // The untouched general port stays 70000 in the store.
    EXPECT_EQ(prefGetSetting("tuio port", KWPrefInt, 0).toInt(), 70000);
}

TEST_F(SettingsDialogTest, EmptyPortIsWrittenAsZeroAndReadsBackAsTheDefault)
{
    StartWithTwoDevices();
    SettingsDialog dialog(nullptr);
    dialog.show();
    Find<QLineEdit>(dialog, "tuioPortLineEdit").setText("4000");
    ClickOk(dialog);
    // First stores a real port, so the later empty field is a change from 4000 and not from the
    // default.
    ASSERT_EQ(prefGetSetting("tuio port", KWPrefInt, 0).toInt(), 4000);

    SettingsDialog again(nullptr);
    again.show();
    Find<QLineEdit>(again, "tuioPortLineEdit").clear();
    // Device 2's row port is emptied too, to show device fields follow the same rule.
    DeviceRowsOf(again).at(1).port->clear();
    daemon.clearLogs();
    ClickOk(again);
    // An empty field is written as 0; device 1's stored port is unchanged and sends nothing.
    EXPECT_EQ(ChangesSent(), std::vector<std::string>({Change(0, "tuio port", "0x00000000"),
                                                       Change(2, "tuio port", "0x00000000")}));
    // Reading 0 gives the default 3333 for both the general and the device port.
    EXPECT_EQ(prefGetSetting("tuio port", KWPrefInt, 0).toInt(), 3333);
    EXPECT_EQ(prefGetSetting("tuio port", KWPrefInt, 2).toInt(), 3333);
}

TEST_F(SettingsDialogTest, WithoutDevicesOnlyTheGeneralValuesAreWritten)
{
    Start({"[" + kGeneral + "]\n" + DeviceCount(0)});
    SettingsDialog dialog(nullptr);
    dialog.show();
    Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox").setChecked(true);
    // With no devices the device page has no rows to write.
    EXPECT_TRUE(DeviceRowsOf(dialog).empty());
    ClickOk(dialog);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // rfind with a start of 0 tests for the prefix: every entry must belong to the general
    // section.
    for (const std::string& change : ChangesSent())
        EXPECT_EQ(change.rfind(kGeneral + "|", 0), 0u) << change;
    EXPECT_TRUE(AppliedOnceAfterTheChanges());
}

TEST_F(SettingsDialogTest, CancelWritesAndAppliesNothing)
{
    // The three ways a user can dismiss the dialog; each must end as Rejected.
    const std::vector<std::pair<const char*, std::function<void(QDialog&)>>> ways = {
        {"Cancel button",
         [](QDialog& dialog) {
             Find<QDialogButtonBox>(dialog, "buttonBox").button(QDialogButtonBox::Cancel)->click();
         }},
        {"Escape",
         [](QDialog& dialog) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&dialog, &escape);
         }},
        {"close button", [](QDialog& dialog) { dialog.close(); }},
    };
    // Started once for all three ways; the logs are cleared and a fresh dialog built each round.
    StartWithTwoDevices();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.first);
        daemon.clearLogs();
        SettingsDialog dialog(nullptr);
        dialog.show();
        Find<QLineEdit>(dialog, "tuioHostLineEdit").setText("10.0.0.7");
        Find<QCheckBox>(dialog, "mouseEmulationCheckBox").setChecked(false);
        // Edits on both pages, so neither page's values may leak out on cancel.
        DeviceRowsOf(dialog).at(0).port->setText("4001");
        way.second(dialog);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_FALSE(ChangesPending());
        EXPECT_EQ(CountOf(kSettingsChangesCode), 0u);
        EXPECT_EQ(CountOf(kApplyNoReloadCode), 0u);
        // The host still reads its default, so nothing reached the store.
        EXPECT_EQ(prefGetSetting("tuio host", KWPrefString, 0).toString(), "127.0.0.1");
    }
}

TEST_F(SettingsDialogTest, FailedApplyWarnsAndKeepsTheDialogOpenWithTheEntries)
{
    StartWithTwoDevices();
    SettingsDialog dialog(nullptr);
    dialog.show();
    Find<QLineEdit>(dialog, "tuioHostLineEdit").setText("10.0.0.7");
    // With the link closed the apply request cannot go out.
    KWApiClose();
    QString warning;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The handler records the warning box's icon and text and dismisses it.
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        warning = box->text();
        icon = box->icon();
        box->accept();
    });
    ClickOk(dialog);
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(warning, "The settings could not be applied. Make sure the VIRP is running and try again.");
    // The dialog stays open with the entries as typed, so the user can retry.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Find<QLineEdit>(dialog, "tuioHostLineEdit").text(), "10.0.0.7");

    // Once the link is back, OK applies what is still entered.
    ASSERT_EQ(KWApiOpen(), 1);
    daemon.clearLogs();
    ClickOk(dialog);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Exactly one apply after the retry, and the typed host is stored.
    EXPECT_EQ(CountOf(kApplyNoReloadCode), 1u);
    EXPECT_EQ(prefGetSetting("tuio host", KWPrefString, 0).toString(), "10.0.0.7");
}

// The validators let a port outside 1..65535 stand while it is typed; OK
// then says so, stores nothing and leaves the dialog open.
TEST_F(SettingsDialogTest, APortTypedOutsideTheRangeIsRefusedWithTheDialogLeftOpen)
{
    // One typed port: device 0 is the general field, others index the rows from 1; stored says
    // whether OK must accept it.
    struct Row {
        const char* what;
        unsigned char device;   // 0: the general field
        QString typed;
        bool stored;
    };
    // The boundary values 0 and 70000 are refused, 1 and 65535 accepted; refused rows come first,
    // so the default 3333 is still stored when they are checked.
    const Row rows[] = {
        {"70000 in the general field", 0, "70000", false},
        {"0 in the general field", 0, "0", false},
        {"70000 in a device row", 1, "70000", false},
        {"0 in a device row", 2, "0", false},
        {"65535 in the general field", 0, "65535", true},
        {"1 in a device row", 1, "1", true},
    };
    StartWithTwoDevices();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SettingsDialog dialog(nullptr);
        dialog.show();
        // Own hosts is checked only for device rows, so the field under test is on the current
        // page.
        Find<QCheckBox>(dialog, "displaysUseOwnHostsCheckBox").setChecked(row.device != 0);
        QLineEdit& field =
            row.device == 0 ? Find<QLineEdit>(dialog, "tuioPortLineEdit") : *DeviceRowsOf(dialog).at(row.device - 1).port;
        TypeInto(field, row.typed);
        ASSERT_EQ(field.text(), row.typed) << "the validator lets it stand";
        daemon.clearLogs();
        QString warning;
        if (!row.stored) {
            // A handler is set only for refused ports; an accepted port opens no box.
            WhenModal<QMessageBox>([&](QMessageBox* box) {
                warning = box->text();
                box->accept();
            });
        }
        ClickOk(dialog);
        if (row.stored) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            // An accepted port is stored for its own device or the general section.
            EXPECT_EQ(prefGetSetting("tuio port", KWPrefInt, row.device).toInt(), row.typed.toInt());
            continue;
        }
        // The warning names the field's owner, e.g. "The port 0 of Touch screen 2 is not from 1 to
        // 65535."
        const QString owner = row.device == 0 ? "the global TUIO server" : "Touch screen " + QString::number(row.device);
        EXPECT_EQ(warning, "The port " + row.typed + " of " + owner + " is not from 1 to 65535.");
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(field.text(), row.typed);
        EXPECT_FALSE(ChangesPending());
        EXPECT_EQ(CountOf(kSettingsChangesCode), 0u);
        EXPECT_EQ(CountOf(kApplyNoReloadCode), 0u);
        // Nothing was stored, so the port still reads the default 3333.
        EXPECT_EQ(prefGetSetting("tuio port", KWPrefInt, row.device).toInt(), 3333);
        // Closes the dialog left open before the next round builds another.
        dialog.reject();
    }
}
