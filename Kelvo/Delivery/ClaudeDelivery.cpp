// Delivery into an existing Claude Code conversation, a new conversation, or the draft an
// earlier attempt left in Claude's editor, and the read-only composer diagnosis.

#include <algorithm>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Kelvo/Delivery/ClaudeReadiness.h"
#include "Kelvo/Delivery/DestinationAppLauncher.h"
#include "KelvoCore/Support/Text.h"
#include "Platform/Desktop.h"

namespace kelvo {

using platform::AXElement;
using platform::AXValue;
using Snapshot = ClaudeDesktopRelaySender::Snapshot;

namespace {

// Time given to Claude between a successful open and the first look at its window.
constexpr Duration launchPause = std::chrono::milliseconds(350);
constexpr Duration diagnosisPause = std::chrono::milliseconds(300);
constexpr Duration newPagePause = std::chrono::milliseconds(100);
// With newPagePause this gives the page about 20 x 100 ms = 2 seconds, plus the time the reads
// take.
constexpr int newPageChecks = 20;
constexpr Duration watchPause = std::chrono::milliseconds(500);
// The last check is not followed by a sleep, so the watch sleeps 119 x 500 ms = 59.5 seconds at
// most, plus the time of the lookups.
constexpr int watchChecks = 120;
constexpr std::string_view newConversationPath = "/epitaxy";

bool isTrusted() { return platform::desktop().permissions().isAccessibilityTrusted(); }

// Text alone is not enough: an attachment, a running reply or a present Send button also means
// that the composer is in use.
bool isFreeComposer(const Snapshot& s) {
  return ClaudeDesktopRelaySender::isEmptyComposer(s.text) && !s.sendButton && !s.hasAttachment && !s.isResponding;
}

constexpr std::string_view busyComposer = "Claude has a draft, attachment, or reply in progress. Nothing was changed.";

// The Claude Code references that the catalog ties to a desktop session id.
std::vector<ConversationReference> referencesForDesktopSession(EnvironmentVariables environment,
                                                               std::string desktopSessionID) {
  // Searches the whole catalog and filters it by agent and session id. More than one reference can
  // come back; findCreatedConversation() decides what that means.
  const std::string home = homeFolder(environment);
  std::vector<ConversationReference> matches;
  for (ConversationReference& reference :
       ConversationCatalog::discover(ConversationCatalog::defaultRoots(home, environment),
                                     ConversationCatalog::defaultClaudeDesktopRoot(home, environment))) {
    if (reference.agent == Agent::claude && reference.desktopSessionID == desktopSessionID) {
      matches.push_back(std::move(reference));
    }
  }
  return matches;
}

}  // namespace

// Does not return. Callers rely on this: they dereference an optional right after a check that
// ends in this call.
void ClaudeDesktopRelaySender::editorVerificationFailure(bool canRetry) {
  throw RelaySendError(std::string(editorVerificationMessage), canRetry);
}

std::string ClaudeDesktopRelaySender::DeliveryResult::statusNote() const {
  if (!insertedTextLeftInEditor) return {};
  return "The transfer had already arrived in Claude, so Send was not pressed. The copy this attempt inserted is "
         "still in Claude's editor: clear it there without sending it.";
}

// ---------------------------------------------------------------- an existing conversation

Task<ClaudeDesktopRelaySender::DeliveryResult> ClaudeDesktopRelaySender::performSend(std::string text,
                                                                                     ConversationReference destination,
                                                                                     ReceiptCheck receiptConfirmed) {
  // The token is taken before the first suspension and tested after each co_await, because the
  // sender may be gone by the time the coroutine resumes and its members must not be touched then.
  LifeToken alive = lifetime_.token();
  attemptHistory_.stage(Stage::launch);
  std::optional<ClaudeConversationNavigation::Target> target;
  // A target exists only if the session id does, so passing the check below also makes the later
  // dereference of desktopSessionID valid.
  if (destination.agent == Agent::claude && destination.desktopSessionID) {
    target = ClaudeConversationNavigation::target(*destination.desktopSessionID);
  }
  if (!target || !isTrusted()) {
    throw RelaySendError(
        "Couldn't verify the Claude Desktop Code conversation ID or accessibility permission. Use Copy to recover.",
        false);
  }
  const DestinationAppLauncher::Outcome outcome = co_await DestinationAppLauncher::open(Agent::claude);
  if (!alive) throw CancellationError();
  if (outcome != DestinationAppLauncher::Outcome::opened) {
    throw RelaySendError("Couldn't open Claude. Use Copy to recover.", false);
  }
  co_await sleep(launchPause);
  if (!alive) throw CancellationError();
  Task<AXElement> navigation = navigateToConversation(*destination.desktopSessionID);
  const AXElement window = co_await std::move(navigation);
  if (!alive) throw CancellationError();
  // The window that navigation ended in is passed on, so the delivery stops if another Claude
  // window takes the focus before the write.
  Task<DeliveryResult> delivery = sendToPath(std::move(text), target->path, window, std::move(receiptConfirmed));
  co_return co_await std::move(delivery);
}

Task<ClaudeDesktopRelaySender::DeliveryResult> ClaudeDesktopRelaySender::sendToPath(std::string text, std::string path,
                                                                                    AXElement expectedWindow,
                                                                                    ReceiptCheck receiptConfirmed) {
  // Works in two phases split by the write. The first reads the composer until two snapshots in a
  // row agree and changes nothing; the second writes the text once and hands the agreed snapshot
  // to submitPreparedDraft().
  LifeToken alive = lifetime_.token();
  Snapshot anchor;
  try {
    // The check may be empty, as start() passes it, so it is tested before the call. A transfer
    // that has already arrived ends here with nothing inserted.
    if (receiptConfirmed && receiptConfirmed()) co_return DeliveryResult{};
    // An empty expectedWindow means whichever Claude window has the focus now; it is then held
    // fixed for all reads.
    const AXElement window = expectedWindow ? expectedWindow : focusedClaudeWindow();
    std::optional<Snapshot> remembered;
    // One readiness read. It captures locals by reference, which stay valid because the wait is
    // awaited inside this same coroutine frame.
    std::function<std::optional<Snapshot>(int)> read = [&](int n) -> std::optional<Snapshot> {
      if (!alive) throw CancellationError();
      attemptHistory_.stage(Stage::targetSnapshot);
      if (auto* attempt = attemptHistory_.active()) attempt->readinessReads = n;
      if (!(focusedClaudeWindow() == window)) throw RelaySendError(std::string(windowChangedMessage), false);
      // From the second successful look on, the snapshot is asked for the page and editor already
      // remembered; before that, empty elements leave both open.
      const Snapshot first = snapshot(path, false, window, remembered ? remembered->page : AXElement(),
                                      remembered ? remembered->editor : AXElement(), true);
      if (!isEmptyComposer(first.text) || first.sendButton || first.hasAttachment || first.isResponding) {
        throw RelaySendError(std::string(busyComposer), false);
      }
      // The first acceptable reading fixes page and editor for the whole wait. A later read that
      // finds different ones fails instead of adopting them, so the text cannot land in an editor
      // that appeared midway.
      if (!remembered) {
        remembered = first;
      } else if (!(remembered->page == first.page) || !(remembered->editor == first.editor)) {
        editorVerificationFailure();
      }
      attemptHistory_.stage(Stage::targetRecheck);
      // Looks again at once, pinned to the elements just found, to catch typing, an attachment or
      // a reply that began between the two snapshots.
      const Snapshot second = snapshot(path, false, window, first.page, first.editor, true);
      if (!(second.editor == first.editor) || !(second.page == first.page) || second.text != first.text ||
          second.sendButton || second.hasAttachment || second.isResponding) {
        throw RelaySendError("Claude input state changed. Nothing was changed.", false);
      }
      // The focus is tested before and after the pair of snapshots, since it can move while they
      // are taken.
      if (!(focusedClaudeWindow() == window)) throw RelaySendError(std::string(windowChangedMessage), false);
      return second;
    };
    Task<Snapshot> wait =
        ClaudeReadiness::wait<Snapshot>(ClaudeReadiness::maximumReads, ClaudeReadiness::timeout, std::move(read));
    anchor = co_await std::move(wait);
    if (!alive) throw CancellationError();
  } catch (const CancellationError&) {
    throw;  // the sender went or the task was cancelled: no delivery failure to report
  } catch (const std::exception& error) {
    // Nothing has been written up to here, so even an error raised above with canRetry false is
    // reissued as retryable.
    throw RelaySendError(error.what(), true);
  }

  // From the write on, the text may be in Claude: nothing of it may be retried.
  DeliveryResult result;
  try {
    attemptHistory_.stage(Stage::insertion);
    const platform::AXStatus status =
        platform::desktop().accessibility().setAttribute(anchor.editor, "AXValue", AXValue::string(text));
    // Handed to the history before the test below, whose throw would otherwise skip it.
    attemptHistory_.axFailure("AXValue", status);
    // An error status does not prove that the editor stayed unchanged, so this failure is final
    // and the user is told not to insert again.
    if (status != platform::ax::success) {
      throw RelaySendError(
          "Couldn't verify insertion into Claude. Do not insert again; check the delivery record and editor.", false);
    }
    Task<void> submission = submitPreparedDraft(text, path, anchor, receiptConfirmed);
    co_await std::move(submission);
    if (!alive) throw CancellationError();
    // Read only after the alive test, because lastSubmissionPressed_ is a member. If submission
    // returned without pressing Send, the inserted copy is still in the editor and statusNote()
    // will say so.
    result.sendPressed = lastSubmissionPressed_;
    result.insertedTextLeftInEditor = !lastSubmissionPressed_;
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    // Mirror image of the handler above: whatever went wrong after the write is reissued as not
    // retryable.
    throw RelaySendError(error.what(), false);
  }
  co_return result;
}

// ---------------------------------------------------------------- a new conversation

Task<void> ClaudeDesktopRelaySender::prepareNewPage() {
  // Moves Claude to an empty new-conversation page without inserting text. Failures inside leave
  // as retryable errors, whatever flag they were raised with.
  LifeToken alive = lifetime_.token();
  try {
    if (!isTrusted()) editorVerificationFailure();
    const DestinationAppLauncher::Outcome outcome = co_await DestinationAppLauncher::open(Agent::claude);
    if (!alive) throw CancellationError();
    if (outcome != DestinationAppLauncher::Outcome::opened) editorVerificationFailure();
    co_await sleep(launchPause);
    if (!alive) throw CancellationError();

    const std::optional<std::string> route = currentCodePagePath(AXElement());
    if (!route) editorVerificationFailure();
    const Snapshot first = snapshot(*route, false, AXElement(), AXElement(), AXElement(), false);
    // Comes before the early return below, so a draft already sitting on the new-conversation page
    // stops the transfer too.
    if (!isFreeComposer(first)) throw RelaySendError(std::string(busyComposer), true);
    if (*route == newConversationPath) co_return;

    std::vector<AXElement> candidates;
    for (const AXElement& element : descendants(focusedClaudeWindow(), pageNodeLimit)) {
      if (checkedString(element, "AXRole") != "AXButton") continue;
      // The flag keeps a button from being counted twice: one whose title and help both read "New"
      // is a single candidate.
      bool isNew = false;
      for (const char* attribute : {"AXTitle", "AXDescription", "AXHelp"}) {
        if (checkedString(element, attribute) == "New") isNew = true;
      }
      if (isNew) candidates.push_back(element);
    }
    // No match, or several, leaves no way to tell which button to press, so none is pressed.
    if (candidates.size() != 1) editorVerificationFailure();

    // Walking the page takes time in which the user may have started typing. The composer is read
    // again right before the press, which would otherwise navigate away from that draft.
    const Snapshot second = snapshot(*route, false, AXElement(), AXElement(), AXElement(), false);
    if (!(second.editor == first.editor) || second.text != first.text || !isFreeComposer(second)) {
      editorVerificationFailure();
    }
    if (platform::desktop().accessibility().performAction(candidates.front(), "AXPress") != platform::ax::success) {
      editorVerificationFailure();
    }
    for (int check = 0; check < newPageChecks; ++check) {
      co_await sleep(newPagePause);
      if (!alive) throw CancellationError();
      std::optional<std::string> shown;
      // The page may be unreadable while it changes; a failed read counts as not there yet.
      try {
        shown = currentCodePagePath(AXElement());
      } catch (...) {
        shown.reset();
      }
      if (shown == newConversationPath) co_return;
    }
    // The insertion that follows requires the new-conversation page and stops by itself.
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    throw RelaySendError(error.what(), true);
  }
}

std::optional<ConversationReference> ClaudeDesktopRelaySender::findCreatedConversation(
    const std::string&, const RelayInitialTransfer& initial, std::vector<ConversationReference> matches) {
  // Ends the watch in start(), which does not catch this. The nullopt results below instead mean
  // not found yet and let start() look again.
  if (matches.size() > 1) throw ConversationCatalogError::ambiguous();
  if (matches.empty()) return std::nullopt;
  const ConversationReference& match = matches.front();
  const auto& existing = initial.existingDestinationIDs;
  // A conversation known before the transfer cannot be the one it created, even if the same text
  // appears in it.
  if (std::find(existing.begin(), existing.end(), match.id()) != existing.end()) return std::nullopt;
  Conversation conversation;
  try {
    conversation = readReference_(match);
  } catch (...) {
    // An unreadable conversation is treated as not ready, so a later pass of start() tries it
    // again.
    return std::nullopt;
  }
  if (conversation.hasAmbiguousBranches) return std::nullopt;
  for (const Message& message : conversation.messages) {
    // The proof is the content: a user message must equal the payload exactly. A matching session
    // id alone is not accepted.
    if (message.role == "user" && message.text == initial.payload) return match;
  }
  return std::nullopt;
}

// Prepares the page, inserts and submits the payload, then watches the page's route until the
// catalog holds a conversation that contains the payload.
Task<ConversationReference> ClaudeDesktopRelaySender::start(RelayInitialTransfer initial) {
  LifeToken alive = lifetime_.token();
  Task<void> preparation = prepareNewPage();
  co_await std::move(preparation);
  if (!alive) throw CancellationError();
  // No receipt check exists for a conversation that has not been created yet, and no window is
  // pinned beforehand.
  Task<DeliveryResult> insertion = sendToPath(initial.payload, std::string(newConversationPath), AXElement(), {});
  co_await std::move(insertion);
  if (!alive) throw CancellationError();

  std::optional<std::string> seen;
  for (int sleeps = 0;;) {
    std::optional<std::string> route;
    try {
      route = currentCodePagePath(AXElement());
    } catch (...) {
      route.reset();
    }
    if (route && route->starts_with("/epitaxy/local_")) {
      // Drops the 9 characters of "/epitaxy/" and keeps the prefix of the id: "/epitaxy/local_ab"
      // gives "local_ab".
      const std::string desktopSessionID = route->substr(9);
      // A second, different id means that the page moved to another conversation, so the route no
      // longer identifies the one created here.
      if (seen && *seen != desktopSessionID) editorVerificationFailure();
      seen = desktopSessionID;
      // The catalog search runs in the background and suspends this coroutine, hence the alive
      // test before findCreatedConversation() uses the sender's members.
      std::vector<ConversationReference> matches =
          co_await background(&referencesForDesktopSession, environment_, desktopSessionID);
      if (!alive) throw CancellationError();
      if (auto created = findCreatedConversation(desktopSessionID, initial, std::move(matches))) {
        co_return *created;
      }
    }
    // The payload has already been submitted, so running out of checks is reported as not
    // retryable.
    if (++sleeps >= watchChecks) {
      throw RelaySendError(
          "Couldn't confirm the new Claude conversation. Do not resend; select the created conversation from the "
          "destination card.",
          false);
    }
    co_await sleep(watchPause);
    if (!alive) throw CancellationError();
  }
}

// ---------------------------------------------------------------- a draft left in the editor

Task<void> ClaudeDesktopRelaySender::submitExistingDraft(std::string text, ConversationReference reference,
                                                         ReceiptCheck receiptConfirmed) {
  // Submits text that is already in the editor and does not write it again. Unlike sendToPath(),
  // it calls receiptConfirmed untested, so callers must pass a real function.
  LifeToken alive = lifetime_.token();
  if (receiptConfirmed()) co_return;
  std::optional<ClaudeConversationNavigation::Target> target;
  if (reference.agent == Agent::claude && reference.desktopSessionID) {
    target = ClaudeConversationNavigation::target(*reference.desktopSessionID);
  }
  if (!target || !isTrusted()) editorVerificationFailure();
  const DestinationAppLauncher::Outcome outcome = co_await DestinationAppLauncher::open(Agent::claude);
  if (!alive) throw CancellationError();
  if (outcome != DestinationAppLauncher::Outcome::opened) editorVerificationFailure();
  co_await sleep(launchPause);
  if (!alive) throw CancellationError();
  // Asked again because the transfer may have arrived while Claude was being opened.
  if (receiptConfirmed()) co_return;
  const Snapshot reading = snapshot(target->path, false, AXElement(), AXElement(), AXElement(), false);
  // The editor must hold exactly the saved text; one changed character stops the submission. A
  // Send button is no obstacle here, since a draft is expected.
  if (reading.text != text || reading.hasAttachment || reading.isResponding) {
    throw RelaySendError(
        "The saved message does not match the Claude editor content and state. Stopped without editing.", false);
  }
  // The reading just compared becomes the anchor, so submission works on the same editor that was
  // checked.
  Task<void> submission = submitPreparedDraft(std::move(text), target->path, reading, std::move(receiptConfirmed));
  co_await std::move(submission);
}

// Takes one snapshot of the conversation's page and formats it together with the records of
// earlier attempts; it neither writes nor presses anything itself.
Task<std::string> ClaudeDesktopRelaySender::diagnose(ConversationReference reference) {
  LifeToken alive = lifetime_.token();
  if (!reference.desktopSessionID) editorVerificationFailure();
  const DestinationAppLauncher::Outcome outcome = co_await DestinationAppLauncher::open(Agent::claude);
  if (!alive) throw CancellationError();
  if (outcome != DestinationAppLauncher::Outcome::opened) editorVerificationFailure();
  co_await sleep(diagnosisPause);
  if (!alive) throw CancellationError();
  Snapshot reading;
  std::string failure;
  try {
    reading = snapshot("/epitaxy/" + *reference.desktopSessionID, true, AXElement(), AXElement(), AXElement(), false);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // A failed read still delivers the attempt history, appended to the error text.
  if (!failure.empty()) throw RelaySendError(failure + "\n" + attemptHistory_.description(), false);
  co_return "Characters=" + std::to_string(text::utf16Length(reading.text)) +
      " / Attachments=" + (reading.hasAttachment ? "true" : "false") +
      " / Replying=" + (reading.isResponding ? "true" : "false") + " / Send enabled=" + reading.sendEnabledDiagnostic +
      "\n" + reading.diagnostics +
      "\nLatest send (may not be the attempt in the current editor): " + lastSubmissionDiagnostic_ + "\n" +
      attemptHistory_.description();
}

}  // namespace kelvo
