// Preparing transfers and initial transfers, binding initial transfers, delivery marks.

#include <algorithm>

#include "KelvoCore/Transcripts/RelayFormatter.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace {

// Creates the pending records that carry messages from one agent's conversation to the other's,
// and moves them through their delivery marks. prepare() serves an existing pair, while
// prepareInitial() serves a source that has no destination conversation yet. bindInitial() later
// turns the initial record into a pair plus an ordinary transfer under the same id, so a mark set
// by that id can reach both records. Both preparing methods render the payload first and then look
// for a pending record: a matching one is returned again, a differing one makes the call fail.
std::optional<std::string> lastMessageID(const Conversation& conversation) {
  if (conversation.messages.empty()) return std::nullopt;
  return conversation.messages.back().id;
}

// False for an empty span, so a transfer that carries only its instruction never freezes a speaker
// label.
bool carriesAssistant(std::span<const Message> messages) {
  return std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.role == "assistant"; });
}

}  // namespace

// The pointer leads into records_.transfers, so it must not be kept across a push_back there or a
// replacement of the whole state. Null when no transfer has the id.
RelayTransfer* RelayState::findTransfer(std::string_view id) {
  for (auto& transfer : records_.transfers) {
    if (transfer.id == id) return &transfer;
  }
  return nullptr;
}

// An initial transfer may be anchored at any pair of the link, not just the one asked about. If a
// link holds pairs p1 and p2, one anchored at p1 also answers true for p2. A pair without a link
// is checked alone.
bool RelayState::hasPendingLinkInitial(std::string_view pairID) const {
  const RelayLink* link = findLinkContaining(pairID);
  const std::vector<std::string> ids = link ? link->pairIDs : std::vector<std::string>{std::string(pairID)};
  for (const auto& initial : records_.initialTransfers) {
    if (initial.isPending() && initial.linkAttachment && contains(ids, initial.linkAttachment->anchorPairID)) {
      return true;
    }
  }
  return false;
}

