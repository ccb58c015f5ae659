/*
 * Runs the program's controller: a hidden widget, made once on demand, whose timers poll the
 * driver daemon, calibration, rotation and the frontmost program on the GUI thread. It also runs
 * the TUIO send loop on its own QThread until stopThreads sets the loop's flag. waitForThreads
 * then blocks until that thread has ended, and the two must be called in that order, or the wait
 * does not return. The tray icon and its menu are built only when CreateSystemTrayIcon is called,
 * and an accepted settings dialog reloads the TUIO servers.
 */
#include "qmainwidget.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDebug>
#include <QMenu>
#include <QThread>
#include <QTimer>

#include "KWReceiver.h"
#include "Kwapi.h"
#include "changehistorywindow.h"
#include "linux/linuxMisc.h"
#include "settingsdialog.h"

// Set by the first initializeMainWidget or get call; every later call returns the same widget.
QMainWidget* QMainWidget::_mainWidget = nullptr;

// The constructor's default argument uses this. A Schedule built from other functions runs the
// same loop on another clock, sleep or tick.
TUIOThreadWorker::Schedule TUIOThreadWorker::sendSchedule()
{
    return {secondsClock, sleepForSeconds, KWSendTUIOPacket};
}

TUIOThreadWorker::TUIOThreadWorker(Schedule schedule) : schedule(std::move(schedule)) {}

void TUIOThreadWorker::process()
{
    // Example: the clock reads 100.000 at start, so tick k is due at 100.000 + k/60. A first tick
    // ending at 100.010 sleeps 0.0067 s. One ending at 100.050 is three ticks late and sleeps not
    // at all, and the next ticks run back to back until their due times lie ahead of the clock
    // again.
    double next = schedule.clock();
    // The flag is read once per tick, so a stop takes effect after at most one tick and one sleep.
    while (!stopRequested) {
        next += tickSeconds;
        schedule.tick();
        const double remaining = next - schedule.clock();
        if (remaining > 0)
            schedule.sleep(remaining);
    }
    // finished quits the thread directly and schedules the worker's deletion.
    emit finished();
}

void QMainWidget::initializeMainWidget()
{
    if (!_mainWidget)
        _mainWidget = new QMainWidget;
}

QMainWidget* QMainWidget::get()
{
    initializeMainWidget();
    return _mainWidget;
}

QMainWidget::QMainWidget()
{
    // The timers fire only while the GUI thread's event loop runs, from application.exec on; the
    // send thread starts at once.
    addTimer(1000, &QMainWidget::checkFrontProcessChanged);
    addTimer(1000, &QMainWidget::checkVIRPCalibrating);
    addTimer(2000, &QMainWidget::checkVIRPState);
    addTimer(3000, &QMainWidget::checkMonitorRotation);
    startSendThread();
}

QMainWidget::~QMainWidget()
{
    // The menu is made without a parent, so the widget's deletion of its children does not cover
    // it; the actions, icon and timers are children and go with the widget.
    delete trayMenu;
}

void QMainWidget::addTimer(int intervalMs, void (QMainWidget::*slot)())
{
    // Parented to the widget, so it is deleted with it.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, slot);
    timer->start(intervalMs);
}

void QMainWidget::startSendThread()
{
    sendThread = new QThread;
    // The worker must have no parent to be moved to another thread; its slots then run on
    // sendThread.
    sendWorker = new TUIOThreadWorker;
    sendWorker->moveToThread(sendThread);
    // The worker lives on the thread that emits started, so process runs inside that signal and
    // the thread's event loop starts only after the send loop returns.
    connect(sendThread, &QThread::started, sendWorker, &TUIOThreadWorker::process);
    // Direct: the thread must end even when the GUI thread's event loop has
    // already returned and would never deliver a queued quit.
    connect(sendWorker, &TUIOThreadWorker::finished, sendThread, &QThread::quit, Qt::DirectConnection);
    connect(sendWorker, &TUIOThreadWorker::finished, sendWorker, &QObject::deleteLater);
    // The QPointer sendThread becomes null once this deletion has run.
    connect(sendThread, &QThread::finished, sendThread, &QObject::deleteLater);
    sendThread->start(QThread::InheritPriority);
}

void QMainWidget::stopThreads()
{
    // This only asks the loop to stop; it ends at its next check, and waitForThreads is what
    // blocks.
    if (sendWorker)
        sendWorker->stopRequested = true;
}

void QMainWidget::waitForThreads()
{
    // The thread object is deleted only through the GUI thread's event loop,
    // which does not run while this waits.
    if (sendThread)
        sendThread->wait();
}

