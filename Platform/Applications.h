#pragma once
// Running applications, opening URLs, and launching and activating applications.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Task.h"

namespace kelvo::platform {

struct RunningApplication {
  std::string bundleID;
  std::int32_t pid = 0;
  std::string name;
  std::optional<std::string> shortVersion;  // the bundle's short version string
  std::string bundlePath;
  bool terminated = false;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Applications {
 public:
  virtual ~Applications() = default;

  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // The application with this pid, also after it terminated (then marked so) while it is known.
  virtual std::optional<RunningApplication> application(std::int32_t pid) = 0;

  // Asks the system to open the URL (a web page, a deep link, a settings pane's URL); answers
  // whether the system took it.
  virtual bool openURL(const std::string& url) = 0;
  // Where the application with this bundle id is installed; nothing when it is not.
  virtual std::optional<std::string> applicationPath(const std::string& bundleID) = 0;
  // Opens (launches or brings up) the application, activating it when asked; answers the running
  // application, or nothing when the system refused.
  virtual Task<std::optional<RunningApplication>> openApplication(std::string bundleID, bool activate) = 0;
  virtual bool activate(std::int32_t pid) = 0;
  // The short version string of the bundle at a path; nothing when it cannot be read.
  virtual std::optional<std::string> bundleShortVersion(const std::string& bundlePath) = 0;
  // The identifier of the bundle at a path; nothing when it cannot be read.
  virtual std::optional<std::string> bundleIdentifier(const std::string& bundlePath) = 0;
};

}  // namespace kelvo::platform
