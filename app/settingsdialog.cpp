/*
 * Shows and edits the preferences in a modal dialog: the general ones of device 0, plus a host and
 * port for each device the driver names. Fields of overridden preferences show the override, are
 * disabled and are not written back. The display-host checkbox switches between the global fields
 * and the device rows and resizes the dialog to fit. On accept the port texts are checked, every
 * value is written and the settings are applied; only then does the dialog close as accepted. The
 * uninstall button deletes the running executable once its path is confirmed to still name that
 * file, then ends the application.
 */
#include "settingsdialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KWReceiver.h"
#include "Kwapi.h"
#include "prefs.h"
#include "ui_settingsdialog.h"

namespace {

// The range used by the port validators and by isPort.
const int kLowestPort = 1;
const int kHighestPort = 65535;

void showBoolPreference(QCheckBox* box, const KWPref& pref)
{
    // Device 0 holds the general preferences; an overridden one shows its override value and is
    // disabled.
    box->setChecked(prefGetSetting(pref, 0).toBool());
    box->setEnabled(!prefSettingIsOverridden(pref));
}

QString portText(unsigned char device)
{
    // A device with no stored port, or a stored 0, shows the default "3333".
    return QString::number(prefGetSetting(kPrefPort, device).toInt());
}

bool isPort(const QString& text)
{
    // Example: "8000" passes; "0" and "70000" fail the range, and "80a" fails because toInt
    // reports no number.
    bool number = false;
    const int port = text.toInt(&number);
    return number && port >= kLowestPort && port <= kHighestPort;
}

void writeUnlessOverridden(const KWPref& pref, const QVariant& value)
{
    // An overridden field is disabled and shows the override; writing it would put the override
    // into the store.
    if (!prefSettingIsOverridden(pref))
        prefSetSetting(pref, value, 0);
}

// The executable the kernel runs for the link, when its path still names that
// very file and it is a regular file; empty otherwise.
QString ownExecutablePath()
{
    const QByteArray link = QFile::encodeName(theOwnExecutableLink());
    char target[PATH_MAX];
    // readlink does not end the text with a null byte, so one byte is kept free for it; 0 or -1
    // means no target was read.
    const ssize_t length = readlink(link.constData(), target, sizeof target - 1);
    if (length <= 0)
        return QString();
    target[length] = '\0';
    struct stat running;
    struct stat named;
    // stat follows the link to the file the kernel runs. lstat does not follow a symbolic link at
    // the target, so a target that is itself a link fails S_ISREG.
    if (stat(link.constData(), &running) != 0 || lstat(target, &named) != 0)
        return QString();
    // A different device or inode means the path now names a file other than the running one,
    // which is then left alone.
    if (!S_ISREG(named.st_mode) || named.st_dev != running.st_dev || named.st_ino != running.st_ino)
        return QString();
    // The length, not the null byte, bounds the name.
    return QFile::decodeName(QByteArray(target, static_cast<int>(length)));
}

bool removeOwnExecutable()
{
    const QString path = ownExecutablePath();
    // False when the path could not be confirmed or the removal failed.
    return !path.isEmpty() && QFile::remove(path);
}

}  // namespace

QString& theOwnExecutableLink()
{
    // A modifiable reference, read at every ownExecutablePath call, so the link can be pointed at
    // another file.
    static QString link = QStringLiteral("/proc/self/exe");
    return link;
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent), ui(new Ui::SettingsDialog)
{
    ui->setupUi(this);
    setModal(true);
    // Four widgets of the form are hidden; the hide-cursor box is still filled from its
    // preference.
    const QWidgetList unused = {ui->appListLabelMac, ui->hideCursorCheckBox, ui->runAtLoginCheckBox,
                                ui->mouseEmulationGesturesWarningLabel};
    for (QWidget* widget : unused)
        widget->hide();
    // The global port field goes into portFields first and the device fields after it;
    // updateHostAndPortFields needs the device rows to exist so it can size them.
    fillFromPreferences();
    createDeviceHostAndPortFields();
    updateHostAndPortFields();
}

