// Which messages the next transfer along a pair direction carries.

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "KelvoCore/Relay/ReceiptMatcher.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Transcripts/RelayFormatter.h"

namespace kelvo {

namespace {

// A saved position on a branch taken back since stands where that branch left the one shown.
SavedPosition requirePosition(const Conversation& conversation, std::string_view id) {
  const auto position = positionOnShownBranch(conversation, id);
  if (!position) throw RelayError(RelayError::Case::missingCheckpoint);
  return *position;
}

MessageList tail(const MessageList& messages, std::size_t start) { return messages.slice(start); }

void checkReadable(const Conversation& conversation) {
  if (conversation.isBusy) throw RelayError::busy(conversation.source);
  if (conversation.hasAmbiguousBranches) throw RelayError::ambiguousBranches(conversation);
}

}  // namespace

std::vector<RelayTransfer> RelayState::pendingTransfers() const {
  std::vector<RelayTransfer> out;
  for (const auto& transfer : records_.transfers) {
    if (transfer.isPending()) out.push_back(transfer);
  }
  return out;
}

std::vector<RelayInitialTransfer> RelayState::pendingInitialTransfers() const {
  std::vector<RelayInitialTransfer> out;
  for (const auto& initial : records_.initialTransfers) {
    if (initial.isPending()) out.push_back(initial);
  }
  return out;
}

const RelayPair& RelayState::checkedPair(std::string_view pairID, const Conversation& conversation, Agent agent) const {
  const RelayPair* pair = findPair(pairID);
  if (pair == nullptr) throw RelayError(RelayError::Case::pairNotFound);
  if (conversation.source != agent || pair->endpoint(agent).sessionID != conversation.id) {
    throw RelayError(RelayError::Case::conversationMismatch);
  }
  return *pair;
}

void RelayState::checkPreviewConversation(std::string_view pairID, Agent source,
                                          const Conversation& conversation) const {
  checkedPair(pairID, conversation, source);
  checkReadable(conversation);
}

std::vector<RelayMessageRun> RelayState::earlierRuns(std::size_t index) const {
  const RelayTransfer& transfer = records_.transfers[index];
  // A note alone carried no message, whenever it was made.
  if (!transfer.sourceThrough ||
      transfer.payload == RelayFormatter::render(transfer.source, {}, transfer.instruction, transfer.assistantLabel)) {
    return {};
  }
  RelayMessageRun run;
  run.through = *transfer.sourceThrough;
  if (transfer.startMessageID) {
    run.from = *transfer.startMessageID;
    return {run};
  }
  // The first transfer into a new conversation began at the source's start.
  for (const RelayInitialTransfer& initial : records_.initialTransfers) {
    if (initial.id == transfer.id) return {run};
  }
  // The next transfer began after where the last one that stood when it was made ended: one that
  // stands now, or one set aside only after it was made.
  for (std::size_t i = index; i-- > 0;) {
    const RelayTransfer& earlier = records_.transfers[i];
    if (earlier.pairID != transfer.pairID || earlier.source != transfer.source || !earlier.sourceThrough) continue;
    const bool stood =
        earlier.isReceived() || (earlier.isSetAside() && earlier.setAsideAt && *earlier.setAsideAt >= transfer.createdAt);
    if (!stood) continue;
    run.after = earlier.sourceThrough;
    return {run};
  }
  const auto in = records_.incomingStarts.find(pairSideKey(transfer.pairID, transfer.source));
  if (in != records_.incomingStarts.end()) run.from = in->second;
  return {run};
}

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> RelayState::carriedRanges(
    std::size_t index, const PositionIndex& positions) const {
  const RelayTransfer& transfer = records_.transfers[index];
  // Records read from the relay file hold their runs; records made otherwise without them are
  // worked out as reading does.
  const std::vector<RelayMessageRun> worked = transfer.carried.empty() ? earlierRuns(index) : std::vector<RelayMessageRun>{};
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const RelayMessageRun& run : transfer.carried.empty() ? worked : transfer.carried) {
    const auto through = positions.onShownBranch(run.through);
    if (!through) return std::nullopt;
    std::size_t from = 0;
    if (!run.from.empty()) {
      const auto first = positions.onShownBranch(run.from);
      if (!first) return std::nullopt;
      from = first->start();
    } else if (run.after) {
      // Where the source holds the end of the transfer before it no more, the run reaches back
      // to the start, as the records it was worked out from did.
      if (const auto before = positions.onShownBranch(*run.after)) from = before->after();
    }
    if (from < through->after()) ranges.emplace_back(from, through->after());
  }
  return ranges;
}

