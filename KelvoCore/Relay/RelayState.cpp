/*
 * Keeps the relay's records and answers lookups on pairs and links, together with the error texts
 * and raw names they use. pair() reuses a matching active pair or appends a new one. When the
 * reused pair belongs to a link, updateReferences() carries the new references to the link and to
 * its other pairs, so that they agree. Searches read pairs through const access and call edit()
 * just for the record to change, which leaves the other records shared with earlier copies.
 */
#include "KelvoCore/Relay/RelayState.h"

#include <algorithm>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Path.h"

namespace kelvo {

// --- Errors and enumerations ---

namespace {
// The switch has no default, so a compiler can warn when a new case lacks a text; the empty string
// is reached only by a value that no case handles.
const char* relayErrorText(RelayError::Case errorCase) {
  using Case = RelayError::Case;
  switch (errorCase) {
    case Case::pairNotFound:
      return "The linked conversations could not be found.";
    case Case::pairArchived:
      return "This link is closed. Reopen it to continue.";
    case Case::activePairExists:
      return "A link already connects these conversations. Close it before reopening this link.";
    case Case::conversationMismatch:
      return "The selected conversation ID does not match the loaded transcript.";
    case Case::busy:
      return "Wait for the conversation reply to finish.";
    case Case::ambiguousBranches:
      return "The transcript has ambiguous branches. Choose a new dedicated conversation.";
    case Case::missingCheckpoint:
      return "The last transfer position was not found in the transcript. Check for history "
             "changes.";
    case Case::pendingTransfer:
      return "This link has a transfer awaiting delivery confirmation. Check the destination "
             "transcript first.";
    case Case::emptyTransfer:
      return "New messages or instructions are required.";
    case Case::transferNotFound:
      return "The transfer record could not be found.";
    case Case::destinationAlreadyExisted:
      return "This conversation existed before the initial copy. Select the newly created "
             "destination conversation.";
    case Case::invalidLink:
      return "Couldn't verify the conversations and connections in this link.";
    case Case::duplicateLinkConversation:
      return "This conversation is already in the link.";
    case Case::unsupportedAdjacentAgents:
      return "Links currently alternate between Codex and Claude. Conversations from the same app "
             "cannot be adjacent.";
    case Case::linkCapacity:
      return "A link currently supports up to three conversations.";
  }
  return "";
}
}  // namespace

RelayError::RelayError(Case errorCase) : UserTextError(relayErrorText(errorCase)), case_(errorCase) {}

// Replaces the standard text but keeps the case, so callers that test the case treat both forms
// alike.
RelayError::RelayError(Case errorCase, const std::string& text) : UserTextError(text), case_(errorCase) {}

RelayError RelayError::ambiguousBranches(const Conversation& conversation) {
  // The longer text applies only if the conversation was shown in several terminals; otherwise the
  // general text for the case is used.
  if (!conversation.shownInSeveralTerminals) return RelayError(Case::ambiguousBranches);
  return RelayError(Case::ambiguousBranches,
                    "Claude Code has had this conversation open in more than one terminal at once, and they "
                    "wrote different branches of it, so Kelvo can't tell which one to carry. Close every terminal "
                    "on it and open the conversation again in one (claude --resume), and Kelvo continues.");
}

RelayError RelayError::busy(Agent agent) {
  return RelayError(Case::busy, "Wait for " + label(agent) + " to finish its reply.");
}

std::string_view rawValue(RelayDeliveryMode mode) { return mode == RelayDeliveryMode::copied ? "copied" : "submitted"; }

std::optional<RelayDeliveryMode> deliveryModeFromRawValue(std::string_view raw) {
  if (raw == "copied") return RelayDeliveryMode::copied;
  if (raw == "submitted") return RelayDeliveryMode::submitted;
  return std::nullopt;
}

std::string_view rawValue(RelayTransfer::Status status) {
  switch (status) {
    case RelayTransfer::Status::awaitingReceipt:
      return "awaitingReceipt";
    case RelayTransfer::Status::received:
      return "received";
    case RelayTransfer::Status::setAside:
      return "setAside";
  }
  return "received";
}

std::optional<RelayTransfer::Status> transferStatusFromRawValue(std::string_view raw) {
  if (raw == "awaitingReceipt") return RelayTransfer::Status::awaitingReceipt;
  if (raw == "received") return RelayTransfer::Status::received;
  return std::nullopt;
}

// Names one side of a pair: pair "p1" and the agent with raw value "codex" give "p1:codex".
std::string pairSideKey(std::string_view pairID, Agent agent) {
  std::string key(pairID);
  key.push_back(':');
  key.append(rawValue(agent));
  return key;
}

// --- Records ---

RelayPair::RelayPair(std::string id, ConversationReference codex, ConversationReference claude,
                     std::optional<RelaySpeakerContext> speakerContext)
    : id(std::move(id)),
      codex(std::move(codex)),
      claude(std::move(claude)),
      speakerContext(std::move(speakerContext)) {}

const ConversationReference& RelayPair::endpoint(Agent agent) const { return agent == Agent::codex ? codex : claude; }

ConversationReference& RelayPair::endpoint(Agent agent) { return agent == Agent::codex ? codex : claude; }

// Asks the context without freezing anything, so the answer can change until the label is frozen.
// A pair without a context uses the bare agent name.
std::string RelayPair::speakerLabel(Agent agent) const {
  if (speakerContext) return speakerContext->label(endpoint(agent));
  return std::string(rawValue(agent));
}

// The source's label comes from the transfer itself, not from the context, even if the context
// would give another one. The context is asked only about other conversations.
std::string RelayInitialTransfer::speakerLabel(const ConversationReference& reference) const {
  if (reference.id() == sourceReference.id()) {
    return assistantLabel ? *assistantLabel : std::string(rawValue(sourceReference.agent));
  }
  if (speakerContext) return speakerContext->label(reference);
  return std::string(rawValue(reference.agent));
}

RelaySources RelaySources::system() {
  // Both are functions rather than values, so each call gives the current time or a new ID.
  return {[] { return std::chrono::system_clock::now(); }, [] { return digest::makeUUID(); }};
}

// --- State ---

RelayState::RelayState() : sources_(RelaySources::system()) {}

// Takes the records as they are, without checking that links and pairs fit together.
RelayState::RelayState(RelayRecords records, RelaySources sources)
    : records_(std::move(records)), sources_(std::move(sources)) {}

const RelayPair* RelayState::findPair(std::string_view id) const {
  for (const auto& pair : records_.pairs) {
    if (pair.id == id) return &pair;
  }
  return nullptr;
}

// Searches through a const view and asks for an editable record only at the match, so a search
// that finds nothing edits nothing. Returns null when no pair has the ID.
RelayPair* RelayState::editPair(std::string_view id) {
  const RelayPairs& pairs = std::as_const(records_).pairs;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].id == id) return &records_.pairs.edit(i);
  }
  return nullptr;
}