SettingsDialog::~SettingsDialog()
{
    // ui is not a QObject child, so it is deleted here.
    delete ui;
}

void SettingsDialog::fillFromPreferences()
{
    showBoolPreference(ui->mouseEmulationCheckBox, kPrefMouseEmulation);
    showBoolPreference(ui->hideCursorCheckBox, kPrefHideCursor);
    // Enabled again only while the list has a current row.
    ui->appMinusButton->setEnabled(false);
    ui->tuioHostLineEdit->setText(prefGetSetting(kPrefHost, 0).toString());
    ui->tuioHostLineEdit->setEnabled(!prefSettingIsOverridden(kPrefHost));
    ui->tuioPortLineEdit->setText(portText(0));
    ui->tuioPortLineEdit->setEnabled(!prefSettingIsOverridden(kPrefPort));
    ui->tuioPortLineEdit->setValidator(new QIntValidator(kLowestPort, kHighestPort, this));
    // The label names this field in the warning from portsAreValid.
    addPortField(ui->tuioPortLineEdit, tr("the global TUIO server"));
    updateMouseEmulationGroupBox();
    appList = prefGetSetting(kPrefAppsWithoutMouseEmulation, 0).toStringList();
    showAppList();
    ui->appListWidget->setEnabled(!prefSettingIsOverridden(kPrefAppsWithoutMouseEmulation));
    ui->appPlusButton->setEnabled(!prefSettingIsOverridden(kPrefAppsWithoutMouseEmulation));
    showBoolPreference(ui->virpPacketRateCheckBox, kPrefSendAtVirpRate);
    // Not disabled for an override, because this preference is written even when overridden.
    ui->displaysUseOwnHostsCheckBox->setChecked(prefGetSetting(kPrefDisplaysHaveOwnHost, 0).toBool());
}

void SettingsDialog::createDeviceHostAndPortFields()
{
    // QMap iterates in key order, so the rows appear sorted by device name.
    const QMap<QString, unsigned char> devices = KWGetDeviceNames();
    auto* rows = qobject_cast<QVBoxLayout*>(ui->tuioIndividualScrollAreaContents->layout());
    deviceFields.clear();
    for (auto device = devices.cbegin(); device != devices.cend(); ++device)
        rows->addLayout(createDeviceRow(device.key(), device.value()));
}

QLayout* SettingsDialog::createDeviceRow(const QString& name, unsigned char device)
{
    // Device fields are not disabled for overrides and are always written, though an override
    // still wins when the value is read.
    auto* host = new QLineEdit(prefGetSetting(kPrefHost, device).toString());
    auto* port = new QLineEdit(portText(device));
    port->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    port->setMaximumWidth(75);
    port->setValidator(new QIntValidator(kLowestPort, kHighestPort, this));
    // The device's name labels its port in the warning.
    addPortField(port, name);
    // The returned layout has no parent yet; its widgets join the dialog when rows adds it.
    deviceFields.insert(device, qMakePair(host, port));

    auto* fields = new QHBoxLayout;
    fields->addWidget(new QLabel(QStringLiteral("Host:")));
    fields->addWidget(host);
    fields->addWidget(new QLabel(QStringLiteral("  Port:")));
    fields->addWidget(port);
    auto* row = new QVBoxLayout;
    row->setSpacing(2);
    row->addWidget(new QLabel(name));
    row->addLayout(fields);
    return row;
}

void SettingsDialog::addPortField(QLineEdit* field, const QString& label)
{
    // The text as filled is kept, so portsAreValid can let an unchanged value through.
    portFields.push_back({field, field->text(), label});
}

