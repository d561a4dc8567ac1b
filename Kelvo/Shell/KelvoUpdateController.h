#pragma once
// The application's wrapper around the software-update service: five published values the views
// bind to, one start per run, and the one update action behind the menu item and the settings
// button. Inert (nothing created, every value at its initial one) when the bundle information does
// not enable updates, when the process runs under the test runner, or where the desktop has no
// update service (this machine). Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "Platform/Desktop.h"
#include "Platform/Runtime.h"

namespace kelvo {

class KelvoUpdateController {
 public:
  static constexpr const char* startFailure = "Couldn’t start update checking. Restart Kelvo and try again.";
  static constexpr const char* readySentence =
      "Update ready. Quit Kelvo when your transfers have finished, or install and relaunch now.";
  static constexpr const char* testRunnerVariable = "XCTestConfigurationFilePath";

  // Reads nothing and creates nothing; `environment` is the process's, consulted by start().
  explicit KelvoUpdateController(EnvironmentVariables environment = processEnvironment());
  ~KelvoUpdateController();
  KelvoUpdateController(const KelvoUpdateController&) = delete;
  KelvoUpdateController& operator=(const KelvoUpdateController&) = delete;

  // ---- published ----
  bool canCheckForUpdates() const { return canCheckForUpdates_; }
  bool automaticallyChecks() const { return automaticallyChecks_; }
  bool automaticallyDownloads() const { return automaticallyDownloads_; }
  const std::optional<std::string>& status() const { return status_; }
  bool isReadyToInstall() const { return isReadyToInstall_; }

  ChangeNotifier::Subscription subscribe(std::function<void()> callback) {
    return changes_.subscribe(std::move(callback));
  }
  const ChangeNotifier& changes() const { return changes_; }

  // "KelvoEnableUpdates" of the bundle information, when it is the Boolean true; read each time.
  static bool productionUpdatesEnabled();

  // Starts update support once; every later call returns at once.
  void start();
  // Installs a ready update; otherwise starts a check the user asked for when one may start.
  void performUpdateAction();
  // The update service's updater, once start() created it. The settings write its two settings
  // through it; the published values follow only through the mirrors.
  platform::Updater* controller() const { return controller_.get(); }
  bool hasStarted() const { return started_; }

 private:
  bool willInstallUpdateOnQuit(std::function<void()> installNow);
  void mirror();
  template <class T>
  void publish(T& member, T value) {
    if (member == value) return;
    member = std::move(value);
    changes_.notify();
  }

  EnvironmentVariables environment_;
  bool canCheckForUpdates_ = false;
  bool automaticallyChecks_ = false;
  bool automaticallyDownloads_ = false;
  std::optional<std::string> status_;
  bool isReadyToInstall_ = false;

  std::function<void()> installReadyUpdate_;
  std::unique_ptr<platform::Updater> controller_;
  std::vector<ChangeNotifier::Subscription> observations_;
  bool started_ = false;
  ChangeNotifier changes_;
  Lifetime lifetime_;
};

}  // namespace kelvo
