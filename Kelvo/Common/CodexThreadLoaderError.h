#pragma once
// The failure of a Codex app-server connection or thread read: a complete user text and what went
// wrong, for callers that act on it (the text is for people, the kind for code).

#include <string>
#include <string_view>

#include "KelvoCore/Support/UserTextError.h"

namespace kelvo {

class CodexThreadLoaderError : public UserTextError {
 public:
  // `replyFailed`: the turn that answers a delivered message ended other than completed.
  // `noAppServer`: no Codex app-server serves the Codex home, so nothing was asked (no process was
  // started). `archived`: the tool refuses to resume a thread the user archived.
  enum class Kind { invalid, timeout, disconnected, activeWriter, replyFailed, noAppServer, archived, other };

  CodexThreadLoaderError(std::string message, Kind kind) : UserTextError(std::move(message)), kind_(kind) {}

  Kind kind() const { return kind_; }

  // The fixed failures of the connection.
  static CodexThreadLoaderError invalidResponse() { return {std::string(invalidText), Kind::invalid}; }
  static CodexThreadLoaderError timedOut() { return {std::string(timeoutText), Kind::timeout}; }
  static CodexThreadLoaderError disconnected() { return {std::string(disconnectedText), Kind::disconnected}; }

  static constexpr std::string_view invalidText = "Couldn't verify the Codex connection response.";
  static constexpr std::string_view timeoutText = "The Codex connection check timed out. Check delivery records.";
  static constexpr std::string_view disconnectedText =
      "The Codex conversation connection ended. Check delivery records without resending "
      "automatically.";
  static constexpr std::string_view activeWriterText =
      "This Codex conversation is open through another connection and could not be loaded. "
      "Nothing was sent.";
  static constexpr std::string_view notIdleText =
      "Couldn't verify that the Codex conversation is idle. Try again after the reply finishes.";
  // The thread's history shows a turn still running.
  static constexpr std::string_view replyRunningText =
      "Codex is still replying in this conversation. Try again after its reply finishes.";
  static constexpr std::string_view turnFailedText =
      "The Codex reply failed or was interrupted. Check the conversation and delivery records.";
  static constexpr std::string_view replyFailedText = "Codex's reply failed.";
  static constexpr std::string_view replyInterruptedText = "Codex's reply was interrupted.";
  static constexpr std::string_view pipeSetupText = "Couldn't safely configure Codex input/output pipes.";
  // The thread was archived in Codex, which takes nothing into it until it is unarchived.
  static std::string archivedText(std::string_view threadID) {
    return "This Codex conversation is archived, and Codex takes no message into an archived conversation. "
           "Nothing was sent. To go on in it, unarchive it (codex unarchive " +
           std::string(threadID) + ") and send again; or choose a new Codex conversation for this link.";
  }

 private:
  Kind kind_;
};

}  // namespace kelvo
