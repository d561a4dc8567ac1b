#pragma once
// The tray menu (the menu-bar extra): "Show Kelvo", whether "/kelvo" monitoring is on, pause or
// resume monitoring, and "Quit Kelvo". It reads and drives only the command monitor. Its icon is a
// small glyph drawn once, marked as a mask so that the desktop may colour it.

#include <QIcon>
#include <QMenu>
#include <functional>

#include "Platform/Runtime.h"

class QAction;
class QPainterPath;

namespace kelvo {

class DesktopCommandMonitor;

class KelvoMenuView : public QMenu {
 public:
  struct Environment {
    std::function<void(const std::string& id)> openWindow;
    std::function<void()> activate;
    std::function<void()> quit;  // asks the application to terminate; the quit guard decides
  };

  KelvoMenuView(DesktopCommandMonitor& monitor, Environment environment, QWidget* parent = nullptr);
  ~KelvoMenuView() override;

  QAction* showAction() const { return show_; }
  QAction* stateLine() const { return state_; }
  QAction* toggleAction() const { return toggle_; }
  QAction* quitAction() const { return quit_; }
  void render();

 private:
  DesktopCommandMonitor& monitor_;
  Environment environment_;
  QAction* show_ = nullptr;
  QAction* state_ = nullptr;
  QAction* toggle_ = nullptr;
  QAction* quit_ = nullptr;
  ChangeNotifier::Subscription subscription_;
};

namespace KelvoMenuBarIcon {
// The glyph, 18 by 18 points, made once (safely against concurrent first use) and kept.
const QIcon& image();
// The glyph as a path in points (18 by 18, origin top left).
QPainterPath glyph();
}  // namespace KelvoMenuBarIcon

}  // namespace kelvo
