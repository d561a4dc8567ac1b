#include "Kelvo/Workspace/KelvoModel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Kelvo/Workspace/RelayFileWriter.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"
#include "KelvoCore/Transcripts/RelayFormatter.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/Desktop.h"

namespace kelvo {
namespace {

constexpr std::size_t stateFileLimit = 16'777'216;

constexpr std::string_view noDataFolderText =
    "Couldn't find the folder for Kelvo's records. Set HOME or XDG_DATA_HOME to an absolute path "
    "and start Kelvo again.";

}  // namespace

std::optional<std::string> KelvoModel::defaultStatePath(const EnvironmentVariables& environment) {
  if (const auto it = environment.find("XDG_DATA_HOME");
      it != environment.end() && !it->second.empty() && it->second.front() == '/') {
    return path::standardize(it->second + "/Kelvo/state.json");
  }
  const std::string home = homeFolder(environment);
  if (home.empty() || home.front() != '/' || path::standardize(home) == "/") return std::nullopt;
  return path::standardize(home + "/.local/share/Kelvo/state.json");
}

namespace {

std::string folderOf(const std::string& file) { return std::filesystem::path(file).parent_path().string(); }

}  // namespace

KelvoModel::KelvoModel(std::optional<std::string> statePath, EnvironmentVariables environment,
                       CodexTimeLimits codexTimeLimits)
    : environment_(std::move(environment)),
      codexDeliveryTiming_(codexTimeLimits.delivery),
      claudeSender_(std::make_unique<ClaudeDesktopRelaySender>()) {
  kept_.commandEditGeneration = digest::makeUUID();
  kept_.relayLoadGeneration = digest::makeUUID();
  kept_.loadGeneration = digest::makeUUID();
  claudeSender_->setEnvironment(environment_);
  claudeSender_->setReferenceReader(
      [history = codexHistory()](const ConversationReference& reference) { return readReference(reference, history); });
  // The quit guard reads the count of running creations.
  newConversations_.onProcessCountChange = [this] { changed(); };
  newConversations_.timing = codexTimeLimits.creation;

  if (statePath && !statePath->empty()) {
    statePath_ = path::standardize(*statePath);
  } else if (auto found = defaultStatePath(environment_)) {
    statePath_ = *found;
  }
  relayWriter_ = std::make_unique<RelayFileWriter>(
      relayFilePath(), [this](const RelayFileWriteOutcome& outcome) { applyRelayWriteOutcome(outcome); });
  if (statePath_.empty()) {
    // Without a folder for our files nothing can be kept: every save is refused with this text.
    relayStorageError_ = std::string(noDataFolderText);
    error_ = relayStorageError_;
    return;
  }

  recentStore_.emplace(recentFilePath());
  kept_.recentConversations = recentStore_->entries();
  error_ = recentStore_->loadErrorDescription();

  struct stat info {};
  if (::stat(statePath_.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    try {
      const auto text = files::readRegularFile(statePath_, stateFileLimit);
      state_ = json::Json::parse(text).get<HandoffState>();
    } catch (const std::exception& failure) {
      state_ = HandoffState();
      error_ = std::string("Couldn't load the last transfer position. Check the message range.\n") + failure.what();
    }
  }

  restoreKeptNotes();
  // Whatever of them changes is written once per turn of the main loop.
  notesKeeper_ = changes_.subscribe([this] { keepNotesOnDisk(); });
}

KelvoModel::~KelvoModel() {
  // Nothing published is lost: what waits is written before the model goes.
  relayWriter_.reset();
  try {
    keepNotesOnDisk(true);
  } catch (...) {
  }
}

std::string KelvoModel::relayFilePath() const {
  return statePath_.empty() ? std::string() : path::appending(folderOf(statePath_), relayFileName);
}

std::string KelvoModel::recentFilePath() const {
  return statePath_.empty() ? std::string() : path::appending(folderOf(statePath_), recentFileName);
}

std::string KelvoModel::notesFilePath() const {
  return statePath_.empty() ? std::string() : path::appending(folderOf(statePath_), notesFileName);
}

// ---- The kept notes ----

KeptNotes KelvoModel::currentKeptNotes() const {
  KeptNotes notes;
  for (const std::string& sentence : untakenNotes_) {
    // The sentence saying that the file cannot be read is not itself to be kept in it.
    if (sentence != notesStorageError_) notes.notesNotApplied.push_back(sentence);
  }
  if (receivedNoteWaits()) {
    notes.receivedNote = ReceivedNote{source_, instruction_, waitingNoteTyped_, std::nullopt, std::nullopt};
    // The conversation being opened for it (a hand-off's file, or the one it was shown with at the
    // last quit) still goes with it should Kelvo quit before that file is read.
    if (isLoading_ && fileURL_) {
      notes.receivedNote->file = fileURL_;
      notes.receivedNote->startMessageID = selectedStartMessageID_;
    }
  } else if (const std::string note = unlinkedNote(); !note.empty()) {
    // A conversation in no link keeps no draft: its note is kept with the conversation it belongs
    // to, which the next start shows again with it.
    ReceivedNote kept{source_, note, !unlinkedNoteReceived_, std::nullopt, selectedStartMessageID_};
    if (sourceReference_) {
      kept.file = sourceReference_->transcriptPath;
    } else if (fileURL_) {
      kept.file = fileURL_;
    }
    notes.receivedNote = std::move(kept);
  }
  if (notes.receivedNote) {
    if (noteCarriedInto_) notes.receivedNote->carriedInto = noteCarriedInto_;
    if (!recordsKnown()) {
      notes.receivedNote->recordsThen = noteRecordsThen_;
    } else if (relayState_.transfers().empty() && relayState_.initialTransfers().empty()) {
      if (!recordsEmptySince_) {
        recordsEmptySince_ = noteRecordsThen_ && noteRecordsThen_->emptySince ? noteRecordsThen_->emptySince
                                                                              : std::chrono::system_clock::now();
      }
      notes.receivedNote->recordsThen = recordsMark(relayState_, recordsEmptySince_);
    } else {
      recordsEmptySince_.reset();
      notes.receivedNote->recordsThen = recordsMark(relayState_);
    }
  }
  notes.transferFailures = kept_.transferFailures;
  notes.replyFailures = kept_.replyFailures;
  notes.repliesEnded = kept_.repliesEnded;
  return notes;
}

namespace {

files::FileStamp stampOrNone(const std::string& path) {
  try {
    return files::stampOf(path);
  } catch (const std::exception&) {
    return files::FileStamp{};
  }
}

// Why a write failed, in the system's words ("No space left on device", "Read-only file system").
std::string whyNotWritten(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) return system->code().message();
  return failure.what();
}

std::string unreadableNotesText(const std::exception& failure) {
  return "Couldn't read the notes not applied that Kelvo kept. The file \"" + std::string(KelvoModel::notesFileName) +
         "\" is kept as it is.\n" + failure.what();
}

// Whether two states of the kept notes differ only in the text (or range) of the waiting note.
bool onlyTheNoteTextDiffers(const KeptNotes& before, KeptNotes now) {
  if (!before.receivedNote || !now.receivedNote || before.receivedNote->file != now.receivedNote->file) return false;
  now.receivedNote->instruction = before.receivedNote->instruction;
  now.receivedNote->startMessageID = before.receivedNote->startMessageID;
  now.receivedNote->typed = before.receivedNote->typed;
  return now == before;
}

}  // namespace

void KelvoModel::restoreKeptNotes() {
  const std::string file = notesFilePath();
  std::optional<KeptNotes> kept;
  try {
    notesStamp_ = stampOrNone(file);
    kept = readKeptNotesFile(file);
  } catch (const std::exception& failure) {
    // Never written over: what it holds may be notes the user still needs.
    notesStorageError_ = unreadableNotesText(failure);
    untakenNotes_.push_back(*notesStorageError_);
    return;
  }
  notesOnDisk_ = kept.value_or(KeptNotes{});
  notesTried_ = notesOnDisk_;
  if (!kept) return;
  untakenNotes_ = kept->notesNotApplied;
  kept_.transferFailures = kept->transferFailures;
  kept_.replyFailures = kept->replyFailures;
  kept_.repliesEnded = kept->repliesEnded;
  if (kept->receivedNote) {
    source_ = kept->receivedNote->source;
    destination_ = other(source_);
    instruction_ = kept->receivedNote->instruction;
    noteWithoutConversation_ = true;
    waitingNoteTyped_ = kept->receivedNote->typed;
    noteConversationToReopen_ = kept->receivedNote->file;
    noteStartToReopen_ = kept->receivedNote->startMessageID;
    noteCarriedInto_ = kept->receivedNote->carriedInto;
    noteRecordsThen_ = kept->receivedNote->recordsThen;
    noteTextsKept_.insert(text::trimmed(kept->receivedNote->instruction));
  }
}

void KelvoModel::markNoteCarried(const std::string& initialID) {
  if (statePath_.empty() || unlinkedNote().empty()) return;
  noteCarriedInto_ = initialID;
  // Unmarked (a file that cannot be written), the note may come back beside the start after a
  // crash; it is never lost.
  keepNotesOnDisk(true);
}

bool KelvoModel::transferWaits(const std::string& transferID) const {
  // Before the records are read nothing is known to have ended: reading them forgets the rest.
  if (!hasRestoredRelay_) return true;
  const auto waits = [&](const auto& records) {
    return std::any_of(records.begin(), records.end(),
                       [&](const auto& record) { return record.id == transferID && record.isPending(); });
  };
  return waits(relayState_.initialTransfers()) || waits(relayState_.transfers());
}

void KelvoModel::forgetNoteThatWentOut() {
  const std::optional<std::string> carried = std::exchange(noteCarriedInto_, std::nullopt);
  const std::optional<RelayRecordsMark> then = std::exchange(noteRecordsThen_, std::nullopt);
  if (!noteWithoutConversation_) return;
  ReceivedNote note{source_, instruction_, waitingNoteTyped_, noteConversationToReopen_, std::nullopt, carried, then};
  if (!noteWentOut(note, relayState_)) return;
  noteWithoutConversation_ = false;
  noteConversationToReopen_.reset();
  noteStartToReopen_.reset();
  publish(instruction_, std::string());
}

void KelvoModel::dismissUntakenNotes() {
  for (const std::string& sentence : untakenNotes_) {
    if (sentence != notesStorageError_) dismissedNotes_.insert(sentence);
  }
  publish(untakenNotes_, std::vector<std::string>());
}

void KelvoModel::rereadChangedNotesFile() {
  const std::string file = notesFilePath();
  notesStamp_ = stampOrNone(file);
  std::optional<KeptNotes> read;
  try {
    read = readKeptNotesFile(file);
  } catch (const std::exception& failure) {
    // Another version's format, a broken hand edit, a synced copy: it may hold notes the user
    // still needs, so it is never written over. What the window shows now can no longer be kept.
    const std::string text = unreadableNotesText(failure);
    std::vector<std::string> notes = untakenNotes_;
    if (notesStorageError_) std::erase(notes, *notesStorageError_);
    notes.push_back(text);
    notesStorageError_ = text;
    publish(untakenNotes_, std::move(notes));
    notesOnDisk_.reset();
    notesTried_.reset();
    return;
  }
  // Readable again (or gone): nothing in it is lost by writing, once all it holds is taken in
  // beside what this run has.
  std::vector<std::string> notes = untakenNotes_;
  if (notesStorageError_) std::erase(notes, *notesStorageError_);
  notesStorageError_.reset();
  if (read) {
    for (const std::string& sentence : read->notesNotApplied) {
      if (dismissedNotes_.contains(sentence)) continue;
      if (std::find(notes.begin(), notes.end(), sentence) == notes.end()) notes.push_back(sentence);
    }
  }
  publish(untakenNotes_, std::move(notes));
  if (read) takeInKeptNotes(*read);
  notesOnDisk_ = read.value_or(KeptNotes{});
  notesTried_.reset();
}

void KelvoModel::takeInKeptNotes(const KeptNotes& read) {
  // What this run knows of a transfer or a reply is newer than the file's word on it; what only
  // the file knows is kept, as long as it still concerns something waiting.
  std::map<std::string, std::string> failures = kept_.transferFailures;
  for (const auto& [id, sentence] : read.transferFailures) {
    if (transferWaits(id)) failures.emplace(id, sentence);
  }
  publish(kept_.transferFailures, std::move(failures));

  // A reply this run knows to have ended (its failure said and still shown, dismissed, or none)
  // is this run's to speak of: the file is taken at its word only on a reply this run knows
  // nothing of, or on that of a later transfer into the same side.
  const auto lastTransferIntoSide = [&](const std::string& key) {
    std::optional<std::string> last;
    for (const RelayTransfer& transfer : relayState_.transfers()) {
      if (pairSideKey(transfer.pairID, other(transfer.source)) != key) continue;
      if (!transfer.isPending() || transfer.deliveryMode == RelayDeliveryMode::submitted) last = transfer.id;
    }
    return last;
  };
  std::set<std::string> sides;
  for (const auto& entry : read.replyFailures) sides.insert(entry.first);
  for (const auto& entry : read.repliesEnded) sides.insert(entry.first);
  std::map<std::string, CodexReplyReport> replies = kept_.replyFailures;
  std::map<std::string, std::string> ended = kept_.repliesEnded;
  for (const std::string& side : sides) {
    const auto fileEnded = read.repliesEnded.find(side);
    const auto fileFailure = read.replyFailures.find(side);
    const auto ownEnded = kept_.repliesEnded.find(side);
    if (ownEnded == kept_.repliesEnded.end()) {
      if (fileEnded != read.repliesEnded.end()) ended.emplace(side, fileEnded->second);
      if (fileFailure != read.replyFailures.end()) replies.emplace(side, fileFailure->second);
      continue;
    }
    if (fileEnded == read.repliesEnded.end() || fileEnded->second == ownEnded->second ||
        lastTransferIntoSide(side) != fileEnded->second) {
      continue;
    }
    ended[side] = fileEnded->second;
    if (fileFailure != read.replyFailures.end()) replies[side] = fileFailure->second;
  }
  publish(kept_.replyFailures, std::move(replies));
  publish(kept_.repliesEnded, std::move(ended));

  if (read.receivedNote) {
    takeInKeptNote(*read.receivedNote);
    noteTextsKept_.insert(text::trimmed(read.receivedNote->instruction));
  }
}

void KelvoModel::takeInKeptNote(const ReceivedNote& note) {
  const std::string words = text::trimmed(note.instruction);
  if (words.empty()) return;
  // Gone with a transfer or a start (once the records are read in this run, they tell), or a
  // text this run already had as its note in the file: it went out, was set aside or was edited
  // away, and an older copy of the file brings it back.
  if (recordsKnown() && noteWentOut(note, relayState_)) return;
  if (noteTextsKept_.contains(words)) return;
  const std::optional<ReceivedNote> shown = currentKeptNotes().receivedNote;
  if (shown && text::trimmed(shown->instruction) == words) return;
  const bool fieldEmpty = text::trimmed(instruction_).empty();
  const bool nothingShown = !shown && !sourceReference_ && !conversation_ && !fileURL_ && kept_.manualText.empty() &&
                            fieldEmpty && !isSending_;
  if (nothingShown) {
    // It waits for the conversation picked next, as after a start.
    if (note.source != source_) {
      publish(source_, note.source);
      publish(destination_, other(note.source));
    }
    publish(instruction_, note.instruction);
    noteWithoutConversation_ = true;
    waitingNoteTyped_ = note.typed;
    return;
  }
  // The note of the conversation in no link that the window shows with nothing in its field: its
  // note, as if it had been shown with it.
  const bool unlinkedShown = !isSending_ && !isLoading_ && !selectedPairID_ && !selectedInitialID_ &&
                             !pendingInitialDraft() && !receivedNoteWaits() && note.file &&
                             note.source == source_ && !shownConversationPlace().empty() &&
                             shownConversationPlace() == path::resolvingSymlinks(*note.file);
  if (unlinkedShown && fieldEmpty) {
    publish(instruction_, note.instruction);
    unlinkedNoteReceived_ = !note.typed;
    return;
  }
  const NoteLeaving why = !fieldEmpty ? NoteLeaving::readFromFile
                          : isSending_ ? NoteLeaving::readFromFileDuringTransfer
                                       : NoteLeaving::readFromFileElsewhere;
  keepUntakenNote(setAsideSentence(why, note.typed, note.instruction));
}

void KelvoModel::keepNotesOnDisk(bool retry) {
  if (statePath_.empty()) return;
  const std::string file = notesFilePath();
  // A copy someone else put in place is read before the file is written, also one that lands
  // while it is written: just before the rename the writer finds it and puts it back, just after
  // it the look at what was written finds it. Either way it is taken in and the file written
  // again, a few times at most: a copy that goes on landing waits for the next change.
  for (int round = 0; round < 4; ++round) {
    if (stampOrNone(file) != notesStamp_) rereadChangedNotesFile();
    KeptNotes now = currentKeptNotes();
    if (notesStorageError_) {
      notesWriteTimer_.cancel();
      notesUnkept_ = !now.empty();
      // The window says why the file is not written; nothing is tried until it can be read.
      storageOutcome(StoredFile::notes, std::nullopt, true);
      return;
    }
    if (notesOnDisk_ && *notesOnDisk_ == now) {
      notesWriteTimer_.cancel();
      notesUnkept_ = false;
      storageOutcome(StoredFile::notes, std::nullopt);
      return;
    }
    if (!retry && notesTried_ == now) return;
    if (!retry && notesTried_ && onlyTheNoteTextDiffers(*notesTried_, now)) {
      if (!notesWriteTimer_.isActive()) {
        notesWriteTimer_ =
            Timer(postAfter(std::chrono::seconds(1), lifetime_.guard([this] { keepNotesOnDisk(true); })));
      }
      return;
    }
    notesWriteTimer_.cancel();
    notesTried_ = now;
    retry = true;
    files::Replacement written;
    try {
      written = replaceKeptNotesFile(file, now, notesStamp_, notesWriteProbe_);
    } catch (const std::exception& failure) {
      notesOnDisk_.reset();
      notesUnkept_ = true;
      storageOutcome(StoredFile::notes, whyNotWritten(failure));
      return;
    }
    if (!written.replaced) continue;  // another copy is there: read first
    notesStamp_ = written.stamp;
    if (now.receivedNote) noteTextsKept_.insert(text::trimmed(now.receivedNote->instruction));
    notesOnDisk_ = std::move(now);
    notesUnkept_ = false;
    storageOutcome(StoredFile::notes, std::nullopt);
    if (stampOrNone(file) == notesStamp_) return;
  }
  notesUnkept_ = true;
}

void KelvoModel::storageOutcome(StoredFile file, std::optional<std::string> why, bool quietly) {
  std::optional<std::string>& failure = file == StoredFile::notes ? notesWriteFailure_ : relayWriteFailure_;
  const bool wasFailing = failure.has_value();
  if (!wasFailing && !why) return;
  if (wasFailing && why && *failure == *why) return;
  (file == StoredFile::notes ? notesKeptAgain_ : relayKeptAgain_) = !why;
  failure = std::move(why);
  const auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
  std::vector<std::string> sentences;
  if (relayWriteFailure_) {
    sentences.push_back("Couldn't save links and transfer records to " + quoted(relayFilePath()) + ": " +
                        *relayWriteFailure_ + ". Kelvo keeps them here and tries again every 2 seconds.");
  }
  if (notesWriteFailure_) {
    sentences.push_back("Couldn't save your notes to " + quoted(notesFilePath()) + ": " + *notesWriteFailure_ +
                        ". Kelvo keeps them here and tries again every 2 seconds.");
  }
  std::optional<StorageNotice> notice;
  if (!sentences.empty()) {
    std::string text;
    for (const std::string& sentence : sentences) text += (text.empty() ? "" : "\n") + sentence;
    notice = StorageNotice{std::move(text), true};
  } else if (!quietly) {
    std::string text;
    if (relayKeptAgain_) text = "Links and transfer records are saved in " + quoted(relayFilePath()) + " again.";
    if (notesKeptAgain_) {
      text += (text.empty() ? "" : "\n") + ("Your notes are saved in " + quoted(notesFilePath()) + " again.");
    }
    notice = StorageNotice{std::move(text), false};
  }
  if (sentences.empty()) relayKeptAgain_ = notesKeptAgain_ = false;
  publish(storageNotice_, std::move(notice));
  if (sentences.empty()) {
    storageRetryTimer_.cancel();
  } else if (!storageRetryTimer_.isActive()) {
    storageRetryTimer_ = repeatEvery(storageRetryInterval, lifetime_.guard([this] { retryFailedWrites(); }));
  }
}

void KelvoModel::retryFailedWrites() {
  if (notesWriteFailure_) keepNotesOnDisk(true);
  if (relayWriteFailure_ && hasRestoredRelay_ && !relayStorageError_) {
    // The whole published records, as the next keystroke would write them after a failure.
    relayWriter_->forgetBase();
    relayWriter_->hand([](RelayState&) {}, relayState_);
  }
}

void KelvoModel::dismissStorageNotice() {
  if (storageNotice_ && !storageNotice_->failing) publish(storageNotice_, std::nullopt);
}

void KelvoModel::watchNotesFile(bool watch) {
  if (!watch || statePath_.empty()) {
    notesWatchTimer_.cancel();
    return;
  }
  if (notesWatchTimer_.isActive()) return;
  notesWatchTimer_ = repeatEvery(std::chrono::seconds(2), lifetime_.guard([this] { notesWatchTick(); }));
}

void KelvoModel::notesWatchTick() {
  if (!notesFolderWatch_) notesFolderWatch_ = std::make_unique<files::FolderWatch>();
  // The data folder, and where the notes file leads when it is a link (a synced copy lands
  // there). Kelvo's own writes there (the relay file, this file) make a tick look too: one stamp,
  // no read.
  std::vector<std::string> folders{folderOf(statePath_)};
  if (notesTargetFolder_) folders.push_back(*notesTargetFolder_);
  if (!notesFolderWatch_->changed(folders)) return;
  // Where the link leads is looked up again only when something changed where it stands; a new
  // place is watched from the next tick, which tells all of it, so nothing landing there is missed.
  notesTargetFolder_ = linkedNotesFolder();
  if (stampOrNone(notesFilePath()) != notesStamp_) keepNotesOnDisk(true);
}

std::optional<std::string> KelvoModel::linkedNotesFolder() const {
  const std::string file = notesFilePath();
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  try {
    return folderOf(files::followingLinks(file));
  } catch (const std::exception&) {
    return std::nullopt;  // a loop: nothing there to watch
  }
}

bool KelvoModel::sameConversation(const ConversationReference& a, const ConversationReference& b) {
  return a.agent == b.agent && a.sessionID == b.sessionID &&
         path::resolvingSymlinks(a.transcriptPath) == path::resolvingSymlinks(b.transcriptPath);
}

bool KelvoModel::sameThread(const ConversationReference& a, const ConversationReference& b) {
  if (a.agent != b.agent || a.sessionID != b.sessionID) return false;
  return a.agent == Agent::codex || sameConversation(a, b);
}

ConversationReference KelvoModel::asRecorded(const ConversationReference& reference) const {
  if (reference.agent != Agent::codex) return reference;
  std::vector<const ConversationReference*> others;
  bool recorded = false;
  const auto consider = [&](const ConversationReference& stored) {
    if (stored.agent != Agent::codex || stored.sessionID != reference.sessionID) return;
    if (sameConversation(stored, reference)) {
      recorded = true;
    } else {
      others.push_back(&stored);
    }
  };
  for (const auto& pair : relayState_.pairs()) consider(pair.codex);
  for (const auto& link : relayState_.links()) {
    for (const auto& conversation : link.conversations) consider(conversation);
  }
  for (const auto& initial : relayState_.initialTransfers()) consider(initial.sourceReference);
  if (recorded || others.empty()) return reference;
  const std::string current = ConversationCatalog::RevisionIndex::shared().currentRevision(reference).transcriptPath;
  for (const ConversationReference* stored : others) {
    if (ConversationCatalog::RevisionIndex::shared().currentRevision(*stored).transcriptPath != current) continue;
    ConversationReference result = reference;
    result.transcriptPath = stored->transcriptPath;
    return result;
  }
  return reference;
}

std::string readingKey(const ConversationReference& reference) {
  std::string key(rawValue(reference.agent));
  key += ':';
  key += reference.sessionID;
  key += '\n';
  key += reference.transcriptPath;
  return key;
}

void KelvoModel::clearSelection() {
  setAsideReceivedNote(NoteLeaving::openedFirst);
  kept_.commandRelayIntent.reset();
  noteWithoutConversation_ = false;
  publish(noteNotice_, std::nullopt);
  publish(selectedPairID_, std::nullopt);
  publish(selectedInitialID_, std::nullopt);
  publish(selectedStartMessageID_, std::nullopt);
  sourceReference_.reset();
  kept_.replacementSpeakerContext.reset();
  kept_.newConversationNoteFrom.reset();
  publish(newConversationAttachment_, std::nullopt);
}

void KelvoModel::renewLoadGenerations() {
  kept_.relayLoadGeneration = digest::makeUUID();
  kept_.loadGeneration = digest::makeUUID();
}

std::optional<std::size_t> KelvoModel::messageIndex(const std::optional<std::string>& id) const {
  if (!id || !conversation_) return std::nullopt;
  const auto position = positionOnShownBranch(*conversation_, *id);
  if (!position) return std::nullopt;
  return position->start();
}

// ---- Loading a transcript file ----

void KelvoModel::load(std::string path) {
  // Opening a file is a pick: the conversation shown again keeps the note of a conversation in no
  // link, another one starts without it (that note is kept among the notes not applied), and a
  // note waiting for a conversation goes with the file.
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  const bool same = !unlinkedNote().empty() && shownConversationPlace() == path::resolvingSymlinks(path);
  if (!same && !receivedNoteWaits()) publish(instruction_, std::string());
  loadPath(std::move(path), false);
}

void KelvoModel::loadPath(std::string path, bool opensLink) {
  // A note received without a conversation goes with the file once it is read; should it fail to
  // read, the note still waits for the conversation picked next.
  const bool noteWaits = noteWithoutConversation_;
  noteWithoutConversation_ = false;
  clearSelection();
  noteWithoutConversation_ = noteWaits;
  renewLoadGenerations();
  publish(isLoading_, true);
  publish(error_, std::nullopt);
  publish(conversation_, std::nullopt);
  publish(fileURL_, path);
  publish(kept_.manualText, std::string());
  spawn(loadFile(std::move(path), source_, opensLink, kept_.loadGeneration, lifetime_.token()));
}

Conversation KelvoModel::readFile(std::string path, Agent shown, CodexHistoryReader codexHistory) {
  // The file is read as the agent whose transcript it is: each agent's metadata names its own
  // conversation only (a Codex session record, a Claude Code session id). A file that names
  // neither is read as the agent shown, and fails as that reader says.
  const auto names = [&path](Agent agent) {
    try {
      (void)ConversationCatalog::reference(path, agent);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  const Agent source = !names(shown) && names(other(shown)) ? other(shown) : shown;
  // A Codex thread is read where its tool writes it now: a file of a thread taken back since (a
  // rewind) gives the thread as it is, under the file's own title.
  if (source == Agent::codex) {
    std::optional<ConversationReference> thread;
    try {
      thread = ConversationCatalog::reference(path, Agent::codex);
    } catch (const std::exception&) {
      // No thread named: read as a file below.
    }
    if (thread) {
      const ConversationReference current = ConversationCatalog::RevisionIndex::shared().currentRevision(*thread);
      if (current.transcriptPath != thread->transcriptPath) {
        Conversation reading = readCurrentReference(current, codexHistory);
        std::string title = path::lastComponent(path);
        if (const std::size_t dot = title.rfind('.'); dot != std::string::npos && dot > 0) title.resize(dot);
        reading.title = std::move(title);
        return reading;
      }
    }
  }
  try {
    Conversation reading = TranscriptReader::read(path, source);
    if (source == Agent::claude) ClaudeCodeSessions::settle(reading, path);
    return reading;
  } catch (const TranscriptError& failure) {
    if (failure.kind() != TranscriptError::Kind::inheritedHistory) throw;
  }
  const auto reference = ConversationCatalog::reference(path, source);
  return readReference(reference, codexHistory);
}

Task<void> KelvoModel::loadFile(std::string path, Agent source, bool opensLink, std::string generation,
                                LifeToken token) {
  if (!token) co_return;
  std::optional<Conversation> read;
  std::string failure;
  try {
    read = co_await background(&KelvoModel::readFile, path, source, codexHistory());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!token || kept_.loadGeneration != generation) co_return;
  if (!read) {
    publish(error_, failure);
    publish(status_, std::string("Couldn't load the conversation."));
    publish(isLoading_, false);
    co_return;
  }

  const Conversation conversation = std::move(*read);
  // Read as the agent whose file it is, which is the source now.
  if (conversation.source != source) {
    source = conversation.source;
    publish(source_, source);
    publish(destination_, other(source));
  }
  // A received note now goes with this conversation (in the instructions field, until a link or a
  // start's draft takes it).
  if (noteWithoutConversation_) unlinkedNoteReceived_ = !waitingNoteTyped_ && !text::isAllWhitespace(instruction_);
  noteWithoutConversation_ = false;
  publish(conversation_, conversation);
  publish(fileURL_, path);
  publish(kept_.manualText, std::string());
  sourceReference_.reset();
  for (const auto& entry : catalog_) {
    if (entry.agent == source && entry.sessionID == conversation.id && entry.transcriptPath == path) {
      sourceReference_ = entry;
      break;
    }
  }
  // A conversation written since the conversations were last looked for (a hand-off from a new
  // thread) is found by looking again; the look takes it up as this file's.
  if (!sourceReference_) discoverConversations();
  // A hand-off naming a file of a Codex thread that a link holds (under whichever of its files)
  // opens that link, with the hand-off's note.
  if (opensLink && source == Agent::codex) {
    ConversationReference named;
    named.agent = Agent::codex;
    named.sessionID = conversation.id;
    named.title = conversation.title;
    named.transcriptPath = path;
    const ConversationReference recorded = asRecorded(named);
    if (!activeLinks(recorded).empty()) {
      publish(isLoading_, false);
      const std::string note = instruction_;
      try {
        applyIdentifiedCommand(note, recorded, false);
        noteWithoutConversation_ = false;
      } catch (const std::exception& e) {
        reportUntakenNote(e.what(), "\n", note);
      }
      co_return;
    }
  }
  if (destinationConversation_.empty()) restoreDestinationConversation();
  selectUnsentRange();
  const std::size_t count = conversation.messages.size();
  publish(status_, std::to_string(count) + (count == 1 ? " message" : " messages") +
                       " loaded. Check the destination and message range.");
  if (recentStore_) {
    try {
      recentStore_->record(source, conversation.title, path, now());
      publish(kept_.recentConversations, recentStore_->entries());
    } catch (const std::exception& e) {
      publish(error_, std::string("The conversation was loaded, but couldn't be saved to recent "
                                  "conversations.\n") +
                          e.what());
    }
  }
  publish(isLoading_, false);
}

TranscriptFilePanel KelvoModel::chooseFilePanel(std::optional<Agent> agent) const {
  TranscriptFilePanel panel;
  const std::string home = homeFolder(environment_);
  if (agent.value_or(source_) == Agent::codex) {
    panel.message = "Select a Codex conversation JSONL file, usually in ~/.codex/sessions.";
    panel.startingFolder = path::appending(home, ".codex/sessions");
  } else {
    panel.message =
        "Select a Claude Code conversation JSONL file, usually in ~/.claude/projects. For regular "
        "Claude chats, use manual input.";
    panel.startingFolder = path::appending(home, ".claude/projects");
  }
  return panel;
}

void KelvoModel::refresh() {
  if (activePair()) {
    checkRelayReceipts();
  } else if (sourceReference_) {
    const auto reference = *sourceReference_;
    loadRelayReference(reference);
  } else if (fileURL_) {
    load(*fileURL_);
  }
}

void KelvoModel::useManualInput() {
  clearSelection();
  renewLoadGenerations();
  publish(isLoading_, false);
  publish(conversation_, std::nullopt);
  publish(fileURL_, std::nullopt);
  publish(kept_.startIndex, std::int64_t{0});
}

void KelvoModel::setManualText(std::string text) { publish(kept_.manualText, std::move(text)); }

void KelvoModel::setSource(Agent agent) {
  if (isSending_) return;
  publish(source_, agent);
  publish(destination_, other(agent));
}

void KelvoModel::setDestinationConversation(std::string text) { publish(destinationConversation_, std::move(text)); }

// ---- What the next transfer carries ----

MessageList KelvoModel::selectedMessages() const { return selection().messages; }

KelvoModel::SelectionInputs KelvoModel::selectionInputs() const {
  return {conversationRevision_,   recordsRevision_,   kept_.chainDestinationUnselected,
          selectedPairID_,         selectedInitialID_, source_,
          selectedStartMessageID_, kept_.startIndex,        conversation_ ? std::string() : kept_.manualText};
}

const KelvoModel::Selection& KelvoModel::selection() const {
  // Everything the selection reads is among its inputs: the conversation and the records by their
  // revisions, the rest by value.
  SelectionInputs inputs = selectionInputs();
  if (!selection_ || !(selection_->inputs == inputs)) {
    selection_ = workOutSelection();
    selection_->inputs = std::move(inputs);
  }
  return *selection_;
}

namespace {
constexpr std::string_view rangeFailurePrefix = "Couldn't verify the next message range. ";
}  // namespace

KelvoModel::Selection KelvoModel::workOutSelection() const {
  Selection selection;
  if (noteIsForNextTransfer() && conversation_) {
    try {
      MessageList next = nextTransferMessages(*conversation_);
      if (!kept_.chainDestinationUnselected) selection.messages = std::move(next);
    } catch (const std::exception& failure) {
      selection.nextError = std::string(rangeFailurePrefix) + failure.what();
    }
    return selection;
  }
  if (kept_.chainDestinationUnselected) return selection;
  if (const auto pair = activePair(); pair && conversation_) {
    try {
      selection.messages = relayState_.preview(pair->id, source_, *conversation_, selectedStartMessageID_);
    } catch (const RelayError& failure) {
      // A busy source waits for its agent; a start that is gone, or a source that cannot be
      // carried from, must be said.
      if (failure.errorCase() == RelayError::Case::missingCheckpoint) {
        selection.rangeFailure = std::string(rangeFailurePrefix) + failure.what();
      } else if (failure.errorCase() != RelayError::Case::busy) {
        selection.sourceFailure = failure.what();
      }
    } catch (const std::exception& failure) {
      selection.sourceFailure = failure.what();
    }
    return selection;
  }
  if (!conversation_) {
    if (!text::trimmed(kept_.manualText).empty()) selection.messages = {Message{"manual", "context", kept_.manualText}};
    return selection;
  }
  // A catalog conversation starts a new one through the records, which take no branches they
  // cannot tell apart; a plain file is only copied as it reads.
  if (sourceReference_ && conversation_->hasAmbiguousBranches) {
    selection.sourceFailure = RelayError::ambiguousBranches(*conversation_).what();
  }
  const auto& messages = conversation_->messages;
  std::int64_t first = kept_.startIndex;
  if (const auto found = messageIndex(selectedStartMessageID_)) first = static_cast<std::int64_t>(*found);
  first = std::clamp<std::int64_t>(first, 0, static_cast<std::int64_t>(messages.size()));
  selection.messages = messages.slice(static_cast<std::size_t>(first));
  return selection;
}

std::string KelvoModel::preview() const {
  if (kept_.chainDestinationUnselected) return {};
  const MessageList messages = selectedMessages();
  return RelayFormatter::render(source_, messages, instruction_, sourceSpeakerLabel());
}

bool KelvoModel::hasPreviewContent() const {
  if (kept_.chainDestinationUnselected) return false;
  return !text::isAllWhitespace(instruction_) || !selectedMessages().empty();
}

std::optional<std::string> KelvoModel::checkpointKey() const {
  if (!conversation_) return std::nullopt;
  const std::string destination = text::trimmed(destinationConversation_);
  if (destination.empty()) return std::nullopt;
  return HandoffState::key(source_, conversation_->id, destination_, destination);
}

void KelvoModel::selectUnsentRange() {
  if (!conversation_) return;
  std::optional<std::string> last;
  if (const auto key = checkpointKey()) {
    if (const auto it = state_.checkpoints.find(*key); it != state_.checkpoints.end()) last = it->second;
  }
  // The position after the last message copied, or the start when it is gone.
  std::size_t next = 0;
  if (last) {
    if (const auto position = positionOnShownBranch(*conversation_, *last)) next = position->after();
  }
  publish(kept_.startIndex, static_cast<std::int64_t>(next));
}

void KelvoModel::restoreDestinationConversation() {
  const auto it = state_.lastDestinations.find(HandoffState::directionKey(source_, destination_));
  publish(destinationConversation_, it == state_.lastDestinations.end() ? std::string() : it->second);
  selectUnsentRange();
}

}  // namespace kelvo
