// Re-reading conversations, the relay file, discovery and reference loading.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "Kelvo/Delivery/CodexRelaySender.h"
#include "Kelvo/Delivery/CodexStoredHistory.h"
#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "Kelvo/Workspace/RelayFileWriter.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Transcripts/RewoundThread.h"
#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"
#include "KelvoCore/Transcripts/TranscriptCache.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Path.h"

namespace kelvo {
namespace {

// The relay file is small in practice; this only keeps a wrong file from filling memory.
constexpr std::size_t relayFileLimit = 1'073'741'824;

constexpr std::string_view readFromDiskText =
    "Links and transfer records were read from disk just now. Nothing was saved. Try again.";

constexpr std::string_view noCodexToolText =
    "Couldn't find Codex CLI to locate the conversation or load inherited history.";

// A missing transcript file: the reader's "no such file" (also a missing folder on the way).
bool isMissingFile(const std::exception& failure) {
  const auto* system = dynamic_cast<const std::system_error*>(&failure);
  return system != nullptr &&
         (system->code() == std::errc::no_such_file_or_directory || system->code() == std::errc::not_a_directory);
}

struct Discovery {
  std::vector<ConversationReference> references;
  std::map<std::string, std::string> titles;
};

Discovery discoverAll(EnvironmentVariables environment) {
  const std::string home = homeFolder(environment);
  Discovery result;
  result.references = ConversationCatalog::discover(ConversationCatalog::defaultRoots(home, environment),
                                                    ConversationCatalog::defaultClaudeDesktopRoot(home, environment));
  for (auto& [id, title] : ConversationCatalog::codexThreadTitles(homeFolder(environment), environment)) {
    result.titles.emplace(id, std::move(title));
  }
  return result;
}

Conversation readWithHistory(ConversationReference reference, KelvoModel::CodexHistoryReader history) {
  return KelvoModel::readReference(reference, history);
}

MessageList revisionMessages(const std::string& path, const std::string& threadID);

// A thread read through the tool's stored history (after a rewind) keeps the ids its first
// transcript gave the messages it still holds, and the records that transcript passes over among
// them: every position saved before the rewind is found where that message or record still is.
// What a rewind wrote since is new, also where its text repeats what the transcript holds there.
void keepTranscriptIDs(const ConversationReference& reference, Conversation& reading) {
  if (reading.messages.empty() || !reading.messages.front().id.str().starts_with("stored/")) return;
  const std::optional<std::string> first = ConversationCatalog::RevisionIndex::shared().firstTranscript(reference);
  if (!first) return;
  std::set<std::string> rewritten;
  for (const auto& file : ConversationCatalog::RevisionIndex::shared().threadFiles(reference)) {
    if (file.whole) continue;
    for (const Message& message : revisionMessages(file.path, reading.id)) rewritten.insert(message.id.str());
  }
  std::size_t kept = 0;
  while (kept < reading.messages.size() && !rewritten.contains(reading.messages[kept].id.str())) ++kept;
  try {
    const Conversation transcript = TranscriptCache::shared().read(*first, Agent::codex);
    if (transcript.id == reading.id) {
      reading.messages = withTranscriptIDs(reading.messages, transcript.messages, kept);
      keepPassedOverRecords(reading, transcript);
    }
  } catch (const std::exception&) {
    // Unreadable: the history's own ids stay.
  }
}

// What a rewound revision's file added, read again only once the file changed: every read of the
// thread looks at it.
MessageList revisionMessages(const std::string& path, const std::string& threadID) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<files::FileStamp, MessageList>> known;
  const files::FileStamp stamp = files::stampOf(path);
  {
    std::lock_guard lock(mutex);
    if (const auto found = known.find(path); found != known.end() && found->second.first == stamp) {
      return found->second.second;
    }
  }
  MessageList messages = CodexStoredHistory::revisionMessages(path, threadID);
  std::lock_guard lock(mutex);
  if (known.size() >= 64) known.clear();
  known.insert_or_assign(path, std::make_pair(stamp, messages));
  return messages;
}

// What the earlier files of a rewound Codex thread hold and the tool shows no more is taken back,
// each such message with the place where its branch leaves the thread as read now. A file that
// holds a whole history leaves it where the two stop sharing messages. What a rewound revision
// added leaves it where the history read now stops holding messages written no later than that
// revision's own: a rewind keeps a prefix of the history and adds messages written after it, so
// the messages of the thread read now that the revision (or a file before it) wrote make up what
// the revision's history still shares with it (none when the thread began anew after it).
void keepTakenBack(const ConversationReference& current, Conversation& reading) {
  const auto files = ConversationCatalog::RevisionIndex::shared().threadFiles(current);
  if (files.size() < 2) return;
  std::set<std::string> known;
  for (const Message& message : reading.messages) known.emplace(message.id.str());
  for (const PassedOverRecord& record : reading.passedOver) known.emplace(record.id.str());
  // Each file's messages (none for one that cannot be read), in the order the files were written.
  std::vector<std::optional<MessageList>> held(files.size());
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (!files[f].whole) {
      held[f] = revisionMessages(files[f].path, reading.id);
      continue;
    }
    try {
      const Conversation transcript = TranscriptCache::shared().read(files[f].path, Agent::codex);
      if (transcript.id == reading.id) held[f] = transcript.messages;
    } catch (const std::exception&) {
      // Unreadable: what it held is not told.
    }
  }
  // The file that wrote each message of the reading, from the start on, as far as one is known.
  // (An id two whole files share is the later one's: the history read now begins in the newest.)
  std::map<std::string, std::size_t> writtenIn;
  for (std::size_t f = 0; f < held.size(); ++f) {
    if (!held[f]) continue;
    for (const Message& message : *held[f]) writtenIn.insert_or_assign(message.id.str(), f);
  }
  std::vector<std::size_t> origins;
  for (const Message& message : reading.messages) {
    const auto found = writtenIn.find(message.id.str());
    if (found == writtenIn.end()) break;
    origins.push_back(found->second);
  }
  std::vector<PassedOverRecord> takenBack;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (files[f].path == current.transcriptPath || !held[f]) continue;
    const MessageList& messages = *held[f];
    std::size_t shared = 0;
    if (files[f].whole) {
      const std::size_t limit = std::min(messages.size(), reading.messages.size());
      while (shared < limit && messages[shared].id == reading.messages[shared].id) ++shared;
    } else {
      while (shared < origins.size() && origins[shared] <= f) ++shared;
    }
    for (const Message& message : messages) {
      if (known.emplace(message.id.str()).second) takenBack.push_back(PassedOverRecord{message.id, shared});
    }
  }
  if (takenBack.empty()) return;
  takenBack.insert(takenBack.end(), reading.takenBack.begin(), reading.takenBack.end());
  std::stable_sort(takenBack.begin(), takenBack.end(),
                   [](const PassedOverRecord& a, const PassedOverRecord& b) { return a.place < b.place; });
  reading.takenBack = std::move(takenBack);
}

