// Recognising a delivered transfer in the destination transcript, and what a receipt moves on.

#include <algorithm>
#include <optional>
#include <set>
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

// A note's paragraphs ("\n\n" apart); joined again they give the same text.
std::vector<std::string> paragraphsOf(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(paragraphBreak, from);
    out.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + paragraphBreak.size();
  }
}

std::string joinedParagraphs(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (const std::string& paragraph : paragraphs) {
    if (!out.empty() || &paragraph != &paragraphs.front()) out += paragraphBreak;
    out += paragraph;
  }
  return out;
}

// `draft` with the paragraphs of `note` come back into it, each once: beside the paragraphs of
// the note the draft already holds, in the note's order; the rest after the notes of `earlier`
// (transfers set aside before) that lead the draft, before what was typed since.
std::string withReturnedNote(const std::string& draft, const std::vector<std::string>& earlier,
                             const std::string& note) {
  if (text::trimmed(note).empty()) return draft;
  std::vector<std::string> held = text::trimmed(draft).empty() ? std::vector<std::string>{} : paragraphsOf(draft);
  std::set<std::string> known;
  for (const std::string& older : earlier) {
    for (std::string& paragraph : paragraphsOf(older)) known.insert(std::move(paragraph));
  }
  std::size_t leading = 0;
  while (leading < held.size() && known.contains(held[leading])) ++leading;
  const std::vector<std::string> returned = paragraphsOf(note);
  const auto find = [&](const std::string& paragraph) { return std::find(held.begin(), held.end(), paragraph); };
  std::optional<std::size_t> after;  // where the note's previous paragraph stands
  for (std::size_t i = 0; i < returned.size(); ++i) {
    const std::string& paragraph = returned[i];
    if (text::trimmed(paragraph).empty()) continue;
    if (const auto at = find(paragraph); at != held.end()) {
      after = static_cast<std::size_t>(at - held.begin());
      continue;
    }
    std::size_t place = after ? *after + 1 : leading;
    if (!after) {
      for (std::size_t j = i + 1; j < returned.size(); ++j) {
        if (const auto at = find(returned[j]); at != held.end()) {
          place = static_cast<std::size_t>(at - held.begin());
          break;
        }
      }
    }
    held.insert(held.begin() + static_cast<std::ptrdiff_t>(place), paragraph);
    if (place <= leading) ++leading;
    after = place;
  }
  return joinedParagraphs(held);
}

