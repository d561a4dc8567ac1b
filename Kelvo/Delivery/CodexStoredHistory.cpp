/*
 * Turns a Codex thread into a Conversation from one of two sources. Reader::read checks the
 * thread's metadata first, then either parses the local transcript or pages through the server's
 * turns, rewriting user messages and final answers as transcript lines so that TranscriptReader
 * handles both. Either way verifyUnchanged runs before a result is returned, so the second
 * metadata answer must agree with the first. revisionMessages stands apart: it asks the server
 * nothing, builds lines with the same id pattern from a file, and answers an empty list where the
 * reader would throw.
 */
#include "Kelvo/Delivery/CodexStoredHistory.h"

#include <set>

#include "Kelvo/Common/CodexThreadLoaderError.h"
#include "Kelvo/Delivery/CodexAnswers.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/ToolJson.h"

namespace kelvo::CodexStoredHistory {

namespace {

using Json = nlohmann::json;
using Error = CodexThreadLoaderError;

constexpr std::string_view metadataText =
    "Couldn't verify the Codex conversation metadata (ID, storage path, or status).";
constexpr std::string_view invalidPathText = "Codex returned an invalid conversation storage path.";
constexpr std::string_view unverifiedPathText =
    "Codex changed the conversation storage file, but its conversation ID could not be verified. "
    "Refresh or select the conversation again.";
constexpr std::string_view pathChangedText =
    "Codex changed the conversation storage file while history was loading. Refresh the "
    "conversation and try again.";
constexpr std::string_view changedText = "The conversation changed while loading history. Try again.";
constexpr std::string_view attachmentNotice =
    "[添付あり: ファイル本体は転送されません。必要なパスまたはリンクを追加してください。]";

constexpr std::size_t pageSize = 20;
// The count rises only for a page that names a successor: a thread ending on its 1000th page still
// loads, while a 1000th page with a further cursor is too large. At 20 turns a page that is 20,000
// turns.
constexpr std::size_t maximumPages = 1000;
// Caps two things: the sum of the lines built from server turns, and the size of a revision file.
constexpr std::size_t maximumLineBytes = 100'000'000;

// Being noreturn lets callers dereference a pointer or optional right after the check that calls
// this, and lets functions with a result end in it.
[[noreturn]] void invalid(std::string_view text = Error::invalidText) {
  throw Error(std::string(text), Error::Kind::invalid);
}

using CodexAnswers::member;
using CodexAnswers::stringMember;

// The reported storage path, tied to the reference's conversation.
std::string verifiedTranscriptPath(const std::string& reported, const ConversationReference& reference) {
  // "/a/log.jsonl" gives the name "log.jsonl" and passes. "/a/.jsonl" has its dot at 0 and is
  // refused, as are a relative path and another extension.
  const std::string name = path::lastComponent(reported);
  const std::size_t dot = name.rfind('.');
  if (!reported.starts_with("/") || dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") {
    invalid(invalidPathText);
  }
  // Links are resolved on both sides, so two spellings of one file compare equal without reading
  // it.
  const std::string resolved = path::resolvingSymlinks(reported);
  if (resolved == path::resolvingSymlinks(reference.transcriptPath)) return resolved;
  // For a different file, the catalog must find the same session ID in it. An exception counts as
  // a mismatch and ends in the same error below.
  try {
    if (ConversationCatalog::reference(resolved, Agent::codex).sessionID == reference.sessionID) {
      return resolved;
    }
  } catch (const std::exception&) {
  }
  invalid(unverifiedPathText);
}

// Serves a single call of read() below: it keeps references to the caller's arguments, so it must
// not outlive them.
class Reader {
 public:
  Reader(const ConversationReference& reference, const Request& request) : reference_(reference), request_(request) {}

  // One "thread/read" and its checks; the returned thread carries the verified path.
  Json metadata() {
    const Json result = request_("thread/read", {{"threadId", reference_.sessionID}, {"includeTurns", false}});
    const Json* thread = member(result, "thread");
    if (!thread || !thread->is_object()) invalid(metadataText);
    const std::optional<std::string> id = stringMember(*thread, "id");
    const std::optional<std::string> storage = stringMember(*thread, "path");
    const Json* status = member(*thread, "status");
    const std::optional<std::string> type = status ? stringMember(*status, "type") : std::nullopt;
    const Json* updatedAt = member(*thread, "updatedAt");
    // The order matters: `status` is tested for null before it is used. Requiring a number for
    // updatedAt is what lets verifyUnchanged call get<double>() on it, and a status type outside
    // these four is refused rather than guessed at.
    if (!id || *id != reference_.sessionID || !storage || !status || !status->is_object() || !type ||
        (*type != "idle" && *type != "notLoaded" && *type != "active" && *type != "systemError") || !updatedAt ||
        !updatedAt->is_number()) {
      invalid(metadataText);
    }
    // A copy, because `thread` points into `result`, which ends with this call. Its path is
    // replaced by the resolved one, so later reads and comparisons don't depend on how the tool
    // spelled it.
    Json verified = *thread;
    verified["path"] = verifiedTranscriptPath(*storage, reference_);
    return verified;
  }