// The validators let a number outside the range stand while it is typed.
// A field left as it was filled goes back as stored, and an empty one is
// written as 0, which reads as the default port.
bool SettingsDialog::portsAreValid()
{
    // All port fields are checked, including those on the hidden page, and the first bad one stops
    // the accept. Example: a global field filled with "3333" and changed to "70000" warns "The
    // port 70000 of the global TUIO server is not from 1 to 65535."
    for (const PortField& port : portFields) {
        const QString text = port.field->text();
        if (text == port.shown || text.isEmpty() || isPort(text))
            continue;
        QMessageBox::warning(this, windowTitle(),
                             tr("The port %1 of %2 is not from %3 to %4.")
                                 .arg(text, port.label)
                                 .arg(kLowestPort)
                                 .arg(kHighestPort));
        return false;
    }
    return true;
}

void SettingsDialog::updateHostAndPortFields()
{
    const bool own = ui->displaysUseOwnHostsCheckBox->isChecked();
    QWidget* shown = own ? ui->tuioIndividualPage : ui->tuioGlobalPage;
    QWidget* hidden = own ? ui->tuioGlobalPage : ui->tuioIndividualPage;
    // An ignored size policy keeps the hidden page's size from counting in the stacked widget's
    // size.
    hidden->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    ui->hostAndPortStackedWidget->setCurrentWidget(shown);
    shown->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The group box takes spare height only while the device rows, which can scroll, are shown.
    ui->hostAndPortGroupBox->setSizePolicy(QSizePolicy::Preferred, own ? QSizePolicy::Expanding : QSizePolicy::Maximum);
    fitDeviceRows(own);
    // Runs after the layouts are updated, so the dialog shrinks or grows to the shown page.
    adjustSize();
}

// Shown, the device rows get the height they need, as far as the screen has
// room beside what the rest of the dialog needs at least; further rows
// scroll. Hidden, they ask for no height.
void SettingsDialog::fitDeviceRows(bool shown)
{
    QScrollArea* area = ui->tuioIndividualScrollArea;
    // Clearing the minimum first lets rest below measure the dialog without the old row height.
    area->setMinimumHeight(0);
    updateDevicePageLayouts();
    if (!shown)
        return;
    // Example: the contents need 400 px and the frame is 1 px, so rows is 402. With 1000 px of
    // available screen, 30 px of window frame and rest at 500, the room is 470 and the area gets
    // 402. Twenty devices needing 1200 px get 470 and scroll, and a room below 0 gives 0.
    const int rows = ui->tuioIndividualScrollAreaContents->sizeHint().height() + 2 * area->frameWidth();
    const int rest = minimumSizeHint().height() - area->minimumSizeHint().height();
    const int frame = frameGeometry().height() - geometry().height();
    // Before the dialog has a native window, the primary screen is used.
    const QScreen* screen = windowHandle() != nullptr ? windowHandle()->screen() : QGuiApplication::primaryScreen();
    area->setMinimumHeight(qBound(0, rows, screen->availableGeometry().height() - frame - rest));
    updateDevicePageLayouts();
}

// The layouts from the device page up to the dialog take a changed size at
// once, not only once their queued layout requests have run.
void SettingsDialog::updateDevicePageLayouts()
{
    // Every widget from the page up to, but not including, the dialog must have a layout, since
    // its layout() is used without a check.
    for (QWidget* widget = ui->tuioIndividualPage; widget != this; widget = widget->parentWidget())
        widget->layout()->activate();
}

// VIRP Gestures does not run on this platform: there is nothing to check,
// and the dialog starts no timer for it.
void SettingsDialog::checkGesturesRunning()
{
}

void SettingsDialog::createGesturesCheckTimer()
{
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &SettingsDialog::checkGesturesRunning);
    timer->start(2000);
}

void SettingsDialog::updateMouseEmulationGroupBox()
{
    ui->mouseEmulationGroupBox->setEnabled(ui->mouseEmulationCheckBox->isChecked());
}

void SettingsDialog::showAppList()
{
    ui->appListWidget->clear();
    ui->appListWidget->addItems(appList);
    // Only the widget's items are sorted; appList keeps its own order, and removal by text does
    // not depend on it.
    ui->appListWidget->sortItems(Qt::AscendingOrder);
}

