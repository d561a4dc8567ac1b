// With the fake Claude app on the simulated desktop: an armed automatic send that really sends,
// and the saved Codex-to-Claude message waiting in Claude's editor, submitted without inserting it
// again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeClaudeApp.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;

// The command as typed: "/kelvo", a space and the note.
KelvoCommand cmd(const std::string& note) { return *KelvoCommand::parse(note.empty() ? "/kelvo" : "/kelvo " + note); }
using namespace std::chrono_literals;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";

class ClaudeDraftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    destination_ = claude_.showNewConversationIn(f_.home.home(), "Destination");
    codex_ = referenceOf(f_.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "Built"}}),
                         Agent::codex);
    KelvoModel& model = f_.make();
    model.restoreRelay();
    f_.settle();
  }
  void TearDown() override { f_.model.reset(); }

  RelayPair seedPair(std::vector<RelayTransfer> transfers = {}) {
    RelayRecords records;
    records.pairs = {RelayPair("P1", codex_, claude_.reference(destination_))};
    records.transfers = std::move(transfers);
    restoreRelayRecords(f_.home, m(), RelayState(records));
    return records.pairs.front();
  }
  bool destinationHolds(const std::string& text) {
    const auto messages = claude_.userMessages(destination_);
    return std::count(messages.begin(), messages.end(), text) == 1;
  }
  KelvoModel& m() { return f_.m(); }

  ModelFixture f_{false};
  platform::sim::SimDesktop desktop_;
  test::FakeClaudeApp claude_{desktop_};
  std::string destination_;
  ConversationReference codex_;
};

TEST_F(ClaudeDraftTest, AnArmedCommandSendsByItselfOnceTheSourceLoaded) {
  seedPair({relaytest::transfer("T0", "P1", Agent::claude, RelayTransfer::Status::received)});
  m().receiveInterceptedCommand(cmd("Please review"), Agent::codex,
                                CapturedConversationIdentity::codexReference(codex_), true);
  ASSERT_TRUE(m().kept().commandRelayIntent);
  f_.executor.runUntil([&] { return !m().isLoading() && !m().isSending() && m().relayState().transfers().size() == 2; },
                       5min);
  f_.executor.runUntil([&] { return !m().isSending(); }, 5min);
  EXPECT_FALSE(m().error()) << *m().error();
  const RelayTransfer sent = m().relayState().transfers().back();
  EXPECT_EQ(sent.deliveryMode, RelayDeliveryMode::submitted);
  EXPECT_TRUE(destinationHolds(sent.payload));
  EXPECT_NE(sent.payload.find("Please review"), std::string::npos);
  EXPECT_EQ(claude_.sendPresses(), 1);
}

TEST_F(ClaudeDraftTest, TheSavedMessageInClaudesEditorIsSubmittedWithoutInsertingItAgain) {
  const RelayPair pair = seedPair();
  openDirection(m(), pair, Agent::codex);
  f_.settle();
  ASSERT_TRUE(m().copy(desktop_.pasteboard()));
  const RelayTransfer transfer = *m().pendingTransfer();
  EXPECT_TRUE(m().hasClaudePendingDraft());
  claude_.setDraft(transfer.payload);  // an earlier attempt inserted it and Send was never pressed

  m().submitExistingClaudeDraft();
  EXPECT_TRUE(m().isSending());
  EXPECT_FALSE(m().canSubmitExistingClaudeDraft());
  // The statuses shown (the load of Claude's side that follows the submission shows its title).
  std::vector<std::string> statuses;
  const auto subscription = m().subscribe([&] { statuses.push_back(m().status()); });
  f_.executor.runUntil([&] { return !m().isSending(); }, 5min);
  f_.settle();
  EXPECT_FALSE(m().error()) << *m().error();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Confirmed that Claude received the saved message."),
            statuses.end());
  EXPECT_EQ(claude_.insertions(), 0);
  EXPECT_EQ(claude_.sendPresses(), 1);
  EXPECT_TRUE(destinationHolds(transfer.payload));
  const RelayTransfer saved = m().relayState().transfers().front();
  EXPECT_EQ(saved.status, RelayTransfer::Status::received);
  EXPECT_EQ(saved.deliveryMode, RelayDeliveryMode::submitted);
  EXPECT_EQ(m().source(), Agent::claude);
}

TEST_F(ClaudeDraftTest, AlreadyDeliveredOrNotConfirmed) {
  const RelayPair pair = seedPair();
  openDirection(m(), pair, Agent::codex);
  f_.settle();
  // A Send that Claude's own draft stopped: nothing was inserted, and it may be retried.
  claude_.setDraft("mine");
  m().sendRelay();
  f_.executor.runUntil([&] { return !m().isSending(); }, 5min);
  ASSERT_TRUE(m().pendingTransfer());
  const RelayTransfer transfer = *m().pendingTransfer();
  ASSERT_TRUE(m().kept().retryableTransferIDs.contains(transfer.id));

  // The editor is empty: the sender stops, and the transfer stays pending and not retryable.
  claude_.setDraft("");
  m().submitExistingClaudeDraft();
  f_.executor.runUntil([&] { return !m().isSending(); }, 5min);
  ASSERT_TRUE(m().error());
  EXPECT_EQ(m().status(), "Delivery could not be confirmed. The saved message is kept; no automatic resend.");
  EXPECT_EQ(m().kept().transferFailures.at(transfer.id), *m().error());
  EXPECT_FALSE(m().kept().retryableTransferIDs.contains(transfer.id));
  EXPECT_EQ(m().relayState().transfers().front().retryable, std::optional(false));
  EXPECT_EQ(claude_.sendPresses(), 0);

  // The user pressed Send in Claude by hand: nothing is sent, the record becomes received.
  claude_.appendUserMessage(destination_, transfer.payload);
  m().submitExistingClaudeDraft();
  EXPECT_FALSE(m().isSending());
  EXPECT_EQ(m().status(), "Already delivered. Nothing was sent.");
  EXPECT_EQ(m().relayState().transfers().front().status, RelayTransfer::Status::received);
  EXPECT_EQ(claude_.sendPresses(), 0);

  // A transfer from Claude to Codex is not a Claude draft.
  openDirection(m(), pair, Agent::claude);
  f_.settle();
  EXPECT_FALSE(m().hasClaudePendingDraft());
}

// Where Claude cannot be driven, a Codex-to-Claude transfer was copied for a paste by hand: it was
// never in Claude's editor by Kelvo's doing, and nothing could press Send there.
TEST_F(ClaudeDraftTest, WhereClaudeCannotBeDrivenNoExistingDraftIsOffered) {
  desktop_.permissions().setAutomationAvailable(false);
  const RelayPair pair = seedPair();
  openDirection(m(), pair, Agent::codex);
  f_.settle();
  m().sendRelay();  // "Copy for Claude Code"
  f_.settle();
  ASSERT_TRUE(m().pendingTransfer());
  EXPECT_FALSE(m().hasClaudePendingDraft());
  EXPECT_FALSE(m().canSubmitExistingClaudeDraft());
  EXPECT_FALSE(m().workspaceSnapshot().canSubmitDraft);

  const RelayRecords records = m().relayState().records();
  const std::string status = m().status();
  m().submitExistingClaudeDraft();
  f_.settle();
  EXPECT_FALSE(m().isSending());
  EXPECT_EQ(m().relayState().records(), records);
  EXPECT_EQ(m().status(), status);
  EXPECT_FALSE(m().error());
  EXPECT_TRUE(m().kept().transferFailures.empty());
  EXPECT_EQ(claude_.sendPresses(), 0);
}

}}  // namespace
}  // namespace kelvo
