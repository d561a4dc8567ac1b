// Copy (a pair's transfer, the saved message, plain text) and the application's hand-off URL.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "KelvoCore/Relay/RelayState.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
namespace fs = std::filesystem;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";
const std::string claudeSession = "7d3c1a52-5a8e-4c4f-9f0e-2b7c1d9e8a61";

class RelayCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codexPath_ = f_.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "Parser built"}});
    claudePath_ = f_.home.writeClaude(claudeSession, {{"user", "Review please"}, {"assistant", "Reviewed"}});
    KelvoModel& model = f_.make();
    model.restoreRelay();
    f_.settle();
  }
  void openPair() {
    pair_ = pairInChooser(f_.executor, f_.m(), referenceOf(codexPath_, Agent::codex),
                          referenceOf(claudePath_, Agent::claude));
    ASSERT_TRUE(f_.m().conversation());
  }
  // A new link from the Codex thread whose start, for a new Claude Code conversation, is copied by
  // hand (no automation); gives the start as copied.
  std::string copyStartForANewClaudeConversation() {
    desktop_.permissions().setAutomationAvailable(false);
    f_.m().newLink();
    f_.settle();
    chooseSourceCard(f_.m(), referenceOf(codexPath_, Agent::codex));
    f_.settle();
    EXPECT_EQ(f_.m().destination(), Agent::claude);
    f_.m().startNewRelay();
    f_.settle();
    EXPECT_EQ(f_.m().relayState().pendingInitialTransfers().size(), 1u) << f_.m().error().value_or("");
    return pasteboard().string().value_or("");
  }
  // The texts of the messages the window shows.
  std::vector<std::string> shownTexts() {
    std::vector<std::string> texts;
    for (const Message& message : f_.m().workspaceSnapshot().messages) texts.push_back(message.text);
    return texts;
  }
  // Copies the open pair's next transfer with `note` and sets it aside, so the note comes back to
  // the draft; gives the transfer as it was copied.
  RelayTransfer copyWithNoteAndSetAside(const std::string& note) {
    model().setInstruction(note);
    model().sendRelay();
    f_.settle();
    EXPECT_EQ(model().relayState().pendingTransfers().size(), 1u);
    if (model().relayState().pendingTransfers().empty()) return RelayTransfer{};
    const RelayTransfer copied = model().relayState().pendingTransfers().front();
    model().setPendingTransferAside();
    f_.settle();
    EXPECT_EQ(model().instruction(), note);
    return copied;
  }
  platform::Pasteboard& pasteboard() { return desktop_.pasteboard(); }
  KelvoModel& model() { return f_.m(); }

  ModelFixture f_{false};
  platform::sim::SimDesktop desktop_;
  std::string codexPath_, claudePath_;
  RelayPair pair_;
};

// A new conversation chosen from a pair's card takes the note of that direction; the start that
// carries it (with words added) empties the pair's draft in the same save, so the note never goes a
// second time along the pair.
TEST_F(RelayCopyTest, ANoteThatWentWithANewConversationsStartLeavesThePairsDraft) {
  openPair();
  model().setInstruction("NOTE-X");
  f_.settle();
  ASSERT_EQ(model().relayState().draft(pair_.id, Agent::codex).instruction, "NOTE-X");
  model().useNewDestination(Agent::claude);
  f_.settle();
  ASSERT_FALSE(model().activePair());
  EXPECT_EQ(model().instruction(), "NOTE-X");
  model().setInstruction("NOTE-X\n\nand this");
  ASSERT_TRUE(model().copy(pasteboard())) << model().error().value_or("");
  f_.settle();
  ASSERT_EQ(model().relayState().pendingInitialTransfers().size(), 1u);
  EXPECT_NE(pasteboard().string().value_or("").find("NOTE-X"), std::string::npos);
  EXPECT_EQ(model().relayState().draft(pair_.id, Agent::codex).instruction, "");
  // The pair's card, opened again, offers no note to send a second time.
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  EXPECT_EQ(model().instruction(), "");
}

