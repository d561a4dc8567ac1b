// Google Japanese Input: a Return confirms the composition as well as it sends, and the editors
// do not say whether a composition is open. For the verified combination of versions the monitor
// asks the window list instead, within the same key press, whether the input method's candidate
// window is on screen. Here: the compatibility check, the decision for one Return, the recheck of
// the evidence before each irreversible step of a capture, the content-free observations around a
// Return, the installed input method's version, and the input-method recording of the developer
// tools.
//
// Every age, freshness and budget here is measured on the uptime clock.

#include <algorithm>
#include <set>

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "KelvoCore/Commands/GoogleIMEWindowPolicy.h"
#include "KelvoCore/Commands/LineBreakProbe.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

using platform::desktop;
using platform::Event;

namespace {

constexpr std::string_view googleJapaneseBundleID = "com.google.inputmethod.Japanese";
// Where the input method is installed when it is not running. The same path as on the Mac: on
// this platform nothing installs a bundle there, so the version stays unknown on the host.
constexpr std::string_view googleJapaneseBundlePath = "/Library/Input Methods/GoogleJapaneseInput.app";
constexpr std::string_view japaneseInputMode = "com.apple.inputmethod.Japanese";
constexpr std::string_view keyboardInputModeType = "TISTypeKeyboardInputMode";
// In seconds, unlike the Duration constants below, because readFresh is given a double. It is an
// upper bound for one reading; whatever is left of the callback deadline can shorten it further.
constexpr double freshReadingCap = 0.025;
// How long observeJapaneseConfirmation waits after the original Return was passed on, so that the
// application can handle the key before its editor is read again.
constexpr Duration confirmationDelay = std::chrono::milliseconds(50);
// The budget of that later observation alone. It starts when the delayed task runs, so it takes
// nothing from the key press that scheduled it.
constexpr Duration confirmationBudget = std::chrono::milliseconds(50);
constexpr Duration imeSamplingInterval = std::chrono::milliseconds(200);
// Begins with a line break because it is appended to records_.japaneseAttemptReport, where each
// entry starts its own line. The Return decision and the recheck of a capture share this text for
// a reading that did not arrive.
constexpr std::string_view unavailableWindow = "\nCurrent fresh window=unavailable (pending, reading, or expired)";

const char* truth(bool value) { return value ? "true" : "false"; }

std::string_view decisionName(GoogleIMEWindowPolicy::Decision decision) {
  switch (decision) {
    case GoogleIMEWindowPolicy::Decision::confirmOriginalReturn:
      return "confirmOriginalReturn";
    case GoogleIMEWindowPolicy::Decision::captureWithWindowEvidence:
      return "captureWithWindowEvidence";
    case GoogleIMEWindowPolicy::Decision::stop:
      return "stop";
  }
  // Reached only by a value outside the three enumerators; it is reported as the most cautious
  // outcome.
  return "stop";
}

// Accessibility ranges count UTF-16 units, so the length of the text is measured the same way and
// not in bytes. For "/kelvo", location 6 with length 0 passes, while 5/0 (caret inside the text)
// and 6/1 (something selected) fail. A character outside the basic plane counts as two units.
bool endCaretWithoutSelection(const std::string& text, platform::AXRange selection) {
  return selection.location == static_cast<std::int64_t>(text::utf16Length(text)) && selection.length == 0;
}

}  // namespace

// ---------------------------------------------------------------- compatibility

