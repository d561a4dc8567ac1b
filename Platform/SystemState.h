#pragma once
// The small system services whose state a backend sets and Kelvo reads: input sources, the
// on-screen window list, permissions and the application's own information dictionary.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Runtime.h"

namespace kelvo::platform {

// A keyboard input source. Properties the system does not give are missing.
struct InputSource {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> inputModeID;
  std::optional<bool> asciiCapable;
  friend bool operator==(const InputSource&, const InputSource&) = default;
};

// Thread-safe: probes read it off the main thread.
class InputSources {
 public:
  std::optional<InputSource> currentKeyboardSource() const;
  std::optional<InputSource> currentKeyboardLayout() const;
  void setCurrent(std::optional<InputSource> source, std::optional<InputSource> layout);

 private:
  mutable std::mutex mutex_;
  std::optional<InputSource> source_;
  std::optional<InputSource> layout_;
};

struct WindowInfo {
  std::optional<std::string> ownerName;
  std::int32_t ownerPid = 0;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// The on-screen window list. A query blocks for as long as the system takes (see setQueryTime);
// it answers nothing when the system cannot list the windows. Thread-safe.
class WindowList {
 public:
  std::optional<std::vector<WindowInfo>> onScreenWindows() const;
  void setWindows(std::optional<std::vector<WindowInfo>> windows);
  void setQueryTime(Duration d);

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<WindowInfo>> windows_;
  Duration queryTime_{0};
};

// Accessibility trust and Input Monitoring. The switches are the backend's (or a test's).
class Permissions {
 public:
  bool isAccessibilityTrusted() const { return accessibilityTrusted_; }
  // Asks the user to grant trust (a prompt); answers the trust now.
  bool requestAccessibilityTrust() {
    ++accessibilityPrompts_;
    return accessibilityTrusted_;
  }
  bool inputMonitoringPreflight() const { return inputMonitoringGranted_; }
  bool requestInputMonitoring() {
    ++inputMonitoringRequests_;
    if (grantInputMonitoringOnRequest_) inputMonitoringGranted_ = true;
    return inputMonitoringGranted_;
  }

  void setAccessibilityTrusted(bool trusted) { accessibilityTrusted_ = trusted; }
  void setInputMonitoringGranted(bool granted) { inputMonitoringGranted_ = granted; }
  void setGrantInputMonitoringOnRequest(bool grant) { grantInputMonitoringOnRequest_ = grant; }
  int accessibilityPrompts() const { return accessibilityPrompts_; }
  int inputMonitoringRequests() const { return inputMonitoringRequests_; }

 private:
  bool accessibilityTrusted_ = false;
  bool inputMonitoringGranted_ = false;
  bool grantInputMonitoringOnRequest_ = false;
  int accessibilityPrompts_ = 0;
  int inputMonitoringRequests_ = 0;
};

// The application's information dictionary ("CFBundleShortVersionString", "CFBundleVersion",
// "KelvoEnableUpdates", "KelvoGitRevision", ...) and its bundle identifier.
class BundleInfo {
 public:
  using Value = std::variant<std::string, bool>;
  BundleInfo() = default;
  BundleInfo(std::string bundleID, std::map<std::string, Value> values)
      : bundleID_(std::move(bundleID)), values_(std::move(values)) {}

  const std::string& bundleIdentifier() const { return bundleID_; }
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  bool contains(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::string bundleID_;
  std::map<std::string, Value> values_;
};

}  // namespace kelvo::platform
