// Opening pairs and initial transfers, and choosing the source and destination conversations.

#include "Kelvo/Workspace/KelvoModel.h"

#include <algorithm>

#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

// Returns a copy, or nothing when the selected ID no longer names an active pair. A set
// selectedPairID_ therefore does not prove that a pair is open.
std::optional<RelayPair> KelvoModel::activePair() const {
  if (!selectedPairID_) return std::nullopt;
  for (const auto& pair : relayState_.pairs()) {
    if (pair.isActive() && pair.id == *selectedPairID_) return pair;
  }
  return std::nullopt;
}

// With a pair both agents have a card; without one only the source's agent has.
std::optional<ConversationReference> KelvoModel::cardReference(Agent agent) const {
  if (const auto pair = activePair()) return pair->endpoint(agent);
  if (sourceReference_ && sourceReference_->agent == agent) return sourceReference_;
  return std::nullopt;
}

// Shows a pair with the given side as source. The pair is looked up again by ID, so an outdated
// copy from the caller is not shown, and one that is no longer active changes nothing.
void KelvoModel::openPair(const RelayPair& requested, Agent source) {
  if (isSending_) return;
  const auto pairs = relayState_.activePairs();
  const auto found =
      std::find_if(pairs.begin(), pairs.end(), [&](const RelayPair& pair) { return pair.id == requested.id; });
  if (found == pairs.end()) return;
  const RelayPair pair = *found;

  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  setAsideReceivedNote(NoteLeaving::openedFirst);
  publish(noteNotice_, std::nullopt);
  publish(kept_.chainDestinationUnselected, false);
  publish(selectedPairID_, pair.id);
  // A pair and an initial transfer are not selected together: opening one clears the other.
  publish(selectedInitialID_, std::nullopt);
  publish(source_, source);
  publish(destination_, other(source));
  kept_.replacementSpeakerContext.reset();
  publish(newConversationAttachment_, std::nullopt);
  sourceReference_ = pair.endpoint(source);
  publish(destinationConversation_, pair.endpoint(other(source)).title);

  const RelayDraft draft = relayState_.draft(pair.id, source);
  // pendingInitialDraft and editingSavedTransfer read the selected IDs, source_ and
  // chainDestinationUnselected, so those must be set before this point. Asked earlier, they would
  // answer for the link being left.
  if (const auto initial = pendingInitialDraft()) {
    publish(instruction_, initial->nextInstruction.value_or(std::string()));
    // The next start counts only together with a next note. With no next note the saved transfer's
    // own start is shown, even if a next start is stored.
    publish(selectedStartMessageID_, initial->nextInstruction ? initial->nextStartMessageID : initial->startMessageID);
  } else {
    // While the saved transfer itself is on display, the note field stays empty; the draft's text
    // appears once it is marked for the next transfer, or when nothing is pending from this side.
    const bool savedShown = editingSavedTransfer() && draft.nextTransfer != true;
    publish(instruction_, savedShown ? std::string() : draft.instruction);
    publish(selectedStartMessageID_, draft.startMessageID);
  }
  loadRelayReference(pair.endpoint(source));
  askAboutCodexReply(pair);
}

// Shows a start that has no pair yet. Source and destination come from the transfer itself, and
// the note and start follow the same rule as in openPair.
void KelvoModel::openInitial(const RelayInitialTransfer& initial) {
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  setAsideReceivedNote(NoteLeaving::openedFirst);
  publish(noteNotice_, std::nullopt);
  publish(kept_.chainDestinationUnselected, false);
  publish(selectedPairID_, std::nullopt);
  publish(selectedInitialID_, initial.id);
  publish(source_, initial.sourceReference.agent);
  publish(destination_, other(initial.sourceReference.agent));
  // No pair exists to name the speakers, so the transfer's own context is kept for the labels.
  kept_.replacementSpeakerContext = initial.speakerContext;
  publish(newConversationAttachment_, initial.linkAttachment);
  sourceReference_ = initial.sourceReference;
  publish(instruction_, initial.nextInstruction.value_or(std::string()));
  publish(selectedStartMessageID_, initial.nextInstruction ? initial.nextStartMessageID : initial.startMessageID);
  loadRelayReference(initial.sourceReference);
}