std::optional<std::string> DesktopCommandMonitor::googleCompatibilityFailureFor(Agent agent) const {
  // The checks run from the agent's version through the input method's version, the input source
  // and the keyboard layout to the Codex key bindings, and the first failure is returned as text.
  // An empty result means compatible. An agent without an entry in targetVersions_ has no version
  // and counts as unsupported.
  std::optional<std::string> version;
  if (auto found = targetVersions_.find(agent); found != targetVersions_.end()) version = found->second;
  bool supported = false;
  if (version) {
    if (agent == Agent::claude) {
      supported = *version == GoogleIMEWindowPolicy::supportedClaudeVersion;
    } else {
      // Codex is accepted at any one of a list of versions, whereas Claude is held to a single
      // version.
      const auto& versions = GoogleIMEWindowPolicy::supportedCodexVersions;
      supported = std::find(versions.begin(), versions.end(), *version) != versions.end();
    }
  }
  if (!supported) {
    return label(agent) +
           " version does not match supported requirements (observed: " + version.value_or("Unavailable") + ").";
  }
  // An unknown input method version fails just like a different one. refreshGoogleIMEVersion
  // leaves the field empty when it cannot settle on one installation, and that blocks both agents
  // here.
  if (!records_.googleIMEVersion || *records_.googleIMEVersion != GoogleIMEWindowPolicy::supportedIMEVersion) {
    return "Couldn't verify the Google Japanese Input version (observed: " +
           records_.googleIMEVersion.value_or("Unavailable") + ").";
  }
  // The source is queried at the time of the call and not taken from a stored value, so switching
  // the input method between two checks changes the result.
  const auto sourceID = knownJapaneseSourceID();
  if (!sourceID) return "The input method at Return does not match supported Google Hiragana input.";
  const auto layoutID = currentKeyboardLayoutID();
  const auto profile =
      agent == Agent::claude ? GoogleIMEWindowPolicy::Profile::claudeCode : GoogleIMEWindowPolicy::Profile::codex;
  // An empty layout is passed on as empty, so the policy itself decides about an unknown layout.
  // The view points into layoutID, which has to stay alive until isCompatible has returned.
  std::optional<std::string_view> layout;
  if (layoutID) layout = *layoutID;
  // The input mode and the source type are passed as constants; only the source ID and the layout
  // come from the system. The versions and the source were already checked above, which is why a
  // refusal here is reported as a layout problem.
  if (!GoogleIMEWindowPolicy::isCompatible(profile, *version, *sourceID, japaneseInputMode, keyboardInputModeType,
                                           *records_.googleIMEVersion, layout)) {
    return "Couldn't verify an ABC/US input method layout (observed: " + layoutID.value_or("Unavailable") + ").";
  }
  // The key binding check below concerns Codex only, so Claude is finished once the versions,
  // source and layout match.
  if (agent == Agent::claude) return std::nullopt;
  return codexKeybindingSettings_->googleOriginalReturnFailureForUse();
}

// Runs the check anew and stores its result, so the reason that the attempt report prints belongs
// to the latest call. Success clears the stored reason. A caller that only wants a description
// must use the const function, or it would overwrite the reason of a decision in progress.
bool DesktopCommandMonitor::googleWindowCompatibilityIsKnown(Agent agent) {
  records_.googleCompatibilityFailure = googleCompatibilityFailureFor(agent);
  return !records_.googleCompatibilityFailure.has_value();
}

std::string DesktopCommandMonitor::claudeJapaneseCompatibilityDescription() const {
  // Computed without touching records_.googleCompatibilityFailure, which a Return decision reads.
  const auto failure = googleCompatibilityFailureFor(Agent::claude);
  if (!failure) {
    return "Claude Code version and Japanese input method match (conversation and candidates are rechecked on "
           "Return)";
  }
  return "Claude Code Japanese input: " + *failure;
}

void DesktopCommandMonitor::refreshGoogleIMEVersion() {
  auto& applications = desktop().applications();
  // A set of paths, so several processes started from the same bundle count as one installation.
  // Terminated processes and those without a bundle path say nothing about the installation in use
  // and are skipped.
  std::set<std::string> locations;
  for (const auto& app : applications.runningApplications()) {
    if (app.bundleID == googleJapaneseBundleID && !app.terminated && !app.bundlePath.empty()) {
      locations.insert(app.bundlePath);
    }
  }
  // Two running copies at different paths could have different versions, and nothing here tells
  // which one handles the keys. The version becomes unknown, which makes the compatibility check
  // fail instead of trusting either copy.
  if (locations.size() > 1) {
    publish(records_.googleIMEVersion, std::nullopt);
    return;
  }
  const std::string location = locations.empty() ? std::string(googleJapaneseBundlePath) : *locations.begin();
  // The bundle at the path must carry the expected identifier before its version is read. This
  // covers the default path as well, where no bundle or a different one may be found.
  if (applications.bundleIdentifier(location) != googleJapaneseBundleID) {
    publish(records_.googleIMEVersion, std::nullopt);
    return;
  }
  publish(records_.googleIMEVersion, applications.bundleShortVersion(location));
}

