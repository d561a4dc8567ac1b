// Identifying the Codex conversation a captured command was typed in: Codex's own copy-link
// shortcut is posted to the Codex process twice, both fresh links on the clipboard must name the
// same thread, the thread is resolved to a transcript on disk, the user's clipboard is put back,
// and only then is the command removed from the editor. Every step proves again that the capture's
// window, editor, text and input state still hold; any failure stops the command with the text
// kept in the editor.

#include "Kelvo/Monitor/ConversationClipboardCapture.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"

namespace kelvo {

using platform::desktop;

namespace {

constexpr Duration windowCheckBudget = std::chrono::milliseconds(160);
constexpr Duration pollInterval = std::chrono::milliseconds(20);
constexpr Duration copyWait = std::chrono::seconds(1);
constexpr Duration pollCheckLimit = std::chrono::milliseconds(200);
constexpr Duration retryReserve = std::chrono::milliseconds(35);
// A link that comes after the copy wait is still watched for until this long after its post.
constexpr Duration lateCopyWait = std::chrono::seconds(2);
// An earlier run settles its clipboard within its late-copy watch and its resolution.
constexpr Duration clipboardTurnWait = std::chrono::seconds(3);

std::int64_t wholeMilliseconds(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

// A task sleep that answers false when the task was cancelled or its monitor is gone.
Task<bool> pauseFor(Duration d, LifeToken alive) {
  try {
    co_await sleep(d);
  } catch (const CancellationError&) {
    co_return false;
  }
  co_return static_cast<bool>(alive);
}

// Off the main thread: the catalog scan and the workspace's resolution of the copied id.
ConversationReference resolveCopiedThread(EnvironmentVariables environment, std::string threadID,
                                          DesktopCommandMonitor::ResolveCopiedCodex resolve) {
  const std::string home = homeFolder(environment);
  const auto references =
      ConversationCatalog::discover(ConversationCatalog::defaultRoots(home, environment),
                                    ConversationCatalog::defaultClaudeDesktopRoot(home, environment));
  return resolve(threadID, references);
}

bool sameChord(const CodexCopyShortcut& a, const CodexCopyShortcut& b) { return a == b; }

}  // namespace

void DesktopCommandMonitor::identifyCapturedCodex(CaptureArguments capture,
                                                  std::optional<GoogleWindowCaptureEvidence> evidence) {
  std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.isDone(); });
  tasks_.push_back(spawn(runCodexIdentification(lifetime_.token(), std::move(capture), std::move(evidence))));
}

