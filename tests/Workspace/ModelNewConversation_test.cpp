// New destination conversations in the model: the working folder, and opening a completed new
// Codex conversation in the Codex app (once automatically, then on request).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "Platform/Sim/SimDesktop.h"
#include "support/PeerTime.h"
#include "support/TemporaryFolder.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace {

using namespace workspacetest;

const std::string thread = "0199cccc-0000-7000-8000-000000000001";

// A bound start: the Claude conversation l1 started the new Codex conversation c1 (pair P1), whose
// transcript shows the payload answered.
struct Completed : ModelFixture {
  ConversationReference c1, l1;
  // Codex opens its links through the desktop; this one records them and answers `opens`.
  platform::sim::SimDesktop desktop;
  std::vector<std::string> opened;
  bool opens = true;
  Completed() {
    c1 = referenceOf(home.writeCodex(thread, {{"user", "the payload"}, {"assistant", "done"}}), Agent::codex);
    l1 = referenceOf(home.writeClaude("11111111-1111-4111-8111-111111111111", {{"user", "q"}, {"assistant", "a"}}),
                     Agent::claude);
    RelayRecords records;
    records.pairs = {RelayPair("P1", c1, l1)};
    RelayInitialTransfer initial = relaytest::initialTransfer("I1", l1);
    initial.payload = "the payload";
    initial.boundPairID = "P1";
    initial.existingDestinationIDs = {"codex:0199cccc-0000-7000-8000-0000000000ff"};
    records.initialTransfers = {initial};
    m().saveRelay(RelayState(records));
    desktop.onOpenURL = [this](const std::string& url) {
      opened.push_back(url);
      return opens;
    };
  }
};

