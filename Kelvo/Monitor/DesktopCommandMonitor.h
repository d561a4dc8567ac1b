#pragma once
// The desktop command monitor: watches the keyboard through an event tap, decides for every Return
// pressed in the Codex or Claude editor whether it is a "/kelvo" command, captures it (swallows the
// key, identifies the conversation, removes the command from the editor, reads the editor back)
// and hands it to the workspace through onCommand, or stops it, keeps the user's text and shows the
// failure notice. It also tracks the two permissions it depends on and starts monitoring by itself.
//
// One instance for the whole application; tests create their own on the simulated desktop.
// Everything runs on the main thread. Every budget, deadline and expiry is measured on the uptime
// clock. Destroying the monitor removes its tap and cancels its timers and pending work.
//
// The class is split by topic: DesktopCommandMonitor.cpp (state, tap, permissions, input sources),
// DesktopCommandMonitorReturn.cpp (the decision for each event), DesktopCommandMonitorReads.cpp
// (budgeted reads, editor recognition and structure readers), DesktopCommandMonitorRemoval.cpp
// (removal, completion, failure reports), DesktopCommandMonitorCodex.cpp (Codex conversation
// identification), DesktopCommandMonitorPreparation.cpp (accessibility preparation) and
// DesktopCommandMonitorDiagnostics.cpp (report and Claude editor inspection) and
// DesktopCommandMonitorJapanese.cpp (the Google Japanese Input path and input-method recording).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kelvo/Monitor/CapturedConversationIdentity.h"
#include "Kelvo/Monitor/CodexKeybindingSettings.h"
#include "Kelvo/Monitor/CommandFailureNotice.h"
#include "Kelvo/Common/GoogleIMEWindowReader.h"
#include "KelvoCore/Commands/ClaudeComposerIdentity.h"
#include "KelvoCore/Commands/CodexComposerStructure.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Commands/KelvoReturnShortcut.h"
#include "KelvoCore/Commands/ReturnDiagnosticHistory.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "Platform/Desktop.h"
#include "Platform/Task.h"

namespace kelvo {

class ConversationClipboardCapture;

class DesktopCommandMonitor {
 public:
  using Element = platform::AXElement;
  using AXStatus = platform::AXStatus;
  using CommandCallback =
      std::function<void(Agent, const KelvoCommand&, const std::optional<CapturedConversationIdentity>&, bool)>;
  // The workspace's resolution of a copied Codex thread id against the catalog's references; runs
  // off the main thread and throws the typed failures of the catalog and the transcript reader.
  using ResolveCopiedCodex =
      std::function<ConversationReference(const std::string& id, const std::vector<ConversationReference>&)>;

  // The Claude Code page a command came from.
  struct CodeCaptureContext {
    std::string desktopSessionID;
    Element webArea;
  };

  // Marks the key events the monitor posts itself (event-source user data).
  static constexpr std::int64_t ownEventMarker = 0x4B656C766F4D6B31;  // "KelvoMk1"
  static constexpr std::uint64_t eventMask = 0x2001C0A;
  static constexpr std::string_view pauseReason = "Monitoring paused until you resume it or restart Kelvo.";
  // How long (seconds) one accessibility request to another application may take.
  static constexpr float axTimeout = 0.015f;

  // `environment` gives the home folder and the agents' homes (CODEX_HOME, CLAUDE_CONFIG_DIR).
  explicit DesktopCommandMonitor(EnvironmentVariables environment = processEnvironment());
  ~DesktopCommandMonitor();
  DesktopCommandMonitor(const DesktopCommandMonitor&) = delete;
  DesktopCommandMonitor& operator=(const DesktopCommandMonitor&) = delete;