void QMainWidget::CreateSystemTrayIcon()
{
    // The actions are children of the widget. Quit ends the application's event loop, after which
    // main stops the send thread.
    quitAction = new QAction(tr("&Quit"), this);
    connect(quitAction, &QAction::triggered, qApp, &QCoreApplication::quit);
    settingsAction = new QAction(tr("&Settings..."), this);
    connect(settingsAction, &QAction::triggered, this, &QMainWidget::showSettingsWindow);
    changeHistoryAction = new QAction(tr("&Change History"), this);
    connect(changeHistoryAction, &QAction::triggered, this, &QMainWidget::showChangeHistoryWindow);

    trayMenu = new QMenu;
    // The first two entries are disabled, so they show as headings that cannot be chosen.
    trayMenu->addAction("VIRP TUIO")->setEnabled(false);
    trayMenu->addAction("Forwards VIRP touches as TUIO cursors")->setEnabled(false);
    statusAction = trayMenu->addAction(TUIOStatusString());
    statusAction->setEnabled(false);
    trayMenu->addSeparator();
    trayMenu->addAction(settingsAction);
    trayMenu->addAction(changeHistoryAction);
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);
    // Servers that could not start keep trying, so the status is read anew.
    connect(trayMenu, &QMenu::aboutToShow, this, [this] { statusAction->setText(TUIOStatusString()); });

    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setContextMenu(trayMenu);
    // Loaded from the Qt resource system.
    trayIcon->setIcon(QIcon(":/icon.png"));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &QMainWidget::trayIconActivated);
    trayIcon->setVisible(true);
}

void QMainWidget::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Trigger is a plain click; the context menu set above serves the other click without code
    // here.
    if (reason == QSystemTrayIcon::Trigger)
        trayMenu->popup(QCursor::pos());
}

void QMainWidget::setMenuActionsEnabled(bool enabled)
{
    changeHistoryAction->setEnabled(enabled);
    settingsAction->setEnabled(enabled);
    quitAction->setEnabled(enabled);
}

void QMainWidget::showSettingsWindow()
{
    auto* dialog = new SettingsDialog(this);
    // The actions stay disabled while exec runs its own event loop, so the tray cannot open a
    // second dialog or quit beneath the open one.
    setMenuActionsEnabled(false);
    const int result = dialog->exec();
    setMenuActionsEnabled(true);
    delete dialog;
    if (result == QDialog::Accepted) {
        // Reached only on Accepted, which SettingsDialog::accept gives once its values are written
        // and applied.
        KWReloadTUIOServerAndSettings();
        statusAction->setText(TUIOStatusString());
    }
}

void QMainWidget::showChangeHistoryWindow()
{
    // Made once and kept as a child; later calls show and raise the same window.
    if (!changeHistoryWindow)
        changeHistoryWindow = new ChangeHistoryWindow(this);
    changeHistoryWindow->show();
    changeHistoryWindow->raise();
}

void QMainWidget::checkVIRPState()
{
    // The first id seen, kept across calls. While the daemon is not running the id is -1; once it
    // runs, its id is recorded without a reconnection.
    static qint64 kwvirpwuPID = -1;
    const qint64 pid = getVIRPProcessId();
    if (kwvirpwuPID == -1)
        kwvirpwuPID = pid;
    // Example: 1200 is recorded and the daemon restarts as 1350, so the link is closed, opened
    // again and 1350 recorded, even if the opening fails. A poll that finds no daemon (-1) changes
    // nothing, so a restart is noticed once the new process exists.
    if (pid != -1 && pid != kwvirpwuPID) {
        qDebug().nospace() << "kwvirpwu pid changed, is now " << pid << ". Reinitializing connection to VIRP.";
        KWDeinitializeVIRP(false);
        if (!KWInitializeVIRP())
            qDebug() << "Failed to reinitialize the VIRP after kwvirpwu restarted.";
        kwvirpwuPID = pid;
    }
    // Runs on every poll, whether or not the daemon changed.
    KWUpdateMouseEmulation();
}

void QMainWidget::checkMonitorRotation()
{
    // Polled every 3 s; rotation data are fetched only after a change.
    if (KWRotationHasChanged()) {
        qDebug() << "VIRP device rotation has changed, updating...";
        KWGetRotationData();
    }
}

void QMainWidget::checkVIRPCalibrating()
{
    // Starts as not calibrating, so touches are first switched off only once calibration is seen.
    static bool cachedCalibrating = false;
    const bool calibrating = KWVIRPIsCalibrating();
    // A query given up (no reply in time, the connection being re-established,
    // a silent daemon) has said nothing about calibration.
    if (calibrating && KWApiIsDaemonSilent())
        return;
    if (calibrating == cachedCalibrating)
        return;
    // Touches are disabled under the "calibrate" name while calibrating and enabled again when it
    // ends; only changes reach KWSetTouchesEnabled.
    KWSetTouchesEnabled("calibrate", !calibrating);
    cachedCalibrating = calibrating;
}

void QMainWidget::checkFrontProcessChanged()
{
    static QString lastProcessName;
    // An empty name, for an unknown front program, counts as a name too, so a move from a program
    // to unknown is reported with an empty name.
    const QString name = getFrontProcessName();
    if (name == lastProcessName)
        return;
    lastProcessName = name;
    KWFrontProcessChanged(name);
}

void QMainWidget::activateApplication()
{
    KWActivateApplication();
}

void QMainWidget::deactivateApplication()
{
    KWDeactivateApplication();
}
