#pragma once
// What the workspace window keeps in view beside the relay records and a quit must not lose: the
// notes not applied, a note received without a conversation, why each saved transfer that failed
// was not sent, and what is known of the Codex reply to the last transfer along each pair. They lie in a file of their own beside "relay-state.json", owner-only and
// replaced atomically like it, so the relay file keeps its format and a version that reads and
// writes only the relay file loses nothing of them. The workspace model is their only writer.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kelvo/Common/CodexReplyReport.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo {

// How far the relay records went when a note was kept: the last transfer and the last start they
// held (none: they held none). Records are only ever added, so what came after is what went out
// since.
struct RelayRecordsMark {
  std::optional<std::string> lastTransfer;
  std::optional<std::string> lastStart;
  // Records that held none: since when they were seen so. A transfer or start made before then
  // that they hold later came from elsewhere (older records put back from a backup), not after.
  std::optional<json::Date> emptySince;
  bool operator==(const RelayRecordsMark&) const = default;
};
// The mark of `records`; `emptySince` goes with it where they hold no transfer and no start.
RelayRecordsMark recordsMark(const RelayState& records, std::optional<json::Date> emptySince = std::nullopt);

// A note that waits for the conversation picked next: it arrived with no conversation (a hand-off
// URL without a file, a command in paste mode) or was typed while none was shown. Or the note of a
// conversation in no link, which keeps no draft: `file` is that conversation's transcript, opened
// again with the note at the next start (should it fail to open, the note waits as the others do).
struct ReceivedNote {
  Agent source = Agent::codex;
  std::string instruction;
  bool typed = false;  // the user's own note, not one received with a hand-off or a command
  std::optional<std::string> file = std::nullopt;
  std::optional<std::string> startMessageID = std::nullopt;  // the range chosen in that conversation
  // The start that took the note, written here before the relay records hold it: when they do,
  // the note went out with it and is not shown again; when they don't, the note stays.
  std::optional<std::string> carriedInto = std::nullopt;
  // The relay records as they stood when the note was kept: a transfer or start made after them
  // that carries its words took it (noteWentOut). None in a file of an earlier version.
  std::optional<RelayRecordsMark> recordsThen = std::nullopt;
  bool operator==(const ReceivedNote&) const = default;
};

// Whether a note of the notes file went out: the start it was carried into is in the records, or a
// transfer or start made after the records it was kept beside carries it whole (holdsNoteWhole)
// from its conversation (from any conversation of its agent, for a note that waited for one).
// Without that mark only the carried mark tells; a mark whose transfer or start the records do not
// hold (an older copy of them) tells nothing either. Records are taken as they are: set aside or
// not, a transfer that carried the note took it (its note came back through its own draft).
bool noteWentOut(const ReceivedNote& note, const RelayState& records);

// Whether `text` holds `note` whole, as a note of its own: all of it, or a part that the joining of
// notes (a blank line between two) set apart. A few of its words inside a longer note do not count.
bool holdsNoteWhole(const std::string& text, const std::string& note);

struct KeptNotes {
  std::vector<std::string> notesNotApplied;
  std::optional<ReceivedNote> receivedNote;
  std::map<std::string, std::string> transferFailures;  // by transfer id
  // By the pair side key of the agent that replies: the failed reply said there.
  std::map<std::string, CodexReplyReport> replyFailures;
  // By the same key: the transfer whose reply is known to have ended (said or not), so it is
  // neither asked about nor said again.
  std::map<std::string, std::string> repliesEnded;
  bool empty() const {
    return notesNotApplied.empty() && !receivedNote && transferFailures.empty() && replyFailures.empty() &&
           repliesEnded.empty();
  }
  bool operator==(const KeptNotes&) const = default;
};

// The file's JSON: {"notesNotApplied": [...], "receivedNote": {"source", "instruction", "typed"?,
// "file"?, "startMessageID"?, "carriedInto"?, "recordsThen"?: {"lastTransfer"?, "lastStart"?}},
// "transferFailures": {id: text}, "replyFailures": {key: {"replyFailed", "sentence"}},
// "repliesEnded": {key: transfer id}}. A missing or null member is empty; a present one must have its
// type. Members of other names are ignored.
std::string encodeKeptNotes(const KeptNotes& notes);
KeptNotes decodeKeptNotes(std::string_view text);

// The file's notes; none when there is no file. Throws when it cannot be read or decoded.
std::optional<KeptNotes> readKeptNotesFile(const std::string& path);
// Replaces the file (creating its folder); with nothing to keep the file is removed.
void writeKeptNotesFile(const std::string& path, const KeptNotes& notes);
// The same, only while the file is the one `expected` describes (files::replaceIfUnchanged): a copy
// that lands just before the rename is put back and left for the caller to read first, and the
// stamp answered is the written file's own, whatever lands on the name right after.
files::Replacement replaceKeptNotesFile(const std::string& path, const KeptNotes& notes,
                                        const files::FileStamp& expected, const files::ReplacementProbe& probe = {});

}  // namespace kelvo
