// Drafts of pair directions, link notes of source conversations, and the draft of the transfer
// that follows an initial transfer.

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

// Starts from the draft stored under the pair and side. When the pair belongs to a link that has a
// note for the source conversation, the note supplies the instruction instead, while the start
// message and next-transfer mark still come from the stored draft. An unknown pair yields its
// stored draft, or an empty one, rather than an error.
RelayDraft RelayState::draft(std::string_view pairID, Agent source) const {
  RelayDraft stored;
  if (const auto it = records_.drafts.find(pairSideKey(pairID, source)); it != records_.drafts.end()) {
    stored = it->second;
  }
  const RelayPair* pair = findPair(pairID);
  const RelayLink* link = pair ? findLinkContaining(pairID) : nullptr;
  if (link == nullptr) return stored;
  const auto note = link->sourceNotes.find(pair->endpoint(source).id());
  if (note == link->sourceNotes.end()) return stored;

  RelayDraft result{note->second.instruction, stored.startMessageID, stored.nextTransfer};
  for (const auto& transfer : records_.transfers) {
    // Only the first pending transfer of this direction is compared. If it was prepared at
    // revision 2 and the note is now at 3, the text is marked for the next transfer; a pending
    // transfer with no recorded revision also counts as different.
    if (!transfer.isPending() || transfer.pairID != pairID || transfer.source != source) continue;
    // A note rewritten after the pending transfer was prepared belongs to the next one.
    if (transfer.sourceNoteRevision != note->second.revision) result.nextTransfer = true;
    break;
  }
  return result;
}

void RelayState::setDraft(std::string_view pairID, Agent source, const std::string& instruction,
                          const std::optional<std::string>& startMessageID, bool nextTransfer) {
  const RelayPair* pair = findPair(pairID);
  if (pair == nullptr) throw RelayError(RelayError::Case::pairNotFound);
  if (const RelayLink* link = findLinkContaining(pairID)) {
    // The note goes first because it can refuse, for instance on an archived link, and the stored
    // draft must then stay as it was. Notes are keyed by conversation, so two linked pairs sharing
    // the source conversation see the same instruction.
    setSourceInstruction(std::string(link->id), ConversationReference(pair->endpoint(source)), instruction);
  }
  // The whole draft is replaced, so a caller must pass on any start message it wants kept. A false
  // `nextTransfer` is stored as absent.
  records_.drafts[pairSideKey(pairID, source)] =
      RelayDraft{instruction, startMessageID, nextTransfer ? std::optional<bool>(true) : std::nullopt};
}

void RelayState::setSourceInstruction(std::string_view linkID, const ConversationReference& sourceReference,
                                      const std::string& instruction) {
  RelayLink* link = findLink(linkID);
  if (link == nullptr || !link->isActive()) {
    throw RelayError(RelayError::Case::conversationMismatch);
  }
  bool member = false;
  for (const auto& conversation : link->conversations) {
    member = member || sameIdentity(conversation, sourceReference);
  }
  if (!member) throw RelayError(RelayError::Case::conversationMismatch);
  auto& note = link->sourceNotes[sourceReference.id()];  // revision 0 when new
  // The revision rises on each write, even when the text is unchanged: a note made at 0 becomes 1,
  // then 2. draft() and clearPreparedSourceInstruction() compare it with the revision a transfer
  // recorded.
  note = RelayLinkNote{instruction, note.revision + 1};
}

// Unlike setSourceInstruction(), this also reads archived links. A member without a note gives an
// empty string; a conversation outside the link is refused.
std::string RelayState::sourceInstruction(std::string_view linkID, const ConversationReference& sourceReference) const {
  const RelayLink* link = findLink(linkID);
  if (link == nullptr) throw RelayError(RelayError::Case::conversationMismatch);
  bool member = false;
  for (const auto& conversation : link->conversations) {
    member = member || sameIdentity(conversation, sourceReference);
  }
  if (!member) throw RelayError(RelayError::Case::conversationMismatch);
  const auto note = link->sourceNotes.find(sourceReference.id());
  return note == link->sourceNotes.end() ? std::string() : note->second.instruction;
}

void RelayState::clearPreparedSourceInstruction(std::string_view transferID) {
  const RelayTransfer* transfer = nullptr;
  for (const auto& candidate : records_.transfers) {
    if (candidate.id == transferID) {
      transfer = &candidate;
      break;
    }
  }
  if (transfer == nullptr) throw RelayError(RelayError::Case::transferNotFound);
  const RelayPair* pair = findPair(transfer->pairID);
  if (pair == nullptr) throw RelayError(RelayError::Case::transferNotFound);
  RelayLink* link = findLinkContaining(pair->id);
  if (link == nullptr) return;
  const auto note = link->sourceNotes.find(pair->endpoint(transfer->source).id());
  if (note == link->sourceNotes.end()) return;
  // A different or unrecorded revision means the note is not the text this transfer was prepared
  // from, so it is left alone.
  if (transfer->sourceNoteRevision != note->second.revision) return;
  if (!note->second.instruction.empty() &&
      !text::canonicallyEquivalent(text::trimmed(note->second.instruction), transfer->instruction)) {
    return;
  }
  // The revision stays the same, so draft() does not take the clearing for a rewrite made after
  // the transfer was prepared.
  note->second.instruction.clear();
}

void RelayState::setInitialNextInstruction(std::string_view id, const std::string& instruction) {
  const std::size_t index = editableInitialIndex(id);
  // Both writes or neither: the anchor's note or draft can still refuse.
  RelayState copy = *this;
  auto& initial = copy.records_.initialTransfers[index];
  initial.nextInstruction = instruction;
  copy.updateAttachedInitialNote(RelayInitialTransfer(initial), instruction);
  *this = std::move(copy);
}

// Replaces the start message together with the instruction; passing none removes an earlier one.
// The work is done on a copy, so a refusal by the attached note leaves both fields unchanged.
void RelayState::setInitialNextDraft(std::string_view id, const std::string& instruction,
                                     const std::optional<std::string>& startMessageID) {
  const std::size_t index = editableInitialIndex(id);
  RelayState copy = *this;
  auto& initial = copy.records_.initialTransfers[index];
  initial.nextInstruction = instruction;
  initial.nextStartMessageID = startMessageID;
  copy.updateAttachedInitialNote(RelayInitialTransfer(initial), instruction);
  *this = std::move(copy);
}

void RelayState::updateAttachedInitialNote(const RelayInitialTransfer& initial, const std::string& instruction) {
  if (!initial.linkAttachment) return;
  const std::string& anchor = initial.linkAttachment->anchorPairID;
  if (const RelayLink* link = findLinkContaining(anchor)) {
    setSourceInstruction(std::string(link->id), initial.sourceReference, instruction);
    return;
  }
  const Agent agent = initial.sourceReference.agent;
  // setDraft() overwrites the whole record, so the start message and next-transfer mark are read
  // first and handed back with the new instruction.
  const RelayDraft current = draft(anchor, agent);
  setDraft(anchor, agent, instruction, current.startMessageID, current.nextTransfer == true);
}

}  // namespace kelvo
