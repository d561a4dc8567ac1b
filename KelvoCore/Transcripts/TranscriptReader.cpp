#include "KelvoCore/Transcripts/TranscriptReader.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/FileDescriptor.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/ToolJson.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace kelvo {

namespace {
MessageID identifierWith(digest::Sha256& hasher, std::string_view base, std::string_view role, std::string_view text) {
  hasher.update(role.data(), role.size());
  hasher.update("\n", 1);
  hasher.update(text.data(), text.size());
  return MessageID(base, hasher.finish());
}
}  // namespace

std::string codexRevisionOf(std::string_view path, std::string_view threadID) {
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (threadID.empty() || !name.ends_with(".jsonl")) return {};
  const std::string_view stem = name.substr(0, name.size() - 6);
  if (stem.size() < threadID.size() + 37 || stem[stem.size() - 37] != '_') return {};
  const std::string_view revision = stem.substr(stem.size() - 36);
  if (stem.substr(stem.size() - 37 - threadID.size(), threadID.size()) != threadID || !digest::isUUID(revision)) {
    return {};
  }
  return std::string(revision);
}

std::optional<std::string> legacyCodexID(std::string_view id) {
  // "<revision>/<line or item id>:<digest>": the revision is a UUID.
  if (id.size() < 37 + 2 || id[36] != '/' || !digest::isUUID(id.substr(0, 36)) || id[37] == ':') return std::nullopt;
  return std::string(id.substr(37));
}

std::string messageIdentifier(std::string_view base, std::string_view role, std::string_view text) {
  digest::Sha256 hasher;
  return identifierWith(hasher, base, role, text).str();
}

namespace {
std::string errorText(TranscriptError::Kind kind, std::size_t line) {
  switch (kind) {
    case TranscriptError::Kind::malformedLine:
      return "Couldn't read conversation file line " + std::to_string(line) +
             ". If the file is being written, refresh it.";
    case TranscriptError::Kind::tooLarge:
      return "The conversation file is too large. Choose a file no larger than 100 MB.";
    case TranscriptError::Kind::invalidUTF8:
      return "Couldn't read the conversation file as UTF-8.";
    case TranscriptError::Kind::noMessages:
      return "No user or assistant messages were found. Choose a supported JSONL file.";
    case TranscriptError::Kind::inheritedHistory:
      return "Inherited history must be loaded through the Codex history API.";
  }
  return {};
}
}  // namespace

TranscriptError::TranscriptError(Kind kind, std::size_t line)
    : UserTextError(errorText(kind, line)), kind_(kind), line_(line) {}

namespace TranscriptReader {
namespace {

using simdjson::SUCCESS;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

// Reads of a file go through a buffer of this size; a longer line grows it.
constexpr std::size_t readChunk = std::size_t{1} << 20;

constexpr std::string_view attachmentNotice =
    "[添付あり: ファイル本体は転送されません。必要なパスまたはリンクを追加してください。]";
constexpr std::string_view attachmentReferenceStart = "[添付参照: ";

// ---- JSON access: a member that is absent, null or of another type counts as missing.

std::optional<std::string_view> stringMember(object o, std::string_view key) {
  std::string_view value;
  if (o[key].get_string().get(value) != SUCCESS) return std::nullopt;
  return value;
}

std::optional<object> objectMember(object o, std::string_view key) {
  object value;
  if (o[key].get_object().get(value) != SUCCESS) return std::nullopt;
  return value;
}

bool isNonInlineURL(const std::optional<std::string_view>& url) { return url && !url->starts_with("data:"); }

// ---- Character classes.

// Whether every character of `s` belongs to the set `member` tests. Both sets used here hold the
// space, which is checked without decoding.
bool consistsOf(std::string_view s, bool (*member)(char32_t)) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t length = 1;
    if (!member(text::decodeAt(s, i, &length))) return false;
    i += length;
  }
  return true;
}

bool isBlankPiece(std::string_view piece) { return consistsOf(piece, text::isBlank); }

bool isOnlyWhitespaceAndNewlines(std::string_view s) { return consistsOf(s, text::isWhitespaceOrNewline); }

// The first byte in [p, end) that ends a line (U+000A to U+000D), or end. Other line separators
// (U+0085, U+2028, U+2029) may stand unescaped inside JSON strings, so they never end a line.
const char* findLineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  // Byte b is a line end when b - 0x0A < 4 unsigned, i.e. (b + 0x76) < 0x84 as a signed byte.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x76));
  const __m128i bound = _mm_set1_epi8(static_cast<char>(0x84));
  auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_cmplt_epi8(_mm_add_epi8(v, bias), bound);
  };
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(hits(p), hits(p + 16)), _mm_or_si128(hits(p + 32), hits(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(hits(p));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) - 0x0Au < 4u) return p;
  }
  return end;
}

// Just past the last line end in [begin, end), or nullptr when there is none.
const char* pastLastLineEnd(const char* begin, const char* end) {
  for (const char* p = end; p > begin; --p) {
    if (static_cast<unsigned char>(p[-1]) - 0x0Au < 4u) return p;
  }
  return nullptr;
}

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A time as Claude Code writes it ("2026-12-17T01:48:09.696Z", in UTC); nothing for any other
// text.
std::optional<std::chrono::system_clock::time_point> timestampOf(std::string_view text) {
  if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto number = [&](std::size_t from, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      if (!isDigit(text[i])) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  std::chrono::milliseconds fraction{0};
  if (text.size() > 20) {
    // A fraction of a second: a point and digits, of which milliseconds count.
    if (text[19] != '.' || text.size() == 21) return std::nullopt;
    int scale = 100;
    for (std::size_t i = 20; i + 1 < text.size(); ++i) {
      if (!isDigit(text[i])) return std::nullopt;
      fraction += std::chrono::milliseconds((text[i] - '0') * scale);
      scale /= 10;
    }
  } else if (text.size() != 20) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + fraction;
}

// ---- Message text.

// Appends the piece of one content item, after a line feed when `separate`; returns whether the
// item has a piece.
bool appendItemPiece(object item, std::string& out, bool separate) {
  const std::string_view type = stringMember(item, "type").value_or("");
  if (type == "text" || type == "input_text" || type == "output_text") {
    const auto itemText = stringMember(item, "text");
    if (!itemText) return false;
    if (separate) out.push_back('\n');
    out.append(*itemText);
    return true;
  }
  if (type != "image" && type != "input_image" && type != "document") return false;
  if (separate) out.push_back('\n');
  // Attachments are named by their path or a non-inline URL, never carried.
  std::optional<std::string_view> reference;
  if (const auto source = objectMember(item, "source")) {
    reference = stringMember(*source, "path");
    if (!reference) {
      const auto url = stringMember(*source, "url");
      if (isNonInlineURL(url)) reference = url;
    }
  }
  if (!reference) {
    const auto url = stringMember(item, "image_url");
    if (isNonInlineURL(url)) reference = url;
  }
  if (reference) {
    out.append(attachmentReferenceStart).append(*reference).push_back(']');
  } else {
    out.append(attachmentNotice);
  }
  return true;
}

bool allObjects(array items) {
  for (element item : items) {
    if (!item.is_object()) return false;
  }
  return true;
}

// The text of a "content" value: a string as it stands, or the pieces of an array of objects
// joined by line feeds; anything else gives nothing.
void appendContentText(simdjson::simdjson_result<element> content, std::string& out) {
  element value;
  if (content.get(value) != SUCCESS) return;
  std::string_view string;
  if (value.get_string().get(string) == SUCCESS) {
    out.append(string);
    return;
  }
  array items;
  if (value.get_array().get(items) != SUCCESS || !allObjects(items)) return;
  bool any = false;
  for (element item : items) any = appendItemPiece(item.get_object().value_unsafe(), out, any) || any;
}

// Items that Codex itself puts into a user message, which its own history does not show as the
// user's: instructions, the environment, a selected skill, the notice of an interrupted turn, a
// subagent's report and the output of a shell command the user ran.
bool isExcludedKind(std::string_view kind) {
  return kind == "agents_md.instructions" || kind == "environments.environment_context" ||
         kind == "skills.selected_skill_instructions" || kind == "generic.turn_aborted" ||
         kind == "multi_agent.subagent_notification" || kind == "shell.user_command";
}

// The text of a Codex user message as this reader has always recorded it, leaving out the items
// that Codex itself added (instructions, environment context, selected skills) when the message
// says which items those are. Message ids are made from this text.
void appendCodexUserText(object payload, std::string& out) {
  const auto content = payload["content"];
  array kinds;
  const auto metadata = objectMember(payload, "internal_chat_message_metadata_passthrough");
  if (!metadata || (*metadata)["content_item_kinds"].get_array().get(kinds) != SUCCESS || kinds.size() == 0) {
    appendContentText(content, out);
    return;
  }
  std::vector<bool> excluded;
  for (element kind : kinds) {
    std::string_view name;
    if (kind.get_string().get(name) != SUCCESS) {
      appendContentText(content, out);
      return;
    }
    excluded.push_back(isExcludedKind(name));
  }
  if (std::all_of(excluded.begin(), excluded.end(), [](bool b) { return b; })) return;
  array items;
  if (content.get_array().get(items) == SUCCESS && allObjects(items) && items.size() == excluded.size()) {
    bool any = false;
    std::size_t index = 0;
    for (element item : items) {
      if (!excluded[index++]) any = appendItemPiece(item.get_object().value_unsafe(), out, any) || any;
    }
    return;
  }
  appendContentText(content, out);
}

// Item kinds of what the tool's goals write into a thread: the goal the user set and the prompt
// that carries a goal on.
bool isGoalKind(std::string_view kind) { return kind == "user.goal" || kind == "goal.internal_context"; }

std::optional<std::string_view> itemText(object item) {
  const std::string_view type = stringMember(item, "type").value_or("");
  if (type != "input_text" && type != "text") return std::nullopt;
  return stringMember(item, "text");
}

bool isImageItem(object item) {
  const std::string_view type = stringMember(item, "type").value_or("");
  return type == "input_image" || type == "image";
}

// The whole text of an item written by the tool itself, in the tool's exact form, for messages
// that carry no mark of where their items came from: a Stop hook's prompt to go on, and the
// result of a review handed back to the thread (finished or interrupted).
bool isToolWrittenText(std::string_view text) {
  if (text.starts_with("<hook_prompt hook_run_id=\"")) {
    const std::string_view end = "</hook_prompt>";
    std::string_view rest = text;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    return rest.ends_with(end);
  }
  if (text.starts_with("<user_action>\n  <context>User initiated a review task") &&
      text.find("\n  <action>review</action>\n  <results>\n") != std::string_view::npos) {
    std::string_view rest = text;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    return rest.ends_with("</user_action>");
  }
  return false;
}

// The tag the tool writes before an attached image: `<image name=[Image #N]>`, or with
// ` path="…"` before the closing bracket.
bool isImageOpeningTag(std::string_view text) {
  constexpr std::string_view start = "<image name=[Image #";
  if (!text.starts_with(start) || !text.ends_with(">")) return false;
  std::size_t i = start.size();
  const std::size_t digits = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == digits || text.substr(i, 1) != "]") return false;
  ++i;
  if (i + 1 == text.size()) return true;
  const std::string_view path = text.substr(i, text.size() - 1 - i);
  return path.starts_with(" path=\"") && path.size() >= 8 && path.ends_with("\"");
}

