// Recognising a delivered transfer in the destination transcript, and what a receipt moves on.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/Relay/ReceiptMatcher.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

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
  if (!sent.isPending()) return {index, &pair, nullptr};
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
  const ReceiptMatcher matcher(sent.payload, destinationConversation.source);
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (messages[i].role == "user" && matcher.matches(messages[i].text, messages[i].pasted.view())) {
      return {index, &pair, &messages[i]};
    }
  }
  return {index, &pair, nullptr};
}

bool RelayState::hasArrived(std::string_view transferID, const Conversation& destinationConversation) const {
  const ReceiptSearch search = searchReceipt(transferID, destinationConversation);
  return !records_.transfers[search.index].isPending() || search.receipt != nullptr;
}

bool RelayState::reconcile(std::string_view transferID, const Conversation& destinationConversation) {
  const ReceiptSearch search = searchReceipt(transferID, destinationConversation);
  const std::size_t index = search.index;
  if (!records_.transfers[index].isPending()) return true;
  const Message* receipt = search.receipt;
  if (receipt == nullptr) return false;
  const RelayPair pair = *search.pair;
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
  if (sent.sourceThrough) records_.checkpoints[sourceKey] = *sent.sourceThrough;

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
  const std::string destinationKey = pairSideKey(pair.id, destination);
  if (records_.checkpoints.count(destinationKey) == 0 && records_.incomingStarts.count(destinationKey) == 0) {
    records_.incomingStarts[destinationKey] = receipt->id;
  }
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
  // No copy stands: the transfer has not arrived. It waits for its receipt again, and what its
  // receipt moved on goes back: the sending side's checkpoint to the last transfer still
  // received, the receiving side's incoming start when it named this receipt.
  found->status = RelayTransfer::Status::awaitingReceipt;
  found->receivedMessageID.reset();
  found->takenBack = true;
  if (found->deliveryMode == RelayDeliveryMode::submitted) found->retryable = true;
  const std::string sourceKey = pairSideKey(pairID, source);
  std::optional<std::string> checkpoint;
  for (const RelayTransfer& transfer : records_.transfers) {
    if (transfer.pairID == pairID && transfer.source == source && !transfer.isPending() && transfer.sourceThrough) {
      checkpoint = transfer.sourceThrough;
    }
  }
  if (checkpoint) {
    records_.checkpoints[sourceKey] = *checkpoint;
  } else {
    records_.checkpoints.erase(sourceKey);
  }
  if (const auto in = records_.incomingStarts.find(destinationKey);
      in != records_.incomingStarts.end() && in->second == received) {
    records_.incomingStarts.erase(in);
  }
  return ReceiptFollowing::takenBack;
}

}  // namespace kelvo