const RelayLink* RelayState::findLinkContaining(std::string_view pairID) const {
  for (const auto& link : records_.links) {
    if (std::find(link.pairIDs.begin(), link.pairIDs.end(), pairID) != link.pairIDs.end()) {
      return &link;
    }
  }
  return nullptr;
}

RelayLink* RelayState::findLinkContaining(std::string_view pairID) {
  // Reuses the const search. The cast removes only the const that as_const added, as this overload
  // runs on a state that is not const.
  return const_cast<RelayLink*>(std::as_const(*this).findLinkContaining(pairID));
}

// --- Pairs ---

RelayPairs RelayState::activePairs() const {
  return records_.pairs.filtered([](const RelayPair& pair) { return pair.isActive(); });
}

RelayPairs RelayState::archivedPairs() const {
  return records_.pairs.filtered([](const RelayPair& pair) { return !pair.isActive(); });
}

std::optional<RelayLink> RelayState::link(std::string_view containingPairID) const {
  if (const auto* found = findLinkContaining(containingPairID)) return *found;
  return std::nullopt;
}

// Compares the cheap fields first and resolves the paths last. Two paths that reach the same
// transcript through a symbolic link count as equal, so a reference may change its spelling
// without becoming another conversation.
bool RelayState::sameIdentity(const ConversationReference& a, const ConversationReference& b) {
  if (a.agent != b.agent) return false;
  if (a.sessionID != b.sessionID) return false;
  return path::resolvingSymlinks(a.transcriptPath) == path::resolvingSymlinks(b.transcriptPath);
}