// ---------------------------------------------------------------- the Return decision

bool DesktopCommandMonitor::handleGoogleJapaneseReturn(
    const Event& event, const std::string& text, const Element& focused,
    const platform::RunningApplication& application, const Element& appElement, const std::string& sourceID,
    Agent agent, const std::optional<CodeCaptureContext>& codeContext, KelvoReturnShortcut shortcut) {
  // Prepared once because two exits below use it: a missing window reading and the policy's stop.
  // The command shortcut gets its own wording, which tells the user to confirm the composition
  // first and press again.
  const std::string keptWithoutNormalSending =
      shortcut == KelvoReturnShortcut::command
          ? "Confirm Japanese composition before pressing " + shortcutText(KelvoReturnShortcut::command) +
                ". Input was kept without normal sending."
          : "Couldn't verify Japanese input immediately before activation. Input was kept without normal sending.";

  // 1.
  const std::uint64_t expectedGeneration = records_.inputGeneration;

  // 2.
  if (!googleWindowCompatibilityIsKnown(agent)) {
    // The check has just stored its reason, so the fallback text serves only as a guard. The same
    // reason goes both to the report and to the message for the user.
    const std::string failure =
        records_.googleCompatibilityFailure.value_or("Couldn't verify Japanese input compatibility.");
    publishAppend(records_.japaneseAttemptReport,
                  "\nInitial prerequisites: Stopped at compatibility check / " + failure);
    return stopRecognizedReturn(event, agent, failure + " Input was kept without sending.");
  }

  // 3.
  const auto selection = selectedRange(focused);
  // Either condition alone is enough to stop: a selection may be returned although an earlier read
  // in the same callback failed, and such a mix of readings is not used as evidence. Past this
  // point selection holds a value and may be dereferenced.
  if (!selection || callbackReadFailed_) {
    publishAppend(records_.japaneseAttemptReport,
                  "\nInitial prerequisites: Stopped at selection check / " +
                      callbackFailureDescription_.value_or("Range attribute unavailable or unsupported type"));
    return stopRecognizedReturn(event, agent, "Couldn't read the editor selection. Input was kept without sending.");
  }

  // 4.
  const auto windowRead = attribute(appElement, "AXFocusedWindow");
  // The window is kept as an element so that it can be compared after the candidate window was
  // read, and again before the steps of a capture. A successful read whose value is no element
  // leaves it empty and stops the Return.
  std::optional<Element> window;
  if (windowRead.ok() && windowRead.value && windowRead.value->asElement()) window = *windowRead.value->asElement();
  if (!window || callbackReadFailed_) {
    publishAppend(records_.japaneseAttemptReport,
                  "\nInitial prerequisites: Stopped at original window check / " +
                      callbackFailureDescription_.value_or("Window attribute unavailable"));
    return stopRecognizedReturn(event, agent, "Couldn't verify the original window. Input was kept without sending.");
  }

  // 5.
  publishAppend(records_.japaneseAttemptReport, "\nStarted: " + LineBreakProbe::valueShape(text) +
                                                    ", selection=" + std::to_string(selection->location) + "/" +
                                                    std::to_string(selection->length) +
                                                    ", layout=" + currentKeyboardLayoutID().value_or("Unknown"));

  // 6.
  const double verificationStarted = uptimeSeconds();

  // 7.
  std::optional<GoogleIMEWindowDiagnostic::Sample> sample;
  // The reading may use what is left of the callback deadline, but at most 0.025 seconds. With
  // 0.010 seconds left it gets 0.010; with 0.040 left it gets 0.025. Without a deadline, or with
  // nothing left, no reading is made, the sample stays empty and step 10 stops the Return.
  if (callbackDeadline_) {
    const double remaining = seconds(*callbackDeadline_ - uptime());
    if (remaining > 0) sample = googleWindowReader_->readFresh(std::min(remaining, freshReadingCap));
  }

  // 8.
  const auto contextUnchanged = [&] {
    // This lambda is called on the spot, so contextUnchanged is a plain bool. It runs after the
    // window reading on purpose: the reading takes time, and its answer counts only if input,
    // source, conversation, application, focus, window, text and selection are still those the
    // Return started with. The first mismatch ends the comparison.
    if (!isMonitoring_) return false;
    if (records_.inputGeneration != expectedGeneration) return false;
    if (knownJapaneseSourceID() != sourceID) return false;
    // For Claude a missing conversation context is a failure in itself. For Codex it may be
    // missing, but if there is one it must still be current.
    if (agent == Agent::claude && !codeContext) return false;
    if (codeContext && !codeContextIsCurrent(*codeContext)) return false;
    const auto front = desktop().applications().frontmostApplication();
    if (!front || front->pid != application.pid) return false;
    const auto focusRead = attribute(appElement, "AXFocusedUIElement");
    if (!focusRead.ok() || !focusRead.value || !focusRead.value->asElement() ||
        *focusRead.value->asElement() != focused) {
      return false;
    }
    const auto windowAgain = attribute(appElement, "AXFocusedWindow");
    if (!windowAgain.ok() || !windowAgain.value || !windowAgain.value->asElement() ||
        *windowAgain.value->asElement() != *window) {
      return false;
    }
    if (stringAttribute(focused, "AXValue") != text) return false;
    if (selectedRange(focused) != selection) return false;
    // Only an unknown composition state continues. If the editor does give an answer, the window
    // list is not the evidence to decide by, and the context counts as changed. Of the marked text
    // evidence, just absent and unsupported are accepted.
    if (compositionState(focused) != CompositionState::unknown) return false;
    return lastCompositionEvidence_ == MarkedTextEvidence::absent ||
           lastCompositionEvidence_ == MarkedTextEvidence::unsupported;
  }();

  // 9.
  const bool endCaret = endCaretWithoutSelection(text, *selection);

  // 10.
  if (!sample) {
    // Without a sample there is nothing to hand to the policy, so the Return is stopped here,
    // whatever the context comparison gave.
    publishAppend(records_.japaneseAttemptReport, unavailableWindow);
    return stopRecognizedReturn(event, agent, keptWithoutNormalSending);
  }

  // 11.
  const bool compatible = googleWindowCompatibilityIsKnown(agent);
  // Taken after the second compatibility check, so the time that check needed counts towards the
  // age of the sample. The budget is also asked for only now, after the reads that could have used
  // it up.
  const double now = uptimeSeconds();
  const bool budget = hasAXBudget();
  // Written before the decision, so that the report shows each input separately. The policy itself
  // receives context, read failure and budget joined into one condition.
  publishAppend(records_.japaneseAttemptReport, std::string("\nPrerequisites: context=") + truth(contextUnchanged) +
                                                    ", AX failure=" + truth(callbackReadFailed_) + ", time budget=" +
                                                    truth(budget) + ", compatible=" + truth(compatible) +
                                                    ", reason=" + records_.googleCompatibilityFailure.value_or("None"));

  // 12.
  const auto decision = GoogleIMEWindowPolicy::decide(
      GoogleIMEWindowDiagnostic::policyState(sample->state), sample->started, sample->started + sample->duration,
      verificationStarted, now, contextUnchanged && !callbackReadFailed_ && budget, compatible, endCaret, shortcut);
  publishAppend(records_.japaneseAttemptReport, "\nCurrent fresh window: " + sample->summary(now) +
                                                    " / Decision=" + std::string(decisionName(decision)));

  // 13.
  switch (decision) {
    case GoogleIMEWindowPolicy::Decision::confirmOriginalReturn: {
      // The input method gets the user's own Return and confirms the composition with it. No
      // command is parsed and nothing is suppressed on this path.
      publish(diagnostics_,
              label(agent) +
                  " / Supported Google candidate window checked immediately before action / Original Return "
                  "passed through for composition (no Shift conversion or resend)");
      // Only schedules a later look at the editor for the report. The result of this function does
      // not depend on it.
      observeJapaneseConfirmation(text, *selection, focused, application, expectedGeneration);
      // False lets the event go on to the application; the capture path below returns true because
      // it holds the Return back.
      return false;
    }
    case GoogleIMEWindowPolicy::Decision::captureWithWindowEvidence: {
      auto command = KelvoCommand::parse(text);
      // Checked before suppression begins, so a text that does not parse, or a monitor without a
      // command handler, goes through the ordinary stop and no capture is started.
      if (!command || !onCommand) {
        return stopRecognizedReturn(event, agent, "Couldn't verify activation. Input was kept and processing stopped.");
      }
      beginSuppression(event, agent);
      // A snapshot of what this decision was based on. googleEvidenceContextHolds later compares
      // the live state with each of these values, so a field added here is of use only if it is
      // compared there too.
      GoogleWindowCaptureEvidence evidence{agent,      codeContext, application.pid, sourceID, expectedGeneration,
                                           *selection, text,        *window};
      // Without a context in the evidence, the later rechecks skip the conversation comparison for
      // Codex. The capture arguments below still carry the context.
      if (agent == Agent::codex) evidence.codeContext.reset();
      publish(diagnostics_, label(agent) +
                                " / Limited Google input compatibility verified / Return suppressed; verify current "
                                "conversation with original content intact");
      CaptureArguments capture{commandCaptureID_, agent,       std::move(*command), text,        focused,
                               application,       codeContext, expectedGeneration,  std::nullopt};
      publish(commandRemovalDescription_, "Checking the original editor and removing the command.");
      // The capture runs as a scheduled task, after this handler has returned its answer for the
      // key. Both structures are moved into the lambda and then out of it again, so it can be run
      // only once.
      schedule([this, capture = std::move(capture), evidence = std::move(evidence)]() mutable {
        finishCapturedCommand(std::move(capture), std::move(evidence), false, std::nullopt);
      });
      return true;
    }
    case GoogleIMEWindowPolicy::Decision::stop:
      break;
  }

  // 14.
  return stopRecognizedReturn(event, agent, keptWithoutNormalSending);
}

