#pragma once
// Creating the destination conversation of an initial transfer. A Claude Code conversation is
// started by the Claude sender in the Claude desktop app. A Codex conversation is started with the
// Codex command-line tool's "exec" command in the chosen working folder, with the transfer as its
// first prompt: the new thread's id comes from the tool's JSON event stream, and the creation is
// confirmed once the catalog finds that thread and its transcript holds the transfer as a user
// message. The tool goes on after that; a watcher waits for it to end, checks a few times whether
// the first reply has finished (and reports it once), then cleans up.
//
// The workspace model owns one of these. It counts the Codex processes still running, which the
// quit guard reads, and can stop them (so that a creation never makes quitting impossible).
// Main thread only; catalog scans and transcript reads run through background().

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/ConversationReference.h"
#include "Platform/Runtime.h"
#include "Platform/Task.h"

namespace kelvo {

class ClaudeDesktopRelaySender;

// The waits of a Codex creation, on the uptime clock (virtual in tests).
struct CodexCreationTiming {
  Duration confirmationInterval = std::chrono::milliseconds(500);
  int confirmationPolls = 120;
  Duration exitCheckInterval = std::chrono::milliseconds(500);
  Duration completionInterval = std::chrono::milliseconds(250);
  int completionChecks = 20;
  // Between SIGTERM and SIGKILL when a creation is stopped.
  Duration stopGrace = std::chrono::seconds(2);
};

class RelayNewConversation {
 public:
  // Called once, on the main thread, when a confirmed Codex conversation's first reply finished.
  using Completion = std::function<void(const ConversationReference&)>;

  static constexpr std::string_view unusableFolderText = "Check Codex CLI and the working folder.";
  static constexpr std::string_view launchFailedText = "Couldn't start Codex.";
  static constexpr std::string_view unconfirmedText =
      "Couldn't confirm delivery in the new Codex conversation. Processing may still be running. Check Copy "
      "saved message and the conversation list without resending.";
  static constexpr std::string_view stoppedText =
      "Stopped starting the new Codex conversation. The message is kept. Check Copy saved message and the "
      "conversation list without resending.";

  // `environment` is the application's: its HOME and CODEX_HOME name the catalog the new thread is
  // looked for in, its PATH finds the tool, and the tool runs with it (PATH extended).
  explicit RelayNewConversation(EnvironmentVariables environment);
  // Kills whatever creation still runs (its process group) and removes its folder.
  ~RelayNewConversation();
  RelayNewConversation(const RelayNewConversation&) = delete;
  RelayNewConversation& operator=(const RelayNewConversation&) = delete;

  // Creates the destination conversation of `initial` and answers its reference. A Claude
  // destination goes to `claude` (folder and completion unused); a Codex destination needs an
  // existing working folder. Fails with RelaySendError or the file system's error.
  Task<ConversationReference> start(RelayInitialTransfer initial, std::optional<std::string> folder,
                                    Completion onCodexCompletion, ClaudeDesktopRelaySender* claude);

  // The thread the event stream names: the one id of its "thread.started" lines (a UUID), or none
  // when there is no such line or they name different threads.
  static std::optional<std::string> startedThreadID(std::string_view events);
  // Whether a new Codex conversation shows the transfer as its first prompt with a finished reply.
  static bool isCompletedCodex(const RelayInitialTransfer& initial, const ConversationReference& reference,
                               const Conversation& conversation);

  // Codex processes started for new conversations that have not been seen to end (and checked).
  int activeCodexProcesses() const { return activeCodexProcesses_; }
  // Stops every running Codex creation: SIGTERM to the tool's process group, SIGKILL after the
  // grace period if it still runs; the watcher reaps it. A creation not yet confirmed fails with
  // the stopped sentence (not retryable); its transfer stays saved and pending.
  void stopCodexCreations();
  bool isStoppingCodexCreations() const;

  // Called whenever activeCodexProcesses() changes.
  std::function<void()> onProcessCountChange;
  CodexCreationTiming timing;

 private:
  struct Creation;
  Task<ConversationReference> createCodex(RelayInitialTransfer initial, std::string folder, std::string executable,
                                          Completion completion);
  void startWatcher(std::shared_ptr<Creation> creation, std::optional<ConversationReference> confirmed,
                    RelayInitialTransfer initial, Completion completion);
  Task<void> watch(std::shared_ptr<Creation> creation, std::optional<ConversationReference> confirmed,
                   RelayInitialTransfer initial, Completion completion, LifeToken token);
  void changeCount(int delta);

  EnvironmentVariables environment_;
  int activeCodexProcesses_ = 0;
  std::vector<std::shared_ptr<Creation>> creations_;
  Lifetime lifetime_;
};

}  // namespace kelvo
