// Links of several conversations: which row is current, opening a row, and joining a new
// conversation at one end of a row.

#include <algorithm>
#include <set>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {
namespace {

std::string directionKey(const RelayLink& link, const ConversationReference& source) {
  return link.id + ":" + std::string(rawValue(source.agent)) + ":" + source.sessionID;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::optional<RelayLink> KelvoModel::activeChain() const {
  const auto pair = activePair();
  if (!pair) return std::nullopt;
  return relayState_.link(pair->id);
}

std::vector<ConversationReference> KelvoModel::orderedRelayConversations() const {
  const auto pair = activePair();
  if (!pair) return {};
  try {
    return relayState_.orderedReferences(pair->id);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<RelayPair> KelvoModel::representativePairs(const std::vector<RelayPair>& pairs) const {
  std::vector<RelayPair> result;
  std::set<std::string> seen;
  for (const auto& pair : pairs) {
    const RelayLink* link = nullptr;
    for (const auto& stored : relayState_.links()) {
      if (contains(stored.pairIDs, pair.id)) {
        link = &stored;
        break;
      }
    }
    if (seen.insert(link ? link->id : pair.id).second) result.push_back(pair);
  }
  return result;
}

std::string KelvoModel::chainSpeakerTitle(const ConversationReference& reference) const {
  std::string labelText(rawValue(reference.agent));
  if (const auto link = activeChain()) {
    labelText = link->speakerContext.label(reference);
  } else if (const auto pair = activePair(); pair && pair->speakerContext) {
    labelText = pair->speakerContext->label(reference);
  }
  return titleForLabel(reference.agent, labelText);
}

bool KelvoModel::selectedChainRoute(const ConversationReference& from, const ConversationReference& to) const {
  if (chainDestinationUnselected_ || !sourceReference_) return false;
  if (!sameConversation(*sourceReference_, from)) return false;
  const auto pair = activePair();
  if (!pair) return false;
  return sameConversation(pair->endpoint(other(from.agent)), to);
}

void KelvoModel::selectChainDirection(const ConversationReference& from, const ConversationReference& to) {
  if (isSending_ || from.agent == to.agent) return;
  const auto link = activeChain();
  if (!link) return;
  for (const auto& pair : relayState_.activePairs()) {
    if (!contains(link->pairIDs, pair.id)) continue;
    if (!sameConversation(pair.endpoint(from.agent), from) || !sameConversation(pair.endpoint(to.agent), to)) {
      continue;
    }
    chainLastDestinations_[directionKey(*link, from)] = std::string(rawValue(to.agent)) + ":" + to.sessionID;
    commandRelayIntent_.reset();
    commandEditGeneration_ = digest::makeUUID();
    publish(chainDestinationUnselected_, false);
    openPair(pair, from.agent);
    return;
  }
}

std::string KelvoModel::usedLinkDescription(const RelayPair& pair, const ConversationReference& reference) const {
  const ConversationReference& otherSide = reference.agent == Agent::claude ? pair.codex : pair.claude;
  return conversationTitle(otherSide) + " \u00B7 " + text::graphemePrefix(pair.id, 8);
}

bool KelvoModel::canArchiveLink(const RelayPair& pair) const {
  if (isSending_) return false;
  try {
    RelayState copy = relayState_;
    copy.archivePair(pair.id, now());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void KelvoModel::archiveLink(const RelayPair& pair) {
  if (isSending_) return;
  const bool wasSelected = isSelectedLink(pair);
  try {
    RelayState copy = relayState_;
    copy.archivePair(pair.id, now());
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
  for (const auto& reopened : relayState_.activePairs()) {
    if (reopened.id == pair.id) {
      openSidebarLink(reopened);
      break;
    }
  }
}

bool KelvoModel::isSelectedLink(const RelayPair& pair) const {
  if (!selectedPairID_) return false;
  if (*selectedPairID_ == pair.id) return true;
  const auto link = relayState_.link(pair.id);
  return link && contains(link->pairIDs, *selectedPairID_);
}

void KelvoModel::openSidebarLink(const RelayPair& pair) {
  if (isSending_) return;
  const auto link = relayState_.link(pair.id);
  if (!link) {
    openPair(pair, source_);
    return;
  }
  if (isSelectedLink(pair)) return;
  if (link->conversations.empty()) return;  // a damaged link names nobody to speak

  ConversationReference speaker = link->conversations.front();
  if (sourceReference_) {
    for (const auto& conversation : link->conversations) {
      if (sameConversation(conversation, *sourceReference_)) {
        speaker = conversation;
        break;
      }
    }
  }
  std::vector<RelayPair> candidates;
  for (const auto& active : relayState_.activePairs()) {
    if (contains(link->pairIDs, active.id) && sameConversation(active.endpoint(speaker.agent), speaker)) {
      candidates.push_back(active);
    }
  }
  if (candidates.empty()) return;

  // The remembered direction from this speaker, else the only neighbour, else none chosen.
  std::optional<RelayPair> chosen;
  if (const auto it = chainLastDestinations_.find(directionKey(*link, speaker));
      it != chainLastDestinations_.end()) {
    const Agent otherAgent = other(speaker.agent);
    for (const auto& candidate : candidates) {
      if (it->second == std::string(rawValue(otherAgent)) + ":" + candidate.endpoint(otherAgent).sessionID) {
        chosen = candidate;
        break;
      }
    }
  }
  if (!chosen && candidates.size() == 1) chosen = candidates.front();

  commandRelayIntent_.reset();
  commandEditGeneration_ = digest::makeUUID();
  openPair(chosen ? *chosen : candidates.front(), speaker.agent);
  publish(chainDestinationUnselected_, !chosen.has_value());
}

bool KelvoModel::otherChainTransferPending() const {
  const auto pair = activePair();
  if (!pair) return false;
  std::vector<std::string> ids{pair->id};
  if (const auto link = relayState_.link(pair->id)) ids = link->pairIDs;
  for (const auto& transfer : relayState_.pendingTransfers()) {
    if (contains(ids, transfer.pairID) && (!selectedPairID_ || *selectedPairID_ != transfer.pairID)) {
      return true;
    }
  }
  for (const auto& initial : relayState_.pendingInitialTransfers()) {
    if (initial.linkAttachment && contains(ids, initial.linkAttachment->anchorPairID)) return true;
  }
  return false;
}

void KelvoModel::validateNewConversationAttachment(const RelayLinkAttachment& attachment,
                                                   const ConversationReference& source,
                                                   const std::optional<std::string>& initialID) const {
  (void)relayState_.speakerContextForExtension(attachment.anchorPairID);
  const auto references = relayState_.orderedReferences(attachment.anchorPairID);
  if (references.size() > 2) throw RelayError(RelayError::Case::linkCapacity);
  if (references.empty()) throw RelayError(RelayError::Case::conversationMismatch);
  const auto& end = attachment.end == RelayLinkEnd::leading ? references.front() : references.back();
  if (!sameConversation(end, source)) throw RelayError(RelayError::Case::conversationMismatch);
  std::vector<std::string> ids{attachment.anchorPairID};
  if (const auto link = relayState_.link(attachment.anchorPairID)) ids = link->pairIDs;
  for (const auto& transfer : relayState_.pendingTransfers()) {
    if (contains(ids, transfer.pairID)) throw RelayError(RelayError::Case::pendingTransfer);
  }
  for (const auto& initial : relayState_.pendingInitialTransfers()) {
    if (initialID && initial.id == *initialID) continue;
    for (const auto& reference : references) {
      if (sameConversation(initial.sourceReference, reference)) {
        throw RelayError(RelayError::Case::pendingTransfer);
      }
    }
  }
}

void KelvoModel::connectNewChainDestination(const ConversationReference& destination,
                                            const RelayLinkAttachment& attachment,
                                            const ConversationReference& source) {
  std::optional<RelayPair> joining;
  try {
    validateNewConversationAttachment(attachment, source, std::nullopt);
    (void)readReference(destination, codexHistory());  // proves the conversation can be read
    RelayState copy = relayState_;
    const RelayLink link = copy.extendLink(attachment.anchorPairID, attachment.end, destination);
    const auto pairs = copy.activePairs();
    for (const auto& id : link.pairIDs) {
      for (const auto& pair : pairs) {
        if (pair.id == id && sameConversation(pair.endpoint(source.agent), source) &&
            sameConversation(pair.endpoint(destination.agent), destination)) {
          joining = pair;
          break;
        }
      }
      if (joining) break;
    }
    if (!joining) throw RelayError(RelayError::Case::pairNotFound);
    copy.setDraft(joining->id, source.agent, instruction_, selectedStartMessageID_, false);
    saveRelay(copy);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return;
  }
  openPair(*joining, source.agent);
}

}  // namespace kelvo
