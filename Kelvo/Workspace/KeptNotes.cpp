/*
 * Turns the kept notes into JSON and back, reads, replaces or removes the file that holds them,
 * and works out from the relay records whether a received note has already gone out. Encoding and
 * decoding mirror each other member by member, so a member added to one has to be added to the
 * other. recordsMark notes where the records stood when a note was kept; noteWentOut first looks
 * for the start the note was carried into, then searches the records after that mark for its
 * words. Both ways of writing remove the file when there is nothing to keep.
 */
#include "Kelvo/Workspace/KeptNotes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <filesystem>
#include <system_error>

#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Json.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace {

// A few sentences and short notes; this only keeps a wrong file from filling memory.
constexpr std::size_t keptNotesLimit = 64 << 20;

// A null member counts as missing, so the decoder leaves its default in place instead of failing
// on the type.
bool present(const json::Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

// The lists notesNotApplied and transferFailures are written even when empty; the other members
// appear only when they hold something. `typed` is written only when true, which the decoder
// matches by leaving the default false.
std::string encodeKeptNotes(const KeptNotes& notes) {
  json::Json document = json::Json::object();
  document["notesNotApplied"] = notes.notesNotApplied;
  if (notes.receivedNote) {
    json::Json received = json::Json::object();
    received["source"] = notes.receivedNote->source;
    received["instruction"] = notes.receivedNote->instruction;
    if (notes.receivedNote->typed) received["typed"] = true;
    if (notes.receivedNote->file) received["file"] = *notes.receivedNote->file;
    if (notes.receivedNote->startMessageID) received["startMessageID"] = *notes.receivedNote->startMessageID;
    if (notes.receivedNote->carriedInto) received["carriedInto"] = *notes.receivedNote->carriedInto;
    // A mark with nothing in it is still written, as an empty object, and that differs from no
    // mark: noteWentOut gives up on the words without a mark, but searches all the records with an
    // empty one.
    if (const auto& mark = notes.receivedNote->recordsThen) {
      json::Json then = json::Json::object();
      if (mark->lastTransfer) then["lastTransfer"] = *mark->lastTransfer;
      if (mark->lastStart) then["lastStart"] = *mark->lastStart;
      if (mark->emptySince) then["emptySince"] = json::encodeDate(*mark->emptySince);
      received["recordsThen"] = std::move(then);
    }
    document["receivedNote"] = std::move(received);
  }
  document["transferFailures"] = notes.transferFailures;
  if (!notes.replyFailures.empty()) {
    json::Json failures = json::Json::object();
    for (const auto& [key, report] : notes.replyFailures) {
      failures[key] = {{"replyFailed", report.replyFailed}, {"sentence", report.sentence}};
    }
    document["replyFailures"] = std::move(failures);
  }
  if (!notes.repliesEnded.empty()) document["repliesEnded"] = notes.repliesEnded;
  return json::encode(document);
}

// Malformed text throws, and so does empty text, which is no JSON document. Members of unknown
// names are not carried in KeptNotes, so encoding the decoded notes again drops them.
KeptNotes decodeKeptNotes(std::string_view text) {
  const json::Json document = json::Json::parse(text);
  json::requireObject(document, "kept notes");
  KeptNotes notes;
  if (present(document, "notesNotApplied")) notes.notesNotApplied = json::requireStringArray(document, "notesNotApplied");
  if (present(document, "receivedNote")) {
    const json::Json& received = json::requireObjectMember(document, "receivedNote");
    ReceivedNote note;
    json::requireMember(received, "source").get_to(note.source);
    note.instruction = json::requireString(received, "instruction");
    if (present(received, "typed")) note.typed = json::requireBool(received, "typed");
    if (present(received, "file")) note.file = json::requireString(received, "file");
    if (present(received, "startMessageID")) note.startMessageID = json::requireString(received, "startMessageID");
    if (present(received, "carriedInto")) note.carriedInto = json::requireString(received, "carriedInto");
    if (present(received, "recordsThen")) {
      const json::Json& then = json::requireObjectMember(received, "recordsThen");
      RelayRecordsMark mark;
      if (present(then, "lastTransfer")) mark.lastTransfer = json::requireString(then, "lastTransfer");
      if (present(then, "lastStart")) mark.lastStart = json::requireString(then, "lastStart");
      if (present(then, "emptySince")) mark.emptySince = json::requireDate(then, "emptySince");
      note.recordsThen = std::move(mark);
    }
    notes.receivedNote = std::move(note);
  }
  if (present(document, "transferFailures")) {
    notes.transferFailures = json::requireStringMap(document, "transferFailures");
  }
  if (present(document, "replyFailures")) {
    const json::Json& failures = json::requireObjectMember(document, "replyFailures");
    // One entry without both of its members fails the whole decoding; no entry is skipped.
    for (const auto& [key, value] : failures.items()) {
      json::requireObject(value, "reply failure");
      notes.replyFailures[key] =
          CodexReplyReport{json::requireBool(value, "replyFailed"), json::requireString(value, "sentence")};
    }
  }
  if (present(document, "repliesEnded")) notes.repliesEnded = json::requireStringMap(document, "repliesEnded");
  return notes;
}

std::optional<KeptNotes> readKeptNotesFile(const std::string& path) {
  // Nothing there is no notes kept, also through a link that leads nowhere (yet): the next note is
  // kept where the link leads, the link staying as it is.
  struct stat info {};
  // Only these two errors mean that no file is there. Another failure, such as a denied
  // permission, goes on to the read, so that notes that merely can't be reached are not taken for
  // none.
  if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  return decodeKeptNotes(files::readRegularFile(path, keptNotesLimit));
}

files::Replacement replaceKeptNotesFile(const std::string& path, const KeptNotes& notes,
                                        const files::FileStamp& expected, const files::ReplacementProbe& probe) {
  if (notes.empty()) return files::removeIfUnchanged(path, expected, probe);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return files::replaceIfUnchanged(path, encodeKeptNotes(notes), expected, probe);
}

// Each list gives its own last id. With transfers t1 and t2 and no start, lastTransfer is t2,
// lastStart stays unset and `emptySince` is dropped; madeAfter then takes each start found later
// as made after the mark.
RelayRecordsMark recordsMark(const RelayState& records, std::optional<json::Date> emptySince) {
  RelayRecordsMark mark;
  if (!records.transfers().empty()) mark.lastTransfer = records.transfers().back().id;
  if (!records.initialTransfers().empty()) mark.lastStart = records.initialTransfers().back().id;
  if (!mark.lastTransfer && !mark.lastStart) mark.emptySince = emptySince;
  return mark;
}

// The three searches cover a note at the start, at the end and in the middle of joined notes. In
// "Check the tests\n\nShip it" the note "Ship it" is found at the end, while "Ship" is not found,
// as no blank line follows it.
bool holdsNoteWhole(const std::string& text, const std::string& note) {
  if (text == note) return true;
  const std::string apart = "\n\n" + note;
  return text.starts_with(note + "\n\n") || text.ends_with(apart) || text.find(apart + "\n\n") != std::string::npos;
}

namespace {

// The records made after the one named `last` (all of them when none is named); none when the
// records do not hold it.
template <typename Record>
std::span<const Record> madeAfter(const std::vector<Record>& records, const std::optional<std::string>& last,
                                  const std::optional<json::Date>& emptySince) {
  // With emptySince at 5 and records made at 1, 2, 9 and 10, the answer is the last two. When no
  // record is that late, `found` is the end and the span is empty. The span points into `records`,
  // so that list must outlive it unchanged.
  if (!last && emptySince) {
    // Records are only ever added: those made since they were seen empty follow the older ones
    // put back.
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const Record& record) { return record.createdAt >= *emptySince; });
    return std::span<const Record>(records).subspan(static_cast<std::size_t>(found - records.begin()));
  }
  if (!last) return records;
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const Record& record) { return record.id == *last; });
  // Without the named record there is no known place to start from; answering all of them would
  // let an older record with the same words count.
  if (found == records.end()) return {};
  return std::span<const Record>(records).subspan(static_cast<std::size_t>(found - records.begin()) + 1);
}

}  // namespace