// What the Codex tool said of a thread (its history after a rewind, or whether a reply runs when
// the transcript ends inside a turn), kept while the file the tool writes the thread to stays as
// it was: a tick that finds nothing changed starts no tool. An answer that a reply runs is asked
// again once it is `replyRecheck` old, since a tool that was closed during the reply writes
// nothing more.
class ToolReadings {
 public:
  static ToolReadings& shared() {
    static ToolReadings readings;
    return readings;
  }

  std::optional<Conversation> find(const std::string& path, const files::FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || found->second.stamp != stamp) return std::nullopt;
    if (found->second.reading.isBusy && clock() - found->second.asked >= KelvoModel::replyRecheck) {
      return std::nullopt;
    }
    return found->second.reading;
  }

  void keep(const std::string& path, const files::FileStamp& stamp, const Conversation& reading) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity && !entries_.contains(path)) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.asked < b.second.asked;
      }));
    }
    entries_.insert_or_assign(path, Entry{stamp, reading, clock()});
  }

 private:
  // Reads of references run on any thread, also where no executor is installed.
  static Uptime clock() { return hasMainExecutor() ? uptime() : std::chrono::steady_clock::now(); }

  static constexpr std::size_t capacity = 64;
  struct Entry {
    files::FileStamp stamp;
    Conversation reading;
    Uptime asked;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The Codex command-line tool, or none.
std::optional<std::string> codexExecutable(const EnvironmentVariables& environment) {
  return CodexRelaySender::executable(homeFolder(environment), environment);
}

}  // namespace

// ---- Re-reading a conversation ----