RelayTransfer RelayState::prepare(std::string_view pairID, Agent source, const Conversation& sourceConversation,
                                  const Conversation& destinationConversation, const std::string& instruction,
                                  const std::optional<std::string>& startMessageID, RelayDeliveryMode deliveryMode) {
  const RelayPair* found = findPair(pairID);
  if (found == nullptr) fail(RelayError::Case::pairNotFound);
  // A copy, so the endpoints and labels read below do not depend on where the stored pair lives or
  // on edits to it.
  const RelayPair pair = *found;
  const Agent destination = other(source);
  if (destinationConversation.source != destination ||
      pair.endpoint(destination).sessionID != destinationConversation.id) {
    fail(RelayError::Case::conversationMismatch);
  }
  if (!pair.isActive()) fail(RelayError::Case::pairArchived);
  if (hasPendingLinkInitial(pairID)) fail(RelayError::Case::pendingTransfer);
  const RelayLink* link = findLinkContaining(pairID);
  // One pending transfer blocks the whole link. A pending transfer of this same pair is passed
  // over here because the loop after rendering decides whether it is a retry.
  if (link != nullptr) {
    for (const auto& transfer : records_.transfers) {
      if (transfer.isPending() && transfer.pairID != pairID && contains(link->pairIDs, transfer.pairID)) {
        fail(RelayError::Case::pendingTransfer);
      }
    }
  }
  if (destinationConversation.isBusy) throw RelayError::busy(destinationConversation.source);
  // Open in several terminals, the transfer may be pasted into any of them: its receipt is looked
  // for on every branch.
  if (destinationConversation.hasAmbiguousBranches && !destinationConversation.shownInSeveralTerminals) {
    fail(RelayError::Case::ambiguousBranches);
  }

  NextSelection selected = selectNext(pairID, source, sourceConversation, startMessageID, false);
  const MessageList& carried = selected.messages;
  const std::string trimmedInstruction = text::trimmed(instruction);
  const std::string label = pair.speakerLabel(source);
  std::string payload = RelayFormatter::render(source, carried, trimmedInstruction, label);
  if (payload.empty()) fail(RelayError::Case::emptyTransfer);
  // The end of the whole source conversation, whichever messages were selected. If the source ends
  // at m9 this is m9, and a later call made after m10 arrived no longer counts as a retry.
  const auto through = lastMessageID(sourceConversation);

  for (const auto& pending : records_.transfers) {
    if (!pending.isPending() || pending.pairID != pairID) continue;
    // A retry of the same content gets the same record; anything else waits for the receipt.
    if (pending.source == source && text::canonicallyEquivalent(pending.payload, payload) &&
        pending.startMessageID == startMessageID && pending.sourceThrough == through) {
      // The stored record comes back with its own id, destinationBefore and delivery mode; the
      // mode passed to this call takes no part in the comparison.
      return pending;
    }
    fail(RelayError::Case::pendingTransfer);
  }

  RelayTransfer transfer;
  transfer.id = sources_.makeID();
  transfer.pairID = std::string(pairID);
  transfer.source = source;
  transfer.payload = std::move(payload);
  transfer.instruction = trimmedInstruction;
  transfer.sourceThrough = through;
  // Marks where the destination stood before the paste; unset when it had no messages. If it ended
  // at d4, with index 4, what follows begins at index 5.
  transfer.destinationBefore = lastMessageID(destinationConversation);
  transfer.createdAt = sources_.now();
  transfer.status = RelayTransfer::Status::awaitingReceipt;
  transfer.startMessageID = startMessageID;
  transfer.deliveryMode = deliveryMode;
  transfer.assistantLabel = label;
  // Only the runs are moved out. `carried` refers to selected.messages, which is still read
  // further down.
  transfer.carried = std::move(selected.runs);
  // The notes of transfers set aside that came back to the draft and go again with this one (of
  // each, what came back: the part that had arrived with an older transfer did not), as they came
  // back or as the user edited them in the draft.
  for (const RelayTransfer& earlier : records_.transfers) {
    // This runs before the new record is added, so it sees earlier transfers alone. Their ids are
    // noted and the records themselves stay as they are.
    if (earlier.pairID == pairID && earlier.source == source && earlier.isSetAside() &&
        earlier.noteBack == RelayTransfer::NoteBack::added &&
        holdsNoteWords(earlier.returnedNote ? *earlier.returnedNote : ownNote(earlier), trimmedInstruction)) {
      transfer.carriedNotesOf.push_back(earlier.id);
    }
  }
  if (link != nullptr) {
    // Notes are keyed by the source endpoint's id. Only the revision is recorded, and without a
    // note the field keeps its default.
    const auto note = link->sourceNotes.find(pair.endpoint(source).id());
    if (note != link->sourceNotes.end()) transfer.sourceNoteRevision = note->second.revision;
  }
  records_.transfers.push_back(transfer);

  // Messages without an assistant reply leave the pair's speaker context as it was. Otherwise the
  // label frozen is the very one the payload was rendered with.
  if (carriesAssistant(carried)) {
    RelaySpeakerContext context = speakerContextForReplacement(pairID);
    context.freeze(pair.endpoint(source), label);
    editPair(pairID)->speakerContext = std::move(context);
  }
  return transfer;
}

