// Pressing Claude's Send once on a message that stands in the editor, and confirming that it
// arrived in the destination transcript.

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Platform/Desktop.h"

namespace kelvo {

using platform::AXElement;
using Snapshot = ClaudeDesktopRelaySender::Snapshot;

namespace {

// The pause separates both the Send readings and the receipt checks. Fifteen readings with 14
// pauses between them wait about 2.1 s, and 40 receipt checks with 39 pauses about 5.85 s, plus
// the time the calls take.
constexpr Duration submissionPause = std::chrono::milliseconds(150);
constexpr int sendStateReadings = 15;
constexpr int receiptChecks = 40;

[[noreturn]] void stop(std::string_view message) { throw RelaySendError(std::string(message), false); }

constexpr std::string_view changedState =
    "The Claude conversation, editor, content, attachments, or reply state changed. Stopped and kept the content.";
constexpr std::string_view unreadableEnabled =
    "Couldn't read whether Claude’s Send button is enabled. Stopped and kept the content.";

}  // namespace

std::string ClaudeDesktopRelaySender::describeInput(const std::string& text, const std::string& path,
                                                    const Snapshot& anchor) {
  Snapshot reading;
  // A failed read becomes text here, so collecting the diagnostic cannot replace the submission
  // error that is being reported.
  try {
    reading = snapshot(path, false, AXElement(), AXElement(), AXElement(), false);
  } catch (...) {
    return "Unreadable or not the original route";
  }
  const std::string content = isEmptyComposer(reading.text) ? "Whitespace only"
                              : reading.text == text        ? "Unchanged saved message"
                                                            : "Different content";
  return std::string("Same editor=") + (reading.editor == anchor.editor ? "true" : "false") + " / Content=" + content +
         " / Send=" + reading.sendEnabledDiagnostic + " / Replying=" + (reading.isResponding ? "true" : "false") +
         " / Attachments=" + (reading.hasAttachment ? "true" : "false");
}

// Runs submitPrepared, then records what happened whether it succeeded or failed. The arguments
// are taken by value because the coroutine still needs them after it has been suspended.
Task<void> ClaudeDesktopRelaySender::submitPreparedDraft(std::string text, std::string path, Snapshot anchor,
                                                         ReceiptCheck receiptConfirmed) {
  LifeToken alive = lifetime_.token();
  attemptHistory_.stage(Stage::submission);
  lastSubmissionDiagnostic_ =
      "Preparing / Send enabled=Unread / Press not attempted / Receipt after boundary=Unverified";
  std::string sendEnabledText = "Unread";
  std::string pressResult = "Not attempted";
  const bool withReceipt = static_cast<bool>(receiptConfirmed);
  std::string failure;
  try {
    // The two pointers refer to locals of this coroutine, which stay valid because the submission
    // is awaited here. Through them the press result and Send state survive a throw.
    Task<void> submission = submitPrepared(text, path, anchor, receiptConfirmed, &sendEnabledText, &pressResult);
    co_await std::move(submission);
  } catch (const CancellationError&) {
    // Caught ahead of the general handler so that cancellation is not turned into a
    // RelaySendError.
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Checked before any member is touched, because the sender may have gone away during the await.
  if (!alive) throw CancellationError();
  const bool succeeded = failure.empty();
  // A press that returned an error status counts as pressed too, since its status text replaces
  // "Not attempted".
  lastSubmissionPressed_ = pressResult != "Not attempted";
  // The receipt shows false both after a failure and when no receipt check was supplied. It can be
  // true beside a press that was not attempted, when the receipt was found first.
  lastSubmissionDiagnostic_ = "Send enabled=" + sendEnabledText + " / press AX=" + pressResult +
                              " / Receipt after boundary=" + (succeeded && withReceipt ? "true" : "false") +
                              " / Input: " + describeInput(text, path, anchor);
  if (!succeeded) throw RelaySendError(failure + "\n" + lastSubmissionDiagnostic_, false);
}

Task<void> ClaudeDesktopRelaySender::submitPrepared(std::string text, std::string path, Snapshot anchor,
                                                    ReceiptCheck receiptConfirmed, std::string* sendEnabledText,
                                                    std::string* pressResult) {
  LifeToken alive = lifetime_.token();
  // Each reading must still match the anchor's page and editor and the exact text, with no
  // attachment and no reply running; otherwise the submission stops.
  const auto reading = [&]() {
    Snapshot r = snapshot(path, false, AXElement(), AXElement(), AXElement(), false);
    *sendEnabledText = r.sendEnabledDiagnostic;
    if (!(r.page == anchor.page) || !(r.editor == anchor.editor) || r.text != text || r.hasAttachment ||
        r.isResponding) {
      stop(changedState);
    }
    return r;
  };
  const auto press = [&](const Snapshot& r) {
    if (!r.sendButton) stop(editorVerificationMessage);
    const platform::AXStatus status = platform::desktop().accessibility().performAction(r.sendButton, "AXPress");
    *pressResult = std::to_string(status);
    if (status != 0) stop("Couldn't verify Claude’s send action. Check delivery records without resending.");
  };

  if (receiptConfirmed) {
    co_await checkCancellation();
    // The message may already have arrived; then the submission succeeds without a press.
    if (receiptConfirmed()) co_return;
    for (int attempt = 0; attempt < sendStateReadings; ++attempt) {
      if (attempt > 0) {
        co_await sleep(submissionPause);
        if (!alive) throw CancellationError();
      }
      co_await checkCancellation();
      const Snapshot r1 = reading();
      // sendEnabled has three states. A missing button or a read false waits for the next reading,
      // while an empty value means the state could not be read and stops on the next line.
      if (!r1.sendButton || r1.sendEnabled == false) continue;
      if (!r1.sendEnabled) stop(unreadableEnabled);
      co_await checkCancellation();
      if (receiptConfirmed()) co_return;
      // The second reading confirms the state just before the press, with no suspension between
      // them. A button that is now missing, disabled or different stops the submission instead of
      // waiting again.
      const Snapshot r2 = reading();
      if (!r2.sendButton || r2.sendEnabled == false || !(r2.sendButton == r1.sendButton)) {
        stop("The Claude conversation, editor, content, or Send button changed. Content was kept without sending.");
      }
      if (!r2.sendEnabled) stop(unreadableEnabled);
      // From here each path returns or throws, so the outer loop can never press a second time.
      press(r1);
      // The first check follows the press at once; the pauses come only between checks.
      for (int check = 0; check < receiptChecks; ++check) {
        if (check > 0) {
          co_await sleep(submissionPause);
          if (!alive) throw CancellationError();
        }
        co_await checkCancellation();
        if (receiptConfirmed()) co_return;
      }
      stop(
          "Claude’s Send action was attempted, but delivery is not confirmed in the destination record. "
          "The message is kept; no automatic resend.");
    }
    stop("Couldn't confirm that Claude’s Send button became enabled. The editor content is kept.");
  }

  // Without a receipt check, success means only that the press returned status 0. This loop pauses
  // before its first reading too, so it can wait up to 15 times 150 ms, or 2.25 s.
  for (int attempt = 0; attempt < sendStateReadings; ++attempt) {
    co_await sleep(submissionPause);
    if (!alive) throw CancellationError();
    const Snapshot r1 = reading();
    if (!r1.sendButton || r1.sendEnabled == false) continue;
    if (!r1.sendEnabled) stop(unreadableEnabled);
    const Snapshot r2 = reading();
    // Tested ahead of the next condition so that an unreadable state gets its own message, even if
    // the button differs as well.
    if (r2.sendButton && !r2.sendEnabled) stop(unreadableEnabled);
    if (!r2.sendButton || r2.sendEnabled == false || !(r2.sendButton == r1.sendButton)) {
      stop("Couldn't confirm that Claude’s Send button became enabled. Message content is kept.");
    }
    press(r1);
    co_return;
  }
  stop("Couldn't confirm that Claude’s Send button became enabled. Message content is kept.");
}

}  // namespace kelvo