bool noteWentOut(const ReceivedNote& note, const RelayState& records) {
  const auto holds = [&](const auto& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& record) { return record.id == id; });
  };
  // A miss here does not settle the matter: the search by words below still runs.
  if (note.carriedInto &&
      (holds(records.initialTransfers(), *note.carriedInto) || holds(records.transfers(), *note.carriedInto))) {
    return true;
  }
  // An empty note would equal any empty instruction in holdsNoteWhole, so it is refused before the
  // search.
  const std::string words = text::trimmed(note.instruction);
  if (!note.recordsThen || words.empty()) return false;
  // Links are resolved on both sides, so one transcript reached by two paths still compares equal.
  const std::optional<std::string> file =
      note.file ? std::optional(path::resolvingSymlinks(*note.file)) : std::nullopt;
  const auto fromItsConversation = [&](const ConversationReference& source) {
    return source.agent == note.source && (!file || path::resolvingSymlinks(source.transcriptPath) == *file);
  };
  for (const RelayInitialTransfer& start :
       madeAfter(records.initialTransfers(), note.recordsThen->lastStart, note.recordsThen->emptySince)) {
    if (fromItsConversation(start.sourceReference) && holdsNoteWhole(start.instruction, words)) return true;
  }
  for (const RelayTransfer& transfer :
       madeAfter(records.transfers(), note.recordsThen->lastTransfer, note.recordsThen->emptySince)) {
    if (transfer.source != note.source || !holdsNoteWhole(transfer.instruction, words)) continue;
    // A transfer names only its agent and its pair, so the conversation has to come from that
    // pair's endpoint. A transfer whose pair is not in the records does not count.
    for (const RelayPair& pair : records.pairs()) {
      if (pair.id == transfer.pairID && fromItsConversation(pair.endpoint(transfer.source))) return true;
    }
  }
  return false;
}

void writeKeptNotesFile(const std::string& path, const KeptNotes& notes) {
  if (notes.empty()) {
    std::error_code error;
    // A file that is already gone sets no error, so removing twice is fine; only a real failure
    // throws.
    std::filesystem::remove(path, error);
    if (error) throw std::filesystem::filesystem_error("cannot remove", path, error);
    return;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  files::writeAtomically(path, encodeKeptNotes(notes));
}

}  // namespace kelvo