RelayInitialTransfer RelayState::prepareInitial(const ConversationReference& sourceReference,
                                                const Conversation& conversation, const std::string& instruction,
                                                const std::optional<std::string>& startMessageID,
                                                const std::vector<std::string>& existingDestinationIDs,
                                                RelayDeliveryMode deliveryMode,
                                                const std::optional<RelaySpeakerContext>& speakerContext,
                                                const std::optional<RelayLinkAttachment>& linkAttachment) {
  if (sourceReference.agent != conversation.source || sourceReference.sessionID != conversation.id) {
    fail(RelayError::Case::conversationMismatch);
  }
  if (conversation.isBusy) throw RelayError::busy(conversation.source);
  if (conversation.hasAmbiguousBranches) throw RelayError::ambiguousBranches(conversation);
  const auto& messages = conversation.messages;
  std::size_t start = 0;
  if (startMessageID) {
    const auto position = positionOnShownBranch(conversation, *startMessageID);
    if (!position) fail(RelayError::Case::missingCheckpoint);
    // A start that is no longer a message still works through its place. With 5 messages, a record
    // at place 3 carries the last two; at place 5 it carries none, and the payload rests on the
    // instruction.
    start = position->start();
  }
  const std::string trimmedInstruction = text::trimmed(instruction);
  const MessageList carried = messages.slice(start);
  RelaySpeakerContext context = speakerContext ? *speakerContext : RelaySpeakerContext();

  std::optional<RelayLink> row;
  if (linkAttachment) {
    row = extensionRow(linkAttachment->anchorPairID, true);
    // A row of two conversations can still take a third; a row of three is full.
    if (row->conversations.size() > 2) fail(RelayError::Case::linkCapacity);
    // The new conversation will stand next to the source, so the source must be the outermost one
    // at the chosen end. In a row A, B, the leading end accepts only A and the other end only B.
    const auto& atEnd =
        linkAttachment->end == RelayLinkEnd::leading ? row->conversations.front() : row->conversations.back();
    if (!sameIdentity(atEnd, sourceReference)) fail(RelayError::Case::conversationMismatch);
    for (const auto& transfer : records_.transfers) {
      if (transfer.isPending() && contains(row->pairIDs, transfer.pairID)) {
        fail(RelayError::Case::pendingTransfer);
      }
    }
    // An attached transfer takes the row's speaker context in place of the one the caller passed.
    context = row->speakerContext;
  }
  const std::string label = context.label(sourceReference);
  std::string payload = RelayFormatter::render(sourceReference.agent, carried, trimmedInstruction, label);
  if (payload.empty()) fail(RelayError::Case::emptyTransfer);
  const auto through = lastMessageID(conversation);

  const std::string sourceKey = sourceReference.id();
  for (const auto& pending : records_.initialTransfers) {
    // A source conversation has at most one pending initial transfer, whatever link it would join.
    if (!pending.isPending() || pending.sourceReference.id() != sourceKey) continue;
    if (text::canonicallyEquivalent(pending.payload, payload) && pending.startMessageID == startMessageID &&
        pending.sourceThrough == through && pending.linkAttachment == linkAttachment) {
      return pending;
    }
    fail(RelayError::Case::pendingTransfer);
  }
  // Must come after the loop above: a retry of an attached initial transfer would otherwise be
  // refused because of its own pending record.
  if (linkAttachment && hasPendingLinkInitial(linkAttachment->anchorPairID)) {
    fail(RelayError::Case::pendingTransfer);
  }
  // The frozen label goes into the initial record alone; it reaches a pair when
  // bindInitialUnchecked() passes this context on.
  if (carriesAssistant(carried)) context.freeze(sourceReference, label);

  RelayInitialTransfer initial;
  initial.id = sources_.makeID();
  initial.sourceReference = sourceReference;
  initial.destinationAgent = other(sourceReference.agent);
  initial.payload = std::move(payload);
  initial.instruction = trimmedInstruction;
  initial.sourceThrough = through;
  initial.startMessageID = startMessageID;
  initial.existingDestinationIDs = existingDestinationIDs;
  initial.createdAt = sources_.now();
  initial.deliveryMode = deliveryMode;
  initial.speakerContext = std::move(context);
  initial.assistantLabel = label;
  initial.linkAttachment = linkAttachment;
  // With 5 messages and start 2, the run goes from the id of message 2 to that of message 4. The
  // check keeps messages[start] in range and leaves `carried` empty when nothing follows the
  // start.
  if (start < messages.size()) initial.carried = {RelayMessageRun{messages[start].id.str(), messages.back().id.str(), std::nullopt}};
  if (row) {
    const auto note = row->sourceNotes.find(sourceKey);
    if (note != row->sourceNotes.end()) initial.sourceNoteRevision = note->second.revision;
  }
  records_.initialTransfers.push_back(initial);
  return initial;
}

