// A link whose Codex thread goes on in later files of its own (its first prompt edited, the thread
// emptied by Esc Esc to its only prompt), played by the reference model of the tools: a message
// written there is a new message, also where its text and its line repeat one written before.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Sim/SimDesktop.h"
#include "support/AppServerSocket.h"
#include "support/FakeCodexTool.h"
#include "support/ToolsModel.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;

const std::string thread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f9";
const std::string session = "7d3c1a52-5a8e-4c4f-9f0e-2b7c1d9e8a63";

std::vector<std::string> textsOf(const KelvoWorkspaceSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& message : snapshot.messages) out.push_back(message.text);
  return out;
}

// Kelvo on a link of a Codex thread and a Claude Code conversation; Claude Code is reached by
// pasting, Codex through the tool's stand-in.
struct Link {
  ModelFixture f{false};
  platform::sim::SimDesktop desktop;
  test::FakeCodexTool codexTool;
  test::AppServerSocket appServer{f.home.codexHome()};
  test::ClaudeCodeTool claude;
  test::CodexThreadTool codex;
  EnvironmentVariables environment;
  CodexTimeLimits limits;
  RelayPair pair;

  explicit Link(const std::vector<std::string>& opening)
      : codexTool(f.home.folder(), test::FakeCodexTool::idleThread, "exit-status 0\n"),
        claude(f.home.home() + "/.claude", session, {"Plan the parser", "Here is a plan"}),
        codex(f.home.codexHome(), thread, opening) {
    desktop.permissions().setAutomationAvailable(false);
    codexTool.scriptServer(codex.appServerScript());
    environment = f.home.environment();
    codexTool.addTo(environment);
    limits.delivery.session.connectionTimeout = 30;
    limits.delivery.session.terminationGrace = 0.2;
    limits.delivery.session.pollSliceLimit = 0.005;
    limits.delivery.acceptanceTimeout = 60;
    limits.delivery.acceptancePoll = 30;
    start();
    pair = pairInChooser(f.executor, m(), referenceOf(codex.path(), Agent::codex),
                         referenceOf(claude.transcriptPath(), Agent::claude));
  }
  ~Link() { f.model.reset(); }

  // Kelvo starts (again): what it remembered of earlier looks is gone.
  void start() {
    f.model.reset();
    f.model = std::make_unique<KelvoModel>(std::nullopt, environment, limits);
    m().restoreRelay();
    f.settle();
  }
  KelvoModel& m() { return f.m(); }
  void codexChanged() { codexTool.scriptServer(codex.appServerScript()); }
  void look() {
    m().checkRelayReceipts();
    f.settle();
  }
  KelvoWorkspaceSnapshot card(Agent source) {
    openDirection(m(), pair, source);
    f.settle();
    return m().workspaceSnapshot();
  }
  // Copy for Claude Code, pasted there and answered.
  RelayTransfer copyIntoClaude() {
    card(Agent::codex);
    m().sendRelay();
    f.settle();
    const RelayTransfer made = m().relayState().transfers().back();
    claude.send(0, made.payload, "Claude answer");
    look();
    return made;
  }
  // Send into Codex; Codex writes what its queue command took, and answers.
  RelayTransfer sendIntoCodex(bool written = true) {
    card(Agent::claude);
    m().sendRelay();
    f.settle();
    const RelayTransfer made = m().relayState().transfers().back();
    if (written) {
      codex.append("user", codexTool.queued().back().message);
      codex.append("assistant", "Codex answer");
      codexChanged();
      look();
    }
    return made;
  }
  const RelayTransfer& transfer(const std::string& id) {
    for (const RelayTransfer& t : m().relayState().transfers()) {
      if (t.id == id) return t;
    }
    throw std::runtime_error("no transfer " + id);
  }
};