void KelvoModel::newLink() {
  if (isSending_) return;
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::newLink);
  // Must come before instruction_ is emptied below, while the note is still there to set aside.
  setAsideReceivedNote(NoteLeaving::newLink);
  publish(kept_.chainDestinationUnselected, false);
  useManualInput();
  publish(instruction_, std::string());
  publish(kept_.manualText, std::string());
  publish(destinationConversation_, std::string());
  publish(kept_.creationFolder, std::nullopt);
  // What failed belonged to the pair left behind; the empty link starts without it.
  publish(error_, std::nullopt);
  publish(status_, std::string("Choose a source conversation card, then start the destination conversation."));
}

// Makes a conversation the source. If a start from it is still pending, that start is reopened;
// otherwise an empty link is prepared with the other agent as destination.
void KelvoModel::chooseSource(const ConversationReference& reference) {
  if (isSending_) return;
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  const std::string key = readingKey(reference);
  for (const auto& initial : relayState_.pendingInitialTransfers()) {
    if (readingKey(initial.sourceReference) == key) {
      openInitial(initial);
      return;
    }
  }
  // Resets first and fills in afterwards; the other way round, the reset could wipe the source
  // just chosen.
  newLink();
  publish(source_, reference.agent);
  publish(destination_, other(reference.agent));
  sourceReference_ = reference;
  loadRelayReference(reference);
}

// Handles a picked card in one of three ways. An open initial transfer takes it as its
// destination, a card of the other agent is connected to the current source, and anything else
// becomes the new source.
void KelvoModel::chooseEndpoint(const ConversationReference& picked) {
  if (isSending_) return;
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  // A thread its tool took back is picked as its links know it.
  const ConversationReference reference = asRecorded(picked);
  if (activeInitial()) {
    bindInitialDestination(reference);
  } else if (sourceReference_ && sourceReference_->agent != reference.agent) {
    connectDestination(reference);
  } else {
    // A note that arrived without a conversation (a hand-off URL without a file, shown by the
    // empty window) or was typed while none was shown goes with the conversation picked next
    // instead of being emptied; a saved new-conversation start that the pick reopens takes it for
    // its next transfer, as a command typed in that conversation would, and the window says so.
    // Any other note left over with no conversation shown (a link's draft after a file failed to
    // load) stays with its own link.
    const bool typed = waitingNoteTyped_;
    // Taken out before chooseSource, which empties instruction_ on its way through newLink.
    const std::string note = takeReceivedNote();
    // A pick of the unlinked conversation shown again (picked or opened as a file) keeps its note.
    const std::string unlinked = unlinkedNote();
    // Matches by reading key or by the transcript's resolved path, so a conversation opened as a
    // file is recognised when its card is picked.
    const bool same =
        !unlinked.empty() && ((sourceReference_ && readingKey(*sourceReference_) == readingKey(reference)) ||
                              shownConversationPlace() == path::resolvingSymlinks(reference.transcriptPath));
    bool savedForStart = false;
    if (!note.empty()) {
      const std::string key = readingKey(reference);
      for (const auto& initial : relayState_.pendingInitialTransfers()) {
        if (readingKey(initial.sourceReference) != key) continue;
        try {
          // Works on a copy, so a failure while changing it leaves relayState_ untouched. It also
          // has to happen before chooseSource, whose openInitial reads nextInstruction for
          // display.
          RelayState copy = relayState_;
          copy.setInitialNextInstruction(initial.id,
                                         appendingNote(initial.nextInstruction.value_or(std::string()), note));
          saveRelay(copy);
          savedForStart = true;
        } catch (const std::exception& failure) {
          keepUntakenNote(withReceivedInstructions(failure.what(), "\n", note, typed));
        }
        // Stops at the first match, in the same order chooseSource searches, so the start that
        // received the note is the one that opens.
        break;
      }
    }
    chooseSource(reference);
    // An empty selectedInitialID_ tells that chooseSource made an empty link rather than reopening
    // a start. The empty link gets the waiting note, or else the unlinked note of the same
    // conversation. A reopened start only gets a notice, since its note is already saved.
    if (!note.empty() && !selectedInitialID_) {
      publish(instruction_, note);
      unlinkedNoteReceived_ = !typed;
    } else if (same && !selectedInitialID_) {
      publish(instruction_, unlinked);
    } else if (savedForStart && selectedInitialID_) {
      publish(noteNotice_,
              std::optional<std::string>(typed ? std::string(typedSavedForStartText) : std::string(savedForStartText)));
    }
  }
}

