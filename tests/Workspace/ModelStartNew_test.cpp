// Starting a transfer in a new destination conversation: the initial transfer saved before
// anything is created, a conversation that already received it bound instead of a second one,
// failures that may or may not be retried, a new Claude Code conversation through the fake Claude
// app, and a new Codex conversation through the real Codex CLI offline.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"
#include "support/FakeClaudeApp.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using namespace std::chrono_literals;
using test::CodexCLIHome;
namespace fs = std::filesystem;

const std::string claudeSession = "11111111-1111-4111-8111-111111111111";
const std::string creationStatus = "Couldn't confirm conversation creation. Use Copy saved message to recover.";

json::Json relayFile(const WorkspaceHome& home) {
  std::ifstream in(home.relayFile());
  return json::Json::parse(in);
}

// A Claude Code source whose next destination is a new Codex conversation.
struct StartFixture : ModelFixture {
  ConversationReference source;
  explicit StartFixture(bool build = true) : ModelFixture(build) {
    source =
        referenceOf(home.writeClaude(claudeSession, {{"user", "Design the cache"}, {"assistant", "Keep the reads"}}),
                    Agent::claude);
  }
  void choose() {
    m().restoreRelay();
    chooseSourceCard(m(), source);
    settle();
    ASSERT_TRUE(m().conversation());
    ASSERT_EQ(m().destination(), Agent::codex);
  }
  void start() {
    m().startNewRelay();
    executor.runUntil([&] { return !m().isSending(); }, 5min);
    ASSERT_FALSE(m().isSending());
  }
  RelayInitialTransfer initial() {
    EXPECT_EQ(m().relayState().initialTransfers().size(), 1u);
    return m().relayState().initialTransfers().front();
  }
};

TEST(ModelStartNew, AFailureThatAllowsARetryKeepsTheSameInitialTransfer) {
  StartFixture f;  // no folder anywhere, no tool on PATH
  f.choose();
  f.m().setInstruction("Please continue");
  EXPECT_EQ(f.m().workspaceSnapshot().primaryTitle, "Start in Codex");
  f.start();
  const std::string unusable(RelayNewConversation::unusableFolderText);
  EXPECT_EQ(f.m().error(), unusable);
  EXPECT_EQ(f.m().status(), creationStatus);
  const RelayInitialTransfer first = f.initial();
  EXPECT_EQ(f.m().kept().transferFailures.at(first.id), unusable);
  EXPECT_TRUE(f.m().kept().retryableTransferIDs.count(first.id));
  EXPECT_EQ(first.deliveryMode, RelayDeliveryMode::submitted);
  EXPECT_EQ(first.retryable, std::optional(true));
  EXPECT_EQ(f.m().selectedInitialID(), first.id);
  EXPECT_EQ(f.m().workspaceSnapshot().primaryTitle, "Retry to Codex");
  ASSERT_TRUE(f.m().workspaceSnapshot().canSend);
  // The note went with the saved start; "Edit next draft" does not hand it to the transfer after it.
  EXPECT_EQ(f.m().instruction(), "");
  f.m().setInstruction(f.m().instruction());
  EXPECT_EQ(f.initial().nextInstruction, std::optional<std::string>(""));

  // The retry: the same transfer (payload, range, known conversations), nothing recorded anew.
  f.home.writeCodex("0199cccc-0000-7000-8000-0000000000c1", {{"user", "unrelated"}});
  f.start();
  EXPECT_EQ(f.initial().id, first.id);
  EXPECT_EQ(f.initial().payload, first.payload);
  EXPECT_EQ(f.initial().existingDestinationIDs, first.existingDestinationIDs);
  EXPECT_EQ(f.m().error(), unusable);

  // With a pair open, Start does nothing.
  const RelayPair pair = pairInChooser(
      f.executor, f.m(),
      referenceOf(f.home.writeCodex("0199cccc-0000-7000-8000-0000000000c2", {{"user", "x"}}), Agent::codex), f.source);
  openDirection(f.m(), pair, Agent::claude);
  f.settle();
  const auto before = f.m().relayState().records();
  f.m().startNewRelay();
  EXPECT_FALSE(f.m().isSending());
  EXPECT_EQ(f.m().relayState().records(), before);
}

