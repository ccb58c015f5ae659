#pragma once

#include <QApplication>

#include <cstdlib>

// The process's one QApplication, on the offscreen platform unless the
// environment names another.
inline QApplication& TheApplication()
{
    static int argc = 1;
    static char name[] = "kwvirp-tests";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication application(argc, argv);
    return application;
}
