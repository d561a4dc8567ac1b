// Loading a transcript file, paste mode, the message range without a pair, discovery, loading a
// reference and re-reading a conversation.

#include <gtest/gtest.h>

#include <filesystem>

#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Delivery/CodexStoredHistory.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/Handoff.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/AppServerSocket.h"
#include "support/FakeCodexTool.h"
#include "support/ToolsModel.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
namespace fs = std::filesystem;

const std::string codexThread = "0199aaaa-0000-7000-8000-000000000001";
const std::string claudeSession = "5f2b1c9e-1111-4222-8333-444455556666";

std::vector<std::string> ids(std::span<const Message> messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

// A transcript is read as the agent whose file it is, whichever agent the window showed (File ›
// Open of a Claude Code transcript while a Codex conversation, or nothing, is shown).
TEST(ModelLoading, LoadsCodexAndClaudeCodeTranscriptsAndRemembersThem) {
  for (const Agent agent : allAgents) {
    for (const Agent shown : allAgents) {
      SCOPED_TRACE(std::string(rawValue(agent)) + " file, " + std::string(rawValue(shown)) + " shown");
      ModelFixture f;
      auto& model = f.m();
      const std::vector<Line> lines = {{"user", "first question"}, {"assistant", "an answer"}, {"user", "again"}};
      const std::string path =
          agent == Agent::codex ? f.home.writeCodex(codexThread, lines) : f.home.writeClaude(claudeSession, lines);
      model.setSource(shown);
      EXPECT_EQ(model.destination(), other(shown));
      model.setInstruction("keep");  // no pair: only the field changes
      model.load(path);
      EXPECT_TRUE(model.isLoading());
      EXPECT_EQ(model.fileURL(), path);
      f.settle();
      EXPECT_FALSE(model.isLoading());
      ASSERT_TRUE(model.conversation());
      EXPECT_EQ(model.conversation()->id, agent == Agent::codex ? codexThread : claudeSession);
      EXPECT_EQ(model.conversation()->messages.size(), 3u);
      EXPECT_EQ(model.source(), agent);
      EXPECT_EQ(model.destination(), other(agent));
      EXPECT_EQ(model.status(), "3 messages loaded. Check the destination and message range.");
      EXPECT_FALSE(model.error());
      // Written since the conversations were last looked for: the load looks again, and ties the
      // file to its catalog entry.
      ASSERT_TRUE(model.sourceReference());
      EXPECT_EQ(model.sourceReference()->transcriptPath, path);
      EXPECT_EQ(model.workspaceSnapshot().messages.size(), 3u);
      EXPECT_EQ(
          model.preview().rfind("keep\n\nme: first question\n\n" + std::string(rawValue(agent)) + ": an answer", 0),
          0u);
      ASSERT_EQ(model.kept().recentConversations.size(), 1u);
      EXPECT_EQ(model.kept().recentConversations[0].path, path);
      EXPECT_EQ(model.kept().recentConversations[0].source, agent);
      EXPECT_TRUE(fs::exists(f.home.recentFile()));

      // A discovery asked for again keeps it.
      f.executor.holdBackground(true);
      model.discoverConversations();
      model.discoverConversations();  // a second request while scanning is ignored
      f.settle();
      EXPECT_EQ(f.executor.pendingBackground(), 1u);
      f.executor.holdBackground(false);
      f.settle();
      ASSERT_TRUE(model.sourceReference());
      EXPECT_EQ(model.sourceReference()->transcriptPath, path);
      EXPECT_FALSE(model.isDiscovering());
      EXPECT_EQ(model.catalog().size(), 1u);
    }
  }
}

TEST(ModelLoading, FailuresAreShownAndLeaveNoConversation) {
  ModelFixture f;
  auto& model = f.m();
  const std::string damaged = f.home.write("files/bad.jsonl", "{\"type\":\n");
  const std::string empty = f.home.write("files/empty.jsonl", "");
  for (const std::string& path : {damaged, empty, f.home.folder() / "files/missing.jsonl"}) {
    SCOPED_TRACE(path);
    model.load(path);
    f.settle();
    EXPECT_FALSE(model.conversation());
    EXPECT_FALSE(model.isLoading());
    ASSERT_TRUE(model.error());
    EXPECT_FALSE(model.error()->empty());
    EXPECT_EQ(model.status(), "Couldn't load the conversation.");
  }
  EXPECT_TRUE(model.kept().recentConversations.empty());
}

TEST(ModelLoading, OnlyTheLatestLoadIsAppliedWhicheverFinishesFirst) {
  ModelFixture f;
  auto& model = f.m();
  const std::string first = f.home.writeCodex("0199aaaa-0000-7000-8000-00000000000a", {{"user", "a"}});
  const std::string second = f.home.writeCodex("0199aaaa-0000-7000-8000-00000000000b", {{"user", "b"}, {"user", "c"}});
  f.executor.holdBackground(true);
  model.load(first);
  model.load(second);
  f.settle();
  ASSERT_EQ(f.executor.pendingBackground(), 2u);
  f.executor.runBackground(1);  // the second read finishes first
  f.settle();
  EXPECT_FALSE(model.isLoading());
  ASSERT_TRUE(model.conversation());
  EXPECT_EQ(model.conversation()->messages.size(), 2u);
  const auto notifications = model.changes().notificationCount();
  f.executor.runBackground(0);  // the overtaken read: dropped without a trace
  f.settle();
  EXPECT_EQ(model.conversation()->messages.size(), 2u);
  EXPECT_EQ(model.changes().notificationCount(), notifications);
  EXPECT_EQ(model.kept().recentConversations.size(), 1u);

  // Paste mode overtakes a load as well.
  model.load(first);
  model.setManualText("pasted");
  model.useManualInput();
  f.settle();
  f.executor.runBackground(0);
  f.settle();
  EXPECT_FALSE(model.conversation());
  EXPECT_FALSE(model.isLoading());
  EXPECT_EQ(model.kept().manualText, "pasted");
}

TEST(ModelLoading, RecentConversationsThatCannotBeSavedDoNotUndoTheLoad) {
  ModelFixture f;
  fs::create_directories(f.home.recentFile());  // a folder where the file belongs
  auto& model = f.make();
  const std::string path = f.home.writeClaude(claudeSession, {{"user", "q"}});
  model.setSource(Agent::claude);
  model.load(path);
  f.settle();
  ASSERT_TRUE(model.conversation());
  ASSERT_TRUE(model.error());
  EXPECT_EQ(model.error()->rfind("The conversation was loaded, but couldn't be saved to recent conversations.\n", 0),
            0u);
  EXPECT_EQ(model.status(), "1 message loaded. Check the destination and message range.");
}

TEST(ModelLoading, TheOlderCheckpointStartsTheRangeAfterTheLastTransferredMessage) {
  ModelFixture f(false);
  const std::string path = f.home.writeCodex(codexThread, {{"user", "a"}, {"assistant", "b"}, {"user", "c"}});
  const auto conversation = TranscriptReader::read(path, Agent::codex);
  // The earlier version's copies to "Dest" ended at the second message; a checkpoint under an
  // empty destination text (which names no conversation) would start after the first.
  HandoffState state;
  state.checkpoints[HandoffState::key(Agent::codex, codexThread, Agent::claude, "Dest")] = conversation.messages[1].id;
  state.checkpoints[HandoffState::key(Agent::codex, codexThread, Agent::claude, "")] = conversation.messages[0].id;
  state.lastDestinations[HandoffState::directionKey(Agent::codex, Agent::claude)] = "Dest";
  f.home.write("data/Kelvo/state.json", json::Json(state).dump());
  auto& model = f.make();
  model.load(path);
  f.settle();
  EXPECT_EQ(model.destinationConversation(), "Dest");
  EXPECT_EQ(model.kept().startIndex, 2);
  EXPECT_EQ(ids(model.workspaceSnapshot().messages), std::vector<std::string>{conversation.messages[2].id});

  // The destination text typed before the file is opened again picks the checkpoint, trimmed.
  for (const auto& [destination, startIndex] :
       std::vector<std::pair<std::string, std::int64_t>>{{"  Other  ", 0}, {" Dest\n", 2}, {" \n ", 0}}) {
    SCOPED_TRACE(destination);
    model.setDestinationConversation(destination);
    model.load(path);
    f.settle();
    EXPECT_EQ(model.destinationConversation(), destination);
    EXPECT_EQ(model.kept().startIndex, startIndex);
  }
  // Paste mode (a command typed without a conversation) brings back the direction's destination
  // text, and the range starts at the first message.
  model.receiveInterceptedCommand(*KelvoCommand::parse("/kelvo note"), Agent::codex, std::nullopt, false);
  EXPECT_FALSE(model.conversation());
  EXPECT_EQ(model.destinationConversation(), "Dest");
  EXPECT_EQ(model.kept().startIndex, 0);
}

TEST(ModelLoading, SelectedMessagesWithoutAPair) {
  ModelFixture f;
  auto& model = f.m();
  // Paste mode.
  const std::vector<std::pair<std::string, std::vector<Message>>> pasted = {
      {"", {}},
      {" \n\t\n ", {}},
      {"\n\nhello\n", {Message{"manual", "context", "\n\nhello\n"}}},
  };
  for (const auto& [text, expected] : pasted) {
    model.setManualText(text);
    EXPECT_EQ(model.workspaceSnapshot().messages, expected);
  }
  model.setManualText(" \n");
  model.setInstruction("  note  ");
  EXPECT_EQ(model.preview(), "note");
  model.setInstruction("");
  EXPECT_EQ(model.preview(), "");

  const std::string path = f.home.writeCodex(codexThread, {{"user", "a"}, {"assistant", "b"}, {"user", "c"}});
  model.load(path);
  f.settle();
  const auto all = ids(model.conversation()->messages);
  // The file opened where an earlier version's last copy of it ended (its older checkpoint), and
  // then perhaps a first message chosen.
  struct Case {
    const char* name;
    std::size_t checkpoint;  // the last message copied before
    std::optional<std::string> start;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"after the checkpoint", 0, std::nullopt, {all[1], all[2]}},
      {"a chosen start wins over the checkpoint", 0, all[2], {all[2]}},
      {"an unknown start gives everything", 0, std::string("nope"), all},
      {"a checkpoint at the last message gives nothing", 2, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeOlderCheckpoint(f.home, Agent::codex, codexThread, all[c.checkpoint], "Dest");
    KelvoModel& loaded = f.make();
    loaded.load(path);
    f.settle();
    if (c.start) loaded.selectRange(c.start);
    EXPECT_EQ(ids(loaded.workspaceSnapshot().messages), c.expected);
  }
}

TEST(ModelLoading, RefreshReloadsTheFileOrTheReference) {
  ModelFixture f;
  auto& model = f.m();
  model.refresh();  // nothing open: nothing happens
  EXPECT_FALSE(model.isLoading());
  const std::string path = f.home.writeCodex(codexThread, {{"user", "a"}});
  model.load(path);
  f.settle();
  f.home.writeCodex(codexThread, {{"user", "a"}, {"user", "b"}});
  model.refresh();
  f.settle();
  EXPECT_EQ(model.conversation()->messages.size(), 2u);
}

TEST(ModelLoading, LoadingAReferenceKeepsOnlyTheNewestResult) {
  ModelFixture f;
  auto& model = f.m();
  const auto a = referenceOf(f.home.writeCodex("0199aaaa-0000-7000-8000-00000000000a", {{"user", "a"}}), Agent::codex);
  const auto b = referenceOf(f.home.writeClaude(claudeSession, {{"user", "b1"}, {"assistant", "b2"}}), Agent::claude);
  chooseSourceCard(model, a);
  chooseSourceCard(model, b);
  EXPECT_TRUE(model.isLoading());
  EXPECT_EQ(model.fileURL(), b.transcriptPath);
  // A range start chosen while the load runs is used once it completes.
  const auto bConversation = KelvoModel::readReference(b, model.codexHistory());
  model.selectRange(bConversation.messages[1].id);
  f.settle();
  ASSERT_TRUE(model.conversation());
  EXPECT_EQ(model.conversation()->id, claudeSession);
  EXPECT_EQ(model.status(), b.title);
  EXPECT_EQ(model.kept().startIndex, 1);
  EXPECT_EQ(model.kept().pairReadings.size(), 1u);
  EXPECT_EQ(model.kept().pairReadings.count(readingKey(b)), 1u);
  EXPECT_FALSE(model.error());

  // A failed read shows its text and leaves no conversation; a later success clears the error.
  auto gone = a;
  gone.agent = Agent::claude;
  gone.transcriptPath = f.home.folder() / "missing.jsonl";
  chooseSourceCard(model, gone);
  f.settle();
  EXPECT_FALSE(model.conversation());
  EXPECT_TRUE(model.error());
  EXPECT_FALSE(model.isLoading());
  chooseSourceCard(model, b);
  f.settle();
  EXPECT_FALSE(model.error());
}

TEST(ModelLoading, ReReadingAReference) {
  test::TemporaryFolder folder;
  const std::string thread = "0199bbbb-0000-7000-8000-000000000001";
  const std::string local = folder.write("t.jsonl", codexTranscript(thread, {{"user", "local"}}));
  const std::string inherited = folder.write("i.jsonl", codexTranscript(thread, {{"user", "x"}}, true));
  const std::string claude = folder.write("c.jsonl", claudeTranscript(claudeSession, {{"user", "hi"}}));
  auto ref = [](Agent agent, std::string session, std::string path) {
    ConversationReference r;
    r.agent = agent;
    r.sessionID = std::move(session);
    r.transcriptPath = std::move(path);
    r.title = "Reference title";
    return r;
  };
  std::vector<bool> asked;  // preferLocalTranscript of each history read
  KelvoModel::CodexHistoryReader history = [&](const ConversationReference& r, bool preferLocal) {
    asked.push_back(preferLocal);
    Conversation c;
    c.id = r.sessionID == "wrong" ? "other" : r.sessionID;
    c.source = Agent::codex;
    c.title = "server title";
    c.messages = {Message{"m", "user", "from the tool"}};
    return c;
  };

  // A local transcript: read from the file, titled by the reference.
  auto read = KelvoModel::readReference(ref(Agent::codex, thread, local), history);
  EXPECT_EQ(read.title, "Reference title");
  EXPECT_EQ(read.messages[0].text, "local");
  EXPECT_TRUE(asked.empty());
  // Inherited history: the tool, not preferring the local transcript.
  read = KelvoModel::readReference(ref(Agent::codex, thread, inherited), history);
  EXPECT_EQ(read.messages[0].text, "from the tool");
  EXPECT_EQ(read.title, "Reference title");
  // A deleted Codex transcript: the tool, preferring a local transcript it may know.
  (void)KelvoModel::readReference(ref(Agent::codex, thread, folder / "gone.jsonl"), history);
  (void)KelvoModel::readReference(ref(Agent::codex, thread, folder / "no-folder/gone.jsonl"), history);
  EXPECT_EQ(asked, (std::vector<bool>{false, true, true}));
  // A deleted Claude transcript: the file system's error.
  EXPECT_THROW((void)KelvoModel::readReference(ref(Agent::claude, claudeSession, folder / "gone.jsonl"), history),
               std::system_error);
  // Another conversation's transcript, from the file or from the tool.
  for (const auto& wrong : {ref(Agent::codex, "not-the-thread", local), ref(Agent::claude, "x", claude),
                            ref(Agent::codex, "wrong", folder / "gone.jsonl")}) {
    try {
      (void)KelvoModel::readReference(wrong, history);
      ADD_FAILURE() << "read " << wrong.transcriptPath;
    } catch (const RelayError& error) {
      EXPECT_EQ(error.errorCase(), RelayError::Case::conversationMismatch);
    }
  }
  // A damaged transcript fails as the reader says, without asking the tool.
  asked.clear();
  const std::string damaged = folder.write("d.jsonl", "nope\n");
  EXPECT_THROW((void)KelvoModel::readReference(ref(Agent::codex, thread, damaged), history), TranscriptError);
  EXPECT_TRUE(asked.empty());

  // Without a Codex tool on the machine.
  const auto none = KelvoModel::defaultCodexHistory({{"HOME", folder.path()}, {"PATH", folder.path()}});
  try {
    (void)KelvoModel::readReference(ref(Agent::codex, thread, folder / "gone.jsonl"), none);
    ADD_FAILURE() << "no failure";
  } catch (const RelaySendError& error) {
    EXPECT_EQ(error.message(), "Couldn't find Codex CLI to locate the conversation or load inherited history.");
    EXPECT_FALSE(error.canRetry());
  }
}

TEST(ModelLoading, TheCodexToolIsFoundOnlyInAbsolutePathEntriesAndKnownFolders) {
  test::TemporaryFolder folder;
  // The tool is asked only while an app-server listens for the Codex home (".codex" in HOME).
  test::AppServerSocket appServer(folder / "home/.codex");
  // A tool that leaves a mark beside itself when it runs and answers nothing.
  auto tool = [&](const std::string& name) {
    const std::string path = folder.write(name, "#!/bin/sh\ntouch \"$0.ran\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // Which tool the model's history reader runs for a deleted Codex transcript; none when it finds none.
  auto run = [&](EnvironmentVariables environment) -> std::optional<std::string> {
    const auto history = KelvoModel::defaultCodexHistory(std::move(environment), {1.0, 1.0, 0.05, 0.1});
    try {
      ConversationReference gone;
      gone.agent = Agent::codex;
      gone.sessionID = codexThread;
      gone.transcriptPath = folder / "gone.jsonl";
      (void)KelvoModel::readReference(gone, history);
    } catch (const RelaySendError& error) {
      if (error.message().starts_with("Couldn't find Codex CLI")) return std::nullopt;
    } catch (const std::exception&) {
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      const std::string marked = entry.path().string();
      if (!marked.ends_with(".ran")) continue;
      fs::remove(marked);
      return marked.substr(0, marked.size() - 4);
    }
    return std::string("nothing ran");
  };
  const std::string onPath = tool("bin/codex");
  folder.write("plain/codex", "not executable");
  fs::create_directories(folder / "dir/codex");
  EXPECT_EQ(run({{"HOME", folder / "home"}, {"PATH", folder / "plain:" + folder / "dir:" + folder / "bin"}}), onPath);
  EXPECT_EQ(run({{"HOME", folder / "home"}, {"PATH", "bin:" + folder / "plain"}}), std::nullopt);
  const std::string local = tool("home/.local/bin/codex");
  EXPECT_EQ(run({{"HOME", folder / "home"}, {"PATH", ""}}), local);
}

// A Codex thread rewound three times, each time in a revision file of its own: to its first turn
// (twice), then to its first two. What an earlier revision added and the thread shows no more is
// taken back where that revision's branch left the thread shown now (after the first turn for
// the first two revisions), not where the history of the revision written now ends.
TEST(ModelLoading, WhatAnEarlierCodexRevisionAddedLeavesTheThreadWhereItsOwnBranchDid) {
  WorkspaceHome home;
  test::FakeCodexTool tool(home.folder(), test::FakeCodexTool::idleThread, "exit-status 0\n");
  test::AppServerSocket appServer(home.codexHome());
  test::CodexThreadTool thread(home.codexHome(), codexThread, {"Build the parser", "Parser built"});
  thread.rewindAndSend(1, "First try", "Tried");
  thread.rewindAndSend(1, "Second try", "Tried again");
  thread.append("user", "Then the tests");
  thread.append("assistant", "Tests written");
  thread.rewindAndSend(2, "Third try", "Tried thrice");
  tool.scriptServer(thread.appServerScript());
  EnvironmentVariables environment = home.environment();
  tool.addTo(environment);

  const Conversation reading = KelvoModel::readReference(referenceOf(thread.firstPath(), Agent::codex),
                                                         KelvoModel::defaultCodexHistory(environment));
  std::vector<std::string> texts;
  for (const Message& message : reading.messages) texts.push_back(message.text);
  ASSERT_EQ(texts, (std::vector<std::string>{"Build the parser", "Parser built", "Second try", "Tried again",
                                             "Third try", "Tried thrice"}));
  std::map<std::string, std::size_t> places;
  for (const PassedOverRecord& record : reading.takenBack) places[record.id.str()] = record.place;
  std::map<std::string, std::size_t> byText;
  const auto files = ConversationCatalog::RevisionIndex::shared().threadFiles(referenceOf(thread.path(), Agent::codex));
  ASSERT_EQ(files.size(), 4u);
  for (const auto& file : files) {
    for (const Message& message : CodexStoredHistory::revisionMessages(file.path, codexThread)) {
      if (const auto found = places.find(message.id.str()); found != places.end()) byText[message.text] = found->second;
    }
  }
  EXPECT_EQ(byText, (std::map<std::string, std::size_t>{
                        {"First try", 2}, {"Tried", 2}, {"Then the tests", 4}, {"Tests written", 4}}));
}

}}  // namespace
}  // namespace kelvo