  // ---- published state ----
  bool isMonitoring() const { return isMonitoring_; }
  bool accessibilityGranted() const { return accessibilityGranted_; }
  // Whether this desktop lets any application read and drive others: without it no permission
  // makes capture possible, and the monitor says so instead of asking for one.
  bool captureAvailable() const;
  bool monitoringStartFailed() const { return monitoringStartFailed_; }
  bool codexCaptureReady() const { return codexCaptureReady_; }
  bool codexJapaneseInputReady() const { return codexJapaneseInputReady_; }
  const InputMonitoringPermission& inputMonitoringPermission() const { return inputMonitoringPermission_; }
  const std::string& status() const { return status_; }
  const std::string& diagnostics() const { return diagnostics_; }
  const std::string& inputModeDescription() const { return inputModeDescription_; }
  const std::string& accessibilityPreparationDescription() const { return accessibilityPreparationDescription_; }
  const std::string& commandRemovalDescription() const { return commandRemovalDescription_; }
  const std::string& codexKeybindingPath() const { return codexKeybindingPath_; }
  const std::string& codexKeybindingStatus() const { return codexKeybindingStatus_; }
  const std::string& lastCommandDiagnostics() const { return lastCommandDiagnostics_; }
  bool isObservingIME() const { return isObservingIME_; }
  const std::string& imeObservationReport() const { return imeObservationReport_; }
  // Whether the Google Japanese Input path is available for Claude Code; leaves no trace.
  std::string claudeJapaneseCompatibilityDescription() const;
  std::string inputMonitoringLabel() const;

  // ---- content-free records (the developer tools and the diagnostic report) ----
  // Kept in one place and read through one getter. Of these only the Japanese Return report (shown
  // live) and the IME version (the compatibility line) announce their changes.
  struct Records {
    std::string commandRemovalDiagnostics = "Not attempted";
    std::string codexValidationFailure = "Not attempted";
    std::string codexRouteDiagnostic = "Ancestor structure after physical /kelvo capture: Not retrieved";
    std::string japaneseAttemptReport = "Not attempted";
    std::string googleWindowCommandReport = "Not observed (not used for composition decisions)";
    std::optional<std::string> googleIMEVersion;
    std::optional<std::string> googleCompatibilityFailure;
    std::optional<GoogleIMEWindowDiagnostic::Sample> googleWindowSample;
    IMEObservationHistory imeObservationHistory;
    ReturnDiagnosticHistory returnHistory;
    // The user's own input events so far: a check that saw a different count knows the user acted.
    std::uint64_t inputGeneration = 0;
    // Key events the monitor posted itself and saw come back through its tap.
    std::uint64_t observedCopyMarkerEvents = 0;
  };
  const Records& records() const { return records_; }

  // ---- change notification ----
  // Raised (once per main-loop turn) when a published value above changed: every write to one
  // goes through publish(), which notifies only when the value differs.
  ChangeNotifier::Subscription subscribe(std::function<void()> callback) {
    return changes_.subscribe(std::move(callback));
  }

  // ---- operations of the shell and the windows ----
  void startAutomaticMonitoring();
  void refreshPermissions();
  void stop(const std::string& reason, bool pauseAutomaticMonitoring);
  void pause() { stop(std::string(pauseReason), true); }
  void resumeMonitoring();
  void requestInputMonitoring();
  void openInputMonitoringSettings();
  void refreshCodexKeybindingDisplay();
  void copyDiagnostics();
  void diagnoseClaudeComposer();
  // Input-method recording of the developer tools: pauses monitoring and notes every 0.2 s what
  // the foreground editor reports about composition (no content, no key characters).
  void startIMEObservation();
  void stopIMEObservation();

  CodexKeybindingSettings& codexKeybindingSettings() { return *codexKeybindingSettings_; }
  const CodexKeybindingSettings& codexKeybindingSettings() const { return *codexKeybindingSettings_; }
  CommandFailureNotice& failureNotice() { return failureNotice_; }

  // Installed by the main window's root view.
  CommandCallback onCommand;
  std::function<void(const std::string&)> onCaptureFailure;
  // Installed by the application (the workspace model's resolution); the default resolves the
  // id against the references alone.
  ResolveCopiedCodex resolveCopiedCodex;

 private:
  // The tap's decision for one event: true swallows it.
  bool handle(platform::EventType type, const platform::Event& event);

  // One automatic start per combination of permissions, none while paused.
  struct AutomaticMonitoringPolicy {
    struct Permissions {
      bool accessibility = false;
      bool inputMonitoring = false;
      bool operator==(const Permissions&) const = default;
    };
    std::optional<Permissions> attemptedPermissions;
    bool isPaused = false;
  };

  // One read-only probe of the foreground editor's input method.
  struct IMEProbe {
    std::optional<std::string> role;
    AXStatus result = 0;
    std::optional<bool> marked;
    bool operator==(const IMEProbe&) const = default;
  };

