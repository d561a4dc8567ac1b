// Send on an open pair into a Claude Code conversation of the fake Claude app on the simulated
// desktop, in virtual time: the records before and after, the failures with and without retry
// (each ending with the attempt history), and the composer diagnostic.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Sim/SimDesktop.h"
#include "support/FakeClaudeApp.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using namespace std::chrono_literals;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";
const std::string kept = "The message is kept. Recover with Retry or Copy saved message.";
const std::string retryHint = "\nNo message was inserted. You can retry the saved message.";
const std::string historyHeading = "\nClaude transfer attempts (this app session, no content):\n";

// The lines of the attempt history that ends a failure's text; none without one.
std::vector<std::string> attemptLines(const std::string& error) {
  const auto at = error.find(historyHeading);
  if (at == std::string::npos) return {};
  std::vector<std::string> lines;
  std::istringstream rest(error.substr(at + historyHeading.size()));
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  return lines;
}

class RelaySendClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    destination_ = claude_.showNewConversationIn(f_.home.home(), "Destination");
    const std::string codexPath =
        f_.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "The parser keeps line numbers"}});

    std::filesystem::remove(f_.home.relayFile());
    KelvoModel& model = f_.make();
    model.restoreRelay();
    f_.settle();
    pair_ = pairInChooser(f_.executor, model, referenceOf(codexPath, Agent::codex), claude_.reference(destination_));
    ASSERT_TRUE(model.conversation());
    model.setInstruction("Please review it");
  }
  void TearDown() override { f_.model.reset(); }

  void send() {
    m().sendRelay();
    f_.executor.runUntil([&] { return !m().isSending(); }, 5min);
    ASSERT_FALSE(m().isSending());
  }
  RelayTransfer saved() {
    EXPECT_EQ(m().relayState().transfers().size(), 1u);
    return m().relayState().transfers().empty() ? RelayTransfer() : m().relayState().transfers().front();
  }
  KelvoModel& m() { return f_.m(); }

  ModelFixture f_{false};
  platform::sim::SimDesktop desktop_;
  test::FakeClaudeApp claude_{desktop_};
  std::string destination_;
  RelayPair pair_;
};

TEST_F(RelaySendClaudeTest, ASuccessfulSendIsSubmittedAndTheReceiptCheckFindsIt) {
  send();
  EXPECT_FALSE(m().error()) << *m().error();
  const RelayTransfer transfer = saved();
  EXPECT_EQ(transfer.deliveryMode, RelayDeliveryMode::submitted);
  EXPECT_EQ(transfer.retryable, std::optional(false));
  EXPECT_EQ(claude_.sendPresses(), 1);
  const auto messages = claude_.userMessages(destination_);
  EXPECT_NE(std::find(messages.begin(), messages.end(), transfer.payload), messages.end());
  // Same record changes as a Codex delivery: the draft is emptied, the pair turns around.
  EXPECT_EQ(m().relayState().draft(pair_.id, Agent::codex).instruction, "");
  EXPECT_EQ(m().source(), Agent::claude);

  // Send itself started a check, which ran after the delivery; the transcript holds the message.
  f_.executor.runUntil([&] { return m().relayState().pendingTransfers().empty(); }, 10s);
  EXPECT_TRUE(m().relayState().pendingTransfers().empty());
  EXPECT_EQ(saved().status, RelayTransfer::Status::received);

  // The attempt stays in this run's history: a later failure lists it, completed, before its own.
  openDirection(m(), pair_, Agent::codex);
  f_.settle();
  m().setInstruction("One more thing");
  claude_.setDraft("mine");
  send();
  ASSERT_TRUE(m().error());
  const auto lines = attemptLines(*m().error());
  ASSERT_EQ(lines.size(), 2u) << *m().error();
  EXPECT_TRUE(lines[0].ends_with(" result=Completed")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" result=Stopped; retry before insertion allowed")) << lines[1];
}