  // A second "thread/read" that must agree with the first.
  void verifyUnchanged(const Json& first) {
    // Goes through all of metadata()'s checks again, so a second answer that is malformed or names
    // an unverifiable path throws here already.
    const Json second = metadata();
    if (first["path"] != second["path"]) invalid(pathChangedText);
    // The whole status object is compared, not just its type, so a thread that went from idle to
    // active during the load counts as changed.
    if (first["updatedAt"].get<double>() != second["updatedAt"].get<double>() || first["status"] != second["status"]) {
      throw RelaySendError(std::string(changedText), false);
    }
  }

  // Whether a reply runs is what the thread's history shows (a running task in the transcript, a
  // turn in progress on the server), not the thread's status: the tool may still call a thread
  // active once its turns are over, and calls one whose last turn failed "systemError".
  Conversation read(bool preferLocalTranscript) {
    const Json thread = metadata();
    if (preferLocalTranscript) {
      try {
        // The const operator[] needs the key to exist; metadata() has put a string there.
        Conversation local = TranscriptReader::read(thread["path"].get<std::string>(), Agent::codex);
        // verifiedTranscriptPath accepts the reference's own path without looking inside, so the
        // ID found in the file is compared here.
        if (local.id != reference_.sessionID) throw RelayError(RelayError::Case::conversationMismatch);
        // A transcript that ends inside a turn is the tool's last word only while that turn runs:
        // a tool closed during the reply leaves it so, and the tool calls that turn interrupted.
        const bool busy = local.isBusy && lastTurnRuns();
        // Comes after both the parse and the turn query, so that the two metadata answers enclose
        // everything the result is built from.
        verifyUnchanged(thread);
        return Conversation{local.id,
                            Agent::codex,
                            reference_.title,
                            std::move(local.messages),
                            busy,
                            local.hasAmbiguousBranches,
                            std::move(local.passedOver)};
      } catch (const TranscriptError& error) {
        // Only a transcript that builds on inherited history falls through to the server. Other
        // transcript errors go to the caller.
        if (error.kind() != TranscriptError::Kind::inheritedHistory) throw;
      }
    }
    // Hands on the first metadata answer, so the final comparison also covers the time spent on
    // the local attempt.
    return serverHistory(thread);
  }

 private:
  // Whether the thread's newest turn is in progress, as the tool's history shows it.
  bool lastTurnRuns() {
    // Descending order with a limit of 1 yields just the newest turn, and "notLoaded" spares the
    // transfer of its items.
    const Json page = request_("thread/turns/list", {{"threadId", reference_.sessionID},
                                                     {"limit", 1},
                                                     {"sortDirection", "desc"},
                                                     {"itemsView", "notLoaded"}});
    return CodexAnswers::lastTurnRuns(page);
  }