// Which items of a Codex user message the tool does not show as the user's words, beyond the
// kinds the reader has always left out: items whose provenance is the harness (whatever their
// kind), the goals' items, the text a hook or a review writes, and the tags around an attached
// image. Empty when there are none, so the message reads as recorded.
std::vector<bool> codexHiddenItems(object payload) {
  array items;
  if (payload["content"].get_array().get(items) != SUCCESS || !allObjects(items)) return {};
  const std::size_t count = items.size();
  std::vector<bool> hidden(count, false);
  bool any = false;
  if (const auto metadata = objectMember(payload, "internal_chat_message_metadata_passthrough")) {
    array kinds;
    if ((*metadata)["content_item_kinds"].get_array().get(kinds) == SUCCESS && kinds.size() == count) {
      std::size_t index = 0;
      for (element kind : kinds) {
        std::string_view name;
        if (kind.get_string().get(name) == SUCCESS && isGoalKind(name)) hidden[index] = any = true;
        ++index;
      }
    }
    array marks;
    if ((*metadata)["content_item_metadata"].get_array().get(marks) == SUCCESS && marks.size() == count) {
      std::size_t index = 0;
      for (element mark : marks) {
        object markObject;
        if (mark.get_object().get(markObject) == SUCCESS) {
          const auto provenance = objectMember(markObject, "provenance");
          if (provenance && stringMember(*provenance, "type") == "harness") hidden[index] = any = true;
        }
        ++index;
      }
    }
  }
  std::vector<object> objects;
  objects.reserve(count);
  for (element item : items) objects.push_back(item.get_object().value_unsafe());
  for (std::size_t index = 0; index < count; ++index) {
    const auto text = itemText(objects[index]);
    if (!text) continue;
    if (isToolWrittenText(*text)) {
      hidden[index] = any = true;
    } else if (index + 2 < count && isImageOpeningTag(*text) && isImageItem(objects[index + 1]) &&
               itemText(objects[index + 2]) == "</image>") {
      hidden[index] = hidden[index + 2] = any = true;
    }
  }
  if (!any) return {};
  return hidden;
}

// The text the tool shows of a user message whose items `hidden` marks: the other items, less
// those the reader has always left out.
void appendShownCodexUserText(object payload, const std::vector<bool>& hidden, std::string& out) {
  std::vector<bool> excluded = hidden;
  if (const auto metadata = objectMember(payload, "internal_chat_message_metadata_passthrough")) {
    array kinds;
    if ((*metadata)["content_item_kinds"].get_array().get(kinds) == SUCCESS && kinds.size() == hidden.size()) {
      std::size_t index = 0;
      for (element kind : kinds) {
        std::string_view name;
        if (kind.get_string().get(name) == SUCCESS && isExcludedKind(name)) excluded[index] = true;
        ++index;
      }
    }
  }
  array items;
  if (payload["content"].get_array().get(items) != SUCCESS) return;
  bool any = false;
  std::size_t index = 0;
  for (element item : items) {
    if (!excluded[index++]) any = appendItemPiece(item.get_object().value_unsafe(), out, any) || any;
  }
}

// The ids of the messages read so far, kept as the messages' positions in one open-addressed
// table: 4 bytes a slot, the id itself in memory once, in its message.
class MessageIndex {
 public:
  // Adds `id`, the id of the message that will stand at `position`, unless a message before it
  // has it already (`idAt` gives the id at a position); answers whether it was added.
  template <class IdAt>
  bool add(const MessageID& id, std::size_t position, const IdAt& idAt) {
    if (4 * (count_ + 1) > 3 * slots_.size()) grow(idAt);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = id.hash() & mask;; at = (at + 1) & mask) {
      if (slots_[at] == empty) {
        slots_[at] = static_cast<std::uint32_t>(position);
        ++count_;
        return true;
      }
      if (idAt(slots_[at]) == id) return false;
    }
  }
  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  static constexpr std::uint32_t empty = UINT32_MAX;
  template <class IdAt>
  void grow(const IdAt& idAt) {
    std::vector<std::uint32_t> old(std::max<std::size_t>(16, 2 * slots_.size()), empty);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint32_t position : old) {
      if (position == empty) continue;
      std::size_t at = idAt(position).hash() & mask;
      while (slots_[at] != empty) at = (at + 1) & mask;
      slots_[at] = position;
    }
  }
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

// ---- The parse of one transcript, fed one line at a time.

class Parser {
 public:
  Parser(Agent source, std::string_view fallbackID)
      : source_(source), id_(fallbackID), fileName_(source == Agent::codex ? path::lastComponent(fallbackID) : "") {}

  // A copy continues exactly where this parser stands; the JSON parser and the scratch buffers
  // are its own.
  Parser(const Parser& other)
      : source_(other.source_),
        id_(other.id_),
        fileName_(other.fileName_),
        revision_(other.revision_),
        busy_(other.busy_),
        messages_(other.messages_),
        blocks_(other.blocks_),
        blocked_(other.blocked_),
        seen_(other.seen_),
        uuids_(other.uuids_),
        parentOf_(other.parentOf_),
        kindOf_(other.kindOf_),
        lineOf_(other.lineOf_),
        timeOf_(other.timeOf_),
        records_(other.records_),
        promptTimes_(other.promptTimes_),
        segments_(other.segments_),
        earlier_(other.earlier_),
        passed_(other.passed_),
        owed_(other.owed_),
        hasParentLinks_(other.hasParentLinks_),
        lastUUID_(other.lastUUID_),
        resumedLeaf_(other.resumedLeaf_),
        lastChainLine_(other.lastChainLine_),
        lastChainTime_(other.lastChainTime_),
        compactedApart_(other.compactedApart_),
        reviewing_(other.reviewing_),
        holdsConversation_(other.holdsConversation_) {
    // The interned keys view into this copy's own strings.
    for (std::size_t number = 0; number < uuids_.size(); ++number) {
      recordNumbers_.emplace(uuids_[number], static_cast<Record>(number));
    }
  }
  Parser& operator=(const Parser&) = delete;

  // One line, without its line end. The bytes from `data` up to `readableEnd` may be read; a line
  // that ends too close to it for the JSON parser's look-ahead is copied first.
  void line(const char* data, std::size_t length, const char* readableEnd, std::size_t number) {
    if (number == 1 && std::string_view(data, length).starts_with(byteOrderMark)) {
      data += byteOrderMark.size();
      length -= byteOrderMark.size();
    }
    if (length == 0 || (data[0] != '{' && isBlankPiece({data, length}))) return;
    if (static_cast<std::size_t>(readableEnd - data) < length + padding) {
      if (scratchCapacity_ < length) {
        scratch_ = std::make_unique<char[]>(length + padding);
        scratchCapacity_ = length;
      }
      std::memcpy(scratch_.get(), data, length);
      data = scratch_.get();
    }
    element root;
    object record;
    // As the tools write it: a half character, a deep value, a number beyond the parser's range
    // (no number is ever read here) are no reason to refuse the line.
    const auto error = json::parseAsWritten(json_, data, length, root);
    if (error != SUCCESS || root.get_object().get(record) != SUCCESS) {
      throw TranscriptError::malformedLine(number);
    }
    if (source_ == Agent::claude) {
      claudeRecord(record, number);
    } else {
      codexRecord(record, number);
    }
  }

