#pragma once
// The application: it creates the four long-lived objects once (the workspace model, the command
// monitor, the consultation model and the update controller, in that order) and hands the same
// instances to its three scenes — the main window "main" (its root view, the menu commands and the
// update item), the settings window and the tray menu — and holds the application delegate with the
// quit guard. It keeps running when its last window closes; every quit request (the menus, a
// second launch's signal, SIGTERM) goes through the quit guard.
//
// Create it after the Qt application object, the main executor and the desktop; destroy it before
// them.

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/Shell/KelvoAppDelegate.h"
#include "Kelvo/Shell/KelvoCommands.h"
#include "Kelvo/Shell/KelvoUpdateController.h"
#include "Kelvo/Workspace/KelvoModel.h"

class QAction;
class QMainWindow;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kelvo {

class KelvoRootView;
class KelvoSettingsView;
class KelvoMenuView;

class KelvoApp : public QObject {
 public:
  static constexpr int defaultWidth = 1100;
  static constexpr int defaultHeight = 760;
  static constexpr int minimumWidth = 900;
  static constexpr int minimumHeight = 660;
  static constexpr const char* noTraySentence =
      "This desktop has no system tray, so Kelvo runs without its tray menu. Quit Kelvo from its menu.";

  struct Options {
    // The older state file of the model (its folder holds Kelvo's records); the default location
    // when absent.
    std::optional<std::string> statePath;
    EnvironmentVariables environment = processEnvironment();
    // How long the model waits for the Codex tool; the product's limits by default.
    CodexTimeLimits codexTimeLimits;
    // The termination alert and the quit question; the defaults show modal message boxes.
    std::function<void(const std::string&)> showAlert;
    std::function<bool(const KelvoQuitConfirmation&)> confirm;
    // Ends the main loop once a quit was allowed; the default quits the Qt application.
    std::function<void()> terminate;
    // Whether the desktop shows a tray; the default asks Qt.
    std::optional<bool> trayAvailable;
  };

  KelvoApp();
  explicit KelvoApp(Options options);
  ~KelvoApp() override;
  KelvoApp(const KelvoApp&) = delete;
  KelvoApp& operator=(const KelvoApp&) = delete;

  // ---- the four long-lived objects and the delegate ----
  KelvoModel& model() { return *model_; }
  DesktopCommandMonitor& monitor() { return *monitor_; }
  ChatGPTConsultationModel& consultation() { return *consultation_; }
  KelvoUpdateController& updates() { return *updates_; }
  KelvoAppDelegate& delegate() { return delegate_; }
  ChatGPTBrowserSender& browserSender() { return *sender_; }

  // ---- scenes ----
  QMainWindow& mainWindow() { return *mainWindow_; }
  KelvoRootView& rootView() { return *rootView_; }
  // The settings window and its content, once it was first opened.
  QWidget* settingsWindow() const { return settingsWindow_; }
  KelvoSettingsView* settingsView() const { return settingsView_; }
  QSystemTrayIcon* tray() const { return tray_; }
  KelvoMenuView& trayMenu() { return *trayMenu_; }
  int mainWindowAppearances() const { return appearances_; }

  // Opens the window with this identifier ("main"), or brings it forward when it is open.
  void openWindow(const std::string& id);
  // Opens the settings window, or brings it forward.
  void openSettings();
  // Activates the application, ignoring other applications.
  void activate();
  // A URL the desktop opened into the application (a "kelvo:" hand-off).
  void open(const std::string& url);
  // The arguments of a later launch, handed over by it: its URLs, or none (show the window).
  void receiveLaunch(const std::vector<std::string>& arguments);
  // A quit request: true when the guard allowed it (the main loop then ends).
  bool requestQuit();
  // The application became active.
  void applicationBecameActive();

  // ---- menu commands ----
  // What the focused main window publishes now (nothing when another window is focused).
  KelvoCommands focusedCommands() const;
  QAction* commandAction(KelvoCommandID id) const;
  QAction* updateAction() const { return updateAction_; }
  QAction* settingsAction() const { return settingsAction_; }
  QAction* quitAction() const { return quitAction_; }
  QMenu* transferMenu() const { return transferMenu_; }
  void refreshCommands();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildMainWindow();
  void buildMenus();
  void mainWindowAppeared();
  void refreshUpdateItem();

  Options options_;
  KelvoAppDelegate delegate_;
  std::unique_ptr<ChatGPTBrowserSender> sender_;
  std::unique_ptr<KelvoModel> model_;
  std::unique_ptr<DesktopCommandMonitor> monitor_;
  std::unique_ptr<ChatGPTConsultationModel> consultation_;
  std::unique_ptr<KelvoUpdateController> updates_;

  std::unique_ptr<QMainWindow> mainWindow_;
  KelvoRootView* rootView_ = nullptr;
  QWidget* settingsWindow_ = nullptr;
  KelvoSettingsView* settingsView_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<KelvoMenuView> trayMenu_;
  std::map<KelvoCommandID, QAction*> commandActions_;
  QMenu* transferMenu_ = nullptr;
  QAction* updateAction_ = nullptr;
  QAction* settingsAction_ = nullptr;
  QAction* quitAction_ = nullptr;
  int appearances_ = 0;
  bool mainWindowShown_ = false;
  bool toldNoTray_ = false;
  ChangeNotifier::Subscription updatesSubscription_;
  ChangeNotifier::Subscription modelSubscription_;
  Lifetime lifetime_;
};

}  // namespace kelvo