KelvoModel::CodexHistoryReader KelvoModel::defaultCodexHistory(EnvironmentVariables environment,
                                                               CodexSessionTiming timing) {
  return [environment = std::move(environment), timing](const ConversationReference& reference,
                                                        bool preferLocalTranscript) {
    const auto executable = codexExecutable(environment);
    if (!executable) throw RelaySendError(std::string(noCodexToolText), false);
    // The tool reaches a thread only through a running app-server: without one, nothing is started.
    CodexThreadLoader::requireAppServer(CodexThreadLoader::sessionCodexHome());
    return CodexThreadLoader::readHistory(*executable, reference, preferLocalTranscript, timing);
  };
}

Conversation KelvoModel::readReference(const ConversationReference& reference, const CodexHistoryReader& codexHistory) {
  if (reference.agent != Agent::codex) return readCurrentReference(reference, codexHistory);
  return readCurrentReference(ConversationCatalog::RevisionIndex::shared().currentRevision(reference), codexHistory);
}

Conversation KelvoModel::readCurrentReference(const ConversationReference& reference,
                                              const CodexHistoryReader& codexHistory) {
  Conversation reading;
  // Taken before anything is read: a change meanwhile makes the next read ask again.
  const files::FileStamp stamp =
      reference.agent == Agent::codex ? files::stampOf(reference.transcriptPath) : files::FileStamp{};
  try {
    reading = TranscriptCache::shared().read(reference.transcriptPath, reference.agent);
    if (reading.isBusy && reference.agent == Agent::codex) {
      // A transcript that ends inside a turn may be one whose tool was closed during the reply:
      // whether the reply still runs is what the tool's own history says.
      if (const auto known = ToolReadings::shared().find(reference.transcriptPath, stamp)) {
        reading = *known;
      } else {
        try {
          Conversation told = codexHistory(reference, true);
          if (told.id == reading.id && told.messages == reading.messages) reading.isBusy = told.isBusy;
        } catch (const std::exception&) {
          // Nobody to ask (no tool, no app-server): the transcript's own word stands, and the
          // window says that nothing told whether the reply still runs.
          reading.busyUnconfirmed = true;
        }
        ToolReadings::shared().keep(reference.transcriptPath, stamp, reading);
      }
    }
  } catch (const TranscriptError& failure) {
    if (failure.kind() != TranscriptError::Kind::inheritedHistory) throw;
    if (const auto known = ToolReadings::shared().find(reference.transcriptPath, stamp)) {
      reading = *known;
    } else {
      reading = codexHistory(reference, false);
      keepTranscriptIDs(reference, reading);
      ToolReadings::shared().keep(reference.transcriptPath, stamp, reading);
    }
  } catch (const std::exception& failure) {
    if (reference.agent != Agent::codex || !isMissingFile(failure)) throw;
    reading = codexHistory(reference, true);
    keepTranscriptIDs(reference, reading);
  }
  if (reading.id != reference.sessionID) throw RelayError(RelayError::Case::conversationMismatch);
  if (reference.agent == Agent::codex) {
    reading.revision = codexRevisionOf(reference.transcriptPath, reading.id);
    keepTakenBack(reference, reading);
  }
  reading.title = reference.title;
  // Claude Code's transcript keeps a turn open that its tool left when it was closed or killed,
  // and two terminals on one conversation each show a branch of their own: the tool's running
  // instances tell whether the turn still runs, and which branches may be shown.
  if (reference.agent == Agent::claude) ClaudeCodeSessions::settle(reading, reference.transcriptPath);
  return reading;
}

// ---- The relay file ----

KelvoModel::RelayFileRead KelvoModel::readRelayFile() {
  const std::string file = relayFilePath();
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    hasRestoredRelay_ = true;
    relayWriter_->setStamp(files::FileStamp{});
    return RelayFileRead::missing;
  }
  try {
    // Taken before the read: a change during the read then only makes the next save read again.
    const files::FileStamp stamp = files::stampOf(file);
    RelayState restored = readRelayStateFile(file, relayFileLimit);
    hasRestoredRelay_ = true;
    relayWriter_->setStamp(stamp);
    relayState_ = std::move(restored);
    relayWriter_->forgetBase();
    relayWriter_->prepare(relayState_);
    recordsChanged();
    // Reasons kept for transfers that no longer wait (received meanwhile, or gone) go.
    std::set<std::string> waiting;
    for (const RelayTransfer& transfer : relayState_.pendingTransfers()) waiting.insert(transfer.id);
    for (const RelayInitialTransfer& initial : relayState_.pendingInitialTransfers()) waiting.insert(initial.id);
    std::map<std::string, std::string> failures = kept_.transferFailures;
    std::erase_if(failures, [&](const auto& entry) { return !waiting.contains(entry.first); });
    publish(kept_.transferFailures, std::move(failures));
    return RelayFileRead::loaded;
  } catch (const std::exception& failure) {
    // Never overwritten from now on: every save is refused with this sentence.
    const std::string text =
        std::string("Couldn't load links and transfer records. The original file is kept.\n") + failure.what();
    relayStorageError_ = text;
    publish(error_, text);
    return RelayFileRead::failed;
  }
}