// A hand-off URL opened while the send runs is not taken; what the window said about it must not
// vanish with the reload that ends a successful send a moment later (the user would never see that
// the URL and its note went nowhere), nor turn the successful send into a failure.
TEST_F(RelaySendClaudeTest, AHandOffRefusedDuringTheSendIsStillShownAfterItSucceeds) {
  m().sendRelay();
  ASSERT_TRUE(m().isSending());
  const std::string unreadable = "Couldn't read the Kelvo URL.";
  // Without a note no sentence ends on "Received instructions:" with nothing after it.
  const std::string notSwitched = "Couldn't switch conversations during a transfer.";
  m().open("kelvo://handoff?source=claude&instruction=A%00B");
  m().open("kelvo://handoff?source=codex&file=" + pair_.codex.transcriptPath);
  m().open("kelvo://handoff?source=claude&instruction=A%00B");  // the same again is kept once
  EXPECT_EQ(m().untakenNotes(), (std::vector<std::string>{unreadable, notSwitched}));

  f_.executor.runUntil([&] { return !m().isSending() && !m().isLoading(); }, 5min);
  EXPECT_EQ(saved().deliveryMode, RelayDeliveryMode::submitted);
  EXPECT_EQ(m().source(), Agent::claude) << "the send succeeded and turned the pair around";
  EXPECT_FALSE(m().error());
  EXPECT_NE(m().workspaceSnapshot().state.phase(), KelvoWorkspaceState::Phase::failed);
  EXPECT_EQ(m().workspaceSnapshot().untakenNotes, (std::vector<std::string>{unreadable, notSwitched}));
  m().dismissUntakenNotes();
  EXPECT_TRUE(m().workspaceSnapshot().untakenNotes.empty());
}

TEST_F(RelaySendClaudeTest, FailuresEndWithTheAttemptHistoryAndTheHintOnlyWhenRetryIsAllowed) {
  struct Case {
    const char* name;
    std::function<void(test::FakeClaudeApp&)> setup;
    std::string first;  // the sender's sentence
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"a draft in the destination", [](test::FakeClaudeApp& c) { c.setDraft("mine"); },
       "Claude has a draft. Nothing was changed.", true},
      {"the press fails", [](test::FakeClaudeApp& c) { c.setSendPressStatus(-25200); },
       "Couldn't verify Claude’s send action. Check delivery records without resending.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(claude_);
    send();
    const RelayTransfer transfer = saved();
    ASSERT_TRUE(m().error());
    const std::string& error = *m().error();
    EXPECT_TRUE(error.starts_with(c.first)) << error;
    // Ends with this run's one attempt, stopped as the failure allows.
    const auto lines = attemptLines(error);
    ASSERT_EQ(lines.size(), 1u) << error;
    EXPECT_TRUE(lines[0].ends_with(c.retryable ? " result=Stopped; retry before insertion allowed"
                                               : " result=Stopped; automatic retry not allowed"))
        << lines[0];
    EXPECT_EQ(error.find(retryHint) != std::string::npos, c.retryable) << error;
    EXPECT_EQ(m().kept().transferFailures.at(transfer.id), error);
    EXPECT_EQ(m().status(), kept);
    EXPECT_EQ(transfer.deliveryMode, RelayDeliveryMode::copied);
    EXPECT_EQ(transfer.retryable, std::optional(c.retryable));
    EXPECT_EQ(m().kept().retryableTransferIDs.contains(transfer.id), c.retryable);
    EXPECT_EQ(m().source(), Agent::codex) << "a failure keeps the direction";
    claude_.setDraft("");
    claude_.setSendPressStatus(0);
  }
}

TEST_F(RelaySendClaudeTest, TheComposerDiagnostic) {
  std::optional<std::string> answer;
  m().diagnoseRelayComposer([&](std::string text) { answer = std::move(text); });
  f_.executor.runUntil([&] { return answer.has_value(); }, 1min);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("Claude Code structural diagnostics (no content)\n")) << *answer;
  EXPECT_EQ(answer->find("Please review"), std::string::npos);

  // Without a linked Claude conversation the answer comes at once.
  m().newLink();
  answer.reset();
  m().diagnoseRelayComposer([&](std::string text) { answer = std::move(text); });
  EXPECT_EQ(answer, "Choose a linked Claude conversation first.");
}

}}  // namespace
}  // namespace kelvo