TEST_F(RelayCopyTest, CopyingAPairsTransferSavesItFirstAndKeepsTheRangeStart) {
  openPair();
  model().setInstruction("Please review");
  ASSERT_TRUE(model().copy(pasteboard()));
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  const RelayTransfer transfer = model().relayState().pendingTransfers().front();
  EXPECT_EQ(pasteboard().string(), transfer.payload);
  EXPECT_EQ(transfer.deliveryMode, RelayDeliveryMode::copied);
  EXPECT_EQ(model().instruction(), "");
  EXPECT_EQ(
      model().status(),
      "Waiting for paste — The position will not advance until delivery is confirmed in the destination transcript.");
  EXPECT_EQ(model().source(), Agent::codex) << "copying keeps the direction";

  EXPECT_EQ(model().relayState().draft(pair_.id, Agent::codex).instruction, "");

  // A second copy of the same content takes the same transfer.
  model().setInstruction("Please review");
  pasteboard().clear();
  ASSERT_TRUE(model().copy(pasteboard()));
  EXPECT_EQ(model().relayState().pendingTransfers().size(), 1u);
  EXPECT_EQ(pasteboard().string(), transfer.payload);

  // After the source grew, a new copy is refused while the saved one waits; it can be copied again.
  f_.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "Parser built"}, {"user", "And more"}});
  openDirection(model(), pair_, Agent::codex);  // reads the grown source again
  f_.settle();
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_EQ(model().error(), std::string(RelayError(RelayError::Case::pendingTransfer).what()));
  pasteboard().clear();
  model().copyPendingTransfer(pasteboard());
  EXPECT_EQ(pasteboard().string(), transfer.payload);
  EXPECT_EQ(model().status(), "Saved message copied.");
}

// A desktop that cannot drive other applications (this Linux one): the Claude direction's
// primary action copies, the transfer waits for its paste, and the receipt check confirms it.
TEST_F(RelayCopyTest, WhereClaudeCannotBeDrivenSendCopiesAndTheReceiptConfirmsIt) {
  desktop_.permissions().setAutomationAvailable(false);
  openPair();
  model().setInstruction("Please review");
  KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  EXPECT_TRUE(snapshot.copiesByHand);
  EXPECT_EQ(snapshot.primaryTitle, "Copy for Claude Code");
  EXPECT_TRUE(snapshot.canSend);

  model().sendRelay();
  f_.settle();
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  const RelayTransfer transfer = model().relayState().pendingTransfers().front();
  EXPECT_EQ(transfer.deliveryMode, RelayDeliveryMode::copied);
  EXPECT_EQ(pasteboard().string(), transfer.payload);
  EXPECT_FALSE(model().isSending());
  EXPECT_FALSE(model().error());
  EXPECT_EQ(model().status(),
            "Waiting for paste — Paste into the Claude Code conversation and send it there. The "
            "position will not advance until delivery is confirmed in the destination transcript.");
  EXPECT_TRUE(desktop_.openedURLs().empty()) << "nothing tried to drive Claude";

  // Pending: no retry, the copy stays the primary action and copies the saved message again.
  snapshot = model().workspaceSnapshot();
  EXPECT_TRUE(snapshot.waitingForPaste);
  EXPECT_FALSE(snapshot.state.canRetry);
  EXPECT_EQ(snapshot.statusTitle(), "Waiting for paste");
  EXPECT_EQ(snapshot.primaryTitle, "Copy again for Claude Code");
  EXPECT_TRUE(snapshot.canSend);
  EXPECT_TRUE(snapshot.canCopy);
  pasteboard().setString("something else");
  model().sendRelay();
  EXPECT_EQ(pasteboard().string(), transfer.payload);
  EXPECT_EQ(model().relayState().pendingTransfers().size(), 1u);
  pasteboard().setString("something else");
  ASSERT_TRUE(model().copy(pasteboard()));
  EXPECT_EQ(pasteboard().string(), transfer.payload);

  // The user pastes it into Claude Code and sends it there.
  f_.home.writeClaude(claudeSession,
                      {{"user", "Review please"}, {"assistant", "Reviewed"}, {"user", transfer.payload}});
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_FALSE(model().error());

  // The Codex direction is not affected.
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  snapshot = model().workspaceSnapshot();
  EXPECT_FALSE(snapshot.copiesByHand);
  EXPECT_EQ(snapshot.primaryTitle, "Send to Codex");
}

