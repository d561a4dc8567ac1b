#pragma once
// The settings window's content: a tab view of fixed size (720 by 650) with "General" (the setup
// panel), "Updates" (the update settings) and, while the developer tools are turned on,
// "Developer". It keeps the monitor's permission and keybinding state fresh when it is shown and
// whenever the application becomes active, and returns to "General" when the developer tools are
// turned off.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Kelvo/UI/Shell/KelvoDeveloperView.h"
#include "Platform/Runtime.h"

class QTabWidget;

class QFileDialog;

namespace kelvo {

class KelvoModel;
class DesktopCommandMonitor;
class ChatGPTConsultationModel;
class ChatGPTBrowserSender;
class KelvoUpdateController;
class KelvoSetupPanel;
class KelvoUpdateSettings;

class KelvoSettingsView : public QWidget {
 public:
  static constexpr const char* showDeveloperToolsKey = "showDeveloperTools";
  static constexpr int width = 720;
  static constexpr int height = 650;

  struct Environment {
    std::string home;  // the user's home folder (the default keybindings location lies below it)
    // Runs the open panel for the Codex keybindings file; the default shows a file dialog.
    std::function<std::optional<std::string>()> chooseKeybindingsFile;
    KelvoDeveloperView::Operations developer;
  };

  KelvoSettingsView(KelvoModel& model, DesktopCommandMonitor& monitor, ChatGPTConsultationModel& consultation,
                    KelvoUpdateController& updates, ChatGPTBrowserSender& sender, Environment environment,
                    QWidget* parent = nullptr);
  ~KelvoSettingsView() override;

  // The tag of the selected tab: "general", "updates" or "developer".
  std::string selection() const;
  void select(const std::string& tag);
  std::vector<std::string> tabs() const;
  QTabWidget* tabWidget() const { return tabs_; }
  KelvoSetupPanel& setupPanel() { return *setup_; }
  KelvoDeveloperView* developerView() const { return developer_; }
  KelvoUpdateSettings& updateSettings() { return *updateSettings_; }

  void applicationBecameActive();
  void render();
  // Runs the file dialog for "keybindings.json", its guidance shown as text in the dialog.
  static std::optional<std::string> runKeybindingsDialog();
  static constexpr const char* keybindingsGuidance =
      "If CODEX_HOME is customized, select the file in that folder. Settings will not be changed.";
  // Called with the dialog just before it runs (tests look at it and close it).
  static std::function<void(QFileDialog&)> keybindingsDialogShown;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void setShowDeveloperTools(bool on);

  KelvoModel& model_;
  DesktopCommandMonitor& monitor_;
  ChatGPTConsultationModel& consultation_;
  KelvoUpdateController& updates_;
  ChatGPTBrowserSender& sender_;
  Environment environment_;
  QTabWidget* tabs_ = nullptr;
  KelvoSetupPanel* setup_ = nullptr;
  KelvoUpdateSettings* updateSettings_ = nullptr;
  KelvoDeveloperView* developer_ = nullptr;
  ChangeNotifier::Subscription monitorSubscription_;
};

}  // namespace kelvo