void SettingsDialog::on_displaysUseOwnHostsCheckBox_stateChanged(int)
{
    updateHostAndPortFields();
}

void SettingsDialog::on_mouseEmulationCheckBox_stateChanged(int)
{
    updateMouseEmulationGroupBox();
}

void SettingsDialog::on_appListWidget_currentRowChanged(int currentRow)
{
    // The row is -1 when no row is current, as after the list is cleared.
    ui->appMinusButton->setEnabled(currentRow != -1);
}

void SettingsDialog::on_appPlusButton_clicked()
{
    const QStringList paths = QFileDialog::getOpenFileNames(this, tr("Select one or more executables"), "/");
    for (const QString& path : paths)
        appList << path.section('/', -1);
    // The set drops duplicates, including names already listed, at the cost of order, which
    // showAppList restores by sorting.
    appList = QSet<QString>(appList.cbegin(), appList.cend()).values();
    showAppList();
}

void SettingsDialog::on_appMinusButton_clicked()
{
    for (const QListWidgetItem* item : ui->appListWidget->selectedItems())
        appList.removeAll(item->text());
    showAppList();
}

void SettingsDialog::accept()
{
    if (!portsAreValid())
        return;
    // The values are written before they are applied, so when applying fails they stay stored and
    // the dialog stays open for another try.
    writeGeneralPreferences();
    writeDevicePreferences();
    if (!KWApiApplyNoReload()) {
        QMessageBox::warning(this, windowTitle(),
                             tr("The settings could not be applied. Make sure the VIRP is running and try again."));
        return;
    }
    // Only this path closes as accepted, which makes the main widget reload the TUIO servers.
    QDialog::accept();
}

void SettingsDialog::writeGeneralPreferences()
{
    writeUnlessOverridden(kPrefHost, ui->tuioHostLineEdit->text());
    // An empty field gives 0, which reads back as the default port.
    writeUnlessOverridden(kPrefPort, ui->tuioPortLineEdit->text().toInt());
    writeUnlessOverridden(kPrefMouseEmulation, ui->mouseEmulationCheckBox->isChecked());
    writeUnlessOverridden(kPrefAppsWithoutMouseEmulation, appList);
    writeUnlessOverridden(kPrefSendAtVirpRate, ui->virpPacketRateCheckBox->isChecked());
    // Written even when overridden, unlike the preferences above.
    prefSetSetting(kPrefDisplaysHaveOwnHost, ui->displaysUseOwnHostsCheckBox->isChecked(), 0);
}

void SettingsDialog::writeDevicePreferences()
{
    for (auto fields = deviceFields.cbegin(); fields != deviceFields.cend(); ++fields) {
        // Written under the device's number, whether or not host or port is overridden.
        prefSetSetting(kPrefHost, fields.value().first->text(), fields.key());
        prefSetSetting(kPrefPort, fields.value().second->text().toInt(), fields.key());
    }
}

void SettingsDialog::on_uninstallButton_clicked()
{
    QMessageBox question;
    question.setText(QStringLiteral("Are you sure you want to uninstall VIRP TUIO?"));
    QPushButton* confirm = question.addButton(QStringLiteral("Uninstall"), QMessageBox::AcceptRole);
    // Cancel is the default button, so Return does not uninstall; any answer but the Uninstall
    // button keeps the program.
    question.setDefaultButton(question.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole));
    question.exec();
    if (question.clickedButton() == confirm)
        uninstall();
}

void SettingsDialog::uninstall()
{
    if (removeOwnExecutable()) {
        // reject ends the dialog's exec as rejected, so no reload follows. quit then ends the
        // application's event loop, after which main stops the threads and closes the connections.
        reject();
        QCoreApplication::quit();
        return;
    }
    // The file stays in place and the program keeps running.
    QMessageBox failure;
    failure.setText(QStringLiteral("Uninstallation failed. Couldn't delete VIRP TUIO executable file."));
    failure.setStandardButtons(QMessageBox::Ok);
    failure.exec();
}
