// Copying a transfer for pasting by hand, and the application's own hand-off URL. A copied
// transfer is saved in the relay records before the clipboard changes, and counts as delivered
// only once the receipt check finds it in the destination.

#include <algorithm>
#include <exception>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "Platform/Desktop.h"
#include "Platform/Pasteboard.h"
#include "Platform/Applications.h"

namespace kelvo {

namespace {

constexpr std::string_view savedNotCopiedText = "Couldn't copy. The message has been saved.";

}  // namespace

bool KelvoModel::claudeCannotBeDriven() const {
  return platform::hasDesktop() && !platform::desktop().permissions().canAutomateOtherApplications();
}

bool KelvoModel::sendsToClaudeByHand() const { return destination_ == Agent::claude && claudeCannotBeDriven(); }

bool KelvoModel::canSettlePendingByHand() const {
  if (isLoading_ || isSending_ || kept_.chainDestinationUnselected) return false;
  const RelayTransfer* pending = pendingTransferInPlace();
  if (pending == nullptr || pending->source != source_) return false;
  // Into Codex, a transfer Kelvo is not sending that the thread does not show as sent (its saved
  // copy pasted by hand, changed there, or into another thread) is the user's to settle too.
  if (destination_ == Agent::codex) return true;
  return sendsToClaudeByHand() && pending->deliveryMode == RelayDeliveryMode::copied;
}

void KelvoModel::pendingTransferArrived() {
  if (!canSettlePendingByHand()) return;
  const RelayTransfer pending = *pendingTransferInPlace();
  // The destination as the last check read it: the message that holds the most of the transfer
  // is taken for its receipt, so the way back leaves it out.
  std::optional<Conversation> destination;
  if (const std::optional<RelayPair> pair = activePair()) {
    const auto reading = kept_.pairReadings.find(readingKey(pair->endpoint(other(pending.source))));
    if (reading != kept_.pairReadings.end()) destination = reading->second;
  }
  try {
    // The writer applies the change again later, to its own copy: it keeps what it needs.
    saveRelayChange([id = pending.id, destination = std::move(destination)](RelayState& state) {
      state.markArrived(id, destination);
    });
  } catch (const std::exception& error) {
    publish(error_, std::string(error.what()));
    return;
  }
  showDirectionDraft();
  publish(status_, destination_ == Agent::codex
                       ? std::string("Marked as arrived in Codex. Nothing is sent again.")
                       : std::string("Marked as arrived in Claude Code. Nothing was copied again."));
}

// The draft of the direction on the card, as the records hold it after a change: a note that came
// back to it, or one a transfer used up.
void KelvoModel::showDirectionDraft() {
  const std::optional<RelayPair> active = activePair();
  if (!active || editingSavedTransfer()) return;
  const RelayDraft draft = relayState_.draft(active->id, source_);
  publish(instruction_, draft.instruction);
  publish(selectedStartMessageID_, draft.startMessageID);
}

bool KelvoModel::savedTransferNotSent() const {
  const RelayTransfer* pending = pendingTransferInPlace();
  const RelayInitialTransfer* initial = activeInitialInPlace();
  const std::string* id = pending ? &pending->id : initial ? &initial->id : nullptr;
  if (id == nullptr || !editingSavedTransfer()) return false;
  if ((pending && pending->retryable == true) || (initial && initial->retryable == true)) return true;
  return kept_.retryableTransferIDs.contains(*id) || kept_.transferFailures.contains(*id) ||
         (pending && sendCutShort(*pending));
}

bool KelvoModel::canSetPendingAside() const {
  if (canSettlePendingByHand()) return true;
  if (isLoading_ || isSending_ || kept_.chainDestinationUnselected) return false;
  const RelayTransfer* pending = pendingTransferInPlace();
  if (pending == nullptr) return false;
  return pending->retryable == true || kept_.retryableTransferIDs.contains(pending->id) ||
         kept_.transferFailures.contains(pending->id) || sendCutShort(*pending);
}

void KelvoModel::setPendingTransferAside() {
  if (!canSetPendingAside()) return;
  const std::string id = pendingTransferInPlace()->id;
  const Agent from = pendingTransferInPlace()->source;
  try {
    saveRelayChange([id](RelayState& state) { state.setAside(id); });
  } catch (const std::exception& error) {
    publish(error_, std::string(error.what()));
    return;
  }
  // Why it was not sent is said no more: nothing waits for it now.
  if (const auto failure = kept_.transferFailures.find(id); failure != kept_.transferFailures.end()) {
    if (error_ == failure->second) publish(error_, std::nullopt);
    std::map<std::string, std::string> failures = kept_.transferFailures;
    failures.erase(id);
    publish(kept_.transferFailures, std::move(failures));
  }
  showDirectionDraft();
  if (from != source_) {
    publish(status_, "Set aside: the transfer " + speakerTitle(from) + " \u2192 " + speakerTitle(other(from)) +
                         " waits no more, and its messages are offered again there. This direction is free.");
    return;
  }
  publish(status_, std::string("Set aside: its messages are offered again, and its note is back in the instructions."));
}

bool KelvoModel::canCopyForClaude() const {
  if (!sendsToClaudeByHand()) return false;
  if (editingSavedTransfer()) return !isLoading_ && !isSending_ && !otherChainTransferPending();
  // Text without a catalog conversation is copied as it stands, with nothing saved.
  if (!sourceReference_) {
    return !kept_.chainDestinationUnselected && !otherChainTransferPending() && !pendingTransfer() && !isLoading_ &&
           !isSending_ && !sourceIsBusy() && hasPreviewContent();
  }
  // A saved transfer of the other direction makes this false, as it does for Send.
  return canSendRelay();
}

void KelvoModel::copyForClaude() {
  if (!platform::hasDesktop() || !canCopyForClaude()) return;
  const bool saved = editingSavedTransfer();
  const bool paired = activePair().has_value();
  const bool initial = !paired && sourceReference_.has_value();
  if (!copy(platform::desktop().pasteboard())) return;
  if (saved) {
    publish(status_, std::string("Saved message copied. Paste it into the Claude Code conversation and send it there; "
                                 "Kelvo confirms it once it shows up in the transcript."));
  } else if (initial) {
    publish(status_, std::string("Waiting for paste \u2014 Paste into a new Claude Code conversation and send it "
                                 "there, then select it from the destination card."));
  } else if (paired) {
    publish(status_, std::string("Waiting for paste \u2014 Paste into the Claude Code conversation and send it there. "
                                 "The position will not advance until delivery is confirmed in the destination "
                                 "transcript."));
  }
  // Pasted text was copied as it stands, with nothing saved to wait for: the copy's own status says so.
}

bool KelvoModel::copy(platform::Pasteboard& pasteboard) {
  if (copyOnce(pasteboard)) return true;
  withdrawOwnCopy(pasteboard);
  return false;
}

bool KelvoModel::writeOwnCopy(platform::Pasteboard& pasteboard, std::string text) {
  if (!pasteboard.setString(std::move(text))) return false;
  ownCopyChange_ = pasteboard.changeCount();
  return true;
}

void KelvoModel::withdrawOwnCopy(platform::Pasteboard& pasteboard) {
  bool own = ownCopyChange_ && pasteboard.changeCount() == *ownCopyChange_;
  if (!own) {
    // Written by an earlier run: a transfer of the records, saved before it was copied.
    const std::optional<std::string> held = pasteboard.string();
    if (!held || held->empty()) return;
    const auto same = [&](const std::string& payload) { return payload.size() == held->size() && payload == *held; };
    own = std::any_of(relayState_.transfers().begin(), relayState_.transfers().end(),
                      [&](const RelayTransfer& t) { return same(t.payload); }) ||
          std::any_of(relayState_.initialTransfers().begin(), relayState_.initialTransfers().end(),
                      [&](const RelayInitialTransfer& i) { return same(i.payload); });
  }
  if (!own) return;
  pasteboard.clear();
  ownCopyChange_.reset();
}

bool KelvoModel::copyOnce(platform::Pasteboard& pasteboard) {
  // The saved transfer of this direction is what is copied again until it has arrived (by hand,
  // or after a send that failed); one of the other direction is meant for the other agent and is
  // never copied from here.
  if (editingSavedTransfer() && (sendsToClaudeByHand() || savedTransferNotSent())) {
    if (isLoading_ || isSending_ || otherChainTransferPending()) return false;
    if (!writeOwnCopy(pasteboard, *previousCopy())) {
      publish(error_, std::string(savedNotCopiedText));
      return false;
    }
    publish(status_, sendsToClaudeByHand() ? std::string("Saved message copied.")
                                           : "Saved message copied. Paste it into " + speakerTitle(destination_) +
                                                 " and send it there: Kelvo confirms it once it shows up there.");
    return true;
  }
  if (activePair()) return copyRelay(pasteboard);
  if (sourceReference_) return copyInitial(pasteboard);

  const std::string text = preview();
  if (text.empty() || isLoading_) {
    publish(error_, std::string(isLoading_ ? "Wait for the conversation to finish loading before copying."
                                           : "Enter a conversation or instructions to copy."));
    return false;
  }
  if (!writeOwnCopy(pasteboard, text)) {
    publish(error_, std::string("Couldn't copy to the clipboard. Try again."));
    return false;
  }
  publish(error_, std::nullopt);
  publish(status_, "Copied. Destination: " + std::string(label(destination_)) +
                       ". Paste into the intended conversation and send. Copying alone does not confirm delivery.");
  return true;
}

bool KelvoModel::copyRelay(platform::Pasteboard& pasteboard) {
  if (kept_.chainDestinationUnselected || otherChainTransferPending() || isLoading_ || isSending_) return false;
  const std::optional<RelayPair> pair = activePair();
  if (!pair) return false;
  const Agent sending = source_;
  RelayTransfer transfer;
  try {
    RelayState copy = relayState_;
    const Conversation sourceReading = checkedSource(pair->endpoint(sending));
    const Conversation destinationReading = readReference(pair->endpoint(destination_), codexHistory());
    transfer = copy.prepare(pair->id, sending, sourceReading, destinationReading, instruction_, selectedStartMessageID_,
                            RelayDeliveryMode::copied);
    handOverDraft(copy, *pair, sending, transfer.id, selectedStartMessageID_);
    saveRelay(copy);
  } catch (const std::exception& error) {
    publish(error_, std::string(error.what()));
    return false;
  }
  // The transfer is made: what an earlier try failed with no longer stands.
  publish(error_, std::nullopt);
  // Copied or not, the note is in the saved message now ("Copy saved message" copies it again).
  publish(instruction_, std::string());
  if (!writeOwnCopy(pasteboard, transfer.payload)) {
    publish(error_, std::string(savedNotCopiedText));
    return false;
  }
  publish(status_, std::string("Waiting for paste — The position will not advance until delivery is confirmed in "
                               "the destination transcript."));
  return true;
}

bool KelvoModel::copyInitial(platform::Pasteboard& pasteboard) {
  if (!sourceReference_ || isLoading_ || isSending_) return false;
  RelayInitialTransfer initial;
  try {
    initial = prepareInitial();
  } catch (const std::exception& error) {
    publish(error_, std::string(error.what()));
    return false;
  }
  publish(error_, std::nullopt);
  if (!writeOwnCopy(pasteboard, initial.payload)) {
    publish(error_, std::string(savedNotCopiedText));
    return false;
  }
  publish(instruction_, std::string());
  publish(status_, std::string("Waiting for paste — Paste into a new conversation, then select it from the "
                               "destination card."));
  return true;
}

RelayInitialTransfer KelvoModel::prepareInitial() {
  if (const std::optional<RelayInitialTransfer> open = activeInitial()) {
    if (open->linkAttachment) validateNewConversationAttachment(*open->linkAttachment, open->sourceReference, open->id);
    return *open;
  }
  if (!sourceReference_) throw RelayError(RelayError::Case::conversationMismatch);
  const ConversationReference source = *sourceReference_;
  // The conversations of the destination agent that exist now can never be the new one.
  std::vector<std::string> existing;
  for (const ConversationReference& reference : ConversationCatalog::list(homeFolder(environment_), environment_)) {
    if (reference.agent == destination_) existing.push_back(reference.id());
  }
  const Conversation reading = checkedSource(source);
  RelayState copy = relayState_;
  const RelayInitialTransfer initial =
      copy.prepareInitial(source, reading, instruction_, selectedStartMessageID_, existing, RelayDeliveryMode::copied,
                          kept_.replacementSpeakerContext, newConversationAttachment_);
  const bool made = std::none_of(relayState_.initialTransfers().begin(), relayState_.initialTransfers().end(),
                                 [&](const RelayInitialTransfer& known) { return known.id == initial.id; });
  if (made && newConversationAttachment_) {
    // The note shown came from the draft of the link end that the new conversation joins: it went
    // out with the start, so it is not that draft's next note any more.
    const std::string& anchor = newConversationAttachment_->anchorPairID;
    if (const auto link = copy.link(anchor)) {
      copy.setSourceInstruction(link->id, source, std::string());
    } else {
      const RelayDraft draft = copy.draft(anchor, source.agent);
      copy.setDraft(anchor, source.agent, std::string(), draft.startMessageID, draft.nextTransfer == true);
    }
  }
  if (made && kept_.newConversationNoteFrom && !initial.instruction.empty()) {
    // The note came from the draft of the pair whose card the new conversation was chosen on: it
    // went out with the start, so that draft does not send it again. A draft changed since (a
    // returned note that arrived meanwhile left it, one set aside came back) keeps what the start
    // did not carry.
    const Kept::NoteFromDraft& from = *kept_.newConversationNoteFrom;
    try {
      const RelayDraft draft = copy.draft(from.pairID, from.agent);
      const std::string left = RelayState::noteGoesWith(draft.instruction, initial.instruction)
                                   ? std::string()
                                   : RelayState::withoutWordsCarried(draft.instruction, initial.instruction);
      if (!text::trimmed(draft.instruction).empty() && left != draft.instruction) {
        copy.setDraft(from.pairID, from.agent, left, draft.startMessageID, draft.nextTransfer == true);
      }
    } catch (const std::exception&) {
      // The pair is gone: nothing to empty.
    }
  }
  if (made) markNoteCarried(initial.id);
  try {
    saveRelay(copy);
  } catch (...) {
    noteCarriedInto_.reset();
    throw;
  }
  // From here the records hold the note: the notes file drops it at its next write.
  noteCarriedInto_.reset();
  publish(selectedInitialID_, std::optional(initial.id));
  // The note went into the saved start: what the window edits from now on is the note of the
  // transfer after it, as when the start is opened again.
  publish(instruction_, std::string());
  return initial;
}

void KelvoModel::copyPendingTransfer(platform::Pasteboard& pasteboard) {
  const std::optional<std::string> text = previousCopy();
  if (!text) return;
  if (writeOwnCopy(pasteboard, *text)) {
    publish(status_, std::string("Saved message copied."));
  } else {
    publish(error_, std::string(savedNotCopiedText));
    withdrawOwnCopy(pasteboard);
  }
}

void KelvoModel::open(const std::string& url) {
  const std::optional<HandoffRequest> request = HandoffRequest::fromURL(url);
  if (!request) {
    const std::string unreadable = "Couldn't read the Kelvo URL.";
    // During a send, or beside a saved transfer, it is kept beside what the failure line tells
    // (the send's outcome, the transfer's own reason), like a hand-off refused then, until dismissed.
    if (refusalIsAside()) {
      keepUntakenNote(unreadable);
    } else {
      publish(error_, unreadable);
    }
    return;
  }
  apply(*request);
  if (platform::hasDesktop()) {
    platform::Desktop& desktop = platform::desktop();
    desktop.applications().activate(desktop.ownPid());
  }
}

void KelvoModel::apply(const HandoffRequest& request) {
  if (request.sessionID) {
    receiveIdentifiedHandoff(request);
    return;
  }
  // A hand-off would reload the workspace under a running send: it is not taken, and says so with
  // the instructions it carried.
  if (isSending_) {
    refuseHandoffDuringTransfer(request);
    return;
  }
  // A note received earlier that no conversation took yet is kept, not replaced; so is the note of
  // an unlinked conversation, which keeps no draft. A hand-off without a note of its own only opens
  // another conversation.
  const NoteLeaving leaving =
      text::trimmed(request.instruction).empty() ? NoteLeaving::openedFirst : NoteLeaving::newerNote;
  const UnlinkedNoteKeeper keeper(*this, leaving);
  // Naming the conversation shown, without a note of its own, it opens that conversation again,
  // as File › Open of its transcript does: the note shown there stays.
  if (leaving == NoteLeaving::openedFirst && request.file && source_ == request.source && !unlinkedNote().empty() &&
      shownConversationPlace() == path::resolvingSymlinks(*request.file)) {
    loadPath(*request.file, true);
    changed();
    return;
  }
  setAsideReceivedNote(leaving);
  const bool directionChanged = source_ != request.source || destination_ != other(request.source);
  publish(source_, request.source);
  publish(destination_, other(request.source));
  if (directionChanged) restoreDestinationConversation();
  publish(instruction_, request.instruction);
  if (!request.file) {
    useManualInput();
    publish(kept_.manualText, std::string());
    publish(status_, std::string("Paste the conversation and review the message preview."));
  } else {
    loadPath(*request.file, true);
  }
  // No conversation came with the note yet (none named, or a file still loading): should none be
  // shown, the conversation picked next takes it.
  noteWithoutConversation_ = true;
  waitingNoteTyped_ = false;
  changed();
}

}  // namespace kelvo
