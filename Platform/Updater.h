#pragma once
// The software-update service: an updater that can be created without starting, told what to do
// through its delegate, started (which can fail), asked for a check the user started, and whose
// can-check flag and two settings can be read, set and observed. The application's update
// controller is its only user. This machine has none (the desktop makes no updater); tests use the
// simulated one.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Runtime.h"

namespace kelvo::platform {

// What the updater asks of its owner. Every callback runs on the main thread.
struct UpdaterDelegate {
  // The keys of the system profile that may be sent.
  std::function<std::vector<std::string>()> allowedSystemProfileKeys;
  // Extra parameters appended to the feed request; told whether the system profile is sent.
  std::function<std::vector<std::pair<std::string, std::string>>(bool sendingSystemProfile)> feedParameters;
  // A downloaded update will be installed when the application quits; `installNow` installs it at
  // once and relaunches. Answers whether the owner took over the announcement.
  std::function<bool(std::function<void()> installNow)> willInstallUpdateOnQuit;
};

class Updater {
 public:
  virtual ~Updater() = default;

  // A check the user starts may run now.
  virtual bool canCheckForUpdates() const = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
  virtual void setSendsSystemProfile(bool value) = 0;
  // Starts the updater; false when it could not start.
  virtual bool start() = 0;
  // A check the user started; the updater shows its own progress and result.
  virtual void checkForUpdates() = 0;
  // Called on a later main-loop turn whenever the can-check flag or a setting changed.
  virtual ChangeNotifier::Subscription observe(std::function<void()> observer) = 0;
};

}  // namespace kelvo::platform
