#pragma once

// Answers a modal widget from the event loop: a timer looks for the active
// modal widget until it is a visible T and hands it to the answer, or gives
// up with a test failure after the bound.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>

template <class T>
void WhenModal(std::function<void(T*)> answer, int boundMs = 20000)
{
    // The application owns the timer until it has done its work.
    auto* timer = new QTimer(QCoreApplication::instance());
    QElapsedTimer clock;
    clock.start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, answer, boundMs] {
        T* found = qobject_cast<T*>(QApplication::activeModalWidget());
        const bool shown = found != nullptr && found->isVisible();
        if (!shown && !clock.hasExpired(boundMs))
            return;
        timer->stop();
        timer->deleteLater();
        if (shown)
            answer(found);
        else
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className() << " within " << boundMs << " ms";
    });
    timer->start(5);
}