// Pasted into Claude Code, confirmed, then taken back there: withdrawn with Esc before any reply
// and followed by another prompt on the same parent. The transfer has not arrived and is set aside:
// nothing waits, its note is back in the instructions, the card says what was taken back, and the
// next transfer carries its messages again. Nothing goes back to Codex.
TEST_F(RelayCopyTest, ATransferTakenBackInClaudeCodeIsSetAsideAndTheNextOneCarriesItsMessages) {
  desktop_.permissions().setAutomationAvailable(false);
  openPair();
  model().setInstruction("Please review");
  model().sendRelay();
  f_.settle();
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  const RelayTransfer transfer = model().relayState().pendingTransfers().front();
  appendMessage(claudePath_, Agent::claude, "user", transfer.payload, "w1", "u2");
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(model().relayState().pendingTransfers().empty());
  model().setInstruction("and the tests");

  // Withdrawn, and another prompt sent in its place.
  appendMessage(claudePath_, Agent::claude, "user", "Something else first", "n1", "u2");
  appendMessage(claudePath_, Agent::claude, "assistant", "Done first", "a3", "n1");
  pasteboard().setString("the user's own clipboard");
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_TRUE(model().relayState().transfers().front().isSetAside());
  EXPECT_EQ(model().status(), std::string(KelvoModel::takenBackStatusText));
  EXPECT_EQ(model().instruction(), "Please review\n\nand the tests");
  KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  ASSERT_TRUE(snapshot.takenBack);
  EXPECT_NE(snapshot.takenBack->find("Taken back in Claude Code: a transfer of this direction"), std::string::npos);
  EXPECT_EQ(snapshot.primaryTitle, "Copy for Claude Code");
  EXPECT_TRUE(snapshot.canSend);
  EXPECT_FALSE(snapshot.error);
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"Build the parser", "Parser built"}));
  EXPECT_EQ(pasteboard().string(), "the user's own clipboard") << "nothing is copied by itself";
  // The other direction goes on too.
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  snapshot = model().workspaceSnapshot();
  EXPECT_TRUE(snapshot.canSend);
  EXPECT_FALSE(snapshot.takenBack);
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"Something else first", "Done first"}));

  // The next transfer carries the messages and the note again.
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  model().sendRelay();
  f_.settle();
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  const RelayTransfer next = model().relayState().pendingTransfers().front();
  EXPECT_NE(next.id, transfer.id);
  EXPECT_EQ(next.instruction, "Please review\n\nand the tests");
  EXPECT_NE(next.payload.find("Parser built"), std::string::npos);
  EXPECT_EQ(pasteboard().string(), next.payload);
  appendMessage(claudePath_, Agent::claude, "user", next.payload, "p2", "a3");
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_FALSE(model().workspaceSnapshot().takenBack);

  // Back to Codex: what the user did in Claude Code and the reply, not the transfer.
  appendMessage(claudePath_, Agent::claude, "assistant", "Reviewed it", "a4", "p2");
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"Something else first", "Done first", "Reviewed it"}));
}

// "It arrived" and "Set aside" on a copied transfer are written to the relay file as the card
// shows them: the writer applies each change again to its own copy of the records once the card's
// step is over, so the change keeps what it needs itself.
TEST_F(RelayCopyTest, WhatTheUserSaysOfACopiedTransferIsWrittenAsTheCardShowsIt) {
  desktop_.permissions().setAutomationAvailable(false);
  openPair();
  const auto written = [&](const std::string& id) {
    model().finishPendingSaves();
    const RelayState onDisk = readRelayStateFile(f_.home.relayFile(), 1 << 20);
    for (const RelayTransfer& t : onDisk.transfers()) {
      if (t.id == id) return t;
    }
    return RelayTransfer{};
  };
  // The writer runs once the card's step has returned and its stack is used for something else.
  const auto settleLater = [&] {
    volatile char scratch[1024];
    for (std::size_t i = 0; i < sizeof scratch; ++i) scratch[i] = 'x';
    f_.settle();
  };
  model().setInstruction("Please review");
  model().sendRelay();
  f_.settle();
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  const std::string first = model().relayState().pendingTransfers().front().id;
  ASSERT_TRUE(model().workspaceSnapshot().canSettleByHand);
  // A keystroke's save is still on its way when the user says it.
  model().setInstruction("and the tests");
  model().setPendingTransferAside();
  // The card is drawn again before the records are written.
  EXPECT_TRUE(model().workspaceSnapshot().takenBack);
  settleLater();
  EXPECT_TRUE(written(first).isSetAside());
  EXPECT_EQ(written(first).setAsideByUser, true);

  model().sendRelay();
  f_.settle();
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  const std::string second = model().relayState().pendingTransfers().front().id;
  model().setInstruction("and the docs");
  model().pendingTransferArrived();
  EXPECT_FALSE(model().workspaceSnapshot().waitingForPaste);
  settleLater();
  EXPECT_TRUE(written(second).isReceived());
  EXPECT_EQ(written(second).arrivedByUser, true);
}

