#pragma once
// A transcript on disk, as the catalog names it. Stored in the relay records.

#include <optional>
#include <string>

#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Support/Json.h"

namespace kelvo {

struct ConversationReference {
  Agent agent = Agent::codex;
  std::string sessionID;
  std::string title;
  std::string transcriptPath;  // absolute, standardized
  std::optional<std::string> workingDirectory;
  json::Date modifiedAt{};
  std::optional<std::string> desktopSessionID;  // Claude Code only: "local_…"

  // The conversation key: agent raw value, ":" and session id.
  std::string id() const;
  const std::string& path() const { return transcriptPath; }
  std::string fileURL() const;
  ConversationReference withTitle(std::string newTitle) const;

  bool operator==(const ConversationReference&) const = default;
};

// The part of an id shown beside a title: its last 8 characters (all of it when shorter). Codex
// thread ids are time-ordered (UUID v7), so threads begun within a minute share their first ones.
std::string shortID(std::string_view id);

// The conversation key of any agent and session id.
std::string conversationKey(Agent agent, std::string_view sessionID);

void to_json(json::Json& j, const ConversationReference& reference);
void from_json(const json::Json& j, ConversationReference& reference);  // throws json::DecodingError

}  // namespace kelvo
