// Receipt checking: every two seconds, and after every send and load, the destinations of the
// relay records are read again; a pending transfer whose payload shows up there is marked
// received (which moves the pair's checkpoint), initial transfers are bound to the conversation
// that received them, and Claude Code references get their desktop session id.

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/FolderWatch.h"
#include "KelvoCore/Support/Path.h"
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

// A conversation of the pairs as readingKey() tells it apart, without making the key.
struct EndpointKey {
  Agent agent;
  std::string_view sessionID;
  std::string_view transcriptPath;
  bool operator==(const EndpointKey&) const = default;
};
struct EndpointKeyHash {
  std::size_t operator()(const EndpointKey& key) const {
    const std::hash<std::string_view> hash;
    return hash(key.transcriptPath) ^ (hash(key.sessionID) * 31) ^ static_cast<std::size_t>(key.agent);
  }
};

// Each conversation of the pairs once, as saved.
std::vector<ConversationReference> savedConversations(const RelayPairs& pairs) {
  std::vector<ConversationReference> saved;
  std::unordered_set<EndpointKey, EndpointKeyHash> seen;
  seen.reserve(pairs.size() * 2);
  for (const RelayPair& pair : pairs) {
    for (const Agent agent : allAgents) {
      const ConversationReference& reference = pair.endpoint(agent);
      if (seen.insert({reference.agent, reference.sessionID, reference.transcriptPath}).second) {
        saved.push_back(reference);
      }
    }
  }
  return saved;
}

PairConversations pairConversations(const RelayPairs& pairs) {
  PairConversations result;
  result.saved = savedConversations(pairs);
  result.current = ConversationCatalog::RevisionIndex::shared().currentRevisions(result.saved);
  return result;
}

// What background read 1 found: the readings, and whether a Codex thread could not be read, or
// asked about, for want of an app-server.
struct PairReadings {
  Readings readings;
  bool awaitsAppServer = false;
};

// Background read 1: every conversation of the pairs, each once, under the key of its saved
// reference; unreadable ones are left out.
PairReadings readPairs(RelayPairs pairs, KelvoModel::CodexHistoryReader history) {
  PairReadings result;
  const PairConversations conversations = pairConversations(pairs);
  for (std::size_t i = 0; i < conversations.saved.size(); ++i) {
    try {
      const auto read = result.readings.emplace(readingKey(conversations.saved[i]),
                                                KelvoModel::readCurrentReference(conversations.current[i], history));
      const Conversation& reading = read.first->second;
      if (reading.source == Agent::codex && reading.busyUnconfirmed) result.awaitsAppServer = true;
    } catch (const CodexThreadLoaderError& failure) {
      if (failure.kind() == CodexThreadLoaderError::Kind::noAppServer) result.awaitsAppServer = true;
    } catch (const std::exception&) {
    }
  }
  return result;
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

}  // namespace

// What the receipt ticks of one model keep between them: the stamps the pairs' files had when
// last looked at, and a watch on the folders that hold them. While the watch tells of no change in
// those folders, a tick answers the stamps it kept without looking at any file. Ticks stamp one
// at a time (the model starts one only when the last has ended); the mutex makes sure of it.
class ReceiptWatch {
 public:
  // Longer than this without a look at the files, the next tick looks anyway, for what the watch
  // cannot tell (a change the file system did not report).
  static constexpr Duration lookAtLeastEvery = std::chrono::minutes(1);

  std::mutex mutex;
  files::FolderWatch watch;
  std::vector<std::string> folders;  // what `stamps` depend on, watched since before they were taken
  bool known = false;                // `stamps` are those of `pairs` now, unless the watch says otherwise
  RelayPairs pairs;
  std::string stamps;
  Uptime lookedAt;
  // The Claude Code conversations, for the turn their tool's running instances tell at every tick
  // (a tool killed mid-reply changes no file).
  struct ClaudeTurn {
    std::string configuration;
    std::string sessionID;
    std::chrono::system_clock::time_point changed;  // the transcript's last change
  };
  std::vector<ClaudeTurn> turns;
};

