// After a captured Return: the continuation on the next turn of the main loop, the removal of the
// command from its editor with its read-back and delayed rereads, the completion that hands the
// command to the workspace, and the failure report of a stopped command.

#include "Kelvo/Monitor/DesktopCommandMonitor.h"

namespace kelvo {

using platform::AXValue;
using platform::desktop;

namespace {

// Covers all the accessibility work of performRemoval(), from the rechecks to the write and
// read-back. The texts in hasAXBudget() name this number, so the two have to change together.
constexpr Duration removalBudget = std::chrono::milliseconds(160);
// Used twice: as the wait before each reread and as the longest time that one reread may spend.
constexpr Duration rereadInterval = std::chrono::milliseconds(50);
// Three rereads fall due after 50, 100 and 150 ms at the earliest. The rest of the window absorbs
// late timers and slow reads.
constexpr Duration rereadWindow = std::chrono::milliseconds(250);
constexpr Duration captureInFlightLimit = std::chrono::seconds(10);

}  // namespace

bool DesktopCommandMonitor::captureIsInFlight() const {
  // A capture a newer attempt replaced ends in nothing, so it holds up nothing either.
  if (!captureInFlight_ || captureInFlight_->captureID != commandCaptureID_) return false;
  // One that wrote its editor and rereads it is alive whatever its age (its identification may
  // have waited long for the catalog): its rereads end within their own window, and a Return
  // that took over now would hand its command over a second time.
  if (removalAwaitingReread_ && removalAwaitingReread_->captureID == captureInFlight_->captureID) return true;
  // Every other capture ends within a few seconds; past that a lost end must not block new
  // commands.
  return uptime() - captureInFlight_->began < captureInFlightLimit;
}

void DesktopCommandMonitor::markCaptureInFlight(const CaptureArguments& capture) {
  // A capture can come through here twice, before and after its conversation is identified.
  // Keeping the first record keeps its start time, so the age limit covers the whole capture.
  if (captureInFlight_ && captureInFlight_->captureID == capture.captureID) return;
  captureInFlight_ = CaptureInFlight{capture.captureID, capture.application.pid, capture.text, uptime()};
}

void DesktopCommandMonitor::endCaptureInFlight(const std::string& captureID) {
  // The ID check keeps the late end of an old capture from clearing the record of a newer one.
  if (captureInFlight_ && captureInFlight_->captureID == captureID) captureInFlight_.reset();
}

// Has to run while commandCaptureID_ still names the waiting capture, or the command is dropped at
// the ID check. The newer Return must then replace that ID, because the reread already scheduled
// checks nothing else before it completes the capture.
void DesktopCommandMonitor::handOverRemovalAwaitingReread() {
  if (!removalAwaitingReread_) return;
  const CaptureArguments capture = std::move(*removalAwaitingReread_);
  removalAwaitingReread_.reset();
  if (commandCaptureID_ != capture.captureID) return;
  // The write has been made: the command is handed over now, without the proof that the editor
  // emptied, so the workspace opens a preview and sends nothing by itself.
  records_.commandRemovalDiagnostics += " / Recheck stopped: A newer /kelvo Return arrived";
  // The last two arguments say that the origin is not confirmed and that the callback waits for a
  // later turn, so the workspace does not run inside the handling of the newer Return.
  completeCapturedCommand(capture.captureID, capture.agent, capture.command, CommandRemovalOutcome::verificationFailed,
                          capture.codeContext, false, true);
}

void DesktopCommandMonitor::continueCapture(CaptureArguments capture) {
  // This runs later than the Return that scheduled it, so a newer attempt may have taken over. The
  // older one then ends without a message.
  if (commandCaptureID_ != capture.captureID) return;
  markCaptureInFlight(capture);
  if (capture.agent == Agent::codex) {
    // The reference belongs to one capture. It is cleared before identification starts, so a
    // failed identification cannot leave an earlier conversation in place.
    capturedCodexReference_.reset();
    records_.codexValidationFailure = "Not attempted";
    publish(commandRemovalDescription_,
            "Checking the current Codex conversation using its public copy action. Input has not been removed.");
    // The conversation is identified before the editor is touched, so the command is still in
    // place while this runs.
    identifyCapturedCodex(std::move(capture), std::nullopt);
    return;
  }
  performRemoval(capture, std::nullopt, std::nullopt);
}

void DesktopCommandMonitor::finishCapturedCommand(CaptureArguments capture,
                                                  std::optional<GoogleWindowCaptureEvidence> evidence,
                                                  bool codexIdentified, std::optional<Element> verifiedWindow) {
  if (commandCaptureID_ != capture.captureID) return;
  markCaptureInFlight(capture);
  // A Codex capture gets past this point only with codexIdentified set, so the first call starts
  // the identification and a later one goes on to the removal. The evidence travels along, because
  // the removal has to check it again.
  if (capture.agent == Agent::codex && !codexIdentified) {
    capturedCodexReference_.reset();
    records_.codexValidationFailure = "Not attempted";
    publish(commandRemovalDescription_,
            "Checking the current Codex conversation using its public copy action. Input has not been removed.");
    identifyCapturedCodex(std::move(capture), std::move(evidence));
    return;
  }
  performRemoval(capture, evidence, verifiedWindow);
}

// Runs in one go on the main loop and ends in one of three ways: a reported failure, a scheduled
// reread or a completed command. Each exit calls endStep, so no deadline or failure flag leaks
// into later reads.
void DesktopCommandMonitor::performRemoval(const CaptureArguments& capture,
                                           const std::optional<GoogleWindowCaptureEvidence>& evidence,
                                           std::optional<Element> givenWindow) {
  auto& ax = desktop().accessibility();
  // R1.
  openBudget(removalBudget);
  diagnosticFacts_.clear();
  const Element appElement = ax.applicationElement(capture.application.pid);
  // Set before any read of the application element, so that a hanging application cannot hold up
  // the main loop beyond the timeout.
  ax.setMessagingTimeout(appElement, axTimeout);
  const auto endStep = [this] {
    closeBudget();
    diagnosticFacts_.clear();
  };

  // R2.
  if (evidence) {
    // Japanese evidence was gathered before this turn and may be out of date. It is checked before
    // anything is written, so on a mismatch the command stays in the editor.
    bool current = googleWindowEvidenceIsCurrent(*evidence, capture.focused);
    if (current) {
      const auto focusedNow = elementAttribute(appElement, "AXFocusedUIElement");
      // A read that failed during the evidence check counts as a mismatch too, even if the focus
      // looks right.
      current = focusedNow && *focusedNow == capture.focused && !callbackReadFailed_;
    }
    if (!current) {
      publishAppend(diagnostics_,
                    "\nJapanese Return: Limited compatibility could not be rechecked before handoff; activation "
                    "and removal stopped.");
      const std::string sentence = "Couldn't recheck Japanese input. Command removal and handoff stopped.";
      publish(commandRemovalDescription_, sentence);
      publish(status_, sentence);
      reportCaptureFailure(capture.captureID, capture.agent, sentence, "");
      endStep();
      return;
    }
  }

  // R3. The removal context.
  std::optional<RemovalVerificationContext> context;
  {
    // Values taken at capture time come first, and the current ones are a last resort. A window or
    // input source read only now can show that nothing changes from here on, but not that nothing
    // changed since the Return.
    std::optional<Element> window = givenWindow;
    if (!window && evidence) window = evidence->window;
    if (!window && !evidence) window = elementAttribute(appElement, "AXFocusedWindow");
    std::optional<std::string> sourceID = capture.inputSourceID;
    if (!sourceID && evidence) sourceID = evidence->inputSourceID;
    if (!sourceID) sourceID = currentInputSourceID();
    // Without a window, an input source or a clean set of reads there is no context.
    // isSameFocusedEditor then answers false, and so does removalOriginIsCurrent().
    if (window && sourceID && !callbackReadFailed_) {
      context = RemovalVerificationContext{*window, capture.generation, *sourceID};
    }
  }

  // R4.
  std::optional<AXStatus> writeResult;
  CommandRemovalReadback readback = CommandRemovalReadback::notAttempted;
  const auto isSameFocusedEditor = [&] {
    // The monitor and process checks come first because they need no element reads. They can turn
    // the removal down before any of the budget is spent.
    if (!isMonitoring_ || !isTrusted() || hasTerminated(capture.application) || !isFrontmost(capture.application)) {
      return false;
    }
    const auto focusedNow = elementAttribute(appElement, "AXFocusedUIElement");
    if (!focusedNow) return false;
    const auto windowNow = elementAttribute(appElement, "AXFocusedWindow");
    if (!windowNow) return false;
    if (!context || callbackReadFailed_) return false;
    // The generation was noted at capture. A different number means that input was recorded in
    // between, so the editor may no longer hold just the captured command.
    if (records_.inputGeneration != context->generation) return false;
    const auto sourceNow = currentInputSourceID();
    if (!sourceNow || *sourceNow != context->inputSourceID) return false;
    if (!(*focusedNow == capture.focused) || !(*windowNow == context->window)) return false;
    if (capture.codeContext && !codeContextIsCurrent(*capture.codeContext)) return false;
    // Ending with the budget check means that a yes also promises time for the next read.
    return hasAXBudget();
  };
  const auto readText = [&] { return stringAttribute(capture.focused, "AXValue"); };
  const auto writeEmpty = [&] {
    // The write below does not pass through attribute(), so the budget is checked here and the
    // result recorded by hand.
    if (!hasAXBudget()) return false;
    // Composition is checked right before the write, because replacing the value while text is
    // being composed would disturb the input method.
    const CompositionState state = compositionState(capture.focused);
    if (evidence) {
      // With evidence, the state is expected to be unknown, and the evidence stands in for the
      // missing certainty. Marked text or a failed marker read still blocks the write, as does a
      // state that has changed to clear or composing.
      if (!googleWindowEvidenceIsCurrent(*evidence, capture.focused) || state != CompositionState::unknown ||
          (lastCompositionEvidence_ != MarkedTextEvidence::absent &&
           lastCompositionEvidence_ != MarkedTextEvidence::unsupported)) {
        return false;
      }
    } else if (state != CompositionState::clear) {
      return false;
    }
    if (capture.codeContext && !codeContextIsCurrent(*capture.codeContext)) return false;
    // The helpers above report some failures only through the shared flag, so it is tested once
    // more before the one step that changes the editor.
    if (callbackReadFailed_) return false;
    const AXStatus status = ax.setAttribute(capture.focused, "AXValue", AXValue::string(""));
    // Stored whatever the status is, so a write that the application refused still counts as
    // attempted.
    writeResult = status;
    recordAXResult(status);
    return status == platform::ax::success;
  };
  const auto outcome = CommandRemoval::perform(capture.text, isSameFocusedEditor, readText, writeEmpty,
                                               [&](CommandRemovalReadback observed) { readback = observed; });

  // R5. A Codex or Japanese-input capture is handed over only once the command was removable.
  if ((capture.agent == Agent::codex || evidence) && !writeResult) {
    publishAppend(diagnostics_,
                  "\nContent, focus, or input method verification failed before removal; activation also stopped.");
    const std::string sentence = "Couldn't recheck input state. Command removal and handoff stopped.";
    publish(commandRemovalDescription_, sentence);
    publish(status_, sentence);
    reportCaptureFailure(capture.captureID, capture.agent, sentence, "");
    endStep();
    return;
  }

  // R6.
  records_.commandRemovalDiagnostics =
      "Write AX=" + (writeResult ? std::to_string(*writeResult) : std::string("Not attempted")) +
      ", immediate read=" + std::string(rawValue(readback)) +
      ", AX failure=" + callbackFailureDescription_.value_or("None");

  // R7.
  if (writeResult && canRetryReadOnly(readback) && outcome != CommandRemovalOutcome::cleared) {
    // Set before the timer starts, so captureIsInFlight() keeps this capture alive and a newer
    // Return can find it to hand it over.
    removalAwaitingReread_ = capture;
    verifyRemovalLater(capture, 3, uptime() + rereadWindow, context);
  } else {
    // The origin is checked only for a cleared command, which saves the reads in other cases. It
    // relies on the budget opened in R1, so endStep has to come after it.
    const bool origin = outcome == CommandRemovalOutcome::cleared &&
                        removalOriginIsCurrent(context, capture.focused, capture.application, capture.codeContext);
    completeCapturedCommand(capture.captureID, capture.agent, capture.command, outcome, capture.codeContext, origin);
  }
  // R8.
  endStep();
}

bool DesktopCommandMonitor::removalOriginIsCurrent(const std::optional<RemovalVerificationContext>& context,
                                                   const Element& focused,
                                                   const platform::RunningApplication& application,
                                                   const std::optional<CodeCaptureContext>& codeContext) {
  if (!context || !isMonitoring_ || !isTrusted() || hasTerminated(application) || !isFrontmost(application)) {
    return false;
  }
  // Asked both before and after the element reads. Those take time, and a key press or a switch of
  // the input source in between would make their answers stale.
  const auto sourceMatches = [&] {
    const auto sourceNow = currentInputSourceID();
    return records_.inputGeneration == context->generation && sourceNow && *sourceNow == context->inputSourceID;
  };
  if (!sourceMatches() || callbackReadFailed_) return false;
  auto& ax = desktop().accessibility();
  const Element appElement = ax.applicationElement(application.pid);
  ax.setMessagingTimeout(appElement, axTimeout);
  const auto focusedNow = elementAttribute(appElement, "AXFocusedUIElement");
  if (!focusedNow) return false;
  const auto windowNow = elementAttribute(appElement, "AXFocusedWindow");
  if (!windowNow) return false;
  if (codeContext && !codeContextIsCurrent(*codeContext)) return false;
  // The editor is read again because the read-back that led here is older than the focus and
  // window reads above. Unless the new reading confirms the removal, the origin does not count.
  if (!confirmsRemoval(classifyReadback(stringAttribute(focused, "AXValue"), ""))) return false;
  if (!sourceMatches()) return false;
  if (!(*focusedNow == focused) || !(*windowNow == context->window)) return false;
  return hasAXBudget();
}

void DesktopCommandMonitor::verifyRemovalLater(CaptureArguments capture, int remaining, Uptime expires,
                                               std::optional<RemovalVerificationContext> removalContext) {
  // The capture and the context are moved into the closure, because the caller's copies are gone
  // when the timer fires.
  scheduleAfter(rereadInterval, [this, capture = std::move(capture), remaining, expires,
                                 removalContext = std::move(removalContext)] {
    if (commandCaptureID_ != capture.captureID) return;
    const auto complete = [&](CommandRemovalOutcome outcome, bool origin) {
      completeCapturedCommand(capture.captureID, capture.agent, capture.command, outcome, capture.codeContext, origin);
    };
    // The time limit and the count are both tested, since a busy main loop can run the timer late.
    // The command is still handed over, but as unverified.
    if (remaining <= 0 || uptime() >= expires || !isMonitoring_ || !isTrusted() || hasTerminated(capture.application) ||
        !isFrontmost(capture.application)) {
      records_.commandRemovalDiagnostics += " / Recheck stopped: Time, monitoring, or foreground state changed";
      complete(CommandRemovalOutcome::verificationFailed, false);
      return;
    }
    // Set by hand because this deadline is also capped by the whole window. At 230 ms into the
    // window the interval would reach 280 ms, so the deadline becomes 250 ms and 20 ms are left.
    callbackDeadline_ = std::min(uptime() + rereadInterval, expires);
    callbackReadFailed_ = false;
    callbackFailureDescription_.reset();
    diagnosticFacts_.clear();
    auto& ax = desktop().accessibility();
    const Element appElement = ax.applicationElement(capture.application.pid);
    ax.setMessagingTimeout(appElement, axTimeout);
    const auto focusedNow = elementAttribute(appElement, "AXFocusedUIElement");
    // With another element focused, a reread would say nothing about where the user is now, so the
    // check ends here and the command counts as unverified.
    if (!focusedNow || !(*focusedNow == capture.focused)) {
      records_.commandRemovalDiagnostics += " / Recheck stopped: Original editor focus mismatched or unavailable";
      complete(CommandRemovalOutcome::verificationFailed, false);
    } else {
      const auto readback = classifyReadback(stringAttribute(capture.focused, "AXValue"), capture.text);
      // The count runs down from 3, so 4 minus it numbers the rereads 1, 2 and 3.
      records_.commandRemovalDiagnostics +=
          " / Reread " + std::to_string(4 - remaining) + "=" + std::string(rawValue(readback));
      if (confirmsRemoval(readback) && !callbackReadFailed_) {
        complete(CommandRemovalOutcome::cleared,
                 removalOriginIsCurrent(removalContext, capture.focused, capture.application, capture.codeContext));
      } else if (canRetryReadOnly(readback) && remaining - 1 > 0) {
        verifyRemovalLater(capture, remaining - 1, expires, removalContext);
      } else {
        complete(CommandRemovalOutcome::verificationFailed, false);
      }
    }
    closeBudget();
    diagnosticFacts_.clear();
  });
}

void DesktopCommandMonitor::completeCapturedCommand(const std::string& captureID, Agent agent,
                                                    const KelvoCommand& command, CommandRemovalOutcome result,
                                                    const std::optional<CodeCaptureContext>& codeContext,
                                                    bool originConfirmed, bool deferHandOver) {
  // A capture that was replaced must not reach the workspace, so nothing is published or handed
  // over for it.
  if (commandCaptureID_ != captureID) return;
  // The in-flight record and the waiting reread are released before the callback runs, so the
  // handler already sees this capture as finished.
  endCaptureInFlight(captureID);
  if (removalAwaitingReread_ && removalAwaitingReread_->captureID == captureID) removalAwaitingReread_.reset();
  publish(commandRemovalDescription_, std::string(rawValue(result)));
  if (result == CommandRemovalOutcome::cleared && !originConfirmed) {
    publishAppend(
        commandRemovalDescription_,
        " Command removal in the original conversation could not be rechecked. Opening a preview without automatic "
        "sending.");
  }
  records_.commandRemovalDiagnostics +=
      std::string(" / Source conversation verified for automatic sending=") + (originConfirmed ? "true" : "false");
  publish(status_, label(agent) + " /kelvo received. ");
  publishAppend(diagnostics_, "\n" + label(agent) + " Command removal: " + records_.commandRemovalDiagnostics);
  std::optional<CapturedConversationIdentity> identity;
  if (agent == Agent::codex) {
    // The reference is used only if it carries this capture's ID. Otherwise the identity stays
    // empty, so the workspace cannot be pointed at the conversation of another command.
    if (capturedCodexReference_ && capturedCodexReference_->captureID == captureID) {
      identity = CapturedConversationIdentity::codexReference(capturedCodexReference_->reference);
    }
  } else if (codeContext) {
    identity = CapturedConversationIdentity::claudeDesktopID(codeContext->desktopSessionID);
  }
  capturedCodexReference_.reset();
  failureNotice_.dismiss();
  // The history entry is built from the two published texts, so both must have been set above
  // before this call.
  records_.returnHistory.finish(agent, captureID, status_ + " " + commandRemovalDescription_,
                                records_.commandRemovalDiagnostics);
  publish(lastCommandDiagnostics_, records_.returnHistory.commandSummary());
  // Both conditions are needed. A cleared editor whose conversation could not be confirmed gives
  // false, which matches the preview message published above.
  const bool removed = result == CommandRemovalOutcome::cleared && originConfirmed;
  if (deferHandOver) {
    // The arguments are references that end with this call, so the closure takes copies. The
    // handler is looked up when the closure runs, as it may have been unset by then.
    schedule([this, agent, command, identity, removed] {
      if (!onCommand) return;
      auto callback = onCommand;
      callback(agent, command, identity, removed);
    });
  } else if (onCommand) {
    // Calling a copy keeps the function alive even if the handler replaces or clears onCommand
    // while it runs.
    auto callback = onCommand;
    callback(agent, command, identity, removed);
  }
}

void DesktopCommandMonitor::reportCaptureFailure(const std::string& captureID, Agent source, const std::string& message,
                                                 const std::string& details) {
  // A failure of a replaced capture is dropped, so its notice cannot cover the state of the newer
  // command.
  if (commandCaptureID_ != captureID) return;
  endCaptureInFlight(captureID);
  if (removalAwaitingReread_ && removalAwaitingReread_->captureID == captureID) removalAwaitingReread_.reset();
  // The history is closed before it is read below, so the summary and the notice both describe the
  // finished attempt.
  records_.returnHistory.finish(source, captureID, message, details);
  publish(lastCommandDiagnostics_, records_.returnHistory.commandSummary());
  // The plain label is the fallback for a source with no recorded attempt. Otherwise the notice
  // also names the time and the key.
  std::string context = label(source);
  const auto& attempts = records_.returnHistory.commandAttempts();
  if (const auto it = attempts.find(source); it != attempts.end()) {
    const auto& event = it->second.event;
    context =
        ReturnDiagnosticHistory::timeOfDay(event.timestamp) + " / " + label(source) + " / " + event.keyDescription();
  }
  // The message is copied into the closure because the notice can run this action after the
  // function has returned. Showing the notice does not call onCaptureFailure here; the action
  // does.
  failureNotice_.show(message, context, lifetime_.guard([this, message] {
    if (onCaptureFailure) {
      auto callback = onCaptureFailure;
      callback(message);
    }
  }));
}

}  // namespace kelvo