RelayState::SourceLedger RelayState::sourceLedger(std::string_view pairID, Agent source,
                                                  const PositionIndex& positions,
                                                  std::optional<std::size_t> alsoCarried) const {
  const Conversation& conversation = positions.conversation();
  SourceLedger ledger;
  ledger.arrived.assign(conversation.messages.size(), false);
  const std::string key = pairSideKey(pairID, source);
  const std::vector<std::size_t> direction = directionTransfers(pairID, source);
  if (direction.empty()) {
    // Nothing went this way yet: from a checkpoint an older version kept, else from where the
    // link began on this side, else from the start.
    if (const auto it = records_.checkpoints.find(key); it != records_.checkpoints.end()) {
      ledger.start = requirePosition(conversation, it->second).after();
    } else if (const auto in = records_.incomingStarts.find(key); in != records_.incomingStarts.end()) {
      ledger.start = requirePosition(conversation, in->second).start();
    }
    return ledger;
  }
  // The direction begins where its first transfer began; a start the user chose later for a
  // transfer moves it there.
  const RelayTransfer& first = records_.transfers[direction.front()];
  if (first.startMessageID) {
    ledger.start = requirePosition(conversation, *first.startMessageID).start();
  } else if (!first.carried.empty() && !first.carried.front().from.empty()) {
    ledger.start = requirePosition(conversation, first.carried.front().from).start();
  } else if (const auto ranges = carriedRanges(direction.front(), positions); ranges && !ranges->empty()) {
    ledger.start = ranges->front().first;
  } else if (const auto in = records_.incomingStarts.find(key); in != records_.incomingStarts.end()) {
    if (const auto start = positions.onShownBranch(in->second)) ledger.start = start->start();
  }
  for (std::size_t k = 1; k < direction.size(); ++k) {
    const RelayTransfer& transfer = records_.transfers[direction[k]];
    if (transfer.startMessageID) ledger.start = requirePosition(conversation, *transfer.startMessageID).start();
  }
  // What the standing transfers carried has arrived. Where the source no longer holds what the
  // last of them (or the one waiting) carried, not even on a branch it left, where the next
  // transfer begins cannot be told, and that is said.
  std::optional<std::size_t> last;
  for (const std::size_t index : direction) {
    if (records_.transfers[index].isReceived()) last = index;
  }
  for (const std::size_t index : direction) {
    if (!records_.transfers[index].isReceived() && alsoCarried != index) continue;
    const auto ranges = carriedRanges(index, positions);
    if (!ranges) {
      if (index == last || index == alsoCarried) throw RelayError(RelayError::Case::missingCheckpoint);
      continue;
    }
    for (const auto& [from, to] : *ranges) {
      std::fill(ledger.arrived.begin() + static_cast<std::ptrdiff_t>(from),
                ledger.arrived.begin() + static_cast<std::ptrdiff_t>(to), true);
    }
  }
  return ledger;
}

RelayState::NextSelection RelayState::selectNext(std::string_view pairID, Agent source,
                                                 const Conversation& conversation,
                                                 const std::optional<std::string>& startMessageID,
                                                 bool afterPending) const {
  checkPreviewConversation(pairID, source, conversation);
  NextSelection selection;
  const MessageList& messages = conversation.messages;
  std::size_t start = 0;
  std::vector<bool> skip;
  if (startMessageID) {
    // A start the user chose: everything from there.
    start = requirePosition(conversation, *startMessageID).start();
  } else {
    const PositionIndex positions(conversation);
    std::optional<std::size_t> pending;
    if (afterPending) {
      for (const std::size_t index : directionTransfers(pairID, source)) {
        if (records_.transfers[index].isPending()) pending = index;
      }
    }
    SourceLedger ledger = sourceLedger(pairID, source, positions, pending);
    start = ledger.start;
    skip = std::move(ledger.arrived);
  }
  const bool skips = std::find(skip.begin() + static_cast<std::ptrdiff_t>(std::min(start, skip.size())), skip.end(),
                               true) != skip.end();
  selection.messages = excludingIncomingQuotes(conversation, start, pairID, source, skips ? &skip : nullptr);
  // The runs of messages not arrived from the start on, as the source shows them now.
  for (std::size_t i = start; i < messages.size();) {
    if (skips && skip[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < messages.size() && !(skips && skip[end + 1])) ++end;
    selection.runs.push_back(RelayMessageRun{messages[i].id.str(), messages[end].id.str(), std::nullopt});
    i = end + 1;
  }
  return selection;
}

MessageList RelayState::carriedMessages(std::string_view transferID, const Conversation& conversation) const {
  std::size_t index = records_.transfers.size();
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    if (records_.transfers[i].id == transferID) index = i;
  }
  if (index == records_.transfers.size()) throw RelayError(RelayError::Case::transferNotFound);
  const RelayTransfer& transfer = records_.transfers[index];
  checkPreviewConversation(transfer.pairID, transfer.source, conversation);
  const PositionIndex positions(conversation);
  const auto ranges = carriedRanges(index, positions);
  if (!ranges) throw RelayError(RelayError::Case::missingCheckpoint);
  std::vector<bool> skip(conversation.messages.size(), true);
  std::size_t start = conversation.messages.size();
  for (const auto& [from, to] : *ranges) {
    std::fill(skip.begin() + static_cast<std::ptrdiff_t>(from), skip.begin() + static_cast<std::ptrdiff_t>(to), false);
    start = std::min(start, from);
  }
  return excludingIncomingQuotes(conversation, start, transfer.pairID, transfer.source, &skip);
}

