// The note, the start of the message range, and the drafts that keep them.

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"

namespace kelvo {

// Edits the note and saves it as a draft; nothing changes while a send is running.
void KelvoModel::setInstruction(std::string text) {
  if (isSending_) return;
  kept_.commandRelayIntent.reset();
  // A fresh UUID at each edit makes any generation remembered from before it unequal.
  kept_.commandEditGeneration = digest::makeUUID();
  // The first edit over a shown saved transfer begins the note for the next one. The start on
  // display still belongs to the saved range, so it is cleared before saveCurrentDraft would store
  // it with the new note.
  if (editingSavedTransfer() && !noteIsForNextTransfer()) {
    publish(selectedStartMessageID_, std::nullopt);
    publish(kept_.startIndex, std::int64_t{0});
  }
  publish(instruction_, std::move(text));
  unlinkedNoteReceived_ = false;  // the user's own now
  noteCarriedInto_.reset();
  publish(noteNotice_, std::nullopt);
  // Typed while no conversation is shown: the conversation picked next takes it, as it would a
  // received note.
  if (!selectedPairID_ && !selectedInitialID_ && !sourceReference_ && !conversation_ && !fileURL_ &&
      kept_.manualText.empty()) {
    noteWithoutConversation_ = true;
    waitingNoteTyped_ = true;
  }
  saveCurrentDraft();
}

void KelvoModel::selectRange(std::optional<std::string> startMessageID) {
  if (isSending_) return;
  kept_.commandRelayIntent.reset();
  kept_.commandEditGeneration = digest::makeUUID();
  publish(selectedStartMessageID_, std::move(startMessageID));
  // No start, or an ID that messageIndex does not find, gives index 0.
  publish(kept_.startIndex, static_cast<std::int64_t>(messageIndex(selectedStartMessageID_).value_or(0)));
  saveCurrentDraft();
}

// Tries the initial transfer before the pair, because a pair's pending transfer can share its ID
// with an initial one, and the draft then belongs to that record.
void KelvoModel::saveCurrentDraft() {
  try {
    // Written off the main thread: a keystroke must not wait for the whole file.
    if (const auto initial = pendingInitialDraft()) {
      saveRelayChange([id = initial->id, note = instruction_, start = selectedStartMessageID_](RelayState& state) {
        state.setInitialNextDraft(id, note, start);
      });
    } else if (const auto pair = activePair()) {
      saveRelayChange(
          [id = pair->id, agent = source_, note = instruction_, start = selectedStartMessageID_,
           next = editingSavedTransfer()](RelayState& state) { state.setDraft(id, agent, note, start, next); });
    } else {
      // Leaves hasUnsavedDraft_ as it was, since nothing was written.
      return;  // an unpaired source or pasted text keeps no draft
    }
  } catch (const std::exception& failure) {
    hasUnsavedDraft_ = true;
    publish(error_, std::string(failure.what()));
    return;
  }
  hasUnsavedDraft_ = false;
}

// Finds the initial transfer whose next note is being edited: the open one, or the one with the
// same ID as the pair's pending transfer. The latter counts only while its source is the shown
// source.
std::optional<RelayInitialTransfer> KelvoModel::pendingInitialDraft() const {
  if (auto initial = activeInitial()) return initial;
  const auto pending = pendingTransfer();
  if (!pending || pending->source != source_) return std::nullopt;
  for (const auto& initial : relayState_.initialTransfers()) {
    if (initial.id == pending->id) return initial;
  }
  return std::nullopt;
}

bool KelvoModel::noteIsForNextTransfer() const {
  // Presence decides, not content: an emptied next note is still a note for the next transfer.
  if (const auto initial = pendingInitialDraft()) return initial->nextInstruction.has_value();
  const auto pair = activePair();
  if (!pair) return false;
  const auto pending = pendingTransfer();
  if (!pending || pending->source != source_) return false;
  return relayState_.draft(pair->id, source_).nextTransfer == true;
}

// Previews from the same record that saveCurrentDraft writes to, and throws pairNotFound when
// there is neither an initial transfer nor an active pair.
MessageList KelvoModel::nextTransferMessages(const Conversation& conversation) const {
  if (const auto initial = pendingInitialDraft()) {
    return relayState_.previewNextInitial(initial->id, conversation, selectedStartMessageID_);
  }
  const auto pair = activePair();
  if (!pair) throw RelayError(RelayError::Case::pairNotFound);
  return relayState_.previewNext(pair->id, source_, conversation, selectedStartMessageID_);
}

std::optional<std::string> KelvoModel::nextRangeDescription() const {
  if (!noteIsForNextTransfer()) return std::nullopt;
  if (!selectedStartMessageID_) {
    return "New messages: Showing messages after the saved message. This preview does not advance "
           "the delivery position.";
  }
  return "The next transfer starts at the selected message and may overlap the saved range.";
}

}  // namespace kelvo