void KelvoModel::restoreRelay() {
  restoreRelayRecords();
  // The conversation in no link that a kept note was shown with at the last quit is shown again
  // with it, as a pick would; should it fail to open, the note waits for the next pick.
  const std::optional<std::string> file = std::exchange(noteConversationToReopen_, std::nullopt);
  const std::optional<std::string> start = std::exchange(noteStartToReopen_, std::nullopt);
  if (!file || !receivedNoteWaits() || isSending_) return;
  loadPath(*file, false);
  publish(selectedStartMessageID_, start);
}

void KelvoModel::restoreRelayRecords() {
  if (!relayState_.pairs().empty() || !relayState_.initialTransfers().empty() || relayStorageError_) {
    return;
  }
  if (readRelayFile() != RelayFileRead::loaded) return;
  forgetNoteThatWentOut();
  // A note received without a conversation before the quit still waits for the conversation the
  // user picks next: the window comes back as it was left, not on the last link.
  if (conversation_ || receivedNoteWaits()) return;
  if (const auto pending = relayState_.pendingInitialTransfers(); !pending.empty()) {
    openInitial(pending.back());
  } else if (const auto pairs = relayState_.activePairs(); !pairs.empty()) {
    openSidebarLink(pairs.back());
  }
}

void KelvoModel::saveRelay(const RelayState& state) {
  // Edits still being written go first; when they met a file someone else changed, `state` was
  // built without what the file holds now.
  if (finishPendingSaves()) throw RelaySendError(std::string(readFromDiskText), false);
  if (!hasRestoredRelay_ && !relayStorageError_) {
    // A save before any restore (a command or a hand-off at launch) must not replace records it
    // never saw: read the file first. When it held records, `state` was built without them.
    const RelayRecords before = relayState_.records();
    if (readRelayFile() == RelayFileRead::loaded && relayState_.records() != before) {
      throw RelaySendError(std::string(readFromDiskText), false);
    }
  }
  if (relayStorageError_) throw RelaySendError(*relayStorageError_, false);
  checkRelayFileUnchanged();
  try {
    relayWriter_->writeNow(state);
  } catch (const std::system_error& failure) {
    // Nothing of the change was made (memory and disk stay as they were), so nothing waits to be
    // written again: the user does it again once the disk takes the file.
    throw RelayWriteRefused("Couldn't save links and transfer records to \"" + relayFilePath() +
                                "\": " + failure.code().message() +
                                ". Nothing was done; try again once the file can be written.",
                            failure.code().message());
  }
  arrivalsUnrecorded_.clear();
  storageOutcome(StoredFile::relay, std::nullopt);
  relayState_ = state;
  recordsChanged();
  forgetFailuresOfReceived();
}

void KelvoModel::saveRelayChange(const std::function<void(RelayState&)>& change) {
  if (!hasRestoredRelay_ || relayStorageError_) {
    RelayState copy = relayState_;
    change(copy);
    saveRelay(copy);
    return;
  }
  // The records' operations check everything before they change anything, so a refused change
  // leaves the published records as they were.
  ++recordsRevision_;  // also when the change throws halfway
  change(relayState_);
  recordsChanged();
  relayWriter_->hand(change, relayState_);
}

bool KelvoModel::finishPendingSaves() {
  const auto outcome = relayWriter_->settle();
  const bool readAgain = outcome && applyRelayWriteOutcome(*outcome);
  keepNotesOnDisk(true);
  return readAgain;
}