  Conversation serverHistory(const Json& thread) {
    bool busy = false;
    std::string lines;
    std::size_t lineBytes = 0;
    std::size_t lineCount = 0;
    // Kept across pages, not per page: a turn or item that arrives twice would otherwise become a
    // duplicate message.
    std::set<std::string> turnIDs, itemKeys, cursors;
    std::optional<std::string> cursor;
    std::size_t pages = 0;
    while (true) {
      // Ascending order matters, since lines are appended as turns arrive and the parser gets them
      // in that sequence.
      Json params = {
          {"threadId", reference_.sessionID}, {"limit", pageSize}, {"sortDirection", "asc"}, {"itemsView", "full"}};
      if (cursor) params["cursor"] = *cursor;
      const Json page = request_("thread/turns/list", params);
      const Json* data = member(page, "data");
      const Json* next = member(page, "nextCursor");
      // A missing nextCursor is an error, while one that is null marks the last page.
      if (page.empty() || !data || !data->is_array() || !next) invalid();
      for (const Json& turn : *data) {
        if (!turn.is_object()) invalid();
        // takeTurn stands left of || so that it runs for each turn. The other way round, the turns
        // after a running one would add no lines.
        busy = takeTurn(turn, turnIDs, itemKeys, lines, lineBytes, lineCount) || busy;
      }
      if (next->is_null()) break;
      // A further page is asked for only if this one brought turns and its cursor is new. Cursors
      // A, B, A fail at the third, which keeps a repeating server from looping this forever.
      if (!next->is_string() || next->get<std::string>().empty() || data->empty() ||
          !cursors.insert(next->get<std::string>()).second) {
        invalid();
      }
      if (++pages >= maximumPages) throw TranscriptError::tooLarge();
      cursor = next->get<std::string>();
    }
    verifyUnchanged(thread);
    Conversation parsed;
    try {
      parsed = TranscriptReader::parse(lines, Agent::codex, reference_.sessionID, reference_.title);
    } catch (const TranscriptError& error) {
      // A thread whose history holds no message (rewound to before its only prompt) is one the
      // tool shows empty, not one that cannot be read.
      if (error.kind() != TranscriptError::Kind::noMessages) throw;
      // The parse threw, so `parsed` is still empty; only the ID has to be filled in for the empty
      // conversation.
      parsed.id = reference_.sessionID;
    }
    // busy comes from the turns' statuses, because the lines built here carry messages only and
    // can't tell the parser that a turn runs.
    return Conversation{parsed.id, Agent::codex, reference_.title, std::move(parsed.messages), busy, false,
                        std::move(parsed.passedOver)};
  }

  // Adds the lines of one turn; answers whether the turn is still in progress.
  static bool takeTurn(const Json& turn, std::set<std::string>& turnIDs, std::set<std::string>& itemKeys,
                       std::string& lines, std::size_t& lineBytes, std::size_t& lineCount) {
    const std::optional<std::string> turnID = stringMember(turn, "id");
    const std::optional<std::string> status = stringMember(turn, "status");
    const Json* itemsView = member(turn, "itemsView");
    const Json* items = member(turn, "items");
    // The insertion doubles as the duplicate test: its second value is false when the ID was seen
    // before.
    if (!turnID || turnID->empty() || !turnIDs.insert(*turnID).second) invalid();
    // A turn may leave itemsView out, but if it names one it must be "full"; a partial view would
    // lose messages unnoticed.
    if (itemsView && *itemsView != "full") invalid();
    if (!status ||
        (*status != "completed" && *status != "interrupted" && *status != "failed" && *status != "inProgress")) {
      invalid();
    }
    if (!items || !items->is_array()) invalid();
    for (const Json& item : *items) {
      if (!item.is_object()) invalid();
    }

    for (const Json& item : *items) {
      const std::optional<std::string> type = stringMember(item, "type");
      if (item.empty() || !type) invalid();
      // Other item types are passed over, but only once they have proved to have a type.
      if (*type != "userMessage" && *type != "agentMessage") continue;
      if (*type == "agentMessage") {
        const Json* phase = member(item, "phase");
        // An answer without a phase, or with one that is no string, is kept. Only a string other
        // than "final_answer" marks text to leave out.
        if (phase && phase->is_string() && *phase != "final_answer") continue;
      }
      const std::optional<std::string> itemID = stringMember(item, "id");
      // The turn is part of the key, so item "i1" may occur in turns "t1" and "t2", but not twice
      // in "t1".
      if (!itemID || itemID->empty() || !itemKeys.insert(*turnID + "/" + *itemID).second) invalid();

      Json content = Json::array();
      if (*type == "agentMessage") {
        const std::optional<std::string> text = stringMember(item, "text");
        if (!text) invalid();
        content.push_back({{"type", "output_text"}, {"text", *text}});
      } else {
        const Json* elements = member(item, "content");
        if (!elements || !elements->is_array()) invalid();
        for (const Json& element : *elements) {
          if (!element.is_object()) invalid();
          content.push_back({{"type", "input_text"}, {"text", userText(element)}});
        }
      }
      // The ID, such as "stored/t1/i1", must keep the form used in revisionMessages, or one
      // message would get different IDs from the two sources.
      const Json line = {{"type", "response_item"},
                         {"payload",
                          {{"type", "message"},
                           {"id", "stored/" + *turnID + "/" + *itemID},
                           {"role", *type == "userMessage" ? "user" : "assistant"},
                           {"content", std::move(content)}}}};
      // dump() without indentation escapes line breaks inside the text, so one record stays one
      // line, as the joining below requires.
      const std::string text = line.dump();
      lineBytes += text.size();
      // Checked before the text is appended, so `lines` doesn't grow past the cap by a large
      // message. The separators aren't counted.
      if (lineBytes > maximumLineBytes) throw TranscriptError::tooLarge();
      if (lineCount++ > 0) lines.push_back('\n');
      lines += text;
    }
    return *status == "inProgress";
  }

