#include "Kelvo/Workspace/KeptNotes.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Json.h"

namespace kelvo {

namespace {

// A few sentences and short notes; this only keeps a wrong file from filling memory.
constexpr std::size_t keptNotesLimit = 64 << 20;

bool present(const json::Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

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
    notes.receivedNote = std::move(note);
  }
  if (present(document, "transferFailures")) {
    notes.transferFailures = json::requireStringMap(document, "transferFailures");
  }
  if (present(document, "replyFailures")) {
    const json::Json& failures = json::requireObjectMember(document, "replyFailures");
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
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  return decodeKeptNotes(files::readRegularFile(path, keptNotesLimit));
}

void writeKeptNotesFile(const std::string& path, const KeptNotes& notes) {
  if (notes.empty()) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) throw std::filesystem::filesystem_error("cannot remove", path, error);
    return;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  files::writeAtomically(path, encodeKeptNotes(notes));
}

}  // namespace kelvo