// Changes the records in several steps and can fail between them, so it is run on a copy by
// bindInitial().
RelayPair RelayState::bindInitialUnchecked(std::string_view id, const ConversationReference& destination) {
  std::size_t index = records_.initialTransfers.size();
  for (std::size_t i = 0; i < records_.initialTransfers.size(); ++i) {
    if (records_.initialTransfers[i].id == id) {
      index = i;
      break;
    }
  }
  if (index == records_.initialTransfers.size()) fail(RelayError::Case::transferNotFound);
  const RelayInitialTransfer initial = records_.initialTransfers[index];
  if (destination.agent != initial.destinationAgent) fail(RelayError::Case::conversationMismatch);
  // Binding again to the same destination, by id and transcript path, returns the existing pair
  // and changes nothing. Any other destination is refused.
  if (initial.boundPairID) {
    const RelayPair* bound = findPair(*initial.boundPairID);
    if (bound == nullptr) fail(RelayError::Case::conversationMismatch);
    const auto& side = bound->endpoint(destination.agent);
    if (side.id() == destination.id() && side.transcriptPath == destination.transcriptPath) {
      return *bound;
    }
    fail(RelayError::Case::conversationMismatch);
  }
  // A conversation listed when the transfer was prepared cannot be the one it started.
  if (contains(initial.existingDestinationIDs, destination.id())) {
    fail(RelayError::Case::destinationAlreadyExisted);
  }
  const Agent sourceAgent = initial.sourceReference.agent;
  // Only an active pair of the same two conversations stands in the way; an archived one does not.
  for (const auto& active : records_.pairs) {
    if (active.isActive() && active.endpoint(sourceAgent).id() == initial.sourceReference.id() &&
        active.endpoint(destination.agent).id() == destination.id()) {
      fail(RelayError::Case::pendingTransfer);
    }
  }
  // The Codex side goes first whichever agent is the source, so a Codex destination swaps the
  // arguments.
  const bool sourceIsCodex = sourceAgent == Agent::codex;
  const RelayPair made = pair(sourceIsCodex ? initial.sourceReference : destination,
                              sourceIsCodex ? destination : initial.sourceReference, initial.speakerContext);

  RelayTransfer transfer;
  // Sharing the id is what lets markInitialSubmitted() find this transfer from the initial one.
  transfer.id = initial.id;
  transfer.pairID = made.id;
  transfer.source = sourceAgent;
  transfer.payload = initial.payload;
  transfer.instruction = initial.instruction;
  transfer.sourceThrough = initial.sourceThrough;
  transfer.startMessageID = initial.startMessageID;
  transfer.deliveryMode = initial.deliveryMode;
  transfer.assistantLabel = initial.assistantLabel;
  transfer.sourceNoteRevision = initial.sourceNoteRevision;
  transfer.carried = initial.carried;
  transfer.createdAt = initial.createdAt;
  transfer.status = RelayTransfer::Status::awaitingReceipt;
  records_.transfers.push_back(transfer);

  // From here on markInitialRetryable() refuses this record, and setRetryable() on the transfer
  // takes over.
  records_.initialTransfers[index].boundPairID = made.id;
  records_.initialTransfers[index].retryable = false;

  if (initial.linkAttachment) {
    attachPairUnchecked(made.id, initial.linkAttachment->anchorPairID, initial.linkAttachment->end, initial.id);
  }
  // Read again because attaching may have changed the stored pair since `made` was returned.
  if (const RelayPair* current = findPair(made.id)) return *current;
  return made;
}

RelayPair RelayState::bindInitial(std::string_view id, const ConversationReference& destination) {
  // All or nothing: if binding throws, only the copy is half changed. On success the whole state
  // is replaced, so pointers into the old records must not be used afterwards.
  RelayState copy = *this;
  RelayPair bound = copy.bindInitialUnchecked(id, destination);
  *this = std::move(copy);
  return bound;
}

void RelayState::markSubmitted(std::string_view transferID) {
  RelayTransfer* transfer = findTransfer(transferID);
  if (transfer == nullptr) fail(RelayError::Case::transferNotFound);
  transfer->deliveryMode = RelayDeliveryMode::submitted;
  transfer->retryable = false;
}

void RelayState::setRetryable(std::string_view transferID, bool retryable) {
  RelayTransfer* transfer = findTransfer(transferID);
  // A transfer that is no longer pending is reported just like an unknown id.
  if (transfer == nullptr || !transfer->isPending()) fail(RelayError::Case::transferNotFound);
  transfer->retryable = retryable;
}

void RelayState::markInitialSubmitted(std::string_view id) {
  auto initial = std::find_if(records_.initialTransfers.begin(), records_.initialTransfers.end(),
                              [&](const RelayInitialTransfer& i) { return i.id == id; });
  if (initial == records_.initialTransfers.end()) fail(RelayError::Case::transferNotFound);
  // A bound initial transfer is marked together with its transfer: check that one first.
  RelayTransfer* bound = initial->boundPairID ? findTransfer(id) : nullptr;
  // Comes before the first assignment, so a failure leaves the initial record unmarked too.
  if (initial->boundPairID && bound == nullptr) fail(RelayError::Case::transferNotFound);
  initial->deliveryMode = RelayDeliveryMode::submitted;
  initial->retryable = false;
  if (bound != nullptr) markSubmitted(id);
}

void RelayState::markInitialRetryable(std::string_view id) {
  auto initial = std::find_if(records_.initialTransfers.begin(), records_.initialTransfers.end(),
                              [&](const RelayInitialTransfer& i) { return i.id == id; });
  if (initial == records_.initialTransfers.end()) fail(RelayError::Case::transferNotFound);
  if (initial->boundPairID) fail(RelayError::Case::pendingTransfer);
  initial->retryable = true;
}

}  // namespace kelvo
