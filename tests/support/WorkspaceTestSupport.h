#pragma once
// A temporary home for workspace model tests: its own data, Codex and Claude folders, transcript
// writers for both agents, and a model built on that home under virtual time.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Json.h"
#include "Platform/ManualExecutor.h"
#include "support/TemporaryFolder.h"

namespace kelvo {

// Puts a model into states that only later flows reach (a running send, a range start index the
// window never sets).
struct KelvoModelTestAccess {
  static void setSending(KelvoModel& model, bool sending) { model.publish(model.isSending_, sending); }
  static void setStartIndex(KelvoModel& model, std::int64_t index) { model.publish(model.startIndex_, index); }
  static void setCompletedCodexCreations(KelvoModel& model, std::map<std::string, ConversationReference> c) {
    model.publish(model.completedCodexCreations_, std::move(c));
  }
  static void setRetryable(KelvoModel& model, std::set<std::string> ids) {
    model.publish(model.retryableTransferIDs_, std::move(ids));
  }
  static void setChainDestinationUnselected(KelvoModel& model, bool value) {
    model.publish(model.chainDestinationUnselected_, value);
  }
  static void setCatalog(KelvoModel& model, std::vector<ConversationReference> catalog,
                         std::map<std::string, std::string> threadTitles = {}) {
    model.publish(model.catalog_, std::move(catalog));
    model.publish(model.codexThreadTitles_, std::move(threadTitles));
  }
  static void setLoading(KelvoModel& model, bool loading) { model.publish(model.isLoading_, loading); }
  static void setCheckingReceipts(KelvoModel& model, bool checking) {
    model.publish(model.isCheckingReceipts_, checking);
  }
  static void setTransferFailures(KelvoModel& model, std::map<std::string, std::string> failures) {
    model.publish(model.transferFailures_, std::move(failures));
  }
  static void setUnsavedDraft(KelvoModel& model, bool unsaved) { model.hasUnsavedDraft_ = unsaved; }
  static void setPresentationGeneration(KelvoModel& model, const std::string& initialID, std::string generation) {
    model.codexPresentationGenerations_[initialID] = std::move(generation);
  }
  static void setStartingCodexConversation(KelvoModel& model, bool starting) {
    model.startingCodexConversation_ = starting;
  }
  static void rememberDirection(KelvoModel& model, std::string key, std::string value) {
    model.chainLastDestinations_[std::move(key)] = std::move(value);
  }
};

}  // namespace kelvo

namespace kelvo::workspacetest {

// One transcript message: role "user" or "assistant" and its text.
struct Line {
  std::string role;
  std::string text;
};

inline std::string jsonLine(const json::Json& record) { return record.dump() + "\n"; }

// A Codex rollout file: the session header, then one response item per message.
inline std::string codexTranscript(const std::string& threadID, const std::vector<Line>& lines,
                                   bool inheritedHistory = false) {
  json::Json meta = {{"id", threadID}, {"cwd", "/work"}};
  meta["history_base"] =
      inheritedHistory ? json::Json{{"id", "00000000-0000-4000-8000-0000000000AA"}} : json::Json(nullptr);
  std::string text = jsonLine({{"type", "session_meta"}, {"payload", meta}});
  int n = 0;
  for (const auto& line : lines) {
    const std::string kind = line.role == "user" ? "input_text" : "output_text";
    text += jsonLine({{"type", "response_item"},
                      {"payload",
                       {{"type", "message"},
                        {"id", "item-" + std::to_string(++n)},
                        {"role", line.role},
                        {"content", json::Json::array({{{"type", kind}, {"text", line.text}}})}}}});
  }
  return text;
}

// A Claude Code transcript: one chain of user and assistant records.
inline std::string claudeTranscript(const std::string& sessionID, const std::vector<Line>& lines) {
  std::string text;
  std::string parent;
  int n = 0;
  for (const auto& line : lines) {
    const std::string uuid = "u" + std::to_string(++n);
    json::Json record = {{"type", line.role}, {"uuid", uuid}, {"sessionId", sessionID}, {"cwd", "/work"}};
    record["parentUuid"] = parent.empty() ? json::Json(nullptr) : json::Json(parent);
    if (line.role == "assistant") {
      record["message"] = {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", line.text}};
    } else {
      record["message"] = {{"role", "user"}, {"content", line.text}};
    }
    text += jsonLine(record);
    parent = uuid;
  }
  return text;
}

// The home: "home" (with .codex and .claude), "data" (XDG data: Kelvo's own files), "config".
class WorkspaceHome {
 public:
  WorkspaceHome() {
    std::filesystem::create_directories(folder_ / "home/.codex/sessions");
    std::filesystem::create_directories(folder_ / "home/.claude/projects");
  }

  std::string home() const { return folder_ / "home"; }
  std::string codexHome() const { return folder_ / "home/.codex"; }
  std::string dataFolder() const { return folder_ / "data"; }
  std::string kelvoFolder() const { return folder_ / "data/Kelvo"; }
  std::string relayFile() const { return folder_ / "data/Kelvo/relay-state.json"; }
  std::string stateFile() const { return folder_ / "data/Kelvo/state.json"; }
  std::string recentFile() const { return folder_ / "data/Kelvo/recent-conversations.json"; }
  const test::TemporaryFolder& folder() const { return folder_; }

  EnvironmentVariables environment(std::string pathVariable = "") const {
    EnvironmentVariables env;
    env["HOME"] = home();
    env["XDG_DATA_HOME"] = dataFolder();
    env["XDG_CONFIG_HOME"] = folder_ / "config";
    env["CODEX_HOME"] = codexHome();
    env["CLAUDE_CONFIG_DIR"] = folder_ / "home/.claude";
    env["PATH"] = std::move(pathVariable);
    return env;
  }

  // Writes a Codex transcript below the sessions folder; returns its path.
  std::string writeCodex(const std::string& threadID, const std::vector<Line>& lines, bool inheritedHistory = false,
                         std::optional<long long> modified = std::nullopt) const {
    return folder_.write("home/.codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + threadID + ".jsonl",
                         codexTranscript(threadID, lines, inheritedHistory), modified);
  }
  std::string writeClaude(const std::string& sessionID, const std::vector<Line>& lines,
                          std::optional<long long> modified = std::nullopt) const {
    return folder_.write("home/.claude/projects/-work/" + sessionID + ".jsonl", claudeTranscript(sessionID, lines),
                         modified);
  }
  std::string write(std::string_view relative, std::string_view content) const {
    return folder_.write(relative, content);
  }

 private:
  test::TemporaryFolder folder_;
};

// A model on a WorkspaceHome, under virtual time. The executor is made first and goes last.
struct ModelFixture {
  ManualExecutor executor;
  WorkspaceHome home;
  std::unique_ptr<KelvoModel> model;

  explicit ModelFixture(bool build = true) {
    if (build) make();
  }
  KelvoModel& make(std::string pathVariable = "") {
    model.reset();
    model = std::make_unique<KelvoModel>(std::nullopt, home.environment(std::move(pathVariable)));
    return *model;
  }
  KelvoModel& m() { return *model; }
  void settle() { executor.runUntilIdle(); }
};

inline ConversationReference referenceOf(const std::string& path, Agent agent) {
  return ConversationCatalog::reference(path, agent);
}

}  // namespace kelvo::workspacetest
