#pragma once
// One Qt Widgets application object for the whole test program, created on first use on the
// offscreen platform, so window tests run without a display.

#include <QApplication>
#include <cstdlib>

#include "Kelvo/UI/Workspace/KelvoTheme.h"

namespace kelvo::test {

inline QApplication& offscreenWidgetsApp() {
  static int argc = 1;
  static char name[] = "kelvo-tests";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    new QApplication(argc, argv);
    KelvoTheme::useSymbolFont();
  }
  return *qobject_cast<QApplication*>(QApplication::instance());
}

}  // namespace kelvo::test