std::optional<DesktopCommandMonitor::Element> DesktopCommandMonitor::capturedCodexWindow(
    const Element& app, const CaptureArguments& capture, std::optional<Uptime> expires,
    const std::optional<GoogleWindowCaptureEvidence>& evidence) {
  Duration budget = windowCheckBudget;
  if (expires) budget = std::clamp<Duration>(*expires - uptime(), Duration::zero(), windowCheckBudget);
  callbackDeadline_ = uptime() + budget;
  codexValidationMayRetry_ = false;
  callbackActualCannotComplete_ = false;
  callbackReadFailed_ = false;
  callbackFailureDescription_.reset();

  const auto reason = [this] { return callbackFailureDescription_.value_or("No attribute value"); };
  const auto retryable = [this] { codexValidationMayRetry_ = callbackActualCannotComplete_; };
  std::optional<Element> window;
  std::string failure;
  do {
    if (!isMonitoring_) {
      failure = "Monitoring stopped";
      break;
    }
    if (commandCaptureID_ != capture.captureID) {
      failure = "Capture generation changed";
      break;
    }
    if (records_.inputGeneration != capture.generation) {
      failure = "Input event generation changed; expected=" + std::to_string(capture.generation) +
                ", actual=" + std::to_string(records_.inputGeneration) + ", last=" + lastInputGenerationEvent_;
      break;
    }
    if (!isTrusted()) {
      failure = "Accessibility not granted";
      break;
    }
    if (hasTerminated(capture.application)) {
      failure = "Original app exited";
      break;
    }
    if (!isFrontmost(capture.application)) {
      failure = "Foreground app changed";
      break;
    }
    const auto focused = elementAttribute(app, "AXFocusedUIElement");
    if (!focused) {
      failure = "Focus unavailable: " + reason();
      retryable();
      break;
    }
    if (!(*focused == capture.focused)) {
      failure = "Focused editor element changed";
      break;
    }
    const auto text = stringAttribute(capture.focused, "AXValue");
    if (!text) {
      failure = "Content unavailable: " + reason();
      retryable();
      break;
    }
    if (*text != capture.text) {
      failure = "Full input mismatch (content not recorded)";
      break;
    }
    const CompositionState state = compositionState(capture.focused);
    if (!evidence) {
      if (state != CompositionState::clear) {
        failure = state == CompositionState::composing ? "Input method has pending composition"
                                                       : "Input method state unknown";
        retryable();
        break;
      }
    } else if (evidence->processID != capture.application.pid || state != CompositionState::unknown ||
               (lastCompositionEvidence_ != MarkedTextEvidence::absent &&
                lastCompositionEvidence_ != MarkedTextEvidence::unsupported) ||
               !googleWindowEvidenceIsCurrent(*evidence, capture.focused)) {
      failure = "State changed or could not be rechecked after the Japanese input window check";
      retryable();
      break;
    }
    if (!codexCopyLayoutIsKnown(evidence)) {
      failure = "Keyboard layout is not ABC/US";
      break;
    }
    const auto focusedWindow = elementAttribute(app, "AXFocusedWindow");
    if (!focusedWindow) {
      failure = "Focused window unavailable: " + reason();
      retryable();
      break;
    }
    if (callbackReadFailed_) {
      failure = "AX read failed: " + callbackFailureDescription_.value_or("No details");
      retryable();
      break;
    }
    window = focusedWindow;
    failure = "Same PID/focus/content/input generation/input method/ABC-US layout/window: Match";
  } while (false);
  records_.codexValidationFailure = failure;
  closeBudget();
  diagnosticFacts_.clear();
  return window;
}

