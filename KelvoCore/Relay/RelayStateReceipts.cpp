// Recognising a delivered transfer in the destination transcript, and what a receipt moves on.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "KelvoCore/Relay/ReceiptMatcher.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace {

constexpr std::string_view paragraphBreak = "\n\n";

// Where `paragraph` stands in `text` as one of its paragraphs (at an edge or a paragraph break on
// each side), if anywhere.
std::optional<std::size_t> paragraphAt(std::string_view text, std::string_view paragraph) {
  if (paragraph.empty()) return std::nullopt;
  for (std::size_t at = text.find(paragraph); at != std::string_view::npos; at = text.find(paragraph, at + 1)) {
    const std::size_t end = at + paragraph.size();
    const bool opens = at == 0 || (at >= paragraphBreak.size() &&
                                   text.substr(at - paragraphBreak.size(), paragraphBreak.size()) == paragraphBreak);
    const bool closes = end == text.size() || text.substr(end, paragraphBreak.size()) == paragraphBreak;
    if (opens && closes) return at;
  }
  return std::nullopt;
}

// `draft` with `note` come back into it: after the notes of `earlier` that lead the draft in that
// order (each came back before), before anything else; never twice.
std::string withReturnedNote(const std::string& draft, const std::vector<std::string>& earlier,
                             const std::string& note) {
  if (note.empty() || paragraphAt(draft, note)) return draft;
  if (text::trimmed(draft).empty()) return note;
  std::size_t at = 0;
  for (const std::string& known : earlier) {
    if (known.empty() || draft.compare(at, known.size(), known) != 0) continue;
    const std::size_t end = at + known.size();
    if (end == draft.size()) return draft + std::string(paragraphBreak) + note;
    if (draft.compare(end, paragraphBreak.size(), paragraphBreak) != 0) break;
    at = end + paragraphBreak.size();
  }
  return draft.substr(0, at) + note + std::string(paragraphBreak) + draft.substr(at);
}

// `draft` without the paragraph `note`, when it holds it as it came back.
std::string withoutReturnedNote(const std::string& draft, const std::string& note) {
  const auto at = paragraphAt(draft, note);
  if (!at) return draft;
  std::size_t from = *at, to = *at + note.size();
  if (to < draft.size()) {
    to += paragraphBreak.size();
  } else if (from > 0) {
    from -= paragraphBreak.size();
  }
  return draft.substr(0, from) + draft.substr(to);
}

}  // namespace

bool RelayState::matchesReceipt(std::string_view text, std::string_view payload, Agent destination) {
  return ReceiptMatcher(payload, destination).matches(text);
}

RelayState::ReceiptSearch RelayState::searchReceipt(std::string_view transferID,
                                                    const Conversation& destinationConversation) const {
  std::size_t index = records_.transfers.size();
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    if (records_.transfers[i].id == transferID) {
      index = i;
      break;
    }
  }
  if (index == records_.transfers.size()) throw RelayError(RelayError::Case::transferNotFound);
  const RelayTransfer& sent = records_.transfers[index];
  const RelayPair& pair = checkedPair(sent.pairID, destinationConversation, other(sent.source));
  if (sent.isReceived()) return {index, &pair, nullptr, {}};
  if (destinationConversation.hasAmbiguousBranches) {
    throw RelayError(RelayError::Case::ambiguousBranches);
  }
  const auto& messages = destinationConversation.messages;
  std::size_t start = 0;
  if (sent.destinationBefore) {
    // Where the destination stood: a message since taken back there still tells where to look.
    const auto before = positionAfterOnShownBranch(destinationConversation, *sent.destinationBefore);
    if (!before) throw RelayError(RelayError::Case::missingCheckpoint);
    start = before->after();
  }
  // A transfer set aside may be pasted late, after newer transfers arrived: their receipts are
  // theirs.
  std::unordered_set<MessageID> otherReceipts;
  if (sent.isSetAside()) {
    for (const RelayTransfer& transfer : records_.transfers) {
      if (transfer.pairID == sent.pairID && transfer.isReceived() && transfer.receivedMessageID) {
        otherReceipts.insert(*transfer.receivedMessageID);
      }
    }
  }
  const ReceiptMatcher matcher(sent.payload, destinationConversation.source);
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (messages[i].role == "user" && !otherReceipts.contains(messages[i].id) &&
        matcher.matches(messages[i].text, messages[i].pasted.view())) {
      // Where the destination stood when the transfer was made: what the user did there from then
      // on, before the paste landed too (queued while the tool worked), is after the link began.
      return {index, &pair, &messages[i], messages[start].id.str()};
    }
  }
  return {index, &pair, nullptr, {}};
}

