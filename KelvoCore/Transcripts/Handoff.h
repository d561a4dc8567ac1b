#pragma once
// The application's hand-off URL ("kelvo://handoff?source=…&file=…&session_id=…&instruction=…"),
// the older per-direction checkpoint file (read only) and its formatter.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Support/Json.h"

namespace kelvo {

struct HandoffRequest {
  Agent source = Agent::codex;
  std::optional<std::string> file;       // absolute transcript path, as given (not standardized)
  std::optional<std::string> sessionID;  // a UUID text as given; only together with `file`
  std::string instruction;               // as given, not trimmed; empty when absent

  // The request a URL carries, or none when the URL breaks any rule.
  static std::optional<HandoffRequest> fromURL(std::string_view url);

  bool operator==(const HandoffRequest&) const = default;
};

// Per-direction progress of older versions ("Kelvo/state.json").
struct HandoffState {
  std::map<std::string, std::string> checkpoints;       // conversation direction -> message id
  std::map<std::string, std::string> lastDestinations;  // agent direction -> conversation id

  // The conversation-direction key: the JSON array text of the four strings, as the platform's
  // encoder writes it ("/" escaped).
  static std::string key(Agent source, std::string_view conversationID, Agent destination,
                         std::string_view destinationConversation);
  // "codex:claude" and the like.
  static std::string directionKey(Agent source, Agent destination);

  bool operator==(const HandoffState&) const = default;
};

void to_json(json::Json& j, const HandoffState& state);
void from_json(const json::Json& j, HandoffState& state);  // throws json::DecodingError

namespace HandoffFormatter {

// The transfer text; `destination` and `title` play no part.
std::string render(Agent source, Agent destination, std::string_view title, std::span<const Message> messages,
                   std::string_view instruction, const std::optional<std::string>& assistantLabel = std::nullopt);

}  // namespace HandoffFormatter
}  // namespace kelvo