  // The text that one element of a user message stands for.
  static std::string userText(const Json& element) {
    // An unknown element type or a missing field fails the whole load, so a message is never shown
    // with a part silently gone.
    const std::optional<std::string> type = stringMember(element, "type");
    if (!type) invalid();
    if (*type == "text") {
      const std::optional<std::string> text = stringMember(element, "text");
      if (!text) invalid();
      return *text;
    }
    if (*type == "image" || *type == "localImage" || *type == "audio" || *type == "localAudio") {
      return std::string(attachmentNotice);
    }
    if (*type == "skill" || *type == "mention") {
      const std::optional<std::string> name = stringMember(element, "name");
      const std::optional<std::string> path = stringMember(element, "path");
      if (!name || !path) invalid();
      // Name "lint" with path "/s/lint" becomes "[参照: lint (/s/lint)]".
      return "[参照: " + *name + " (" + *path + ")]";
    }
    invalid();
  }

  const ConversationReference& reference_;
  const Request& request_;
};

}  // namespace

Conversation read(const ConversationReference& reference, bool preferLocalTranscript, const Request& request) {
  return Reader(reference, request).read(preferLocalTranscript);
}

// Goes through the file line by line and passes over records that don't fit, where takeTurn would
// refuse the whole history.
MessageList revisionMessages(const std::string& path, const std::string& threadID) {
  std::string lines;
  try {
    const std::string text = files::readRegularFile(path, maximumLineBytes);
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      // The last line may lack its newline. For "a\nb" the ends are 1 and 3, after which begin is
      // 4 and the loop stops.
      if (end == std::string::npos) end = text.size();
      const Json record = json::parseAsWrittenOrDiscarded<Json>(std::string_view(text).substr(begin, end - begin));
      // Moved on before the first `continue`, so a skipped record can't be read again without end.
      begin = end + 1;
      const Json* payload = record.is_object() ? member(record, "payload") : nullptr;
      if (!payload || !payload->is_object() || stringMember(record, "type") != "event_msg" ||
          stringMember(*payload, "type") != "item_completed") {
        continue;
      }
      const Json* item = member(*payload, "item");
      const std::optional<std::string> turnID = stringMember(*payload, "turn_id");
      const std::optional<std::string> itemID = item ? stringMember(*item, "id") : std::nullopt;
      const std::optional<std::string> type = item ? stringMember(*item, "type") : std::nullopt;
      const Json* content = item ? member(*item, "content") : nullptr;
      if (!turnID || !itemID || !type || !content || !content->is_array()) continue;
      Json parts = Json::array();
      std::string role;
      if (*type == "UserMessage") {
        role = "user";
        for (const Json& element : *content) {
          const std::optional<std::string> text = element.is_object() ? stringMember(element, "text") : std::nullopt;
          if (!text || stringMember(element, "type") != "text") {
            // Null instead of an array marks a message that isn't text alone; the test after the
            // branches then drops it whole, even if text came before the other element.
            parts = Json();
            break;
          }
          parts.push_back({{"type", "input_text"}, {"text", *text}});
        }
      } else if (*type == "AgentMessage") {
        const Json* phase = member(*item, "phase");
        if (phase && phase->is_string() && *phase != "final_answer") continue;
        role = "assistant";
        // The answer's text elements become a single part: "ab" and "cd" give "abcd". Elements
        // without text add nothing.
        std::string joined;
        for (const Json& element : *content) {
          if (const auto text = element.is_object() ? stringMember(element, "text") : std::nullopt) joined += *text;
        }
        parts.push_back({{"type", "output_text"}, {"text", joined}});
      }
      // The role stays empty for item types other than the two above.
      if (role.empty() || !parts.is_array()) continue;
      const Json line = {{"type", "response_item"},
                         {"payload",
                          {{"type", "message"},
                           {"id", "stored/" + *turnID + "/" + *itemID},
                           {"role", role},
                           {"content", std::move(parts)}}}};
      if (!lines.empty()) lines.push_back('\n');
      lines += line.dump();
    }
    return TranscriptReader::parse(lines, Agent::codex, threadID, "").messages;
  } catch (const std::exception&) {
    // Covers reading as well as parsing, and gives up the lines already collected: the caller gets
    // all the messages or none.
    return {};
  }
}

}  // namespace kelvo::CodexStoredHistory
