/*
 * Fills the window from its Designer form and deletes that form object when the window is
 * destroyed.
 */
#include "changehistorywindow.h"

#include "ui_changehistorywindow.h"

ChangeHistoryWindow::ChangeHistoryWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::ChangeHistoryWindow)
{
    ui->setupUi(this);
}

ChangeHistoryWindow::~ChangeHistoryWindow()
{
    delete ui;
}