TEST(ModelStartNew, AConversationThatAlreadyReceivedTheCopyIsBoundInsteadOfCreatingOne) {
  StartFixture f;  // no tool and no folder: a creation fails, and can be retried
  const std::string before = "0199cccc-0000-7000-8000-0000000000b0";
  f.home.writeCodex(before, {{"user", "older"}});
  f.choose();
  f.m().setInstruction("Please continue");
  f.start();
  const RelayInitialTransfer recorded = f.initial();
  ASSERT_EQ(recorded.existingDestinationIDs, std::vector<std::string>{"codex:" + before});
  ASSERT_TRUE(f.m().workspaceSnapshot().canSend);
  // Both the older conversation and a new one now hold the payload: only the new one counts.
  f.home.writeCodex(before, {{"user", recorded.payload}});
  const std::string created = "0199cccc-0000-7000-8000-0000000000b1";
  f.home.writeCodex(created, {{"user", recorded.payload}, {"assistant", "ok"}});
  f.start();
  ASSERT_FALSE(f.m().error()) << *f.m().error();
  const RelayInitialTransfer bound = f.initial();
  ASSERT_TRUE(bound.boundPairID);
  const auto pair = f.m().activePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->id, *bound.boundPairID);
  EXPECT_EQ(pair->codex.sessionID, created);
  EXPECT_EQ(f.m().source(), Agent::codex);
  EXPECT_EQ(f.m().instruction(), "");
  EXPECT_FALSE(f.m().selectedInitialID());
  // Found, not created: no tool ran, so no finished reply is ever reported for it.
  EXPECT_EQ(f.m().activeCodexProcesses(), 0);
  EXPECT_TRUE(f.m().kept().completedCodexCreations.empty());
}

TEST(ModelStartNew, TwoStartsHoldingTheSameMessageAreNotGuessed) {
  StartFixture f;
  f.choose();
  f.start();  // fails, retryable
  const RelayInitialTransfer mine = f.initial();
  // Another pending start, from another source, with the same payload.
  RelayRecords records = f.m().relayState().records();
  RelayInitialTransfer other =
      relaytest::initialTransfer("I-OTHER", relaytest::claudeRef("22222222-2222-4222-8222-222222222222"));
  other.payload = mine.payload;
  other.existingDestinationIDs = mine.existingDestinationIDs;
  records.initialTransfers.push_back(other);
  writeRelayRecords(f.home, RelayState(records));  // by another program
  f.home.writeCodex("0199cccc-0000-7000-8000-0000000000d1", {{"user", mine.payload}});
  f.start();  // refused: it reads the records first
  EXPECT_EQ(f.m().error(), "Links and transfer records were read from disk just now. Nothing was saved. Try again.");
  EXPECT_EQ(f.m().relayState().initialTransfers().size(), 2u);
  f.start();
  const std::string ambiguous =
      "Multiple pending starts or new conversations match the same message. Choose the conversation from the "
      "destination card.";
  EXPECT_EQ(f.m().error(), ambiguous);
  EXPECT_EQ(f.m().kept().transferFailures.at(mine.id), ambiguous);
  EXPECT_EQ(f.m().status(), creationStatus);
  EXPECT_FALSE(f.m().kept().retryableTransferIDs.count(mine.id));
  EXPECT_FALSE(f.m().relayState().initialTransfers()[0].boundPairID);
  EXPECT_FALSE(f.m().workspaceSnapshot().canSend);
}

TEST(ModelStartNew, ANewClaudeCodeConversationThroughTheClaudeApp) {
  StartFixture f(false);
  platform::sim::SimDesktop desktop;
  test::FakeClaudeApp claude(desktop);
  const std::string existing = claude.showNewConversationIn(f.home.home(), "Existing");
  EnvironmentVariables environment = f.home.environment();
  environment.erase("XDG_CONFIG_HOME");  // the Claude app's folder below HOME, as the fake app keeps it
  f.model = std::make_unique<KelvoModel>(std::nullopt, environment);
  const ConversationReference source = referenceOf(
      f.home.writeCodex("0199cccc-0000-7000-8000-0000000000e1", {{"user", "Build the parser"}, {"assistant", "Done"}}),
      Agent::codex);
  f.m().restoreRelay();
  chooseSourceCard(f.m(), source);
  f.settle();
  ASSERT_EQ(f.m().destination(), Agent::claude);
  f.m().setInstruction("Please review it");
  f.start();
  ASSERT_FALSE(f.m().error()) << *f.m().error();
  ASSERT_EQ(claude.createdConversations().size(), 1u);
  const std::string created = claude.createdConversations().front();
  const RelayInitialTransfer bound = f.initial();
  ASSERT_TRUE(bound.boundPairID);
  ASSERT_TRUE(f.m().activePair());
  EXPECT_EQ(f.m().activePair()->claude.desktopSessionID, created);
  EXPECT_EQ(f.m().activePair()->claude.sessionID, claude.cliSessionID(created));
  EXPECT_EQ(f.m().source(), Agent::claude);
  EXPECT_EQ(claude.sendPresses(), 1);

  // The receipt check finds the message in the new conversation's transcript.
  f.m().checkRelayReceipts();
  f.executor.runUntil([&] { return f.m().relayState().pendingTransfers().empty(); }, 1min);
  ASSERT_EQ(f.m().relayState().transfers().size(), 1u);
  EXPECT_EQ(f.m().relayState().transfers()[0].id, bound.id);
  EXPECT_EQ(f.m().relayState().transfers()[0].status, RelayTransfer::Status::received);
  f.model.reset();
}

