#pragma once
// The two agents, transcript messages and conversations as read.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Support/Json.h"

namespace kelvo {

enum class Agent { codex, claude };

inline constexpr std::array<Agent, 2> allAgents{Agent::codex, Agent::claude};

std::string_view rawValue(Agent agent);
std::optional<Agent> agentFromRawValue(std::string_view raw);
std::string label(Agent agent);  // the name shown to people: "Codex", "Claude"
Agent other(Agent agent);

void to_json(json::Json& j, Agent agent);
void from_json(const json::Json& j, Agent& agent);  // throws json::DecodingError

struct Message {
  std::string id;
  std::string role;
  std::string text;
  bool operator==(const Message&) const = default;
};

void to_json(json::Json& j, const Message& message);
void from_json(const json::Json& j, Message& message);

struct Conversation {
  std::string id;
  Agent source = Agent::codex;
  std::string title;
  std::vector<Message> messages;
  bool isBusy = false;
  bool hasAmbiguousBranches = false;
  bool operator==(const Conversation&) const = default;
};

}  // namespace kelvo

template <>
struct std::hash<kelvo::Agent> {
  std::size_t operator()(kelvo::Agent a) const noexcept { return static_cast<std::size_t>(a); }
};