  Conversation finish(std::string_view title) {
    gather();
    std::vector<PassedOverRecord> passedOver;
    Branches branches;
    std::vector<Message> others;
    std::optional<std::int64_t> lastPrompt;
    if (source_ == Agent::claude && hasParentLinks_ && lastUUID_) {
      branches = readBranches();
      passedOver = passedOverOn(&branches.shown);
      for (const std::size_t i : branches.others) others.push_back(messages_[i]);
      lastPrompt = lastPromptTime(&branches.shown);
      keepCurrentBranch(branches.shown);
    } else {
      passedOver = passedOverOn(nullptr);
      lastPrompt = lastPromptTime(nullptr);
    }
    if (messages_.empty() && !holdsConversation_) throw TranscriptError::noMessages();
    messages_.shrinkToFit();
    Conversation out{std::move(id_),
                     source_,
                     std::string(title),
                     std::move(messages_),
                     busy_,
                     branches.ambiguous,
                     std::move(passedOver),
                     std::move(branches.takenBack)};
    describeBranches(out, branches, std::move(others), lastPrompt);
    out.revision = revision_;
    return out;
  }

  void release() {
    gather();
    messages_.shrinkToFit();
    json_ = simdjson::dom::parser();
    scratch_.reset();
    scratchCapacity_ = 0;
    text_ = std::string();
  }