namespace {

// Looks at every file a check would read, as stamps (by device, inode, size and change times, in
// the order of the pairs), with the Claude Code conversations whose turn the register tells;
// false when a file cannot be looked at (a Codex thread may then be read from the tool, so a
// check must run).
bool lookAtFiles(const RelayPairs& pairs, ReceiptWatch& kept) {
  // The files a check reads: a rewound Codex thread's newest revision (a new one is another file).
  // The index looks at each Codex thread's files to find its current one: their stamps are taken
  // from that look.
  std::vector<files::FileStamp> looked;
  const std::vector<ConversationReference> current =
      ConversationCatalog::RevisionIndex::shared().currentRevisions(savedConversations(pairs), &looked);
  kept.stamps.clear();
  kept.stamps.reserve(current.size() * 5 * sizeof(std::int64_t));
  kept.turns.clear();
  std::set<std::string> folders;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const ConversationReference& reference = current[i];
    const std::string& path = reference.transcriptPath;
    files::FileStamp stamp = looked[i];
    if (!stamp.exists) {
      try {
        stamp = files::stampOf(path);
      } catch (const std::exception&) {
        return false;
      }
      if (!stamp.exists) return false;
    }
    const std::int64_t fields[] = {static_cast<std::int64_t>(stamp.device), static_cast<std::int64_t>(stamp.inode),
                                   static_cast<std::int64_t>(stamp.size), stamp.modifiedNanoseconds,
                                   stamp.changedNanoseconds};
    kept.stamps.append(reinterpret_cast<const char*>(fields), sizeof fields);
    folders.insert(path::standardize(path.substr(0, path.find_last_of('/') + 1)));
    if (reference.agent != Agent::claude) continue;
    if (std::optional<std::string> configuration = ClaudeCodeSessions::configurationOf(path)) {
      kept.turns.push_back(
          {std::move(*configuration), reference.sessionID,
           std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::nanoseconds(stamp.modifiedNanoseconds)))});
    }
  }
  // A new revision of a linked thread is a new file somewhere in its "sessions" tree.
  for (std::string& folder : ConversationCatalog::RevisionIndex::shared().folders()) folders.insert(std::move(folder));
  std::vector<std::string> wanted(folders.begin(), folders.end());
  if (wanted != kept.folders) {
    // Folders not watched while their files were looked at: the next tick looks again.
    kept.folders = std::move(wanted);
    kept.watch.changed(kept.folders);
    kept.known = false;
  } else {
    kept.known = true;
  }
  return true;
}

