/*
 * Runs the keyboard event tap and decides when it may be on. A timer ticks once a second, reads
 * the permissions, starts the tap when accessibility is granted, and stops it when the grant is
 * lost or the system switches the tap off. startMonitoring and stop set up and clear the state
 * that belongs to one run, with flags and status text set through publish. The remaining methods
 * answer questions about the keybindings, the input source, the modifier keys, the focused editor
 * and whether an application is still running.
 */
#include "Kelvo/Monitor/DesktopCommandMonitor.h"

#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Commands/LineBreakProbe.h"
#include "KelvoCore/Support/Digest.h"

namespace kelvo {

using platform::desktop;

namespace {

// refreshPermissions compares status_ with this text to keep it on display, so it has to be
// published unchanged.
constexpr std::string_view waitingForAccessibility =
    "Waiting for accessibility permission. Monitoring will resume automatically when access is restored.";
constexpr std::string_view grantAccessibility = "Grant accessibility permission. Monitoring will start automatically.";
constexpr std::string_view captureUnavailable =
    "/kelvo capture is not available on this desktop: it does not let applications read or control other "
    "applications' editors, so no permission can turn it on. Open conversations in Kelvo's window and use Send or "
    "Copy there.";
constexpr std::string_view systemStoppedMonitoring =
    "macOS stopped monitoring. Check permissions and resume monitoring.";

// A property of the input source as diagnostics may show it.
std::string identityPart(std::string_view label, const std::optional<std::string>& value) {
  std::string part(label);
  if (!value) return part + "=None";
  // Values over 200 bytes, or with a character outside ASCII letters, digits, dot, underscore and
  // hyphen, are replaced, so that free text stays out of the description. "abc.def" is shown as it
  // is; "a b" becomes "Nonstandard format".
  bool standard = value->size() <= 200;
  for (char c : *value) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) standard = false;
  }
  return part + "=" + (standard ? *value : std::string("Nonstandard format"));
}

}  // namespace

DesktopCommandMonitor::DesktopCommandMonitor(EnvironmentVariables environment)
    : environment_(std::move(environment)),
      commandCaptureID_(digest::makeUUID()),
      googleWindowReader_(std::make_unique<GoogleIMEWindowReader>()),
      googleWindowCommandID_(digest::makeUUID()),
      imeObservationStarted_(uptime()),
      imeObservationGeneration_(digest::makeUUID()),
      preparationGeneration_(digest::makeUUID()) {
  codexKeybindingSettings_ =
      std::make_unique<CodexKeybindingSettings>(desktop().defaults(), homeFolder(environment_), environment_);
  resolveCopiedCodex = [](const std::string& id, const std::vector<ConversationReference>& references) {
    return ConversationCatalog::resolve(Agent::codex, id, references);
  };
  refreshCodexKeybindingDisplay();
}

DesktopCommandMonitor::~DesktopCommandMonitor() {
  // The tap first, so that no event reaches a monitor being torn down; then every timer, every
  // scheduled step and every task. Work already queued checks the lifetime and does nothing.
  tearDownEventTap();
  inputModeTimer_.cancel();
  imeObservationTimer_.cancel();
  for (auto& handle : pending_) handle.cancel();
  for (auto& task : tasks_) task.cancel();
  failureNotice_.dismiss();
}

// ---------------------------------------------------------------- scheduling

void DesktopCommandMonitor::schedule(std::function<void()> work) {
  post(lifetime_.guard([work = std::move(work)] { work(); }));
}

void DesktopCommandMonitor::scheduleAfter(Duration delay, std::function<void()> work) {
  std::erase_if(pending_, [](const Cancellable& c) { return c.isCancelled(); });
  // Allocated first, because the closure needs the handle that postAfter returns only afterwards.
  // The step cancels it as it starts, which marks it for the sweep at the top of a later call.
  auto handle = std::make_shared<Cancellable>();
  *handle = postAfter(delay, lifetime_.guard([handle, work = std::move(work)] {
    handle->cancel();
    work();
  }));
  pending_.push_back(*handle);
}

// ---------------------------------------------------------------- the tap

