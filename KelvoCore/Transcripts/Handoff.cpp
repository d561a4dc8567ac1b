#include "KelvoCore/Transcripts/Handoff.h"

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Transcripts/RelayFormatter.h"
#include "KelvoCore/Support/Url.h"

namespace kelvo {
namespace {

// A decoded path holding a NUL would name a shorter path than the one shown ("x.jsonl%00.txt"
// opens "x.jsonl"); other control characters (C0, DEL, C1) have no place in a transcript path.
// An instruction may run over several lines: with `textWhitespace`, tab, the line breaks (LF, VT,
// FF, CR) and NEL pass, as in a note typed by hand; a NUL, an escape or the like still does not,
// for it would reach the other agent's editor or the Codex tool's argument as it stands.
bool hasControlCharacter(std::string_view text, bool textWhitespace = false) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (textWhitespace && byte >= 0x09 && byte <= 0x0d) continue;
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (textWhitespace && next == 0x85) continue;
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<HandoffRequest> HandoffRequest::fromURL(std::string_view text) {
  const auto components = url::parse(text);
  if (!components || components->scheme != "kelvo") return std::nullopt;
  if (components->host != "handoff") return std::nullopt;
  const auto items = components->queryItems().value_or(std::vector<url::QueryItem>{});

  struct Found {
    const url::QueryItem* item = nullptr;
  };
  std::map<std::string_view, Found> found{{"source", {}}, {"file", {}}, {"instruction", {}}, {"session_id", {}}};
  for (const auto& item : items) {
    const auto it = found.find(item.name);
    if (it == found.end()) continue;
    if (it->second.item) return std::nullopt;
    it->second.item = &item;
  }
  const url::QueryItem* source = found["source"].item;
  const url::QueryItem* file = found["file"].item;
  const url::QueryItem* sessionID = found["session_id"].item;
  const url::QueryItem* instruction = found["instruction"].item;

  HandoffRequest request;
  if (!source || !source->value) return std::nullopt;
  const auto agent = agentFromRawValue(*source->value);
  if (!agent) return std::nullopt;
  request.source = *agent;

  if (file && file->value && !file->value->empty()) {
    if (file->value->front() != '/' || hasControlCharacter(*file->value)) return std::nullopt;
    request.file = *file->value;
  }
  if (sessionID) {
    if (!sessionID->value || !digest::isUUID(*sessionID->value) || !request.file) {
      return std::nullopt;
    }
    request.sessionID = *sessionID->value;
  }
  if (instruction && instruction->value) {
    if (hasControlCharacter(*instruction->value, true)) return std::nullopt;
    request.instruction = *instruction->value;
  }
  return request;
}

std::string HandoffState::key(Agent source, std::string_view conversationID, Agent destination,
                              std::string_view destinationConversation) {
  return json::encode(json::Json::array({std::string(rawValue(source)), std::string(conversationID),
                                         std::string(rawValue(destination)), std::string(destinationConversation)}));
}

std::string HandoffState::directionKey(Agent source, Agent destination) {
  return std::string(rawValue(source)) + ":" + std::string(rawValue(destination));
}

void to_json(json::Json& j, const HandoffState& state) {
  j = json::Json::object();
  j["checkpoints"] = state.checkpoints;
  j["lastDestinations"] = state.lastDestinations;
}

void from_json(const json::Json& j, HandoffState& state) {
  json::requireObject(j, "hand-off state");
  state.checkpoints = json::requireStringMap(j, "checkpoints");
  state.lastDestinations = json::requireStringMap(j, "lastDestinations");
}

namespace HandoffFormatter {

std::string render(Agent source, Agent, std::string_view, std::span<const Message> messages,
                   std::string_view instruction, const std::optional<std::string>& assistantLabel) {
  return RelayFormatter::render(source, messages, instruction, assistantLabel);
}

}  // namespace HandoffFormatter
}  // namespace kelvo
