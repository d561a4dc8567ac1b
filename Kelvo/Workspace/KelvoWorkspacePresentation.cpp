// The workspace window's presentation: state, headline, snapshot and the display titles of
// conversations, all computed from the model when asked.

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

using Phase = KelvoWorkspaceState::Phase;

Phase KelvoWorkspaceState::phase() const {
  if (sending) return Phase::sending;
  if (loading) return Phase::loading;
  if (needsDestination) return Phase::chooseDestination;
  if (otherPending) return Phase::otherPending;
  if (hasPending && canRetry) return Phase::notSent;
  if (hasPending && hasFailure) return Phase::unconfirmed;
  if (hasPending) return Phase::checking;
  if (hasFailure) return Phase::failed;
  if (!hasSource) return Phase::noSource;
  if (busy) return Phase::waitingForSource;
  if (!hasContent) return Phase::upToDate;
  return Phase::ready;
}

std::string KelvoWorkspaceSnapshot::statusTitle() const {
  switch (state.phase()) {
    case Phase::sending:
      return "Sending to " + destination + "\u2026";
    case Phase::loading:
      return "Loading conversation\u2026";
    case Phase::chooseDestination:
      return "Choose a destination";
    case Phase::otherPending:
      return "Another transfer is pending";
    case Phase::notSent:
      return "Not sent";
    case Phase::unconfirmed:
      return failureTitle.empty() ? "Delivery unconfirmed" : failureTitle;
    case Phase::checking:
      return waitingForPaste ? "Waiting for paste" : "Checking delivery\u2026";
    case Phase::failed:
      return failureTitle.empty() ? "Couldn't complete the action" : failureTitle;
    case Phase::noSource:
      return "Choose a conversation";
    case Phase::waitingForSource:
      return "Waiting for " + (busyLabel.empty() ? sourceLabel : busyLabel);
    case Phase::upToDate:
      return "Up to date";
    case Phase::ready:
      return messages.empty() ? "Ready \u00B7 Instructions only" : "Ready";
  }
  return {};
}

KelvoTransferCommandAvailability transferCommandAvailability(const KelvoWorkspaceSnapshot& snapshot, bool panelEnabled,
                                                             bool showsNextDraft) {
  KelvoTransferCommandAvailability availability;
  if (!panelEnabled || snapshot.state.sending || snapshot.state.loading) return availability;
  availability.send = snapshot.canSend && !showsNextDraft;
  availability.copy = snapshot.canCopy && !showsNextDraft;
  availability.range = snapshot.hasRange;
  availability.refresh = snapshot.state.hasSource;
  availability.checkDelivery = snapshot.hasPending && !snapshot.checkingDelivery;
  return availability;
}

// ---- Titles ----

const std::string& KelvoModel::resolvedTranscriptPath(const std::string& path) const {
  indexCatalogTitles();
  auto it = resolvedPaths_.find(path);
  if (it == resolvedPaths_.end()) it = resolvedPaths_.emplace(path, path::resolvingSymlinks(path)).first;
  return it->second;
}

namespace {

// A Claude Code terminal opened before the last transfer into the conversation arrived, and
// silent since, shows the conversation as it stood before. Closed, it names at most the leaf it
// stands on, above the transfer, and the tool resumes below it where it was written last.
constexpr std::string_view earlierTerminalText =
    "A Claude Code terminal still open on an earlier point of this conversation does not show the last "
    "transfer's messages: go on in the terminal that shows them, or close that terminal and open the "
    "conversation again (claude --resume), which shows them.";

constexpr std::string_view notSentText = "The saved message was not sent. Recover with Retry or Copy saved message.";
// A send into Codex that Kelvo began and never finished (Kelvo was closed or ended meanwhile).
constexpr std::string_view cutShortTitle = "Sending was cut short";
constexpr std::string_view cutShortText =
    "Kelvo stopped while it was sending this transfer into Codex, so whether it reached Codex is not known. "
    "Kelvo never sends it again by itself. If the Codex conversation shows it, Kelvo confirms it at its next look; "
    "if not, use Retry: Kelvo looks for it there first and sends it only if it is not there.";

// The order of conversation keys (agent, then session id) without making the keys.
bool keyBefore(const ConversationReference* a, const ConversationReference* b) {
  if (a->agent != b->agent) return a->agent < b->agent;
  return a->sessionID < b->sessionID;
}

}  // namespace

