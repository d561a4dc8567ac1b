#pragma once
// A temporary home for workspace model tests: its own data, Codex and Claude folders, transcript
// writers for both agents, and a model built on that home under virtual time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kelvo/Workspace/KelvoModel.h"
#include "Kelvo/Workspace/RelayFileWriter.h"
#include "KelvoCore/Support/Json.h"
#include "Platform/ManualExecutor.h"
#include "support/TemporaryFolder.h"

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
  // The home another process made in `folder`, used here but never removed.
  explicit WorkspaceHome(std::string folder) : folder_(std::move(folder)) {}

  std::string home() const { return folder_ / "home"; }
  std::string codexHome() const { return folder_ / "home/.codex"; }
  std::string dataFolder() const { return folder_ / "data"; }
  std::string kelvoFolder() const { return folder_ / "data/Kelvo"; }
  std::string relayFile() const { return folder_ / "data/Kelvo/relay-state.json"; }
  std::string stateFile() const { return folder_ / "data/Kelvo/state.json"; }
  std::string recentFile() const { return folder_ / "data/Kelvo/recent-conversations.json"; }
  std::string notesFile() const { return folder_ / "data/Kelvo/workspace-notes.json"; }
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
    return folder_.write(codexRelative(threadID), codexTranscript(threadID, lines, inheritedHistory), modified);
  }
  std::string writeClaude(const std::string& sessionID, const std::vector<Line>& lines,
                          std::optional<long long> modified = std::nullopt) const {
    return folder_.write(claudeRelative(sessionID), claudeTranscript(sessionID, lines), modified);
  }
  // Where writeCodex and writeClaude put a conversation's transcript.
  std::string codexPath(const std::string& threadID) const { return folder_ / codexRelative(threadID); }
  std::string claudePath(const std::string& sessionID) const { return folder_ / claudeRelative(sessionID); }
  // Names Codex threads as the Codex app does, in its session index.
  void writeCodexThreadTitles(const std::map<std::string, std::string>& titles) const {
    std::string index;
    for (const auto& [id, name] : titles) index += jsonLine({{"id", id}, {"thread_name", name}});
    folder_.write("home/.codex/session_index.jsonl", index);
  }
  std::string write(std::string_view relative, std::string_view content) const {
    return folder_.write(relative, content);
  }

 private:
  static std::string codexRelative(const std::string& threadID) {
    return "home/.codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + threadID + ".jsonl";
  }
  static std::string claudeRelative(const std::string& sessionID) {
    return "home/.claude/projects/-work/" + sessionID + ".jsonl";
  }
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
  KelvoModel& make(std::string pathVariable = "", CodexTimeLimits codexTimeLimits = {}) {
    model.reset();
    model = std::make_unique<KelvoModel>(std::nullopt, home.environment(std::move(pathVariable)), codexTimeLimits);
    return *model;
  }
  KelvoModel& m() { return *model; }
  void settle() { executor.runUntilIdle(); }
  // The app started again on these records, as an earlier run (or another program) left them.
  KelvoModel& restart(const RelayState& records);
};

inline ConversationReference referenceOf(const std::string& path, Agent agent) {
  return ConversationCatalog::reference(path, agent);
}

// The hand-off state file ("state.json") an earlier version left: its last copy of the source
// conversation to `destinationConversation` ended at `lastMessageID`, so a transcript file opened
// from that direction starts after it. Read when a model is made.
inline void writeOlderCheckpoint(const WorkspaceHome& home, Agent source, const std::string& conversationID,
                                 const std::string& lastMessageID,
                                 const std::string& destinationConversation = "the earlier destination") {
  HandoffState state;
  state.checkpoints[HandoffState::key(source, conversationID, other(source), destinationConversation)] = lastMessageID;
  state.lastDestinations[HandoffState::directionKey(source, other(source))] = destinationConversation;
  json::Json encoded = state;
  home.write("data/Kelvo/state.json", encoded.dump());
}