// ---------------------------------------------------------------- the evidence of a capture

bool DesktopCommandMonitor::googleEvidenceContextHolds(const GoogleWindowCaptureEvidence& evidence,
                                                       const Element& focused) {
  // The recheck that belongs to the snapshot taken at the Return. It compares live values with the
  // evidence and ends at the first difference. It also runs the compatibility check again, which
  // renews the stored failure reason that the report prints.
  if (!isMonitoring_ || records_.inputGeneration != evidence.inputGeneration) return false;
  if (evidence.agent == Agent::claude && !evidence.codeContext) return false;
  if (evidence.codeContext && !codeContextIsCurrent(*evidence.codeContext)) return false;
  if (knownJapaneseSourceID() != evidence.inputSourceID) return false;
  if (!googleWindowCompatibilityIsKnown(evidence.agent)) return false;
  const auto front = desktop().applications().frontmostApplication();
  if (!front || front->pid != evidence.processID) return false;
  auto& ax = desktop().accessibility();
  const Element appElement = ax.applicationElement(evidence.processID);
  // The element was created just now, so the time limit is set before the first read through it;
  // otherwise a hanging application could hold up the recheck for longer.
  ax.setMessagingTimeout(appElement, axTimeout);
  if (elementAttribute(appElement, "AXFocusedUIElement") != focused) return false;
  if (elementAttribute(appElement, "AXFocusedWindow") != evidence.window) return false;
  // The text must be identical, not merely still a valid command. One more typed character makes
  // the evidence void, and so does a value that cannot be read.
  if (stringAttribute(focused, "AXValue") != evidence.expectedText) return false;
  if (selectedRange(focused) != evidence.selection) return false;
  if (compositionState(focused) != CompositionState::unknown) return false;
  if (lastCompositionEvidence_ != MarkedTextEvidence::absent &&
      lastCompositionEvidence_ != MarkedTextEvidence::unsupported) {
    return false;
  }
  // Asked last, so that it also covers a failure recorded during the reads above.
  return !callbackReadFailed_;
}

