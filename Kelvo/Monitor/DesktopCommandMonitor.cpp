#include "Kelvo/Monitor/DesktopCommandMonitor.h"

#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Commands/LineBreakProbe.h"
#include "KelvoCore/Support/Digest.h"

namespace kelvo {

using platform::desktop;

namespace {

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
  bool standard = value->size() <= 200;
  for (char c : *value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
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
  lastPublished_ = published();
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

// ---------------------------------------------------------------- change notification

DesktopCommandMonitor::Published DesktopCommandMonitor::published() const {
  Published p;
  p.isMonitoring = isMonitoring_;
  p.accessibilityGranted = accessibilityGranted_;
  p.monitoringStartFailed = monitoringStartFailed_;
  p.codexCaptureReady = codexCaptureReady_;
  p.codexJapaneseInputReady = codexJapaneseInputReady_;
  p.isObservingIME = isObservingIME_;
  p.inputMonitoringPermission = inputMonitoringPermission_;
  p.status = status_;
  p.diagnostics = diagnostics_;
  p.inputModeDescription = inputModeDescription_;
  p.accessibilityPreparationDescription = accessibilityPreparationDescription_;
  p.commandRemovalDescription = commandRemovalDescription_;
  p.codexKeybindingPath = codexKeybindingPath_;
  p.codexKeybindingStatus = codexKeybindingStatus_;
  p.lastCommandDiagnostics = lastCommandDiagnostics_;
  p.imeObservationReport = imeObservationReport_;
  return p;
}

void DesktopCommandMonitor::publishChanges() {
  Published now = published();
  if (now == lastPublished_) return;
  lastPublished_ = std::move(now);
  changes_.notify();
}

// ---------------------------------------------------------------- scheduling

void DesktopCommandMonitor::schedule(std::function<void()> work) {
  post(lifetime_.guard([this, work = std::move(work)] {
    PublishOnExit publish{*this};
    work();
  }));
}

void DesktopCommandMonitor::scheduleAfter(Duration delay, std::function<void()> work) {
  std::erase_if(pending_, [](const Cancellable& c) { return c.isCancelled(); });
  auto handle = std::make_shared<Cancellable>();
  *handle = postAfter(delay, lifetime_.guard([this, handle, work = std::move(work)] {
    handle->cancel();
    PublishOnExit publish{*this};
    work();
  }));
  pending_.push_back(*handle);
}

// ---------------------------------------------------------------- the tap

void DesktopCommandMonitor::startMonitoring() {
  monitoringStartFailed_ = false;
  auto tap = desktop().events().createTap(eventMask, [this](platform::EventType type, const platform::Event& event) {
    PublishOnExit publish{*this};
    return handle(type, event) ? platform::TapVerdict::swallow : platform::TapVerdict::pass;
  });
  if (!tap) {
    monitoringStartFailed_ = true;
    status_ =
        "Couldn't start monitoring. Check accessibility permission. If needed, open Input Monitoring Settings. "
        "Restart Kelvo if monitoring still fails after changing permissions.";
    return;
  }
  tap_ = std::move(tap);
  tap_->setEnabled(true);
  isMonitoring_ = true;
  prepareAccessibility();
  status_ = "Enter /kelvo in a Codex / Claude editor and press Return or ⌘Return to open Kelvo.";
  sampleGoogleWindowIfRelevant();
}

void DesktopCommandMonitor::tearDownEventTap() {
  if (tap_) tap_->setEnabled(false);
  tap_.reset();
}

void DesktopCommandMonitor::stop(const std::string& reason, bool pauseAutomaticMonitoring) {
  PublishOnExit publish{*this};
  if (pauseAutomaticMonitoring) automaticMonitoring_.isPaused = true;
  isMonitoring_ = false;
  tearDownEventTap();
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
  googleWindowSample_.reset();
  accessibilityPreparationDescription_ = "Codex / Claude editor read preparation: Monitoring stopped";
  status_ = reason;
}

void DesktopCommandMonitor::startAutomaticMonitoring() {
  PublishOnExit publish{*this};
  if (inputModeTimer_.isActive()) return;
  inputModeTimer_ = repeatEvery(std::chrono::seconds(1), lifetime_.guard([this] { tick(); }));
  refreshPermissions();
}

void DesktopCommandMonitor::tick() {
  PublishOnExit publish{*this};
  refreshPermissions();
  if (!isMonitoring_) return;
  sampleGoogleWindowIfRelevant();
  if (tap_ && !tap_->isEnabled()) stop(std::string(systemStoppedMonitoring), true);
}

void DesktopCommandMonitor::refreshPermissions() {
  PublishOnExit publish{*this};
  accessibilityGranted_ = isTrusted();
  inputMonitoringPermission_.observe(desktop().permissions().inputMonitoringPreflight());
  updateInputMode();
  if (isMonitoring_ && !accessibilityGranted_) stop(std::string(waitingForAccessibility), false);
  if (inputModeTimer_.isActive()) {
    bool started = false;
    const bool paused = automaticMonitoring_.isPaused;
    if (accessibilityGranted_ && !paused && !isMonitoring_) {
      const bool inputMonitoring = inputMonitoringPermission_.granted;
      const auto& attempted = automaticMonitoring_.attemptedPermissions;
      if (!attempted || !attempted->accessibility || attempted->inputMonitoring != inputMonitoring) {
        automaticMonitoring_.attemptedPermissions = AutomaticMonitoringPolicy::Permissions{true, inputMonitoring};
        startMonitoring();
        started = true;
      }
    } else if (!accessibilityGranted_) {
      automaticMonitoring_.attemptedPermissions.reset();
    }
    if (!started && !accessibilityGranted_ && !paused) {
      monitoringStartFailed_ = false;
      // Losing the permission while monitoring says that monitoring will resume; that sentence
      // stays until something else happens.
      if (!captureAvailable()) {
        status_ = captureUnavailable;
      } else if (status_ != waitingForAccessibility) {
        status_ = grantAccessibility;
      }
    }
  }
  if (isMonitoring_ && accessibilityGranted_) prepareAccessibility();
}

void DesktopCommandMonitor::resumeMonitoring() {
  PublishOnExit publish{*this};
  if (isMonitoring_) return;
  stopIMEObservation();
  automaticMonitoring_ = AutomaticMonitoringPolicy();
  if (inputModeTimer_.isActive()) {
    refreshPermissions();
  } else {
    startAutomaticMonitoring();
  }
}

void DesktopCommandMonitor::requestInputMonitoring() {
  PublishOnExit publish{*this};
  desktop().permissions().requestInputMonitoring();
  refreshPermissions();
  inputMonitoringPermission_.didRequest(inputMonitoringPermission_.granted);
}

void DesktopCommandMonitor::openInputMonitoringSettings() {
  PublishOnExit publish{*this};
  const bool opened =
      desktop().applications().openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
  inputMonitoringPermission_.didOpenSettings(opened);
}

std::string DesktopCommandMonitor::inputMonitoringLabel() const {
  return std::string(inputMonitoringPermission_.label(isMonitoring_));
}

// ---------------------------------------------------------------- keybindings

void DesktopCommandMonitor::refreshCodexKeybindingDisplay() {
  PublishOnExit publish{*this};
  auto& settings = *codexKeybindingSettings_;
  codexKeybindingPath_ = settings.path();
  const auto assessment = settings.copyAssessmentForUse();
  codexCaptureReady_ = assessment.shortcut.has_value();
  codexJapaneseInputReady_ = !settings.googleOriginalReturnFailureForUse().has_value();
  codexKeybindingStatus_ = std::string(assessment.statusDescription()) + " " +
                           (codexJapaneseInputReady_
                                ? "Verified the default Return binding for confirming Japanese composition."
                                : "Japanese activation supports default keys, supported copy shortcuts, and a "
                                  "verified plan-mode shortcut. Unconfirmed settings or other overrides stop "
                                  "activation.");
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
  const std::pair<std::uint64_t, const char*> names[] = {
      {f::command, "cmd"}, {f::option, "opt"}, {f::control, "ctrl"}, {f::shift, "shift"}};
  for (const auto& [flag, name] : names) {
    if (!(flags & flag)) continue;
    if (!summary.empty()) summary += "+";
    summary += name;
  }
  return summary.empty() ? "none" : summary;
}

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
    return {DiagnosticSummary::role(roleName), platform::ax::noValue, std::nullopt};
  }
  const auto marked = ax.attribute(focused, "AXTextInputMarkedTextMarkerRange");
  std::optional<bool> present;
  if (marked.status == platform::ax::noValue) {
    present = false;
  } else if (marked.ok()) {
    present = marked.value.has_value() && !marked.value->isNull();
  }
  return {roleName, marked.status, present};
}

// ---------------------------------------------------------------- small helpers

bool DesktopCommandMonitor::captureAvailable() const {
  return desktop().permissions().canAutomateOtherApplications();
}

bool DesktopCommandMonitor::isTrusted() const { return desktop().permissions().isAccessibilityTrusted(); }

bool DesktopCommandMonitor::isFrontmost(const platform::RunningApplication& application) const {
  auto front = desktop().applications().frontmostApplication();
  return front && front->pid == application.pid;
}

bool DesktopCommandMonitor::hasTerminated(const platform::RunningApplication& application) const {
  auto now = desktop().applications().application(application.pid);
  return !now || now->terminated;
}

}  // namespace kelvo
