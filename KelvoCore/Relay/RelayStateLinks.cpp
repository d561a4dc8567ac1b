// Links of alternating conversations, and archiving and restoring pairs and links.

#include <algorithm>

#include "KelvoCore/Relay/RelayState.h"

namespace kelvo {

namespace {

// The row must hold at least one conversation. The reference points into the row, so it must not
// be used after its conversations are inserted to or reordered.
const ConversationReference& endConversation(const RelayLink& row, RelayLinkEnd end) {
  return end == RelayLinkEnd::leading ? row.conversations.front() : row.conversations.back();
}

}  // namespace

const RelayLink* RelayState::findLink(std::string_view id) const {
  for (const auto& link : records_.links) {
    if (link.id == id) return &link;
  }
  return nullptr;
}

RelayLink* RelayState::findLink(std::string_view id) {
  // Both overloads share one search; the const added for the call is removed again because this
  // object is not const.
  return const_cast<RelayLink*>(std::as_const(*this).findLink(id));
}

// Checks the shape of a row and returns a copy. Pair i joins conversations i and i + 1, so three
// conversations need exactly two pair ids; neighbours must have different agents, and no
// conversation or pair may occur twice.
RelayLink RelayState::validatedLink(const RelayLink& link) const {
  const auto& conversations = link.conversations;
  if (conversations.size() < 2 || link.pairIDs.size() + 1 != conversations.size()) {
    fail(RelayError::Case::invalidLink);
  }
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    for (std::size_t j = i + 1; j < conversations.size(); ++j) {
      if (conversations[i].id() == conversations[j].id()) fail(RelayError::Case::invalidLink);
    }
  }
  for (std::size_t i = 0; i < link.pairIDs.size(); ++i) {
    for (std::size_t j = i + 1; j < link.pairIDs.size(); ++j) {
      if (link.pairIDs[i] == link.pairIDs[j]) fail(RelayError::Case::invalidLink);
    }
  }
  for (std::size_t i = 0; i < link.pairIDs.size(); ++i) {
    const auto& here = conversations[i];
    const auto& next = conversations[i + 1];
    if (here.agent == next.agent) fail(RelayError::Case::invalidLink);
    const RelayPair* pair = findPair(link.pairIDs[i]);
    // Each pair must hold exactly the two neighbouring conversations and be archived or active
    // together with the link. Changing the state of only one of them makes the next validation
    // refuse the link.
    if (pair == nullptr || !sameIdentity(pair->endpoint(here.agent), here) ||
        !sameIdentity(pair->endpoint(next.agent), next) || pair->isActive() != link.isActive()) {
      fail(RelayError::Case::invalidLink);
    }
  }
  return link;
}

// Gives the row that an extension starts from: the stored link, validated, or for an unlinked pair
// a new two-conversation row. The new row is not stored here; attachPairUnchecked() does that.
RelayLink RelayState::extensionRow(std::string_view pairID, bool requireActive) const {
  if (const RelayLink* link = findLinkContaining(pairID)) {
    if (requireActive && !link->isActive()) fail(RelayError::Case::pairArchived);
    return validatedLink(*link);
  }
  const RelayPair* pair = findPair(pairID);
  if (pair == nullptr) fail(RelayError::Case::pairNotFound);
  if (requireActive && !pair->isActive()) fail(RelayError::Case::pairArchived);
  RelayLink row;
  // Claude comes first, so for a single pair the leading end is its Claude conversation and the
  // other end its Codex conversation. orderedReferences() uses the same order.
  row.conversations = {pair->claude, pair->codex};
  row.pairIDs = {std::string(pairID)};
  row.speakerContext = speakerContextForReplacement(pairID);
  row.speakerContext.freeze(pair->claude);
  row.speakerContext.freeze(pair->codex);
  row.archivedAt = pair->archivedAt;
  for (const ConversationReference* side : {&pair->claude, &pair->codex}) {
    // The drafts of both sides become the first notes, at revision 0, so text already typed
    // survives the move into a link.
    row.sourceNotes[side->id()] = RelayLinkNote{draft(pairID, side->agent).instruction, 0};
  }
  row.id = sources_.makeID();
  return row;
}

std::vector<ConversationReference> RelayState::orderedReferences(std::string_view pairID) const {
  // The row's conversations only: its speaker context, notes and a new id are not made for them.
  if (const RelayLink* link = findLinkContaining(pairID)) return validatedLink(*link).conversations;
  const RelayPair* pair = findPair(pairID);
  if (pair == nullptr) fail(RelayError::Case::pairNotFound);
  return {pair->claude, pair->codex};
}

RelaySpeakerContext RelayState::speakerContextForExtension(std::string_view pairID) const {
  return extensionRow(pairID, true).speakerContext;
}