  // ---- event mapping ----
  static ReturnModifiers returnModifiers(std::uint64_t flags);
  static std::string modifierSummary(std::uint64_t flags);
  // Runs off the main thread: touches no monitor state.
  static IMEProbe probeIME(std::int32_t pid);

  struct RemovalVerificationContext {
    Element window;
    std::uint64_t generation = 0;
    std::string inputSourceID;
  };
  // The evidence of a Return captured on the Google Japanese Input window witness; built by the
  // Japanese-input path, rechecked before removal.
  struct GoogleWindowCaptureEvidence {
    Agent agent = Agent::codex;
    std::optional<CodeCaptureContext> codeContext;
    std::int32_t processID = 0;
    std::string inputSourceID;
    std::uint64_t inputGeneration = 0;
    platform::AXRange selection;
    std::string expectedText;
    Element window;
  };
  struct CaptureFailure {
    std::string message;
  };
  struct PreparationOutcome {
    bool readable = false;
    std::string details;
  };
  struct CapturedCodexReference {
    std::string captureID;
    ConversationReference reference;
  };
  struct CaptureArguments {
    std::string captureID;
    Agent agent = Agent::codex;
    KelvoCommand command;
    std::string text;
    Element focused;
    platform::RunningApplication application;
    std::optional<CodeCaptureContext> codeContext;
    std::uint64_t generation = 0;
    std::optional<std::string> inputSourceID;
  };

  // Assigns a published member and raises the change notification when the value changed.
  template <class T, class U>
  void publish(T& member, U&& value) {
    if (member == value) return;
    member = std::forward<U>(value);
    changes_.notify();
  }
  // Appends to a published text; the reports are built up line by line.
  template <class U>
  void publishAppend(std::string& member, const U& suffix) {
    const auto before = member.size();
    member += suffix;
    if (member.size() != before) changes_.notify();
  }

  // ---- lifecycle (DesktopCommandMonitor.cpp) ----
  void startMonitoring();
  void tearDownEventTap();
  void tick();
  void refreshGoogleIMEVersion();
  std::optional<std::string> currentInputSourceID() const;
  std::optional<std::string> currentKeyboardLayoutID() const;
  bool keyboardSourceIsKnownASCII() const;
  std::optional<std::string> knownJapaneseSourceID() const;
  std::string inputSourceIdentityDescription() const;
  bool isTrusted() const;
  bool isFrontmost(const platform::RunningApplication& application) const;
  bool hasTerminated(const platform::RunningApplication& application) const;
  void schedule(std::function<void()> work);
  void scheduleAfter(Duration delay, std::function<void()> work);

  // ---- Return handling (DesktopCommandMonitorReturn.cpp) ----
  bool stopRecognizedReturn(const platform::Event& event, Agent agent, const std::string& reason);
  void beginSuppression(const platform::Event& event, Agent agent);
  void recordFact(std::string fact);
  void recordFactDroppingOldest(std::string fact);

  // ---- Google Japanese Input and input-method recording (DesktopCommandMonitorJapanese.cpp) ----
  std::optional<std::string> googleCompatibilityFailureFor(Agent agent) const;
  bool googleWindowCompatibilityIsKnown(Agent agent);
  void observeGoogleWindowForCommand();
  void sampleGoogleWindowIfRelevant();
  bool handleGoogleJapaneseReturn(const platform::Event& event, const std::string& text, const Element& focused,
                                  const platform::RunningApplication& application, const Element& appElement,
                                  const std::string& sourceID, Agent agent,
                                  const std::optional<CodeCaptureContext>& codeContext, KelvoReturnShortcut shortcut);
  void observeJapaneseConfirmation(std::string text, platform::AXRange range, Element focused,
                                   platform::RunningApplication application, std::uint64_t generation);
  bool googleEvidenceContextHolds(const GoogleWindowCaptureEvidence& evidence, const Element& focused);
  void sampleIMEObservation();
  void updateInputMode();

