#pragma once
// The permissions Kelvo needs: accessibility trust and Input Monitoring.

#include <atomic>

namespace kelvo::platform {

// The switches are the backend's (or a test's). Thread-safe.
class Permissions {
 public:
  bool isAccessibilityTrusted() const { return accessibilityTrusted_; }
  // Whether this desktop lets any application read and drive others at all (their accessibility
  // trees, posted keys, an event tap). Where it cannot, no permission the user grants changes that.
  bool canAutomateOtherApplications() const { return automationAvailable_; }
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
  void setAutomationAvailable(bool available) { automationAvailable_ = available; }
  void setInputMonitoringGranted(bool granted) { inputMonitoringGranted_ = granted; }
  void setGrantInputMonitoringOnRequest(bool grant) { grantInputMonitoringOnRequest_ = grant; }
  int accessibilityPrompts() const { return accessibilityPrompts_; }
  int inputMonitoringRequests() const { return inputMonitoringRequests_; }

 private:
  std::atomic<bool> accessibilityTrusted_{false};
  std::atomic<bool> automationAvailable_{true};
  std::atomic<bool> inputMonitoringGranted_{false};
  std::atomic<bool> grantInputMonitoringOnRequest_{false};
  std::atomic<int> accessibilityPrompts_{0};
  std::atomic<int> inputMonitoringRequests_{0};
};

}  // namespace kelvo::platform