void KelvoModel::indexCatalogTitles() const {
  if (titleIndexRevision_ == catalogRevision_) return;
  resolvedPaths_.clear();
  titleIndexRevision_ = catalogRevision_;
  // Paths are resolved only when a title is asked for an entry's conversation: resolving every
  // path of a large catalog here would hold the window for as long as the file system takes.
  std::vector<const ConversationReference*> index;
  index.reserve(catalog_.size());
  for (const auto& entry : catalog_) index.push_back(&entry);
  std::stable_sort(index.begin(), index.end(), keyBefore);
  titleIndex_ = std::move(index);
}

std::string KelvoModel::conversationTitle(const ConversationReference& reference) const {
  if (reference.agent == Agent::codex) {
    if (const auto it = codexThreadTitles_.find(reference.sessionID); it != codexThreadTitles_.end()) {
      return it->second;
    }
  }
  indexCatalogTitles();
  const auto [first, last] = std::equal_range(titleIndex_.begin(), titleIndex_.end(), &reference, keyBefore);
  if (first == last) return reference.title;
  // A link's conversation is usually named by the very path the catalog found, which needs no
  // resolving; only paths that differ as text may still name the same file.
  auto samePath = [this](const std::string& a, const std::string& b) {
    return a == b || resolvedTranscriptPath(a) == resolvedTranscriptPath(b);
  };
  const ConversationReference* match = nullptr;
  for (auto it = first; it != last; ++it) {
    // The catalog lists a Codex thread once, as the revision its tool writes to now, whichever
    // file a link saved.
    if (reference.agent != Agent::codex && !samePath(reference.transcriptPath, (*it)->transcriptPath)) continue;
    if (match) return reference.title;  // not a single entry
    match = *it;
  }
  return match ? match->title : reference.title;
}

// ---- The snapshot ----