// Codex: "Fix the parser" / "Fixed the loop", "Run the tests" / "All 212 tests pass", carried to
// Claude Code. The first prompt is sent again (unchanged, then edited), answered differently, and
// "Run the tests" gets "All 212 tests pass" at the same line of the new file (also under the item
// id it had, from a provider restarted meanwhile): the next transfer offers all four messages of
// the new file, and once pasted nothing more. Kelvo started again on the records reads the same.
TEST(CodexRevisions, MessagesWrittenAfterTheFirstPromptIsSentAgainAreNewMessages) {
  struct Case {
    std::string first;
    bool providerRestarted;
  };
  for (const Case& c : {Case{"Fix the parser", false}, Case{"Fix the parser, edited", false},
                        Case{"Fix the parser", true}}) {
    const std::string& first = c.first;
    SCOPED_TRACE(first + (c.providerRestarted ? ", the provider restarted" : ""));
    Link l({"Fix the parser", "Fixed the loop", "Run the tests", "All 212 tests pass"});
    const RelayTransfer carried = l.copyIntoClaude();
    ASSERT_TRUE(l.transfer(carried.id).isReceived()) << l.m().status();
    EXPECT_EQ(l.card(Agent::codex).statusTitle(), "Up to date");

    if (c.providerRestarted) l.codex.restartProvider();
    l.codex.rewindAndSend(0, first, "Fixed the lexer instead");
    l.codex.append("user", "Run the tests");
    l.codex.append("assistant", "All 212 tests pass");
    l.codexChanged();
    const std::vector<std::string> written = {first, "Fixed the lexer instead", "Run the tests", "All 212 tests pass"};
    EXPECT_EQ(textsOf(l.card(Agent::codex)), written);
    l.start();
    EXPECT_EQ(textsOf(l.card(Agent::codex)), written);

    const RelayTransfer next = l.copyIntoClaude();
    EXPECT_NE(next.id, carried.id);
    EXPECT_TRUE(l.transfer(next.id).isReceived());
    EXPECT_TRUE(l.transfer(carried.id).isReceived());  // it stands in Claude Code
    EXPECT_TRUE(textsOf(l.card(Agent::codex)).empty());
  }
}

// Into Codex: a transfer from Claude Code waits (the tool refused it); the user edits Codex's
// first prompt into the saved copy and Codex answers as before. Where Codex stood when the
// transfer was made (its reply "Fixed the loop", at the line the new answer takes) is before the
// copy: the transfer is confirmed. "It arrived" is offered on the card while it waits.
TEST(CodexRevisions, ASavedCopyEditedIntoTheFirstPromptIsConfirmed) {
  Link l({"Fix the parser", "Fixed the loop"});
  l.claude.send(0, "Check the cache", "The cache holds");
  l.codexTool.scriptQueue("exit-status 2\n");
  const RelayTransfer waiting = l.sendIntoCodex(false);
  ASSERT_TRUE(l.transfer(waiting.id).isPending());
  KelvoWorkspaceSnapshot card = l.card(Agent::claude);
  EXPECT_TRUE(card.canSettleByHand);
  ASSERT_TRUE(card.notFound);
  EXPECT_NE(card.notFound->find("Codex"), std::string::npos) << *card.notFound;

  l.codex.rewindAndSend(0, waiting.payload, "Fixed the loop");
  l.codexChanged();
  l.look();
  EXPECT_TRUE(l.transfer(waiting.id).isReceived()) << l.m().status();
  EXPECT_FALSE(l.card(Agent::claude).canSettleByHand);
  // The way back carries Codex's answer alone.
  EXPECT_EQ(textsOf(l.card(Agent::codex)), std::vector<std::string>{"Fixed the loop"});
}

// A thread whose only prompt is a transfer, emptied by Esc Esc to that prompt, again and again
// (each time after the next transfer was sent into the empty thread), with Kelvo started again in
// between: every time the transfer is set aside, its messages and note are offered again, and the
// way back offers nothing of what was rewound away.
TEST(CodexRevisions, AThreadEmptiedAgainSetsItsTransferAsideEveryTime) {
  Link l({});
  l.claude.send(0, "Check the cache", "The cache holds");
  l.card(Agent::claude);
  l.m().setInstruction("Keep it short");
  const std::vector<std::string> offered = textsOf(l.m().workspaceSnapshot());
  ASSERT_FALSE(offered.empty());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const RelayTransfer sent = l.sendIntoCodex();
    ASSERT_TRUE(l.transfer(sent.id).isReceived()) << l.m().status();
    EXPECT_NE(sent.payload.find("Keep it short"), std::string::npos);
    EXPECT_TRUE(textsOf(l.card(Agent::claude)).empty());
    EXPECT_EQ(textsOf(l.card(Agent::codex)), std::vector<std::string>{"Codex answer"});

    l.codex.rewindToStart();
    l.codexChanged();
    if (round == 1) l.start();
    l.look();
    EXPECT_TRUE(l.transfer(sent.id).isSetAside()) << l.m().status();
    const KelvoWorkspaceSnapshot back = l.card(Agent::claude);
    EXPECT_EQ(textsOf(back), offered);
    EXPECT_EQ(l.m().instruction(), "Keep it short");
    EXPECT_NE(back.statusTitle(), "Up to date");
    EXPECT_TRUE(textsOf(l.card(Agent::codex)).empty());
    // Looked at again (a refresh, a restart), it stays so.
    l.start();
    l.look();
    EXPECT_EQ(textsOf(l.card(Agent::claude)), offered);
    EXPECT_EQ(l.m().instruction(), "Keep it short");
  }
}

}}  // namespace KELVO_UNITY_ID
}  // namespace kelvo
