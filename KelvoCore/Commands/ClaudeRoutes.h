#pragma once
// Page addresses of the Claude desktop app (Claude Code conversations and regular chats), and
// content-free descriptions of addresses, identifiers and accessibility values for diagnostics.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvo {

// Where a page address on Claude's web host points, seen as a Claude Code page.
class ClaudeCodeRoute {
 public:
  enum class Kind { conversation, newConversation, unsupported };

  ClaudeCodeRoute() = default;  // unsupported
  static ClaudeCodeRoute conversation(std::string desktopSessionID);
  static ClaudeCodeRoute newConversation();
  static ClaudeCodeRoute unsupported() { return {}; }

  Kind kind() const { return kind_; }
  // "local_" and a UUID as written in the address; only for a conversation.
  std::optional<std::string> desktopSessionID() const;

  bool operator==(const ClaudeCodeRoute&) const = default;

 private:
  Kind kind_ = Kind::unsupported;
  std::string desktopSessionID_;
};

// Parses a page address. Never fails: anything that does not qualify is unsupported. Only the
// scheme, host, credentials, port and percent-encoded path count; query and fragment are ignored.
ClaudeCodeRoute claudeCodeRoute(std::string_view url);

// The page address of a Claude Code conversation; claudeCodeRoute() parses it back to the id.
std::string claudeCodeConversationURL(std::string_view desktopSessionID);

// Where a page address on Claude's web host points, seen as a regular chat. The chat's
// identifier is not kept.
enum class ClaudeChatRoute { newChat, conversation, unsupported };

ClaudeChatRoute claudeChatRoute(std::string_view url);

// One line describing the address's structure without its host, path or identifiers.
std::string claudeChatRouteDiagnosticSummary(std::string_view url);

// Number of non-overlapping UUID-shaped runs of hexadecimal digits and hyphens in `text`.
std::size_t uuidPatternCount(std::string_view text);

// Content-free descriptions of copied links and identifiers.
namespace ConversationRouteDiagnostic {

std::string identifier(std::string_view text);
std::string url(std::string_view text);

}  // namespace ConversationRouteDiagnostic

// Content-free descriptions of accessibility values.
namespace DiagnosticSummary {

// The roles that diagnostics may name as they are.
bool isKnownRole(std::string_view role);

std::string role(const std::optional<std::string>& role);
std::string classes(const std::optional<std::vector<std::string>>& classes);
std::string label(const std::optional<std::string>& label, const std::unordered_set<std::string>& knownLabels);
// The class of an editor text as the Return diagnostics name it, without its content.
std::string command(std::string_view text);

}  // namespace DiagnosticSummary

}  // namespace kelvo
