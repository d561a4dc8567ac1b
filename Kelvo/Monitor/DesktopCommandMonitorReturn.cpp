// The decision taken for every event the tap delivers: almost every event only updates counters
// and passes; a fresh Return in the Codex or Claude editor is read within its budget and passed,
// captured or stopped.

#include <ctime>

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Support/Digest.h"

namespace kelvo {

using platform::desktop;
using platform::Event;
using platform::EventType;

namespace {

constexpr std::int64_t returnKey = 36;
constexpr std::int64_t keypadEnterKey = 76;
constexpr std::int64_t copyKey = 37;
// Both limits count from t0. The first becomes the deadline for the accessibility reads; the
// second is tested once, just before a capture is committed. A press that has taken 170 ms with no
// failed read can therefore still be captured, while one at exactly 180 ms is stopped, since the
// test is a strict less-than.
constexpr Duration returnBudget = std::chrono::milliseconds(160);
constexpr Duration captureLimit = std::chrono::milliseconds(180);

bool isReturnKey(std::int64_t keyCode) { return keyCode == returnKey || keyCode == keypadEnterKey; }

// The extended ISO 8601 form in UTC without fractions of a second.
std::string isoDate(WallTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  // gmtime_r fills the caller's own struct, where plain gmtime would hand out storage shared with
  // other callers.
  gmtime_r(&t, &parts);
  // A date with a four-digit year takes 20 characters plus the terminator, so 32 bytes leave room.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

// Fractions are cut, not rounded: 12.9 ms reads "12". A negative duration reads "0".
std::string wholeMillisecondsText(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

}  // namespace

// True swallows the event, false lets it go on to its application. The checks run from cheapest to
// dearest: counters, suppression and key tests come first, and accessibility reads are reached
// only by a fresh Return in a supported application with a supported shortcut.
bool DesktopCommandMonitor::handle(EventType type, const Event& event) {
  // 1. The application's own posted keys pass uncounted, but only when they come from this very
  // process: another program cannot borrow the marker to slip input past the monitor.
  if (event.sourceUserData == ownEventMarker && event.sourcePid == desktop().ownPid()) {
    // Counted apart from inputGeneration, so keys Kelvo posts itself don't look like new user
    // input to a running capture.
    ++records_.observedCopyMarkerEvents;
    return false;
  }

  // 2. The system disabled the tap.
  if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) {
    const std::string reason = type == EventType::tapDisabledByTimeout
                                   ? "Monitoring stopped because a read took too long. Resume monitoring to try again."
                                   : "macOS stopped monitoring. Check permissions and resume monitoring.";
    // The closure holds its own copy of the reason because it may run after this call has
    // returned. isTrusted() is asked when the closure runs, not when the event arrives.
    schedule([this, reason] { stop(reason, isTrusted()); });
    return false;
  }

  const std::string sourceWord = event.sourcePid == desktop().ownPid() ? "Kelvo"
                                 : event.sourcePid == 0                ? "zero"
                                                                       : "other";

  // 3. Modifier changes and mouse presses.
  if (type == EventType::flagsChanged || type == EventType::leftMouseDown || type == EventType::rightMouseDown ||
      type == EventType::otherMouseDown) {
    // beginSuppression arms this allowance with the shortcut of the swallowed Return. When consume
    // accepts the change, such as Command being let go after a captured Command+Return, it leaves
    // before the generation is raised, so the running capture doesn't see the release as fresh
    // input.
    if (type == EventType::flagsChanged &&
        commandReleaseAllowance_.consume(event.keyCode, returnModifiers(event.flags))) {
      return false;
    }
    // A modifier change the allowance didn't accept, or a mouse press, is real input: it ends the
    // allowance and raises the generation.
    commandReleaseAllowance_.cancel();
    ++records_.inputGeneration;
    lastInputGenerationEvent_ = "type=" + std::to_string(static_cast<std::uint32_t>(type)) +
                                ", marker=false, source=" + sourceWord + ", modifiers=" + modifierSummary(event.flags);
    return false;
  }

  // 4.
  if (type != EventType::keyDown && type != EventType::keyUp) return false;

  // 5.
  const std::int64_t keyCode = event.keyCode;
  const bool isKeyDown = type == EventType::keyDown;
  const bool isRepeat = isKeyDown && event.autorepeat;
  const ReturnEventPhase phase = !isKeyDown ? ReturnEventPhase::release
                                 : isRepeat ? ReturnEventPhase::repeated
                                            : ReturnEventPhase::press;

  // 6. Suppression of a captured or stopped key's repeats and release.
  if (suppressedKeys_.consumes(keyCode, isKeyDown, isRepeat)) {
    // This branch lies ahead of the counting below, so swallowed repeats and the release leave
    // inputGeneration alone. It also lies ahead of the isMonitoring_ test, so the rest of a
    // swallowed keystroke doesn't depend on monitoring still being on.
    if (suppressedReturnSource_) {
      records_.returnHistory.append(*suppressedReturnSource_, now(), keyCode, phase, ReturnInputClassification::unread,
                                    "Suppressed repeated events for the captured Return", std::nullopt,
                                    digest::makeUUID(), ReturnModifiers());
    }
    // The release ends the keystroke. Repeats keep the source, because later ones still need it
    // for their history entry.
    if (!isKeyDown) suppressedReturnSource_.reset();
    return true;
  }

  // 7.
  const std::uint64_t generationBefore = records_.inputGeneration;
  // Kept with generationBefore so that a Return swallowed into a capture already running can undo
  // its own counting further down.
  const std::string generationEventBefore = lastInputGenerationEvent_;
  if (isKeyDown) {
    // An autorepeat leaves the allowance armed; only a fresh press cancels it. Key releases skip
    // this whole block and are not counted as input.
    if (!isRepeat) commandReleaseAllowance_.cancel();
    // Raised before the monitoring, key and application tests, so a key pressed in an unrelated
    // application counts as well.
    ++records_.inputGeneration;
    lastInputGenerationEvent_ = std::string("keyDown=") +
                                (isReturnKey(keyCode) ? "Return"
                                 : keyCode == copyKey ? "copy-key"
                                                      : "other") +
                                ", repeat=" + (isRepeat ? "true" : "false") + ", marker=false, source=" + sourceWord +
                                ", modifiers=" + modifierSummary(event.flags);
  }

  // 8.
  if (!isMonitoring_ || !isReturnKey(keyCode)) return false;

  // 9.
  const auto front = desktop().applications().frontmostApplication();
  if (!front) return false;
  const auto maybeAgent = KelvoCommandPolicy::source(front->bundleID);
  if (!maybeAgent) return false;
  const Agent agent = *maybeAgent;

  // 10. Repeats and releases that are not suppressed cost no read.
  if (phase != ReturnEventPhase::press) {
    records_.returnHistory.append(agent, now(), keyCode, phase, ReturnInputClassification::unread,
                                  "Passed through without additional AX reads", std::nullopt, digest::makeUUID(),
                                  ReturnModifiers());
    return false;
  }

  // 11. A fresh press of Return in Codex or Claude.
  const Uptime t0 = uptime();
  // Wall time only labels the records. Elapsed time is measured from t0, which a change of the
  // system clock should not disturb.
  const WallTime date = now();
  const std::string attemptID = digest::makeUUID();
  const ReturnModifiers modifiers = returnModifiers(event.flags);
  // The assignment starts a new list, so facts from an earlier press can't leak into this report.
  diagnosticFacts_ = {std::string("Key: ") + (keyCode == returnKey ? "Return" : "Keypad Enter") +
                      " / keyDown / repeat=false"};
  {
    namespace f = platform::eventFlags;
    std::string names;
    // The table fixes the order of the names: Shift and Command held together read
    // "Command+Shift", whichever went down first.
    const std::pair<std::uint64_t, const char*> all[] = {{f::command, "Command"},
                                                         {f::control, "Control"},
                                                         {f::option, "Option"},
                                                         {f::shift, "Shift"},
                                                         {f::function, "Fn"}};
    for (const auto& [flag, name] : all) {
      if (!(event.flags & flag)) continue;
      if (!names.empty()) names += "+";
      names += name;
    }
    recordFact("Modifiers: " + (names.empty() ? std::string("None") : names));
  }

  // Every exit of a fresh press from here on goes through this closure, so diagnostics_ must hold
  // the outcome before it is called. The short outcome is copied before elapsed time and facts are
  // appended; the history gets that copy, and the full text only for command input. Clearing the
  // facts comes last, because the loop still reads them.
  const auto finish = [&](bool swallow, ReturnInputClassification input, bool commandInput) {
    closeBudget();
    const std::string outcome = diagnostics_;
    publishAppend(diagnostics_, "\nElapsed: " + wholeMillisecondsText(uptime() - t0) + "ms");
    publishAppend(diagnostics_, "\n");
    for (std::size_t i = 0; i < diagnosticFacts_.size(); ++i) {
      if (i) publishAppend(diagnostics_, "\n");
      publishAppend(diagnostics_, diagnosticFacts_[i]);
    }
    records_.returnHistory.append(agent, date, keyCode, ReturnEventPhase::press, input, outcome,
                                  commandInput ? std::optional<std::string_view>(diagnostics_) : std::nullopt,
                                  attemptID, modifiers);
    publish(lastCommandDiagnostics_, records_.returnHistory.commandSummary());
    diagnosticFacts_.clear();
    return swallow;
  };
  const auto pass = [&](const std::string& text, ReturnInputClassification input) {
    publish(diagnostics_, label(agent) + text);
    return finish(false, input, false);
  };
  // stopRecognizedReturn has to run first: it writes the text in diagnostics_ that finish then
  // records.
  const auto stopWith = [&](const std::string& reason) {
    stopRecognizedReturn(event, agent, reason);
    return finish(true, ReturnInputClassification::command, true);
  };

  // 12.
  const auto shortcut = returnShortcut(modifiers);
  // Decided from the event's flags alone, so an unsupported combination passes without a single
  // accessibility read.
  if (!shortcut) {
    return pass(" / Only Return and " + shortcutText(KelvoReturnShortcut::command) +
                    " supported / Passed through to original app",
                ReturnInputClassification::unread);
  }

  // 13. No read before the application's accessibility has been prepared.
  const auto preparation = accessibilityPreparations_.find(agent);
  if (preparation == accessibilityPreparations_.end() || !preparation->second.isReady(front->pid)) {
    return pass(" / Editor read preparation: Incomplete / Return: Pass through", ReturnInputClassification::unread);
  }

  // 14.
  callbackDeadline_ = t0 + returnBudget;
  // Cleared for each press that reads. A failure left over from an earlier press would make
  // contextValid false and stop a good command.
  callbackReadFailed_ = false;
  callbackFailureDescription_.reset();

  // 15.
  auto& ax = desktop().accessibility();
  const Element appElement = ax.applicationElement(front->pid);
  // The event waits for this handler's answer, so each element gets its timeout before its first
  // read.
  ax.setMessagingTimeout(appElement, axTimeout);
  const auto focusedRead = attribute(appElement, "AXFocusedUIElement");
  // Three separate cases end here: the read failed, it gave no value, or the value is not an
  // element.
  if (!focusedRead.ok() || !focusedRead.value || !focusedRead.value->asElement()) {
    return pass(" / Focused editor: Unreadable / Return: Pass through", ReturnInputClassification::unread);
  }
  const Element focused = *focusedRead.value->asElement();

  // 16.
  ax.setMessagingTimeout(focused, axTimeout);
  const auto text = stringAttribute(focused, "AXValue");
  // Text that can't be read isn't known to be a command, so the Return passes. It is recorded as
  // unavailable, which sets it apart from the presses where no read of the text was tried.
  if (!text) {
    return pass(" / Full input could not be read as text / Return: Pass through",
                ReturnInputClassification::unavailable);
  }

  // 17.
  const ReturnInputClassification input = classifyReturnInput(*text);
  recordFact("Input: " + DiagnosticSummary::command(*text));

  // 18.
  if (input != ReturnInputClassification::command) {
    // The extra role and class reads only add a fact for diagnosis; an empty input passes whatever
    // they return.
    if (input == ReturnInputClassification::empty) {
      const auto role = stringAttribute(focused, "AXRole");
      const auto classRead = attribute(focused, "AXDOMClassList");
      std::optional<std::vector<std::string>> classes;
      if (classRead.ok() && classRead.value && classRead.value->asStrings()) classes = *classRead.value->asStrings();
      recordFact("Empty input focus: " + DiagnosticSummary::role(role) + " / " + DiagnosticSummary::classes(classes));
    }
    return pass(" / Command syntax mismatch / Return: Pass through", input);
  }

  // The same command again while it is still being captured (the editor may show it until a late
  // update lands): the running capture keeps its attempt, so it finishes its own hand-over and puts
  // the clipboard back; this Return is swallowed as part of it.
  if (captureIsInFlight() && captureInFlight_->pid == front->pid && captureInFlight_->text == *text) {
    // Swallowed, this Return never reaches the editor: it is no input that the running capture's
    // checks must answer for.
    records_.inputGeneration = generationBefore;
    // Example: the running capture stored generation 7, this press raised it to 8, and both values
    // go back to what they were at 7. Without this the capture would find input it can't account
    // for.
    lastInputGenerationEvent_ = generationEventBefore;
    // This second press needs its own suppression, or its repeats and release would reach the
    // editor without the press.
    beginSuppression(event, agent);
    publish(diagnostics_, label(agent) + " / Return: Suppressed / The same /kelvo is still being captured");
    return finish(true, ReturnInputClassification::command, true);
  }

  // 19. A command: a new attempt. A capture still rereading its editor is handed over first.
  handOverRemovalAwaitingReread();
  // Set before the first possible stopWith, whose scheduled failure report is delivered only while
  // this ID is still the current one.
  commandCaptureID_ = attemptID;
  const bool known = isKnownComposer(focused, agent);
  // Claude's answer is reduced to verified or excluded from the one bool. For Codex the finer
  // value is read from lastComposerRecognition_, after isKnownComposer has run.
  const ComposerRecognition recognition = agent == Agent::claude
                                              ? (known ? ComposerRecognition::verified : ComposerRecognition::excluded)
                                              : lastComposerRecognition_;
  // A failed read outweighs a recognised composer, because the recognition may then rest on
  // incomplete data.
  const bool contextValid = known && !callbackReadFailed_;

  // 20.
  switch (resolveEntryDisposition(true, shortcut, recognition, contextValid)) {
    case CommandEntryDisposition::forward:
      // The Return goes through, yet it is recorded as command input, so the history keeps the
      // full diagnostics.
      publishAppend(diagnostics_, " / Unsupported editor: Passed through to original app");
      return finish(false, ReturnInputClassification::command, true);
    case CommandEntryDisposition::stop:
      return stopWith(
          "Couldn't verify the conversation editor. Input was kept without sending. Check Kelvo diagnostics.");
    case CommandEntryDisposition::inspect:
      break;
  }

  // 21.
  capturedCodexReference_.reset();
  // A local copy, so the rechecks below compare with the context found at this press even if the
  // member changes meanwhile.
  const std::optional<CodeCaptureContext> codeContext = detectedCodeContext_;
  // The reports are reset here so that an attempt that ends early doesn't show the results of the
  // one before it.
  publish(commandRemovalDescription_, "This Return: Removal not attempted");
  records_.commandRemovalDiagnostics = "This Return: Not attempted";
  records_.codexRouteDiagnostic = "This Return: Public copy not attempted";
  publish(records_.japaneseAttemptReport,
          "attempt=" + attemptID + ", time=" + isoDate(date) + " / No Shift conversion or replay");

  // 22.
  if (knownJapaneseSourceID()) observeGoogleWindowForCommand();

  // 23.
  const std::string sourceIdentity = inputSourceIdentityDescription();
  // Uses the variant that makes room, so this fact is kept even when the list is already full.
  recordFactDroppingOldest("Input method at Return: " + sourceIdentity);

  // 24.
  const CompositionState composition = compositionState(focused);
  // Copied now because the recheck before confirming calls compositionState again and compares
  // this range with the one then in lastMarkedRangeValue_.
  const std::optional<platform::AXValue> keptRange = lastMarkedRangeValue_;

  // 25.
  if (*shortcut == KelvoReturnShortcut::command && composition == CompositionState::composing) {
    // Only the Command shortcut is refused outright during composition; the other supported
    // shortcut goes on to the confirmation check below.
    return stopWith("Couldn't verify composition confirmation. Confirm composition before pressing " +
                    shortcutText(KelvoReturnShortcut::command) + ". Input is kept.");
  }

  // 26.
  bool allowsConfirmation = true;
  if (composition == CompositionState::composing) {
    allowsConfirmation = googleWindowCompatibilityIsKnown(agent);
  } else if (composition == CompositionState::unknown) {
    // An unknown composition state gets the Japanese input handling only outside regular Claude
    // chat, with a known Japanese source, marked text evidence that is absent or unsupported, and
    // no failed read. That handler's result then decides whether the key is swallowed. If one
    // condition is missing, the state stays unknown and goes to the decision below.
    const bool regularChat = agent == Agent::claude && !codeContext;
    if (!regularChat && knownJapaneseSourceID() &&
        (lastCompositionEvidence_ == MarkedTextEvidence::absent ||
         lastCompositionEvidence_ == MarkedTextEvidence::unsupported) &&
        !callbackReadFailed_) {
      const bool swallow = handleGoogleJapaneseReturn(event, *text, focused, *front, appElement,
                                                      *knownJapaneseSourceID(), agent, codeContext, *shortcut);
      return finish(swallow, ReturnInputClassification::command, true);
    }
  }

  // 27.
  const auto stillFocused = [&] {
    // The frontmost test comes first, so a switched application costs no focus read.
    if (!front || !isFrontmost(*front)) return false;
    const auto again = elementAttribute(appElement, "AXFocusedUIElement");
    return again && *again == focused;
  };
  switch (resolveReturnDecision(composition, false, false, false, *shortcut, allowsConfirmation)) {
    case CommandReturnDecision::probeLineBreak:
    case CommandReturnDecision::stop:
      return stopWith("Couldn't verify whether composition is pending. /kelvo was kept without normal sending.");
    case CommandReturnDecision::confirmComposition: {
      bool same = stillFocused();
      // Each check runs only while the earlier ones held, so the first mismatch spares the
      // remaining reads. An unreadable value counts as a mismatch too, since text is known to hold
      // a string here.
      if (same) same = stringAttribute(focused, "AXValue") == text;
      if (same && codeContext) same = codeContextIsCurrent(*codeContext);
      if (same) same = inputSourceIdentityDescription() == sourceIdentity;
      // Without a range from the first look there is nothing to compare, so confirmation is
      // refused.
      if (same) same = keptRange.has_value();
      if (same) {
        same = compositionState(focused) == CompositionState::composing && lastMarkedRangeValue_ &&
               *lastMarkedRangeValue_ == *keptRange;
      }
      // The flag is tested as well, because a read may have failed even though the compared values
      // agree.
      if (!same || callbackReadFailed_) {
        return stopWith(
            "Couldn't recheck input immediately before composition confirmation. Input was kept without sending.");
      }
      publish(
          diagnostics_,
          label(agent) + " / Composition rechecked / Return: Passed through to confirm composition (Kelvo not opened)");
      // This Return only confirms the composition, so no suppression starts and nothing is
      // captured. The command needs another Return.
      return finish(false, ReturnInputClassification::command, true);
    }
    case CommandReturnDecision::capture:
      break;
  }

  // The reads above took time, so focus and code context are checked again right before the key is
  // taken.
  bool ready = stillFocused();
  if (ready && codeContext) ready = codeContextIsCurrent(*codeContext);
  if (ready) ready = !callbackReadFailed_;
  if (ready) ready = uptime() - t0 < captureLimit;
  // With no receiver set, a swallowed command would lead nowhere, so the press is stopped with a
  // message instead.
  if (ready) ready = static_cast<bool>(onCommand);
  std::optional<KelvoCommand> command;
  if (ready) {
    // isRepeat is false whenever this is reached, as repeats left earlier. A command the policy
    // rejects gives no value and ends in the stop below.
    command = KelvoCommandPolicy::command(front->bundleID, true, true, composition, shortcut, isRepeat, *text);
    ready = command.has_value();
  }
  if (!ready) {
    return stopWith("Couldn't recheck the editor and app before activation. Input was kept without normal sending.");
  }
  beginSuppression(event, agent);
  publish(diagnostics_,
          label(agent) + " / Conversation editor: Match / Input method: Confirmed / Return: Suppressed; show Kelvo");
  // The stored generation already includes this press. If the Return raised it from 11 to 12, the
  // capture holds 12, and the next counted key makes it 13, which shows that the user went on
  // typing.
  CaptureArguments capture{
      commandCaptureID_,     agent, *command, *text, focused, *front, codeContext, records_.inputGeneration,
      currentInputSourceID()};
  publish(commandRemovalDescription_, "Checking the original editor and removing the command.");
  // Must come before the next statement, which moves the capture away and leaves this object
  // without usable contents.
  markCaptureInFlight(capture);
  // The capture runs from the scheduler so the event gets its answer now. The closure is mutable
  // because it moves the arguments on.
  schedule([this, capture = std::move(capture)]() mutable { continueCapture(std::move(capture)); });
  return finish(true, ReturnInputClassification::command, true);
}

// Suppression starts first, so the repeats and release of the stopped key are swallowed with it.
// The message is published at once, while the failure report is scheduled.
bool DesktopCommandMonitor::stopRecognizedReturn(const Event& event, Agent agent, const std::string& reason) {
  beginSuppression(event, agent);
  // A copy, since the member may name a newer attempt by the time the closure runs.
  const std::string captureID = commandCaptureID_;
  capturedCodexReference_.reset();
  publish(commandRemovalDescription_, reason);
  publish(diagnostics_, label(agent) + " / Return: Suppressed / " + reason);
  publish(status_, reason);
  // If another command has taken over in the meantime, the report is dropped, so an old failure
  // can't be shown against the new attempt.
  schedule([this, captureID, agent, reason] {
    if (commandCaptureID_ == captureID) reportCaptureFailure(captureID, agent, reason, "");
  });
  return true;
}

// Sets the three things handle consults afterwards: the key whose repeats and release are
// swallowed, the agent named in their history entries, and the allowance for the modifier release
// that follows.
void DesktopCommandMonitor::beginSuppression(const Event& event, Agent agent) {
  suppressedKeys_.begin(event.keyCode);
  suppressedReturnSource_ = agent;
  commandReleaseAllowance_.arm(returnShortcut(returnModifiers(event.flags)));
}

// Once 40 facts are held, a new one is dropped and the earliest stay.
void DesktopCommandMonitor::recordFact(std::string fact) {
  if (diagnosticFacts_.size() < 40) diagnosticFacts_.push_back(std::move(fact));
}

// At 40 the first fact gives way: a forty-first is kept here and the second becomes the first.
// Order is preserved, and the cap holds.
void DesktopCommandMonitor::recordFactDroppingOldest(std::string fact) {
  if (diagnosticFacts_.size() >= 40) diagnosticFacts_.erase(diagnosticFacts_.begin());
  diagnosticFacts_.push_back(std::move(fact));
}

// With evidence of an input method window the keyboard layout is asked for, since the input source
// would then name the input method and could match neither ID. Without it the input source itself
// must be one of the two layouts.
bool DesktopCommandMonitor::codexCopyLayoutIsKnown(const std::optional<GoogleWindowCaptureEvidence>& evidence) {
  // The copy shortcut names a key by its position on the ABC or US layout.
  const auto id = evidence ? currentKeyboardLayoutID() : currentInputSourceID();
  return id == "com.apple.keylayout.ABC" || id == "com.apple.keylayout.US";
}

}  // namespace kelvo