bool KelvoModel::applyRelayWriteOutcome(const RelayFileWriteOutcome& outcome) {
  if (outcome.written) {
    if (outcome.sequence == relayWriter_->lastSequence()) hasUnsavedDraft_ = false;
    storageOutcome(StoredFile::relay, std::nullopt);
    return false;
  }
  hasUnsavedDraft_ = true;
  if (outcome.changedByOthers) {
    // Never written over: what the other writer left is read and shown, and the edit is to be made again.
    const auto read = readRelayFile();
    if (read != RelayFileRead::failed) publish(error_, std::string(readFromDiskText));
    return true;
  }
  // Said beside whatever the window shows, and written again on the ticks until it is kept.
  storageOutcome(StoredFile::relay, outcome.reason.value_or(outcome.failure.value_or(std::string("unknown failure"))));
  return false;
}

void KelvoModel::checkRelayFileUnchanged() {
  // This process is the only writer it knows of; a file that changed since it last read or wrote
  // it was written by someone else, and replacing it would lose what they wrote.
  const auto stamp = relayWriter_->stamp();
  if (!stamp || files::stampOf(relayFilePath()) == *stamp) return;
  const RelayRecords before = relayState_.records();
  const auto read = readRelayFile();
  if (read == RelayFileRead::failed) throw RelaySendError(*relayStorageError_, false);
  if (read == RelayFileRead::loaded && relayState_.records() != before) {
    throw RelaySendError(std::string(readFromDiskText), false);
  }
}

// ---- Discovery and reference loading ----

void KelvoModel::discoverConversations() {
  if (isDiscovering_) {
    discoverAgain_ = true;
    return;
  }
  publish(isDiscovering_, true);
  spawn(discover(lifetime_.token()));
}

Task<void> KelvoModel::discover(LifeToken token) {
  if (!token) co_return;
  Discovery found;
  try {
    found = co_await background(&discoverAll, environment_);
  } catch (const std::exception&) {
    // Discovery does not fail; an exhausted machine only gives an empty catalog.
  }
  if (!token) co_return;
  publish(catalog_, std::move(found.references));
  publish(codexThreadTitles_, std::move(found.titles));
  if (conversation_ && fileURL_ && !sourceReference_) {
    for (const auto& entry : catalog_) {
      if (entry.agent == source_ && entry.sessionID == conversation_->id && entry.transcriptPath == *fileURL_) {
        sourceReference_ = entry;
        changed();
        break;
      }
    }
  }
  publish(isDiscovering_, false);
  if (std::exchange(discoverAgain_, false)) discoverConversations();
}

void KelvoModel::loadRelayReference(const ConversationReference& reference) {
  setAsideReceivedNote(NoteLeaving::openedFirst);
  kept_.commandRelayIntent.reset();
  noteWithoutConversation_ = false;
  kept_.relayLoadGeneration = digest::makeUUID();
  kept_.loadGeneration = digest::makeUUID();
  publish(conversation_, std::nullopt);
  publish(kept_.manualText, std::string());
  publish(fileURL_, reference.transcriptPath);
  publish(isLoading_, true);
  statusAfterLoad_.clear();
  spawn(loadReference(reference, kept_.relayLoadGeneration, lifetime_.token()));
}

Task<void> KelvoModel::loadReference(ConversationReference reference, std::string generation, LifeToken token) {
  if (!token) co_return;
  std::optional<Conversation> read;
  std::string failure;
  bool awaitsAppServer = false;
  try {
    read = co_await background(&readWithHistory, reference, codexHistory());
  } catch (const CodexThreadLoaderError& e) {
    failure = e.what();
    awaitsAppServer = e.kind() == CodexThreadLoaderError::Kind::noAppServer;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!token || kept_.relayLoadGeneration != generation) co_return;
  if (read) {
    sourceReadFailure_.reset();
    publish(conversation_, *read);
    kept_.pairReadings[readingKey(reference)] = *read;
    changed();
    const auto index = messageIndex(selectedStartMessageID_);
    publish(kept_.startIndex, static_cast<std::int64_t>(index.value_or(0)));
    publish(status_, reference.title + statusAfterLoad_);
    publish(error_, std::nullopt);
  } else {
    kept_.commandRelayIntent.reset();
    sourceReadFailure_ = SourceReadFailure{readingKey(reference), failure, awaitsAppServer};
    publish(error_, failure);
  }
  statusAfterLoad_.clear();
  publish(isLoading_, false);
  finishCommandRelayIntent();
  checkRelayReceipts();
}

// The receipt check and its timer come with sending; until then a check only refreshes a busy
// unpaired source.

}  // namespace kelvo