bool RelayState::hasArrived(std::string_view transferID, const Conversation& destinationConversation) const {
  const ReceiptSearch search = searchReceipt(transferID, destinationConversation);
  return records_.transfers[search.index].isReceived() || search.receipt != nullptr;
}

bool RelayState::reconcile(std::string_view transferID, const Conversation& destinationConversation) {
  const ReceiptSearch search = searchReceipt(transferID, destinationConversation);
  const std::size_t index = search.index;
  if (records_.transfers[index].isReceived()) return true;
  const Message* receipt = search.receipt;
  if (receipt == nullptr) return false;
  const RelayPair pair = *search.pair;
  if (records_.transfers[index].isSetAside()) {
    confirmSetAside(index, pair, receipt->id.str(), search.linkBegan);
    return true;
  }
  // The transfer's own fields that change below (status, retry flag, receipt id) are not read
  // through `sent` afterwards; its payload is not copied.
  const RelayTransfer& sent = records_.transfers[index];
  const Agent source = sent.source;
  const Agent destination = other(source);

  // From here on nothing can fail.
  auto& transfer = records_.transfers[index];
  transfer.status = RelayTransfer::Status::received;
  transfer.retryable = false;
  transfer.receivedMessageID = receipt->id;
  transfer.takenBack.reset();

  const std::string sourceKey = pairSideKey(pair.id, source);
  // Never behind a newer transfer of the direction that stands.
  restoreCheckpoint(pair.id, source);

  RelayInitialTransfer* initial = nullptr;
  for (auto& candidate : records_.initialTransfers) {
    if (candidate.id == sent.id) {
      initial = &candidate;
      break;
    }
  }
  bool anyInitialHasNext = false;
  for (const auto& candidate : records_.initialTransfers) {
    anyInitialHasNext = anyInitialHasNext || (candidate.id == sent.id && candidate.nextInstruction);
  }

  const RelayDraft emptyDraft{};
  // The link note that the transfer carried is used up.
  if (RelayLink* link = findLinkContaining(pair.id)) {
    const auto note = link->sourceNotes.find(pair.endpoint(source).id());
    if (note != link->sourceNotes.end() && sent.sourceNoteRevision == note->second.revision &&
        (note->second.instruction.empty() ||
         text::canonicallyEquivalent(text::trimmed(note->second.instruction), sent.instruction)) &&
        !anyInitialHasNext) {
      note->second = RelayLinkNote{"", note->second.revision + 1};
      const auto draft = records_.drafts.find(sourceKey);
      if (draft == records_.drafts.end()) {
        if (!sent.startMessageID) records_.drafts[sourceKey] = emptyDraft;
      } else if (draft->second.startMessageID == sent.startMessageID && draft->second.nextTransfer != true) {
        draft->second = emptyDraft;
      }
    }
  }
  // The draft of the sending side.
  if (const auto draft = records_.drafts.find(sourceKey); draft != records_.drafts.end()) {
    if (draft->second.nextTransfer == true) {
      draft->second.nextTransfer.reset();
    } else if (draft->second.startMessageID == sent.startMessageID &&
               text::canonicallyEquivalent(text::trimmed(draft->second.instruction), sent.instruction)) {
      draft->second = emptyDraft;
    }
  }
  // The draft written for the transfer after an initial one.
  if (initial != nullptr && initial->nextInstruction) {
    records_.drafts[sourceKey] = RelayDraft{*initial->nextInstruction, initial->nextStartMessageID, std::nullopt};
    initial->nextInstruction.reset();
    initial->nextStartMessageID.reset();
  }
  setIncomingStart(pair.id, destination, search.linkBegan);
  return true;
}