// A start into a new Claude Code conversation, pasted and confirmed there, then rewound away
// (Esc Esc to before the first prompt, another prompt sent): the tool begins the conversation anew
// without it. The start has not arrived and is set aside: the card says so; pasted again later it
// is confirmed once, and the way back to Codex goes on from there.
TEST_F(RelayCopyTest, AStartRewoundAwayInClaudeCodeIsSetAsideAndAPasteLaterConfirmsIt) {
  const std::string payload = copyStartForANewClaudeConversation();
  ASSERT_FALSE(payload.empty());

  const std::string fresh =
      f_.home.writeClaude("6e0d5e0d-0000-4000-8000-00000000c1a2", {{"user", payload}, {"assistant", "Schema first"}});
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(model().relayState().pendingTransfers().empty());
  ASSERT_EQ(model().relayState().pairs().size(), 1u);
  const RelayPair pair = model().relayState().pairs().front();

  appendMessage(fresh, Agent::claude, "user", "Something else first", "n1", "");
  appendMessage(fresh, Agent::claude, "assistant", "Done first", "n2", "n1");
  pasteboard().setString("the user's own clipboard");
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_TRUE(model().relayState().transfers().front().isSetAside());
  openDirection(model(), pair, Agent::codex);
  f_.settle();
  KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  EXPECT_TRUE(snapshot.takenBack);
  EXPECT_EQ(snapshot.primaryTitle, "Copy for Claude Code");
  EXPECT_TRUE(snapshot.canSend);
  EXPECT_EQ(pasteboard().string(), "the user's own clipboard");

  // The user still had the start on the clipboard and pastes it: confirmed once.
  appendMessage(fresh, Agent::claude, "user", payload, "p2", "n2");
  appendMessage(fresh, Agent::claude, "assistant", "Schema done", "p3", "p2");
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_EQ(model().relayState().transfers().size(), 1u);
  EXPECT_EQ(model().relayState().transfers().front().receivedMessageID->substr(0, 3), "p2:");

  // Back to Codex: what the user did after the rewind, and the reply; not the start.
  openDirection(model(), pair, Agent::claude);
  f_.settle();
  EXPECT_FALSE(model().error());
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"Something else first", "Done first", "Schema done"}));
}

// A start pasted as the first prompt of a new Claude Code conversation, withdrawn before any reply
// and sent again: both copies begin the conversation. The receipt follows the copy the tool shows,
// and the way back to Codex opens after it.
TEST_F(RelayCopyTest, AStartWithdrawnAndSentAgainStaysReceivedInTheCopyShown) {
  const std::string payload = copyStartForANewClaudeConversation();
  ASSERT_FALSE(payload.empty());
  const std::string fresh = f_.home.writeClaude("6e0d5e0d-0000-4000-8000-00000000c1a3", {{"user", payload}});
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(model().relayState().pendingTransfers().empty());
  ASSERT_EQ(model().relayState().pairs().size(), 1u);
  const RelayPair pair = model().relayState().pairs().front();

  appendMessage(fresh, Agent::claude, "user", payload, "r1", "");
  appendMessage(fresh, Agent::claude, "assistant", "Schema first", "r2", "r1");
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_EQ(model().relayState().transfers().front().receivedMessageID->substr(0, 3), "r1:");
  openDirection(model(), pair, Agent::claude);
  f_.settle();
  EXPECT_FALSE(model().error());
  EXPECT_EQ(shownTexts(), std::vector<std::string>{"Schema first"});
}

// Withdrawn and sent again: the receipt is the copy the tool shows, and it never goes back.
TEST_F(RelayCopyTest, AWithdrawnTransferSentAgainStaysReceivedInTheCopyTheToolShows) {
  desktop_.permissions().setAutomationAvailable(false);
  openPair();
  model().sendRelay();
  f_.settle();
  const RelayTransfer transfer = model().relayState().pendingTransfers().front();
  appendMessage(claudePath_, Agent::claude, "user", transfer.payload, "w1", "u2");
  model().checkRelayReceipts();
  f_.settle();
  appendMessage(claudePath_, Agent::claude, "user", transfer.payload, "r1", "u2");
  appendMessage(claudePath_, Agent::claude, "assistant", "Reviewed the logs", "a3", "r1");
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(model().relayState().pendingTransfers().empty());
  const RelayTransfer received = model().relayState().transfers().front();
  EXPECT_EQ(received.receivedMessageID->substr(0, 3), "r1:");
  EXPECT_EQ(model().relayState().records().incomingStarts.at(pair_.id + ":claude"), *received.receivedMessageID);

  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  EXPECT_EQ(shownTexts(), std::vector<std::string>{"Reviewed the logs"});
}