void DesktopCommandMonitor::startMonitoring() {
  publish(monitoringStartFailed_, false);
  auto tap = desktop().events().createTap(eventMask, [this](platform::EventType type, const platform::Event& event) {
    return handle(type, event) ? platform::TapVerdict::swallow : platform::TapVerdict::pass;
  });
  // Monitoring stays off, and the attempt that refreshPermissions has recorded keeps the timer
  // from trying again until a permission changes.
  if (!tap) {
    publish(monitoringStartFailed_, true);
    publish(status_,
            "Couldn't start monitoring. Check accessibility permission. If needed, open Input Monitoring Settings. "
            "Restart Kelvo if monitoring still fails after changing permissions.");
    return;
  }
  tap_ = std::move(tap);
  tap_->setEnabled(true);
  publish(isMonitoring_, true);
  prepareAccessibility();
  publish(status_, "Enter /kelvo in a Codex / Claude editor and press Return or " +
                       shortcutText(KelvoReturnShortcut::command) + " to open Kelvo.");
  sampleGoogleWindowIfRelevant();
}

void DesktopCommandMonitor::tearDownEventTap() {
  if (tap_) tap_->setEnabled(false);
  tap_.reset();
}

void DesktopCommandMonitor::stop(const std::string& reason, bool pauseAutomaticMonitoring) {
  // With the pause set, the timer no longer restarts monitoring until resumeMonitoring clears it;
  // without it, monitoring returns by itself once the permission does.
  if (pauseAutomaticMonitoring) automaticMonitoring_.isPaused = true;
  publish(isMonitoring_, false);
  tearDownEventTap();
  // Key state from this run would be wrong for the next one, since keys released while the tap is
  // off go unseen.
  suppressedKeys_ = SuppressedKeySequence();
  commandReleaseAllowance_ = CommandReleaseAllowance();
  suppressedReturnSource_.reset();
  accessibilityPreparations_.clear();
  preparationDescriptions_.clear();
  preparationResults_.clear();
  observedPIDs_.clear();
  preparationsInFlight_.clear();
  preparationGeneration_ = digest::makeUUID();
  // A sample taken before the stop must not show up after a restart.
  googleWindowCommandID_.clear();
  records_.googleWindowSample.reset();
  publish(accessibilityPreparationDescription_, "Codex / Claude editor read preparation: Monitoring stopped");
  publish(status_, reason);
}

void DesktopCommandMonitor::startAutomaticMonitoring() {
  if (inputModeTimer_.isActive()) return;
  inputModeTimer_ = repeatEvery(std::chrono::seconds(1), lifetime_.guard([this] { tick(); }));
  // Comes after the timer is set, because refreshPermissions starts monitoring only while the
  // timer is active.
  refreshPermissions();
}

void DesktopCommandMonitor::tick() {
  refreshPermissions();
  if (!isMonitoring_) return;
  sampleGoogleWindowIfRelevant();
  // A disabled tap while accessibility is still granted means the system cut it off, so monitoring
  // pauses instead of being restarted by the next tick.
  if (tap_ && !tap_->isEnabled()) stop(std::string(systemStoppedMonitoring), true);
}

void DesktopCommandMonitor::refreshPermissions() {
  publish(accessibilityGranted_, isTrusted());
  auto permission = inputMonitoringPermission_;
  permission.observe(desktop().permissions().inputMonitoringPreflight());
  publish(inputMonitoringPermission_, permission);
  updateInputMode();
  // Runs before the start logic, so a lost grant clears isMonitoring_ first, and with the timer
  // active the branch below then forgets the last attempt.
  if (isMonitoring_ && !accessibilityGranted_) stop(std::string(waitingForAccessibility), false);
  if (inputModeTimer_.isActive()) {
    bool started = false;
    const bool paused = automaticMonitoring_.isPaused;
    if (accessibilityGranted_ && !paused && !isMonitoring_) {
      const bool inputMonitoring = inputMonitoringPermission_.granted;
      const auto& attempted = automaticMonitoring_.attemptedPermissions;
      // One attempt for each change of permissions. If a start fails with accessibility granted
      // and input monitoring off, the next ticks find the same pair and do nothing; when input
      // monitoring turns on, the pair differs and one more attempt follows.
      if (!attempted || !attempted->accessibility || attempted->inputMonitoring != inputMonitoring) {
        automaticMonitoring_.attemptedPermissions = AutomaticMonitoringPolicy::Permissions{true, inputMonitoring};
        startMonitoring();
        started = true;
      }
    } else if (!accessibilityGranted_) {
      // Forgotten without the grant, so that granting it again leads to a new attempt even if
      // input monitoring is unchanged.
      automaticMonitoring_.attemptedPermissions.reset();
    }
    if (!started && !accessibilityGranted_ && !paused) {
      publish(monitoringStartFailed_, false);
      // Losing the permission while monitoring says that monitoring will resume; that sentence
      // stays until something else happens.
      if (!captureAvailable()) {
        publish(status_, captureUnavailable);
      } else if (status_ != waitingForAccessibility) {
        publish(status_, grantAccessibility);
      }
    }
  }
  if (isMonitoring_ && accessibilityGranted_) prepareAccessibility();
}

