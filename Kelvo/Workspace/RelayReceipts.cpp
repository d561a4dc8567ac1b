// Receipt checking: every two seconds, and after every send and load, the destinations of the
// relay records are read again; a pending transfer whose payload shows up there is marked
// received (which moves the pair's checkpoint), initial transfers are bound to the conversation
// that received them, and Claude Code references get their desktop session id.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"

namespace kelvo {

namespace {

using Readings = std::map<std::string, Conversation>;

// Each conversation of the pairs once, as saved, and where it is read now: a Codex thread rewound
// since its pair was saved has a newer revision file (one walk for all of them).
struct PairConversations {
  std::vector<ConversationReference> saved;
  std::vector<ConversationReference> current;
};

PairConversations pairConversations(const RelayPairs& pairs) {
  PairConversations result;
  std::set<std::string> seen;
  for (const RelayPair& pair : pairs) {
    for (const Agent agent : allAgents) {
      const ConversationReference& reference = pair.endpoint(agent);
      if (seen.insert(readingKey(reference)).second) result.saved.push_back(reference);
    }
  }
  result.current = ConversationCatalog::RevisionIndex::shared().currentRevisions(result.saved);
  return result;
}

// Background read 1: every conversation of the pairs, each once, under the key of its saved
// reference; unreadable ones are left out.
Readings readPairs(RelayPairs pairs, KelvoModel::CodexHistoryReader history) {
  Readings readings;
  const PairConversations conversations = pairConversations(pairs);
  for (std::size_t i = 0; i < conversations.saved.size(); ++i) {
    try {
      readings.emplace(readingKey(conversations.saved[i]),
                       KelvoModel::readCurrentReference(conversations.current[i], history));
    } catch (const std::exception&) {
    }
  }
  return readings;
}

std::vector<ConversationReference> scanCatalog(EnvironmentVariables environment) {
  return ConversationCatalog::list(homeFolder(environment), environment);
}

// Background read 2: the catalog, for the desktop session ids of the Claude conversations in
// `wanted`. Only a desktop session file that names one of them can complete a reference, so
// without one the scan is skipped: the desktop app's folder is small (and absent on most
// desktops), the transcripts are many.
std::vector<ConversationReference> scanForDesktopIDs(EnvironmentVariables environment, std::set<std::string> wanted) {
  const std::string home = homeFolder(environment);
  const auto records =
      ConversationCatalog::desktopMetadata(ConversationCatalog::defaultClaudeDesktopRoot(home, environment));
  const bool named =
      std::any_of(records.begin(), records.end(),
                  [&](const ConversationCatalog::DesktopMetadata& record) { return wanted.contains(record.cliID); });
  if (!named) return {};
  return scanCatalog(std::move(environment));
}

// The stamps of the files a check would read (each pair's two transcripts, by device, inode, size
// and change times), or nothing when a check must run anyway: a transcript that cannot be
// looked at (a Codex thread may then be read from the tool), or a desktop session file that
// could complete a Claude reference.
std::optional<std::string> receiptStamps(RelayPairs pairs, EnvironmentVariables environment) {
  std::string stamps;
  std::set<std::string> withoutDesktopID;
  for (const RelayPair& pair : pairs) {
    if (!pair.claude.desktopSessionID) withoutDesktopID.insert(pair.claude.sessionID);
  }
  // The files a check reads: a rewound Codex thread's newest revision (a new one changes the path).
  // A Claude Code conversation also by what its tool's running instances tell of its turn and of
  // its terminals: a tool killed mid-reply, or a terminal closed, changes no file a check reads.
  std::map<std::string, ClaudeCodeSessions::Register> registers;
  for (const ConversationReference& reference : pairConversations(pairs).current) {
    const std::string& path = reference.transcriptPath;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    stamps += path + '\n' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
              std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
              std::to_string(info.st_mtim.tv_nsec) + ':' + std::to_string(info.st_ctim.tv_sec) + '.' +
              std::to_string(info.st_ctim.tv_nsec) + '\n';
    if (reference.agent != Agent::claude) continue;
    const std::optional<std::string> configuration = ClaudeCodeSessions::configurationOf(path);
    if (!configuration) continue;
    auto found = registers.find(*configuration);
    if (found == registers.end()) {
      found = registers.emplace(*configuration, ClaudeCodeSessions::Register::read(*configuration)).first;
    }
    const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    stamps += "turn:" + std::to_string(static_cast<int>(found->second.turnOf(reference.sessionID, changed))) + '\n';
    // Terminals closed or killed change which branches may be shown, and no file with them.
    stamps += "terminals:" + found->second.instancesStamp(reference.sessionID) + '\n';
  }
  if (!withoutDesktopID.empty()) {
    const std::string home = homeFolder(environment);
    for (const auto& record :
         ConversationCatalog::desktopMetadata(ConversationCatalog::defaultClaudeDesktopRoot(home, environment))) {
      if (withoutDesktopID.contains(record.cliID)) return std::nullopt;
    }
  }
  return stamps;
}

// Background read 3: the new conversations that certainly received a pending initial transfer.
std::map<std::string, ConversationReference> findRecipients(RelayState state, EnvironmentVariables environment,
                                                            KelvoModel::CodexHistoryReader history) {
  const std::vector<RelayInitialTransfer> pending = state.pendingInitialTransfers();
  if (pending.empty()) return {};
  std::vector<std::pair<ConversationReference, Conversation>> readings;
  std::set<std::string> taken;
  for (const ConversationReference& reference : scanCatalog(environment)) {
    const bool candidate = std::any_of(pending.begin(), pending.end(), [&](const RelayInitialTransfer& initial) {
      return initial.destinationAgent == reference.agent &&
             std::find(initial.existingDestinationIDs.begin(), initial.existingDestinationIDs.end(), reference.id()) ==
                 initial.existingDestinationIDs.end();
    });
    if (!candidate || !taken.insert(readingKey(reference)).second) continue;
    try {
      // The catalog lists each thread as its current revision.
      readings.emplace_back(reference, KelvoModel::readCurrentReference(reference, history));
    } catch (const std::exception&) {
    }
  }
  return uniqueInitialRecipients(state, readings);
}

// Lets the readings go on a background thread: freeing the conversations of thousands of pairs
// would hold the window for tens of milliseconds after every check.
void releaseInBackground(Readings readings) {
  if (readings.empty()) return;
  auto held = std::make_shared<Readings>(std::move(readings));
  mainExecutor().runInBackground([held] { held->clear(); });
}

// What the main step needs of a pending transfer, without its payload.
struct PendingTransfer {
  std::string id;
  std::string pairID;
  Agent source;
  std::string instruction;
  std::optional<std::string> startMessageID;
};

std::vector<PendingTransfer> pendingTransfersOf(const RelayState& state) {
  std::vector<PendingTransfer> pending;
  for (const RelayTransfer& transfer : state.transfers()) {
    if (transfer.isPending()) {
      pending.push_back({transfer.id, transfer.pairID, transfer.source, transfer.instruction, transfer.startMessageID});
    }
  }
  return pending;
}

bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// An instruction is still the sent one when it is empty or, trimmed, equals the stored (trimmed) one.
bool stillTheSentNote(const std::string& note, const std::string& sent) {
  return note.empty() || text::trimmed(note) == sent;
}

// While a Codex thread of the pairs reads as replying, the tick checks again each time its answer
// may be asked again (the tool may have been closed during the reply, and then writes nothing).
std::string replyRecheckEpoch(const RelayPairs& pairs, const std::map<std::string, Conversation>& readings) {
  for (const RelayPair& pair : pairs) {
    const auto reading = readings.find(readingKey(pair.codex));
    if (reading != readings.end() && reading->second.isBusy) {
      return "replying:" + std::to_string(uptime().time_since_epoch() / KelvoModel::replyRecheck);
    }
  }
  return {};
}

bool isDesktopSessionID(const std::optional<std::string>& id) {
  return id && id->starts_with("local_") && digest::isUUID(std::string_view(*id).substr(6));
}

}  // namespace

// ---- the timer ----

void KelvoModel::startReceiptPolling() {
  if (receiptPollingTimer_.isActive()) return;
  receiptPollingTimer_ = repeatEvery(std::chrono::seconds(2), lifetime_.guard([this] { receiptTick(); }));
}

// A tick checks only when something a check reads may have changed: the files of the pairs (their
// stamps are taken off the main thread), the records, or what the workspace shows. Pending
// initial transfers may arrive in any new conversation, so with them every tick checks.
void KelvoModel::receiptTick() {
  sayWaitingReplyFailures();
  if (!relayState_.pendingInitialTransfers().empty()) {
    checkRelayReceipts();
    return;
  }
  refreshUnpairedBusySource();
  if (isStampingReceipts_ || isCheckingReceipts_ || isLoading_ || isSending_ || relayState_.pairs().empty()) return;
  isStampingReceipts_ = true;
  spawn(receiptTickFlow(relayState_.pairs(), lifetime_.token()));
}

Task<void> KelvoModel::receiptTickFlow(RelayPairs pairs, LifeToken token) {
  if (!token) co_return;
  std::optional<std::string> stamps = co_await background(receiptStamps, pairs, environment_);
  if (!token) co_return;
  isStampingReceipts_ = false;
  if (stamps) *stamps += replyRecheckEpoch(pairs, kept_.pairReadings);
  if (isCheckingReceipts_ || isLoading_ || isSending_) co_return;
  if (stamps && checkedReceiptInputs_ == currentReceiptInputs(*stamps)) co_return;
  checkRelayReceipts();
  if (stamps && isCheckingReceipts_) tickReceiptInputs_ = currentReceiptInputs(*stamps);
}

KelvoModel::ReceiptInputs KelvoModel::currentReceiptInputs(std::string files) const {
  return {std::move(files), recordsRevision_, kept_.relayLoadGeneration, selectedPairID_, source_};
}

void KelvoModel::stopReceiptPolling() { receiptPollingTimer_.cancel(); }

// ---- one check ----

void KelvoModel::checkRelayReceipts() {
  sayWaitingReplyFailures();
  refreshUnpairedBusySource();
  if (isCheckingReceipts_ || isLoading_ || isSending_) return;
  if (relayState_.pairs().empty() && relayState_.pendingInitialTransfers().empty()) return;
  publish(isCheckingReceipts_, true);
  checkedReceiptInputs_.reset();
  tickReceiptInputs_.reset();
  spawn(receiptCheck(kept_.relayLoadGeneration, relayState_.pairs(), lifetime_.token()));
}

Task<void> KelvoModel::receiptCheck(std::string generation, RelayPairs pairs, LifeToken token) {
  if (!token) co_return;
  const CodexHistoryReader history = codexHistory();
  Readings readings = co_await background(readPairs, std::move(pairs), history);
  if (!token) co_return;

  std::set<std::string> withoutDesktopID;
  for (const RelayPair& pair : relayState_.pairs()) {
    if (!pair.claude.desktopSessionID) withoutDesktopID.insert(pair.claude.sessionID);
  }
  std::vector<ConversationReference> desktopCatalog;
  if (!withoutDesktopID.empty()) {
    desktopCatalog = co_await background(scanForDesktopIDs, environment_, std::move(withoutDesktopID));
    if (!token) co_return;
  }

  std::map<std::string, ConversationReference> recipients;
  if (!relayState_.pendingInitialTransfers().empty()) {
    recipients = co_await background(findRecipients, relayState_, environment_, history);
    if (!token) co_return;
  }

  applyReceiptCheck(generation, readings, std::move(desktopCatalog), std::move(recipients));
  releaseInBackground(std::move(readings));
}

// The main step: one piece on the main thread, from the first copy of the records to their save.
void KelvoModel::applyReceiptCheck(const std::string& generation, const Readings& readings,
                                   std::vector<ConversationReference> desktopCatalog,
                                   std::map<std::string, ConversationReference> recipients) {
  RelayState working = relayState_;
  std::optional<RelayPair> pairToOpen;

  // Initial transfers that certainly arrived in a new conversation are bound to it.
  for (const RelayInitialTransfer& initial : working.pendingInitialTransfers()) {
    const auto recipient = recipients.find(initial.id);
    if (recipient == recipients.end()) continue;
    try {
      RelayState trial = working;
      const RelayPair pair = trial.bindInitial(initial.id, recipient->second);
      const Conversation reading = readReference(recipient->second, codexHistory());
      if (trial.reconcile(initial.id, reading)) {
        working = std::move(trial);
        if (selectedInitialID_ == initial.id) pairToOpen = pair;
      }
    } catch (const std::exception& error) {
      publish(status_, std::string(error.what()));
    }
  }

  // Only the readings that differ are copied in: a long transcript read again unchanged costs no
  // copy of itself, nor of the other readings.
  bool readingsChanged = false;
  for (const auto& [key, reading] : readings) {
    const auto known = kept_.pairReadings.find(key);
    if (known != kept_.pairReadings.end() && known->second == reading) continue;
    kept_.pairReadings.insert_or_assign(key, reading);
    readingsChanged = true;
  }
  if (readingsChanged) changed();

  const bool bound = working.pendingInitialTransfers().size() < relayState_.pendingInitialTransfers().size();
  bool completed = false;
  try {
    completed = supplementClaudeDesktopReferences(working, desktopCatalog);
  } catch (const std::exception& error) {
    publish(status_, std::string(error.what()));
    publish(isCheckingReceipts_, false);
    return;
  }

  // A transfer received in a message the destination has since taken back (withdrawn before any
  // reply, or rewound away): its receipt follows a copy that stands, or it waits for its paste
  // again. Only destinations that took anything back are looked at.
  const bool followed = followTakenBackReceipts(working, readings);

  // Each pending transfer is reconciled on its own: one that keeps failing (branches, a missing
  // checkpoint) is reported and skipped, and the others still move on.
  bool received = false;
  for (const PendingTransfer& transfer : pendingTransfersOf(working)) {
    const auto pair = std::find_if(working.pairs().begin(), working.pairs().end(),
                                   [&](const RelayPair& p) { return p.id == transfer.pairID; });
    if (pair == working.pairs().end()) continue;
    const auto reading = readings.find(readingKey(pair->endpoint(other(transfer.source))));
    if (reading == readings.end()) continue;
    const std::string pairID = pair->id;

    const RelayDraft before = working.draft(pairID, transfer.source);
    const bool nextBegun = before.nextTransfer.value_or(false) ||
                           std::any_of(working.initialTransfers().begin(), working.initialTransfers().end(),
                                       [&](const RelayInitialTransfer& initial) {
                                         return initial.id == transfer.id && initial.nextInstruction;
                                       });
    // The records are copied only for a transfer that arrived: a long payload that is not there
    // yet is looked for at every check.
    std::optional<RelayState> trial;
    RelayDraft draft;
    bool linked = false;
    try {
      if (!working.hasArrived(transfer.id, reading->second)) continue;
      trial = working;
      trial->reconcile(transfer.id, reading->second);
      draft = trial->draft(pairID, transfer.source);
      linked = trial->link(pairID).has_value();
      if (!nextBegun && !linked && sameOptional(draft.startMessageID, transfer.startMessageID) &&
          stillTheSentNote(draft.instruction, transfer.instruction)) {
        trial->setDraft(pairID, transfer.source, "", std::nullopt, false);
      }
    } catch (const std::exception& error) {
      publish(status_, std::string(error.what()));
      continue;
    }
    working = std::move(*trial);
    received = true;

    const bool open = selectedPairID_ == pairID && source_ == transfer.source;
    if (!open) continue;
    if (nextBegun) {
      publish(instruction_, draft.instruction);
      publish(selectedStartMessageID_, draft.startMessageID);
    } else if (sameOptional(selectedStartMessageID_, transfer.startMessageID) &&
               stillTheSentNote(instruction_, transfer.instruction)) {
      publish(instruction_, std::string());
      publish(selectedStartMessageID_, std::nullopt);
    }
  }

  // A copy of a transfer set aside that shows up later (pasted from the clipboard) is confirmed
  // once; positions never move behind a newer transfer that stands.
  const bool confirmedLate = confirmSetAsideCopies(working, readings);
  received = received || confirmedLate;

  const std::optional<RelayPair> shown = activePair();
  const RelayDraft shownDraftBefore = shown ? relayState_.draft(shown->id, source_) : RelayDraft{};

  if (bound || received || completed || followed) {
    try {
      saveRelay(working);
    } catch (const std::exception& error) {
      publish(status_, std::string(error.what()));
      publish(isCheckingReceipts_, false);
      return;
    }
    const std::optional<RelayPair> active = activePair();
    if ((bound || received || followed) && active && relayState_.link(active->id)) {
      const RelayDraft draft = relayState_.draft(active->id, source_);
      publish(instruction_, draft.instruction);
      publish(selectedStartMessageID_, draft.startMessageID);
    }
    // A note that came back to an unlinked pair's draft, or left it again, is shown there.
    if ((followed || confirmedLate) && active && !relayState_.link(active->id) && shown && shown->id == active->id) {
      const RelayDraft draft = relayState_.draft(active->id, source_);
      if (draft.instruction != shownDraftBefore.instruction && !editingSavedTransfer()) {
        publish(instruction_, draft.instruction);
        publish(selectedStartMessageID_, draft.startMessageID);
      }
    }
    if (completed && active) {
      publish(sourceReference_, std::optional(active->endpoint(source_)));
      publish(destinationConversation_, active->endpoint(other(source_)).title);
    }
  }

  if (pairToOpen) openPair(*pairToOpen, other(source_));

  if (kept_.relayLoadGeneration == generation) {
    if (const std::optional<RelayPair> active = activePair()) {
      const auto reading = readings.find(readingKey(active->endpoint(source_)));
      if (reading != readings.end() && !(conversation_ && *conversation_ == reading->second)) {
        publish(conversation_, std::optional(reading->second));
      }
    }
  }
  // The same files read again with the records as they are now would change nothing. The stamps
  // were taken before the reads, so a file that changed meanwhile differs at the next tick.
  if (tickReceiptInputs_ && !pairToOpen) checkedReceiptInputs_ = currentReceiptInputs(tickReceiptInputs_->files);
  tickReceiptInputs_.reset();
  publish(isCheckingReceipts_, false);
}

bool KelvoModel::followTakenBackReceipts(RelayState& working, const Readings& readings) {
  std::set<std::string> tookBack;
  for (const auto& [key, reading] : readings) {
    if (!reading.takenBack.empty()) tookBack.insert(key);
  }
  if (tookBack.empty()) return false;
  std::map<std::string, std::pair<Agent, const Conversation*>> intoPairs;  // pair id -> destination
  for (const RelayPair& pair : working.pairs()) {
    for (const Agent agent : allAgents) {
      const std::string key = readingKey(pair.endpoint(agent));
      if (tookBack.contains(key)) intoPairs.emplace(pair.id, std::make_pair(agent, &readings.at(key)));
    }
  }
  std::vector<std::string> ids;
  for (const RelayTransfer& transfer : working.transfers()) {
    if (transfer.isPending() || !transfer.receivedMessageID) continue;
    const auto into = intoPairs.find(transfer.pairID);
    if (into != intoPairs.end() && into->second.first == other(transfer.source)) ids.push_back(transfer.id);
  }
  bool changedAny = false;
  for (const std::string& id : ids) {
    const auto transfer = std::find_if(working.transfers().begin(), working.transfers().end(),
                                       [&](const RelayTransfer& t) { return t.id == id; });
    const Conversation& reading = *intoPairs.at(transfer->pairID).second;
    try {
      const RelayState::ReceiptFollowing outcome = working.followReceipt(id, reading);
      if (outcome == RelayState::ReceiptFollowing::unchanged) continue;
      changedAny = true;
      if (outcome == RelayState::ReceiptFollowing::setAside) publish(status_, std::string(takenBackStatusText));
    } catch (const std::exception& error) {
      publish(status_, std::string(error.what()));
    }
  }
  return changedAny;
}

bool KelvoModel::confirmSetAsideCopies(RelayState& working, const Readings& readings) {
  std::vector<std::pair<std::string, std::string>> setAside;  // transfer id, destination reading key
  for (const RelayTransfer& transfer : working.transfers()) {
    if (!transfer.isSetAside()) continue;
    const auto pair = std::find_if(working.pairs().begin(), working.pairs().end(),
                                   [&](const RelayPair& p) { return p.id == transfer.pairID; });
    if (pair == working.pairs().end()) continue;
    setAside.emplace_back(transfer.id, readingKey(pair->endpoint(other(transfer.source))));
  }
  bool confirmed = false;
  for (const auto& [id, key] : setAside) {
    const auto reading = readings.find(key);
    if (reading == readings.end()) continue;
    try {
      if (!working.hasArrived(id, reading->second)) continue;
      RelayState trial = working;
      trial.reconcile(id, reading->second);
      working = std::move(trial);
      confirmed = true;
    } catch (const std::exception&) {
      // Where the destination cannot be read as one branch, or its earlier position is gone, the
      // transfer stays set aside: it blocks nothing.
    }
  }
  return confirmed;
}

// ---- initial transfer recipients and desktop session ids ----

std::map<std::string, std::vector<ConversationReference>> initialReceiptCandidates(
    const RelayState& state, const std::vector<std::pair<ConversationReference, Conversation>>& readings) {
  std::map<std::string, std::vector<ConversationReference>> candidates;
  for (const RelayInitialTransfer& initial : state.pendingInitialTransfers()) {
    for (const auto& [reference, conversation] : readings) {
      if (reference.agent != initial.destinationAgent) continue;
      const auto& existing = initial.existingDestinationIDs;
      if (std::find(existing.begin(), existing.end(), reference.id()) != existing.end()) continue;
      try {
        RelayState trial = state;
        trial.bindInitial(initial.id, reference);
        if (trial.reconcile(initial.id, conversation)) candidates[initial.id].push_back(reference);
      } catch (const std::exception&) {
      }
    }
  }
  return candidates;
}

std::map<std::string, ConversationReference> uniqueInitialRecipients(
    const RelayState& state, const std::vector<std::pair<ConversationReference, Conversation>>& readings) {
  const auto candidates = initialReceiptCandidates(state, readings);
  std::map<std::string, ConversationReference> recipients;
  for (const auto& [id, references] : candidates) {
    if (references.size() != 1) continue;
    const std::string key = readingKey(references.front());
    const auto claims = std::count_if(candidates.begin(), candidates.end(), [&](const auto& entry) {
      return std::any_of(entry.second.begin(), entry.second.end(),
                         [&](const ConversationReference& r) { return readingKey(r) == key; });
    });
    if (claims == 1) recipients.emplace(id, references.front());
  }
  return recipients;
}

bool supplementClaudeDesktopReferences(RelayState& state, const std::vector<ConversationReference>& references) {
  // Without a desktop session file there is nothing to match (the usual case): the pairs are not
  // walked at all.
  if (references.empty()) return false;
  bool changed = false;
  const RelayPairs pairs = state.pairs();
  for (const RelayPair& pair : pairs) {
    if (pair.claude.desktopSessionID) continue;
    const std::string key = readingKey(pair.claude);
    const ConversationReference* match = nullptr;
    std::size_t matches = 0;
    for (const ConversationReference& reference : references) {
      if (readingKey(reference) == key) {
        match = &reference;
        ++matches;
      }
    }
    if (matches != 1 || !isDesktopSessionID(match->desktopSessionID)) continue;
    const std::string& desktopID = *match->desktopSessionID;
    const bool claimedInCatalog =
        std::any_of(references.begin(), references.end(), [&](const ConversationReference& r) {
          return r.agent == Agent::claude && r.desktopSessionID == desktopID && readingKey(r) != key;
        });
    if (claimedInCatalog) continue;
    const bool claimedByPair = std::any_of(state.pairs().begin(), state.pairs().end(), [&](const RelayPair& p) {
      return p.claude.desktopSessionID == desktopID && readingKey(p.claude) != key;
    });
    if (claimedByPair) continue;
    state.updateReferences(pair.id, pair.codex, *match);
    changed = true;
  }
  return changed;
}

}  // namespace kelvo