void RelayState::checkExtension(const RelayLink& link, RelayLinkEnd end, const ConversationReference& conversation,
                                const std::optional<std::string>& allowedInitialID) const {
  // A row of two may grow to three; a row of three is refused.
  if (link.conversations.size() > 2) fail(RelayError::Case::linkCapacity);
  const std::string key = conversation.id();
  for (const auto& member : link.conversations) {
    if (member.id() == key) fail(RelayError::Case::duplicateLinkConversation);
  }
  if (endConversation(link, end).agent == conversation.agent) {
    fail(RelayError::Case::unsupportedAdjacentAgents);
  }
  for (const auto& pair : records_.pairs) {
    if (!pair.isActive()) continue;
    for (const ConversationReference* side : {&pair.codex, &pair.claude}) {
      // An active pair may already use the same conversation id, but only if the full identity
      // agrees too; otherwise one id would stand for two different conversations.
      if (side->id() == key && !sameIdentity(*side, conversation)) {
        fail(RelayError::Case::conversationMismatch);
      }
    }
  }
  for (const auto& transfer : records_.transfers) {
    if (transfer.isPending() && contains(link.pairIDs, transfer.pairID)) {
      fail(RelayError::Case::pendingTransfer);
    }
  }
  for (const auto& initial : records_.initialTransfers) {
    // The allowed id exempts one initial transfer. With no allowed id the comparison is never
    // equal, so any pending initial transfer from a member blocks the extension.
    if (!initial.isPending() || initial.id == allowedInitialID) continue;
    for (const auto& member : link.conversations) {
      if (sameIdentity(initial.sourceReference, member)) fail(RelayError::Case::pendingTransfer);
    }
  }
}

// Edits this state directly, with its refusals placed before the first write to the records.
// attachPair() and extendLink() run it on a copy, which they keep only on success.
RelayLink RelayState::attachPairUnchecked(std::string_view pairID, std::string_view anchorPairID, RelayLinkEnd end,
                                          const std::optional<std::string>& allowedInitialID) {
  if (pairID == anchorPairID || findLinkContaining(pairID) != nullptr) {
    fail(RelayError::Case::invalidLink);
  }
  const RelayPair* found = findPair(pairID);
  if (found == nullptr || !found->isActive()) fail(RelayError::Case::invalidLink);
  const RelayPair pair = *found;
  RelayLink row = extensionRow(anchorPairID, true);
  const ConversationReference& atEnd = endConversation(row, end);
  // The new pair must share the conversation at the chosen end. If that end is a Codex
  // conversation, the pair's Codex side has to be the same one, and its Claude side is what gets
  // added.
  if (!sameIdentity(pair.endpoint(atEnd.agent), atEnd)) {
    fail(RelayError::Case::conversationMismatch);
  }
  const ConversationReference added = pair.endpoint(other(atEnd.agent));
  checkExtension(row, end, added, allowedInitialID);
  for (const auto& transfer : records_.transfers) {
    if (transfer.pairID == pairID && transfer.isPending() && transfer.id != allowedInitialID) {
      fail(RelayError::Case::pendingTransfer);
    }
  }
  RelaySpeakerContext context = row.speakerContext;
  context.freeze(added);
  // Payloads already sent along the pair keep the labels they used.
  for (const auto& transfer : records_.transfers) {
    if (transfer.pairID != pairID) continue;
    // A transfer without a recorded label counts as having used the raw name of its source agent.
    const std::string used =
        transfer.assistantLabel ? *transfer.assistantLabel : std::string(rawValue(transfer.source));
    if (used != context.label(pair.endpoint(transfer.source))) fail(RelayError::Case::invalidLink);
  }
  const RelayLinkNote addedNote{draft(pairID, added.agent).instruction, 0};

  row.speakerContext = context;
  // Both lists grow on the same side, which keeps pair i between conversations i and i + 1. Adding
  // C through pair q in front of [A, B] with [p] gives [C, A, B] with [q, p].
  if (end == RelayLinkEnd::leading) {
    row.conversations.insert(row.conversations.begin(), added);
    row.pairIDs.insert(row.pairIDs.begin(), std::string(pairID));
  } else {
    row.conversations.push_back(added);
    row.pairIDs.push_back(std::string(pairID));
  }
  row.sourceNotes[added.id()] = addedNote;
  // Pairs are read through a const view, and edit() is called only for members whose speaker
  // context really differs.
  const RelayPairs& pairs = std::as_const(records_).pairs;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (contains(row.pairIDs, pairs[i].id) && pairs[i].speakerContext != row.speakerContext) {
      records_.pairs.edit(i).speakerContext = row.speakerContext;
    }
  }
  // An existing link is overwritten under its own id; a row made from a single pair becomes a new
  // link.
  if (RelayLink* stored = findLinkContaining(anchorPairID)) {
    *stored = row;
  } else {
    records_.links.push_back(row);
  }
  return row;
}

RelayLink RelayState::attachPair(std::string_view pairID, std::string_view anchorPairID, RelayLinkEnd end) {
  RelayState copy = *this;
  RelayLink link = copy.attachPairUnchecked(pairID, anchorPairID, end, std::nullopt);
  *this = std::move(copy);
  return link;
}

