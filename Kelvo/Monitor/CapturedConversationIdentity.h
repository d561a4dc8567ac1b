#pragma once
// How a completed "/kelvo" capture names the conversation it was typed in: a Claude Code page by
// its desktop session id, or a Codex transcript found on disk.

#include <optional>
#include <string>
#include <variant>

#include "KelvoCore/Transcripts/ConversationReference.h"

namespace kelvo {

class CapturedConversationIdentity {
 public:
  enum class Kind { claudeDesktopID, codexReference };

  // "local_" and a UUID: the Claude Code conversation shown in the Claude desktop app.
  static CapturedConversationIdentity claudeDesktopID(std::string desktopSessionID) {
    return CapturedConversationIdentity(std::move(desktopSessionID));
  }
  static CapturedConversationIdentity codexReference(ConversationReference reference) {
    return CapturedConversationIdentity(std::move(reference));
  }

  Kind kind() const { return value_.index() == 0 ? Kind::claudeDesktopID : Kind::codexReference; }
  const std::string* desktopSessionID() const { return std::get_if<std::string>(&value_); }
  const ConversationReference* reference() const { return std::get_if<ConversationReference>(&value_); }

  bool operator==(const CapturedConversationIdentity&) const = default;

 private:
  explicit CapturedConversationIdentity(std::string id) : value_(std::move(id)) {}
  explicit CapturedConversationIdentity(ConversationReference reference) : value_(std::move(reference)) {}
  std::variant<std::string, ConversationReference> value_;
};

}  // namespace kelvo