RelayState::ReceiptFollowing RelayState::followReceipt(std::string_view transferID,
                                                       const Conversation& destinationConversation) {
  RelayTransfer* found = findTransfer(transferID);
  if (found == nullptr) throw RelayError(RelayError::Case::transferNotFound);
  const RelayPair& pair = checkedPair(found->pairID, destinationConversation, other(found->source));
  if (found->isPending() || !found->receivedMessageID || destinationConversation.hasAmbiguousBranches) {
    return ReceiptFollowing::unchanged;
  }
  const std::string received = *found->receivedMessageID;
  if (savedPosition(destinationConversation, received)) return ReceiptFollowing::unchanged;
  // Only a message the destination shows to have been taken back: one the file cannot account
  // for (a prompt withdrawn last writes nothing) is left as it is.
  const auto& takenBack = destinationConversation.takenBack;
  if (std::none_of(takenBack.begin(), takenBack.end(), [&](const PassedOverRecord& r) { return r.id == received; })) {
    return ReceiptFollowing::unchanged;
  }
  std::size_t start = 0;
  if (found->destinationBefore) {
    const auto before = positionAfterOnShownBranch(destinationConversation, *found->destinationBefore);
    if (!before) return ReceiptFollowing::unchanged;
    start = before->after();
  }
  const std::string pairID = pair.id;
  const Agent source = found->source;
  const std::string destinationKey = pairSideKey(pairID, other(source));
  // A copy that stands (the prompt sent again, or pasted again later) is the receipt now; one that
  // is the receipt of another transfer along the pair is that one's.
  const auto otherReceipt = [&](const MessageID& id) {
    return std::any_of(records_.transfers.begin(), records_.transfers.end(), [&](const RelayTransfer& t) {
      return &t != found && t.pairID == pairID && t.receivedMessageID && id == *t.receivedMessageID;
    });
  };
  const ReceiptMatcher matcher(found->payload, destinationConversation.source);
  const auto& messages = destinationConversation.messages;
  for (std::size_t i = start; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.role != "user" || otherReceipt(message.id) || !matcher.matches(message.text, message.pasted.view())) {
      continue;
    }
    found->receivedMessageID = message.id.str();
    if (const auto in = records_.incomingStarts.find(destinationKey);
        in != records_.incomingStarts.end() && in->second == received) {
      in->second = message.id.str();
    }
    return ReceiptFollowing::moved;
  }
  // No copy stands: the transfer has not arrived, and it is set aside.
  setAsideUnchecked(*found);
  return ReceiptFollowing::setAside;
}

void RelayState::restoreCheckpoint(std::string_view pairID, Agent source) {
  std::optional<std::string> checkpoint;
  for (const RelayTransfer& transfer : records_.transfers) {
    if (transfer.pairID == pairID && transfer.source == source && transfer.isReceived() && transfer.sourceThrough) {
      checkpoint = transfer.sourceThrough;
    }
  }
  const std::string sourceKey = pairSideKey(pairID, source);
  if (checkpoint) {
    records_.checkpoints[sourceKey] = *checkpoint;
    return;
  }
  // None received: a checkpoint a transfer set aside had moved goes; one no transfer accounts for
  // (kept from an older version's records) stays.
  const auto found = records_.checkpoints.find(sourceKey);
  if (found == records_.checkpoints.end()) return;
  for (const RelayTransfer& transfer : records_.transfers) {
    if (transfer.pairID == pairID && transfer.source == source && transfer.isSetAside() &&
        transfer.sourceThrough == found->second) {
      records_.checkpoints.erase(found);
      return;
    }
  }
}

void RelayState::writeDraftInstruction(std::string_view pairID, Agent source, const std::string& instruction,
                                       const std::optional<std::string>& startMessageID) {
  const RelayPair* pair = findPair(pairID);
  if (pair == nullptr) return;
  if (RelayLink* link = findLinkContaining(pairID)) {
    // An archived link keeps its notes too, for when it is restored.
    auto& note = link->sourceNotes[pair->endpoint(source).id()];
    if (note.instruction != instruction) note = RelayLinkNote{instruction, note.revision + 1};
  }
  records_.drafts[pairSideKey(pairID, source)] = RelayDraft{instruction, startMessageID, std::nullopt};
}