// The stamps of the files a check would read, or nothing when a check must run anyway: a file that
// cannot be looked at, or a desktop session file that could complete a Claude reference. Runs at
// every tick of the timer, so it only looks, and looks at no file while the folders that hold them
// report no change: no tree walked and no process started when nothing changed. The stamps are
// only ever compared, so they are raw bytes.
std::optional<std::string> receiptStamps(RelayPairs pairs, EnvironmentVariables environment, bool watchAppServer,
                                         std::shared_ptr<ReceiptWatch> watch, Uptime now) {
  ReceiptWatch& kept = *watch;
  std::lock_guard lock(kept.mutex);
  // The watch is asked before anything is looked at: a change made while looking shows at the
  // next tick.
  const bool changed = kept.watch.changed(kept.folders);
  if (changed || !kept.known || !(kept.pairs == pairs) || now - kept.lookedAt >= ReceiptWatch::lookAtLeastEvery) {
    kept.known = false;
    kept.pairs = pairs;
    kept.lookedAt = now;
    if (!lookAtFiles(pairs, kept)) return std::nullopt;
  }
  std::string stamps = kept.stamps;
  // A Claude Code conversation also by what its tool's running instances tell of its turn and of
  // its terminals: a tool killed mid-reply, or a terminal closed, changes no file a check reads.
  std::map<std::string, ClaudeCodeSessions::Register, std::less<>> registers;
  for (const ReceiptWatch::ClaudeTurn& turn : kept.turns) {
    auto found = registers.find(turn.configuration);
    if (found == registers.end()) {
      found = registers.emplace(turn.configuration, ClaudeCodeSessions::Register::read(turn.configuration)).first;
    }
    stamps += static_cast<char>('0' + static_cast<int>(found->second.turnOf(turn.sessionID, turn.changed)));
    // Terminals closed or killed change which branches may be shown, and no file with them.
    stamps += found->second.instancesStamp(turn.sessionID);
    stamps += '\n';
  }
  // A desktop session file (absent on most desktops) that names a pair's Claude conversation
  // without its desktop session id: a check completes the reference.
  const std::string home = homeFolder(environment);
  const auto records =
      ConversationCatalog::desktopMetadata(ConversationCatalog::defaultClaudeDesktopRoot(home, environment));
  if (!records.empty()) {
    std::set<std::string_view> withoutDesktopID;
    for (const RelayPair& pair : pairs) {
      if (!pair.claude.desktopSessionID) withoutDesktopID.insert(pair.claude.sessionID);
    }
    for (const auto& record : records) {
      if (withoutDesktopID.contains(record.cliID)) return std::nullopt;
    }
  }
  // A thread that only the app-server could read (or tell about) is read again once one answers.
  if (watchAppServer) {
    const bool running = CodexThreadLoader::appServerRunning(CodexThreadLoader::sessionCodexHome());
    stamps += running ? "app-server\n" : "no app-server\n";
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
  // Mostly none replies: the readings are looked through before any pair's key is made.
  if (std::none_of(readings.begin(), readings.end(), [](const auto& reading) {
        return reading.second.source == Agent::codex && reading.second.isBusy;
      })) {
    return {};
  }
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
  spawn(receiptTickFlow(relayState_.pairs(),
                        codexAwaitsAppServer_ || sourceAwaitsAppServer() || !replyQuestionsAwaitingAppServer_.empty(),
                        lifetime_.token()));
}

Task<void> KelvoModel::receiptTickFlow(RelayPairs pairs, bool watchAppServer, LifeToken token) {
  if (!token) co_return;
  if (!receiptWatch_) receiptWatch_ = std::make_shared<ReceiptWatch>();
  std::optional<std::string> stamps =
      co_await background(receiptStamps, pairs, environment_, watchAppServer, receiptWatch_, uptime());
  if (!token) co_return;
  isStampingReceipts_ = false;
  if (stamps) *stamps += replyRecheckEpoch(pairs, kept_.pairReadings);
  if (isCheckingReceipts_ || isLoading_ || isSending_) co_return;
  std::optional<ReceiptInputs> inputs;
  if (stamps) {
    inputs = currentReceiptInputs(std::move(*stamps));
    if (checkedReceiptInputs_ == inputs) co_return;
  }
  checkRelayReceipts();
  if (inputs && isCheckingReceipts_) tickReceiptInputs_ = currentReceiptInputs(std::move(inputs->files));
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
  PairReadings read = co_await background(readPairs, std::move(pairs), history);
  if (!token) co_return;
  codexAwaitsAppServer_ = read.awaitsAppServer;
  Readings readings = std::move(read.readings);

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
  std::set<std::string> changedReadings;
  for (const auto& [key, reading] : readings) {
    const auto known = kept_.pairReadings.find(key);
    if (known != kept_.pairReadings.end() && known->second == reading) continue;
    kept_.pairReadings.insert_or_assign(key, reading);
    changedReadings.insert(key);
  }
  if (!changedReadings.empty()) changed();

  const bool bound = working.pendingInitialTransfers().size() < relayState_.pendingInitialTransfers().size();
  bool completed = false;
  try {
    completed = supplementClaudeDesktopReferences(working, desktopCatalog);
  } catch (const std::exception& error) {
    publish(status_, std::string(error.what()));
    publish(isCheckingReceipts_, false);
    return;
  }

  // What has arrived along each direction, worked out against what the destinations show now.
  const SettledDirections settled = settleDirections(working, readings);
  const bool received = settled.received;
  const bool followed = settled.setAside;

  if (bound || settled.changed || completed) {
    try {
      saveRelay(working);
    } catch (const std::exception& error) {
      publish(status_, std::string(error.what()));
      publish(isCheckingReceipts_, false);
      return;
    }
    const std::optional<RelayPair> active = activePair();
    if ((bound || received || followed || settled.draftChanged) && active) showSettledDraft();
    if (completed && active) {
      publish(sourceReference_, std::optional(active->endpoint(source_)));
      publish(destinationConversation_, active->endpoint(other(source_)).title);
    }
  }

  if (pairToOpen) openPair(*pairToOpen, other(source_));

  // A reply Kelvo knows of and no watcher of this run follows (a transfer pasted by hand, a reply
  // that ran when Kelvo started) is followed to its end: each time its thread changed and reads
  // as no longer replying, and once an app-server answers when none could be asked, the thread's
  // history is asked how it ended, until it is known.
  if (!changedReadings.empty() || !replyQuestionsAwaitingAppServer_.empty()) {
    for (const RelayPair& pair : relayState_.pairs()) {
      const std::string key = readingKey(pair.codex);
      const auto reading = readings.find(key);
      const bool changedIdle = changedReadings.contains(key) && reading != readings.end() && !reading->second.isBusy;
      if (changedIdle || replyQuestionsAwaitingAppServer_.contains(pair.id)) askAboutCodexReply(pair);
    }
  }

  if (kept_.relayLoadGeneration == generation) {
    if (const std::optional<RelayPair> active = activePair()) {
      const auto reading = readings.find(readingKey(active->endpoint(source_)));
      if (reading != readings.end() && !(conversation_ && *conversation_ == reading->second)) {
        // Also a source whose load failed (no app-server was there to read it through): it reads now.
        if (!conversation_ && !isLoading_) forgetSourceReadFailure(active->endpoint(source_));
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

KelvoModel::SettledDirections KelvoModel::settleDirections(RelayState& working, const Readings& readings) {
  SettledDirections out;
  std::vector<std::pair<std::string, Agent>> directions;
  std::set<std::pair<std::string, Agent>> seen;
  for (const RelayTransfer& transfer : working.transfers()) {
    if (seen.emplace(transfer.pairID, transfer.source).second) directions.emplace_back(transfer.pairID, transfer.source);
  }
  for (const auto& [pairID, source] : directions) {
    const auto pair = std::find_if(working.pairs().begin(), working.pairs().end(),
                                   [&](const RelayPair& p) { return p.id == pairID; });
    if (pair == working.pairs().end()) continue;
    const auto reading = readings.find(readingKey(pair->endpoint(other(source))));
    if (reading == readings.end()) continue;
    // The transfers of the direction that waited, with what the draft held before.
    std::vector<PendingTransfer> waited;
    for (const PendingTransfer& transfer : pendingTransfersOf(working)) {
      if (transfer.pairID == pairID && transfer.source == source) waited.push_back(transfer);
    }
    const RelayDraft before = working.draft(pairID, source);
    const bool nextBegun = before.nextTransfer.value_or(false);
    RelayState trial = working;
    RelayState::Settlement settlement;
    try {
      settlement = trial.settle(pairID, source, reading->second, &kept_.receiptMemo);
    } catch (const std::exception& error) {
      // A destination whose branches cannot be told apart changes nothing; it is said.
      publish(status_, std::string(error.what()));
      continue;
    }
    // A transfer whose destination no longer holds where it stood is not looked for; it is said.
    if (!settlement.unplaced.empty()) publish(status_, std::string(RelayError(RelayError::Case::missingCheckpoint).what()));
    if (!settlement.changed) continue;
    // A transfer that waited and stands now used up the note it carried: an unlinked pair's draft
    // that still holds it (or nothing but its start) is emptied.
    const bool linked = trial.link(pairID).has_value();
    for (const PendingTransfer& transfer : waited) {
      if (std::find(settlement.received.begin(), settlement.received.end(), transfer.id) == settlement.received.end()) {
        continue;
      }
      const bool initialNext = std::any_of(working.initialTransfers().begin(), working.initialTransfers().end(),
                                           [&](const RelayInitialTransfer& initial) {
                                             return initial.id == transfer.id && initial.nextInstruction;
                                           });
      const RelayDraft draft = trial.draft(pairID, source);
      if (!nextBegun && !initialNext && !linked && sameOptional(draft.startMessageID, transfer.startMessageID) &&
          stillTheSentNote(draft.instruction, transfer.instruction)) {
        trial.setDraft(pairID, source, "", std::nullopt, false);
      }
    }
    working = std::move(trial);
    out.changed = true;
    out.received = out.received || !settlement.received.empty();
    out.setAside = out.setAside || !settlement.setAside.empty();
    out.draftChanged = out.draftChanged || settlement.draftChanged;
    // A transfer that stood and stands no more was taken back there.
    for (const std::string& id : settlement.setAside) {
      const auto transfer = std::find_if(working.transfers().begin(), working.transfers().end(),
                                         [&](const RelayTransfer& t) { return t.id == id; });
      if (transfer == working.transfers().end() || transfer->setAsideByUser == true) continue;
      publish(status_, std::string(other(source) == Agent::codex ? codexTakenBackStatusText : takenBackStatusText));
    }
  }
  return out;
}

void KelvoModel::showSettledDraft() {
  const std::optional<RelayPair> active = activePair();
  if (!active) return;
  const RelayDraft draft = relayState_.draft(active->id, source_);
  if (editingSavedTransfer()) {
    // A transfer of the direction waits: the field holds the next transfer's draft, when there is one.
    if (!draft.nextTransfer.value_or(false)) return;
    publish(instruction_, draft.instruction);
    publish(selectedStartMessageID_, draft.startMessageID);
    return;
  }
  publish(instruction_, draft.instruction);
  publish(selectedStartMessageID_, draft.startMessageID);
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