// `draft` without the paragraphs of `note` it holds as they came back; the user's edits stay.
std::string withoutReturnedNote(const std::string& draft, const std::string& note) {
  if (text::trimmed(note).empty()) return draft;
  std::vector<std::string> held = paragraphsOf(draft);
  for (const std::string& paragraph : paragraphsOf(note)) {
    if (text::trimmed(paragraph).empty()) continue;
    if (const auto at = std::find(held.begin(), held.end(), paragraph); at != held.end()) held.erase(at);
  }
  return held.empty() ? std::string() : joinedParagraphs(held);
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
  // Open in several terminals, each on a branch of its own, the conversation's branches may all be
  // shown: the transfer may have been pasted into any of them.
  const bool everyBranch = destinationConversation.shownInSeveralTerminals;
  if (destinationConversation.hasAmbiguousBranches && !everyBranch) {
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
  if (everyBranch) {
    // Another terminal's branch, as written: a message that is another transfer's receipt is that
    // one's, and nothing of a branch tells where the destination stood when the transfer was
    // made, so the link begins at the receipt.
    for (const Message& message : destinationConversation.otherBranchMessages) {
      if (message.role != "user" || otherReceipts.contains(message.id)) continue;
      const bool another =
          std::any_of(records_.transfers.begin(), records_.transfers.end(), [&](const RelayTransfer& t) {
            return t.id != sent.id && t.pairID == sent.pairID && t.receivedMessageID &&
                   message.id == *t.receivedMessageID;
          });
      if (!another && matcher.matches(message.text, message.pasted.view())) {
        return {index, &pair, &message, message.id.str()};
      }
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
  receive(index, pair, receipt->id.str(), search.linkBegan);
  return true;
}

void RelayState::receive(std::size_t index, const RelayPair& pair, const std::optional<std::string>& receiptID,
                         const std::optional<std::string>& linkBegan) {
  // The transfer's own fields that change below (status, retry flag, receipt id) are not read
  // through `sent` afterwards; its payload is not copied.
  const RelayTransfer& sent = records_.transfers[index];
  const Agent source = sent.source;
  const Agent destination = other(source);

  // From here on nothing can fail.
  auto& transfer = records_.transfers[index];
  transfer.status = RelayTransfer::Status::received;
  transfer.retryable = false;
  transfer.receivedMessageID = receiptID;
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
  if (linkBegan) setIncomingStart(pair.id, destination, *linkBegan);
}

void RelayState::markArrived(std::string_view transferID, const std::optional<Conversation>& destinationConversation) {
  std::size_t index = records_.transfers.size();
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    if (records_.transfers[i].id == transferID) index = i;
  }
  if (index == records_.transfers.size()) fail(RelayError::Case::transferNotFound);
  const RelayTransfer& sent = records_.transfers[index];
  const RelayPair* pair = findPair(sent.pairID);
  if (pair == nullptr) fail(RelayError::Case::pairNotFound);
  if (!sent.isPending()) return;
  const RelayPair found = *pair;
  std::optional<std::string> receipt, linkBegan;
  if (destinationConversation && destinationConversation->source == other(sent.source) &&
      destinationConversation->id == found.endpoint(other(sent.source)).sessionID) {
    // What the destination holds after where it stood: the message that holds the most of the
    // transfer is its receipt, so the way back leaves it out; the link begins at the first one.
    const Conversation& destination = *destinationConversation;
    std::size_t start = 0;
    if (sent.destinationBefore) {
      const auto before = positionAfterOnShownBranch(destination, *sent.destinationBefore);
      start = before ? before->after() : destination.messages.size();
    }
    std::unordered_set<MessageID> otherReceipts;
    for (const RelayTransfer& transfer : records_.transfers) {
      if (transfer.pairID == sent.pairID && transfer.receivedMessageID)
        otherReceipts.insert(*transfer.receivedMessageID);
    }
    const ReceiptMatcher matcher(sent.payload, destination.source);
    double best = 0;
    const auto consider = [&](const Message& message) {
      if (message.role != "user" || otherReceipts.contains(message.id)) return;
      const double share = matcher.shareHeld(message.text);
      if (share >= 1.0 / 3 && share > best) {
        best = share;
        receipt = message.id.str();
      }
    };
    for (std::size_t i = start; i < destination.messages.size(); ++i) consider(destination.messages[i]);
    if (destination.shownInSeveralTerminals) {
      for (const Message& message : destination.otherBranchMessages) consider(message);
    }
    if (start < destination.messages.size()) linkBegan = destination.messages[start].id.str();
    if (receipt && !linkBegan) linkBegan = receipt;
  }
  receive(index, found, receipt, linkBegan);
}

RelayState::ReceiptFollowing RelayState::followReceipt(std::string_view transferID,
                                                       const Conversation& destinationConversation) {
  RelayTransfer* found = findTransfer(transferID);
  if (found == nullptr) throw RelayError(RelayError::Case::transferNotFound);
  const RelayPair& pair = checkedPair(found->pairID, destinationConversation, other(found->source));
  // Open in several terminals, a branch the shown one left may be what another terminal shows: a
  // receipt there stands.
  if (found->isPending() || !found->receivedMessageID || destinationConversation.hasAmbiguousBranches ||
      destinationConversation.shownInSeveralTerminals) {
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
    // After the notes that came back: it was written after them.
    std::vector<std::string> before = earlier;
    before.push_back(note);
    instruction = withReturnedNote(instruction, before, text::trimmed(*initial.nextInstruction));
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
