// Managing links: closing and reopening them, the open links a conversation takes part in, and
// switching to one of them with the note and range already typed.

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {
namespace {

// The existing note, a blank line and the carried one; a blank or repeated carried note adds
// nothing.
std::string mergingCarriedNote(const std::string& existing, const std::string& carried) {
  // Only the test trims; the text itself is kept as typed. The comparison is exact: "A" and "B"
  // give "A\n\nB", "A" and "A" stay "A", but "A" and "A " are joined.
  if (text::trimmed(carried).empty() || carried == existing) return existing;
  if (existing.empty()) return carried;
  return existing + "\n\n" + carried;
}

}  // namespace

// ---- Closing and reopening ----

bool KelvoModel::canArchiveLink(const RelayPair& pair) const {
  if (isSending_) return false;
  try {
    // A trial run on a copy that is thrown away: archivePair refuses by throwing, so the answer
    // follows the same rule archiveLink meets, and neither the records nor the file change.
    RelayState copy = relayState_;
    copy.archivePair(pair.id, now());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void KelvoModel::archiveLink(const RelayPair& pair) {
  if (isSending_) return;
  // Asked before the save, which replaces the records with ones where the link is closed.
  const bool wasSelected = isSelectedLink(pair);
  try {
    RelayState copy = relayState_;
    copy.archivePair(pair.id, now());
    // saveRelay takes the copy into relayState_ only once the file is written. When it throws, the
    // copy is dropped and the selection stays, since newLink comes after.
    saveRelay(copy);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return;
  }
  if (wasSelected) newLink();
  publish(status_, std::string("Link closed. Conversations and transfer records are kept."));
}

void KelvoModel::restoreLink(const RelayPair& pair) {
  if (isSending_) return;
  try {
    RelayState copy = relayState_;
    copy.restorePair(pair.id);
    saveRelay(copy);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return;
  }
  // `pair` was passed in before the link was reopened, so the link is looked up by id in the saved
  // records and that entry is opened.
  for (const auto& reopened : relayState_.activePairs()) {
    if (reopened.id == pair.id) {
      openSidebarLink(reopened);
      break;
    }
  }
}

// ---- The open links of a conversation ----

std::vector<RelayPair> KelvoModel::activeLinks(const ConversationReference& reference) const {
  std::vector<RelayPair> result;
  for (const auto& pair : relayState_.activePairs()) {
    if (sameConversation(pair.endpoint(reference.agent), reference)) result.push_back(pair);
  }
  return result;
}

std::string KelvoModel::usedLinkDescription(const RelayPair& pair, const ConversationReference& reference) const {
  const ConversationReference& otherSide = reference.agent == Agent::claude ? pair.codex : pair.claude;
  return conversationTitle(otherSide) + " \u00B7 " + shortID(pair.id);
}

// ---- Switching to an existing link ----

bool KelvoModel::openExistingSourceLink(const std::string& pairID, const ConversationReference& expectedSource) {
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  std::optional<RelayPair> target;
  // The request may be older than the window's state. The source must still be the expected
  // conversation, and the link must still be open with that conversation on the source's side;
  // otherwise `target` stays empty and nothing is changed or saved.
  if (!isSending_ && !isLoading_ && !activeInitial() && source_ == expectedSource.agent && sourceReference_ &&
      sameConversation(*sourceReference_, expectedSource)) {
    for (const auto& pair : relayState_.activePairs()) {
      if (pair.id == pairID) {
        if (sameConversation(pair.endpoint(source_), expectedSource)) target = pair;
        break;
      }
    }
  }
  if (!target) {
    publish(error_, std::string("The source or link state changed. Choose the conversation again."));
    return false;
  }
  const RelayPair pair = *target;
  kept_.commandRelayIntent.reset();
  kept_.commandEditGeneration = digest::makeUUID();
  publish(error_, std::nullopt);
  // The link already selected is only opened again: returning here keeps its note from being
  // merged into its own draft.
  if (selectedPairID_ == pair.id) {
    openPair(pair, source_);
    return true;
  }

  // While a saved transfer is being edited, its note and start stay with it, unless the note is
  // meant for the next transfer.
  const bool carries = !editingSavedTransfer() || noteIsForNextTransfer();
  const std::string carriedNote = carries ? instruction_ : std::string();
  const std::optional<std::string> carriedStart = carries ? selectedStartMessageID_ : std::nullopt;
  // A chosen start is carried even with a blank note; with neither, the records are not saved at
  // all.
  if (!text::trimmed(carriedNote).empty() || carriedStart) {
    try {
      RelayState copy = relayState_;
      std::optional<RelayTransfer> pending;
      for (const auto& transfer : copy.pendingTransfers()) {
        // Only a transfer waiting in this direction matters; one from the other side leaves this
        // side's draft free.
        if (transfer.pairID == pair.id && transfer.source == source_) {
          pending = transfer;
          break;
        }
      }
      const RelayInitialTransfer* initial = nullptr;
      if (pending) {
        for (const auto& candidate : copy.initialTransfers()) {
          if (candidate.id == pending->id) {
            initial = &candidate;
            break;
          }
        }
      }
      if (initial) {
        // Id, note and start are taken as values before the setter changes the copy that `initial`
        // was found in.
        const std::string id = initial->id;
        const std::string note = mergingCarriedNote(initial->nextInstruction.value_or(std::string()), carriedNote);
        const auto start = carriedStart ? carriedStart : initial->nextStartMessageID;
        copy.setInitialNextDraft(id, note, start);
      } else {
        const RelayDraft draft = copy.draft(pair.id, source_);
        // With a transfer pending, a draft not marked for the next one is left out of the merge.
        // Draft "A" and carried "B" then store "B"; with the mark, or with nothing pending, they
        // store "A\n\nB".
        const bool counts = !pending || draft.nextTransfer == true;
        const std::string note = mergingCarriedNote(counts ? draft.instruction : std::string(), carriedNote);
        const auto start = carriedStart ? carriedStart : (counts ? draft.startMessageID : std::nullopt);
        copy.setDraft(pair.id, source_, note, start, pending.has_value());
      }
      // Saved before openPair, so the link is opened from records that already hold the carried
      // note; a failed save returns without switching.
      saveRelay(copy);
    } catch (const std::exception& failure) {
      publish(error_, std::string(failure.what()));
      return false;
    }
  }
  openPair(pair, source_);
  publish(status_, std::string("Opened the existing link. Nothing was sent."));
  return true;
}

}  // namespace kelvo
