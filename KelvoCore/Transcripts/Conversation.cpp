#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo {

std::string_view rawValue(Agent agent) { return agent == Agent::codex ? "codex" : "claude"; }

std::optional<Agent> agentFromRawValue(std::string_view raw) {
  if (raw == "codex") return Agent::codex;
  if (raw == "claude") return Agent::claude;
  return std::nullopt;
}

std::string label(Agent agent) { return agent == Agent::codex ? "Codex" : "Claude"; }

Agent other(Agent agent) { return agent == Agent::codex ? Agent::claude : Agent::codex; }

void to_json(json::Json& j, Agent agent) { j = std::string(rawValue(agent)); }

void from_json(const json::Json& j, Agent& agent) {
  if (!j.is_string()) throw json::DecodingError("agent is not a string");
  const auto parsed = agentFromRawValue(j.get_ref<const std::string&>());
  if (!parsed) throw json::DecodingError("unknown agent \"" + j.get<std::string>() + "\"");
  agent = *parsed;
}

void to_json(json::Json& j, const Message& message) {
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

}  // namespace kelvo
