/*
 * Turns agents and messages into JSON and back, derives message identifiers from their content,
 * and words the transcript errors. The spellings that rawValue writes are the ones
 * agentFromRawValue accepts, so a change to one must be made to both or stored records stop
 * decoding.
 */
#include "KelvoCore/Conversation.h"

#include "KelvoCore/Digest.h"

namespace kelvo {

std::string_view rawValue(Agent agent) { return agent == Agent::codex ? "codex" : "claude"; }

// The match is exact and case-sensitive: "codex" is accepted, while the display form "Codex" gives
// nothing.
std::optional<Agent> agentFromRawValue(std::string_view raw) {
  if (raw == "codex") return Agent::codex;
  if (raw == "claude") return Agent::claude;
  return std::nullopt;
}

std::string_view label(Agent agent) { return agent == Agent::codex ? "Codex" : "Claude"; }

Agent other(Agent agent) { return agent == Agent::codex ? Agent::claude : Agent::codex; }

void to_json(json::Json& j, Agent agent) { j = std::string(rawValue(agent)); }

void from_json(const json::Json& j, Agent& agent) {
  if (!j.is_string()) throw json::DecodingError("agent is not a string");
  const auto parsed = agentFromRawValue(j.get_ref<const std::string&>());
  if (!parsed) throw json::DecodingError("unknown agent \"" + j.get<std::string>() + "\"");
  // Assigned after both checks, so a failed decode leaves the caller's agent unchanged.
  agent = *parsed;
}

void to_json(json::Json& j, const Message& message) {
  // Starting from a new object drops whatever `j` held before.
  j = json::Json::object();
  j["id"] = message.id;
  j["role"] = message.role;
  j["text"] = message.text;
}

void from_json(const json::Json& j, Message& message) {
  message.id = json::requireString(j, "id");
  message.role = json::requireString(j, "role");
  message.text = json::requireString(j, "text");
}

// The result is `base`, a colon and the hash of role, line feed and text. The line feed keeps the
// two parts apart: "ab" with "c" hashes differently from "a" with "bc". Equal base, role and text
// give the same identifier.
std::string messageIdentifier(std::string_view base, std::string_view role, std::string_view text) {
  std::string material;
  material.reserve(role.size() + 1 + text.size());
  material.append(role).push_back('\n');
  material.append(text);
  std::string id(base);
  id.push_back(':');
  id += digest::sha256Hex(material);
  return id;
}

namespace {
// `line` appears in the malformedLine sentence alone; the other kinds ignore it.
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
    : kind_(kind), line_(line), text_(errorText(kind, line)) {}

}  // namespace kelvo