// Checks the context before the window reading, to avoid a pointless reading, and once more after
// it, because the editor may have changed meanwhile. Only if the second check, the time budget and
// the fresh sample all satisfy the policy may the next step of the capture go ahead.
bool DesktopCommandMonitor::googleWindowEvidenceIsCurrent(const GoogleWindowCaptureEvidence& evidence,
                                                          const Element& focused) {
  // 1-2.
  if (!googleEvidenceContextHolds(evidence, focused)) return false;
  // 3.
  const double verificationStarted = uptimeSeconds();
  std::optional<GoogleIMEWindowDiagnostic::Sample> sample;
  // The same limit as for the Return itself. An expired deadline yields no sample, and without a
  // sample the evidence does not count as current.
  if (callbackDeadline_) {
    const double remaining = seconds(*callbackDeadline_ - uptime());
    if (remaining > 0) sample = googleWindowReader_->readFresh(std::min(remaining, freshReadingCap));
  }
  // 4.
  const bool context = googleEvidenceContextHolds(evidence, focused);
  const bool endCaret = endCaretWithoutSelection(evidence.expectedText, evidence.selection);
  // 5.
  if (!sample) {
    publishAppend(records_.japaneseAttemptReport, unavailableWindow);
    return false;
  }
  // 6.
  const bool compatible = googleWindowCompatibilityIsKnown(evidence.agent);
  const double now = uptimeSeconds();
  const bool budget = hasAXBudget();
  publishAppend(records_.japaneseAttemptReport, std::string("\nPrerequisites: context=") + truth(context) +
                                                    ", AX failure=" + truth(callbackReadFailed_) + ", time budget=" +
                                                    truth(budget) + ", compatible=" + truth(compatible) +
                                                    ", reason=" + records_.googleCompatibilityFailure.value_or("None"));
  // 7-9.
  const auto decision = GoogleIMEWindowPolicy::decide(
      GoogleIMEWindowDiagnostic::policyState(sample->state), sample->started, sample->started + sample->duration,
      verificationStarted, now, context && !callbackReadFailed_ && budget, compatible, endCaret,
      KelvoReturnShortcut::plain);
  publishAppend(records_.japaneseAttemptReport, "\nCurrent fresh window: " + sample->summary(now) +
                                                    " / Decision=" + std::string(decisionName(decision)));
  // The original Return has already been held back, so an answer to let it confirm a composition
  // is of no use here. It counts as a refusal, just like stop. The shortcut passed above is plain,
  // whichever one the user pressed.
  return decision == GoogleIMEWindowPolicy::Decision::captureWithWindowEvidence;
}

