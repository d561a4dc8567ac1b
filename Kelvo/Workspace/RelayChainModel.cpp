// Links of several conversations: reading the active chain, choosing a direction inside it,
// opening a sidebar row, and extending a row by one conversation at either end.

#include <algorithm>
#include <set>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {
namespace {

constexpr std::string_view chooseArrowsText =
    "Use the arrows above to choose a direction between adjacent conversations.";

// The key under which the last direction from a conversation of a link is remembered.
std::string directionKey(const RelayLink& link, const ConversationReference& source) {
  // The link's id is part of the key, so each link remembers its own direction for the same
  // conversation.
  return link.id + ":" + std::string(rawValue(source.agent)) + ":" + source.sessionID;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Which of the candidate pairs (all touching `source` inside `link`, in order, at least one) to
// open: the remembered direction, else the only neighbour; `chosen` is false when neither holds,
// and the first candidate is opened with the destination left unselected.
struct DirectionResolution {
  RelayPair pair;
  bool chosen = false;
};

// A remembered destination that is no longer among the candidates is passed over, and the choice
// falls back to their number.
DirectionResolution resolveDirection(const std::map<std::string, std::string>& remembered, const RelayLink& link,
                                     const ConversationReference& source, const std::vector<RelayPair>& candidates) {
  if (const auto it = remembered.find(directionKey(link, source)); it != remembered.end()) {
    const Agent otherAgent = other(source.agent);
    for (const auto& candidate : candidates) {
      // This "agent:session" text must match what selectChainDirection stores; a change to one
      // side alone would make every remembered direction miss.
      if (it->second == std::string(rawValue(otherAgent)) + ":" + candidate.endpoint(otherAgent).sessionID) {
        return {candidate, true};
      }
    }
  }
  // For B between A and C with nothing remembered there are two candidates, so the first pair is
  // opened with `chosen` false. For A at the end there is one, and it counts as chosen.
  if (candidates.size() == 1) return {candidates.front(), true};
  return {candidates.front(), false};
}

}  // namespace

// ---- Reading the active chain ----

std::optional<RelayLink> KelvoModel::activeChain() const {
  // None means either that no pair is active or that the active pair belongs to no link; callers
  // treat both alike.
  const auto pair = activePair();
  if (!pair) return std::nullopt;
  return relayState_.link(pair->id);
}

// A failure to order the conversations is answered with an empty list. Code that has to report the
// reason, such as beginNewRelayConversation, asks relayState_ directly.
std::vector<ConversationReference> KelvoModel::orderedRelayConversations() const {
  const auto pair = activePair();
  if (!pair) return {};
  try {
    return relayState_.orderedReferences(pair->id);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<RelayPair> KelvoModel::chainAdjacentPairs(const ConversationReference& reference) const {
  const auto link = activeChain();
  if (!link) return {};
  const auto pairs = relayState_.activePairs();
  std::vector<RelayPair> result;
  // The outer loop follows the link's own pair ids, so the result is in link order whatever the
  // order of activePairs. In a link of pairs A-B and B-C, B gives both and A only the first.
  for (const auto& id : link->pairIDs) {
    for (const auto& pair : pairs) {
      if (pair.id == id && sameConversation(pair.endpoint(reference.agent), reference)) {
        result.push_back(pair);
        break;
      }
    }
  }
  return result;
}

// Endpoints are looked up by agent, so `from` and `to` may be given either way round. Two
// different conversations of one agent never match, since a pair has a single endpoint for each
// agent.
std::optional<RelayPair> KelvoModel::chainPair(const ConversationReference& from,
                                               const ConversationReference& to) const {
  const auto link = activeChain();
  if (!link) return std::nullopt;
  for (const auto& pair : relayState_.activePairs()) {
    if (contains(link->pairIDs, pair.id) && sameConversation(pair.endpoint(from.agent), from) &&
        sameConversation(pair.endpoint(to.agent), to)) {
      return pair;
    }
  }
  return std::nullopt;
}

std::string KelvoModel::chainSpeakerTitle(const ConversationReference& reference) const {
  std::string labelText(rawValue(reference.agent));
  // The link's context goes before the pair's own; with neither, the label is the agent's raw
  // value.
  if (const auto link = activeChain()) {
    labelText = link->speakerContext.label(reference);
  } else if (const auto pair = activePair(); pair && pair->speakerContext) {
    labelText = pair->speakerContext->label(reference);
  }
  return titleForLabel(reference.agent, labelText);
}

bool KelvoModel::selectedChainRoute(const ConversationReference& from, const ConversationReference& to) const {
  if (kept_.chainDestinationUnselected || !sourceReference_) return false;
  if (!sameConversation(*sourceReference_, from)) return false;
  const auto pair = activePair();
  if (!pair) return false;
  return sameConversation(pair->endpoint(other(from.agent)), to);
}

bool KelvoModel::otherChainTransferPending() const {
  const auto pair = activePair();
  if (!pair) return false;
  std::vector<std::string> ids{pair->id};
  // The scope is the whole link, or the active pair alone when it is in none.
  if (const auto link = relayState_.link(pair->id)) ids = link->pairIDs;
  for (const auto& transfer : relayState_.transfers()) {
    // The selected pair's own transfer is left out, as the question is about the others; with no
    // selected pair each pending transfer in scope counts.
    if (transfer.isPending() && contains(ids, transfer.pairID) &&
        (!selectedPairID_ || *selectedPairID_ != transfer.pairID)) {
      return true;
    }
  }
  // A start has no pair yet, so it is tied to the link by the pair it is anchored to. Here the
  // selected pair is not left out.
  for (const auto& initial : relayState_.initialTransfers()) {
    if (initial.isPending() && initial.linkAttachment && contains(ids, initial.linkAttachment->anchorPairID)) {
      return true;
    }
  }
  return false;
}

// ---- Choosing a direction ----

void KelvoModel::selectChainDirection(const ConversationReference& from, const ConversationReference& to) {
  if (isSending_ || isLoading_) return;
  const auto pair = chainPair(from, to);
  if (!pair) return;
  const auto link = activeChain();
  // The link can be dereferenced because chainPair found a pair, which it does only inside an
  // active chain. The choice is remembered under the source, so selectChainSource finds it when
  // the user comes back to that conversation.
  kept_.chainLastDestinations[directionKey(*link, from)] = std::string(rawValue(to.agent)) + ":" + to.sessionID;
  kept_.commandRelayIntent.reset();
  // A fresh value makes draftSubmissionArrived stop an attempt that was started with the older
  // one.
  kept_.commandEditGeneration = digest::makeUUID();
  openPair(*pair, from.agent);
}

void KelvoModel::selectChainSource(const ConversationReference& reference) {
  if (isSending_ || isLoading_) return;
  const auto link = activeChain();
  if (!link) return;
  // Leaving on an empty list keeps the rule of resolveDirection, which takes the first candidate
  // without a check.
  const auto candidates = chainAdjacentPairs(reference);
  if (candidates.empty()) return;
  const DirectionResolution resolution = resolveDirection(kept_.chainLastDestinations, *link, reference, candidates);
  kept_.commandRelayIntent.reset();
  kept_.commandEditGeneration = digest::makeUUID();
  openPair(resolution.pair, reference.agent);
  // Published after openPair, so the flag ends up as resolved here whatever openPair leaves in it.
  publish(kept_.chainDestinationUnselected, !resolution.chosen);
  if (!resolution.chosen) publish(status_, std::string(chooseArrowsText));
}

// ---- Sidebar rows ----

std::vector<std::size_t> KelvoModel::representativePairIndices(const std::vector<std::size_t>& indices) const {
  // Keeps the first index of each link and the order of the input: with pairs 0 and 1 in one link
  // and 2 in none, {0, 1, 2} gives {0, 2} and {1, 0, 2} gives {1, 2}. Each index must be valid in
  // relayState_.pairs(), as it is not checked.
  std::vector<std::size_t> result;
  std::set<std::string> seen;
  for (const std::size_t index : indices) {
    const std::string& pairID = relayState_.pairs()[index].id;
    const auto link = relayState_.link(pairID);
    if (seen.insert(link ? link->id : pairID).second) result.push_back(index);
  }
  return result;
}

// Any pair of the link counts, since a sidebar row stands for the whole link and the selected pair
// may be another one in it.
bool KelvoModel::isSelectedLink(const RelayPair& pair) const {
  if (!selectedPairID_) return false;
  if (*selectedPairID_ == pair.id) return true;
  const auto link = relayState_.link(pair.id);
  return link && contains(link->pairIDs, *selectedPairID_);
}

void KelvoModel::openSidebarLink(const RelayPair& pair) {
  if (isSending_) return;
  // Held as a named object until the function returns, so it spans whichever path below opens a
  // pair.
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  const auto link = relayState_.link(pair.id);
  if (!link) {
    openPair(pair, source_);
    return;
  }
  // A click on the row already shown must not change the direction chosen in it.
  if (isSelectedLink(pair)) return;
  // A link read from the file without conversations names nobody to speak: nothing opens.
  if (link->conversations.empty()) return;

  // The current source goes on speaking if it belongs to this link too; otherwise the link's first
  // conversation does.
  ConversationReference speaker = link->conversations.front();
  if (sourceReference_) {
    for (const auto& conversation : link->conversations) {
      if (sameConversation(conversation, *sourceReference_)) {
        speaker = conversation;
        break;
      }
    }
  }
  // chainAdjacentPairs can't serve here, since it reads the active chain and this link is not the
  // active one yet. These candidates come in the order of activePairs, which decides the pair
  // opened when no direction is resolved.
  std::vector<RelayPair> candidates;
  for (const auto& active : relayState_.activePairs()) {
    if (contains(link->pairIDs, active.id) && sameConversation(active.endpoint(speaker.agent), speaker)) {
      candidates.push_back(active);
    }
  }
  if (candidates.empty()) return;

  const DirectionResolution resolution = resolveDirection(kept_.chainLastDestinations, *link, speaker, candidates);
  kept_.commandRelayIntent.reset();
  kept_.commandEditGeneration = digest::makeUUID();
  openPair(resolution.pair, speaker.agent);
  publish(kept_.chainDestinationUnselected, !resolution.chosen);
}

// ---- Extending a row ----

void KelvoModel::appendRelayConversation(const ConversationReference& reference, RelayLinkEnd end,
                                         const std::string& expectedPairID) {
  const auto pair = activePair();
  // The expected id is the pair the caller had in view when the end was chosen; if another is
  // active by now, the conversation would be joined to the wrong link.
  if (isSending_ || isLoading_ || !pair || pair->id != expectedPairID) {
    publish(error_, std::string("The link being edited changed. Choose where to add the conversation again."));
    return;
  }
  try {
    (void)readReference(reference, codexHistory());  // proves the conversation can be read
    // The link is extended on a copy, so a refusal or a failed save leaves relayState_ as it was.
    RelayState copy = relayState_;
    (void)copy.extendLink(pair->id, end, reference);
    saveRelay(copy);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return;
  }
  kept_.commandRelayIntent.reset();
  kept_.commandEditGeneration = digest::makeUUID();
  // The source may have gained a neighbour, so its direction is resolved again: an end
  // conversation with one neighbour now may have two and need a choice.
  if (sourceReference_) {
    const ConversationReference current = *sourceReference_;
    selectChainSource(current);
  }
  // Comes after selectChainSource, which may publish a status of its own; the last one published
  // stays.
  publish(status_, std::string("Conversation added to the link. Choose a direction between adjacent conversations."));
  publish(error_, std::nullopt);
}

// Every check and read that can refuse stands in the try block, before newLink, so a refusal
// changes nothing but the error shown.
bool KelvoModel::beginNewRelayConversation(RelayLinkEnd end, const std::string& expectedPairID) {
  const auto pair = activePair();
  if (isSending_ || isLoading_ || !pair || pair->id != expectedPairID) {
    publish(error_, std::string("The selected link changed. Choose the end to extend again."));
    return false;
  }
  ConversationReference endConversation;
  RelaySpeakerContext context;
  RelayDraft draft;
  try {
    const auto references = relayState_.orderedReferences(pair->id);
    // A link holds at most three conversations: two can still take a third, three are refused.
    if (references.size() > 2) throw RelayError(RelayError::Case::linkCapacity);
    std::vector<std::string> ids{expectedPairID};
    if (const auto link = relayState_.link(expectedPairID)) ids = link->pairIDs;
    for (const auto& transfer : relayState_.pendingTransfers()) {
      if (contains(ids, transfer.pairID)) throw RelayError(RelayError::Case::pendingTransfer);
    }
    // Pending starts are matched by their source conversation, as one not yet carried out has no
    // pair to compare.
    for (const auto& initial : relayState_.pendingInitialTransfers()) {
      for (const auto& reference : references) {
        if (sameConversation(initial.sourceReference, reference)) throw RelayError(RelayError::Case::pendingTransfer);
      }
    }
    if (references.empty()) throw RelayError(RelayError::Case::invalidLink);
    endConversation = end == RelayLinkEnd::leading ? references.front() : references.back();
    context = relayState_.speakerContextForExtension(pair->id);
    // The draft and the speaker context are read before newLink, so they don't depend on what it
    // resets.
    draft = relayState_.draft(expectedPairID, endConversation.agent);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return false;
  }

  // Has to precede the assignments below, which build the new state over the one it leaves.
  newLink();
  publish(newConversationAttachment_, RelayLinkAttachment{expectedPairID, end});
  kept_.replacementSpeakerContext = context;
  publish(source_, endConversation.agent);
  publish(destination_, other(endConversation.agent));
  sourceReference_ = endConversation;
  publish(instruction_, draft.instruction);
  // The instruction is taken over from the draft, but the start message is not: the new
  // conversation begins with no range chosen.
  publish(selectedStartMessageID_, std::nullopt);
  publish(error_, std::nullopt);
  loadRelayReference(endConversation);
  publish(status_, "Adding a new " + std::string(label(destination_)) + " conversation to the link.");
  return true;
}

// Repeats the checks of beginNewRelayConversation, since the records may have changed after the
// end was picked. The speaker context is asked for only to let it throw; the end must still be the
// conversation that speaks.
void KelvoModel::validateNewConversationAttachment(const RelayLinkAttachment& attachment,
                                                   const ConversationReference& source,
                                                   const std::optional<std::string>& initialID) const {
  (void)relayState_.speakerContextForExtension(attachment.anchorPairID);
  const auto references = relayState_.orderedReferences(attachment.anchorPairID);
  if (references.size() > 2) throw RelayError(RelayError::Case::linkCapacity);
  if (references.empty()) throw RelayError(RelayError::Case::conversationMismatch);
  const auto& endConversation = attachment.end == RelayLinkEnd::leading ? references.front() : references.back();
  if (!sameConversation(endConversation, source)) throw RelayError(RelayError::Case::conversationMismatch);
  std::vector<std::string> ids{attachment.anchorPairID};
  if (const auto link = relayState_.link(attachment.anchorPairID)) ids = link->pairIDs;
  for (const auto& transfer : relayState_.pendingTransfers()) {
    if (contains(ids, transfer.pairID)) throw RelayError(RelayError::Case::pendingTransfer);
  }
  for (const auto& initial : relayState_.pendingInitialTransfers()) {
    // The start being validated may already be pending in the records with this very source;
    // without the skip it would block itself.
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
    // No start is involved when an existing conversation is joined, so no pending one is excused.
    validateNewConversationAttachment(attachment, source, std::nullopt);
    (void)readReference(destination, codexHistory());  // proves the conversation can be read
    RelayState copy = relayState_;
    const RelayLink link = copy.extendLink(attachment.anchorPairID, attachment.end, destination);
    const auto pairs = copy.activePairs();
    // Extending answers with the whole link, so the new pair is found as the one that has both the
    // source and the destination as endpoints.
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
    // The draft goes into the same copy as the extended link, so one save stores both and the pair
    // never stands in the records without the typed instruction.
    copy.setDraft(joining->id, source.agent, instruction_, selectedStartMessageID_, false);
    saveRelay(copy);
  } catch (const std::exception& failure) {
    publish(error_, std::string(failure.what()));
    return;
  }
  // Reached only once the save has succeeded, so the pair opened is one the records hold.
  openPair(*joining, source.agent);
}

}  // namespace kelvo
