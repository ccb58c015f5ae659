#pragma once

// Finding the settings dialog's widgets and reading its device rows.

#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>

#include <stdexcept>
#include <string>
#include <vector>

template <class W>
W& Find(const QObject& parent, const char* name)
{
    W* found = parent.findChild<W*>(name);
    if (found == nullptr)
        throw std::runtime_error(std::string("no ") + W::staticMetaObject.className() + " named " + name);
    return *found;
}

// Enabled unless disabled itself, whatever its parents are.
inline bool EnabledItself(const QWidget& widget)
{
    return !widget.testAttribute(Qt::WA_ForceDisabled);
}

inline QStringList ItemsOf(const QListWidget& list)
{
    QStringList items;
    for (int row = 0; row < list.count(); ++row)
        items << list.item(row)->text();
    return items;
}

inline void ClickOk(const QObject& dialog)
{
    Find<QDialogButtonBox>(dialog, "buttonBox").button(QDialogButtonBox::Ok)->click();
}

// One row of the per-device page: the device's name label, then "Host:",
// the host field, "  Port:" and the port field.
struct DeviceRow {
    QLayout* layout = nullptr;
    QLabel* name = nullptr;
    QLabel* hostLabel = nullptr;
    QLineEdit* host = nullptr;
    QLabel* portLabel = nullptr;
    QLineEdit* port = nullptr;
};

template <class T>
T* ItemAs(QLayout* layout, int index)
{
    QLayoutItem* item = layout == nullptr ? nullptr : layout->itemAt(index);
    if (item == nullptr)
        return nullptr;
    if constexpr (std::is_base_of_v<QLayout, T>)
        return qobject_cast<T*>(item->layout());
    else
        return qobject_cast<T*>(item->widget());
}

inline std::vector<DeviceRow> DeviceRowsOf(const QObject& dialog)
{
    QLayout* rows = Find<QWidget>(dialog, "tuioIndividualScrollAreaContents").layout();
    std::vector<DeviceRow> found;
    for (int index = 0; index < rows->count(); ++index) {
        DeviceRow row;
        row.layout = ItemAs<QLayout>(rows, index);
        row.name = ItemAs<QLabel>(row.layout, 0);
        QLayout* fields = ItemAs<QLayout>(row.layout, 1);
        row.hostLabel = ItemAs<QLabel>(fields, 0);
        row.host = ItemAs<QLineEdit>(fields, 1);
        row.portLabel = ItemAs<QLabel>(fields, 2);
        row.port = ItemAs<QLineEdit>(fields, 3);
        if (row.name == nullptr || row.host == nullptr || row.port == nullptr)
            throw std::runtime_error("device row " + std::to_string(index) + " is not label, host and port");
        found.push_back(row);
    }
    return found;
}

// How many device rows, name to port field, lie wholly in the visible part
// of the per-device list.
inline int DeviceRowsInView(const QObject& dialog)
{
    const QWidget* view = Find<QScrollArea>(dialog, "tuioIndividualScrollArea").viewport();
    const auto inView = [view](const QWidget* widget) {
        return view->rect().contains(QRect(widget->mapTo(view, QPoint()), widget->size()));
    };
    int seen = 0;
    for (const DeviceRow& row : DeviceRowsOf(dialog))
        seen += inView(row.name) && inView(row.port);
    return seen;
}
