// A transfer copied for Claude Code that the user says arrived, though no message there reads as
// it: changed in the editor more than Kelvo can tell, or pasted into another conversation (after
// /clear). It stands from then on; the message that holds the most of it is its receipt, so of it
// only what the user typed goes back; the records move on as for a receipt found.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Status = RelayTransfer::Status;

namespace { namespace KELVO_UNITY_ID {

const std::string payload =
    "Instructions: Review the parser\n\nme: Build the parser\n\ncodex: Parser built:\n    func parse() {}\n"
    "    func lex() {}";

// Pair P of Codex c and Claude k; T copied from Codex after Claude's k2, carrying m4 and the note.
RelayRecords copiedRecords() {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  auto t = transfer("T", "P", Agent::codex);
  t.payload = payload;
  t.instruction = "Review the parser";
  t.destinationBefore = "k2";
  t.sourceThrough = "m4";
  t.deliveryMode = RelayDeliveryMode::copied;
  r.transfers.push_back(t);
  r.drafts["P:codex"] = RelayDraft{"Review the parser", std::nullopt, std::nullopt};
  return r;
}

Conversation claude(std::vector<Message> messages) { return conversation(Agent::claude, "k", std::move(messages)); }

TEST(RelayArrivedByHand, TheMessageThatHoldsMostOfItIsItsReceiptAndNothingOfItGoesBack) {
  // Rewritten more than an edited copy may be: its note and its first lines changed throughout.
  const std::string rewritten =
      "Please have a close look at how the parser handles lists\n\nme: Build the parser\n\ncodex: Parser built:\n"
      "    func parse() {}\n    func lex() {}";
  const Conversation destination = claude({user("k1"), assistant("k2"), user("k3", rewritten), assistant("k4"),
                                           user("k5", "And the tests?")});
  RelayState state = stateWith(copiedRecords());
  EXPECT_FALSE(state.hasArrived("T", destination)) << "not unmistakably the transfer";
  state.markArrived("T", destination);
  const RelayTransfer& t = state.transfers().front();
  EXPECT_EQ(t.status, Status::received);
  EXPECT_EQ(t.receivedMessageID, "k3");
  EXPECT_EQ(state.records().checkpoints.at("P:codex"), "m4");
  EXPECT_EQ(state.records().incomingStarts.at("P:claude"), "k3");
  EXPECT_EQ(state.draft("P", Agent::codex).instruction, "") << "its note went with it";
  // The way back: of the rewritten copy only what the user wrote goes, and what they sent after.
  const MessageList back = state.preview("P", Agent::claude, destination, std::nullopt);
  EXPECT_EQ(ids(back), (std::vector<std::string>{"k3", "k4", "k5"}));
  EXPECT_EQ(back[0].text, "Please have a close look at how the parser handles lists");
  EXPECT_TRUE(state.pendingTransfers().empty());
  // Said again, or of a transfer that is no longer pending: nothing changes.
  const RelayRecords before = state.records();
  state.markArrived("T", destination);
  EXPECT_EQ(state.records(), before);
  EXPECT_THROW(state.markArrived("NONE", destination), RelayError);
}

// Pasted into another conversation (Claude Code starts a new one after /clear), or no reading of
// the destination at hand: received without a receipt; the sending side moves on.
TEST(RelayArrivedByHand, PastedElsewhereItIsReceivedWithoutAReceipt) {
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "the destination read" : "no reading");
    RelayState state = stateWith(copiedRecords());
    const std::optional<Conversation> destination =
        read ? std::optional(claude({user("k1"), assistant("k2")})) : std::nullopt;
    state.markArrived("T", destination);
    const RelayTransfer& t = state.transfers().front();
    EXPECT_EQ(t.status, Status::received);
    EXPECT_FALSE(t.receivedMessageID);
    EXPECT_EQ(state.records().checkpoints.at("P:codex"), "m4");
    EXPECT_EQ(state.records().incomingStarts.count("P:claude"), 0u);
    // Nothing waits: the next transfer of either direction may be prepared.
    EXPECT_NO_THROW(state.prepare("P", Agent::codex, conversation(Agent::codex, "c", {user("m4"), user("m5", "next")}),
                                  claude({user("k1"), assistant("k2")}), "", std::nullopt, RelayDeliveryMode::copied));
  }
}

}}  // namespace
