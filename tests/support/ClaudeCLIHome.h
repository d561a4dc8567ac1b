#pragma once
// The real Claude Code command-line tool in a configuration folder of its own, offline: a
// temporary CLAUDE_CONFIG_DIR, the stand-in model server of the shared folder as its API, and a
// working folder the conversations are started in. The tool writes its transcripts the way the
// current version writes them. Every process it starts is stopped and reaped when it goes.
//
//   if (const auto missing = ClaudeCLIHome::unavailable()) GTEST_SKIP() << *missing;

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ChildProcess.h"

namespace kelvo::test {

class ClaudeCLIHome {
 public:
  // The version scripts/setup.sh installs into .tools/claude.
  static constexpr const char* version = "2.1.347";
  // The tool: KELVO_CLAUDE_CLI, else .tools/claude in the source folder.
  static std::filesystem::path executable();
  // Why the tests of the real tool cannot run here, or nothing when they can.
  static std::optional<std::string> unavailable();

  ClaudeCLIHome();
  ~ClaudeCLIHome();
  ClaudeCLIHome(const ClaudeCLIHome&) = delete;
  ClaudeCLIHome& operator=(const ClaudeCLIHome&) = delete;

  // CLAUDE_CONFIG_DIR of the tool; its transcripts are below "projects".
  const std::filesystem::path& configuration() const { return configuration_; }
  // The folder conversations are started in (a folder of its own below the fixture's, named
  // "kelvo-fixture-app").
  const std::filesystem::path& work() const { return work_; }

  // "claude -p" with a first prompt, and a display name when given; the new session's id (empty
  // on failure, with a test failure).
  std::string startConversation(const std::string& prompt, const std::optional<std::string>& name = std::nullopt);
  // "claude -p --resume" adding a prompt to a conversation.
  void resumeConversation(const std::string& sessionID, const std::string& prompt);
  // "claude -p --resume" with a prompt whose reply stalls, stopped (SIGINT, as Ctrl-C stops it)
  // once the request is under way: the tool writes the interrupt into the transcript.
  void interruptTurn(const std::string& sessionID, const std::string& prompt);
  // The session's transcript below "projects", or empty.
  std::filesystem::path transcriptOf(const std::string& sessionID) const;
  // Whether `transcript` holds `prompt` as a prompt the tool wrote (a user record). The tool notes
  // a prompt in its queue before it writes the prompt itself, so the text alone is no sign of it.
  static bool holdsPrompt(const std::filesystem::path& transcript, const std::string& prompt);
  // The environment the tool runs in: offline, against the stand-in.
  std::vector<std::string> environment() const;
  // Holds the stand-in model server (stopped, as a model that has not answered yet): a request
  // the tool sends meanwhile gets no reply, however long the test takes, until released.
  void holdReplies();
  void releaseReplies();
  // The key the tool is given for the stand-in.
  static constexpr const char* apiKey = "kelvo-test";

 private:
  std::string run(std::vector<std::string> arguments);

  std::filesystem::path directory_, configuration_, work_;
  std::string baseURL_;
  std::unique_ptr<platform::ChildProcess> modelServer_;
};

}  // namespace kelvo::test