  // ---- budgeted reads and recognition (DesktopCommandMonitorReads.cpp) ----
  void openBudget(Duration length);
  void closeBudget();
  bool hasAXBudget();
  void recordAXResult(AXStatus status);
  platform::AXRead attribute(const Element& element, std::string_view name);
  std::optional<Element> elementAttribute(const Element& element, std::string_view name);
  std::optional<std::string> stringAttribute(const Element& element, std::string_view name);
  std::optional<platform::AXRange> selectedRange(const Element& element);
  CompositionState compositionState(const Element& element);
  std::optional<bool> isValueSettable(const Element& element);
  bool isKnownComposer(const Element& focused, Agent source);
  ComposerRecognition codexComposerRecognition(const Element& focused);
  ClaudeComposerDiagnosis claudeComposerDiagnosis(const Element& focused, bool code);
  template <class Node>
  class ComposerTreeReader;
  bool codeContextIsCurrent(const CodeCaptureContext& context);
  static std::string valueKind(const std::optional<platform::AXValue>& value);

  // ---- removal and completion (DesktopCommandMonitorRemoval.cpp) ----
  void continueCapture(CaptureArguments capture);
  void finishCapturedCommand(CaptureArguments capture, std::optional<GoogleWindowCaptureEvidence> evidence,
                             bool codexIdentified, std::optional<Element> verifiedWindow);
  void performRemoval(const CaptureArguments& capture, const std::optional<GoogleWindowCaptureEvidence>& evidence,
                      std::optional<Element> givenWindow);
  bool removalOriginIsCurrent(const std::optional<RemovalVerificationContext>& context, const Element& focused,
                              const platform::RunningApplication& application,
                              const std::optional<CodeCaptureContext>& codeContext);
  void verifyRemovalLater(CaptureArguments capture, int remaining, Uptime expires,
                          std::optional<RemovalVerificationContext> removalContext);
  // `deferHandOver` calls onCommand on the next turn of the main loop (from inside the tap).
  void completeCapturedCommand(const std::string& captureID, Agent agent, const KelvoCommand& command,
                               CommandRemovalOutcome result, const std::optional<CodeCaptureContext>& codeContext,
                               bool originConfirmed, bool deferHandOver = false);
  void reportCaptureFailure(const std::string& captureID, Agent source, const std::string& message,
                            const std::string& details);
  bool googleWindowEvidenceIsCurrent(const GoogleWindowCaptureEvidence& evidence, const Element& focused);

  // ---- Codex identification (DesktopCommandMonitorCodex.cpp) ----
  void identifyCapturedCodex(CaptureArguments capture, std::optional<GoogleWindowCaptureEvidence> evidence);
  Task<void> runCodexIdentification(LifeToken alive, CaptureArguments capture,
                                    std::optional<GoogleWindowCaptureEvidence> evidence);
  std::optional<Element> capturedCodexWindow(const Element& app, const CaptureArguments& capture,
                                             std::optional<Uptime> expires,
                                             const std::optional<GoogleWindowCaptureEvidence>& evidence);
  bool codexCopyLayoutIsKnown(const std::optional<GoogleWindowCaptureEvidence>& evidence);
  void reportIdentificationFailure(const std::string& captureID, const std::string& message, int copyNumber,
                                   const std::string& stage, Uptime startUptime, std::uint64_t markerCountAtStart,
                                   int transientFailures, const std::string& clipboardChanged, bool restored,
                                   bool unclaimed, bool restoreAttempted);

  // ---- preparation (DesktopCommandMonitorPreparation.cpp) ----
  void prepareAccessibility();
  void prepareAccessibility(Agent agent, const std::optional<platform::RunningApplication>& foreground);
  void startPreparation(Agent agent, std::int32_t pid, bool requestActivation);
  static PreparationOutcome performPreparation(std::int32_t pid, bool requestActivation);
  void updatePreparationDescription();

  // ---- diagnostics (DesktopCommandMonitorDiagnostics.cpp) ----
  // What "Copy diagnostics" copies: versions, states and the records, without content.
  std::string diagnosticReport() const;
  std::optional<Element> visibleClaudeComposerForDiagnosis(const Element& application);
  std::optional<platform::AXRect> diagnosticFrame(const Element& element);
  std::string diagnosticLineMetrics(const Element& editor, platform::AXRange selection, std::int64_t textLength);

  EnvironmentVariables environment_;