MessageList RelayState::preview(std::string_view pairID, Agent source, const Conversation& conversation,
                                const std::optional<std::string>& startMessageID) const {
  return selectNext(pairID, source, conversation, startMessageID, false).messages;
}

MessageList RelayState::selectMessages(std::string_view pairID, Agent source, const Conversation& conversation,
                                       const std::optional<std::string>& startMessageID) const {
  return preview(pairID, source, conversation, startMessageID);
}

MessageList RelayState::excludingIncomingQuotes(const Conversation& conversation, std::size_t start,
                                                std::string_view pairID, Agent source,
                                                const std::vector<bool>* skip) const {
  const MessageList messages = tail(conversation.messages, start);
  const Agent incoming = other(source);
  // The transfers that came in along this pair: what the other side sent, and the note that went
  // with it, is never carried back to it. Neither the message in which one arrived nor a copy of
  // it pasted after it (sent again, or pasted a second time by a slip) goes back; words the user
  // typed around it in the same message are the user's, and go.
  struct Incoming {
    const RelayTransfer* transfer;
    std::optional<std::size_t> copiesFrom;  // where a copy of it may stand, if anywhere
    std::unique_ptr<ReceiptMatcher> matcher;
  };
  std::vector<Incoming> arrived;
  std::unordered_map<MessageID, std::vector<std::size_t>> byReceipt;
  for (const auto& transfer : records_.transfers) {
    if (transfer.pairID != pairID || transfer.source != incoming) continue;
    // One set aside, or waiting for its paste, is Kelvo's text all the same: a copy the user pastes
    // (the receipt check has yet to see it) never goes back either.
    if (!transfer.isReceived() || !transfer.receivedMessageID) {
      arrived.push_back(Incoming{&transfer, std::nullopt, nullptr});
      continue;
    }
    byReceipt[*transfer.receivedMessageID].push_back(arrived.size());
    arrived.push_back(Incoming{&transfer, std::nullopt, nullptr});
  }
  if (arrived.empty() && skip == nullptr) return messages;
  // A copy may stand anywhere after where the destination stood when the transfer was made (a copy
  // changed in the editor may come before the receipt, which is the surest copy), or, where that
  // place is not known, after the receipt.
  const PositionIndex positions(conversation);
  for (Incoming& in : arrived) {
    if (!in.transfer->destinationBefore) {
      in.copiesFrom = 0;
      continue;
    }
    if (const auto before = positions.onShownBranch(*in.transfer->destinationBefore)) {
      in.copiesFrom = before->after();
    }
    if (in.transfer->isReceived() && in.transfer->receivedMessageID) {
      if (const auto receipt = positions.message(*in.transfer->receivedMessageID)) {
        in.copiesFrom = std::min(in.copiesFrom.value_or(*receipt + 1), *receipt + 1);
      }
    }
  }
  for (Incoming& in : arrived) in.matcher = std::make_unique<ReceiptMatcher>(in.transfer->payload, conversation.source);
  // The transfers a copy may follow, by where it may stand; the shortest text that may hold one.
  std::vector<Incoming*> byStart;
  std::size_t shortest = SIZE_MAX;
  for (Incoming& in : arrived) {
    if (!in.copiesFrom) continue;
    byStart.push_back(&in);
    shortest = std::min(shortest, in.matcher->shortestHolder());
  }
  std::sort(byStart.begin(), byStart.end(),
            [](const Incoming* a, const Incoming* b) { return *a->copiesFrom < *b->copiesFrom; });

  // Takes each copy of `in` out of `current`: false when nothing of the message is left.
  const auto takeOut = [](const Incoming& in, Message& current, bool isReceipt) {
    std::optional<TypedWords> rest = in.matcher->withoutPayload(current.text, current.pasted.view());
    if (!rest) {
      if (!isReceipt) return true;
      // A receipt found no more in its message (read by other rules then) leaves it out whole; one
      // the user said held the transfer, changed more than Kelvo can tell, keeps only the words
      // typed into it.
      if (in.transfer->arrivedByUser != true) return false;
      std::string typed = in.matcher->typedBeside(current.text);
      if (typed.empty()) return false;
      current.text = std::move(typed);
      current.pasted = PastedSpans();
      return true;
    }
    if (rest->text.empty()) return false;
    current.text = std::move(rest->text);
    current.pasted = PastedSpans(std::move(rest->pasted));
    return true;
  };

  std::optional<std::vector<Message>> out;  // made once a message changes
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const Message& message = messages[k];
    const std::size_t index = start + k;
    std::optional<Message> changed;
    bool leftOut = skip != nullptr && index < skip->size() && (*skip)[index];
    // A message that arrived already is not carried again.
    const auto receipts = leftOut ? byReceipt.end() : byReceipt.find(message.id);
    if (leftOut) {
    } else if (receipts != byReceipt.end()) {
      // The message in which transfers arrived is looked at for those alone.
      if (message.role != "user") {
        leftOut = true;
      } else {
        Message current = message;
        for (const std::size_t slot : receipts->second) {
          if (!(leftOut = !takeOut(arrived[slot], current, true))) continue;
          break;
        }
        if (!leftOut && !(current == message)) changed = std::move(current);
      }
    } else if (message.role == "user" && message.text.size() >= shortest) {
      // Every transfer that came in before it looks at the message: what they compare is made
      // once for all of them, and again only once a copy was taken out.
      std::optional<Message> current;
      std::optional<MessageForms> forms;
      for (const Incoming* in : byStart) {
        if (*in->copiesFrom > index) break;
        const Message& now = current ? *current : message;
        if (!in->matcher->mayHold(now.text)) continue;
        if (!forms) forms.emplace(now.text);
        std::optional<TypedWords> rest = in->matcher->withoutPayload(*forms, now.pasted.view());
        if (!rest) continue;
        if (rest->text.empty()) {
          leftOut = true;
          break;
        }
        Message left{now.id, now.role, std::move(rest->text), PastedSpans(std::move(rest->pasted))};
        forms.reset();
        current = std::move(left);
      }
      if (!leftOut && current) changed = std::move(current);
    }
    if (!leftOut && !changed) {
      if (out) out->push_back(message);
      continue;
    }
    if (!out) {
      out.emplace();
      out->reserve(messages.size());
      out->insert(out->end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(k));
    }
    if (!leftOut) out->push_back(std::move(*changed));
  }
  if (!out) return messages;  // nothing came in here (the usual case): the list is shared as it is
  return MessageList(std::move(*out));
}

