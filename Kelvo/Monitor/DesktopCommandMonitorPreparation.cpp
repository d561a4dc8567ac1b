// Preparing the agents' applications for reading: switch on each application's manual
// accessibility, check three seconds later that its focused element and role can be read, and
// retry until they can. The Return decision reads nothing in an application before that check has
// succeeded for its process.

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"

namespace kelvo {

using platform::AXValue;
using platform::desktop;

// The input method's version is refreshed in the same pass as the agents. Both agents are judged
// by one reading of the foreground application, so a switch during the pass cannot give them
// different views, and the combined description is published once at the end.
void DesktopCommandMonitor::prepareAccessibility() {
  refreshGoogleIMEVersion();
  const auto foreground = desktop().applications().frontmostApplication();
  for (Agent agent : {Agent::codex, Agent::claude}) prepareAccessibility(agent, foreground);
  updatePreparationDescription();
}

void DesktopCommandMonitor::prepareAccessibility(Agent agent,
                                                 const std::optional<platform::RunningApplication>& foreground) {
  const std::string bundleID(KelvoCommandPolicy::bundleID(agent));
  std::optional<platform::RunningApplication> target;
  // The foreground process wins when several processes share the bundle identifier, because it is
  // the one that receives the Return. Otherwise the first match in the list is taken.
  if (foreground && foreground->bundleID == bundleID) {
    target = foreground;
  } else {
    for (const auto& app : desktop().applications().runningApplications()) {
      if (app.bundleID == bundleID) {
        target = app;
        break;
      }
    }
  }
  if (!target) {
    // With the application gone, everything learned about its process is reset, so a relaunch
    // starts from the first attempt. A probe may still be running; its result is dropped later
    // because no observed process is left. Observers are notified only if a version was actually
    // removed.
    accessibilityPreparations_[agent] = AccessibilityPreparation();
    preparationDescriptions_[agent] = "Waiting for app launch";
    preparationResults_.erase(agent);
    if (targetVersions_.erase(agent)) changes_.notify();
    observedPIDs_.erase(agent);
    return;
  }
  if (!target->bundlePath.empty()) {
    // A missing version is stored as text that the compatibility check can show as the observed
    // value. Observers are notified only when the stored text changes, not on each pass.
    auto version = target->shortVersion.value_or("Version unknown");
    if (auto& known = targetVersions_[agent]; known != version) {
      known = std::move(version);
      changes_.notify();
    }
  }
  // Updated even while a probe is running. If the application restarted and its process went from
  // 100 to 200, the late result for 100 no longer matches and is discarded.
  observedPIDs_[agent] = target->pid;
  if (preparationsInFlight_.count(agent)) return;

  const double now = uptimeSeconds();
  AccessibilityPreparation& record = accessibilityPreparations_[agent];
  switch (record.action(target->pid, now)) {
    case AccessibilityPreparation::Action::none:
      return;
    case AccessibilityPreparation::Action::wait: {
      const auto result = preparationResults_.find(agent);
      // The cast cuts off fractions, so 2.7 remaining seconds are shown as 2. The text also
      // carries the outcome of the last attempt, if there is one.
      preparationDescriptions_[agent] =
          "Waiting for preparation (attempt " + std::to_string(record.attemptCount()) + ", read check in " +
          std::to_string(static_cast<long long>(record.remainingWait(target->pid, now))) + " seconds, " +
          (result != preparationResults_.end() ? result->second : std::string("Waiting for setting result")) + ")";
      return;
    }
    case AccessibilityPreparation::Action::probe:
      preparationDescriptions_[agent] = "Checking editor readability";
      startPreparation(agent, target->pid, false);
      return;
    case AccessibilityPreparation::Action::request:
      // Recorded before the description is built, so the attempt number shown already includes
      // this request.
      record.recordRequest(target->pid, now);
      preparationDescriptions_[agent] = "Preparing AX exposure (attempt " + std::to_string(record.attemptCount()) + ")";
      startPreparation(agent, target->pid, true);
      return;
  }
}

void DesktopCommandMonitor::startPreparation(Agent agent, std::int32_t pid, bool requestActivation) {
  // Copied before the work leaves this thread. Together with the in-flight entry it allows one
  // attempt per agent and lets a result from an earlier generation be recognized.
  const std::string generation = preparationGeneration_;
  preparationsInFlight_.insert(agent);
  // The probe runs in the background; its outcome is applied on the main thread only while the
  // monitor, its generation and the observed process are unchanged.
  mainExecutor().runInBackground([this, alive = lifetime_.token(), agent, pid, requestActivation, generation] {
    const PreparationOutcome outcome = performPreparation(pid, requestActivation);
    post([this, alive, agent, pid, requestActivation, generation, outcome] {
      // Checked before the in-flight entry is erased; a stale result must not release the entry of
      // an attempt made under a newer generation.
      if (!alive || preparationGeneration_ != generation) return;
      preparationsInFlight_.erase(agent);
      const std::string bundleID(KelvoCommandPolicy::bundleID(agent));
      const auto app = desktop().applications().application(pid);
      const auto observed = observedPIDs_.find(agent);
      auto& record = accessibilityPreparations_[agent];
      // The entry has been released by now, so a later pass can try again even if this result is
      // dropped. It is used only if the same process is still observed, alive, of the expected
      // bundle and current in the preparation record.
      if (!isMonitoring_ || observed == observedPIDs_.end() || observed->second != pid || !app || app->terminated ||
          app->bundleID != bundleID || !record.isCurrent(pid)) {
        return;
      }
      preparationResults_[agent] = outcome.details;
      if (outcome.readable) {
        record.recordProbe(pid, true);
        preparationDescriptions_[agent] = "Read verified (" + outcome.details + ")";
      } else if (!requestActivation) {
        // A failed read counts as a failed check only if this attempt was a plain probe. After a
        // request the application still has its waiting time, so the branch below changes just the
        // description.
        record.recordProbe(pid, false);
        preparationDescriptions_[agent] = "Read unverified; waiting to retry (" + outcome.details + ")";
      } else {
        preparationDescriptions_[agent] = "Waiting for preparation (attempt " + std::to_string(record.attemptCount()) +
                                          ", read check in 3 seconds, " + outcome.details + ")";
      }
      updatePreparationDescription();
    });
  });
}

DesktopCommandMonitor::PreparationOutcome DesktopCommandMonitor::performPreparation(std::int32_t pid,
                                                                                    bool requestActivation) {
  auto& ax = desktop().accessibility();
  const Element app = ax.applicationElement(pid);
  ax.setMessagingTimeout(app, 0.1f);
  std::vector<std::string> parts;
  const auto joined = [&parts] {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
  };
  if (requestActivation) {
    const AXStatus status = ax.setAttribute(app, "AXManualAccessibility", AXValue::boolean(true));
    parts.push_back("AX exposure settings=" + std::to_string(status));
    // An accepted setting ends the attempt without a read, because the application may need time
    // to build its accessibility tree. If the setting is refused, the read is tried at once, since
    // the application may be readable without it.
    if (status == platform::ax::success) return {false, joined()};
  }
  const auto focus = ax.attribute(app, "AXFocusedUIElement");
  parts.push_back("Focus read=" + std::to_string(focus.status));
  bool readable = false;
  if (focus.ok() && focus.value && focus.value->asElement()) {
    const Element focused = *focus.value->asElement();
    // The focused element is a separate element and gets its own limit of 0.1 seconds; the one set
    // on the application is not relied on for it.
    ax.setMessagingTimeout(focused, 0.1f);
    const auto role = ax.attribute(focused, "AXRole");
    std::optional<std::string> roleName;
    if (role.ok() && role.value && role.value->asString()) roleName = *role.value->asString();
    parts.push_back("Role read=" + std::to_string(role.status) + "/" + DiagnosticSummary::role(roleName));
    // Readable means that both the focused element and a role string were obtained. The kind of
    // role does not matter here.
    readable = roleName.has_value();
  }
  return {readable, joined()};
}

// Joins the states of both agents in a fixed order, separated by a slash. An agent that no pass
// has handled yet appears as "Not attempted".
void DesktopCommandMonitor::updatePreparationDescription() {
  std::string text;
  for (Agent agent : {Agent::codex, Agent::claude}) {
    if (!text.empty()) text += " / ";
    const auto it = preparationDescriptions_.find(agent);
    text += label(agent) + ": " + (it != preparationDescriptions_.end() ? it->second : std::string("Not attempted"));
  }
  publish(accessibilityPreparationDescription_, text);
}

}  // namespace kelvo