  // published
  bool isMonitoring_ = false;
  bool accessibilityGranted_ = false;
  bool monitoringStartFailed_ = false;
  bool codexCaptureReady_ = false;
  bool codexJapaneseInputReady_ = false;
  InputMonitoringPermission inputMonitoringPermission_;
  std::string status_ = "Monitoring starts automatically when accessibility permission is granted.";
  std::string diagnostics_ = "The editor and input method have not been checked yet.";
  std::string inputModeDescription_ = "Input method not checked";
  std::string accessibilityPreparationDescription_ = "Codex / Claude editor read preparation: Not attempted";
  std::string commandRemovalDescription_;
  std::unique_ptr<CodexKeybindingSettings> codexKeybindingSettings_;
  std::string codexKeybindingPath_;
  std::string codexKeybindingStatus_;
  std::string lastCommandDiagnostics_ = "No /kelvo attempt yet.";
  bool isObservingIME_ = false;
  std::string imeObservationReport_ = "No input method state has been recorded yet.";

  // the current attempt
  std::string commandCaptureID_;
  // A swallowed command still on its way to a hand-over or a failure report. A later Return must
  // not take over its attempt: it may already have written the editor empty or hold the clipboard.
  struct CaptureInFlight {
    std::string captureID;
    std::int32_t pid = 0;
    std::string text;
    Uptime began;
  };
  std::optional<CaptureInFlight> captureInFlight_;
  bool captureIsInFlight() const;
  void markCaptureInFlight(const CaptureArguments& capture);
  void endCaptureInFlight(const std::string& captureID);
  // A capture that wrote its editor empty and waits for the editor to show it. Its command has
  // left the editor (or will, once the write lands), so a newer command attempt hands it over
  // first instead of dropping it.
  std::optional<CaptureArguments> removalAwaitingReread_;
  void handOverRemovalAwaitingReread();
  // The Codex identification run that has the user's clipboard on loan; a later run waits for it
  // to settle, so it never takes that run's link for the user's clipboard.
  std::optional<std::string> clipboardBorrower_;
  bool codexValidationMayRetry_ = false;
  std::optional<CapturedCodexReference> capturedCodexReference_;
  std::optional<CodeCaptureContext> detectedCodeContext_;
  ComposerRecognition lastComposerRecognition_ = ComposerRecognition::excluded;

  // the candidate window of Google Japanese Input
  std::unique_ptr<GoogleIMEWindowReader> googleWindowReader_;
  bool googleWindowSampling_ = false;
  std::string googleWindowCommandID_;
  bool googleWindowCommandSampling_ = false;

  // input-method recording
  Timer imeObservationTimer_;
  Uptime imeObservationStarted_;
  std::string imeObservationGeneration_;
  bool imeObservationInFlight_ = false;

  // input tracking
  std::string lastInputGenerationEvent_ = "Not retrieved";
  SuppressedKeySequence suppressedKeys_;
  CommandReleaseAllowance commandReleaseAllowance_;
  std::optional<Agent> suppressedReturnSource_;
  MarkedTextEvidence lastCompositionEvidence_ = MarkedTextEvidence::unavailable;
  std::optional<platform::AXValue> lastMarkedRangeValue_;

  // the tap and the timer
  std::unique_ptr<platform::EventTap> tap_;
  Timer inputModeTimer_;
  AutomaticMonitoringPolicy automaticMonitoring_;

  // the read budget of the current step
  std::optional<Uptime> callbackDeadline_;
  bool callbackReadFailed_ = false;
  bool callbackActualCannotComplete_ = false;
  std::optional<std::string> callbackFailureDescription_;
  std::vector<std::string> diagnosticFacts_;
  std::optional<std::string> diagnosticDiscoverySummary_;
  std::string diagnosticFrameFailure_ = "Not retrieved";

  // diagnostics
  Records records_;
  CommandFailureNotice failureNotice_;

  // preparation
  std::map<Agent, AccessibilityPreparation> accessibilityPreparations_;
  std::map<Agent, std::string> preparationDescriptions_;
  std::map<Agent, std::string> targetVersions_;
  std::set<Agent> preparationsInFlight_;
  std::string preparationGeneration_;
  std::map<Agent, std::string> preparationResults_;
  std::map<Agent, std::int32_t> observedPIDs_;

  ChangeNotifier changes_;

  // pending work: cancelled when the monitor goes
  std::vector<Cancellable> pending_;
  std::vector<TaskHandle<void>> tasks_;
  Lifetime lifetime_;
};

}  // namespace kelvo