void DesktopCommandMonitor::resumeMonitoring() {
  if (isMonitoring_) return;
  stopIMEObservation();
  // A fresh policy clears both the pause and the remembered attempt, so the refresh below can
  // start at once with unchanged permissions.
  automaticMonitoring_ = AutomaticMonitoringPolicy();
  if (inputModeTimer_.isActive()) {
    refreshPermissions();
  } else {
    startAutomaticMonitoring();
  }
}

void DesktopCommandMonitor::requestInputMonitoring() {
  desktop().permissions().requestInputMonitoring();
  refreshPermissions();
  // Copied after the refresh, which publishes its own newer value; an earlier copy would write the
  // old state back.
  auto permission = inputMonitoringPermission_;
  permission.didRequest(permission.granted);
  publish(inputMonitoringPermission_, permission);
}

void DesktopCommandMonitor::openInputMonitoringSettings() {
  const bool opened =
      desktop().applications().openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
  auto permission = inputMonitoringPermission_;
  permission.didOpenSettings(opened);
  publish(inputMonitoringPermission_, permission);
}

std::string DesktopCommandMonitor::inputMonitoringLabel() const {
  return std::string(inputMonitoringPermission_.label(isMonitoring_));
}

// ---------------------------------------------------------------- keybindings

void DesktopCommandMonitor::refreshCodexKeybindingDisplay() {
  auto& settings = *codexKeybindingSettings_;
  publish(codexKeybindingPath_, settings.path());
  // With a confirmed path, this call and the one for Japanese input below each read the file under
  // their own time limit, so one may succeed and the other fail.
  const auto assessment = settings.copyAssessmentForUse();
  publish(codexCaptureReady_, assessment.shortcut.has_value());
  publish(codexJapaneseInputReady_, !settings.googleOriginalReturnFailureForUse().has_value());
  publish(codexKeybindingStatus_,
          std::string(assessment.statusDescription()) + " " +
              (codexJapaneseInputReady_ ? "Verified the default Return binding for confirming Japanese composition."
                                        : "Japanese activation supports default keys, supported copy shortcuts, and a "
                                          "verified plan-mode shortcut. Unconfirmed settings or other overrides stop "
                                          "activation."));
}

// ---------------------------------------------------------------- input method and sources

std::optional<std::string> DesktopCommandMonitor::currentInputSourceID() const {
  auto source = desktop().inputSources().currentKeyboardSource();
  return source ? source->id : std::nullopt;
}

std::optional<std::string> DesktopCommandMonitor::currentKeyboardLayoutID() const {
  auto layout = desktop().inputSources().currentKeyboardLayout();
  return layout ? layout->id : std::nullopt;
}

bool DesktopCommandMonitor::keyboardSourceIsKnownASCII() const {
  auto source = desktop().inputSources().currentKeyboardSource();
  // A property the system does not report makes the source unknown, so the answer is no rather
  // than a guess.
  if (!source || !source->id || !source->type || !source->asciiCapable) return false;
  return KnownASCIISource::matches(*source->id, *source->type, *source->asciiCapable);
}

std::optional<std::string> DesktopCommandMonitor::knownJapaneseSourceID() const {
  auto source = desktop().inputSources().currentKeyboardSource();
  if (!source || !source->id || !source->type || !source->inputModeID) return std::nullopt;
  if (!JapaneseLineBreakSource::matches(*source->id, *source->inputModeID, *source->type)) return std::nullopt;
  return source->id;
}

