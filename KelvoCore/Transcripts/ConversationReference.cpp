/*
 * Derives a conversation reference's shortened id, key and file URL, and converts it to and from
 * JSON. The writer and the reader spell the same member names separately, so a name changed in one
 * must change in the other.
 */
#include "KelvoCore/Transcripts/ConversationReference.h"

#include <algorithm>

#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"

namespace kelvo {

std::string shortID(std::string_view id) {
  constexpr std::size_t shown = 8;
  // Printable ASCII, as a session id nearly always is, is a character a byte: the text is not
  // segmented for it (a catalog scan names thousands of transcripts so).
  if (std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    // The minimum keeps the unsigned subtraction from wrapping: 12 characters start at offset 4, 3
    // start at offset 0, and an empty id stays empty.
    return std::string(id.substr(id.size() - std::min(id.size(), shown)));
  }
  const std::size_t count = text::graphemeCount(id);
  if (count <= shown) return std::string(id);
  // Of 10 graphemes the first 2 are measured in bytes and skipped, so the cut falls between
  // characters, not inside a multi-byte one.
  return std::string(id.substr(text::graphemePrefix(id, count - shown).size()));
}

std::string conversationKey(Agent agent, std::string_view sessionID) {
  std::string key(rawValue(agent));
  key.push_back(':');
  key.append(sessionID);
  return key;
}

std::string ConversationReference::id() const { return conversationKey(agent, sessionID); }

std::string ConversationReference::fileURL() const { return url::fileURL(transcriptPath); }

ConversationReference ConversationReference::withTitle(std::string newTitle) const {
  auto copy = *this;
  copy.title = std::move(newTitle);
  return copy;
}

void to_json(json::Json& j, const ConversationReference& r) {
  j = json::Json::object();
  j["agent"] = r.agent;
  j["sessionID"] = r.sessionID;
  j["title"] = r.title;
  j["transcriptPath"] = r.transcriptPath;
  // An absent value leaves its member out instead of writing null; desktopSessionID below follows
  // the same rule, and from_json reads both as optional.
  if (r.workingDirectory) j["workingDirectory"] = *r.workingDirectory;
  j["modifiedAt"] = json::encodeDate(r.modifiedAt);
  if (r.desktopSessionID) j["desktopSessionID"] = *r.desktopSessionID;
}

void from_json(const json::Json& j, ConversationReference& r) {
  json::requireObject(j, "conversation reference");
  json::requireMember(j, "agent").get_to(r.agent);
  r.sessionID = json::requireString(j, "sessionID");
  r.title = json::requireString(j, "title");
  r.transcriptPath = json::requireString(j, "transcriptPath");
  r.workingDirectory = json::optionalString(j, "workingDirectory");
  r.modifiedAt = json::requireDate(j, "modifiedAt");
  r.desktopSessionID = json::optionalString(j, "desktopSessionID");
}

}  // namespace kelvo