// ---------------------------------------------------------------- observations (diagnostics only)

void DesktopCommandMonitor::observeJapaneseConfirmation(std::string text, platform::AXRange range, Element focused,
                                                        platform::RunningApplication application,
                                                        std::uint64_t generation) {
  (void)range;
  // The ID is copied now and compared when the delayed task runs. If another capture has begun or
  // input has arrived in the meantime, the editor no longer shows the effect of this Return, and
  // the task ends without a report.
  const std::string captureID = commandCaptureID_;
  scheduleAfter(confirmationDelay, [this, captureID, text = std::move(text), focused = std::move(focused),
                                    application = std::move(application), generation] {
    // 1.
    if (!isMonitoring_ || commandCaptureID_ != captureID || records_.inputGeneration != generation) return;
    // 2.
    callbackDeadline_ = uptime() + confirmationBudget;
    // The task runs outside a key callback and shares these fields with it, so an old failure must
    // be cleared before the first read. The budget opened here is closed again at the end.
    callbackReadFailed_ = false;
    callbackFailureDescription_.reset();
    auto& ax = desktop().accessibility();
    const Element appElement = ax.applicationElement(application.pid);
    ax.setMessagingTimeout(appElement, axTimeout);
    // 3-4.
    std::string line = "\nAfter original Return: Unreadable (diagnostics only)";
    if (isFrontmost(application) && elementAttribute(appElement, "AXFocusedUIElement") == focused) {
      const auto value = stringAttribute(focused, "AXValue");
      // The selection is read only if the text could be read, which saves budget when the line
      // will say "Unreadable" anyway.
      const auto selection = value ? selectedRange(focused) : std::nullopt;
      if (value && selection && !callbackReadFailed_) {
        // The report gets the shape of the text, the selection and whether the content still
        // matches, but not the text itself.
        line = "\nAfter original Return: " + LineBreakProbe::valueShape(*value) +
               ", selection=" + std::to_string(selection->location) + "/" + std::to_string(selection->length) +
               ", content=" + (*value == text ? "Match" : "Changed") + ", activation/removal/copy not attempted";
      }
    }
    publishAppend(records_.japaneseAttemptReport, line);
    // 5.
    closeBudget();
  });
}