std::string DesktopCommandMonitor::inputSourceIdentityDescription() const {
  auto source = desktop().inputSources().currentKeyboardSource();
  if (!source) return "Unavailable";
  return identityPart("ID", source->id) + ", " + identityPart("mode", source->inputModeID) + ", " +
         identityPart("type", source->type);
}

// ---------------------------------------------------------------- events

ReturnModifiers DesktopCommandMonitor::returnModifiers(std::uint64_t flags) {
  namespace f = platform::eventFlags;
  // Flag bits other than these five are dropped, so they cannot affect a comparison of modifiers.
  ReturnModifiers modifiers;
  if (flags & f::command) modifiers.insert(ReturnModifiers::command);
  if (flags & f::shift) modifiers.insert(ReturnModifiers::shift);
  if (flags & f::control) modifiers.insert(ReturnModifiers::control);
  if (flags & f::option) modifiers.insert(ReturnModifiers::option);
  if (flags & f::function) modifiers.insert(ReturnModifiers::function);
  return modifiers;
}

std::string DesktopCommandMonitor::modifierSummary(std::uint64_t flags) {
  namespace f = platform::eventFlags;
  std::string summary;
  // The table fixes the order: shift with command gives "cmd+shift". The function key has no
  // entry, so on its own it gives "none".
  const std::pair<std::uint64_t, const char*> names[] = {
      {f::command, "cmd"}, {f::option, "opt"}, {f::control, "ctrl"}, {f::shift, "shift"}};
  for (const auto& [flag, name] : names) {
    if (!(flags & flag)) continue;
    if (!summary.empty()) summary += "+";
    summary += name;
  }
  return summary.empty() ? "none" : summary;
}

// Finds out whether the focused editor holds text that is still being composed. The last part of
// the answer has three states: true for a composition, false for none, and empty when it could not
// be told. Up to three attributes are read one after another, each with a 5 ms limit, so an
// unresponsive application holds the caller up only briefly.
DesktopCommandMonitor::IMEProbe DesktopCommandMonitor::probeIME(std::int32_t pid) {
  auto& ax = desktop().accessibility();
  const Element app = ax.applicationElement(pid);
  ax.setMessagingTimeout(app, 0.005f);
  const auto focus = ax.attribute(app, "AXFocusedUIElement");
  if (!focus.ok() || !focus.value || !focus.value->asElement()) return {std::nullopt, focus.status, std::nullopt};
  const Element focused = *focus.value->asElement();
  ax.setMessagingTimeout(focused, 0.005f);
  const auto role = ax.attribute(focused, "AXRole");
  if (!role.ok()) return {std::nullopt, role.status, std::nullopt};
  if (!role.value || !role.value->asString()) return {std::nullopt, 0, std::nullopt};
  const std::string roleName = *role.value->asString();
  if (roleName != "AXTextArea" && roleName != "AXTextField") {
    // Other roles are not asked for marked text. The status is filled in here rather than reported
    // by the application, and the composition stays unknown.
    return {DiagnosticSummary::role(roleName), platform::ax::noValue, std::nullopt};
  }
  const auto marked = ax.attribute(focused, "AXTextInputMarkedTextMarkerRange");
  std::optional<bool> present;
  // noValue is an answer, not a failure: the editor has no marked text. Any other error leaves
  // present empty.
  if (marked.status == platform::ax::noValue) {
    present = false;
  } else if (marked.ok()) {
    present = marked.value.has_value() && !marked.value->isNull();
  }
  return {roleName, marked.status, present};
}

// ---------------------------------------------------------------- small helpers

bool DesktopCommandMonitor::captureAvailable() const { return desktop().permissions().canAutomateOtherApplications(); }

bool DesktopCommandMonitor::isTrusted() const { return desktop().permissions().isAccessibilityTrusted(); }

bool DesktopCommandMonitor::isFrontmost(const platform::RunningApplication& application) const {
  auto front = desktop().applications().frontmostApplication();
  // Compared by process identifier, so a second instance of the same application does not match.
  return front && front->pid == application.pid;
}

bool DesktopCommandMonitor::hasTerminated(const platform::RunningApplication& application) const {
  // Looked up again, because the value passed in was taken earlier and its own terminated flag may
  // be out of date. A process that is no longer found counts as terminated too.
  auto now = desktop().applications().application(application.pid);
  return !now || now->terminated;
}

}  // namespace kelvo