// Lets virtual time pass along with real time while the real tool runs (the limit is stretched on
// a loaded machine).
bool runRealTime(ManualExecutor& executor, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + test::peerDeadline(limit);
  while (std::chrono::steady_clock::now() < giveUp) {
    executor.runUntilIdle();
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
    executor.advance(50ms);
  }
  executor.runUntilIdle();
  return done();
}

TEST(ModelStartNewCLI, ANewCodexConversationThroughTheRealCodexCLI) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  CodexCLIHome cli;
  StartFixture f(false);
  f.source.workingDirectory = cli.work().string();  // the folder comes from the source transcript
  EnvironmentVariables environment = f.home.environment(cli.toolFolder().string() + ":/usr/bin:/bin");
  environment["CODEX_HOME"] = cli.home().string();
  f.model = std::make_unique<KelvoModel>(std::nullopt, environment, test::patientCodexLimits());
  std::vector<std::string> opened;
  platform::sim::SimDesktop desktop;
  desktop.onOpenURL = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  f.choose();
  f.m().setInstruction("Please continue the cache design");
  f.m().startNewRelay();
  ASSERT_TRUE(f.m().isSending());
  EXPECT_TRUE(f.m().isStartingCodexConversation());
  EXPECT_EQ(f.initial().deliveryMode, RelayDeliveryMode::submitted);  // saved before the tool runs
  ASSERT_TRUE(runRealTime(
      f.executor, [&] { return !f.m().isSending(); }, 180s));
  ASSERT_FALSE(f.m().error()) << *f.m().error();
  EXPECT_FALSE(f.m().isStartingCodexConversation());
  const RelayInitialTransfer bound = f.initial();
  ASSERT_TRUE(bound.boundPairID);
  const auto pair = f.m().activePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(f.m().source(), Agent::codex);
  EXPECT_EQ(f.m().instruction(), "");
  EXPECT_TRUE(fs::exists(pair->codex.transcriptPath));

  // The first reply finishes: recorded, and opened in the Codex app once, on this pair.
  ASSERT_TRUE(runRealTime(
      f.executor, [&] { return f.m().activeCodexProcesses() == 0; }, 180s));
  EXPECT_EQ(f.m().kept().completedCodexCreations.count(bound.id), 1u);
  EXPECT_EQ(opened, std::vector<std::string>{"codex://threads/" + pair->codex.sessionID});
  EXPECT_EQ(f.m().completedCodexCreationForCurrentCard(), bound.id);

  // The receipt check confirms the transfer in the new thread.
  f.m().checkRelayReceipts();
  ASSERT_TRUE(runRealTime(
      f.executor, [&] { return f.m().relayState().pendingTransfers().empty(); }, 60s));
  const auto file = relayFile(f.home);
  ASSERT_EQ(file["transfers"].size(), 1u);
  EXPECT_EQ(file["transfers"][0]["id"], bound.id);
  EXPECT_EQ(file["transfers"][0]["status"], "received");
  f.model.reset();
}

TEST(ModelStartNewCLI, StoppingTheCreationForTheQuitGuardKeepsTheTransferPending) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  CodexCLIHome cli;
  StartFixture f(false);
  EnvironmentVariables environment = f.home.environment(cli.toolFolder().string() + ":/usr/bin:/bin");
  environment["CODEX_HOME"] = cli.home().string();
  f.model = std::make_unique<KelvoModel>(std::nullopt, environment, test::patientCodexLimits());
  f.choose();
  f.m().chooseCreationFolder(cli.work().string());
  f.m().startNewRelay();
  ASSERT_TRUE(runRealTime(
      f.executor, [&] { return f.m().activeCodexProcesses() == 1; }, 60s));
  f.m().stopCodexCreations();
  ASSERT_TRUE(runRealTime(
      f.executor, [&] { return !f.m().isSending() && f.m().activeCodexProcesses() == 0; }, 60s));
  EXPECT_EQ(f.m().error(), std::string(RelayNewConversation::stoppedText));
  EXPECT_EQ(f.m().status(), creationStatus);
  EXPECT_FALSE(f.m().isStartingCodexConversation());
  const RelayInitialTransfer kept = f.initial();
  EXPECT_FALSE(kept.boundPairID);
  EXPECT_EQ(kept.retryable, std::optional(false));
  EXPECT_EQ(f.m().previousCopy(), kept.payload);  // "Copy saved message" still has it
  f.model.reset();
}

}}  // namespace
}  // namespace kelvo
