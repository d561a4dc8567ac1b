#include "Kelvo/Shell/KelvoUpdateController.h"

namespace kelvo {

KelvoUpdateController::KelvoUpdateController(EnvironmentVariables environment) : environment_(std::move(environment)) {}

KelvoUpdateController::~KelvoUpdateController() {
  // The mirrors go before the updater they observe.
  observations_.clear();
  controller_.reset();
}

bool KelvoUpdateController::productionUpdatesEnabled() {
  return platform::desktop().bundleInfo().boolean("KelvoEnableUpdates").value_or(false);
}

void KelvoUpdateController::start() {
  if (started_) return;
  started_ = true;
  if (!productionUpdatesEnabled()) return;
  if (environment_.count(testRunnerVariable) != 0) return;

  platform::UpdaterDelegate delegate;
  delegate.allowedSystemProfileKeys = [] { return std::vector<std::string>{}; };
  delegate.feedParameters = [](bool) { return std::vector<std::pair<std::string, std::string>>{}; };
  delegate.willInstallUpdateOnQuit = [token = lifetime_.token(), this](std::function<void()> installNow) {
    return token ? willInstallUpdateOnQuit(std::move(installNow)) : false;
  };
  controller_ = platform::desktop().makeUpdater(std::move(delegate));
  if (!controller_) return;  // this desktop has no update service

  controller_->setSendsSystemProfile(false);
  // Each mirror delivers the current value at once and every later one.
  mirror();
  observations_.push_back(controller_->observe(lifetime_.guard([this] { mirror(); })));
  if (!controller_->start()) publish(status_, std::optional<std::string>(startFailure));
}

void KelvoUpdateController::mirror() {
  if (!controller_) return;
  publish(canCheckForUpdates_, controller_->canCheckForUpdates());
  publish(automaticallyChecks_, controller_->automaticallyChecksForUpdates());
  publish(automaticallyDownloads_, controller_->automaticallyDownloadsUpdates());
}

void KelvoUpdateController::performUpdateAction() {
  if (installReadyUpdate_) {
    // Kept after it ran: a quit the guard refused can be retried with the same action.
    auto install = installReadyUpdate_;
    install();
    return;
  }
  if (canCheckForUpdates_ && controller_) controller_->checkForUpdates();
}

bool KelvoUpdateController::willInstallUpdateOnQuit(std::function<void()> installNow) {
  installReadyUpdate_ = std::move(installNow);
  publish(isReadyToInstall_, true);
  publish(status_, std::optional<std::string>(readySentence));
  return true;
}

}  // namespace kelvo
