#pragma once
// One Qt application object for the whole test program, created on first use and headless.

#include <QGuiApplication>
#include <cstdlib>

inline QGuiApplication& qtTestApp() {
  static int argc = 1;
  static char name[] = "tests_Platform";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}