// Adds a message at the end of a transcript, as the agent writes it (a Claude record names its
// own and its parent's uuid).
inline std::string appendMessage(const std::string& path, Agent agent, const std::string& role, const std::string& text,
                                 const std::string& uuid = "", const std::string& parent = "") {
  std::ofstream out(path, std::ios::app);
  if (agent == Agent::codex) {
    const std::string kind = role == "user" ? "input_text" : "output_text";
    out << jsonLine(
        {{"type", "response_item"},
         {"payload",
          {{"type", "message"}, {"role", role}, {"content", json::Json::array({{{"type", kind}, {"text", text}}})}}}});
  } else {
    json::Json record = {
        {"type", role}, {"uuid", uuid}, {"parentUuid", parent}, {"message", {{"role", role}, {"content", text}}}};
    if (role == "assistant") record["message"]["stop_reason"] = "end_turn";
    out << jsonLine(record);
  }
  return path;
}

// Records an earlier run left: "relay-state.json" in the home, written by the model's own writer.
inline void writeRelayRecords(const WorkspaceHome& home, const RelayState& state) {
  RelayFileWriter(home.relayFile(), nullptr).writeNow(state);
}

// The same records, read as when the workspace is shown (which reopens the last pending initial
// transfer or active pair when no conversation is loaded). The model holds no records yet.
inline void restoreRelayRecords(const WorkspaceHome& home, KelvoModel& model, const RelayState& state) {
  writeRelayRecords(home, state);
  model.restoreRelay();
  EXPECT_EQ(encodeRelayState(model.relayState()), encodeRelayState(state)) << "the model held records already";
}

inline KelvoModel& ModelFixture::restart(const RelayState& records) {
  make();
  restoreRelayRecords(home, *model, records);
  return *model;
}

// A conversation made the source as in the window: "New link", then its card in the chooser.
inline void chooseSourceCard(KelvoModel& model, const ConversationReference& reference) {
  model.newLink();
  model.chooseEndpoint(reference);
}

// Two conversations paired as in the chooser: a new link, the source card, then the destination.
// The pair opens from `source`'s side. Answers it.
inline RelayPair pairInChooser(ManualExecutor& executor, KelvoModel& model, const ConversationReference& source,
                               const ConversationReference& destination) {
  chooseSourceCard(model, source);
  executor.runUntilIdle();
  model.chooseEndpoint(destination);
  executor.runUntilIdle();
  const std::optional<RelayPair> pair = model.activePair();
  EXPECT_TRUE(pair && model.source() == source.agent) << "the pair did not open";
  return pair.value_or(RelayPair());
}

// Opens a pair from one side as the window does, by the panel's direction ("P1:codex"), once the
// work running (such as the load the start began) has finished: no direction is taken meanwhile.
inline void openDirection(KelvoModel& model, const RelayPair& pair, Agent source) {
  if (auto* manual = dynamic_cast<ManualExecutor*>(&mainExecutor())) manual->runUntilIdle();
  model.chooseWorkspaceRoute(pair.id + ":" + std::string(rawValue(source)));
}

// The panel's arrow from one card to another, as the snapshot draws it.
inline std::optional<KelvoWorkspaceSnapshot::Route> route(const KelvoModel& model, const ConversationReference& from,
                                                          const ConversationReference& to) {
  for (const auto& r : model.workspaceSnapshot().routes) {
    if (r.fromID == from.id() && r.toID == to.id()) return r;
  }
  return std::nullopt;
}

// Presses that arrow, as the window does.
inline void pressArrow(KelvoModel& model, const ConversationReference& from, const ConversationReference& to) {
  const auto arrow = route(model, from, to);
  if (!arrow) return ADD_FAILURE() << "no arrow from " << from.id() << " to " << to.id();
  model.chooseWorkspaceRoute(arrow->id);
}

// The two conversations paired and opened from `source` (by default Claude, so Send delivers into
// Codex). Answers the pair.
inline RelayPair openSendablePair(ManualExecutor& executor, KelvoModel& model, const ConversationReference& codex,
                                  const ConversationReference& claude, Agent source = Agent::claude) {
  model.restoreRelay();
  executor.runUntilIdle();
  const RelayPair pair = source == Agent::codex ? pairInChooser(executor, model, codex, claude)
                                                : pairInChooser(executor, model, claude, codex);
  EXPECT_TRUE(model.conversation());
  return pair;
}

// The same with a Claude Code conversation and a Codex thread of their own on the home.
inline RelayPair openSendablePair(ManualExecutor& executor, const WorkspaceHome& home, KelvoModel& model) {
  const ConversationReference claude = referenceOf(
      home.writeClaude("5e0d5e0d-0000-4000-8000-00000000c1a0", {{"user", "Plan it"}, {"assistant", "A plan"}}),
      Agent::claude);
  const ConversationReference codex =
      referenceOf(home.writeCodex("0199e0d0-0000-7000-8000-00000000c0de", {{"user", "Earlier"}, {"assistant", "Done"}}),
                  Agent::codex);
  return openSendablePair(executor, model, codex, claude);
}