// A Copy that fails never leaves Kelvo's earlier transfer on the clipboard, where a paste would
// deliver it a second time; the user's own clipboard stays.
TEST_F(RelayCopyTest, AFailedCopyTakesKelvosEarlierTransferOffTheClipboard) {
  desktop_.permissions().setAutomationAvailable(false);
  openPair();
  model().sendRelay();
  f_.settle();
  const RelayTransfer transfer = model().relayState().pendingTransfers().front();
  appendMessage(claudePath_, Agent::claude, "user", transfer.payload, "w1", "u2");
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(model().relayState().pendingTransfers().empty());
  ASSERT_EQ(pasteboard().string(), transfer.payload);

  // Two sessions of the tool now write to the conversation at once: it cannot be carried from.
  appendMessage(claudePath_, Agent::claude, "user", "from one terminal", "b1", "w1");
  appendMessage(claudePath_, Agent::claude, "user", "from another", "b2", "w1");
  appendMessage(claudePath_, Agent::claude, "assistant", "answer one", "b3", "b1");
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_EQ(model().error(), std::string(RelayError(RelayError::Case::ambiguousBranches).what()));
  EXPECT_FALSE(pasteboard().string()) << "the earlier transfer is off the clipboard";

  pasteboard().setString("the user's own clipboard");
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_EQ(pasteboard().string(), "the user's own clipboard");

  // After a restart, a transfer of the records found there is Kelvo's too.
  pasteboard().setString(transfer.payload);
  f_.make();
  model().restoreRelay();
  f_.settle();
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_FALSE(pasteboard().string());
}

// By hand, a Claude-to-Codex transfer waiting for its paste while the window shows the other
// direction: that message is Codex's, so neither Send's copy nor Copy hands it to Claude.
TEST_F(RelayCopyTest, WhereClaudeCannotBeDrivenTheOtherDirectionsSavedMessageIsNotCopiedForClaude) {
  desktop_.permissions().setAutomationAvailable(false);
  openPair();
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  model().setInstruction("For Codex");
  ASSERT_TRUE(model().copy(pasteboard()));
  const RelayRecords records = model().relayState().records();
  ASSERT_EQ(records.transfers.size(), 1u);
  ASSERT_EQ(records.transfers.front().source, Agent::claude);

  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  const KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  EXPECT_TRUE(snapshot.state.otherPending);
  EXPECT_EQ(snapshot.primaryTitle, "Copy for Claude Code");
  EXPECT_FALSE(snapshot.canSend);
  EXPECT_FALSE(snapshot.canCopy);

  pasteboard().setString("the user's own clipboard");
  const std::string status = model().status();
  const std::optional<std::string> error = model().error();
  model().sendRelay();
  f_.settle();
  EXPECT_EQ(pasteboard().string(), "the user's own clipboard");
  EXPECT_EQ(model().status(), status);
  EXPECT_EQ(model().error(), error);
  EXPECT_EQ(model().relayState().records(), records);

  // Copy refuses it as it refuses any new transfer while one waits.
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_EQ(pasteboard().string(), "the user's own clipboard");
  EXPECT_EQ(model().relayState().records(), records);
}

TEST_F(RelayCopyTest, ARefusedClipboardOrAnUnwritableRelayFile) {
  openPair();
  model().setInstruction("Please review");
  desktop_.setPasteboardRefusesWrites(true);
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_EQ(model().error(), "Couldn't copy. The message has been saved.");
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  // The note is in the saved message ("Copy saved message" copies it): not in the next draft too,
  // where "Edit next draft" would have handed it to the transfer after it.
  EXPECT_EQ(model().instruction(), "");
  model().setInstruction(model().instruction());
  EXPECT_EQ(model().relayState().draft(pair_.id, Agent::codex).instruction, "");
  desktop_.setPasteboardRefusesWrites(false);

  // Nothing reaches the clipboard before the transfer is on disk: with a folder in the relay
  // file's place no save succeeds.
  fs::remove(f_.home.relayFile());
  openPair();
  fs::remove(f_.home.relayFile());
  fs::create_directories(f_.home.relayFile() + "/in-the-way");
  pasteboard().setString("earlier clipboard");
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_TRUE(model().error());
  EXPECT_EQ(pasteboard().string(), "earlier clipboard");
}