Task<void> DesktopCommandMonitor::runCodexIdentification(LifeToken alive, CaptureArguments capture,
                                                         std::optional<GoogleWindowCaptureEvidence> evidence) {
  // How the clipboard is settled when the run stops.
  enum class Settle { untouched, restore, unclaimed };
  struct Stop {
    std::string message;
    Settle settle = Settle::untouched;
    std::optional<std::int64_t> foreignRevision;  // a second link that named another thread
  };
  const auto halt = [](std::string message, Settle settle = Settle::untouched,
                       std::optional<std::int64_t> foreignRevision = std::nullopt) {
    return Stop{std::move(message), settle, foreignRevision};
  };

  auto& pasteboard = desktop().pasteboard();
  auto& events = desktop().events();
  auto& ax = desktop().accessibility();
  const std::string captureID = capture.captureID;
  const Uptime startUptime = uptime();
  const std::uint64_t markerCountAtStart = records_.observedCopyMarkerEvents;
  int copyNumber = 0;
  std::string stage = "Preparation";
  std::unique_ptr<ConversationClipboardCapture> clipboard;
  std::optional<std::string> firstThreadID;
  Uptime postUptime = startUptime;
  int transientFailures = 0;
  std::optional<Element> window;
  std::optional<CodexCopyShortcut> shortcut;
  std::optional<ConversationReference> reference;
  std::optional<Stop> stop;
  const auto changedExternally = [] {
    return std::string(ClipboardCaptureFailure(ClipboardCaptureFailure::Kind::changedExternally).what());
  };
  const auto clipboardMoved = [&] { return pasteboard.changeCount() != clipboard->expectedChangeCount(); };
  // Leaving without a report (the monitor went away): the user's clipboard still comes back.
  const auto abandon = [&clipboard] {
    if (clipboard) clipboard->restoreIfOwned();
  };

  const Element appElement = ax.applicationElement(capture.application.pid);
  ax.setMessagingTimeout(appElement, axTimeout);

  // An earlier run may still hold a link of its own on the clipboard: it settles first, so the
  // snapshot below is what the user had. The run keeps its turn until it ends, however it ends.
  struct ClipboardTurn {
    DesktopCommandMonitor& monitor;
    LifeToken alive;
    std::string captureID;
    bool held = false;
    ~ClipboardTurn() {
      if (held && alive && monitor.clipboardBorrower_ == captureID) monitor.clipboardBorrower_.reset();
    }
  } turn{*this, alive, captureID};
  while (clipboardBorrower_ && uptime() - startUptime < clipboardTurnWait) {
    if (!co_await pauseFor(pollInterval, alive)) co_return;
    // A newer command took over meanwhile; nothing of this run has touched anything yet.
    if (commandCaptureID_ != captureID) co_return;
  }

  // Preparation.
  if (clipboardBorrower_) stop = halt("An earlier /kelvo is still restoring the clipboard. Stopped.");
  if (!stop) {
    const auto version = targetVersions_.find(Agent::codex);
    if (version == targetVersions_.end() || !CodexCopyShortcutPolicy::isSupportedAppVersion(version->second)) {
      stop = halt("The public copy shortcut has not been verified for this Codex version.");
    }
  }
  if (!stop) {
    const auto assessment = codexKeybindingSettings_->copyAssessmentForUse();
    shortcut = assessment.shortcut;
    if (!shortcut) stop = halt(std::string(assessment.statusDescription()));
  }
  if (!stop) {
    window = capturedCodexWindow(appElement, capture, std::nullopt, evidence);
    if (!window) stop = halt("Couldn't verify the original Codex editor, window, and content.");
  }
  if (!stop) {
    try {
      clipboard = std::make_unique<ConversationClipboardCapture>(pasteboard);
      clipboardBorrower_ = captureID;
      turn.held = true;
    } catch (...) {
      stop = halt(CodexCaptureErrorDescription::message(std::current_exception()));
    }
  }

  // Two copy cycles.
  if (!stop) copyNumber = 1;
  for (int cycle = 0; cycle < 2 && !stop; ++cycle) {
    stage = "Before-copy check";
    const auto again = codexKeybindingSettings_->copyAssessmentForUse();
    if (!again.shortcut || !sameChord(*again.shortcut, *shortcut)) {
      stop = halt("The conversation URL copy shortcut changed. Stopped.", Settle::restore);
      break;
    }
    {
      const auto checked = capturedCodexWindow(appElement, capture, std::nullopt, evidence);
      if (!checked || !(*checked == *window)) {
        if (checked) records_.codexValidationFailure = "Focused window element changed";
        stop = halt("The original input changed while capturing the conversation.", Settle::restore);
        break;
      }
    }
    if (pasteboard.changeCount() != clipboard->expectedChangeCount()) {
      stop = halt(changedExternally(), Settle::restore);
      break;
    }
    auto down = events.makeKeyEvent(shortcut->keyCode, true);
    auto up = events.makeKeyEvent(shortcut->keyCode, false);
    if (!down || !up) {
      stop = halt("Couldn't prepare key events for the public copy action.", Settle::restore);
      break;
    }
    namespace f = platform::eventFlags;
    const std::uint64_t flags = (shortcut->command ? f::command : 0) | (shortcut->option ? f::option : 0) |
                                (shortcut->control ? f::control : 0) | (shortcut->shift ? f::shift : 0);
    for (auto* event : {&*down, &*up}) {
      event->flags = flags;
      event->sourceUserData = ownEventMarker;
      events.postToProcess(capture.application.pid, *event);
    }
    postUptime = uptime();
    stage = "After-copy input check";

    // Poll for the fresh copy.
    for (;;) {
      if (uptime() >= postUptime + copyWait) {
        stop = halt("No fresh conversation URL copy arrived.", Settle::unclaimed);
        break;
      }
      if (!co_await pauseFor(pollInterval, alive)) {
        abandon();
        co_return;
      }
      // The wait for the copy is over: no window check can run in the time left.
      if (uptime() + retryReserve >= postUptime + copyWait && !clipboardMoved()) {
        stop = halt("No fresh conversation URL copy arrived.", Settle::unclaimed);
        break;
      }
      const Uptime checkStart = uptime();
      const Uptime deadline = std::min(checkStart + pollCheckLimit, postUptime + copyWait);
      bool passed = false;
      for (int tries = 0; tries < 3 && uptime() < deadline; ++tries) {
        const auto checked = capturedCodexWindow(appElement, capture, deadline, evidence);
        if (checked && *checked == *window && uptime() < deadline) {
          passed = true;
          break;
        }
        if (checked && !(*checked == *window)) records_.codexValidationFailure = "Focused window element changed";
        if (!codexValidationMayRetry_) break;
        ++transientFailures;
        if (!(uptime() + retryReserve < deadline)) break;
        if (!co_await pauseFor(pollInterval, alive)) {
          abandon();
          co_return;
        }
      }
      if (!passed) {
        stop = halt(codexValidationMayRetry_ ? "Couldn't read Codex input state within the time limit. Stopped."
                                             : "The original input state became unverifiable during copying.",
                    Settle::unclaimed);
        break;
      }
      stage = "Fresh copy result check";
      std::optional<ConversationClipboardCapture::FreshText> fresh;
      try {
        fresh = clipboard->freshText();
      } catch (...) {
        stop = halt(CodexCaptureErrorDescription::message(std::current_exception()), Settle::unclaimed);
        break;
      }
      if (!fresh) continue;
      const auto threadID = CodexDeepLink::threadID(fresh->text);
      if (!threadID) {
        stop = halt(
            "Couldn't verify a fresh local conversation URL. Other hosts and URLs with extra parameters are "
            "unsupported.",
            Settle::unclaimed);
        break;
      }
      if (firstThreadID && *threadID != *firstThreadID) {
        stop = halt("The two copies returned different conversations.", Settle::unclaimed, fresh->revision);
        break;
      }
      if (fresh->revision == clipboard->expectedChangeCount() || pasteboard.changeCount() != fresh->revision) {
        stop = halt(changedExternally(), Settle::unclaimed);
        break;
      }
      clipboard->claim(fresh->revision);
      if (!firstThreadID) {
        firstThreadID = threadID;
        copyNumber = 2;
      }
      break;
    }
  }

  // Resolution.
  if (!stop) {
    stage = "ID and transcript verification";
    try {
      reference = co_await background(resolveCopiedThread, environment_, *firstThreadID, resolveCopiedCodex);
    } catch (...) {
      stop = halt(CodexCaptureErrorDescription::message(std::current_exception()), Settle::restore);
    }
    if (!alive) {
      abandon();
      co_return;
    }
  }
  if (!stop && pasteboard.changeCount() != clipboard->expectedChangeCount()) {
    stop = halt(changedExternally(), Settle::restore);
  }
  if (!stop) {
    const auto checked = capturedCodexWindow(appElement, capture, std::nullopt, evidence);
    if (!checked || !(*checked == *window)) {
      if (checked) records_.codexValidationFailure = "Focused window element changed";
      stop = halt("The original input changed during conversation verification.", Settle::restore);
    }
  }
  if (!stop) {
    stage = "Clipboard restoration";
    if (!clipboard->restoreIfOwned()) stop = halt("Couldn't safely restore the clipboard.", Settle::restore);
  }

  if (!stop) {
    capturedCodexReference_ = CapturedCodexReference{captureID, *reference};
    records_.codexRouteDiagnostic =
        "Public URL copy: Two fresh results match the same local ID / Unique transcript match / Original clipboard "
        "restored / Transient AX failures=" +
        std::to_string(transientFailures);
    if (commandCaptureID_ != captureID) co_return;
    // The removal expects the input source in use now, as the identification already proved that
    // nothing else changed.
    CaptureArguments removal = capture;
    removal.inputSourceID.reset();
    performRemoval(removal, evidence, window);
    co_return;
  }

  // The failure report: settle the clipboard first.
  std::string clipboardChanged = "Not retrieved";
  bool restored = false;
  bool ownedCopy = clipboard && clipboard->ownedChangeCount().has_value();
  const bool unclaimed = stop->settle == Settle::unclaimed;
  bool restoreAttempted = false;
  if (stop->settle == Settle::restore) {
    clipboardChanged = clipboardMoved() ? "true" : "false";
    restoreAttempted = ownedCopy && !clipboardMoved();
    restored = clipboard->restoreIfOwned();
  } else if (unclaimed) {
    while (pasteboard.changeCount() == clipboard->expectedChangeCount() && uptime() < postUptime + copyWait) {
      if (!co_await pauseFor(pollInterval, alive)) {
        abandon();
        co_return;
      }
    }
    clipboardChanged = clipboardMoved() ? "true" : "false";
    // Once a copy of this capture is on the clipboard, every way out puts the user's clipboard
    // back while it still holds what the capture put there. A second link naming another thread,
    // or a late second link naming the same thread, answered the capture's own shortcut, so it
    // is claimed before the restore; anything else on the clipboard is left alone.
    // A first link that arrives after the run stopped answered the shortcut just the same: it is a
    // link of Codex, and the user's clipboard goes back in its place.
    if (clipboard && copyNumber > 0 && clipboardMoved()) {
      std::optional<std::int64_t> answer = ownedCopy ? stop->foreignRevision : std::nullopt;
      if (!answer) {
        try {
          if (auto fresh = clipboard->freshText()) {
            const auto id = CodexDeepLink::threadID(fresh->text);
            if (id && (!firstThreadID || *id == *firstThreadID)) answer = fresh->revision;
          }
        } catch (const ClipboardCaptureFailure&) {
        }
      }
      if (answer && pasteboard.changeCount() == *answer) clipboard->claim(*answer);
    }
    ownedCopy = clipboard && clipboard->ownedChangeCount().has_value();
    restoreAttempted = ownedCopy && !clipboardMoved();
    if (restoreAttempted) restored = clipboard->restoreIfOwned();
  }
  if (commandCaptureID_ == captureID) {
    reportIdentificationFailure(captureID, stop->message, copyNumber, stage, startUptime, markerCountAtStart,
                                transientFailures, clipboardChanged, restored, unclaimed, restoreAttempted);
  }

  // A link that answers this run's shortcut after the wait must not keep the user's clipboard
  // either: it is watched for a little longer, with the clipboard still this run's to settle.
  if (!unclaimed || !clipboard || copyNumber == 0 || clipboardMoved()) co_return;
  while (uptime() < postUptime + lateCopyWait) {
    if (!co_await pauseFor(pollInterval, alive)) {
      abandon();
      co_return;
    }
    if (!clipboardMoved()) continue;
    try {
      const auto fresh = clipboard->freshText();
      const auto id = fresh ? CodexDeepLink::threadID(fresh->text) : std::nullopt;
      if (id && (!firstThreadID || *id == *firstThreadID) && pasteboard.changeCount() == fresh->revision) {
        clipboard->claim(fresh->revision);
        if (clipboard->restoreIfOwned() && commandCaptureID_ == captureID) {
          records_.codexRouteDiagnostic += "\nDelayed URL copy: Original clipboard restored";
        }
      }
    } catch (const ClipboardCaptureFailure&) {
    }
    co_return;
  }
}