  // What finish() would return, leaving the parser as it is.
  Conversation result(std::string_view title) const {
    if (blocked_ != 0) return Parser(*this).finish(title);
    MessageList messages;
    std::vector<PassedOverRecord> passedOver;
    Branches branches;
    std::vector<Message> others;
    std::optional<std::int64_t> lastPrompt;
    if (source_ == Agent::claude && hasParentLinks_ && lastUUID_) {
      branches = readBranches();
      lastPrompt = lastPromptTime(&branches.shown);
      std::vector<Message> kept;
      for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (records_[i] != none && branches.shown[records_[i]]) kept.push_back(messages_[i]);
      }
      messages = std::move(kept);
      passedOver = passedOverOn(&branches.shown);
      for (const std::size_t i : branches.others) others.push_back(messages_[i]);
    } else {
      messages = messages_;  // shared, not copied: lines read later copy them when they are gathered
      passedOver = passedOverOn(nullptr);
      lastPrompt = lastPromptTime(nullptr);
    }
    if (messages.empty() && !holdsConversation_) throw TranscriptError::noMessages();
    Conversation out{id_,
                     source_,
                     std::string(title),
                     std::move(messages),
                     busy_,
                     branches.ambiguous,
                     std::move(passedOver),
                     std::move(branches.takenBack)};
    describeBranches(out, branches, std::move(others), lastPrompt);
    out.revision = revision_;
    return out;
  }

 private:
  // The members of a Claude Code record that the reading looks at, found in one pass over the
  // record (the first of a repeated key counts). A member of another type counts as missing.
  struct Fields {
    std::optional<std::string_view> uuid, parentUUID, logicalParentUUID, type, subtype, sessionID, promptSource,
        leafUUID, timestamp;
    std::optional<object> message, origin, attachment, compactMetadata;
    bool hasParentKey = false;
    bool sidechain = false, compactSummary = false, meta = false, transcriptOnly = false, apiError = false,
         cancelled = false, queuedForTranscript = false;
  };

  static Fields fieldsOf(object record) {
    Fields f;
    std::uint32_t seen = 0;  // one bit per key below
    const auto first = [&](int bit) {
      const std::uint32_t mask = std::uint32_t{1} << bit;
      if (seen & mask) return false;
      seen |= mask;
      return true;
    };
    const auto text = [](element value) -> std::optional<std::string_view> {
      std::string_view string;
      if (value.get_string().get(string) != SUCCESS) return std::nullopt;
      return string;
    };
    const auto flag = [](element value) {
      bool b = false;
      return value.get_bool().get(b) == SUCCESS && b;
    };
    const auto objectOf = [](element value) -> std::optional<object> {
      object o;
      if (value.get_object().get(o) != SUCCESS) return std::nullopt;
      return o;
    };
    for (const auto field : record) {
      const std::string_view key = field.key;
      const element value = field.value;
      if (key == "uuid") {
        if (first(0)) f.uuid = text(value);
      } else if (key == "parentUuid") {
        if (first(1)) {
          f.hasParentKey = true;
          f.parentUUID = text(value);
        }
      } else if (key == "type") {
        if (first(2)) f.type = text(value);
      } else if (key == "message") {
        if (first(3)) f.message = objectOf(value);
      } else if (key == "sessionId") {
        if (first(4)) f.sessionID = text(value);
      } else if (key == "isSidechain") {
        if (first(5)) f.sidechain = flag(value);
      } else if (key == "isMeta") {
        if (first(6)) f.meta = flag(value);
      } else if (key == "subtype") {
        if (first(7)) f.subtype = text(value);
      } else if (key == "attachment") {
        if (first(8)) f.attachment = objectOf(value);
      } else if (key == "logicalParentUuid") {
        if (first(9)) f.logicalParentUUID = text(value);
      } else if (key == "isCompactSummary") {
        if (first(10)) f.compactSummary = flag(value);
      } else if (key == "isVisibleInTranscriptOnly") {
        if (first(11)) f.transcriptOnly = flag(value);
      } else if (key == "origin") {
        if (first(12)) f.origin = objectOf(value);
      } else if (key == "promptSource") {
        if (first(13)) f.promptSource = text(value);
      } else if (key == "isApiErrorMessage") {
        if (first(14)) f.apiError = flag(value);
      } else if (key == "interruptedByCancel") {
        if (first(15)) f.cancelled = flag(value);
      } else if (key == "compactMetadata") {
        if (first(16)) f.compactMetadata = objectOf(value);
      } else if (key == "queueTranscriptOnly") {
        if (first(17)) f.queuedForTranscript = flag(value);
      } else if (key == "leafUuid") {
        if (first(18)) f.leafUUID = text(value);
      } else if (key == "timestamp") {
        if (first(19)) f.timestamp = text(value);
      }
    }
    return f;
  }

  void claudeRecord(object record, std::size_t number) {
    const Fields f = fieldsOf(record);
    if (f.sidechain) return;
    recordTime_ = f.timestamp ? timestampOf(*f.timestamp) : std::nullopt;

    const auto& uuid = f.uuid;
    const auto& parentUUID = f.parentUUID;
    if (uuid && f.hasParentKey) {
      std::string_view parentText = parentUUID.value_or("");
      // A compaction starts the chain anew and names the record it continues apart.
      if (parentText.empty()) parentText = f.logicalParentUUID.value_or("");
      const Record parentRecord = parentText.empty() ? root : intern(parentText);
      const Record own = intern(*uuid);
      parentOf_[own] = parentRecord;
      lineOf_[own] = static_cast<std::uint32_t>(std::min<std::size_t>(number, UINT32_MAX));
      timeOf_[own] = recordTime_ ? millisecondsOf(*recordTime_) : noTime;
      hasParentLinks_ = true;
      if (lineOf_[own] >= lastChainLine_) {
        lastChainLine_ = lineOf_[own];
        lastChainTime_.assign(f.timestamp.value_or(""));
      }
    }

    const auto& type = f.type;
    if (!type) return;
    if (*type == "last-prompt") {
      // Where the tool resumes the conversation: the leaf a session named as it ended, until a
      // later one names none (the tool writes an empty leaf once a prompt was withdrawn or the
      // conversation rewound, and the next turn follows the branch written last).
      const auto found = f.leafUUID ? recordNumbers_.find(*f.leafUUID) : recordNumbers_.end();
      resumedLeaf_ = found == recordNumbers_.end() ? none : found->second;
      return;
    }
    if (*type == "system") {
      const auto& subtype = f.subtype;
      // The hooks that ran when the model stopped. A hook that blocked has already handed the
      // model its feedback, which the model answers: the turn goes on.
      if (subtype == "stop_hook_summary" && !owed_) busy_ = false;
      if (subtype == "local_command" && uuid) markLocalCommand(*uuid, RecordKind::localCommand);
      // A boundary that names no record it continues (as no version of the tool tried writes it)
      // begins the chain anew: what it compacted hangs apart and is not taken back.
      if (subtype == "compact_boundary" && uuid && parentUUID.value_or("").empty() &&
          f.logicalParentUUID.value_or("").empty()) {
        compactedApart_.push_back(intern(*uuid));
      }
      if (subtype == "compact_boundary" && f.compactMetadata) preservedSegment(*f.compactMetadata);
      return;
    }
    if (*type == "attachment") {
      queuedCommand(f, number);
      return;
    }
    if (*type != "user" && *type != "assistant") return;
    const auto& message = f.message;
    if (!message) return;
    // A conversation the tool wrote, even where it holds nothing but the tool's own records (a
    // command the tool ran itself, as in the file "/clear" or a refused "/resume" leaves): the tool
    // lists it and shows it without messages.
    if (uuid) holdsConversation_ = true;

    if (f.sessionID) id_.assign(*f.sessionID);
    text_.clear();
    appendContentText((*message)["content"], text_);
    if (*type == "user") {
      const RecordKind kind = userRecordKind(f);
      if (kind != RecordKind::message) {
        if (kind == RecordKind::hidden) {
          // Written for the model alone (a hook's feedback, a finished task's report, the output
          // of a shell command): the model answers it, the tool shows no message.
          busy_ = true;
          owed_ = true;
        }
        if (kind == RecordKind::hidden || kind == RecordKind::transcriptOnly) passOver(uuid, "user", number, uuid);
        // A compaction's summary, or a command run by the tool itself: nothing the model answers.
        if (uuid) {
          if (kind == RecordKind::caveat || kind == RecordKind::localCommand) markLocalCommand(*uuid, kind);
          lastUUID_ = intern(*uuid);
        }
        text_.clear();
        return;
      }
      // An interrupt ends the turn: nothing is owed after it.
      busy_ = !isInterruptMarker(f);
      owed_ = busy_;
      if (isInterruptText(text_)) {
        // The tool shows a notice where it wrote its interrupt, not the user's words.
        passOver(uuid, "user", number, uuid);
        if (uuid) lastUUID_ = intern(*uuid);
        text_.clear();
        return;
      }
      if (text_.starts_with("<command-message>")) {
        if (auto typed = typedCommand(text_)) {
          shown_ = std::move(*typed);
          showsOtherText_ = true;
        }
      }
    } else {
      if (isNoResponseFiller(*message)) {
        // Stands in for the reply an interrupted turn never got (or one its tool, killed or
        // closed, never wrote): the turn is over. The tool does not show it.
        busy_ = false;
        owed_ = false;
        if (uuid) lastUUID_ = intern(*uuid);
        text_.clear();
        return;
      }
      owed_ = false;
      if (f.apiError && stringMember(*message, "model") == "<synthetic>") {
        // The tool's notice that the request failed after its retries: the turn is over, and
        // the tool shows a notice, not a reply.
        busy_ = false;
        passOver(uuid, "assistant", number, uuid);
        if (uuid) lastUUID_ = intern(*uuid);
        text_.clear();
        return;
      }
      const auto stop = stringMember(*message, "stop_reason");
      busy_ = !(stop == "end_turn" || stop == "stop_sequence" || stop == "max_tokens");
    }
    if (uuid) lastUUID_ = intern(*uuid);
    makeMessage(uuid, *type, number, uuid);
  }

  // What a user record of a Claude Code transcript is.
  enum class RecordKind : std::uint8_t {
    message,         // a message the model answers
    compactSummary,  // the summary a compaction wrote
    caveat,          // the note before a command the tool ran itself
    localCommand,    // such a command, or its output
    hidden,          // written for the model, never shown as a message: the model answers it
    transcriptOnly,  // shown in the transcript only, never sent to the model
  };

  RecordKind userRecordKind(const Fields& f) {
    if (f.compactSummary) return RecordKind::compactSummary;
    const bool meta = f.meta;
    const auto& parentUUID = f.parentUUID;
    const std::string_view text = text_;
    if (meta && text.starts_with("<local-command-caveat>")) return RecordKind::caveat;
    if (text.starts_with("<command-name>") || text.starts_with("<local-command-stdout>") ||
        text.starts_with("<local-command-stderr>")) {
      return RecordKind::localCommand;
    }
    // The command after a caveat, whatever its form, and the notes the tool adds to a command's
    // output (never a message typed after it).
    if (parentUUID && !parentUUID->empty()) {
      const auto found = recordNumbers_.find(*parentUUID);
      const RecordKind parentKind = found == recordNumbers_.end() ? RecordKind::message : kindOf_[found->second];
      if (parentKind == RecordKind::caveat || (meta && parentKind == RecordKind::localCommand)) {
        return RecordKind::localCommand;
      }
    }
    // Shown in the transcript only, and a prompt queued for the transcript alone (the note that
    // starts the copy "/fork" makes), which the model never gets.
    if (f.transcriptOnly || f.queuedForTranscript) return RecordKind::transcriptOnly;
    // The tool's own marks first: a record it writes for the model (hook feedback, the prompt to
    // go on after the output limit, a skill's body, a custom command's expansion, an image's
    // path), and a prompt that no person wrote (a finished background task's report).
    if (meta) return RecordKind::hidden;
    if (f.origin && stringMember(*f.origin, "kind") == "task-notification") return RecordKind::hidden;
    if (f.promptSource == "system") return RecordKind::hidden;
    // Where only the text tells: shell mode's command and its output, and a task's report.
    if (isWrapped(text, "<bash-input>", "</bash-input>") || isWrapped(text, "<bash-stdout>", "</bash-stderr>") ||
        isWrapped(text, "<bash-stdout>", "</bash-stdout>") || isWrapped(text, "<bash-stderr>", "</bash-stderr>") ||
        isWrapped(text, "<task-notification>", "</task-notification>")) {
      return RecordKind::hidden;
    }
    return RecordKind::message;
  }

  static bool isWrapped(std::string_view text, std::string_view start, std::string_view end) {
    return text.size() >= start.size() + end.size() && text.starts_with(start) && text.ends_with(end);
  }

  // A custom command as the user typed it ("/greet the team"), from the record the tool writes
  // for it; nothing when the record has another form.
  static std::optional<std::string> typedCommand(std::string_view recorded) {
    const auto between = [&](std::string_view open, std::string_view close) -> std::optional<std::string_view> {
      const std::size_t start = recorded.find(open);
      if (start == std::string_view::npos) return std::nullopt;
      const std::size_t from = start + open.size();
      const std::size_t end = recorded.find(close, from);
      if (end == std::string_view::npos) return std::nullopt;
      return recorded.substr(from, end - from);
    };
    const auto name = between("<command-name>", "</command-name>");
    if (!name || !name->starts_with('/') || isOnlyWhitespaceAndNewlines(*name)) return std::nullopt;
    std::string typed(*name);
    if (const auto arguments = between("<command-args>", "</command-args>");
        arguments && !isOnlyWhitespaceAndNewlines(*arguments)) {
      typed.append(" ").append(*arguments);
    }
    return typed;
  }

  void markLocalCommand(std::string_view uuid, RecordKind kind) { kindOf_[intern(uuid)] = kind; }

  // The note the tool writes when the user stops a turn: a text of exactly its words (a prompt
  // that merely starts with them is the user's).
  static bool isInterruptText(std::string_view text) {
    return text == "[Request interrupted by user]" || text == "[Request interrupted by user for tool use]";
  }

  static bool isInterruptMarker(const Fields& f) {
    if (f.cancelled) return true;
    element content;
    if ((*f.message)["content"].get(content) != SUCCESS) return false;
    std::string_view text;
    if (content.get_string().get(text) == SUCCESS) return isInterruptText(text);
    array items;
    if (content.get_array().get(items) != SUCCESS) return false;
    for (element item : items) {
      object itemObject;
      if (item.get_object().get(itemObject) != SUCCESS || stringMember(itemObject, "type") != "text") continue;
      if (isInterruptText(stringMember(itemObject, "text").value_or(""))) return true;
    }
    return false;
  }

  // The reply the tool writes itself (not the model) before the next turn after an interrupt, so
  // that user and assistant turns alternate (the text of the record in `text_`).
  bool isNoResponseFiller(object message) const {
    return stringMember(message, "model") == "<synthetic>" && text_ == "No response requested.";
  }

  // "Summarize up to here" and "Summarize from here" keep a run of messages, head to tail, beside
  // the summary (the anchor): the tool shows the head after the anchor and what followed the
  // anchor after the tail.
  void preservedSegment(object metadata) {
    const auto segment = objectMember(metadata, "preservedSegment");
    if (!segment) return;
    const auto head = stringMember(*segment, "headUuid");
    const auto anchor = stringMember(*segment, "anchorUuid");
    const auto tail = stringMember(*segment, "tailUuid");
    if (!head || !anchor || !tail || head->empty() || anchor->empty() || tail->empty()) return;
    const Record headRecord = intern(*head);
    const Record anchorRecord = intern(*anchor);
    const Record tailRecord = intern(*tail);
    if (headRecord == anchorRecord) return;
    hasParentLinks_ = true;
    // What the head followed before is history the summary covers, which stays readable.
    if (parentOf_[headRecord] != root && parentOf_[headRecord] != anchorRecord) {
      earlier_[headRecord] = parentOf_[headRecord];
    }
    parentOf_[headRecord] = anchorRecord;
    segments_[anchorRecord] = Segment{headRecord, tailRecord};
  }

  // A message sent while the model worked, folded into the running turn.
  void queuedCommand(const Fields& f, std::size_t number) {
    const auto& attachment = f.attachment;
    const auto& uuid = f.uuid;
    if (!attachment || stringMember(*attachment, "type") != "queued_command") return;
    element mode;
    if ((*attachment)["commandMode"].get(mode) == SUCCESS && !mode.is_null()) {
      std::string_view modeText;
      if (mode.get_string().get(modeText) != SUCCESS || modeText != "prompt") return;
    }
    text_.clear();
    appendContentText((*attachment)["prompt"], text_);
    if (isOnlyWhitespaceAndNewlines(text_)) {
      text_.clear();
      return;
    }
    if (f.sessionID) id_.assign(*f.sessionID);
    busy_ = true;
    owed_ = true;
    if (uuid) lastUUID_ = intern(*uuid);
    makeMessage(uuid, "user", number, uuid);
  }

  void codexRecord(object record, std::size_t number) {
    const auto payload = objectMember(record, "payload");
    const auto type = stringMember(record, "type");
    if (!payload || !type) return;
    if (*type == "event_msg") {
      const auto event = stringMember(*payload, "type");
      if (event == "task_started") {
        busy_ = true;
      } else if (event == "task_complete" || event == "turn_aborted") {
        busy_ = false;
        reviewing_ = false;
      } else if (event == "item_completed") {
        codexCompletedItem(*payload, number);
      }
      return;
    }
    if (*type == "session_meta") {
      element base;
      if ((*payload)["history_base"].get(base) == SUCCESS && !base.is_null()) {
        throw TranscriptError::inheritedHistory();
      }
      if (const auto session = stringMember(*payload, "id")) {
        id_.assign(*session);
        revision_ = codexRevisionOf(fileName_, id_);
        // The thread's own file: the tool shows the thread from here, without messages until its
        // first turn (as a thread begun anew by an edited first prompt stands until it is sent).
        holdsConversation_ = true;
      }
      return;
    }
    if (*type != "response_item" || stringMember(*payload, "type") != "message") return;
    const auto role = stringMember(*payload, "role");
    if (role != "user" && role != "assistant") return;
    if (*role == "assistant") {
      // Only the replies Codex shows as answers: no message of another channel, no commentary
      // (a preamble before a tool call), and not the summary a compaction wrote.
      const auto channel = stringMember(*payload, "channel");
      if (channel && *channel != "final") return;
      const auto phase = stringMember(*payload, "phase");
      if (phase && *phase != "final_answer") return;
      bool summary = false;
      if (const auto metadata = objectMember(record, "metadata");
          metadata && (*metadata)["compaction_output"].get_bool().get(summary) == SUCCESS && summary) {
        return;
      }
    }
    text_.clear();
    if (*role == "user") {
      appendCodexUserText(*payload, text_);
      if (const std::vector<bool> hidden = codexHiddenItems(*payload); !hidden.empty()) {
        // Part of the message is the tool's own: the message shows the rest and keeps the id of
        // its text as recorded; with nothing left it is none.
        shown_.clear();
        appendShownCodexUserText(*payload, hidden, shown_);
        if (isOnlyWhitespaceAndNewlines(shown_)) {
          passOver(stringMember(*payload, "id"), *role, number);
          text_.clear();
          return;
        }
        showsOtherText_ = true;
      }
    } else {
      appendContentText((*payload)["content"], text_);
    }
    makeMessage(stringMember(*payload, "id"), *role, number, std::nullopt);
  }

  // An item the tool reports finished. A review runs in a thread of its own, whose request the
  // tool shows in this thread as the user's message; its result comes back as a message of the
  // tool's own (left out above).
  void codexCompletedItem(object payload, std::size_t number) {
    const auto item = objectMember(payload, "item");
    if (!item) return;
    const auto kind = stringMember(*item, "type");
    if (kind == "EnteredReviewMode") {
      reviewing_ = true;
      return;
    }
    if (kind == "ExitedReviewMode") {
      reviewing_ = false;
      return;
    }
    if (kind != "UserMessage" || !reviewing_) return;
    const auto thread = stringMember(payload, "thread_id");
    if (!thread || *thread == id_) return;
    text_.clear();
    appendRequestText((*item)["content"], text_);
    makeMessage(stringMember(*item, "id"), "user", number, std::nullopt);
  }

  // The text of a user message's input as the tool's thread history gives it: typed text as it
  // stands, attachments as the notice, a skill or a mention by its name and path.
  static void appendRequestText(simdjson::simdjson_result<element> content, std::string& out) {
    array inputs;
    if (content.get_array().get(inputs) != SUCCESS) return;
    bool any = false;
    for (element input : inputs) {
      object piece;
      if (input.get_object().get(piece) != SUCCESS) continue;
      const std::string_view type = stringMember(piece, "type").value_or("");
      std::string text;
      if (type == "text") {
        const auto typed = stringMember(piece, "text");
        if (!typed) continue;
        text = *typed;
      } else if (type == "image" || type == "local_image" || type == "audio" || type == "local_audio") {
        text = attachmentNotice;
      } else if (type == "skill" || type == "mention") {
        const auto name = stringMember(piece, "name");
        const auto path = stringMember(piece, "path");
        if (!name || !path) continue;
        text = "[参照: " + std::string(*name) + " (" + std::string(*path) + ")]";
      } else {
        continue;
      }
      if (any) out.push_back('\n');
      out += text;
      any = true;
    }
  }

  // A record the reader once made a message of (its text as recorded in `text_`) and no longer
  // does: its id then, and where it stood among the messages (Claude Code: on which record).
  void passOver(std::optional<std::string_view> recordID, std::string_view role, std::size_t number,
                std::optional<std::string_view> uuid = std::nullopt) {
    if (isOnlyWhitespaceAndNewlines(text_)) return;
    if (source_ == Agent::claude && role == "user") {
      // A paste of nothing but blanks was no message either.
      if (const auto pasted = asPasted(text_); pasted && isOnlyWhitespaceAndNewlines(pasted->text)) return;
    }
    const std::string base = recordID ? std::string(*recordID) : "line-" + std::to_string(number);
    passed_.push_back(Passed{identifierWith(hasher_, base, role, text_), messageCount(), uuid ? intern(*uuid) : none});
  }

  void makeMessage(std::optional<std::string_view> recordID, std::string_view role, std::size_t number,
                   std::optional<std::string_view> uuid) {
    // Read as the tool shows it, under the id of the text as recorded, which saved positions name.
    const bool showsOther = std::exchange(showsOtherText_, false);
    if (isOnlyWhitespaceAndNewlines(text_)) return;
    // What a later file of a Codex thread holds (a first prompt edited, a rewind) is none of what
    // the file it began in holds: its message is known by the revision too, by its line as by an
    // id of its own (a provider may give an id again that it gave before).
    std::string base = recordID ? std::string(*recordID) : "line-" + std::to_string(number);
    if (!revision_.empty()) base.insert(0, revision_ + "/");
    MessageID id = identifierWith(hasher_, base, role, text_);
    std::optional<ClaudeCodePaste::Unwrapped> pasted;
    if (source_ == Agent::claude && role == "user" && !showsOther) {
      pasted = asPasted(text_);
      // A paste of nothing but blanks is no message, as a blank message is none.
      if (pasted && isOnlyWhitespaceAndNewlines(pasted->text)) return;
    }
    if (!seen_.add(id, messageCount(), [this](std::size_t at) -> const MessageID& { return messageAt(at).id; })) {
      return;
    }
    // The text is kept as long as the message: without the room it grew by. The buffer it was
    // built in serves the next message, unless a very long one left it large.
    if (blocks_.empty() || blocks_.back().size() == blockSize) blocks_.emplace_back().reserve(blockSize);
    if (pasted) {
      blocks_.back().push_back(
          Message{std::move(id), std::string(role), std::move(pasted->text), PastedSpans(std::move(pasted->pasted))});
    } else {
      blocks_.back().push_back(Message{std::move(id), std::string(role), std::string(showsOther ? shown_ : text_)});
    }
    if (source_ == Agent::claude) blocks_.back().back().writtenAt = recordTime_;
    ++blocked_;
    if (text_.capacity() > largeText) {
      text_ = std::string();
    } else {
      text_.clear();
    }
    if (source_ == Agent::claude) {
      records_.push_back(uuid ? intern(*uuid) : none);
      promptTimes_.push_back(role == "user" && recordTime_ ? millisecondsOf(*recordTime_) : noTime);
    }
  }

  // A Claude Code message that holds text pasted into the tool's editor reads as the user pasted
  // it, without the wrapper the tool records it in, and a tag of that wrapper typed or pasted into
  // it without the mark the editor gave it; nothing when it holds neither. Its id stays that of
  // the text as recorded, which the links saved before name.
  static std::optional<ClaudeCodePaste::Unwrapped> asPasted(std::string_view recorded) {
    std::optional<ClaudeCodePaste::Unwrapped> out;
    if (recorded.find("<pasted_content") != std::string_view::npos) out = ClaudeCodePaste::unwrap(recorded);
    if (!ClaudeCodePaste::hasMarkedTag(out ? std::string_view(out->text) : recorded)) return out;
    if (!out) out = ClaudeCodePaste::Unwrapped{std::string(recorded), {}};
    out->text = ClaudeCodePaste::unmarkingTags(out->text, &out->pasted);
    return out;
  }

  // The branches of a Claude Code conversation: the records of the one the tool shows, the
  // messages of those it shows no more, and whether the file cannot tell which one it shows.
  struct Branches {
    std::vector<bool> shown;
    std::vector<PassedOverRecord> takenBack;
    std::vector<std::size_t> others;  // the indices of the messages of `takenBack`, in the order read
    // For each of `others`, when the tool first wrote elsewhere after the last record of its
    // branch (the branch below where it leaves the shown one): when that branch was left.
    std::vector<std::int64_t> othersLeftAt;
    bool grewTogether = false;
    bool ambiguous = false;
  };

  // The session that ended last named its leaf, and no session named none since: the tool resumes
  // the conversation there (or below it), also where a terminal left open on an older point of the
  // conversation wrote a branch of its own after that leaf was named.
  bool followsLastSession() const { return resumedLeaf_ != none; }

  // What the branches of a Claude Code conversation tell beside the one shown.
  void describeBranches(Conversation& out, const Branches& branches, std::vector<Message> others,
                        std::optional<std::int64_t> lastPrompt) const {
    if (source_ != Agent::claude) return;
    out.otherBranchMessages = std::move(others);
    for (const std::int64_t left : branches.othersLeftAt) {
      out.otherBranchLeftAt.push_back(
          left == noTime ? std::nullopt
                         : std::optional(std::chrono::system_clock::time_point(std::chrono::milliseconds(left))));
    }
    out.branchesGrewTogether = branches.grewTogether;
    out.followsLastSession = hasParentLinks_ && lastUUID_ && followsLastSession();
    out.lastWrittenAt = timestampOf(lastChainTime_);
    if (lastPrompt) {
      out.lastPromptAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(*lastPrompt));
    }
  }

  // Claude Code: when the tool wrote the last user message kept (of the records on `chain`; all,
  // without it), in milliseconds since 1970; nothing when its record tells no time.
  std::optional<std::int64_t> lastPromptTime(const std::vector<bool>* chain) const {
    if (source_ != Agent::claude) return std::nullopt;
    for (std::size_t i = std::min(messages_.size(), promptTimes_.size()); i-- > 0;) {
      if (chain && (records_[i] == none || !(*chain)[records_[i]])) continue;
      if (messages_[i].role != "user") continue;
      if (promptTimes_[i] == noTime) return std::nullopt;
      return promptTimes_[i];
    }
    return std::nullopt;
  }

  static std::int64_t millisecondsOf(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  }

  // The tool shows one branch: the chain that ends at the last record written, which is where it
  // goes on after a prompt withdrawn before any reply and sent again, or after a rewind ("Restore
  // conversation"); once the session that ended last named its leaf, the chain that ends at the
  // record written last below that leaf, which is where the tool resumes (two terminals on one
  // conversation, each on a branch of its own, closed one after the other; or one closed and the
  // other, left open on an older point, writing a branch beside it afterwards). What the other branches hold is
  // taken back; each such message marks the place where its branch leaves the one shown. Two
  // branches grew together when two sessions of the tool wrote to one conversation at once: a
  // branch written to after the shown one had already left it, or a session that ended on another
  // branch than the one written last. Then the file cannot tell which branch the tool shows, unless
  // the last session that ended tells (or, ClaudeCodeSessions, its running instances do).
  Branches readBranches() const {
    Branches out;
    out.shown = currentBranch();
    const std::vector<bool>& shown = out.shown;
    // Nearly every conversation has one branch, and the session that ended last was on it.
    const bool leftBehind = std::any_of(records_.begin(), records_.end(),
                                        [&](Record record) { return record != none && !shown[record]; });
    if (!leftBehind && (resumedLeaf_ == none || shown[resumedLeaf_])) return out;
    const std::size_t count = parentOf_.size();
    // The index among the messages kept of the message each shown record made.
    constexpr std::uint32_t unknown = UINT32_MAX;
    std::vector<std::uint32_t> keptAt(count, unknown);
    std::vector<bool> spoke(count, false);  // the record made a message
    std::uint32_t kept = 0;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      const Record record = records_[i];
      if (record == none) continue;
      spoke[record] = true;
      if (shown[record]) keptAt[record] = kept++;
    }
    // Each record's nearest shown ancestor (itself when shown), and for a shown record the place
    // after the nearest message at or above it; both resolved once per record, loops ending a walk.
    constexpr std::int64_t unresolved = -1, resolving = -2;
    std::vector<std::int64_t> forkOf(count, unresolved);
    std::vector<std::int64_t> placeOf(count, unresolved);
    std::vector<Record> path;
    const auto resolve = [&](Record start, std::vector<std::int64_t>& memo, const auto& own, std::uint32_t none) {
      path.clear();
      std::uint32_t value = none;
      for (Record current = start;;) {
        if (memo[current] == resolving) break;  // a loop in the links
        if (memo[current] != unresolved) {
          value = static_cast<std::uint32_t>(memo[current]);
          break;
        }
        if (const std::optional<std::uint32_t> decided = own(current)) {
          value = *decided;
          memo[current] = value;
          break;
        }
        memo[current] = resolving;
        path.push_back(current);
        const Record parent = parentOf_[current];
        if (parent == root) break;
        current = parent;
      }
      for (const Record record : path) memo[record] = value;
      return value;
    };
    const auto fork = [&](Record record) {
      return resolve(
          record, forkOf, [&](Record r) { return shown[r] ? std::optional<std::uint32_t>(r) : std::nullopt; }, root);
    };
    const auto placeAfter = [&](Record record) {
      return resolve(
          record, placeOf,
          [&](Record r) { return keptAt[r] != unknown ? std::optional<std::uint32_t>(keptAt[r] + 1) : std::nullopt; },
          0);
    };
    // Where the shown branch goes on from each shown record: the first line of a shown child
    // written after it (a run a partial compaction kept hangs below its summary, written before).
    // A branch that joins the shown one nowhere was left at the start: a rewind to before the
    // first prompt begins the conversation anew, without a parent (also after a compaction, whose
    // boundary names the record it continues). Only where the shown chain begins at a compaction
    // that names none, or at a record this file does not hold, is what hangs apart what the
    // compaction left, and it is not taken back.
    std::vector<std::uint32_t> goesOnAt(count, UINT32_MAX);
    std::uint32_t beginsAt = UINT32_MAX;
    bool beginsAtCompaction = false;
    for (Record record = 0; record < count; ++record) {
      const Record parent = parentOf_[record];
      if (!shown[record]) continue;
      if (parent == root) {
        if (lineOf_[record] != 0) beginsAt = std::min(beginsAt, lineOf_[record]);
        beginsAtCompaction = beginsAtCompaction || lineOf_[record] == 0 ||
                             std::find(compactedApart_.begin(), compactedApart_.end(), record) != compactedApart_.end();
        continue;
      }
      if (!shown[parent] || lineOf_[record] <= lineOf_[parent]) continue;
      goesOnAt[parent] = std::min(goesOnAt[parent], lineOf_[record]);
    }
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      const Record record = records_[i];
      if (record == none || shown[record]) continue;
      const std::uint32_t at = fork(record);
      if (at == root && beginsAtCompaction) continue;
      out.takenBack.push_back(PassedOverRecord{messages_[i].id, at == root ? 0 : placeAfter(at)});
      out.others.push_back(i);
      if (lineOf_[record] > (at == root ? beginsAt : goesOnAt[at])) out.grewTogether = true;
    }
    // The leaf a session named as it ended lies on a branch left behind.
    if (resumedLeaf_ != none && !shown[resumedLeaf_]) {
      const std::uint32_t at = fork(resumedLeaf_);
      std::size_t steps = 0;
      for (Record current = resumedLeaf_; current != at && current != root && steps < count; ++steps) {
        if (spoke[current]) {
          out.grewTogether = true;
          break;
        }
        current = parentOf_[current];
      }
    }
    out.othersLeftAt = leftTimes(shown, out.others);
    std::stable_sort(out.takenBack.begin(), out.takenBack.end(),
                     [](const PassedOverRecord& a, const PassedOverRecord& b) { return a.place < b.place; });
    out.ambiguous = out.grewTogether && !followsLastSession();
    return out;
  }

  // For the messages `others` (indices of messages on branches not shown): when their branch was
  // left, the time of the first record written after the last record below where the branch
  // leaves the shown one, and later than each of them (two terminals append as they go, so a
  // record of another one's turn can stand after a reply begun before it); noTime where no later
  // record tells such a time.
  std::vector<std::int64_t> leftTimes(const std::vector<bool>& shown, const std::vector<std::size_t>& others) const {
    const std::size_t count = parentOf_.size();
    // The records in the order they were written.
    std::vector<Record> written;
    for (Record record = 0; record < count; ++record) {
      if (lineOf_[record] != 0) written.push_back(record);
    }
    std::sort(written.begin(), written.end(), [&](Record a, Record b) { return lineOf_[a] < lineOf_[b]; });
    // The last line written below each record not shown (itself included), children first.
    std::vector<std::uint32_t> lastBelow(count, 0);
    // The latest time told below each record not shown (itself included).
    std::vector<std::int64_t> latestBelow(count, noTime);
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      const Record record = *it;
      if (shown[record]) continue;
      lastBelow[record] = std::max(lastBelow[record], lineOf_[record]);
      latestBelow[record] = std::max(latestBelow[record], timeOf_[record]);
      const Record parent = parentOf_[record];
      if (parent != root && !shown[parent]) {
        lastBelow[parent] = std::max(lastBelow[parent], lastBelow[record]);
        latestBelow[parent] = std::max(latestBelow[parent], latestBelow[record]);
      }
    }
    // The first time told at or after each place in `written` (records without a time are
    // passed over), so that each message finds its branch's time in one step.
    std::vector<std::int64_t> timeFrom(written.size() + 1, noTime);
    for (std::size_t k = written.size(); k-- > 0;) {
      timeFrom[k] = timeOf_[written[k]] != noTime ? timeOf_[written[k]] : timeFrom[k + 1];
    }
    // The record where each record's branch leaves the shown one (the record itself, when its
    // parent is shown or it has none), resolved once per record; a loop in the links ends a walk.
    constexpr Record unresolved = root - 1;
    std::vector<Record> topOf(count, unresolved);
    std::vector<Record> path;
    const auto top = [&](Record start) {
      path.clear();
      Record found = start;
      for (Record current = start; path.size() <= count;) {
        if (topOf[current] != unresolved) {
          found = topOf[current];
          break;
        }
        path.push_back(current);
        const Record parent = parentOf_[current];
        found = current;
        if (parent == root || shown[parent]) break;
        current = parent;
      }
      for (const Record record : path) topOf[record] = found;
      return found;
    };
    // Each branch's time, found once: the records after its last one are looked at in order until
    // one is later than the branch (nearly always the first that tells a time).
    std::unordered_map<Record, std::int64_t> leftOf;
    std::vector<std::int64_t> out;
    out.reserve(others.size());
    for (const std::size_t i : others) {
      const Record branch = top(records_[i]);
      auto [found, added] = leftOf.try_emplace(branch, noTime);
      if (added) {
        const std::uint32_t last = lastBelow[branch];
        auto k = static_cast<std::size_t>(
            std::upper_bound(written.begin(), written.end(), last,
                             [&](std::uint32_t line, Record record) { return line < lineOf_[record]; }) -
            written.begin());
        for (; k < written.size() && timeFrom[k] != noTime; ++k) {
          if (timeFrom[k] > latestBelow[branch]) {
            found->second = timeFrom[k];
            break;
          }
        }
      }
      out.push_back(found->second);
    }
    return out;
  }

  // Where the tool resumes after the session that ended last named its leaf: that leaf, or, once
  // another session went on from it (a second terminal resumed there and wrote, and closed before
  // the first did), the record written last below it: the tool shows what was written after the
  // leaf named.
  std::uint32_t resumedFrom() const {
    const std::size_t count = parentOf_.size();
    if (resumedLeaf_ >= count) return resumedLeaf_;
    // Whether each record lies below the leaf named: 0 not known yet, 1 below, 2 not.
    std::vector<std::uint8_t> below(count, 0);
    below[resumedLeaf_] = 1;
    std::vector<Record> path;
    Record last = resumedLeaf_;
    for (Record record = 0; record < count; ++record) {
      Record current = record;
      while (current != root && below[current] == 0 && path.size() < count) {
        path.push_back(current);
        current = parentOf_[current];
      }
      const std::uint8_t found = current != root && below[current] == 1 ? 1 : 2;
      for (const Record on : path) below[on] = found;
      path.clear();
      if (below[record] == 1 && lineOf_[record] > lineOf_[last]) last = record;
    }
    return last;
  }

  // The records on the chain of parents that ends at the last record, as the tool links them
  // after a partial compaction, and the history each compaction covers. Every record is taken
  // once and every summary turns the walk to its kept run once, however the file links them (a
  // run that ends at its own summary, two summaries whose runs end at each other).
  std::vector<bool> currentBranch() const {
    std::vector<bool> chain(parentOf_.size());
    std::vector<bool> turned(segments_.empty() ? 0 : parentOf_.size());  // summaries whose run was taken
    std::vector<Record> later;  // where the walk goes on once it ends
    const auto walk = [&](Record current) {
      bool fromHead = false;
      while (!chain[current]) {
        if (!fromHead && !segments_.empty() && !turned[current]) {
          // A summary reached from what followed it: the run kept beside it comes first.
          if (const auto found = segments_.find(current); found != segments_.end() && !chain[found->second.tail]) {
            turned[current] = true;
            later.push_back(current);
            current = found->second.tail;
            continue;
          }
        }
        chain[current] = true;
        if (!earlier_.empty()) {
          if (const auto found = earlier_.find(current); found != earlier_.end()) later.push_back(found->second);
        }
        const Record parent = parentOf_[current];
        if (parent == root) return;
        if (!segments_.empty()) {
          const auto found = segments_.find(parent);
          fromHead = found != segments_.end() && found->second.head == current;
        }
        current = parent;
      }
    };
    walk(followsLastSession() ? resumedFrom() : *lastUUID_);
    while (!later.empty()) {
      const Record next = later.back();
      later.pop_back();
      walk(next);
    }
    return chain;
  }

  // The records passed over, with their places among the messages kept (all, without `chain`).
  std::vector<PassedOverRecord> passedOverOn(const std::vector<bool>* chain) const {
    std::vector<PassedOverRecord> out;
    if (passed_.empty()) return out;
    const auto kept = [&](Record record) { return !chain || (record != none && (*chain)[record]); };
    std::size_t message = 0;
    std::size_t place = 0;
    for (const Passed& passed : passed_) {
      for (; message < passed.before; ++message) {
        if (!chain || kept(records_[message])) ++place;
      }
      if (kept(passed.record)) out.push_back(PassedOverRecord{passed.id, place});
    }
    return out;
  }

  // Keeps the messages of the records on `chain`.
  void keepCurrentBranch(const std::vector<bool>& chain) {
    std::vector<Message>& all = messages_.edit();
    std::vector<Message> kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (records_[i] != none && chain[records_[i]]) kept.push_back(std::move(all[i]));
    }
    seen_.clear();
    messages_ = std::move(kept);
  }

  // The messages read are added in blocks and gathered into one list of their exact size once
  // feeding stops: a list grown by doubling holds up to twice its size, and more while it moves
  // to a larger one or to its exact size.
  static constexpr std::size_t blockSize = 4096;
  std::size_t messageCount() const { return messages_.size() + blocked_; }
  const Message& messageAt(std::size_t index) const {
    if (index < messages_.size()) return messages_[index];
    index -= messages_.size();
    return blocks_[index / blockSize][index % blockSize];
  }
  void gather() {
    if (blocked_ == 0) return;
    std::vector<Message> all;
    all.reserve(messageCount());
    if (!messages_.empty()) {
      std::vector<Message>& before = messages_.edit();  // copied first while another list shares it
      std::move(before.begin(), before.end(), std::back_inserter(all));
    }
    for (auto& block : blocks_) std::move(block.begin(), block.end(), std::back_inserter(all));
    blocks_.clear();
    blocked_ = 0;
    messages_ = std::move(all);
  }

  Agent source_;
  std::string id_;
  // Codex: the name of the file read, and the revision of the thread it holds (none: the file the
  // thread began in).
  std::string fileName_;
  std::string revision_;
  bool busy_ = false;
  MessageList messages_;
  std::vector<std::vector<Message>> blocks_;
  std::size_t blocked_ = 0;
  MessageIndex seen_;
  // Claude Code: the record each message came from, the parent of every record and the line it was
  // written on. Record uuids are interned as numbers.
  using Record = std::uint32_t;
  static constexpr Record none = UINT32_MAX;  // a message from a record without uuid
  static constexpr Record root = UINT32_MAX;  // the parent of a record without one

  Record intern(std::string_view uuid) {
    const auto found = recordNumbers_.find(uuid);
    if (found != recordNumbers_.end()) return found->second;
    const auto number = static_cast<Record>(uuids_.size());
    recordNumbers_.emplace(uuids_.emplace_back(uuid), number);
    parentOf_.push_back(root);
    kindOf_.push_back(RecordKind::message);
    lineOf_.push_back(0);
    timeOf_.push_back(noTime);
    return number;
  }

  std::deque<std::string> uuids_;  // stable storage for the keys below
  std::unordered_map<std::string_view, Record> recordNumbers_;
  std::vector<Record> parentOf_;  // root when the record has no parent link or an empty one
  std::vector<RecordKind> kindOf_;  // per record: the local commands' records and their caveats
  std::vector<std::uint32_t> lineOf_;  // per record: the line it was written on (0: not seen)
  std::vector<std::int64_t> timeOf_;   // per record: when the tool wrote it (noTime: untold)
  std::vector<Record> records_;        // per message
  // Claude Code, per message: when the tool wrote a user message (milliseconds since 1970), or
  // noTime (a reply, or a record that tells no time).
  static constexpr std::int64_t noTime = INT64_MIN;
  std::vector<std::int64_t> promptTimes_;
  std::optional<std::chrono::system_clock::time_point> recordTime_;  // of the record being read
  // The runs that partial compactions kept, by their anchor, and what each run's head followed.
  struct Segment {
    Record head;
    Record tail;
  };
  std::unordered_map<Record, Segment> segments_;
  std::unordered_map<Record, Record> earlier_;
  // The records an earlier reading made messages of, which are none now; `before` is the number
  // of messages read before each.
  struct Passed {
    MessageID id;
    std::size_t before;
    Record record;
  };
  std::vector<Passed> passed_;
  bool owed_ = false;  // a user's record came after the model's last reply
  bool hasParentLinks_ = false;
  std::optional<Record> lastUUID_;
  Record resumedLeaf_ = none;  // the leaf named by the last session that ended, if any
  std::uint32_t lastChainLine_ = 0;  // the line of the last record of the chains
  std::string lastChainTime_;        // and when the tool wrote it ("timestamp"), as written
  // Compaction boundaries that name no record they continue.
  std::vector<Record> compactedApart_;
  // Codex: between the start and the end of a review that runs in a thread of its own.
  bool reviewing_ = false;
  // The file is a conversation of the agent's tool (Codex: the thread's session record; Claude
  // Code: a record of its conversation), which the tool shows even without messages.
  bool holdsConversation_ = false;

  simdjson::dom::parser json_;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratchCapacity_ = 0;
  std::string text_;
  // The text a user message shows when it is not its text as recorded (`showsOtherText_`): a
  // Codex message with items of the tool's own, a Claude Code custom command as typed.
  std::string shown_;
  bool showsOtherText_ = false;
  static constexpr std::size_t largeText = 64 * 1024;
  digest::Sha256 hasher_;
};

