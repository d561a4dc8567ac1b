// Which messages the next transfer along a pair direction carries.

#include <algorithm>
#include <unordered_set>

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"

namespace kelvo {

namespace {

SavedPosition requirePosition(const Conversation& conversation, std::string_view id) {
  const auto position = savedPosition(conversation, id);
  if (!position) throw RelayError(RelayError::Case::missingCheckpoint);
  return *position;
}

MessageList tail(const MessageList& messages, std::size_t start) { return messages.slice(start); }

void checkReadable(const Conversation& conversation) {
  if (conversation.isBusy) throw RelayError::busy(conversation.source);
  if (conversation.hasAmbiguousBranches) throw RelayError(RelayError::Case::ambiguousBranches);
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

MessageList RelayState::preview(std::string_view pairID, Agent source, const Conversation& conversation,
                                const std::optional<std::string>& startMessageID) const {
  checkPreviewConversation(pairID, source, conversation);
  const std::string key = pairSideKey(pairID, source);
  std::size_t start = 0;
  if (startMessageID) {
    start = requirePosition(conversation, *startMessageID).start();
  } else if (const auto it = records_.checkpoints.find(key); it != records_.checkpoints.end()) {
    start = requirePosition(conversation, it->second).after();
  } else if (const auto in = records_.incomingStarts.find(key); in != records_.incomingStarts.end()) {
    start = requirePosition(conversation, in->second).start();
  }
  return excludingIncomingQuotes(tail(conversation.messages, start), pairID, source);
}

MessageList RelayState::selectMessages(std::string_view pairID, Agent source, const Conversation& conversation,
                                       const std::optional<std::string>& startMessageID) const {
  return preview(pairID, source, conversation, startMessageID);
}

MessageList RelayState::excludingIncomingQuotes(MessageList messages, std::string_view pairID, Agent source) const {
  const Agent incoming = other(source);
  // The messages in which transfers that came in along this pair arrived: what the other side
  // sent, and the note that went with it, is never carried back to it.
  std::unordered_set<MessageID> quotes;
  for (const auto& transfer : records_.transfers) {
    if (transfer.pairID == pairID && transfer.source == incoming &&
        transfer.status == RelayTransfer::Status::received && transfer.receivedMessageID) {
      quotes.insert(*transfer.receivedMessageID);
    }
  }
  const auto isQuote = [&](const Message& message) { return quotes.contains(message.id); };
  // Nothing quoted (the usual case): the list is shared as it is.
  if (quotes.empty() || std::none_of(messages.begin(), messages.end(), isQuote)) return messages;
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    if (!isQuote(message)) out.push_back(message);
  }
  return out;
}

std::size_t RelayState::nextDraftStart(const Conversation& conversation, const std::optional<std::string>& through,
                                       const std::optional<std::string>& explicitStart) {
  if (explicitStart) return requirePosition(conversation, *explicitStart).start();
  if (!through) return 0;
  return requirePosition(conversation, *through).after();
}

MessageList RelayState::previewNext(std::string_view pairID, Agent source, const Conversation& conversation,
                                    const std::optional<std::string>& startMessageID) const {
  checkPreviewConversation(pairID, source, conversation);
  const RelayTransfer* pending = nullptr;
  for (const auto& transfer : records_.transfers) {
    if (transfer.isPending() && transfer.pairID == pairID && transfer.source == source) {
      pending = &transfer;
      break;
    }
  }
  if (pending == nullptr) return preview(pairID, source, conversation, startMessageID);
  const auto start = nextDraftStart(conversation, pending->sourceThrough, startMessageID);
  return excludingIncomingQuotes(tail(conversation.messages, start), pairID, source);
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