void RelayState::setAsideUnchecked(RelayTransfer& transfer) {
  if (transfer.isSetAside()) return;
  const std::string id = transfer.id;
  const std::string pairID = transfer.pairID;
  const Agent source = transfer.source;
  transfer.status = RelayTransfer::Status::setAside;
  transfer.setAsideAt = sources_.now();
  transfer.receivedMessageID.reset();
  transfer.retryable.reset();
  transfer.takenBack.reset();
  restoreCheckpoint(pairID, source);

  // Its note comes back to the draft, after the notes of older transfers set aside.
  std::vector<std::string> earlier;
  std::string note;
  for (const RelayTransfer& t : records_.transfers) {
    if (t.id == id) {
      note = t.instruction;
      break;
    }
    if (t.pairID == pairID && t.source == source && t.isSetAside()) earlier.push_back(t.instruction);
  }
  const RelayDraft draft = this->draft(pairID, source);
  std::string instruction = withReturnedNote(draft.instruction, earlier, note);
  // The note written for the transfer after a bound initial one has no transfer to wait for now.
  for (RelayInitialTransfer& initial : records_.initialTransfers) {
    if (initial.id != id || !initial.nextInstruction) continue;
    const std::string next = text::trimmed(*initial.nextInstruction);
    if (!next.empty() && !paragraphAt(instruction, next)) {
      instruction = text::trimmed(instruction).empty() ? next : instruction + std::string(paragraphBreak) + next;
    }
    initial.nextInstruction.reset();
    initial.nextStartMessageID.reset();
  }
  const bool forNext = draft.nextTransfer == true;
  if (instruction != draft.instruction || forNext) {
    writeDraftInstruction(pairID, source, instruction, forNext ? std::nullopt : draft.startMessageID);
  }
}

void RelayState::setAside(std::string_view transferID) {
  RelayTransfer* found = findTransfer(transferID);
  if (found == nullptr) fail(RelayError::Case::transferNotFound);
  setAsideUnchecked(*found);
}

void RelayState::confirmSetAside(std::size_t index, const RelayPair& pair, const std::string& receiptID,
                                 const std::string& linkBegan) {
  const Agent source = records_.transfers[index].source;
  const std::optional<json::Date> setAsideAt = records_.transfers[index].setAsideAt;
  // A newer transfer of the direction made since this one was set aside, that still waits for its
  // paste, carries again what has now arrived: it is set aside, so that nothing goes twice.
  for (std::size_t i = index + 1; i < records_.transfers.size(); ++i) {
    RelayTransfer& newer = records_.transfers[i];
    if (newer.pairID == pair.id && newer.source == source && newer.isPending() &&
        newer.deliveryMode != RelayDeliveryMode::submitted && setAsideAt && newer.createdAt >= *setAsideAt) {
      setAsideUnchecked(newer);
    }
  }
  RelayTransfer& transfer = records_.transfers[index];
  transfer.status = RelayTransfer::Status::received;
  transfer.setAsideAt.reset();
  transfer.retryable = false;
  transfer.receivedMessageID = receiptID;
  restoreCheckpoint(pair.id, source);
  // Its note leaves the draft again where the draft still holds it as it came back.
  const RelayDraft draft = this->draft(pair.id, source);
  const std::string instruction = withoutReturnedNote(draft.instruction, transfer.instruction);
  if (instruction != draft.instruction) writeDraftInstruction(pair.id, source, instruction, draft.startMessageID);
  setIncomingStart(pair.id, other(source), linkBegan);
}

void RelayState::setIncomingStart(std::string_view pairID, Agent side, const std::string& id) {
  const std::string key = pairSideKey(pairID, side);
  if (records_.checkpoints.count(key) == 0 && records_.incomingStarts.count(key) == 0) {
    records_.incomingStarts[key] = id;
  }
}

std::vector<RelayTransfer> RelayState::setAsideSinceLastTransfer(std::string_view pairID, Agent source) const {
  std::vector<RelayTransfer> out;
  for (const RelayTransfer& transfer : records_.transfers) {
    if (transfer.pairID != pairID || transfer.source != source) continue;
    if (transfer.isSetAside()) {
      out.push_back(transfer);
    } else {
      out.clear();
    }
  }
  return out;
}

}  // namespace kelvo