// Hands `parser` every line of [begin, end) that a line end closes, numbering them on from
// `number`; the first line end is searched from `scanFrom`. Returns where the unclosed rest begins.
const char* feedLines(Parser& parser, const char* begin, const char* scanFrom, const char* end, const char* readableEnd,
                      std::size_t& number) {
  const char* start = begin;
  const char* p = scanFrom;
  for (;;) {
    const char* lineEnd = findLineEnd(p, end);
    if (lineEnd == end) return start;
    parser.line(start, static_cast<std::size_t>(lineEnd - start), readableEnd, number);
    ++number;
    start = p = lineEnd + 1;
  }
}

// ---- Files.

[[noreturn]] void throwFileError(int code, const std::string& path, std::string_view what) {
  throw std::system_error(code, std::generic_category(), std::string(what) + " the conversation file “" + path + "”");
}

[[noreturn]] void throwNotRegularFile(const struct stat& info, const std::string& path) {
  throw std::system_error(S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP, std::generic_category(),
                          "Couldn't read the conversation file “" + path + "” because it is not a regular file");
}

// A read buffer whose last `padding` bytes are never filled, for the JSON parser's look-ahead.
struct ReadBuffer {
  explicit ReadBuffer(std::size_t size) : bytes(std::make_unique<char[]>(size + padding)), capacity(size) {}
  void grow(std::size_t size, std::size_t keep) {
    auto larger = std::make_unique<char[]>(size + padding);
    std::memcpy(larger.get(), bytes.get(), keep);
    bytes = std::move(larger);
    capacity = size;
  }
  char* data() const { return bytes.get(); }
  const char* readableEnd() const { return bytes.get() + capacity + padding; }