namespace {

std::string agentWord(Agent agent) { return std::string(rawValue(agent)); }

bool containsID(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What showPendingWorkspaceTransfer() would open: a pair with the transfer's source agent, or an
// initial transfer attached to the link; nothing when neither exists.
struct PendingTarget {
  std::optional<std::pair<RelayPair, Agent>> pair;
  std::optional<RelayInitialTransfer> initial;
  bool exists() const { return pair || initial; }
};

PendingTarget pendingWorkspaceTarget(const KelvoModel& model) {
  PendingTarget target;
  const auto pair = model.activePair();
  if (!pair) return target;
  const RelayState& records = model.relayState();
  std::vector<std::string> ids{pair->id};
  if (const auto link = records.link(pair->id)) ids = link->pairIDs;
  for (const auto& transfer : records.transfers()) {
    if (!transfer.isPending() || !containsID(ids, transfer.pairID)) continue;
    for (const auto& active : records.activePairs()) {
      if (active.id == transfer.pairID) {
        target.pair = std::make_pair(active, transfer.source);
        return target;
      }
    }
    break;  // its pair is closed: the link's new-conversation start is tried instead
  }
  for (const auto& initial : records.initialTransfers()) {
    if (initial.isPending() && initial.linkAttachment && containsID(ids, initial.linkAttachment->anchorPairID)) {
      target.initial = initial;
      return target;
    }
  }
  return target;
}

}  // namespace

KelvoWorkspaceSnapshot KelvoModel::workspaceSnapshot() const {
  KelvoWorkspaceSnapshot snapshot;
  const auto pair = activePair();
  const auto chain = pair ? relayState_.link(pair->id) : std::nullopt;
  // Read in place: the saved message they hold is copied once, into the snapshot.
  const auto* pending = pendingTransferInPlace();
  const auto* initial = activeInitialInPlace();
  const bool editingSaved = editingSavedTransfer();
  // The messages, shared with the model: the transfer's text itself is not needed, only whether it
  // has any.
  const MessageList messages = selectedMessages();
  const bool hasContent =
      !kept_.chainDestinationUnselected && (!messages.empty() || !text::isAllWhitespace(instruction_));
  const std::string* savedPayload = previousCopyInPlace();
  const bool otherChainPending = otherChainTransferPending();

  // The failure text and the retry candidate.
  std::optional<std::string> failure = error_;
  if (!failure && pending) {
    if (const auto it = kept_.transferFailures.find(pending->id); it != kept_.transferFailures.end()) failure = it->second;
  }
  if (!failure && initial) {
    if (const auto it = kept_.transferFailures.find(initial->id); it != kept_.transferFailures.end()) failure = it->second;
  }
  // A source that cannot be carried from, or a start that is gone, is the card's failure while it
  // shows no saved transfer: never "Up to date" while messages cannot be read.
  const auto sourceFailed = editingSaved ? std::nullopt : sourceFailure();
  const std::optional<std::string> rangeFailed = editingSaved ? std::nullopt : rangeFailure();
  std::string failureTitle;
  // The source's failed read, raised as the error: headed as the source's, not as an action's.
  if (failure && sourceFailed && *failure == sourceFailed->sentence) failureTitle = sourceFailed->title;
  if (!failure && sourceFailed) {
    failure = sourceFailed->sentence;
    failureTitle = sourceFailed->title;
  }
  if (!failure && rangeFailed) {
    failure = rangeFailed;
    failureTitle = "Couldn't verify the message range";
  }
  // A reply that failed after its transfer arrived: the pair says so (the transfer stays received)
  // while it shows no saved transfer, whose own state the headline tells.
  // Otherwise, and while a send runs, it stands beside what the card says: a failure said stays in
  // view until the user dismisses it.
  const auto replyFailed = activeReplyFailure();
  const std::string replyTitle = !replyFailed ? std::string()
                                 : replyFailed->second.replyFailed
                                     ? label(replyFailed->first) + "'s reply failed"
                                     : "Couldn't follow " + label(replyFailed->first) + "'s reply";
  const bool showsReplyFailure = !failure && replyFailed && !editingSaved && !isSending_;
  if (showsReplyFailure) {
    failure = replyFailed->second.sentence;
    failureTitle = replyTitle;
  } else if (replyFailed) {
    snapshot.replyFailure = replyFailed->second.sentence;
    snapshot.replyFailureTitle = replyTitle;
  }
  const std::optional<std::string> savedID = pending   ? std::optional(pending->id)
                                             : initial ? std::optional(initial->id)
                                                       : std::nullopt;
  // A send into Codex begun in an earlier run and never finished: saved as not to be retried
  // before the delivery began, with nothing kept of how it ended.
  const bool cutShort = pending && pending->source == source_ && sendCutShort(*pending);
  if (!failure && cutShort) {
    failure = std::string(cutShortText);
    failureTitle = std::string(cutShortTitle);
  }
  const bool retryCandidate = (pending && pending->retryable == true) || (initial && initial->retryable == true) ||
                              (savedID && kept_.retryableTransferIDs.count(*savedID) != 0) || cutShort;
  const bool byHand = sendsToClaudeByHand();
  // A saved transfer that was not sent says so even where why is not known any more (kept by a
  // version that did not keep the reasons): what happened and what the user can do.
  if (!failure && editingSaved && retryCandidate && !byHand) failure = std::string(notSentText);

  auto& state = snapshot.state;
  state.hasSource = sourceReference_.has_value() || conversation_.has_value() || !kept_.manualText.empty();
  state.loading = isLoading_;
  state.sending = isSending_;
  const bool destinationBusy = !sourceIsBusy() && destinationIsBusy();
  state.busy = sourceIsBusy() || destinationBusy;
  state.hasPending = editingSaved;
  state.canRetry = editingSaved && retryCandidate && !byHand;  // no retry that cannot succeed
  state.hasFailure = failure.has_value();
  state.needsDestination = kept_.chainDestinationUnselected;
  state.otherPending = otherChainPending || (pending && pending->source != source_);
  state.hasContent = hasContent;

  // Cards and directions.
  if (!chain) {
    for (const Agent agent : {Agent::claude, Agent::codex}) {
      const auto card = cardReference(agent);
      KelvoWorkspaceSnapshot::Endpoint endpoint;
      endpoint.id = agentWord(agent);
      endpoint.agent = agent;
      endpoint.name = speakerTitle(agent);
      endpoint.title = card ? conversationTitle(*card) : "New conversation";
      endpoint.role = agent == source_ ? "From" : "To";
      endpoint.isNew = !card;
      endpoint.canStartNew = cardReference(other(agent)).has_value();
      snapshot.endpoints.push_back(std::move(endpoint));
    }
    if (pair) {
      for (const Agent from : {Agent::codex, Agent::claude}) {
        const Agent to = other(from);
        snapshot.routes.push_back({pair->id + ":" + agentWord(from), agentWord(from), agentWord(to),
                                   speakerTitle(from) + " \u2192 " + speakerTitle(to), source_ == from});
      }
    }
  } else {
    for (const auto& reference : orderedRelayConversations()) {
      KelvoWorkspaceSnapshot::Endpoint endpoint;
      endpoint.id = reference.id();
      endpoint.agent = reference.agent;
      endpoint.name = chainSpeakerTitle(reference);
      endpoint.title = conversationTitle(reference);
      if (sourceReference_ && sameConversation(*sourceReference_, reference)) {
        endpoint.role = "From";
      } else if (!kept_.chainDestinationUnselected && sameConversation(pair->endpoint(destination_), reference)) {
        endpoint.role = "To";
      }
      snapshot.endpoints.push_back(std::move(endpoint));
    }
    for (const auto& member : relayState_.activePairs()) {
      if (!containsID(chain->pairIDs, member.id)) continue;
      for (const Agent from : {Agent::codex, Agent::claude}) {
        const auto& start = member.endpoint(from);
        const auto& end = member.endpoint(other(from));
        snapshot.routes.push_back({member.id + ":" + agentWord(from), start.id(), end.id(),
                                   chainSpeakerTitle(start) + " \u2192 " + chainSpeakerTitle(end),
                                   selectedChainRoute(start, end)});
      }
    }
  }

  snapshot.destination = speakerTitle(destination_);
  snapshot.primaryTitle = editingSaved ? "Retry to " + snapshot.destination : primaryActionTitle();
  snapshot.canSend = canSendRelay();
  snapshot.canCopy = hasContent && !isLoading_ && !isSending_ && !state.busy && !savedPayload && !otherChainPending &&
                     !rangeFailed && !sourceFailed;
  // A saved transfer of this direction whose send failed is copied again as it was saved, to be
  // pasted by hand: the way on the failure names. One that went is not offered for a second paste.
  if (editingSaved && !byHand && savedTransferNotSent()) {
    snapshot.canCopy = savedPayload != nullptr && !isLoading_ && !isSending_ && !otherChainPending;
  }
  if (byHand) {
    // Copying is the way to Claude here: the primary action, also for a saved transfer.
    snapshot.copiesByHand = true;
    snapshot.primaryTitle = editingSaved ? "Copy again for Claude Code" : "Copy for Claude Code";
    // A saved transfer of the other direction is for the other agent: neither copy takes it.
    snapshot.canSend = canCopyForClaude();
    if (editingSaved) snapshot.canCopy = snapshot.canSend;
  }
  // Without a source the window shows no draft (its empty state, or an error alone): what it does
  // not show is neither sent nor copied, from its buttons, the menu or their shortcuts.
  if (!state.hasSource) snapshot.canSend = snapshot.canCopy = false;
  // A pending transfer found in its destination while the records cannot be saved has arrived:
  // it is not sent or copied again while it waits to be recorded.
  if (pending && arrivalsUnrecorded_.contains(pending->id)) snapshot.canSend = snapshot.canCopy = false;
  snapshot.canEditNext = editingSaved && !isSending_ && !isLoading_;
  snapshot.canSubmitDraft = canSubmitExistingClaudeDraft();
  snapshot.hasRange = conversation_.has_value();
  snapshot.hasPending = editingSaved;
  std::optional<RelayDeliveryMode> mode = pending ? pending->deliveryMode : std::nullopt;
  if (!mode && initial) mode = initial->deliveryMode;
  snapshot.waitingForPaste = mode == RelayDeliveryMode::copied && !cutShort;
  // Only the pending transfer's "Check delivery" shows it: a check with nothing pending on the card
  // changes nothing the window shows.
  snapshot.checkingDelivery = isCheckingReceipts_ && editingSaved;
  if (savedPayload) snapshot.pendingMessage = *savedPayload;
  snapshot.messages = messages;
  snapshot.sourceLabel = speakerTitle(source_);
  snapshot.busyLabel = destinationBusy ? speakerTitle(destination_) : snapshot.sourceLabel;
  // Where the busy conversation's tool does not tell whether its reply still runs, the card says
  // why it waits and how to go on.
  if (state.busy) {
    const Conversation* waitedOn = nullptr;
    if (sourceIsBusy()) {
      waitedOn = &*conversation_;
    } else if (const auto reading = pair ? kept_.pairReadings.find(readingKey(pair->endpoint(destination_)))
                                         : kept_.pairReadings.end();
               reading != kept_.pairReadings.end()) {
      waitedOn = &reading->second;
    }
    if (waitedOn && waitedOn->busyUnconfirmed && waitedOn->source == Agent::claude) {
      snapshot.waitingReason =
          "Claude Code's transcript shows its reply as not finished, and nothing shows whether Claude Code is still "
          "running. If Claude Code was closed or stopped during the reply, open the conversation in Claude Code "
          "again (claude --resume) and Kelvo continues; otherwise wait for the reply to finish.";
    } else if (waitedOn && waitedOn->busyUnconfirmed) {
      // Only Codex's own app-server knows whether a turn its transcript leaves open still runs.
      snapshot.waitingReason =
          "Codex's transcript shows its reply as not finished, and no Codex app-server answered whether it is still "
          "running. If Codex was closed or stopped during the reply, start its app-server (codex app-server --listen "
          "unix://) and Kelvo continues; otherwise wait for the reply to finish.";
    }
  }
  snapshot.error = failure;
  snapshot.failureTitle = failureTitle;
  snapshot.errorDismissable = (error_.has_value() && failure == error_) || showsReplyFailure;
  snapshot.nextError = nextPreviewError();
  snapshot.untakenNotes = untakenNotes_;
  if (storageNotice_) {
    snapshot.storageNotice = storageNotice_->text;
    snapshot.storageFailing = storageNotice_->failing;
  }
  if (noteWithoutConversation_ && !state.hasSource && !text::isAllWhitespace(instruction_)) {
    snapshot.receivedNote = instruction_;
    snapshot.receivedNoteTyped = waitingNoteTyped_;
  }
  snapshot.notice = noteNotice_;
  if (pair) snapshot.takenBack = takenBackNotice(*pair, source_);
  if (pair) snapshot.earlierTerminal = earlierTerminalNotice(*pair);
  snapshot.canSettleByHand = canSettlePendingByHand();
  snapshot.canSetAside = canSetPendingAside();
  if (state.otherPending && pending && pending->source != source_) {
    const std::string route = speakerTitle(pending->source) + " \u2192 " + speakerTitle(other(pending->source));
    const bool notSent = pending->retryable == true || kept_.retryableTransferIDs.contains(pending->id);
    snapshot.otherPendingNote =
        snapshot.canSetAside
            ? "The transfer " + route + (notSent ? " was not sent" : " could not be confirmed") +
                  ", and this direction waits until it is settled. View it to " +
                  (notSent ? "retry or copy it" : "check or copy it") +
                  ", or set it aside: its messages are offered again and this direction is free."
            : "The transfer " + route + " has not arrived yet, and this direction waits until it does. View it to " +
                  "see where it stands.";
  }
  if (snapshot.canSettleByHand) snapshot.notFound = notFoundNotice();
  if (kept_.creationFolder) {
    snapshot.workingFolder = kept_.creationFolder;
  } else if (sourceReference_) {
    snapshot.workingFolder = sourceReference_->workingDirectory;
  }
  snapshot.needsFolder = !pair && sourceReference_ && destination_ == Agent::codex;
  snapshot.canExtend =
      pair && orderedRelayConversations().size() <= 2 && !isSending_ && !isLoading_ && !pending && !otherChainPending;
  snapshot.canOpenCodex = completedCodexCreationForCurrentCard().has_value();
  snapshot.canShowPending = pendingWorkspaceTarget(*this).exists();
  snapshot.contextID = selectedPairID_.value_or(selectedInitialID_.value_or("new")) + ":" +
                       (sourceReference_ ? sourceReference_->id() : std::string("empty")) + ":" +
                       savedID.value_or("draft");
  return snapshot;
}

std::optional<std::string> KelvoModel::takenBackNotice(const RelayPair& pair, Agent source) const {
  const std::vector<RelayTransfer> setAside = relayState_.setAsideSinceLastTransfer(pair.id, source);
  if (setAside.empty()) return std::nullopt;
  const Agent destination = other(source);
  const std::string where = destination == Agent::claude ? "Claude Code" : label(destination);
  // When the last of those that have not arrived, and the last of those never pasted, was set aside.
  std::optional<json::Date> lastNotArrived, lastOvertaken;
  std::size_t byUser = 0, overtaken = 0, notesBack = 0;
  const auto later = [](std::optional<json::Date>& last, const std::optional<json::Date>& at) {
    if (at && (!last || *at > *last)) last = at;
  };
  for (const RelayTransfer& transfer : setAside) {
    if (transfer.setAsideByUser == true) {
      ++byUser;
      later(lastNotArrived, transfer.setAsideAt);
    } else if (transfer.overtakenBy) {
      ++overtaken;
      later(lastOvertaken, transfer.setAsideAt);
    } else {
      later(lastNotArrived, transfer.setAsideAt);
    }
    if (transfer.noteBack == RelayTransfer::NoteBack::added) ++notesBack;
  }
  const std::size_t takenBack = setAside.size() - byUser - overtaken;
  const std::size_t notArrived = takenBack + byUser;
  // " at 12:00 on Dec 18" for one transfer, ", the last at …" for several.
  const auto when = [](const std::optional<json::Date>& last, std::size_t n) -> std::string {
    if (!last) return {};
    const std::time_t time = std::chrono::system_clock::to_time_t(*last);
    std::tm local{};
    char text[32] = {};
    if (localtime_r(&time, &local) == nullptr || std::strftime(text, sizeof text, "%H:%M on %b %e", &local) == 0) {
      return {};
    }
    return (n == 1 ? " at " : ", the last at ") + std::string(text);
  };
  const auto count = [](std::size_t n) {
    return n == 1 ? std::string("a transfer") : std::to_string(n) + " transfers";
  };
  std::string sentence;
  if (takenBack > 0) {
    // In Claude Code a branch also goes when the only terminal showing it leaves the conversation
    // and the tool resumes another.
    sentence = "Taken back in " + where + ": " + count(takenBack) + " of this direction, " +
               (destination == Agent::claude ? "withdrawn, rewound away or left behind by a terminal there"
                                             : "withdrawn or rewound away there");
    if (byUser > 0) sentence += ", and " + std::to_string(byUser) + " set aside in Kelvo";
  } else if (byUser > 0) {
    sentence = "Set aside in Kelvo: " + count(byUser) + " of this direction, not found in " + where;
  }
  if (notArrived > 0) {
    sentence += when(lastNotArrived, notArrived);
    sentence += notArrived == 1 ? ", so it has not arrived. Its messages are offered again"
                                : ", so they have not arrived. Their messages are offered again";
  }
  // Never pasted: a late copy of an older transfer brought what it carried, which has arrived. Said
  // apart from those that have not arrived, which are offered whole.
  if (overtaken > 0) {
    if (!sentence.empty()) sentence += ". ";
    sentence += "Never pasted: " + count(overtaken) + " of this direction, set aside because a late copy of an older " +
                "one, pasted in " + where + ", brought " + (overtaken == 1 ? "its" : "their") + " messages" +
                when(lastOvertaken, overtaken) +
                (overtaken == 1 ? ". Whatever else it carried is offered again"
                                : ". Whatever else they carried is offered again");
  }
  if (notesBack > 0) {
    // While a transfer of the direction waits, the note is the next transfer's.
    const std::string place = editingSavedTransfer() ? "the next draft (Edit next draft)" : "the instructions";
    if (notArrived > 0 && overtaken > 0) {
      // Two sentences before: the notes are said of all of them, in a sentence of their own.
      sentence += notesBack > 1 ? ". Their notes are back in " + place : ". A note is back in " + place;
    } else {
      sentence += notesBack > 1          ? ", and their notes are back in " + place
                  : setAside.size() == 1 ? ", and its note is back in " + place
                                         : ", and a note is back in " + place;
    }
  }
  sentence += ".";
  return sentence;
}

std::optional<std::string> KelvoModel::earlierTerminalNotice(const RelayPair& pair) const {
  const auto reading = kept_.pairReadings.find(readingKey(pair.claude));
  if (reading == kept_.pairReadings.end() || reading->second.terminalsShowingEarlier.empty()) return std::nullopt;
  const Conversation& claude = reading->second;
  // The last transfer into this conversation along the link, from any pair that ends in it.
  const std::string claudeID = pair.claude.id();
  std::vector<std::string> pairIDs{pair.id};
  if (const auto link = relayState_.link(pair.id)) pairIDs = link->pairIDs;
  const RelayTransfer* last = nullptr;
  for (const RelayTransfer& transfer : relayState_.transfers()) {
    if (transfer.source != Agent::codex || !containsID(pairIDs, transfer.pairID)) continue;
    const RelayPair* into = nullptr;
    for (const RelayPair& member : relayState_.pairs()) {
      if (member.id == transfer.pairID) into = &member;
    }
    if (into == nullptr || into->claude.id() != claudeID) continue;
    if (last == nullptr || transfer.createdAt >= last->createdAt) last = &transfer;
  }
  // It stands on the message found for it; a terminal opened before that message was written and
  // silent since does not show it.
  if (last == nullptr || !last->isReceived() || !last->receivedMessageID) return std::nullopt;
  // Said where that terminal is on the branch read, short of its end: with branches of their own
  // shown in several terminals, the card asks to close every terminal before carrying from it.
  if (claude.shownInSeveralTerminals) return std::nullopt;
  const MessageID receipt(*last->receivedMessageID);
  const auto found = std::find_if(claude.messages.begin(), claude.messages.end(),
                                  [&](const Message& message) { return message.id == receipt; });
  if (found == claude.messages.end() || !found->writtenAt) return std::nullopt;
  const auto written = *found->writtenAt;
  const auto& views = claude.terminalsShowingEarlier;
  if (std::none_of(views.begin(), views.end(), [&](const auto since) { return since < written; })) return std::nullopt;
  return std::string(earlierTerminalText);
}

std::optional<std::string> KelvoModel::notFoundNotice() const {
  const RelayTransfer* pending = pendingTransferInPlace();
  const std::optional<RelayPair> pair = activePair();
  if (pending == nullptr || !pair) return std::nullopt;
  if (arrivalsUnrecorded_.contains(pending->id)) {
    return "It arrived in " + std::string(other(pending->source) == Agent::codex ? "Codex" : "Claude Code") +
           ". Kelvo records that once it can save links and transfer records again.";
  }
  // Whether anything was sent in the destination since the transfer was copied: what it holds
  // after where it stood then, on any branch a terminal may show.
  bool sentSince = false;
  const auto reading = kept_.pairReadings.find(readingKey(pair->endpoint(other(pending->source))));
  if (reading != kept_.pairReadings.end()) {
    const Conversation& destination = reading->second;
    std::size_t start = 0;
    if (pending->destinationBefore) {
      const auto before = positionAfterOnShownBranch(destination, *pending->destinationBefore);
      start = before ? before->after() : destination.messages.size();
    }
    for (std::size_t i = start; i < destination.messages.size() && !sentSince; ++i) {
      sentSince = destination.messages[i].role == "user";
    }
  }
  if (other(pending->source) == Agent::codex) {
    if (sentSince) {
      return std::string(
          "Kelvo has not found this transfer in Codex: nothing sent there since it was made reads as it. If it went "
          "there changed, or into another thread, choose It arrived. If it will not go, choose Set aside: its "
          "messages are offered again and its note comes back to the instructions.");
    }
    return std::string("Not found in Codex yet. If it went into another thread, choose It arrived; if it will not go, "
                       "choose Set aside.");
  }
  if (sentSince) {
    return std::string(
        "Kelvo has not found this transfer in Claude Code: nothing sent there since it was copied reads as it. If you "
        "pasted it and changed it there, or pasted it into another conversation (Claude Code starts a new one after "
        "/clear), choose It arrived. If you will not paste it, choose Set aside: its messages are offered again and "
        "its "
        "note comes back to the instructions.");
  }
  return std::string(
      "Not found in Claude Code yet. If you pasted it into another conversation (Claude Code starts a new one after "
      "/clear), choose It arrived; if you will not paste it, choose Set aside.");
}

// ---- Acting on the panel's directions ----

void KelvoModel::chooseWorkspaceRoute(const std::string& routeID) {
  if (isSending_ || isLoading_) return;
  for (const auto& pair : relayState_.activePairs()) {
    for (const Agent from : {Agent::codex, Agent::claude}) {
      if (routeID != pair.id + ":" + agentWord(from)) continue;
      if (!activeChain()) {
        openPair(pair, from);
      } else {
        selectChainDirection(pair.endpoint(from), pair.endpoint(other(from)));
      }
      return;
    }
  }
}

void KelvoModel::showPendingWorkspaceTransfer() {
  if (isSending_ || isLoading_) return;
  const PendingTarget target = pendingWorkspaceTarget(*this);
  if (target.pair) {
    openPair(target.pair->first, target.pair->second);
  } else if (target.initial) {
    openInitial(*target.initial);
  }
}

std::string noConversationsText(Agent agent, const EnvironmentVariables& environment, bool offersImport) {
  const bool codex = agent == Agent::codex;
  const char* variable = codex ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
  std::string looked;
  for (const ConversationRoot& root : ConversationCatalog::defaultRoots(homeFolder(environment), environment)) {
    if (root.agent == agent) looked = root.path;
  }
  const auto set = environment.find(variable);
  std::string text = std::string(codex ? "No Codex conversations in " : "No Claude Code conversations in ") + looked +
                     ". Kelvo reads them from " + variable;
  if (set != environment.end()) text += " (set to " + set->second + ")";
  text += std::string(", or from ") + (codex ? "~/.codex" : "~/.claude") + " when it is not set. To read another " +
          (codex ? "Codex home" : "folder") + ", start Kelvo with " + variable + " set to it.";
  if (offersImport) text += " Import conversation\u2026 opens a saved transcript.";
  return text;
}

}  // namespace kelvo