void DesktopCommandMonitor::sampleGoogleWindowIfRelevant() {
  // At most one of these background readings runs at a time. They are made only while a known
  // Japanese source is active and an agent's application is in front.
  if (!isMonitoring_ || googleWindowSampling_ || !knownJapaneseSourceID()) return;
  const auto front = desktop().applications().frontmostApplication();
  if (!front || !KelvoCommandPolicy::source(front->bundleID)) return;
  googleWindowSampling_ = true;
  auto deliver = lifetime_.guard([this](GoogleIMEWindowDiagnostic::Sample sample) {
    // Cleared before the monitoring check, so a reading that ends after monitoring was stopped
    // does not block sampling after a restart.
    googleWindowSampling_ = false;
    if (isMonitoring_) records_.googleWindowSample = sample;
  });
  // The window list is read in the background and the result is posted back, so the flag and the
  // record are changed only in the posted delivery.
  mainExecutor().runInBackground([deliver]() mutable {
    const auto sample = GoogleIMEWindowDiagnostic::read();
    post([deliver, sample]() mutable { deliver(sample); });
  });
}

void DesktopCommandMonitor::observeGoogleWindowForCommand() {
  const std::string id = digest::makeUUID();
  // The newest command owns the report. The scheduled task and its delivery compare this ID, so
  // the late result of an earlier command cannot overwrite the report of a later one.
  googleWindowCommandID_ = id;
  const std::string earlier =
      records_.googleWindowSample ? records_.googleWindowSample->summary(uptimeSeconds()) : "Not observed";
  records_.googleWindowCommandReport =
      "Latest observation before Return: " + earlier + "\nAfter Return: Waiting for read";
  schedule([this, id, earlier] {
    // 1.
    if (!isMonitoring_ || googleWindowCommandID_ != id) return;
    // 2.
    if (googleWindowCommandSampling_) {
      // A reading for an earlier command is still running. The report says so and no second one is
      // queued, since its answer would come too late to describe this Return.
      records_.googleWindowCommandReport = "Latest observation before Return: " + earlier +
                                           "\nAfter Return: Unavailable (previous diagnostic read in progress)";
      return;
    }
    // 3.
    googleWindowCommandSampling_ = true;
    auto deliver = lifetime_.guard([this, id, earlier](GoogleIMEWindowDiagnostic::Sample sample) {
      // Cleared before the ID is compared: a reading whose command has been replaced must still
      // make room for the next one.
      googleWindowCommandSampling_ = false;
      if (!isMonitoring_ || googleWindowCommandID_ != id) return;
      records_.googleWindowCommandReport =
          "Latest observation before Return: " + earlier +
          "\nAsynchronous observation after Return: " + sample.summary(uptimeSeconds());
    });
    mainExecutor().runInBackground([deliver]() mutable {
      const auto sample = GoogleIMEWindowDiagnostic::read();
      post([deliver, sample]() mutable { deliver(sample); });
    });
  });
}

// ---------------------------------------------------------------- input-method recording

void DesktopCommandMonitor::startIMEObservation() {
  // 1.
  if (!isTrusted()) {
    publish(imeObservationReport_, "Accessibility permission is required.");
    return;
  }
  // 2-7.
  stopIMEObservation();
  // Monitoring is paused while a recording runs. The recording was reset just before, so no timer
  // or pending probe of an earlier one reaches the new history.
  stop("Paused /kelvo monitoring to record input method state. Resume monitoring after recording.", true);
  records_.imeObservationHistory = IMEObservationHistory();
  publish(imeObservationReport_,
          "Recording input method state in the foreground Codex / Claude app. Message content and key characters are "
          "not read.");
  // Set before the timer is created, because each sample computes its elapsed time from this
  // point.
  imeObservationStarted_ = uptime();
  publish(isObservingIME_, true);
  imeObservationTimer_ = repeatEvery(imeSamplingInterval, lifetime_.guard([this] { sampleIMEObservation(); }));
}