// Returns a copy of the active pair joining these two conversations, or of a newly added one. The
// given speaker context is used only for a new pair; an existing pair keeps its own.
RelayPair RelayState::pair(const ConversationReference& codex, const ConversationReference& claude,
                           const std::optional<RelaySpeakerContext>& speakerContext) {
  if (codex.agent != Agent::codex || claude.agent != Agent::claude) {
    throw RelayError(RelayError::Case::conversationMismatch);
  }
  const std::string codexKey = codex.id();
  const std::string claudeKey = claude.id();
  const RelayPairs& pairs = std::as_const(records_).pairs;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const RelayPair& existing = pairs[i];
    // Archived pairs are passed over, so joining the same conversations again after closing their
    // pair makes a new pair with a new ID.
    if (!existing.isActive() || existing.codex.id() != codexKey || existing.claude.id() != claudeKey) {
      continue;
    }
    // A pair in a link shares conversations with the link and perhaps a neighbouring pair, so its
    // references must change together with theirs. This way also throws if the transcript is a
    // different file, whereas a pair outside a link accepts the new path.
    if (findLinkContaining(existing.id) != nullptr) {
      // Passes a copy of the ID, because the update edits the record that holds the original while
      // still using the ID to find the link.
      updateReferences(std::string(existing.id), codex, claude);
    } else if (existing.codex != codex || existing.claude != claude) {
      RelayPair& changed = records_.pairs.edit(i);
      changed.codex = codex;
      changed.claude = claude;
    }
    // Read again by index, so the result shows the record after the edit.
    return pairs[i];
  }
  RelayPair made(sources_.makeID(), codex, claude, speakerContext ? *speakerContext : RelaySpeakerContext());
  records_.pairs.push_back(made);
  return made;
}

void RelayState::updateReferences(std::string_view pairID, const ConversationReference& codex,
                                  const ConversationReference& claude) {
  RelayPair* stored = editPair(pairID);
  if (stored == nullptr) throw RelayError(RelayError::Case::pairNotFound);
  // Both sides are checked before either is written, so a mismatch leaves the pair and the link
  // unchanged.
  if (!sameIdentity(stored->codex, codex) || !sameIdentity(stored->claude, claude)) {
    throw RelayError(RelayError::Case::conversationMismatch);
  }
  stored->codex = codex;
  stored->claude = claude;
  RelayLink* link = findLinkContaining(pairID);
  if (link == nullptr) return;
  // With conversations A, B and C joined by pairs AB and BC, updating AB with a new reference to B
  // also changes B in the link's list and in BC.
  for (const ConversationReference* reference : {&codex, &claude}) {
    const std::string key = reference->id();
    for (auto& conversation : link->conversations) {
      if (conversation.id() == key) conversation = *reference;
    }
    const RelayPairs& pairs = std::as_const(records_).pairs;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const RelayPair& pair = pairs[i];
      if (std::find(link->pairIDs.begin(), link->pairIDs.end(), pair.id) == link->pairIDs.end()) {
        continue;
      }
      if (pair.codex.id() == key && pair.codex != *reference) records_.pairs.edit(i).codex = *reference;
      if (pair.claude.id() == key && pair.claude != *reference) records_.pairs.edit(i).claude = *reference;
    }
  }
}

// Builds the context for a pair that takes this one's place, working on a copy so the stored pair
// stays as it is. Throws when the pair is unknown.
RelaySpeakerContext RelayState::speakerContextForReplacement(std::string_view pairID) const {
  const RelayPair* pair = findPair(pairID);
  if (pair == nullptr) throw RelayError(RelayError::Case::pairNotFound);
  RelaySpeakerContext context = pair->speakerContext ? *pair->speakerContext : RelaySpeakerContext();
  for (const auto& transfer : records_.transfers) {
    // A transfer without a recorded label is counted as sent under the bare agent name, so that
    // name is frozen for its source. Repeated transfers from one side change nothing more, and a
    // label already frozen stays.
    if (transfer.pairID != pairID || transfer.assistantLabel) continue;
    context.freeze(pair->endpoint(transfer.source), std::string(rawValue(transfer.source)));
  }
  return context;
}

// --- Links (lists) ---

std::vector<RelayLink> RelayState::activeLinks() const {
  // Returns copies in stored order, so changing them does not change the state. Each link is in
  // either this list or the archived one.
  std::vector<RelayLink> out;
  for (const auto& link : records_.links) {
    if (link.isActive()) out.push_back(link);
  }
  return out;
}

std::vector<RelayLink> RelayState::archivedLinks() const {
  std::vector<RelayLink> out;
  for (const auto& link : records_.links) {
    if (!link.isActive()) out.push_back(link);
  }
  return out;
}

}  // namespace kelvo
