// Transfers with the real Claude Code tool, offline, on a desktop where Claude cannot be driven (so
// a transfer into Claude Code is copied and pasted by hand): the conversation as the tool writes
// it after a compaction or a command of its own still confirms, carries and sends as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/ChildProcess.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/ClaudeCLIHome.h"
#include "support/PeerTime.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace {
namespace KELVO_UNITY_ID {

using namespace workspacetest;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";

class RelayClaudeCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = test::ClaudeCLIHome::unavailable()) GTEST_SKIP() << *missing;
    claude_ = std::make_unique<test::ClaudeCLIHome>();
    session_ = claude_->startConversation("Review the parser please");
    ASSERT_FALSE(session_.empty());
    codexPath_ = f_.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "Parser built"}});
    desktop_.permissions().setAutomationAvailable(false);
    f_.make().restoreRelay();
    f_.settle();
  }

  ConversationReference claudeReference() const {
    return referenceOf(claude_->transcriptOf(session_).string(), Agent::claude);
  }
  Conversation claudeConversation() const {
    return TranscriptReader::read(claude_->transcriptOf(session_).string(), Agent::claude);
  }
  RelayPair openPair(Agent source) {
    const auto codex = referenceOf(codexPath_, Agent::codex);
    return source == Agent::codex ? pairInChooser(f_.executor, model(), codex, claudeReference())
                                  : pairInChooser(f_.executor, model(), claudeReference(), codex);
  }
  // Copies the next transfer of the open direction; answers it.
  RelayTransfer copyNext() {
    EXPECT_TRUE(model().copy(desktop_.pasteboard())) << model().error().value_or("");
    const auto pending = model().relayState().pendingTransfers();
    EXPECT_EQ(pending.size(), 1u);
    return pending.empty() ? RelayTransfer() : pending.front();
  }
  void checkReceipts() {
    model().checkRelayReceipts();
    f_.settle();
  }
  KelvoModel& model() { return f_.m(); }

  ModelFixture f_{false};
  platform::sim::SimDesktop desktop_;
  std::unique_ptr<test::ClaudeCLIHome> claude_;
  std::string session_, codexPath_;
};

// Pasted into Claude Code, then compacted before Kelvo looked: the transfer is still found.
TEST_F(RelayClaudeCLITest, APastedTransferIsConfirmedAfterACompaction) {
  openPair(Agent::codex);
  const RelayTransfer transfer = copyNext();
  claude_->resumeConversation(session_, transfer.payload);
  claude_->resumeConversation(session_, "/compact");

  checkReceipts();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty()) << "the pasted transfer was not confirmed";
  EXPECT_FALSE(model().error());
  EXPECT_FALSE(claudeConversation().isBusy);
}

// A confirmed transfer from Claude Code, a compaction, a new turn: the next transfer carries just
// that turn, and the compaction's summary and command are no part of it.
TEST_F(RelayClaudeCLITest, AfterACompactionTheNextTransferCarriesOnlyTheNewTurn) {
  const RelayPair pair = openPair(Agent::claude);
  const RelayTransfer first = copyNext();
  appendMessage(codexPath_, Agent::codex, "user", first.payload);
  checkReceipts();
  ASSERT_TRUE(model().relayState().pendingTransfers().empty());

  claude_->resumeConversation(session_, "/compact");
  claude_->resumeConversation(session_, "One more thing");
  const Conversation compacted = claudeConversation();
  EXPECT_FALSE(compacted.isBusy);
  ASSERT_GE(compacted.messages.size(), 4u);
  EXPECT_EQ(compacted.messages.front().text, "Review the parser please") << "the history before the compaction";

  openDirection(model(), pair, Agent::claude);  // reads the conversation again, as the window does
  f_.settle();
  const RelayTransfer next = copyNext();
  EXPECT_NE(next.id, first.id);
  EXPECT_NE(next.payload.find("One more thing"), std::string::npos) << next.payload;
  EXPECT_EQ(next.payload.find("Review the parser please"), std::string::npos) << next.payload;
  EXPECT_EQ(next.payload.find("continued from a previous conversation"), std::string::npos) << next.payload;
  EXPECT_EQ(next.payload.find("command-name"), std::string::npos) << next.payload;
  EXPECT_EQ(next.sourceThrough, compacted.messages.back().id);
}