// A Codex thread and a Claude Code conversation (a prompt and a reply each) linked as the pair "P1",
// and a Codex thread in no link beside them, written on the home; `records` holds the pair alone.
struct PairBesideUnlinked {
  ConversationReference codex, claude, unlinked;
  RelayRecords records;
};
inline PairBesideUnlinked writePairBesideUnlinked(const WorkspaceHome& home) {
  PairBesideUnlinked made{
      referenceOf(home.writeCodex("0199bbbb-0000-7000-8000-000000000001", {{"user", "Q"}, {"assistant", "A"}}),
                  Agent::codex),
      referenceOf(home.writeClaude("5e0d5e0d-0000-4000-8000-0000000000b1", {{"user", "Q"}, {"assistant", "A"}}),
                  Agent::claude),
      referenceOf(home.writeCodex("0199bbbb-0000-7000-8000-000000000002", {{"user", "Alone"}}), Agent::codex),
      {}};
  made.records.pairs = {RelayPair("P1", made.codex, made.claude)};
  return made;
}

// A Claude Code conversation without a pair, chosen as the source: its next destination is a new
// Codex conversation.
inline ConversationReference chooseUnpairedClaudeSource(ManualExecutor& executor, const WorkspaceHome& home,
                                                        KelvoModel& model) {
  const ConversationReference source = referenceOf(
      home.writeClaude("5e0d5e0d-0000-4000-8000-00000000c1a1", {{"user", "Design it"}, {"assistant", "A design"}}),
      Agent::claude);
  model.restoreRelay();
  chooseSourceCard(model, source);
  executor.runUntilIdle();
  EXPECT_TRUE(model.conversation());
  return source;
}

// A Send (or a Start) held in flight, as on a slow machine: it is pressed while background work
// is held, so it waits on its first read and the model stays sending. release() lets it go on;
// here it then fails at once (no Codex tool on the test PATH, no Claude desktop session), and
// what it saved stays saved with that failure. Released at the latest when it goes.
class HeldSend {
 public:
  HeldSend(ManualExecutor& executor, KelvoModel& model, void (KelvoModel::*press)() = &KelvoModel::sendRelay)
      : executor_(executor), model_(model) {
    executor_.holdBackground(true);
    (model_.*press)();
    EXPECT_TRUE(model_.isSending()) << "it could not be pressed";
  }
  ~HeldSend() {
    if (!released_) release();
  }
  HeldSend(const HeldSend&) = delete;
  HeldSend& operator=(const HeldSend&) = delete;
  // The Codex source moved on while the send waited (a reply was added): released, the send stops
  // at its first read, before it saves anything.
  void abandon() {
    const std::optional<RelayPair> pair = model_.activePair();
    ASSERT_TRUE(pair && model_.source() == Agent::codex) << "a send from a Codex source";
    appendMessage(pair->codex.transcriptPath, Agent::codex, "assistant", "one more thing");
    release();
    EXPECT_EQ(model_.error(), "The conversation changed. Review the latest message range.");
  }
  void release() {
    released_ = true;
    executor_.holdBackground(false);
    executor_.runUntilIdle();
    EXPECT_FALSE(model_.isSending());
  }

 private:
  ManualExecutor& executor_;
  KelvoModel& model_;
  bool released_ = false;
};

// A note edit that could not be saved: another program rewrote the relay file after this model
// last wrote it, so the edit's write is refused. `rewritten` is what that program wrote; by
// default the same records again.
inline void editNoteWhileTheRecordsAreRewritten(ManualExecutor& executor, const WorkspaceHome& home, KelvoModel& model,
                                                std::optional<std::string> rewritten = {}) {
  model.setInstruction("An edit made just before");
  if (!rewritten) {
    std::ifstream in(home.relayFile());
    rewritten = std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
  }
  std::ofstream(home.relayFile(), std::ios::trunc) << *rewritten;
  executor.runUntilIdle();
  model.finishPendingSaves();
  EXPECT_TRUE(model.hasUnsavedDraft());
}

}  // namespace kelvo::workspacetest
