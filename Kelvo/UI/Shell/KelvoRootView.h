#pragma once
// The main window's content: the workspace view, and the application's start-up work each time it
// is shown. It connects the command monitor to the workspace model (a captured command goes to the
// model and brings the main window forward; a stopped capture's details become the model's error),
// starts automatic monitoring, refreshes the permission and keybinding state, and offers the setup
// steps once per installation by opening the settings window. Whenever the application becomes
// active it refreshes the permission state. It keeps no state beyond the user-defaults flag.

#include <QWidget>
#include <functional>

#include "Kelvo/Monitor/CapturedConversationIdentity.h"
#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "Platform/Runtime.h"

namespace kelvo {

class DesktopCommandMonitor;
class ChatGPTConsultationModel;

class KelvoRootView : public QWidget {
 public:
  static constexpr const char* hasOfferedSetupKey = "hasOfferedKelvoSetup";

  // What the application lends the view: opening the settings window, opening (or bringing
  // forward) the window with an identifier, and activating the application.
  struct Environment {
    // The model's entry for a captured command: (command, source agent, identity, whether the
    // command was removed from the source editor). Without it no command callback is installed.
    std::function<void(const KelvoCommand&, Agent, const std::optional<CapturedConversationIdentity>&, bool)>
        receiveCommand;
    std::function<void()> openSettings;
    std::function<void(const std::string& id)> openWindow;
    std::function<void()> activate;
  };

  KelvoRootView(KelvoModel& model, DesktopCommandMonitor& monitor, ChatGPTConsultationModel& consultation,
                Environment environment, KelvoWorkspaceView::Operations operations, QWidget* parent = nullptr);
  ~KelvoRootView() override;

  KelvoWorkspaceView& workspace() { return *workspace_; }
  // The start-up work (also run each time the view is shown).
  void startUp();
  // The application became active.
  void applicationBecameActive();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void followActivity();

  KelvoModel& model_;
  DesktopCommandMonitor& monitor_;
  ChatGPTConsultationModel& consultation_;
  Environment environment_;
  KelvoWorkspaceView* workspace_ = nullptr;
  bool shown_ = false;
  ChangeNotifier::Subscription monitorSubscription_;
  ChangeNotifier::Subscription consultationSubscription_;
};

}  // namespace kelvo
