#pragma once

#include <QMainWindow>

namespace Ui {
class ChangeHistoryWindow;
}

// The release history, newest first, in a read-only text view.
class ChangeHistoryWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit ChangeHistoryWindow(QWidget* parent = nullptr);
    ~ChangeHistoryWindow() override;

private:
    Ui::ChangeHistoryWindow* ui;
};
