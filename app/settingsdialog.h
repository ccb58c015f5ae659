#pragma once

#include <QDialog>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <vector>

class QLineEdit;

namespace Ui {
class SettingsDialog;
}

// The program's preferences: the TUIO target (global or per device), mouse
// emulation with its excluded applications, and the VIRP packet rate; also
// the uninstall button. Accepting stores the preferences and applies them.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget* parent = nullptr);
    ~SettingsDialog() override;

public slots:
    void accept() override;

private slots:
    void on_appListWidget_currentRowChanged(int currentRow);
    void on_appPlusButton_clicked();
    void on_appMinusButton_clicked();
    void on_mouseEmulationCheckBox_stateChanged(int);
    void on_uninstallButton_clicked();
    void checkGesturesRunning();
    void on_displaysUseOwnHostsCheckBox_stateChanged(int);

private:
    void fillFromPreferences();
    void updateHostAndPortFields();
    void fitDeviceRows(bool shown);
    void updateDevicePageLayouts();
    void createGesturesCheckTimer();
    void updateMouseEmulationGroupBox();
    void showAppList();
    void writeGeneralPreferences();
    void writeDevicePreferences();
    void uninstall();
    void createDeviceHostAndPortFields();
    QLayout* createDeviceRow(const QString& name, unsigned char device);
    void addPortField(QLineEdit* field, const QString& label);
    bool portsAreValid();

    Ui::SettingsDialog* ui;
    QStringList appList;
    QMap<unsigned char, QPair<QLineEdit*, QLineEdit*> > deviceFields;
    // Each port field with the text it was filled with, and what it is for.
    struct PortField {
        QLineEdit* field;
        QString shown;
        QString label;
    };
    std::vector<PortField> portFields;
};

// The kernel's link to the running program's executable, "/proc/self/exe";
// uninstall deletes the regular file it names. Tests point it at the link of
// another process.
QString& theOwnExecutableLink();
