#include "Kelvo/UI/Shell/KelvoRootView.h"

#include <QShowEvent>
#include <QVBoxLayout>

#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/Shell/KelvoSetupState.h"
#include "Platform/Desktop.h"

namespace kelvo {

KelvoRootView::KelvoRootView(KelvoModel& model, DesktopCommandMonitor& monitor, ChatGPTConsultationModel& consultation,
                             Environment environment, KelvoWorkspaceView::Operations operations, QWidget* parent)
    : QWidget(parent),
      model_(model),
      monitor_(monitor),
      consultation_(consultation),
      environment_(std::move(environment)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  workspace_ = new KelvoWorkspaceView(model, std::move(operations), this);
  layout->addWidget(workspace_);
  // The sidebar shows whether monitoring runs; a consultation that prepares, sends or checks
  // counts as desktop activity.
  monitorSubscription_ = monitor_.subscribe([this] { followActivity(); });
  consultationSubscription_ = consultation_.subscribe([this] { followActivity(); });
  followActivity();
}

KelvoRootView::~KelvoRootView() {
  monitorSubscription_.reset();
  consultationSubscription_.reset();
  // The callbacks reach this view; a monitor that outlives it must not call them.
  monitor_.onCommand = nullptr;
  monitor_.onCaptureFailure = nullptr;
}

void KelvoRootView::followActivity() {
  workspace_->setMonitoring(monitor_.isMonitoring());
  workspace_->setDesktopActivity(consultation_.isBusy());
}

void KelvoRootView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once each time the window is shown (show events can repeat while it is shown).
  if (shown_) return;
  shown_ = true;
  startUp();
}

void KelvoRootView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) shown_ = false;
}

void KelvoRootView::startUp() {
  monitor_.onCaptureFailure = [this](const std::string& message) {
    model_.setError(message);
    if (environment_.openWindow) environment_.openWindow("main");
    if (environment_.activate) environment_.activate();
  };
  if (!environment_.receiveCommand) {
    monitor_.onCommand = nullptr;
  } else {
    monitor_.onCommand = [this](Agent agent, const KelvoCommand& command,
                                const std::optional<CapturedConversationIdentity>& identity,
                                bool sourceCommandRemoved) {
      environment_.receiveCommand(command, agent, identity, sourceCommandRemoved);
      model_.appendStatus(" " + monitor_.commandRemovalDescription());
      if (environment_.openWindow) environment_.openWindow("main");
      if (environment_.activate) environment_.activate();
    };
  }
  monitor_.startAutomaticMonitoring();
  monitor_.refreshPermissions();
  monitor_.refreshCodexKeybindingDisplay();

  auto& defaults = platform::desktop().defaults();
  if (defaults.boolean(hasOfferedSetupKey)) return;
  const KelvoSetupState state = setupState(monitor_);
  if (state.accessibilityGranted && state.codexCaptureReady) return;
  // Where no application may read or drive another, no setup step can take effect: nothing is
  // offered over the main window, and the offer waits for a desktop where it can.
  if (!state.captureAvailable) return;
  defaults.set(hasOfferedSetupKey, true);
  if (environment_.openSettings) environment_.openSettings();
}

void KelvoRootView::applicationBecameActive() { monitor_.refreshPermissions(); }

}  // namespace kelvo
