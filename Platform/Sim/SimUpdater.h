#pragma once
// The simulated software-update service: tests set its can-check flag and settings, make its start
// fail, count the checks the user started and announce an update that installs on quit.

#include <functional>

#include "Platform/Updater.h"

namespace kelvo::platform::sim {

class SimUpdater final : public Updater {
 public:
  explicit SimUpdater(UpdaterDelegate delegate, std::function<void(SimUpdater*)> onDestroy = {})
      : delegate_(std::move(delegate)), onDestroy_(std::move(onDestroy)) {}
  ~SimUpdater() override {
    if (onDestroy_) onDestroy_(this);
  }

  bool canCheckForUpdates() const override { return canCheck_; }
  bool automaticallyChecksForUpdates() const override { return automaticallyChecks_; }
  void setAutomaticallyChecksForUpdates(bool value) override { change(automaticallyChecks_, value); }
  bool automaticallyDownloadsUpdates() const override { return automaticallyDownloads_; }
  void setAutomaticallyDownloadsUpdates(bool value) override { change(automaticallyDownloads_, value); }
  void setSendsSystemProfile(bool value) override { sendsSystemProfile_ = value; }
  bool start() override {
    ++starts_;
    return !startFails_;
  }
  void checkForUpdates() override { ++checks_; }
  ChangeNotifier::Subscription observe(std::function<void()> observer) override {
    return changes_.subscribe(std::move(observer));
  }

  // ---- scripting ----
  void setCanCheck(bool value) { change(canCheck_, value); }
  void setStartFails(bool fails) { startFails_ = fails; }
  // What the framework does when a downloaded update waits for the quit: asks the delegate.
  bool announceInstallOnQuit(std::function<void()> installNow) {
    return delegate_.willInstallUpdateOnQuit && delegate_.willInstallUpdateOnQuit(std::move(installNow));
  }
  const UpdaterDelegate& delegate() const { return delegate_; }
  bool sendsSystemProfile() const { return sendsSystemProfile_; }
  int starts() const { return starts_; }
  int checks() const { return checks_; }

 private:
  void change(bool& member, bool value) {
    if (member == value) return;
    member = value;
    changes_.notify();
  }

  UpdaterDelegate delegate_;
  std::function<void(SimUpdater*)> onDestroy_;
  ChangeNotifier changes_;
  bool canCheck_ = false;
  bool automaticallyChecks_ = false;
  bool automaticallyDownloads_ = false;
  bool sendsSystemProfile_ = true;
  bool startFails_ = false;
  int starts_ = 0;
  int checks_ = 0;
};

}  // namespace kelvo::platform::sim