TEST_F(RelayCopyTest, PlainCopyInPasteMode) {
  model().useManualInput();
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_EQ(model().error(), "Enter a conversation or instructions to copy.");
  model().setInstruction("Only a note");
  ASSERT_TRUE(model().copy(pasteboard()));
  EXPECT_EQ(pasteboard().string(), "Only a note");
  EXPECT_EQ(model().status(),
            "Copied. Destination: Claude. Paste into the intended conversation and send. Copying "
            "alone does not confirm delivery.");
  EXPECT_FALSE(model().error());
  EXPECT_TRUE(model().relayState().transfers().empty());
  desktop_.setPasteboardRefusesWrites(true);
  EXPECT_FALSE(model().copy(pasteboard()));
  EXPECT_EQ(model().error(), "Couldn't copy to the clipboard. Try again.");
}

// By hand, pasted text has no conversation to save a transfer for: Send copies it as it stands and
// says so, instead of asking to pick the Claude conversation it went into.
TEST_F(RelayCopyTest, WhereClaudeCannotBeDrivenPastedTextIsCopiedAsItStands) {
  desktop_.permissions().setAutomationAvailable(false);
  model().useManualInput();
  model().setManualText("codex: The parser is fixed.");
  model().setInstruction("Review it");
  ASSERT_TRUE(model().workspaceSnapshot().canSend);
  const std::string preview = model().preview();
  ASSERT_NE(preview.find("Review it"), std::string::npos);
  model().startNewRelay();
  EXPECT_EQ(pasteboard().string(), preview);
  EXPECT_EQ(model().status(),
            "Copied. Destination: Claude. Paste into the intended conversation and send. Copying "
            "alone does not confirm delivery.");
  EXPECT_TRUE(model().relayState().records().initialTransfers.empty());
}

// A hand-off naming a thread written since the conversations were last looked for (a new one, as
// a hand-off from it usually is): the window finds it, and Copy for Claude Code saves a start, as
// for any thread, not a plain copy that Kelvo keeps no record of.
TEST_F(RelayCopyTest, AHandOffOfAThreadWrittenSinceTheLastLookSavesAStart) {
  desktop_.permissions().setAutomationAvailable(false);
  const std::string fresh = f_.home.writeCodex("0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f9",
                                               {{"user", "Draft the guide"}, {"assistant", "Drafted"}});
  model().open("kelvo://handoff?source=codex&file=" + fresh + "&instruction=For%20the%20docs");
  f_.settle();
  ASSERT_TRUE(model().conversation());
  const KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  for (const auto& endpoint : snapshot.endpoints) {
    if (endpoint.agent == Agent::codex) {
      EXPECT_NE(endpoint.title, "New conversation");
    }
  }
  EXPECT_TRUE(snapshot.canSend);
  model().sendRelay();  // Copy for Claude Code
  f_.settle();
  ASSERT_EQ(model().relayState().pendingInitialTransfers().size(), 1u) << model().error().value_or("");
  EXPECT_EQ(pasteboard().string(), model().relayState().pendingInitialTransfers().front().payload);
  EXPECT_EQ(model().relayState().pendingInitialTransfers().front().instruction, "For the docs");
}

TEST_F(RelayCopyTest, AHandOffOfAThreadWrittenWhileALookRunsSavesAStart) {
  // The look lists the folders before the thread is written and ends only after the hand-off has
  // been read: the hand-off's file is looked for once more.
  desktop_.permissions().setAutomationAvailable(false);
  f_.executor.holdBackground(true);
  model().discoverConversations();
  f_.executor.runUntilIdle();
  ASSERT_EQ(f_.executor.pendingBackground(), 1u);
  f_.executor.runBackground(0);
  ASSERT_EQ(f_.executor.readyCount(), 1u);  // the look's end, held back until the hand-off is read
  const std::string fresh = f_.home.writeCodex("0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6fa",
                                               {{"user", "Draft the guide"}, {"assistant", "Drafted"}});
  model().open("kelvo://handoff?source=codex&file=" + fresh + "&instruction=For%20the%20docs");
  for (int steps = 0; steps < 1000 && !model().conversation(); ++steps) {
    if (f_.executor.pendingBackground() > 0) {
      f_.executor.runBackground(0);
    } else {
      ASSERT_GT(f_.executor.readyCount(), 1u) << "the hand-off waits for nothing but the look";
      f_.executor.runReady(1);
    }
  }
  ASSERT_TRUE(model().conversation());
  f_.executor.holdBackground(false);
  f_.settle();
  model().sendRelay();  // Copy for Claude Code
  f_.settle();
  ASSERT_EQ(model().relayState().pendingInitialTransfers().size(), 1u) << model().error().value_or("");
  EXPECT_EQ(model().relayState().pendingInitialTransfers().front().instruction, "For the docs");
}