// A command of the tool's own after a turn leaves the conversation idle: a transfer from it goes,
// without the command, and one into it is confirmed.
TEST_F(RelayClaudeCLITest, ACostCommandAfterATurnLeavesTheConversationIdle) {
  claude_->resumeConversation(session_, "/cost");
  const Conversation afterCost = claudeConversation();
  EXPECT_FALSE(afterCost.isBusy);
  EXPECT_EQ(afterCost.messages.size(), 2u);

  const RelayPair pair = openPair(Agent::claude);
  EXPECT_TRUE(model().workspaceSnapshot().canCopy);
  const RelayTransfer out = copyNext();
  EXPECT_EQ(out.payload.find("local-command"), std::string::npos) << out.payload;
  appendMessage(codexPath_, Agent::codex, "user", out.payload);
  checkReceipts();
  ASSERT_TRUE(model().relayState().pendingTransfers().empty());

  appendMessage(codexPath_, Agent::codex, "assistant", "Noted");
  openDirection(model(), pair, Agent::codex);
  f_.settle();
  const RelayTransfer in = copyNext();
  claude_->resumeConversation(session_, in.payload);
  claude_->resumeConversation(session_, "/cost");
  checkReceipts();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_FALSE(claudeConversation().isBusy);
}

// Stopped mid-reply, then asked again: before the new turn the tool writes a reply of its own that
// it never shows. A transfer from the conversation carries what the tool shows, without it.
TEST_F(RelayClaudeCLITest, TheTurnAfterAnInterruptCarriesNoStandInReply) {
  claude_->interruptTurn(session_, "Take your time");
  claude_->resumeConversation(session_, "Try again");
  std::ifstream written(claude_->transcriptOf(session_));
  const std::string transcript((std::istreambuf_iterator<char>(written)), {});
  ASSERT_NE(transcript.find("\"model\":\"<synthetic>\""), std::string::npos) << "the tool wrote no stand-in reply";

  EXPECT_FALSE(claudeConversation().isBusy);
  openPair(Agent::claude);
  const RelayTransfer out = copyNext();
  EXPECT_EQ(out.payload.find("No response requested."), std::string::npos) << out.payload;
  // The tool shows a notice where it wrote its interrupt: no words of the user's.
  EXPECT_EQ(out.payload.find("[Request interrupted by user"), std::string::npos) << out.payload;
  EXPECT_NE(out.payload.find("Try again"), std::string::npos) << out.payload;
}

// Killed while it replies: the tool's transcript still ends in the prompt, but the tool, resumed,
// shows the conversation idle. The card waits while the tool runs and, once it is gone, the next
// receipt tick lets the conversation be carried from, without the turn that never got its reply.
TEST_F(RelayClaudeCLITest, AConversationWhoseToolWasKilledMidReplyCanBeCarriedFrom) {
  model().startReceiptPolling();
  const auto workingInstances = [&] {
    std::size_t busy = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(claude_->configuration() / "sessions", error)) {
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      busy += text.find("\"status\":\"busy\"") != std::string::npos && text.find(session_) != std::string::npos;
    }
    return busy;
  };
  platform::ChildProcess tool(platform::ChildLaunch{
      .executable = test::ClaudeCLIHome::executable().string(),
      .arguments = {"-p", "Keep going [[slow]]", "--model", "claude-sonnet-4-5", "--resume", session_},
      .workingDirectory = claude_->work().string(),
      .environment = claude_->environment(),
      .standardOutput = platform::ChildStreamSetup::nullDevice});
  ASSERT_TRUE(test::waitForPeer(
      [&] {
        return test::ClaudeCLIHome::holdsPrompt(claude_->transcriptOf(session_), "Keep going [[slow]]") &&
               workingInstances() == 1;
      },
      test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(100)));

  openPair(Agent::claude);
  // Ticks while the tool replies: once they have looked at the files, the folders that hold them
  // report no change and the ticks that follow look at none; only the tool's register is read.
  for (int tick = 0; tick < 5; ++tick) {
    f_.executor.advance(std::chrono::seconds(2));
    f_.settle();
  }
  KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  EXPECT_EQ(snapshot.state.phase(), KelvoWorkspaceState::Phase::waitingForSource);
  EXPECT_EQ(snapshot.statusTitle(), "Waiting for Claude");
  EXPECT_EQ(snapshot.waitingReason, "") << "the tool tells that it replies";
  EXPECT_FALSE(snapshot.canCopy);

  // Killed, the tool changes no file: the next quiet tick tells from its register that it is gone.
  tool.kill();
  f_.executor.advance(std::chrono::seconds(2));
  f_.settle();
  snapshot = model().workspaceSnapshot();
  EXPECT_EQ(snapshot.state.phase(), KelvoWorkspaceState::Phase::ready) << snapshot.statusTitle();
  EXPECT_TRUE(snapshot.canCopy);
  const RelayTransfer out = copyNext();
  EXPECT_NE(out.payload.find("Keep going [[slow]]"), std::string::npos) << out.payload;
}

}  // namespace KELVO_UNITY_ID
}  // namespace
}  // namespace kelvo
