// New destination conversations in the model: the working folder, and opening a completed new
// Codex conversation in the Codex app (once automatically, then on request).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "Platform/Sim/SimDesktop.h"
#include "support/PeerTime.h"
#include "support/TemporaryFolder.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;

const std::string thread = "0199cccc-0000-7000-8000-000000000001";

// Lets virtual time follow real time while a stand-in tool runs.
bool followRealTime(ManualExecutor& executor, const std::function<bool()>& done) {
  return test::waitForPeer(
      [&] {
        executor.runUntilIdle();
        return done();
      },
      test::peerDeadline(std::chrono::seconds(30)), std::chrono::milliseconds(20),
      [&] { executor.advance(std::chrono::milliseconds(20)); });
}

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
    chooseSourceCard(model, source);
    EXPECT_EQ(model.creationFolderPanel().startingFolder, expected);
    EXPECT_EQ(model.creationFolderPanel().message, "Choose the working folder for the new Codex conversation.");
    f.settle();
  }
  model.chooseCreationFolder(f.home.codexHome());
  EXPECT_EQ(model.kept().creationFolder, f.home.codexHome());
  model.newLink();  // a new link forgets it
  EXPECT_FALSE(model.kept().creationFolder);
}

TEST(ModelNewConversation, TheToolWorksInTheChosenFolderElseInTheSourcesExistingOne) {
  struct Case {
    const char* name;
    bool sourceFolderExists;
    bool choose;  // the data folder's Codex home
  };
  const std::vector<Case> cases = {
      {"the chosen folder", false, true},
      {"the source's own folder", true, false},
      {"neither", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f(false);
    // A stand-in "codex" that notes the folder it is asked to work in, then fails.
    test::TemporaryFolder tools;
    const std::string tool = tools.write("codex", R"(#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = "-C" ]; then printf %s "$2" > "$0.folder"; fi
  shift
done
exit 1
)");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    auto& model = f.make(tools.path() + ":/usr/bin:/bin", test::patientCodexLimits());
    ConversationReference source = referenceOf(
        f.home.writeClaude("11111111-1111-4111-8111-111111111111", {{"user", "q"}, {"assistant", "a"}}), Agent::claude);
    source.workingDirectory = c.sourceFolderExists ? f.home.home() : f.home.home() + "/missing";
    model.restoreRelay();
    chooseSourceCard(model, source);
    f.settle();
    if (c.choose) model.chooseCreationFolder(f.home.codexHome());
    model.startNewRelay();
    ASSERT_TRUE(followRealTime(f.executor, [&] { return !model.isSending(); }));
    if (!c.choose && !c.sourceFolderExists) {
      EXPECT_EQ(model.error(), std::string(RelayNewConversation::unusableFolderText));
      EXPECT_FALSE(std::filesystem::exists(tool + ".folder"));
    } else {
      EXPECT_EQ(model.error(), std::string(RelayNewConversation::unconfirmedText));
      std::ifstream in(tool + ".folder");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.choose ? f.home.codexHome() : f.home.home());
    }
    ASSERT_TRUE(followRealTime(f.executor, [&] { return model.activeCodexProcesses() == 0; }));
  }
}

// A start in a new Codex conversation from an unpaired Claude Code conversation, through a
// stand-in "codex" that creates the thread (`thread`) with the prompt and writes its first reply
// only once the test lets it. No app-server runs for it.
struct Created : ModelFixture {
  test::TemporaryFolder tools;
  platform::sim::SimDesktop desktop;
  std::vector<std::string> opened;
  bool opens = true;  // what the desktop answers
  std::string initialID;
  ConversationReference created;
  RelayPair pair;