TEST_F(RelayCopyTest, TheHandOffURL) {
  model().open("https://example.com/not-ours");
  EXPECT_EQ(model().error(), "Couldn't read the Kelvo URL.");
  // A note holding a NUL (or another control character) is refused like a bad file: it would reach
  // the other agent cut short or garbled.
  model().setInstruction("typed note");
  model().open("kelvo://handoff?source=claude&instruction=A%00B");
  EXPECT_EQ(model().error(), "Couldn't read the Kelvo URL.");
  EXPECT_EQ(model().instruction(), "typed note");
  EXPECT_EQ(model().source(), Agent::codex);

  // Without a file: paste mode in the request's direction, with its instruction.
  model().open("kelvo://handoff?source=claude&instruction=Look%20here");
  EXPECT_EQ(model().source(), Agent::claude);
  EXPECT_EQ(model().destination(), Agent::codex);
  EXPECT_EQ(model().instruction(), "Look here");
  EXPECT_EQ(model().status(), "Paste the conversation and review the message preview.");
  EXPECT_FALSE(model().conversation());

  // With a file: that transcript is loaded.
  model().open("kelvo://handoff?source=codex&file=" + codexPath_);
  f_.settle();
  ASSERT_TRUE(model().conversation());
  EXPECT_EQ(model().conversation()->id, codexThread);
  EXPECT_EQ(model().source(), Agent::codex);
  // The notes before, which no conversation took (typed into the empty window, then received),
  // are kept: the first gave way to a newer note, the second to a conversation this URL opened
  // without a note of its own.
  EXPECT_EQ(model().untakenNotes(),
            (std::vector<std::string>{"The instructions were not applied: newer instructions were received first.\n"
                                      "Your instructions: typed note",
                                      "The received instructions were not applied: another conversation was opened "
                                      "first.\nReceived instructions: Look here"}));
  model().dismissUntakenNotes();

  // During a send the workspace is not reloaded; the note the URL carried is kept beside the send,
  // and still is once the send has ended (here failing: no Claude to deliver to), apart from the
  // send's own failure, until the user dismisses it.
  openPair();
  const std::string notTaken = "Couldn't switch conversations during a transfer. Received instructions: Later";
  {
    HeldSend send(f_.executor, model());
    model().open("kelvo://handoff?source=claude&instruction=Later");
    EXPECT_EQ(model().source(), Agent::codex);
    EXPECT_NE(model().instruction(), "Later");
    EXPECT_EQ(model().untakenNotes(), std::vector<std::string>{notTaken});
  }
  f_.settle();
  ASSERT_TRUE(model().error());
  EXPECT_EQ(model().error()->find("Later"), std::string::npos) << *model().error();
  EXPECT_EQ(model().untakenNotes(), std::vector<std::string>{notTaken});
  model().setError(std::nullopt);
  EXPECT_EQ(model().untakenNotes(), std::vector<std::string>{notTaken});
  model().dismissUntakenNotes();
  EXPECT_TRUE(model().untakenNotes().empty());
}