std::size_t RelayState::nextDraftStart(const Conversation& conversation, const std::optional<std::string>& through,
                                       const std::optional<std::string>& explicitStart) {
  if (explicitStart) return requirePosition(conversation, *explicitStart).start();
  if (!through) return 0;
  return requirePosition(conversation, *through).after();
}

MessageList RelayState::previewNext(std::string_view pairID, Agent source, const Conversation& conversation,
                                    const std::optional<std::string>& startMessageID) const {
  return selectNext(pairID, source, conversation, startMessageID, true).messages;
}

std::size_t RelayState::editableInitialIndex(std::string_view id) const {
  const auto& initials = records_.initialTransfers;
  for (std::size_t i = 0; i < initials.size(); ++i) {
    if (initials[i].id != id) continue;
    if (initials[i].isPending()) return i;
    // Bound: its transfer (same id) must still await its receipt.
    for (const auto& transfer : records_.transfers) {
      if (transfer.id == id && transfer.isPending()) return i;
    }
    throw RelayError(RelayError::Case::transferNotFound);
  }
  throw RelayError(RelayError::Case::transferNotFound);
}

MessageList RelayState::previewNextInitial(std::string_view id, const Conversation& conversation,
                                           const std::optional<std::string>& startMessageID) const {
  const auto& initial = records_.initialTransfers[editableInitialIndex(id)];
  if (conversation.source != initial.sourceReference.agent || conversation.id != initial.sourceReference.sessionID) {
    throw RelayError(RelayError::Case::conversationMismatch);
  }
  checkReadable(conversation);
  const auto start = nextDraftStart(conversation, initial.sourceThrough, startMessageID);
  return tail(conversation.messages, start);
}

}  // namespace kelvo