TEST(ModelNewConversation, TheWorkingFolderIsTheChosenOneElseAnExistingSourceFolder) {
  ModelFixture f;
  auto& model = f.m();
  const std::string folder = f.home.home();
  ConversationReference source = referenceOf(f.home.writeCodex(thread, {{"user", "q"}}), Agent::codex);
  for (const auto& [workingDirectory, expected] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {folder, folder},
           {folder + "/missing", std::nullopt},
           {f.home.write("file.txt", "x"), std::nullopt},
           {std::string("relative"), std::nullopt},
           {std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(workingDirectory.value_or("none"));
    source.workingDirectory = workingDirectory;
    model.newLink();
    model.chooseSource(source);
    EXPECT_EQ(model.creationWorkingFolder(), expected);
    EXPECT_EQ(model.creationFolderPanel().startingFolder, expected);
    EXPECT_EQ(model.creationFolderPanel().message, "Choose the working folder for the new Codex conversation.");
    f.settle();
  }
  model.chooseCreationFolder(f.home.codexHome());
  EXPECT_EQ(model.kept().creationFolder, f.home.codexHome());
  EXPECT_EQ(model.creationWorkingFolder(), f.home.codexHome());
  model.newLink();  // a new link forgets it
  EXPECT_FALSE(model.kept().creationFolder);
}

TEST(ModelNewConversation, ACompletionIsRecordedOnlyForTheNewCodexConversationOfThatStart) {
  struct Case {
    const char* name;
    std::string initialID;
    std::function<void(ConversationReference&)> change;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"recorded", "I1", [](ConversationReference&) {}, true},
      {"an unknown start", "I9", [](ConversationReference&) {}, false},
      {"a Claude conversation", "I1", [](ConversationReference& r) { r.agent = Agent::claude; }, false},
      {"a conversation that existed before", "I1",
       [](ConversationReference& r) { r.sessionID = "0199cccc-0000-7000-8000-0000000000ff"; }, false},
      {"an upper-case thread id", "I1",
       [](ConversationReference& r) { r.sessionID = "0199CCCC-0000-7000-8000-000000000001"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Completed f;
    ConversationReference reference = f.c1;
    c.change(reference);
    f.m().receivedCodexCreationCompletion(c.initialID, reference);
    EXPECT_EQ(f.m().kept().completedCodexCreations.count(c.initialID), c.recorded ? 1u : 0u);
    EXPECT_TRUE(f.opened.empty());  // no presentation generation: never opened automatically
  }
}

// A start in a new Codex conversation from the Claude conversation l1, through a stand-in "codex"
// that creates the thread with the prompt and writes its first reply only once the test lets it.
struct Created : ModelFixture {
  test::TemporaryFolder tools;
  platform::sim::SimDesktop desktop;
  std::vector<std::string> opened;
  std::string initialID;
  ConversationReference created;
  RelayPair pair;

  Created() : ModelFixture(false) {
    const std::string tool = tools.write("codex", R"(#!/usr/bin/env python3
import json, os, sys, time
prompt = sys.stdin.read()
thread = "0199cccc-0000-7000-8000-0000000000a1"
path = os.path.join(os.environ["CODEX_HOME"], "sessions", "rollout-" + thread + ".jsonl")
def message(role, kind, text):
    return json.dumps({"type": "response_item", "payload": {"type": "message", "role": role,
                       "content": [{"type": kind, "text": text}]}}) + "\n"
with open(path, "w") as f:
    f.write(json.dumps({"type": "session_meta", "payload": {"id": thread, "cwd": "/work"}}) + "\n")
    f.write(message("user", "input_text", prompt))
print(json.dumps({"type": "thread.started", "thread_id": thread}), flush=True)
while not os.path.exists(sys.argv[0] + ".finish"):
    time.sleep(0.02)
with open(path, "a") as f:
    f.write(message("assistant", "output_text", "done"))
)");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    model = std::make_unique<KelvoModel>(std::nullopt, home.environment(tools.path() + ":/usr/bin:/bin"),
                                         test::patientCodexLimits());
    desktop.onOpenURL = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
    chooseUnpairedClaudeSource(executor, home, m());
    m().chooseCreationFolder(home.home());
    m().startNewRelay();
    EXPECT_TRUE(runRealTime([&] { return !m().isSending(); }));
    EXPECT_FALSE(m().error()) << *m().error();
    initialID = m().relayState().initialTransfers().at(0).id;
    pair = m().activePair().value_or(RelayPair());
    created = pair.codex;
  }
  ~Created() {
    finish();
    runRealTime([&] { return m().activeCodexProcesses() == 0; });
    model.reset();
  }
  // The tool writes the first reply and ends; the model hears of it.
  void finish() { tools.write("codex.finish", ""); }
  bool completed() {
    return runRealTime([&] { return m().kept().completedCodexCreations.count(initialID) == 1; });
  }
  // Lets virtual time follow real time while the stand-in runs.
  bool runRealTime(const std::function<bool()>& done) {
    return test::waitForPeer(
        [&] {
          executor.runUntilIdle();
          return done();
        },
        test::peerDeadline(std::chrono::seconds(30)), std::chrono::milliseconds(20),
        [&] { executor.advance(std::chrono::milliseconds(20)); });
  }
};

TEST(ModelNewConversation, TheAutomaticOpeningHappensOnceAndOnlyOnTheNewPair) {
  // Still on the new pair, from the new Codex side, nothing loaded since: opened once.
  {
    Created f;
    ASSERT_EQ(f.m().selectedPairID(), f.pair.id);
    ASSERT_EQ(f.m().source(), Agent::codex);
    EXPECT_TRUE(f.opened.empty());
    f.finish();
    ASSERT_TRUE(f.completed());
    EXPECT_EQ(f.opened, std::vector<std::string>{"codex://threads/" + f.created.sessionID});
    EXPECT_EQ(f.m().status(), "Opening in Codex.");
    f.m().receivedCodexCreationCompletion(f.initialID, f.created);  // told again
    EXPECT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.m().completedCodexCreationForCurrentCard(), f.initialID);
  }
  // Another load since the pair opened: spent without opening, also when the user comes back.
  {
    Created f;
    f.m().openPair(f.pair, Agent::claude);
    f.settle();
    f.finish();
    ASSERT_TRUE(f.completed());
    EXPECT_TRUE(f.opened.empty());
    f.m().openPair(f.pair, Agent::codex);
    f.settle();
    f.m().receivedCodexCreationCompletion(f.initialID, f.created);
    EXPECT_TRUE(f.opened.empty());
    // The manual action still works.
    f.m().openCompletedCodexInDesktop(f.initialID);
    EXPECT_EQ(f.opened.size(), 1u);
  }
}

TEST(ModelNewConversation, OpenInCodexRechecksTheReplyAndReportsARefusal) {
  Completed f;
  auto& model = f.m();
  model.receivedCodexCreationCompletion("I1", f.c1);

  model.openPair(model.relayState().pairs()[0], Agent::codex);
  f.settle();
  {
    HeldSend send(f.executor, model);
    model.openCompletedCodexInDesktop("I1");
    EXPECT_TRUE(f.opened.empty());
    EXPECT_FALSE(model.error());
    send.abandon();
  }

  f.opens = false;
  model.openCompletedCodexInDesktop("I1");
  EXPECT_EQ(model.error(),
            "Couldn't open the conversation in Codex. Try Open in Codex again; the message will not be resent.");
  f.opens = true;

  // The conversation no longer starts with the payload: the reply cannot be rechecked.
  f.home.writeCodex(thread, {{"user", "something else"}, {"assistant", "done"}});
  model.setError(std::nullopt);
  model.openCompletedCodexInDesktop("I1");
  EXPECT_EQ(model.error(),
            "Couldn't recheck that the Codex reply has finished. Press Open in Codex after it finishes.");
  EXPECT_EQ(f.opened.size(), 1u);

  // An archived pair: nothing, silently.
  f.home.writeCodex(thread, {{"user", "the payload"}, {"assistant", "done"}});
  model.setError(std::nullopt);
  model.archiveLink(model.relayState().pairs()[0]);
  model.openCompletedCodexInDesktop("I1");
  EXPECT_FALSE(model.error());
  EXPECT_EQ(f.opened.size(), 1u);
}

}  // namespace
}  // namespace kelvo