// A transfer copied with "Check the lexer first." and set aside: the note comes back to the
// draft; the user adds words to it (on its line, or the next; also in a note of three paragraphs)
// and copies the next transfer. Then the
// old copy is pasted in Claude Code: it stands, the newer one is set aside, and only the words the
// user added come back; the next copy carries them and nothing of what arrived.
TEST_F(RelayCopyTest, ANoteThatCameBackAndWasEditedSendsOnlyTheWordsAdded) {
  desktop_.permissions().setAutomationAvailable(false);
  openPair();
  std::string leaf = "u2";
  int round = 0;
  // A record of the Claude Code conversation, below the one written before it.
  const auto write = [&](const std::string& role, const std::string& text) {
    const std::string uuid = "r" + std::to_string(++round);
    appendMessage(claudePath_, Agent::claude, role, text, uuid, leaf);
    leaf = uuid;
  };
  struct Edit {
    const char* name;
    std::string note, edited;
  };
  const std::string three = "Check the lexer first.\n\nMind the tokens.\n\nKeep the grammar.";
  for (const Edit& edit : {
           Edit{"on its line", "Check the lexer first.", "Check the lexer first. Then the parser."},
           Edit{"on the next line", "Check the lexer first.", "Check the lexer first.\nThen the parser."},
           Edit{"on the next line of the first of three paragraphs", three,
                "Check the lexer first.\nThen the parser.\n\nMind the tokens.\n\nKeep the grammar."},
       }) {
    SCOPED_TRACE(edit.name);
    openDirection(model(), pair_, Agent::codex);
    f_.settle();
    const RelayTransfer old = copyWithNoteAndSetAside(edit.note);
    ASSERT_FALSE(HasFailure());

    model().setInstruction(edit.edited);
    model().sendRelay();
    f_.settle();
    ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
    const RelayTransfer next = model().relayState().pendingTransfers().front();
    ASSERT_NE(next.payload.find("Then the parser."), std::string::npos);

    write("user", old.payload);
    write("assistant", "Looked at the lexer");
    model().checkRelayReceipts();
    f_.settle();
    EXPECT_TRUE(model().relayState().pendingTransfers().empty());
    for (const RelayTransfer& t : model().relayState().transfers()) {
      if (t.id == old.id) {
        EXPECT_TRUE(t.isReceived());
      } else if (t.id == next.id) {
        EXPECT_TRUE(t.isSetAside());
      }
    }
    openDirection(model(), pair_, Agent::codex);
    f_.settle();
    EXPECT_EQ(model().instruction(), "Then the parser.");
    EXPECT_TRUE(shownTexts().empty());
    model().sendRelay();
    f_.settle();
    ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
    const RelayTransfer last = model().relayState().pendingTransfers().front();
    EXPECT_EQ(last.payload.find("lexer"), std::string::npos) << last.payload;
    EXPECT_EQ(last.payload.find("tokens"), std::string::npos) << last.payload;
    EXPECT_NE(last.payload.find("Then the parser."), std::string::npos) << last.payload;
    write("user", last.payload);
    write("assistant", "Looked at the parser");
    model().checkRelayReceipts();
    f_.settle();
    ASSERT_TRUE(model().relayState().pendingTransfers().empty());
    // The next round's Codex messages.
    appendMessage(codexPath_, Agent::codex, "user", "And the lexer");
    appendMessage(codexPath_, Agent::codex, "assistant", "Lexer built");
  }
}

// The same edited note, taken by a new Claude Code conversation chosen from the link's card before
// the old copy is pasted: what arrived leaves the pair's draft, and the start, copied after, takes
// the words the user added from it, so they go once.
class RelayCopyEditedNoteTest : public RelayCopyTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RelayCopyEditedNoteTest, ANewConversationTookItAndItsStartLeavesNothingOfItInThePairsDraft) {
  desktop_.permissions().setAutomationAvailable(false);
  const std::string between = GetParam();
  openPair();
  const RelayTransfer old = copyWithNoteAndSetAside("Check the lexer first.");
  ASSERT_FALSE(HasFailure());
  model().setInstruction("Check the lexer first." + between + "Then the parser.");
  f_.settle();

  model().useNewDestination(Agent::claude);
  f_.settle();
  ASSERT_FALSE(model().activePair());
  appendMessage(claudePath_, Agent::claude, "user", old.payload);
  appendMessage(claudePath_, Agent::claude, "assistant", "Looked at the lexer");
  model().checkRelayReceipts();
  f_.settle();
  for (const RelayTransfer& t : model().relayState().transfers()) {
    if (t.id == old.id) {
      EXPECT_TRUE(t.isReceived());
    }
  }
  EXPECT_EQ(model().relayState().draft(pair_.id, Agent::codex).instruction, "Then the parser.");

  ASSERT_TRUE(model().copy(pasteboard())) << model().error().value_or("");
  f_.settle();
  ASSERT_EQ(model().relayState().pendingInitialTransfers().size(), 1u);
  EXPECT_NE(pasteboard().string().value_or("").find("Then the parser."), std::string::npos);
  EXPECT_EQ(model().relayState().draft(pair_.id, Agent::codex).instruction, "");
}

INSTANTIATE_TEST_SUITE_P(WordsAdded, RelayCopyEditedNoteTest, ::testing::Values(" ", "\n"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return std::string(info.param == " " ? "OnItsLine" : "OnTheNextLine");
                         });

}}  // namespace
}  // namespace kelvo