void DesktopCommandMonitor::reportIdentificationFailure(const std::string& captureID, const std::string& message,
                                                        int copyNumber, const std::string& stage, Uptime startUptime,
                                                        std::uint64_t markerCountAtStart, int transientFailures,
                                                        const std::string& clipboardChanged, bool restored,
                                                        bool unclaimed, bool restoreAttempted) {
  capturedCodexReference_.reset();
  const std::string details =
      "copy=" + std::to_string(copyNumber) + ", stage=" + stage +
      ", elapsed_ms=" + std::to_string(wholeMilliseconds(uptime() - startUptime)) +
      ", own_marker_events=" + std::to_string(records_.observedCopyMarkerEvents - markerCountAtStart) +
      ", transient_ax_failures=" + std::to_string(transientFailures) + ", clipboard_changed=" + clipboardChanged +
      ", restore_write_succeeded=" + (restored ? "true" : "false") +
      ", unclaimed_copy=" + (unclaimed ? "true" : "false") + "\nState check: " + records_.codexValidationFailure;
  records_.codexRouteDiagnostic = "Public URL copy: Stopped / " + message + "\n" + details;
  std::string description = message + " The original /kelvo was not removed or sent.";
  if (unclaimed && !restored) {
    description +=
        " The copy result could not be safely verified, so the original clipboard was not restored. A delayed URL copy "
        "may still arrive.";
  } else if (restoreAttempted && !restored) {
    description += " The original clipboard could not be restored.";
  }
  publish(commandRemovalDescription_, description);
  publish(status_, description);
  reportCaptureFailure(captureID, Agent::codex, description, details);
}

}  // namespace kelvo