// Turns the open initial transfer into a pair with the chosen conversation, which is then shown as
// the source. For a start from Codex to Claude, the pair opens with Claude as source, ready to
// send back.
void KelvoModel::bindInitialDestination(const ConversationReference& reference) {
  if (isSending_) return;
  const auto initial = activeInitial();
  if (!initial) return;
  RelayPair pair;
  try {
    RelayState copy = relayState_;
    pair = copy.bindInitial(initial->id, reference);
    saveRelay(copy);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return;
  }
  openPair(pair, reference.agent);
}

// Links the current source with a conversation of the other agent. It prefers an existing link and
// creates a pair only when none fits.
void KelvoModel::connectDestination(const ConversationReference& reference) {
  if (isSending_) return;
  if (!sourceReference_ || reference.agent == source_) return;
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  const ConversationReference src = *sourceReference_;
  // An attachment means the new conversation extends a link, which has its own path; the searches
  // below are for a plain pair.
  if (newConversationAttachment_) {
    const RelayLinkAttachment attachment = *newConversationAttachment_;
    connectNewChainDestination(reference, attachment, src);
    return;
  }

  std::vector<RelayPair> existing;
  for (const auto& pair : activeLinks(src)) {
    if (sameConversation(pair.endpoint(reference.agent), reference)) existing.push_back(pair);
  }
  // One match is reopened instead of duplicated. With two or more there is no basis for choosing,
  // so the user is asked.
  if (existing.size() == 1) {
    openExistingSourceLink(existing.front().id, src);
    return;
  }
  if (existing.size() > 1) {
    publish(error_, std::string("Multiple links use these conversations. Choose from the existing links."));
    return;
  }

  // No pair passed sameConversation above, yet one may still carry both IDs. A second pair with
  // equal IDs is refused here.
  for (const auto& pair : relayState_.activePairs()) {
    if (pair.endpoint(src.agent).id() == src.id() && pair.endpoint(reference.agent).id() == reference.id()) {
      publish(error_, std::string("Another transcript is linked to the same conversation ID. Check the "
                                  "existing links."));
      return;
    }
  }

  RelayPair pair;
  try {
    std::optional<RelaySpeakerContext> context = kept_.replacementSpeakerContext;
    if (const auto active = activePair()) context = relayState_.speakerContextForReplacement(active->id);
    RelayState copy = relayState_;
    const bool sourceIsCodex = src.agent == Agent::codex;
    // pair takes the Codex side first and the Claude side second, whichever of them is the source.
    pair = copy.pair(sourceIsCodex ? src : reference, sourceIsCodex ? reference : src, context);
    // Saved along with the pair because openPair fills the window from the stored draft; without
    // it the typed note and chosen start would vanish on opening.
    copy.setDraft(pair.id, source_, instruction_, selectedStartMessageID_, false);
    saveRelay(copy);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return;
  }
  openPair(pair, source_);
}

// Replaces the conversation of the given agent with one still to be started. The other side stays
// and becomes the source: for Claude, the Codex card is kept.
void KelvoModel::useNewDestination(Agent agent) {
  if (isSending_) return;
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  const auto keep = cardReference(other(agent));
  if (!keep) return;
  if (newConversationAttachment_) return;

  std::optional<RelaySpeakerContext> context = kept_.replacementSpeakerContext;
  std::optional<RelayDraft> draft;
  if (const auto active = activePair()) {
    try {
      context = relayState_.speakerContextForReplacement(active->id);
    } catch (const std::exception& failure) {
      publish(error_, std::string(failure.what()));
      return;
    }
    draft = relayState_.draft(active->id, keep->agent);
  }
  std::string note;
  std::optional<std::string> start;
  // The shown note belongs to source_. If the kept side is the other one, its stored draft is used
  // instead. All of this is read before chooseSource resets the window.
  if (keep->agent == source_) {
    note = instruction_;
    start = selectedStartMessageID_;
  } else if (draft) {
    note = draft->instruction;
    start = draft->startMessageID;
  }
  const ConversationReference kept = *keep;
  // Read while the pair is still selected; chooseSource leaves it.
  const std::optional<RelayPair> from = activePair();
  chooseSource(kept);
  // Remembers which pair and side the note came from, but not for a blank note, which carries
  // nothing over.
  if (from && !text::trimmed(note).empty()) kept_.newConversationNoteFrom = Kept::NoteFromDraft{from->id, kept.agent};
  publish(instruction_, std::move(note));
  publish(selectedStartMessageID_, std::move(start));
  // An initial transfer reopened by chooseSource keeps the speaker context that openInitial gave
  // it.
  if (!activeInitial()) kept_.replacementSpeakerContext = context;
}

}  // namespace kelvo