// Creates the missing pair between the end of the row and the given conversation, then attaches
// it. All of it happens on a copy, so a refusal does not leave a new pair without its link.
RelayLink RelayState::extendLink(std::string_view fromPairID, RelayLinkEnd end,
                                 const ConversationReference& conversation) {
  RelayState copy = *this;
  const RelayLink row = copy.extensionRow(fromPairID, true);
  copy.checkExtension(row, end, conversation, std::nullopt);
  const ConversationReference atEnd = endConversation(row, end);
  for (const auto& pair : copy.records_.pairs) {
    // checkExtension() has already ensured that the two agents differ, so these are the two
    // opposite sides of the pair. An active pair that already joins them is refused rather than
    // duplicated.
    if (pair.isActive() && sameIdentity(pair.endpoint(atEnd.agent), atEnd) &&
        sameIdentity(pair.endpoint(conversation.agent), conversation)) {
      fail(RelayError::Case::activePairExists);
    }
  }
  const bool endIsCodex = atEnd.agent == Agent::codex;
  // The Codex conversation is passed first whichever end is extended. The row's speaker context
  // goes with it.
  const RelayPair made =
      copy.pair(endIsCodex ? atEnd : conversation, endIsCodex ? conversation : atEnd, row.speakerContext);
  RelayLink link = copy.attachPairUnchecked(made.id, fromPairID, end, std::nullopt);
  *this = std::move(copy);
  return link;
}

// --- Archiving and restoring ---

void RelayState::archivePair(std::string_view id, json::Date date) {
  // A linked pair cannot be archived alone, since its link must share its state; the whole link is
  // archived instead.
  if (const RelayLink* link = findLinkContaining(id)) {
    archiveLink(std::string(link->id), date);
    return;
  }
  RelayPair* pair = editPair(id);
  if (pair == nullptr) fail(RelayError::Case::pairNotFound);
  for (const auto& transfer : records_.transfers) {
    if (transfer.isPending() && transfer.pairID == id) fail(RelayError::Case::pendingTransfer);
  }
  for (const auto& initial : records_.initialTransfers) {
    // An initial transfer is matched by its source conversation, compared with the pair's side for
    // the same agent.
    if (initial.isPending() && sameIdentity(initial.sourceReference, pair->endpoint(initial.sourceReference.agent))) {
      fail(RelayError::Case::pendingTransfer);
    }
  }
  // Archiving again keeps the first date.
  if (!pair->archivedAt) pair->archivedAt = date;
}

void RelayState::archiveLink(std::string_view id, json::Date date) {
  RelayLink* link = findLink(id);
  if (link == nullptr) fail(RelayError::Case::invalidLink);
  // Called only for its refusal; the returned copy is dropped.
  validatedLink(*link);
  for (const auto& transfer : records_.transfers) {
    if (transfer.isPending() && contains(link->pairIDs, transfer.pairID)) {
      fail(RelayError::Case::pendingTransfer);
    }
  }
  for (const auto& initial : records_.initialTransfers) {
    if (!initial.isPending()) continue;
    for (const auto& member : link->conversations) {
      if (sameIdentity(initial.sourceReference, member)) fail(RelayError::Case::pendingTransfer);
    }
  }
  // An already archived link keeps its date, and so do its pairs.
  if (link->archivedAt) return;
  link->archivedAt = date;
  const RelayPairs& pairs = std::as_const(records_).pairs;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The pairs take the link's date in the same call, because validatedLink() requires both to
    // agree.
    if (contains(link->pairIDs, pairs[i].id)) records_.pairs.edit(i).archivedAt = date;
  }
}

void RelayState::restorePair(std::string_view id) {
  if (const RelayLink* link = findLinkContaining(id)) {
    restoreLink(std::string(link->id));
    return;
  }
  RelayPair* pair = editPair(id);
  if (pair == nullptr) fail(RelayError::Case::pairNotFound);
  for (const auto& active : records_.pairs) {
    if (!active.isActive() || active.id == pair->id) continue;
    // Only one active pair may join the same two conversations, so another one with both ids equal
    // blocks the return. The pair itself is skipped, which makes restoring an active pair
    // harmless.
    if (active.codex.id() == pair->codex.id() && active.claude.id() == pair->claude.id()) {
      fail(RelayError::Case::activePairExists);
    }
  }
  pair->archivedAt.reset();
}

void RelayState::restoreLink(std::string_view id) {
  RelayLink* link = findLink(id);
  if (link == nullptr) fail(RelayError::Case::invalidLink);
  validatedLink(*link);
  for (const auto& active : records_.pairs) {
    if (!active.isActive() || contains(link->pairIDs, active.id)) continue;
    // Every member is compared before anything changes. If the link holds p and q and an outside
    // active pair joins the same conversations as q, p stays archived as well.
    for (const auto& member : records_.pairs) {
      if (contains(link->pairIDs, member.id) && active.codex.id() == member.codex.id() &&
          active.claude.id() == member.claude.id()) {
        fail(RelayError::Case::activePairExists);
      }
    }
  }
  link->archivedAt.reset();
  const RelayPairs& pairs = std::as_const(records_).pairs;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Clears the pairs along with the link so that their states agree again; pairs without an
    // archive date are not opened for editing.
    if (contains(link->pairIDs, pairs[i].id) && pairs[i].archivedAt) records_.pairs.edit(i).archivedAt.reset();
  }
}

}  // namespace kelvo