  std::unique_ptr<char[]> bytes;
  std::size_t capacity;
};

std::string absolutePath(std::string_view path) {
  if (path.starts_with('/')) return path::standardize(path);
  return path::standardize(path::appending(std::filesystem::current_path().string(), path));
}

}  // namespace

struct ReadingState::Impl {
  Impl(Agent source, std::string_view fallbackID) : parser(source, fallbackID) {}
  Parser parser;
  std::size_t number = 1;
};

const std::size_t ReadingState::padding = TranscriptReader::padding;

ReadingState::ReadingState(Agent source, std::string_view fallbackID)
    : impl_(std::make_unique<Impl>(source, fallbackID)) {}

ReadingState::ReadingState(const ReadingState& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

ReadingState::~ReadingState() = default;

const char* ReadingState::feed(const char* begin, const char* end, const char* readableEnd) {
  return feedLines(impl_->parser, begin, begin, end, readableEnd, impl_->number);
}

void ReadingState::release() { impl_->parser.release(); }

Conversation ReadingState::result(std::string_view rest, std::string_view title) const {
  if (rest.empty()) return impl_->parser.result(title);
  Parser last(impl_->parser);
  last.line(rest.data(), rest.size(), rest.data() + rest.size(), impl_->number);
  return last.finish(title);
}

Conversation parse(std::string_view text, Agent source, std::string_view fallbackID, std::string_view title) {
  Parser parser(source, fallbackID);
  std::size_t number = 1;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* rest = feedLines(parser, begin, begin, end, end, number);
  parser.line(rest, static_cast<std::size_t>(end - rest), end, number);
  return parser.finish(title);
}

Conversation read(std::string_view path, Agent source) {
  const std::string given(path);
  const std::string absolute = absolutePath(path);

  struct stat info {};
  if (::stat(given.c_str(), &info) != 0) throwFileError(errno, absolute, "Couldn't open");
  if (!S_ISREG(info.st_mode)) throwNotRegularFile(info, absolute);
  if (static_cast<std::uint64_t>(info.st_size) > maximumFileSize) throw TranscriptError::tooLarge();

  // Opening without blocking and checking again keeps a file swapped for a FIFO meanwhile from
  // stalling the read.
  const int fd = ::open(given.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throwFileError(errno, absolute, "Couldn't open");
  files::countFileOpened();
  const FileDescriptor file(fd);
  if (::fstat(fd, &info) != 0) throwFileError(errno, absolute, "Couldn't read");
  if (!S_ISREG(info.st_mode)) throwNotRegularFile(info, absolute);

  // The file is read in chunks, each closed line parsed as soon as it is complete. The outcome is
  // that of reading the whole file first: a read failure or growth past the limit comes before
  // invalid UTF-8, which comes before any parse failure. A line that parses has been checked for
  // UTF-8 by the JSON parser; once a line fails, the text from there on is checked separately,
  // and the failure only remembered while the rest is read.
  Parser parser(source, absolute);
  std::optional<TranscriptError> failure;
  bool checkingUTF8 = true;
  auto accept = [&](const char* begin, const char* end, const char* scanFrom, const char* readableEnd,
                    std::size_t& number, bool last) {
    if (!failure) {
      try {
        if (last) {
          parser.line(begin, static_cast<std::size_t>(end - begin), readableEnd, number);
        } else {
          feedLines(parser, begin, scanFrom, end, readableEnd, number);
        }
        return;
      } catch (const TranscriptError& error) {
        failure = error;
      }
    }
    if (checkingUTF8 && !simdjson::validate_utf8(begin, static_cast<std::size_t>(end - begin))) {
      failure = TranscriptError::invalidUTF8();
      checkingUTF8 = false;
    }
  };

  const std::uint64_t readLimit = maximumFileSize + 1;
  ReadBuffer buffer(std::clamp<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, 4096, readChunk));
  std::size_t held = 0;  // bytes at the buffer's start: an unclosed line, free of line ends
  std::uint64_t total = 0;
  std::size_t number = 1;
  for (;;) {
    if (held == buffer.capacity) {
      buffer.grow(static_cast<std::size_t>(std::min<std::uint64_t>(2 * buffer.capacity, readLimit)), held);
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.capacity - held, readLimit - total));
    const ssize_t count = ::read(fd, buffer.data() + held, want);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwFileError(errno, absolute, "Couldn't read");
    }
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    if (total > maximumFileSize) throw TranscriptError::tooLarge();

    char* begin = buffer.data();
    char* end = begin + held + count;
    const char* closed = pastLastLineEnd(begin + held, end);
    if (!closed) {
      held += static_cast<std::size_t>(count);
      continue;
    }
    accept(begin, closed, begin + held, buffer.readableEnd(), number, false);
    held = static_cast<std::size_t>(end - closed);
    std::memmove(begin, closed, held);
  }
  accept(buffer.data(), buffer.data() + held, buffer.data(), buffer.readableEnd(), number, true);
  if (failure) throw *failure;
  return parser.finish(path::deletingExtension(path::lastComponent(absolute)));
}

std::optional<std::chrono::system_clock::time_point> claudeRecordTime(std::string_view text) {
  return timestampOf(text);
}

}  // namespace TranscriptReader

}  // namespace kelvo