// The timer can be cancelled, but a probe already running in the background cannot. The new
// generation makes its result stale, and clearing the in-flight flag lets a new recording sample
// at once without waiting for it.
void DesktopCommandMonitor::stopIMEObservation() {
  publish(isObservingIME_, false);
  imeObservationTimer_.cancel();
  imeObservationGeneration_ = digest::makeUUID();
  imeObservationInFlight_ = false;
}

void DesktopCommandMonitor::sampleIMEObservation() {
  // 1-2.
  if (!isObservingIME_ || imeObservationInFlight_) return;
  if (!isTrusted()) {
    // Permission can be withdrawn during a recording; the recording then ends and the history
    // gathered so far is kept.
    stopIMEObservation();
    return;
  }
  // 3-4.
  const double elapsed = seconds(uptime() - imeObservationStarted_);
  const auto front = desktop().applications().frontmostApplication();
  const std::optional<Agent> agent = front ? KelvoCommandPolicy::source(front->bundleID) : std::nullopt;
  if (!agent) {
    // Time spent in other applications is recorded as an entry without agent or probe values, so
    // the history shows the gap. Nothing is read from that application.
    records_.imeObservationHistory.record(elapsed, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    publish(imeObservationReport_, records_.imeObservationHistory.report());
    return;
  }
  // 5.
  const std::int32_t pid = front->pid;
  const std::string generation = imeObservationGeneration_;
  // Read now, together with the elapsed time, so that both describe the moment of the sample and
  // not the later moment when the probe returns.
  const bool knownASCII = keyboardSourceIsKnownASCII();
  imeObservationInFlight_ = true;
  // 6.
  auto deliver = lifetime_.guard([this, pid, generation, knownASCII, elapsed, agent](IMEProbe probe) {
    // The generation is compared before the in-flight flag is cleared. In the other order, a late
    // probe of a stopped recording would clear the flag that belongs to a probe of the new one.
    if (imeObservationGeneration_ != generation) return;
    imeObservationInFlight_ = false;
    if (!isObservingIME_) return;
    const auto frontNow = desktop().applications().frontmostApplication();
    // If another process came to the front during the probe, the result is dropped, because it can
    // no longer be tied to the foreground application.
    if (!frontNow || frontNow->pid != pid) return;
    std::optional<std::string_view> role;
    if (probe.role) role = *probe.role;
    records_.imeObservationHistory.record(elapsed, agent, role, probe.result, probe.marked, knownASCII);
    publish(imeObservationReport_, records_.imeObservationHistory.report());
  });
  mainExecutor().runInBackground([pid, deliver]() mutable {
    const IMEProbe probe = probeIME(pid);
    post([deliver, probe]() mutable { deliver(probe); });
  });
}

void DesktopCommandMonitor::updateInputMode() {
  std::string description;
  // Only the description shown to the user is chosen here. The ASCII test comes first, and a
  // source that is neither known ASCII nor the known Japanese one gets the text for unverified
  // input methods.
  if (keyboardSourceIsKnownASCII()) {
    description = "ASCII input: Activation is possible even when the composition range cannot be read.";
  } else if (knownJapaneseSourceID()) {
    description =
        "Google Japanese Input (Hiragana): Supported Codex versions check the candidate window immediately before "
        "acting. During composition, the original Return confirms it. Activation requires closed candidates and "
        "verified editor, content, and input state. Return is not changed to Shift+Return. " +
        shortcutText(KelvoReturnShortcut::command) +
        " stops during composition; confirm and try again. Unknown states also stop without normal sending.";
  } else {
    description =
        "This input method is unverified. A recognized /kelvo command stops without normal sending if composition "
        "confirmation cannot be verified.";
  }
  publish(inputModeDescription_,
          description + "\nInput method identity (foreground app observation): " + inputSourceIdentityDescription());
}

}  // namespace kelvo
