#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>
#include <functional>

class QAction;
class QMenu;
class QThread;
class ChangeHistoryWindow;

// The send loop: one send tick over all TUIO servers every 1/60 s on a fixed
// schedule. Tick k is due k/60 s after the start; a late tick skips its sleep
// and does not move the schedule.
class TUIOThreadWorker : public QObject {
    Q_OBJECT

public:
    static constexpr double tickSeconds = 1.0 / 60.0;

    // Where the loop gets its time, how it sleeps and what a tick does.
    struct Schedule {
        std::function<double()> clock;          // seconds
        std::function<void(double)> sleep;      // seconds, positive
        std::function<void()> tick;
    };
    static Schedule sendSchedule();             // monotonic clock, nanosleep, KWSendTUIOPacket

    explicit TUIOThreadWorker(Schedule schedule = sendSchedule());

    // Set by the GUI thread; the loop ends at its next check.
    std::atomic<bool> stopRequested{false};

public slots:
    void process();

signals:
    void finished();

private:
    Schedule schedule;
};

// The controller: one hidden widget that owns the supervision timers, the
// send thread and, with an icon, the tray icon and its menu.
class QMainWidget : public QWidget {
    Q_OBJECT

public:
    static void initializeMainWidget();
    static QMainWidget* get();

    ~QMainWidget() override;

    void CreateSystemTrayIcon();
    void stopThreads();
    // Returns once the send loop has returned and its thread has ended.
    void waitForThreads();

public slots:
    void showSettingsWindow();
    void showChangeHistoryWindow();
    void checkVIRPState();
    void checkMonitorRotation();
    void checkVIRPCalibrating();
    void checkFrontProcessChanged();
    void activateApplication();
    void deactivateApplication();
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);

private:
    QMainWidget();
    void addTimer(int intervalMs, void (QMainWidget::*slot)());
    void startSendThread();
    void setMenuActionsEnabled(bool enabled);

    QAction* quitAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* changeHistoryAction = nullptr;
    QAction* statusAction = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    QPointer<QThread> sendThread;
    ChangeHistoryWindow* changeHistoryWindow = nullptr;
    TUIOThreadWorker* sendWorker = nullptr;

    static QMainWidget* _mainWidget;
};