  explicit Created(const std::string& thread = "0199cccc-0000-7000-8000-0000000000a1") : ModelFixture(false) {
    const std::string tool = tools.write("codex", R"(#!/usr/bin/env python3
import json, os, sys, time
if sys.argv[1:2] != ["exec"]:
    # Only "exec" is played; without an app-server running, the real tool's other commands end
    # at once, as here.
    sys.stderr.write("failed to connect to socket\n")
    sys.exit(1)
prompt = sys.stdin.read()
thread = ")" + thread + R"("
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
      return opens;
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
  bool ended() {
    return runRealTime([&] { return m().activeCodexProcesses() == 0; });
  }
  bool runRealTime(const std::function<bool()>& done) { return followRealTime(executor, done); }
};

TEST(ModelNewConversation, TheAutomaticOpeningHappensOnceAndOnlyOnTheNewPair) {
  // Still on the new pair, from the new Codex side, nothing loaded since: opened once.
  {
    Created f;
    ASSERT_EQ(f.m().selectedPairID(), f.pair.id);
    ASSERT_EQ(f.m().source(), Agent::codex);
    EXPECT_TRUE(f.opened.empty());
    EXPECT_FALSE(f.m().completedCodexCreationForCurrentCard()) << "the reply has not finished";
    f.finish();
    ASSERT_TRUE(f.completed());
    EXPECT_EQ(f.opened, std::vector<std::string>{"codex://threads/" + f.created.sessionID});
    EXPECT_EQ(f.m().status(), "Opening in Codex.");
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.m().completedCodexCreationForCurrentCard(), f.initialID);
    // Another Codex conversation's card has none.
    chooseSourceCard(
        f.m(), referenceOf(f.home.writeCodex("0199cccc-0000-7000-8000-0000000000b2", {{"user", "q"}}), Agent::codex));
    f.settle();
    EXPECT_FALSE(f.m().completedCodexCreationForCurrentCard());
  }
  // Another load since the pair opened: spent without opening, also when the user comes back.
  {
    Created f;
    openDirection(f.m(), f.pair, Agent::claude);
    f.settle();
    f.finish();
    ASSERT_TRUE(f.completed());
    EXPECT_TRUE(f.opened.empty());
    openDirection(f.m(), f.pair, Agent::codex);
    f.settle();
    ASSERT_TRUE(f.ended());
    EXPECT_TRUE(f.opened.empty());
    // The manual action still works.
    f.m().openCompletedCodexInDesktop(f.initialID);
    EXPECT_EQ(f.opened.size(), 1u);
  }
  // Codex cannot be brought up: the start succeeded, and nothing says it failed; asked, it is said.
  {
    Created f;
    f.opens = false;
    f.finish();
    ASSERT_TRUE(f.completed());
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(f.opened.size(), 1u);
    EXPECT_FALSE(f.m().error()) << *f.m().error();
    EXPECT_NE(f.m().status(), "Opening in Codex.");
    f.m().openCompletedCodexInDesktop(f.initialID);
    EXPECT_EQ(f.m().error(),
              "Couldn't open the conversation in Codex. Try Open in Codex again; the message will not be resent.");
  }
}

TEST(ModelNewConversation, AThreadTheCodexAppsLinkWouldRenameIsNotRecorded) {
  // The app's link names a thread in lower case: one created with an upper-case id is not the
  // thread "Open in Codex" would open.
  Created f("0199CCCC-0000-7000-8000-0000000000A1");
  ASSERT_EQ(f.m().selectedPairID(), f.pair.id);
  f.finish();
  ASSERT_TRUE(f.ended());
  EXPECT_FALSE(f.m().kept().completedCodexCreations.count(f.initialID));
  EXPECT_FALSE(f.m().completedCodexCreationForCurrentCard());
  EXPECT_TRUE(f.opened.empty());
}

TEST(ModelNewConversation, OpenInCodexRechecksTheReplyAndReportsARefusal) {
  Created f;
  auto& model = f.m();
  // Looked at from the Claude side when the reply finished: not opened automatically.
  openDirection(model, f.pair, Agent::claude);
  f.settle();
  f.finish();
  ASSERT_TRUE(f.completed());
  ASSERT_TRUE(f.opened.empty());
  const std::string transcript = [&] {
    std::ifstream in(f.created.transcriptPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // The start arrived; a send from the new conversation holds the workspace meanwhile.
  model.checkRelayReceipts();
  f.settle();
  openDirection(model, f.pair, Agent::codex);
  f.settle();
  model.setInstruction("Go on");
  {
    HeldSend send(f.executor, model);
    model.openCompletedCodexInDesktop(f.initialID);
    EXPECT_TRUE(f.opened.empty());
    EXPECT_FALSE(model.error());
    send.abandon();
  }

  f.opens = false;
  model.openCompletedCodexInDesktop(f.initialID);
  EXPECT_EQ(model.error(),
            "Couldn't open the conversation in Codex. Try Open in Codex again; the message will not be resent.");
  f.opens = true;

  // The conversation no longer starts with the payload: the reply cannot be rechecked.
  std::ofstream(f.created.transcriptPath, std::ios::trunc)
      << codexTranscript(f.created.sessionID, {{"user", "something else"}, {"assistant", "done"}});
  model.setError(std::nullopt);
  model.openCompletedCodexInDesktop(f.initialID);
  EXPECT_EQ(model.error(),
            "Couldn't recheck that the Codex reply has finished. Press Open in Codex after it finishes.");
  EXPECT_EQ(f.opened.size(), 1u);

  // An archived pair: nothing, silently.
  std::ofstream(f.created.transcriptPath, std::ios::trunc) << transcript;
  model.setError(std::nullopt);
  model.archiveLink(f.pair);
  model.openCompletedCodexInDesktop(f.initialID);
  EXPECT_FALSE(model.error());
  EXPECT_EQ(f.opened.size(), 1u);
}

}}  // namespace
}  // namespace kelvo
