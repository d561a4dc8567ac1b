// New destination conversations: starting a transfer in a conversation that does not exist yet,
// the working folder of a new Codex conversation, and opening a new Codex conversation in the Codex
// app once its first reply has finished.

#include <sys/stat.h>

#include <algorithm>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Commands/CodexCopyShortcutPolicy.h"
#include "Platform/Desktop.h"

namespace kelvo {
namespace {

// A working folder named by a transcript is used only when it is an existing folder.
std::optional<std::string> existingFolder(const std::optional<std::string>& path) {
  // The empty test has to come before front(), which is undefined on an empty string. A relative
  // path is refused because stat() would resolve it against this process's own working directory,
  // not the conversation's.
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  struct stat info {};
  // stat() follows links, so a link that leads to a folder passes. Every failure, such as a
  // missing path or a denied one, reads as no folder.
  if (::stat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return path;
}

// The Codex app's link to a thread, when the thread id comes back from it unchanged.
std::optional<std::string> codexThreadLink(const ConversationReference& reference) {
  // The link is built and then parsed again. A session id that the parser rejects or alters gives
  // no link, so callers never open a different thread than the one they hold.
  const std::string link = std::string(CodexDeepLink::threadPrefix) + reference.sessionID;
  const auto id = CodexDeepLink::threadID(link);
  if (!id || *id != reference.sessionID) return std::nullopt;
  return link;
}

// The answer points into the list held by `state`, so it must not be kept across a change to those
// records; copy the transfer first if it is needed longer.
const RelayInitialTransfer* findInitial(const RelayState& state, const std::string& id) {
  for (const auto& initial : state.initialTransfers()) {
    if (initial.id == id) return &initial;
  }
  return nullptr;
}

constexpr std::string_view creationStatusText =
    "Couldn't confirm conversation creation. Use Copy saved message to recover.";
constexpr std::string_view ambiguousRecipientText =
    "Multiple pending starts or new conversations match the same message. Choose the conversation from the "
    "destination card.";

}  // namespace

// ---- Starting in a new destination ----

std::optional<ConversationReference> KelvoModel::recoverInitialRecipient(const RelayState& state,
                                                                         const RelayInitialTransfer& initial,
                                                                         const EnvironmentVariables& environment) {
  // Before a conversation is created, this looks for one that already holds the message, so a
  // repeated start binds to it instead of delivering twice. It works on copies of the records and
  // environment because it runs off the main thread.
  const CodexHistoryReader history = defaultCodexHistory(environment);
  ReferenceReadings readings;
  for (const auto& reference : ConversationCatalog::list(homeFolder(environment), environment)) {
    if (reference.agent != initial.destinationAgent) continue;
    // Conversations that were there when the transfer was made cannot be its result. They are
    // skipped before the costly transcript read.
    const auto& existing = initial.existingDestinationIDs;
    if (std::find(existing.begin(), existing.end(), reference.id()) != existing.end()) continue;
    try {
      readings.emplace_back(reference, readCurrentReference(reference, history));  // the catalog's: current
    } catch (const std::exception&) {
      // An unreadable conversation is no candidate.
    }
  }
  // Three outcomes follow: no candidate answers nothing and the caller may create; one unshared
  // candidate is the recipient; anything else throws, not retryable. For example, if pending
  // transfers A and B both match new conversation X, each has one candidate but X has two claims,
  // so neither is unique and A throws.
  const auto candidates = initialReceiptCandidates(state, readings);
  if (const auto it = candidates.find(initial.id); it == candidates.end() || it->second.empty()) return std::nullopt;
  const auto recipients = uniqueInitialRecipients(state, readings);
  if (const auto it = recipients.find(initial.id); it != recipients.end()) return it->second;
  throw RelaySendError(std::string(ambiguousRecipientText), false);
}

// Checks and saves run here synchronously, and the slow part is then spawned. Whatever throws
// before the spawn ends in error_ with nothing started.
void KelvoModel::startNewRelay() {
  if (sendsToClaudeByHand()) return copyForClaude();
  if (!canSendRelay() || activePair()) return;
  RelayInitialTransfer initial;
  std::optional<std::string> folder;
  try {
    initial = prepareInitial();
    // A start handed over before that may not be retried is never started again, whether or not
    // the window still had it selected.
    if (!initialMayStart(initial)) return;
    folder = creationWorkingFolder();
    // The submitted mark is saved before anything is launched, so a stop halfway leaves a record
    // that the message may already be out. Should the save throw, the mark exists only in this
    // copy.
    RelayState copy = relayState_;
    copy.markInitialSubmitted(initial.id);
    saveRelay(copy);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return;
  }
  publish(isSending_, true);
  publish(error_, std::nullopt);
  // Permission to retry is withdrawn along with the old failure text; createDestination() grants
  // it again only for a failure that allows it.
  auto retryable = kept_.retryableTransferIDs;
  retryable.erase(initial.id);
  publish(kept_.retryableTransferIDs, std::move(retryable));
  auto failures = kept_.transferFailures;
  failures.erase(initial.id);
  publish(kept_.transferFailures, std::move(failures));
  startingCodexConversation_ = initial.destinationAgent == Agent::codex;
  spawn(createDestination(initial, folder, lifetime_.token()));
}

// The arguments are taken by value because the coroutine outlives the caller's frame. The model
// can be destroyed during any co_await, so the token is tested after each one before a member is
// touched.
Task<void> KelvoModel::createDestination(RelayInitialTransfer initial, std::optional<std::string> folder,
                                         LifeToken token) {
  if (!token) co_return;
  std::optional<ConversationReference> recipient;
  bool created = false;
  std::optional<std::string> failure;
  bool retry = false;
  try {
    const RelayState snapshot = relayState_;
    recipient = co_await background(&KelvoModel::recoverInitialRecipient, snapshot, initial, environment_);
    if (!token) co_return;
    if (!recipient) {
      // The completion may come minutes later, from the watcher; it reaches the model only while
      // the model is there.
      const std::string initialID = initial.id;
      RelayNewConversation::Completion completion = [this, token, initialID](const ConversationReference& reference) {
        if (token) receivedCodexCreationCompletion(initialID, reference);
      };
      recipient = co_await newConversations_.start(initial, folder, completion, claudeSender_.get());
      if (!token) co_return;
      created = true;
    }
    // The records are copied afresh, not taken from `snapshot`: other main-thread work may have
    // changed them during the waits, and saving the old copy would undo that.
    RelayState copy = relayState_;
    copy.markInitialSubmitted(initial.id);
    const RelayPair pair = copy.bindInitial(initial.id, *recipient);
    saveRelay(copy);
    startingCodexConversation_ = false;
    publish(instruction_, std::string());
    // Sending must end before the presentation below, which uses up its single chance and then
    // gives up while isSending_ is set.
    publish(isSending_, false);
    openPair(pair, recipient->agent);
    // A recovered conversation is not brought up, only one created here. The generation is noted
    // after openPair(), so it is the one in force once the pair is open. The completion may have
    // arrived before this note existed and been passed over, hence the direct call; whichever of
    // the two comes last presents.
    if (created && recipient->agent == Agent::codex) {
      codexPresentationGenerations_[initial.id] = kept_.relayLoadGeneration;
      presentCompletedCodexAutomatically(initial.id);
    }
    co_return;
  } catch (const RelaySendError& error) {
    // Only this error type can permit a retry. Others, including a failed save after the
    // conversation was created, leave `retry` false, so the message is not offered for sending
    // twice.
    failure = error.message();
    retry = error.canRetry();
  } catch (const CancellationError&) {
    if (!token) co_return;
    failure = CancellationError().what();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!token) co_return;
  if (transferReceived(initial.id)) {
    // A receipt check found the conversation that received it meanwhile: nothing to recover.
    startingCodexConversation_ = false;
    publish(isSending_, false);
    co_return;
  }
  publish(error_, *failure);
  auto failures = kept_.transferFailures;
  failures[initial.id] = *failure;
  publish(kept_.transferFailures, std::move(failures));
  if (retry) {
    try {
      // The permission is saved first and shown second. If the save fails, the transfer stays
      // submitted and the save's error replaces the earlier one.
      RelayState copy = relayState_;
      copy.markInitialRetryable(initial.id);
      saveRelay(copy);
      auto ids = kept_.retryableTransferIDs;
      ids.insert(initial.id);
      publish(kept_.retryableTransferIDs, std::move(ids));
    } catch (const std::exception& error) {
      publish(error_, std::string(error.what()));
    }
  }
  publish(status_, std::string(creationStatusText));
  startingCodexConversation_ = false;
  publish(isSending_, false);
}

// ---- The working folder ----

CreationFolderPanel KelvoModel::creationFolderPanel() const {
  CreationFolderPanel panel;
  panel.message = "Choose the working folder for the new Codex conversation.";
  if (sourceReference_) panel.startingFolder = existingFolder(sourceReference_->workingDirectory);
  return panel;
}

// Passing no folder clears the choice, and creationWorkingFolder() falls back to the source
// conversation's folder.
void KelvoModel::chooseCreationFolder(std::optional<std::string> chosen) {
  publish(kept_.creationFolder, std::move(chosen));
}

std::optional<std::string> KelvoModel::creationWorkingFolder() const {
  // An explicit choice wins and is answered untested; only the source's folder goes through
  // existingFolder().
  if (kept_.creationFolder) return kept_.creationFolder;
  if (sourceReference_) return existingFolder(sourceReference_->workingDirectory);
  return std::nullopt;
}

// ---- Completed Codex creations ----

void KelvoModel::receivedCodexCreationCompletion(const std::string& initialID, const ConversationReference& reference) {
  // The transfer is looked up by id because the records may have changed since the start. A
  // completion that no longer fits them is dropped silently.
  const RelayInitialTransfer* initial = findInitial(relayState_, initialID);
  if (initial == nullptr) return;
  if (initial->destinationAgent != Agent::codex || reference.agent != Agent::codex) return;
  for (const auto& existing : initial->existingDestinationIDs) {
    if (existing == reference.id()) return;
  }
  if (!codexThreadLink(reference)) return;
  auto completed = kept_.completedCodexCreations;
  completed[initialID] = reference;
  publish(kept_.completedCodexCreations, std::move(completed));
  presentCompletedCodexAutomatically(initialID);
}

void KelvoModel::presentCompletedCodexAutomatically(const std::string& initialID) {
  if (kept_.completedCodexCreations.count(initialID) == 0) return;
  // The generation is noted only once the new conversation is bound and opened. Returning here,
  // before the insert below, keeps an early completion from spending the one automatic
  // presentation.
  const auto generation = codexPresentationGenerations_.find(initialID);
  if (generation == codexPresentationGenerations_.end()) return;
  // Spent from here on, whatever the rest decides.
  if (!handledCodexPresentations_.insert(initialID).second) return;
  if (isSending_) return;
  const RelayInitialTransfer* initial = findInitial(relayState_, initialID);
  if (initial == nullptr) return;
  // Codex is brought up only if the window still shows this pair from its Codex side under the
  // same load. With generation "g1" noted and "g2" current, the user has moved on, and the
  // conversation waits to be opened by hand.
  if (selectedPairID_ != initial->boundPairID) return;
  if (source_ != Agent::codex) return;
  if (kept_.relayLoadGeneration != generation->second) return;
  // Done for the user, not asked for: the start succeeded, and where Codex cannot be brought up
  // that is no failure to report ("Open in Codex" says why when asked).
  openCompletedCodex(initialID, false);
}

void KelvoModel::openCompletedCodexInDesktop(const std::string& initialID) { openCompletedCodex(initialID, true); }

// `asked` decides only whether a failure reaches error_; the checks are the same for both callers.
// Records that no longer match return without a word even when asked.
void KelvoModel::openCompletedCodex(const std::string& initialID, bool asked) {
  if (isSending_) return;
  const auto completed = kept_.completedCodexCreations.find(initialID);
  if (completed == kept_.completedCodexCreations.end()) return;
  const ConversationReference reference = completed->second;
  const RelayInitialTransfer* found = findInitial(relayState_, initialID);
  if (found == nullptr || !found->boundPairID) return;
  const RelayInitialTransfer initial = *found;
  std::optional<RelayPair> pair;
  for (const auto& active : relayState_.activePairs()) {
    if (active.id == *initial.boundPairID) {
      pair = active;
      break;
    }
  }
  // The pair must still be active and its Codex side must still be the conversation that
  // completed, otherwise the link would open a thread the pair no longer uses.
  if (!pair || readingKey(pair->codex) != readingKey(reference)) return;
  try {
    // The stored completion may be old, so the transcript is read again now and must still show
    // the transfer with a finished reply.
    const Conversation reading = readReference(reference, codexHistory());
    if (!RelayNewConversation::isCompletedCodex(initial, reference, reading)) {
      throw RelaySendError("Couldn't recheck that the Codex reply has finished. Press Open in Codex after it finishes.",
                           false);
    }
    const auto link = codexThreadLink(reference);
    if (!link) return;
    // hasDesktop() goes first so that desktop() is not reached without one; both cases give the
    // same message.
    if (!platform::hasDesktop() || !platform::desktop().applications().openURL(*link)) {
      throw RelaySendError(
          "Couldn't open the conversation in Codex. Try Open in Codex again; the message will not be resent.", false);
    }
  } catch (const std::exception& failure) {
    if (asked) publish(error_, std::string(failure.what()));
    return;
  }
  publish(status_, std::string("Opening in Codex."));
}

}  // namespace kelvo
